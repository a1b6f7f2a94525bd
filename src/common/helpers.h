// Free helpers shared by every layer: strings, drive-path arithmetic, URL escaping, ISO-8601 time text,
// local file operations, text conversion for the platform's wide interfaces, the parent-process check and
// the process-wide random source. Each reports failure only through its result as documented; none logs.
// Process-wide state (random engine, cached UTC offset) is guarded and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/fuse_types.h"

namespace orvo {

// ---- strings
// Appends the pieces between delimiters: "a//b" -> a,"",b; "/a" -> "",a; "a/" -> a; "" -> nothing.
void split_into(std::string_view text, char delim, std::vector<std::string>& out);
std::vector<std::string> split(std::string_view text, char delim);
// Elements with sep between neighbours, then suffix (also for an empty range).
template <class Range>
std::string join(const Range& range, std::string_view sep, std::string_view suffix = {}) {
    std::string out;
    bool first = true;
    for (const auto& s : range) {
        if (!first) out += sep;
        out += s;
        first = false;
    }
    out += suffix;
    return out;
}
void trim(std::string& s);
// Replaces every occurrence left to right; replacement text is never searched again. Empty pattern: no-op.
std::string replace_all(std::string text, std::string_view pattern, std::string_view replacement);
bool is_temp_upload_name(std::string_view path);  // contains "__cvtemp__"
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string to_lower(std::string s);
bool is_valid_utf8(std::string_view s);

// ---- drive paths ('/'-separated, "/" the root)
std::string basename(std::string_view path);  // after the last '/'; "" when the path ends with '/'
std::string dirname(std::string_view path);   // before the last '/'; "/" for "/a"; whole text with no '/'
std::string bucket_from_path(std::string_view path);  // first component: /bucket/key -> bucket
std::string path_first_component(std::string_view path);
// parent + "/" + name without doubling the separator; the root "/" or "" joins to "/name".
std::string path_join(std::string_view parent, std::string_view name);
// Collapses repeated '/', drops a trailing '/', resolves "." ; returns "" (failure) when ".." would climb
// above the root or the path is not absolute. "/" stays "/".
std::string normalize_path(std::string_view path);
// The database key of a drive path: "" for the root "/", the path itself otherwise.
std::string db_key(std::string_view path);
// True for a name that can be one path component: not empty, not "." or "..", no '/' and no NUL.
bool is_valid_name(std::string_view name);

// ---- URL text
std::string url_escape(std::string_view text);       // %XX (upper case) everything but A-Za-z0-9-._~
std::string url_escape_path(std::string_view text);  // the same, but keeps '/'
std::string url_unescape(std::string_view text);     // ends at the first decoded NUL

// ---- time text
// Times outside the years 0000 to 9999 are written as the nearest end of that range.
std::string format_iso8601(int64_t t);           // %Y-%m-%dT%H:%M:%SZ (UTC)
std::string format_iso8601_fraction(int64_t t);  // %Y-%m-%dT%H:%M:%S.00Z (UTC)
// Parses YYYY-MM-DDTHH:MM:SS[.frac][(+|-)HH[:]MM|(+|-)HH|Z] (no zone: UTC); returns seconds since 1970
// clamped to [INT32_MIN + 1, INT32_MAX], or kBadTime (INT32_MIN) when the text is not such a time (wrong
// shape, trailing text, a field out of range such as February 30th).
int32_t parse_iso8601_time(std::string_view text);
constexpr int32_t kBadTime = INT32_MIN;
int32_t local_utc_offset();  // local wall clock minus UTC at the first call, cached
// Seconds since 1970 of a UTC calendar time (no time zone lookups).
int64_t utc_seconds(int year, int month, int day, int hour, int minute, int second);
// Whether the day exists in the proleptic Gregorian calendar (month 1 to 12, 29 February in leap years only).
bool valid_calendar_date(int64_t year, int64_t month, int64_t day);
int64_t now_seconds();

// ---- local files
int mkdir(const std::string& path);  // 0, or -1 with errno
// Creates the directory (0700) and every missing ancestor (0755 less what the umask takes away: never group
// or world writable, and no wider than a stricter umask allows); the result of the last creation (0, or -1
// with errno, EEXIST when it already existed). Any length; ENAMETOOLONG only when the system refuses.
int mkdir_p(const std::string& path);
// The user's home folder: HOME, or the password database's entry of the process's user when HOME is unset or
// empty (a service started without an environment); "" when neither names one.
std::string home_dir();
int stat_path(const std::string& path, fuse_stat& st);        // 0 or -1; st untouched on failure
int truncate_path(const std::string& path, uint64_t length);  // 0 or -1 with errno
struct TimePair {
    int64_t atime = 0;
    int64_t mtime = 0;
};
// Sets the access and modification times (files and directories); 1 on success, 0 on failure.
int set_file_times(const std::string& path, const TimePair& times);
// Named per-file streams: the extended attribute "user.<name>", or the sidecar file "<path>:<name>" where
// the file system refuses such attributes. read zero-fills buf first and returns the bytes read (at most
// n); write replaces the stream and returns n; both return 0 on any failure (and for an invalid name).
int64_t read_alt_stream(const std::string& path, const std::string& stream, char* buf, size_t n);
int64_t write_alt_stream(const std::string& path, const std::string& stream, const char* data, size_t n);
// Whole-file helpers for configuration files. write_file_atomic writes a temporary beside the target,
// fsyncs it, renames it over the target with the given mode; false with errno set on failure.
bool read_file(const std::string& path, std::string& out);
bool write_file_atomic(const std::string& path, std::string_view data, unsigned mode = 0600);

// ---- platform text: UTF-8 to UTF-16
std::u16string utf8_to_utf16(std::string_view s);      // invalid bytes become U+FFFD
std::string utf16_to_utf8(std::u16string_view s);      // unpaired surrogates become U+FFFD
std::u16string utf8_to_wide_path(std::string_view s);  // also turns '/' into '\'

// ---- processes and randomness
int get_parent_pid();  // the parent's pid while it lives, 1 once it has ended
uint32_t random_u32();
int64_t random_int(int32_t n);            // -1 (any negative n): a full 32-bit draw; else uniform in [0, n]
std::string random_hex_string(size_t n);  // chars from "0123456789ABCDEF"

}  // namespace orvo
