// The parser of the lines an FTP server answers to "LIST": one line in, one entry out (name, whether a
// change of directory or a retrieval may work, size, modification time and an optional server-wide id).
// It knows the EPLF format, UNIX long listings (with the NetWare and NetPresenz variants and symbolic links),
// MultiNet and VMS lines and MS-DOS lines, after the public-domain ftpparse algorithm.
//
// It is a pure function of the line and the clock value it is given: it allocates nothing, keeps no state
// and does not copy the line (the name and id point into the caller's buffer). Sizes and times are 64-bit.
// Numbers must be made of digits: a line whose size, day, time or year is not a number (or is out of
// range) is not an entry, rather than an entry with a made-up value.
//
// What it does not do: MLSD facts (the backend reads those), VMS names continued on a second line, time
// zones (times to the minute are read as UTC).
#pragma once

#include <cstdint>
#include <string_view>

namespace orvo {

struct ftp_list_entry {
    const char* name = nullptr;  // start of the name, inside the parsed line (not terminated)
    int name_length = 0;
    int may_cwd = 0;       // folders, links, VMS ".DIR" files, MS-DOS "<DIR>" lines, EPLF "/"
    int may_retrieve = 0;  // plain files, links
    int size_kind = 0;     // 0 no size, 1 size in bytes
    int64_t size = 0;
    int time_kind = 0;  // 0 none, 1 exact (EPLF), 2 to the minute (read as UTC), 3 to the day only
    int64_t mtime = 0;  // seconds since 1970 UTC
    int id_kind = 0;    // 0 none, 1 unique on the server (EPLF "i")
    const char* id = nullptr;
    int id_length = 0;

    std::string_view name_view() const { return {name ? name : "", static_cast<size_t>(name_length)}; }
    std::string_view id_view() const { return {id ? id : "", static_cast<size_t>(id_length)}; }
};

// Parses one line (without its line end; a trailing "\r" stays part of the name). now is the current time
// in seconds since 1970 UTC, used to guess the year of "Mon DD HH:MM" dates. 1 when the line describes an
// entry (the record filled), 0 otherwise (the record cleared).
int parse_ftp_list_line(ftp_list_entry& entry, std::string_view line, int64_t now);
// The same with the system clock.
int parse_ftp_list_line(ftp_list_entry& entry, std::string_view line);

// Seconds since 1970 at 00:00 UTC of the day (month index 0 to 11).
int64_t civil_to_time(int64_t year, int month, int day);
// "jan".."dec" in any letter case -> 0..11; anything else (any other length too) -> -1.
int ftp_month_index(std::string_view text);
// 00:00 UTC of the day (month index 0 to 11) in the year a listing most likely means: the first year, from
// the one before now's on, in which that day lies less than 350 days before now, or after it. So a date of
// the last 350 days gets its past year, and one up to about 15 days ahead the current year.
int64_t ftp_guess_year(int month, int day, int64_t now);

}  // namespace orvo
