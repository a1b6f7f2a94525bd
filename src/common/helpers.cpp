// The shared helpers declared in helpers.h: strings, drive paths, URL text, ISO-8601 time text (plain
// calendar arithmetic, never the process time zone), local files and named streams, UTF-8/UTF-16
// conversion, the parent-process check and the process-wide random source.
//
// Process-wide state: the random engine (its own mutex), the cached UTC offset (a function-local static,
// initialised once) and the recorded parent pid (an atomic, refreshed in a forked child). Nothing here
// takes more than one lock.
#include "common/helpers.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <random>

#include "common/hashes.h"
#include "platform/wide_text.h"

namespace orvo {

// ---------------------------------------------------------------------------------------------- strings

void split_into(std::string_view text, char delim, std::vector<std::string>& out) {
    // Appends to out without clearing it. Empty pieces between delimiters are kept, but a final
    // delimiter adds nothing: "a,,b," gives "a", "" and "b", and empty text gives no piece.
    size_t start = 0;
    for (size_t pos = text.find(delim); pos != std::string_view::npos; pos = text.find(delim, start)) {
        out.emplace_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    if (start < text.size()) out.emplace_back(text.substr(start));
}

std::vector<std::string> split(std::string_view text, char delim) {
    std::vector<std::string> out;
    split_into(text, delim, out);
    return out;
}

void trim(std::string& s) {
    static constexpr const char* kSpace = " \t\n\v\f\r";
    const size_t last = s.find_last_not_of(kSpace);
    if (last == std::string::npos) {
        s.clear();
        return;
    }
    // A non-blank character exists from here on, so the search for the first one cannot return
    // npos.
    s.erase(last + 1);
    s.erase(0, s.find_first_not_of(kSpace));
}

std::string replace_all(std::string text, std::string_view pattern, std::string_view replacement) {
    // An empty pattern matches at every position, so the loop below would never end.
    if (pattern.empty()) return text;
    // The search resumes behind the inserted text, so a replacement that contains the pattern is
    // not replaced again: "a" to "aa" turns "aba" into "aabaa".
    for (size_t pos = text.find(pattern); pos != std::string::npos;
         pos = text.find(pattern, pos + replacement.size())) {
        text.replace(pos, pattern.size(), replacement);
    }
    return text;
}

// The marker counts anywhere in the path, so a file below a folder that carries it matches too.
bool is_temp_upload_name(std::string_view path) { return path.find("__cvtemp__") != std::string_view::npos; }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view s, std::string_view suffix) {
    // The size test comes first because the subtraction would wrap around for a suffix longer than
    // s.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// stay intact.
std::string to_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool is_valid_utf8(std::string_view s) { return platform::is_valid_utf8(s); }

// ------------------------------------------------------------------------------------------ drive paths

std::string basename(std::string_view path) {
    // Text without a slash is returned whole, and a trailing slash gives an empty name: "/a/b/"
    // gives "".
    const size_t pos = path.rfind('/');
    return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

// "/a/b" gives "/a" and "/a" gives "/". Text without a slash comes back unchanged, not as ".".
std::string dirname(std::string_view path) {
    const size_t pos = path.rfind('/');
    if (pos == std::string_view::npos) return std::string(path);
    if (pos == 0) return "/";
    return std::string(path.substr(0, pos));
}

// The leading slash is optional: "/b/x" and "b/x" both give "b". Just one is skipped, so "//x"
// gives an empty result.
std::string bucket_from_path(std::string_view path) {
    if (path.empty() || path == "/") return {};
    const size_t start = path[0] == '/' ? 1 : 0;
    const size_t end = path.find('/', start);
    return std::string(
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::string path_first_component(std::string_view path) { return bucket_from_path(path); }

std::string path_join(std::string_view parent, std::string_view name) {
    while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    // Slashes at the seam are gone by now, so exactly one is put back: "/a/" and "/b" give "/a/b",
    // and "/" and "b" give "/b". An empty name returns the parent alone, or "/" when that is empty
    // too.
    std::string out(parent);
    if (name.empty()) return out.empty() ? "/" : out;
    out += '/';
    out += name;
    return out;
}

// Works on the text alone and never asks the file system. An empty result means rejection: the
// path is not absolute, or a ".." would climb above the root. "/a/./b//../c" gives "/a/c", as ".."
// removes "b".
std::string normalize_path(std::string_view path) {
    if (path.empty() || path[0] != '/') return {};
    std::vector<std::string_view> parts;
    size_t start = 1;
    // start may equal size(), where substr is still valid and gives an empty piece that is
    // ignored, as for "/" or after the last slash of "/a/". The step to end + 1 then ends the
    // loop.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view piece = path.substr(start, end - start);
        if (piece == "..") {
            if (parts.empty()) return {};
            parts.pop_back();
        } else if (!piece.empty() && piece != ".") {
            parts.push_back(piece);
        }
        start = end + 1;
    }
    if (parts.empty()) return "/";
    std::string out;
    for (auto p : parts) {
        out += '/';
        out += p;
    }
    return out;
}

// The root is keyed as the empty string; other paths are used as they are, so callers should
// normalise them first.
std::string db_key(std::string_view path) { return path == "/" ? std::string() : std::string(path); }

// Accepts a single path component. A NUL is refused because c_str() would end the name there and
// address a different entry.
bool is_valid_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// ------------------------------------------------------------------------------------------- URL text

namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Works byte by byte, so a two-byte UTF-8 character gives two escapes: C3 A9 becomes "%C3%A9". A
// space becomes "%20", and a slash "%2F" unless keep_slash is set.
std::string escape(std::string_view text, bool keep_slash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c) || (keep_slash && c == '/')) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::string url_escape(std::string_view text) { return escape(text, false); }

std::string url_escape_path(std::string_view text) { return escape(text, true); }

// Malformed escapes are copied as they stand, and '+' is not turned into a space. An escaped zero
// byte ends the text just like a plain one: "a%00b" gives "a".
std::string url_unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Both digits must lie inside the text: "%41" becomes "A", but a final "%4" stays literal.
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_digit_value(text[i + 1]);
            const int lo = hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                c = static_cast<char>(hi * 16 + lo);
                i += 2;
            }
        }
        if (c == '\0') break;  // the text ends at the first zero byte
        out += c;
    }
    return out;
}

// ------------------------------------------------------------------------------------------- time text

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12); exact for any int64 year in range.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the very end; January and February
    // therefore belong to the year before.
    y -= m <= 2;
    // An era is 400 years or 146097 days. Taking off 399 first makes the division round down for
    // negative years: -1 gives era -1 and yoe 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March, with March as month 0: 1 March gives 0 and 1 April gives (153 + 2) / 5 =
    // 31.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day count from 0000-03-01 to 1970-01-01. For that date era is 4, yoe 369, doy
    // 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, with the same eras and March-based years; the two must keep the
// same constants.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days so that dividing by 365 gives the year. On the era's last day doe is
    // 146096, and (146096 - 100 + 4 - 1) / 365 = 399, not 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // mp 0 to 9 are March to December; 10 and 11 are January and February, for which the next line
    // adds the year back.
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; both callers test the month before they call.
unsigned days_in_month(int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Rounds down where C++ division rounds towards zero: -1 / 86400 is 0, but the result here is -1.
// Times before 1970 need this to fall on the right day.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The text forms cover years 0000 to 9999; times outside are written as the nearest end of that range.
constexpr int64_t kFirstFormattable = -62167219200;  // 0000-01-01T00:00:00Z
constexpr int64_t kLastFormattable = 253402300799;   // 9999-12-31T23:59:59Z

std::string format_utc(int64_t t, const char* tail) {
    // The clamp keeps the year at four digits, so the text has a fixed width. With the rounding
    // down below, secs stays within 0 to 86399: t = -1 gives day -1 and 86399, printed as
    // 1969-12-31T23:59:59.
    t = std::clamp(t, kFirstFormattable, kLastFormattable);
    const int64_t days = floor_div(t, 86400);
    const int64_t secs = t - days * 86400;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld%s", static_cast<long long>(y), m, d,
                  static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                  static_cast<long long>(secs % 60), tail);
    return buf;
}

// A forward-only reader over time text.
struct TimeText {
    // A view, so the text must outlive the reader.
    std::string_view s;
    // Index of the next unread character. The take functions move it only on a match, so after a
    // failed one another form can be tried at the same place.
    size_t i = 0;

    bool at_end() const { return i == s.size(); }
    bool next_is(char c) const { return i < s.size() && s[i] == c; }
    bool take(char c) {
        if (!next_is(c)) return false;
        ++i;
        return true;
    }
    bool take_any(std::string_view set) {
        if (i >= s.size() || set.find(s[i]) == std::string_view::npos) return false;
        ++i;
        return true;
    }
    bool is_digit() const { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
    // Exactly n decimal digits.
    bool number(int n, int& out) {
        // On failure i stays behind the digits already read and out holds a partial value, so
        // callers must give up instead of trying another form.
        out = 0;
        for (int k = 0; k < n; ++k) {
            if (!is_digit()) return false;
            out = out * 10 + (s[i++] - '0');
        }
        return true;
    }
};

}  // namespace

std::string format_iso8601(int64_t t) { return format_utc(t, "Z"); }

// The input has whole seconds, so the fraction is constant: 0 gives "1970-01-01T00:00:00.00Z".
std::string format_iso8601_fraction(int64_t t) { return format_utc(t, ".00Z"); }

int64_t utc_seconds(int year, int month, int day, int hour, int minute, int second) {
    // Months outside 1..12 carry into the year, like the C library's calendar normalisation.
    const int64_t m0 = static_cast<int64_t>(month) - 1;
    // Month 13 of 2023 gives m0 = 12, hence year 2024 and month 1; month 0 gives m0 = -1, hence
    // year 2022 and month 12.
    const int64_t y = static_cast<int64_t>(year) + floor_div(m0, 12);
    const auto m = static_cast<unsigned>(m0 - floor_div(m0, 12) * 12 + 1);
    // The day is added after the conversion of the month's first day, so day 0 or day 32 runs over
    // into the neighbouring month.
    const int64_t days = days_from_civil(y, m, 1) + static_cast<int64_t>(day) - 1;
    return days * 86400 + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second;
}

bool valid_calendar_date(int64_t year, int64_t month, int64_t day) {
    return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, static_cast<unsigned>(month));
}

int32_t parse_iso8601_time(std::string_view text) {
    TimeText r{text};
    int year, month, day, hour, minute, second;
    if (!r.number(4, year) || !r.take('-') || !r.number(2, month) || !r.take('-') || !r.number(2, day) ||
        !r.take_any("Tt ") || !r.number(2, hour) || !r.take(':') || !r.number(2, minute) || !r.take(':') ||
        !r.number(2, second))
        return kBadTime;
    // The month is tested before days_in_month uses it as an index. Second 60 is let through for
    // leap seconds and counts as the first second of the next minute.
    if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, month) ||
        hour > 23 || minute > 59 || second > 60)
        return kBadTime;
    if (r.take_any(".,")) {  // a fraction of a second: at least one digit, then dropped
        if (!r.is_digit()) return kBadTime;
        while (r.is_digit()) ++r.i;
    }
    // Text without a zone keeps offset 0 and is thus read as UTC.
    int64_t offset = 0;
    if (r.take_any("Zz")) {
        // UTC
    } else if (r.next_is('+') || r.next_is('-')) {
        // Accepts "+hh", "+hhmm" and "+hh:mm"; om stays 0 when the minutes are left out.
        const int sign = r.s[r.i++] == '-' ? -1 : 1;
        int oh = 0, om = 0;
        if (!r.number(2, oh)) return kBadTime;
        if (r.take(':')) {
            if (!r.number(2, om)) return kBadTime;
        } else if (r.is_digit() && !r.number(2, om)) {
            return kBadTime;
        }
        if (oh > 23 || om > 59) return kBadTime;
        // The offset says how far the written time is ahead of UTC, so it is subtracted later:
        // 12:00:00+02:00 has offset 7200 and means 10:00:00Z.
        offset = sign * (oh * 3600 + om * 60);
    }
    if (!r.at_end()) return kBadTime;
    const int64_t t = utc_seconds(year, month, day, hour, minute, second) - offset;
    // Times outside the 32-bit range are pinned to its ends: anything after 2038-01-19T03:14:07Z
    // gives 2147483647. The lower end is -2147483647, so a successful parse never returns the
    // smallest int32_t.
    return static_cast<int32_t>(
        std::clamp<int64_t>(t, std::numeric_limits<int32_t>::min() + 1, std::numeric_limits<int32_t>::max()));
}

int32_t local_utc_offset() {
    // Seconds east of UTC, 3600 for UTC+1, or 0 when the local time cannot be had. The first call
    // fixes the value for the life of the process, so a later daylight-saving switch does not
    // alter it.
    static const int32_t offset = [] {
        const time_t now = time(nullptr);
        struct tm local {};
        if (!localtime_r(&now, &local)) return 0;
        return static_cast<int32_t>(local.tm_gmtoff);
    }();
    return offset;
}

int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// ----------------------------------------------------------------------------------------- local files

int mkdir(const std::string& path) { return ::mkdir(path.c_str(), 0777); }

// Returns 0 only when the last folder was newly made. An existing one gives -1 with errno EEXIST
// and keeps its mode, so callers that accept it must test for that.
int mkdir_p(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // Each ancestor in turn; their failures (mostly "exists") are not the caller's concern. A missing
    // ancestor (~/.local, ~/.local/share) is made the way a user's own folders are, with the process's umask
    // (a stricter one keeps them private); the folder itself is the daemon's own.
    for (size_t pos = p.find('/', 1); pos != std::string::npos; pos = p.find('/', pos + 1)) {
        if (p[pos - 1] == '/') continue;
        // The NUL ends the C string early, so "/a/b" is passed to mkdir as "/a" without a copy;
        // the slash is put back afterwards.
        p[pos] = '\0';
        ::mkdir(p.c_str(), 0755);
        p[pos] = '/';
    }
    // The umask can take bits away from the mode given to mkdir, so the chmod that follows sets
    // exactly 0700.
    if (::mkdir(p.c_str(), 0700) != 0) return -1;
    ::chmod(p.c_str(), 0700);
    return 0;
}

std::string home_dir() {
    // A non-empty HOME wins over the user database.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 16384));
    struct passwd entry {};
    struct passwd* found = nullptr;
    // ERANGE means the buffer is too small for the entry, so it is doubled until it fits. The
    // strings of entry point into buf, which is why the result is copied into a std::string before
    // returning.
    while (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE)
        buf.resize(buf.size() * 2);
    return found && found->pw_dir ? std::string(found->pw_dir) : std::string();
}

// Follows symbolic links. On failure it returns -1 with errno set and leaves st as it was; rdev is
// not filled in either way.
int stat_path(const std::string& path, fuse_stat& st) {
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0) return -1;
    st.dev = static_cast<uint32_t>(sb.st_dev);
    // The record's fields are narrower than the system's, so the high bits are lost here and two
    // files may show the same ino. mode keeps the type bits that kModeDir and kModeFile name.
    st.ino = static_cast<uint16_t>(sb.st_ino);
    st.mode = static_cast<uint16_t>(sb.st_mode);
    st.nlink = static_cast<int16_t>(sb.st_nlink);
    st.uid = static_cast<int16_t>(sb.st_uid);
    st.gid = static_cast<int16_t>(sb.st_gid);
    st.size = sb.st_size;
    st.atime = sb.st_atim.tv_sec;
    st.mtime = sb.st_mtim.tv_sec;
    st.ctime = sb.st_ctim.tv_sec;
    return 0;
}

namespace {

// Closes fd without disturbing errno (the caller reports the error that came before).
void close_keep_errno(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

bool write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        // write may accept fewer bytes than asked, so the loop goes on from where it stopped; an
        // interrupted call is simply repeated.
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads up to n bytes (fewer only at the end of the file); -1 with errno on failure.
int64_t read_up_to(int fd, char* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = ::read(fd, buf + done, n - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // Only a zero result marks the end of the file; a short read merely means another round.
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<int64_t>(done);
}

}  // namespace

int truncate_path(const std::string& path, uint64_t length) {
    // A larger length would turn negative in the cast to off_t.
    if (length > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        errno = EFBIG;
        return -1;
    }
    // Without O_CREAT a missing file is an error. A length beyond the current size extends the
    // file with zero bytes.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
        close_keep_errno(fd);
        return -1;
    }
    ::close(fd);
    return 0;
}

// Returns 1 for success and 0 for failure, unlike the neighbours that return 0 and -1. The
// nanoseconds stay zero, so both times are whole seconds.
int set_file_times(const std::string& path, const TimePair& times) {
    struct timespec ts[2] = {};
    ts[0].tv_sec = static_cast<time_t>(times.atime);
    ts[1].tv_sec = static_cast<time_t>(times.mtime);
    return ::utimensat(AT_FDCWD, path.c_str(), ts, 0) == 0 ? 1 : 0;
}

// Named streams live in the extended attribute "user.<stream>". Where the file system refuses user
// attributes (or one this large), the stream is the sidecar file "<path>:<stream>" beside the file.
namespace {

// The errors that send a stream to its sidecar. ENODATA is not among them: it means that the
// attribute is absent, and the reader tests for it separately.
bool xattr_refused(int err) { return err == ENOTSUP || err == EPERM || err == E2BIG || err == ERANGE; }

std::string sidecar_path(const std::string& path, const std::string& stream) { return path + ":" + stream; }

}  // namespace

int64_t read_alt_stream(const std::string& path, const std::string& stream, char* buf, size_t n) {
    // The whole buffer is cleared first, so the bytes behind the returned count are zero. A
    // missing stream, an empty one and a failed read all return 0.
    if (n > 0) std::memset(buf, 0, n);
    if (n == 0 || !is_valid_name(stream)) return 0;
    const std::string name = "user." + stream;
    for (int attempt = 0; attempt < 4; ++attempt) {
        // The first call only asks for the size and the second fetches the value. If the value
        // grew in between, the pair is repeated, up to four times before the sidecar is tried.
        const ssize_t size = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
        if (size < 0) {
            if (errno != ENODATA && !xattr_refused(errno)) return 0;  // no such file, no access...
            break;                                                    // look for a sidecar
        }
        std::vector<char> value(static_cast<size_t>(size));
        const ssize_t got = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
        if (got < 0) {
            if (errno == ERANGE) continue;  // it grew in between
            return 0;
        }
        const size_t take = std::min(static_cast<size_t>(got), n);
        std::memcpy(buf, value.data(), take);
        return static_cast<int64_t>(take);
    }
    const int fd = ::open(sidecar_path(path, stream).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const int64_t got = read_up_to(fd, buf, n);
    ::close(fd);
    return std::max<int64_t>(got, 0);
}

int64_t write_alt_stream(const std::string& path, const std::string& stream, const char* data, size_t n) {
    if (!is_valid_name(stream)) return 0;
    const std::string name = "user." + stream;
    if (::setxattr(path.c_str(), name.c_str(), data, n, 0) == 0) return static_cast<int64_t>(n);
    // Other errors, such as a missing file, end here, so they leave no sidecar behind.
    if (!xattr_refused(errno)) return 0;
    const int fd = ::open(sidecar_path(path, stream).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    const bool ok = write_all(fd, data, n);
    ::close(fd);
    return ok ? static_cast<int64_t>(n) : 0;
}

bool read_file(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Collected in a local, so out keeps its old content when a read fails.
    std::string data;
    char chunk[65536];
    for (;;) {
        const int64_t r = read_up_to(fd, chunk, sizeof chunk);
        if (r < 0) {
            close_keep_errno(fd);
            return false;
        }
        data.append(chunk, static_cast<size_t>(r));
        // read_up_to fills the chunk unless the file ends, so a short one is the last. A file of
        // exactly 65536 bytes takes a second round that reads 0.
        if (static_cast<size_t>(r) < sizeof chunk) break;
    }
    ::close(fd);
    out = std::move(data);
    return true;
}

bool write_file_atomic(const std::string& path, std::string_view data, unsigned mode) {
    // The temporary file lies in the target's folder because rename cannot cross file systems.
    std::string tmp = path + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) return false;
    const auto fail = [&] {
        close_keep_errno(fd);
        const int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        return false;
    };
    if (!write_all(fd, data.data(), data.size())) return fail();
    // mkstemp creates the file as 0600; the wanted mode is set before the rename, so the file
    // never appears under its final name with another one. fchmod also ignores the umask.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail();
    // The data must reach the disk before the rename, or a crash could leave the final name on
    // incomplete content.
    if (::fsync(fd) != 0) return fail();
    // fail() is not used from here on, as it would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        return false;
    }
    // The rename swaps the file in one step: a reader opening path gets the old content or the
    // new, never a mixture.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        return false;
    }
    // Make the rename itself durable; a failure here loses nothing already written.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

// ------------------------------------------------------------------------------------ platform text

std::u16string utf8_to_utf16(std::string_view s) { return platform::utf8_to_utf16(s); }

std::string utf16_to_utf8(std::u16string_view s) { return platform::utf16_to_utf8(s); }

std::u16string utf8_to_wide_path(std::string_view s) {
    std::u16string out = utf8_to_utf16(s);
    // Done after the conversion, on UTF-16 units; every slash becomes a backslash and nothing else
    // changes.
    std::replace(out.begin(), out.end(), u'/', u'\\');
    return out;
}

// ------------------------------------------------------------------------- processes and randomness

namespace {

// The parent this process had when it started (or, in a forked child, at the fork).
std::atomic<pid_t> g_parent_pid{::getppid()};

// Without this a forked child would compare itself with its grandparent's pid, and get_parent_pid
// would return 1.
void remember_parent_after_fork() { g_parent_pid.store(::getppid()); }

// The initialiser does the registration while the program's static objects are set up; the value
// itself is not examined.
const int g_atfork_registered = ::pthread_atfork(nullptr, nullptr, remember_parent_after_fork);

struct RandomSource {
    std::mutex mutex;     // guards engine
    std::mt19937 engine;  // seeded once from the system's random device
    RandomSource() : engine(std::random_device{}()) {}
};

// Built on the first call, which C++ guarantees to happen once even when threads race for it.
RandomSource& random_source() {
    static RandomSource source;
    return source;
}

}  // namespace

int get_parent_pid() {
    (void)g_atfork_registered;
    const pid_t parent = g_parent_pid.load();
    // 1 is the answer for "the parent is gone", here and in the checks below.
    if (parent <= 1) return 1;
    // Once the parent ends this process is handed to init or a subreaper, so getppid() changes.
    if (::getppid() != parent) return 1;
    // Signal 0 delivers nothing and only tests that the process exists. EPERM also proves that it
    // does, merely under another user.
    if (::kill(parent, 0) == 0 || errno == EPERM) return parent;
    return 1;
}

uint32_t random_u32() {
    auto& src = random_source();
    std::lock_guard lock(src.mutex);
    return static_cast<uint32_t>(src.engine());
}

int64_t random_int(int32_t n) {
    // A negative n asks for the full range 0 to 4294967295, hence the 64-bit return type.
    // random_u32 takes the lock itself, so this must stay ahead of the lock below: std::mutex is
    // not recursive.
    if (n < 0) return random_u32();
    auto& src = random_source();
    std::lock_guard lock(src.mutex);
    // Both ends are included: n = 9 gives one of ten values, 0 to 9.
    return std::uniform_int_distribution<int64_t>(0, n)(src.engine);
}

std::string random_hex_string(size_t n) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out(n, '0');
    auto& src = random_source();
    std::lock_guard lock(src.mutex);
    // Each draw gives one digit from its low four bits, so n counts digits, not bytes. The lock is
    // held for the whole string.
    for (char& c : out) c = kHex[src.engine() & 15];
    return out;
}

}  // namespace orvo
