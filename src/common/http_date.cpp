// Parsing and formatting of HTTP dates.
#include "common/http_date.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "common/helpers.h"

namespace orvo {

namespace {

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

int month_index(const char* m) {
    for (int i = 0; i < 12; ++i)
        if (std::string_view(kMonths[i]) == m) return i;
    return -1;
}

// The time of the fields, or nullopt for a day the calendar does not have (30 February, 29 February of a
// year that is not a leap year) or a field out of its range (sscanf also reads a sign: "-1" is no hour).
std::optional<int64_t> checked(int year, int mon, int day, int hour, int minute, int second) {
    if (mon < 0 || !valid_calendar_date(year, mon + 1, day) || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60 || year < 1970)
        return std::nullopt;
    return utc_seconds(year, mon + 1, day, hour, minute, second);
}

}  // namespace

std::optional<int64_t> parse_http_date(std::string_view text) {
    std::string s(text);
    trim(s);
    char month[4] = {}, zone[8] = {}, wday[4] = {};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
    if (size_t comma = s.find(','); comma != std::string::npos) {
        // IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", or RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT"
        std::string rest = s.substr(comma + 1);
        trim(rest);
        if (std::sscanf(rest.c_str(), "%2d %3s %4d %2d:%2d:%2d %7s%n", &day, month, &year, &hour, &minute,
                        &second, zone, &used) == 7 &&
            static_cast<size_t>(used) == rest.size()) {
        } else if (used = 0; std::sscanf(rest.c_str(), "%2d-%3s-%2d %2d:%2d:%2d %7s%n", &day, month, &year,
                                         &hour, &minute, &second, zone, &used) == 7 &&
                             static_cast<size_t>(used) == rest.size()) {
            year += year < 70 ? 2000 : 1900;  // two-digit years: the nearest century that is not ahead
        } else {
            return std::nullopt;
        }
        if (std::string_view(zone) != "GMT" && std::string_view(zone) != "UTC") return std::nullopt;
        return checked(year, month_index(month), day, hour, minute, second);
    }
    // asctime "Sun Nov  6 08:49:37 1994"
    if (std::sscanf(s.c_str(), "%3s %3s %2d %2d:%2d:%2d %4d%n", wday, month, &day, &hour, &minute, &second,
                    &year, &used) == 7 &&
        static_cast<size_t>(used) == s.size())
        return checked(year, month_index(month), day, hour, minute, second);
    // A bare "06 Nov 1994 08:49:37 GMT" (some servers leave the day name out)
    if (std::sscanf(s.c_str(), "%2d %3s %4d %2d:%2d:%2d %7s%n", &day, month, &year, &hour, &minute, &second,
                    zone, &used) == 7 &&
        static_cast<size_t>(used) == s.size() &&
        (std::string_view(zone) == "GMT" || std::string_view(zone) == "UTC"))
        return checked(year, month_index(month), day, hour, minute, second);
    return std::nullopt;
}

std::string format_http_date(int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::optional<int64_t> parse_retry_after(std::string_view text, int64_t now) {
    std::string s(text);
    trim(s);
    if (s.empty()) return std::nullopt;
    bool digits = s.size() <= 10;
    for (char c : s) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (digits) return std::stoll(s);
    std::optional<int64_t> at = parse_http_date(s);
    if (!at) return std::nullopt;
    return *at > now ? *at - now : 0;
}

}  // namespace orvo
