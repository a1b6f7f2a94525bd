// The FTP "LIST" line parser: dispatch on the line's first character, then one reader per format (EPLF,
// UNIX and its variants, MultiNet/VMS, MS-DOS). See ftp_list_parser.h for what it accepts.
#include "connections/ftp/ftp_list_parser.h"

#include <ctime>
#include <optional>

#include "common/helpers.h"
#include "connections/formats/decimal.h"

namespace orvo {

namespace {

// That is 350 * 86,400 seconds. It is kept about 15 days short of a year so that a date slightly
// ahead of the clock is read as upcoming rather than almost a year old.
constexpr int64_t kGuessWindow = 30'240'000;  // 350 days: how far back a year-less date may lie

// A field of decimal digits only; nullopt otherwise.
std::optional<int64_t> number(std::string_view field) { return parse_decimal(field); }

// The month is not looked at, so day 31 passes for every month.
bool valid_day(int64_t day) { return day >= 1 && day <= 31; }
bool valid_clock(int64_t hour, int64_t minute) {
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59;
}

// The year is taken in UTC, as civil_to_time counts, so both agree around New Year. A time
// gmtime_r cannot represent gives 1970.
int64_t year_of(int64_t now) {
    const time_t t = static_cast<time_t>(now);
    struct tm parts {};
    if (!gmtime_r(&t, &parts)) return 1970;
    return static_cast<int64_t>(parts.tm_year) + 1900;
}

// "+" fields "," ... TAB name
int parse_eplf(ftp_list_entry& e, std::string_view s) {
    size_t field = 1;
    for (size_t j = 1; j < s.size(); ++j) {
        if (s[j] == '\t') {
            e.name = s.data() + j + 1;
            e.name_length = static_cast<int>(s.size() - j - 1);
            return 1;
        }
        if (s[j] != ',') continue;
        // The field's letter at s[field], its value up to the comma ("," alone: an empty field).
        const std::string_view value = j > field ? s.substr(field + 1, j - field - 1) : std::string_view();
        switch (s[field]) {
            case '/':
                e.may_cwd = 1;
                break;
            case 'r':
                e.may_retrieve = 1;
                break;
            case 's': {
                auto n = number(value);
                if (!n) return 0;
                e.size_kind = 1;
                e.size = *n;
                break;
            }
            case 'm': {
                auto n = number(value);
                if (!n) return 0;
                e.time_kind = 1;
                e.mtime = *n;
                break;
            }
            case 'i':
                e.id_kind = 1;
                e.id = s.data() + field + 1;
                e.id_length = static_cast<int>(value.size());
                break;
            default:
                break;
        }
        field = j + 1;
    }
    return 0;  // no tab: no name
}

// ls -l: permissions, links, owner, [group,] size, month, day, time or year, name.
int parse_unix(ftp_list_entry& e, std::string_view s, int64_t now) {
    switch (s[0]) {
        case 'd':
            e.may_cwd = 1;
            break;
        case '-':
            e.may_retrieve = 1;
            break;
        case 'l':
            e.may_cwd = 1;
            e.may_retrieve = 1;
            break;
        default:
            break;
    }
    int state = 1;
    int month = -1;
    int64_t day = 0;
    std::optional<int64_t> size;
    size_t i = 0;  // start of the current field
    for (size_t j = 1; j < s.size() && state != 8; ++j) {
        // A field ends at the first space after it; later spaces of the same run are passed over,
        // so padded columns do not count as empty fields.
        if (s[j] != ' ' || s[j - 1] == ' ') continue;
        const std::string_view field = s.substr(i, j - i);
        switch (state) {
            case 1:  // permissions
                state = 2;
                break;
            case 2:  // link count, or the NetPresenz "folder" column
                // A "folder" line has one column fewer before the size: in "drwxrwxr-x folder 2
                // May 10 1996 network" the owner state is skipped and 2 is read as the size.
                state = field.size() == 6 && field[0] == 'f' ? 4 : 3;
                break;
            case 3:  // owner
                state = 4;
                break;
            case 4:  // a size, or the group when a size follows
                size = number(field);
                state = 5;
                break;
            case 5:  // the month, or (after a group column) the size
                // The state stays at 5 until a month name appears, so the last field before the
                // month decides the size. A numeric group stored by state 4 is overwritten here.
                month = ftp_month_index(field);
                if (month >= 0)
                    state = 6;
                else
                    size = number(field);
                break;
            case 6: {
                auto d = number(field);
                if (!d || !valid_day(*d)) return 0;
                day = *d;
                state = 7;
                break;
            }
            case 7: {
                // A colon at index 1 or 2 accepts "9:05" and "09:05". Such a date carries no year,
                // so it is guessed from now; a longer field without that colon is read as the
                // year.
                if ((field.size() == 4 && field[1] == ':') || (field.size() == 5 && field[2] == ':')) {
                    const size_t colon = field.find(':');
                    auto hour = number(field.substr(0, colon));
                    auto minute = number(field.substr(colon + 1));
                    if (!hour || !minute || !valid_clock(*hour, *minute)) return 0;
                    e.time_kind = 2;
                    e.mtime = ftp_guess_year(month, static_cast<int>(day), now) + *hour * 3600 + *minute * 60;
                } else if (field.size() >= 4) {
                    auto year = number(field);
                    if (!year || *year > 9999) return 0;
                    e.time_kind = 3;
                    e.mtime = civil_to_time(*year, month, static_cast<int>(day));
                } else {
                    return 0;
                }
                // The name is the whole rest of the line after a single space, so spaces inside
                // it, and extra ones before it, are kept.
                e.name = s.data() + j + 1;
                e.name_length = static_cast<int>(s.size() - j - 1);
                state = 8;
                break;
            }
            default:
                break;
        }
        i = j + 1;
        while (i < s.size() && s[i] == ' ') ++i;
    }
    // Reaching the name is not enough: when the last column read as a size was not a number, the
    // line is rejected.
    if (state != 8 || !size) return 0;
    e.size_kind = 1;
    e.size = *size;
    std::string_view name = e.name_view();
    if (s[0] == 'l') {
        // A link line shows "bin -> usr/bin"; the cut at the first arrow leaves "bin".
        const size_t arrow = name.find(" -> ");
        if (arrow != std::string_view::npos) name = name.substr(0, arrow);
    }
    // A blank or '[' right after the type letter marks lines such as "d [R----F--] supervisor 512
    // Jan 16 18:53    login", whose names are padded with three extra spaces. A name of just three
    // spaces is left alone.
    if ((s[1] == ' ' || s[1] == '[') && name.size() > 3 && name.substr(0, 3) == "   ") name.remove_prefix(3);
    e.name = name.data();
    e.name_length = static_cast<int>(name.size());
    return 1;
}

// A cursor over a line that fails once it runs off the end.
struct Cursor {
    std::string_view s;
    size_t j = 0;
    bool to(char c) {  // on to the next c
        while (j < s.size() && s[j] != c) ++j;
        return j < s.size();
    }
    bool to_either(char a, char b) {
        while (j < s.size() && s[j] != a && s[j] != b) ++j;
        return j < s.size();
    }
    bool past(char c) {  // over a run of c
        while (j < s.size() && s[j] == c) ++j;
        return j < s.size();
    }
};

// NAME.EXT;VERSION  blocks  DD-MON-YYYY HH:MM[:SS] [owner] (protection)
int parse_vms(ftp_list_entry& e, std::string_view s) {
    const size_t semicolon = s.find(';');
    std::string_view name = s.substr(0, semicolon);
    // The test for more than four characters keeps a bare ".DIR" from becoming an empty name.
    // "CORE.DIR;1" gives the folder "CORE".
    if (name.size() > 4 && name.substr(name.size() - 4) == ".DIR") {
        name.remove_suffix(4);
        e.may_cwd = 1;
    } else {
        e.may_retrieve = 1;
    }
    e.name = name.data();
    e.name_length = static_cast<int>(name.size());
    Cursor c{s, semicolon};
    // These four moves pass the version, its spaces, the blocks column and its spaces, leaving the
    // cursor on the day.
    if (!c.to(' ') || !c.past(' ') || !c.to(' ') || !c.past(' ')) return 0;
    size_t i = c.j;
    if (!c.to('-')) return 0;
    auto day = number(s.substr(i, c.j - i));
    if (!c.past('-')) return 0;
    i = c.j;
    if (!c.to('-')) return 0;
    const int month = ftp_month_index(s.substr(i, c.j - i));
    if (month < 0 || !c.past('-')) return 0;
    i = c.j;
    if (!c.to(' ')) return 0;
    auto year = number(s.substr(i, c.j - i));
    if (!c.past(' ')) return 0;
    i = c.j;
    if (!c.to(':')) return 0;
    auto hour = number(s.substr(i, c.j - i));
    if (!c.past(':')) return 0;
    i = c.j;
    // The minutes end at ':' when seconds follow, or at a space; the seconds are not read. A line
    // that stops right after the minutes is rejected.
    if (!c.to_either(':', ' ')) return 0;
    auto minute = number(s.substr(i, c.j - i));
    // The numbers are checked together here, before any is dereferenced.
    if (!day || !valid_day(*day) || !year || *year > 9999 || !hour || !minute || !valid_clock(*hour, *minute))
        return 0;
    e.time_kind = 2;
    e.mtime = civil_to_time(*year, month, static_cast<int>(*day)) + *hour * 3600 + *minute * 60;
    return 1;
}

// MM-DD-YY[YY]  HH:MM(AM|PM)  (<DIR>|size)  name
int parse_msdos(ftp_list_entry& e, std::string_view s) {
    Cursor c{s, 0};
    size_t i = 0;
    if (!c.to('-')) return 0;
    auto month_number = number(s.substr(i, c.j - i));
    if (!c.past('-')) return 0;
    i = c.j;
    if (!c.to('-')) return 0;
    auto day = number(s.substr(i, c.j - i));
    if (!c.past('-')) return 0;
    i = c.j;
    if (!c.to(' ')) return 0;
    auto year = number(s.substr(i, c.j - i));
    if (!c.past(' ')) return 0;
    i = c.j;
    if (!c.to(':')) return 0;
    auto hour = number(s.substr(i, c.j - i));
    if (!c.past(':')) return 0;
    i = c.j;
    if (!c.to_either('A', 'P')) return 0;
    auto minute = number(s.substr(i, c.j - i));
    if (!month_number || *month_number < 1 || *month_number > 12 || !day || !valid_day(*day) || !year ||
        *year > 9999 || !hour || *hour > 12 || !minute || *minute > 59)
        return 0;
    // On the 12-hour clock 12 counts as 0, and 'P' then adds 12: 12:05AM gives hour 0, 12:05PM
    // gives 12 and 03:47PM gives 15.
    int64_t h = *hour == 12 ? 0 : *hour;
    // The increment runs only when the letter matches, and the size test stops the next line from
    // reading past the end.
    if (s[c.j] == 'A' && ++c.j == s.size()) return 0;
    if (s[c.j] == 'P') {
        h += 12;
        if (++c.j == s.size()) return 0;
    }
    if (s[c.j] == 'M' && ++c.j == s.size()) return 0;
    if (!c.past(' ')) return 0;
    if (s[c.j] == '<') {
        e.may_cwd = 1;
        if (!c.to(' ')) return 0;
    } else {
        i = c.j;
        if (!c.to(' ')) return 0;
        auto size = number(s.substr(i, c.j - i));
        if (!size) return 0;
        e.size_kind = 1;
        e.size = *size;
        e.may_retrieve = 1;
    }
    if (!c.past(' ')) return 0;
    e.name = s.data() + c.j;
    e.name_length = static_cast<int>(s.size() - c.j);
    int64_t y = *year;
    // Short years are widened: 00 to 49 become 2000 to 2049, and 50 to 999 gain 1900, so 97 gives
    // 1997 and 100 gives 2000. Four-digit years stay as they are.
    if (y < 50) y += 2000;
    if (y < 1000) y += 1900;
    e.time_kind = 2;
    e.mtime = civil_to_time(y, static_cast<int>(*month_number - 1), static_cast<int>(*day)) + h * 3600 +
              *minute * 60;
    return 1;
}

}  // namespace

// Months are 0 to 11 here, as ftp_month_index returns them, while utc_seconds is given 1 to 12.
// The parsers cap years at 9999, so the narrowing to int loses nothing for them.
int64_t civil_to_time(int64_t year, int month, int day) {
    return utc_seconds(static_cast<int>(year), month + 1, day, 0, 0, 0);
}

int ftp_month_index(std::string_view text) {
    static constexpr const char* kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                "jul", "aug", "sep", "oct", "nov", "dec"};
    // This check also keeps text[k] within bounds below.
    if (text.size() != 3) return -1;
    for (int m = 0; m < 12; ++m) {
        bool same = true;
        for (int k = 0; k < 3 && same; ++k) {
            const char want = kMonths[m][k];
            same = text[k] == want || text[k] == want - 'a' + 'A';
        }
        if (same) return m;
    }
    return -1;
}

// With now at 10 January 2024, 20 December is tried in 2023 first, lies 21 days back and is taken.
// 20 January 2023 lies 355 days back, outside the window, so 2024 is returned.
int64_t ftp_guess_year(int month, int day, int64_t now) {
    const int64_t year = year_of(now);
    for (int64_t y = year - 1; y < year + 100; ++y) {
        const int64_t t = civil_to_time(y, month, day);
        if (now - t < kGuessWindow) return t;
    }
    // Reached when no year tried comes near now, for instance when year_of fell back to 1970 for a
    // clock far in the future.
    return 0;
}

int parse_ftp_list_line(ftp_list_entry& entry, std::string_view line, int64_t now) {
    entry = ftp_list_entry{};
    // The readers look at s[1] without a check of their own, so shorter lines must end here.
    if (line.size() < 2) return 0;
    int ok = 0;
    switch (line[0]) {
        case '+':
            ok = parse_eplf(entry, line);
            break;
        case 'b':
        case 'c':
        case 'd':
        case 'l':
        case 'p':
        case 's':
        case '-':
            ok = parse_unix(entry, line, now);
            break;
        default:
            // The ';' is tested before the digit because a VMS name may start with one, as in
            // "00README.TXT;1".
            if (line.find(';') != std::string_view::npos)
                ok = parse_vms(entry, line);
            else if (line[0] >= '0' && line[0] <= '9')
                ok = parse_msdos(entry, line);
            break;
    }
    // A reader may have set flags, a size or a name before it failed, so the partly filled record
    // is cleared.
    if (!ok) entry = ftp_list_entry{};
    return ok;
}

// The clock is read on each call; passing now to the other overload keeps one reference time for a
// whole listing.
int parse_ftp_list_line(ftp_list_entry& entry, std::string_view line) {
    return parse_ftp_list_line(entry, line, now_seconds());
}

}  // namespace orvo
