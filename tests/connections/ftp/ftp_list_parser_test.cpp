// Tables of LIST lines for the FTP listing parser, every format it knows, with the clock given by the test:
// what each line yields (name, flags, size, time), the lines that are no entry, the year guess, month
// names and calendar days.
#include "connections/ftp/ftp_list_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "common/helpers.h"

namespace orvo::test {
namespace {

// 2024-06-01 00:00:00 UTC: the "now" of every table.
const int64_t kNow = utc_seconds(2024, 6, 1, 0, 0, 0);

struct Line {
    const char* line;
    const char* name;
    int may_cwd;
    int may_retrieve;
    int size_kind;
    int64_t size;
    int time_kind;
    int64_t mtime;
};

TEST(FtpListParser, LinesOfEveryFormat) {
    const Line cases[] = {
        // UNIX, time to the minute in the guessed year (March 2024 is in the last 350 days)
        {"-rw-r--r-- 1 ftp ftp 1234 Mar 5 14:07 notes.txt", "notes.txt", 0, 1, 1, 1234, 2,
         utc_seconds(2024, 3, 5, 14, 7, 0)},
        // UNIX with a year
        {"drwxr-xr-x 2 ftp ftp 4096 Apr 8 2014 etc", "etc", 1, 0, 1, 4096, 3, 1'396'915'200},
        // ls -l alignment: runs of spaces, a one-digit hour
        {"-rw-r--r--    1 1000     1000       65536 Jun  1  2023 padded name.bin", "padded name.bin", 0, 1, 1,
         65536, 3, utc_seconds(2023, 6, 1, 0, 0, 0)},
        {"-rw-r--r-- 1 u g 7 Jan 25 9:05 early", "early", 0, 1, 1, 7, 2, utc_seconds(2024, 1, 25, 9, 5, 0)},
        // a symbolic link: name ends before the arrow, both flags
        {"lrwxrwxrwx 1 ftp ftp 7 Jan 25 00:17 bin -> usr/bin", "bin", 1, 1, 1, 7, 2,
         utc_seconds(2024, 1, 25, 0, 17, 0)},
        // without a group column
        {"-rw-r--r-- 1 owner 531 Jan 29 03:26 a", "a", 0, 1, 1, 531, 2, utc_seconds(2024, 1, 29, 3, 26, 0)},
        // names with spaces, ";" and "%" are whole
        {"-rw-r--r-- 1 ftp ftp 5 May 30 10:00 a b;c%20 d", "a b;c%20 d", 0, 1, 1, 5, 2,
         utc_seconds(2024, 5, 30, 10, 0, 0)},
        // a leading space of a name is kept
        {"-rw-r--r-- 1 ftp ftp 5 May 30 10:00  spaced", " spaced", 0, 1, 1, 5, 2,
         utc_seconds(2024, 5, 30, 10, 0, 0)},
        // over 2 GiB and over 4 GiB: 64-bit sizes
        {"-rw-r--r-- 1 ftp ftp 3000000000 Apr 8 2014 big.iso", "big.iso", 0, 1, 1, 3'000'000'000, 3,
         1'396'915'200},
        {"-rw-r--r-- 1 ftp ftp 5368709120 Apr 8 2014 huge", "huge", 0, 1, 1, 5'368'709'120, 3, 1'396'915'200},
        // a date after 2038
        {"-rw-r--r-- 1 ftp ftp 1 Jan 1 2040 future", "future", 0, 1, 1, 1, 3,
         utc_seconds(2040, 1, 1, 0, 0, 0)},
        // a device: "major, minor" in place of the size
        {"crw-rw-rw- 1 root root 1, 3 Apr 8 2014 null", "null", 0, 0, 1, 3, 3, 1'396'915'200},
        // NetWare
        {"d [R----F--] supervisor            512       Jan 16 18:53    login", "login", 1, 0, 1, 512, 2,
         utc_seconds(2024, 1, 16, 18, 53, 0)},
        {"- [R----F--] rhesus             214059       Oct 20 15:27    cx.exe", "cx.exe", 0, 1, 1, 214059, 2,
         utc_seconds(2023, 10, 20, 15, 27, 0)},
        // NetPresenz
        {"-------r--         326  1391972  1392298 Nov 22  1995 MegaPhone.sit", "MegaPhone.sit", 0, 1, 1,
         1392298, 3, utc_seconds(1995, 11, 22, 0, 0, 0)},
        {"drwxrwxrwx               folder        2 May 10  1996 network", "network", 1, 0, 1, 2, 3,
         utc_seconds(1996, 5, 10, 0, 0, 0)},
        // month names in any case
        {"-rw-r--r-- 1 a b 9 JAN 2 2020 x", "x", 0, 1, 1, 9, 3, utc_seconds(2020, 1, 2, 0, 0, 0)},
        {"-rw-r--r-- 1 a b 9 jAn 2 2020 x", "x", 0, 1, 1, 9, 3, utc_seconds(2020, 1, 2, 0, 0, 0)},
        // EPLF
        {"+i1234.5678,m1000000000,r,s42,\treport.pdf", "report.pdf", 0, 1, 1, 42, 1, 1'000'000'000},
        {"+/,m824255907,\t514", "514", 1, 0, 0, 0, 1, 824'255'907},
        {"+r,s5000000000,\tbig", "big", 0, 1, 1, 5'000'000'000, 0, 0},
        // MultiNet / VMS
        {"CORE.DIR;1 1 8-SEP-1996 16:09 [SYSTEM] (RWE,RWE,RE,RE)", "CORE", 1, 0, 0, 0, 2, 842'198'940},
        {"00README.TXT;1      2 30-DEC-1996 17:44 [SYSTEM] (RWED,RWED,RE,RE)", "00README.TXT", 0, 1, 0, 0, 2,
         utc_seconds(1996, 12, 30, 17, 44, 0)},
        {"SETUP.COM;2  4/6  1-JAN-2001 09:30:15 [ADMIN] (RWED,RWED,RE,)", "SETUP.COM", 0, 1, 0, 0, 2,
         utc_seconds(2001, 1, 1, 9, 30, 0)},
        // MS-DOS
        {"04-27-00  09:09PM       <DIR>          archive", "archive", 1, 0, 0, 0, 2, 956'869'740},
        {"04-27-00  12:30AM       <DIR>          midnight", "midnight", 1, 0, 0, 0, 2,
         utc_seconds(2000, 4, 27, 0, 30, 0)},
        {"04-27-00  12:30PM                 77 noon.txt", "noon.txt", 0, 1, 1, 77, 2,
         utc_seconds(2000, 4, 27, 12, 30, 0)},
        {"10-19-98  03:04AM           4294967296 four gib.bin", "four gib.bin", 0, 1, 1, 4'294'967'296, 2,
         utc_seconds(1998, 10, 19, 3, 4, 0)},
        {"01-02-2023  11:00AM  1 y2k.txt", "y2k.txt", 0, 1, 1, 1, 2, utc_seconds(2023, 1, 2, 11, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ftp_list_entry e;
        ASSERT_EQ(parse_ftp_list_line(e, c.line, kNow), 1);
        EXPECT_EQ(e.name_view(), c.name);
        EXPECT_EQ(e.may_cwd, c.may_cwd);
        EXPECT_EQ(e.may_retrieve, c.may_retrieve);
        EXPECT_EQ(e.size_kind, c.size_kind);
        EXPECT_EQ(e.size, c.size);
        EXPECT_EQ(e.time_kind, c.time_kind);
        EXPECT_EQ(e.mtime, c.mtime);
    }
}

TEST(FtpListParser, EplfIdPointsIntoTheLine) {
    const std::string line = "+i1234.5678,m1000000000,r,s42,\treport.pdf";
    ftp_list_entry e;
    ASSERT_EQ(parse_ftp_list_line(e, line, kNow), 1);
    EXPECT_EQ(e.id_kind, 1);
    EXPECT_EQ(e.id_view(), "1234.5678");
    EXPECT_EQ(e.id, line.data() + 2);
    EXPECT_EQ(e.name, line.data() + line.size() - 10);
}

TEST(FtpListParser, LinesThatAreNoEntry) {
    const char* cases[] = {
        "",
        "d",
        "total 24",                               // total line, empty and one-character lines
        "Directory DISK$USER:[ME]",               // a VMS heading
        "+i1,m2,r",                               // EPLF without a tab
        "-rw-r--r-- 1 ftp ftp 12 Mar 5",          // ends before the time
        "-rw-r--r-- 1 ftp ftp 12 Mar 5 14:07",    // no space after the time: no name
        "-rw-r--r-- 1 ftp ftp 12 Mar 5 1a:07 x",  // a time that is not a number
        "-rw-r--r-- 1 ftp ftp 12 Mar 5 25:07 x",  // an hour out of range
        "-rw-r--r-- 1 ftp ftp 12 Mar 32 2014 x",  // a day out of range
        "-rw-r--r-- 1 ftp ftp 12 Mar 5 201 x",    // a year field too short
        "-rw-r--r-- 1 ftp ftp 12k Mar 5 2014 x",  // a size that is not a number
        "-rw-r--r-- 1 ftp ftp 99999999999999999999 Mar 5 2014 x",  // a size past 64 bits
        "+s12x,\tname",                                            // EPLF size not a number
        "CORE.DIR;1 1 8-XYZ-1996 16:09 [SYSTEM]",                  // VMS month not a month
        "CORE.DIR;1 1 8-SEP-1996",                                 // VMS line ends early
        "13-27-00  09:09PM       <DIR>          badmonth",         // MS-DOS month 13
        "04-27-00  21:09         <DIR>          h24",              // MS-DOS without AM/PM
        "04-27-00  09:09PM",                                       // MS-DOS line ends early
        "Welcome to the server",
    };
    for (const char* line : cases) {
        ftp_list_entry e;
        e.size = 5;
        EXPECT_EQ(parse_ftp_list_line(e, line, kNow), 0) << line;
        EXPECT_EQ(e.name, nullptr) << line;
        EXPECT_EQ(e.size, 0) << line;
    }
}

TEST(FtpListParser, YearGuessWithTheGivenClock) {
    struct Case {
        int month;  // index
        int day;
        int want_year;
    };
    const Case cases[] = {
        {11, 25, 2023},  // Dec 25: in the past year
        {4, 30, 2024},   // May 30: two days ago
        {5, 10, 2024},   // Jun 10: nine days ahead
        {5, 20, 2023},   // Jun 20: 347 days before now in 2023
        {5, 1, 2024},    // today
    };
    for (const auto& c : cases)
        EXPECT_EQ(ftp_guess_year(c.month, c.day, kNow), civil_to_time(c.want_year, c.month, c.day))
            << c.month << "/" << c.day;
    // The same line read at another time gets another year.
    ftp_list_entry e;
    ASSERT_EQ(parse_ftp_list_line(e, "-rw-r--r-- 1 a b 1 Dec 25 10:00 x", utc_seconds(2025, 1, 3, 0, 0, 0)),
              1);
    EXPECT_EQ(e.mtime, utc_seconds(2024, 12, 25, 10, 0, 0));
}

TEST(FtpListParser, MonthsAndDays) {
    EXPECT_EQ(ftp_month_index("jan"), 0);
    EXPECT_EQ(ftp_month_index("Dec"), 11);
    EXPECT_EQ(ftp_month_index("SEP"), 8);
    EXPECT_EQ(ftp_month_index("janu"), -1);
    EXPECT_EQ(ftp_month_index("ja"), -1);
    EXPECT_EQ(ftp_month_index("j@n"), -1);
    EXPECT_EQ(civil_to_time(1970, 0, 1), 0);
    EXPECT_EQ(civil_to_time(2000, 1, 29), 951'782'400);    // a leap day
    EXPECT_EQ(civil_to_time(2038, 0, 20), 2'147'558'400);  // past the 32-bit end
}

}  // namespace
}  // namespace orvo::test
