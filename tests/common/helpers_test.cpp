// The shared helpers: one table per family (strings, UTF-8, drive paths, URL text, time text, local files,
// named streams, UTF-16 text, parent process, random source) with the odd inputs that matter.
#include "common/helpers.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

namespace orvo {
namespace {

using Strings = std::vector<std::string>;

// ----------------------------------------------------------------------------------------- strings

TEST(Strings, Split) {
    // A piece ends at each delimiter and whatever follows the last one counts only if it is not
    // empty. So "/a" keeps its empty first piece and "a//b" its middle one, while "a/" gives just
    // "a" and "" gives nothing.
    const struct {
        std::string text;
        char delim;
        Strings want;
    } cases[] = {
        {"a//b", '/', {"a", "", "b"}},
        {"/a", '/', {"", "a"}},
        {"a/", '/', {"a"}},
        {"", '/', {}},
        {"/", '/', {""}},
        {"abc", '/', {"abc"}},
        {"x,y,,z", ',', {"x", "y", "", "z"}},
        {"\xc3\xa9/\xff", '/', {"\xc3\xa9", "\xff"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split(c.text, c.delim), c.want) << c.text;

    Strings out = {"kept"};
    split_into("p/q", '/', out);
    EXPECT_EQ(out, (Strings{"kept", "p", "q"})) << "split_into appends";
}

TEST(Strings, Join) {
    // The third argument is a suffix written once at the end, even when there are no pieces.
    EXPECT_EQ(join(Strings{}, ",", ";"), ";");
    EXPECT_EQ(join(Strings{}, ","), "");
    EXPECT_EQ(join(Strings{"a"}, ","), "a");
    // Empty pieces keep their separators: "a", "" and "b" give "a//b", and then the suffix
    // follows.
    EXPECT_EQ(join(Strings{"a", "", "b"}, "/", "/"), "a//b/");
}

TEST(Strings, TrimReplaceAndPredicates) {
    // Only ASCII white space is cut. The no-break space, bytes C2 A0 in UTF-8, stays whole in the
    // last row.
    const std::pair<std::string, std::string> trims[] = {
        {"", ""}, {"   ", ""}, {" \t\n\v\f\rx y\r\n", "x y"}, {"abc", "abc"}, {"\xc2\xa0x", "\xc2\xa0x"},
    };
    for (auto [in, want] : trims) {
        std::string s = in;
        trim(s);
        EXPECT_EQ(s, want) << in;
    }

    const struct {
        std::string text, pattern, replacement, want;
    } replaces[] = {
        {"aaa", "a", "aa", "aaaaaa"},  // the replacement is never searched again
        {"aaaa", "aa", "b", "bb"},    {"abc", "x", "y", "abc"},
        {"abc", "", "y", "abc"},  // an empty pattern changes nothing
        {"a.b.c", ".", "", "abc"},    {"", "a", "b", ""},
    };
    // The search goes on after each match, so "aaaa" holds two matches of "aa", not three, and
    // becomes "bb".
    for (const auto& c : replaces) EXPECT_EQ(replace_all(c.text, c.pattern, c.replacement), c.want) << c.text;

    // The mark counts at the start of the text or right after a slash, needs both closing
    // underscores, and may stand with nothing behind it.
    EXPECT_TRUE(is_temp_upload_name("/a/__cvtemp__0123456789"));
    EXPECT_TRUE(is_temp_upload_name("__cvtemp__"));
    EXPECT_FALSE(is_temp_upload_name("/a/__cvtemp_x"));
    EXPECT_TRUE(starts_with("abc", ""));
    EXPECT_TRUE(starts_with("abc", "ab"));
    EXPECT_FALSE(starts_with("ab", "abc"));
    EXPECT_TRUE(ends_with("abc", "bc"));
    // The suffix is longer than the text. Subtracting the lengths without checking them first
    // would wrap around.
    EXPECT_FALSE(ends_with("c", "bc"));
    EXPECT_EQ(to_lower("AbC.PDF \xc3\x89"), "abc.pdf \xc3\x89");  // only ASCII letters change
}

// A check that merely counted continuation bytes would accept the overlong forms, the surrogate
// and the value above U+10FFFF, so the allowed range of the second byte matters too.
TEST(Strings, Utf8Validity) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain ascii", true},
        {"caf\xc3\xa9", true},
        {"\xe2\x82\xac", true},       // euro sign
        {"\xf0\x9f\x98\x80", true},   // U+1F600
        {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF, the last code point
        {"\xc0\xaf", false},          // overlong '/'
        {"\xe0\x80\xaf", false},      // overlong, three bytes
        {"\xed\xa0\x80", false},      // a surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xe2\x82", false},          // cut short
        {"\x80", false},              // a lone continuation byte
        {"\xff", false},
        {std::string("a\0b", 3), true},  // NUL is a valid code point
    };
    // PrintToString escapes the bytes, so invalid text and an embedded NUL stay readable in the
    // message.
    for (auto [s, want] : cases) EXPECT_EQ(is_valid_utf8(s), want) << testing::PrintToString(s);
}

// -------------------------------------------------------------------------------------- drive paths

TEST(Paths, BaseAndDirName) {
    // The base is what follows the last slash and the folder what precedes it. A trailing slash
    // therefore gives an empty base, unlike the POSIX basename. Text without a slash is returned
    // whole by both, and a slash at the very start stays as the folder "/".
    const struct {
        std::string path, base, dir;
    } cases[] = {
        {"/a/b", "b", "/a"},
        {"abc", "abc", "abc"},
        {"/a/", "", "/a"},
        {"/a", "a", "/"},
        {"/", "", "/"},
        {"", "", ""},
        {"/a/b/c.txt", "c.txt", "/a/b"},
        {"/d\xc3\xa9j\xc3\xa0/\xe6\x96\x87", "\xe6\x96\x87", "/d\xc3\xa9j\xc3\xa0"},
        {"/x/\xff\xfe", "\xff\xfe", "/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(basename(c.path), c.base) << c.path;
        EXPECT_EQ(dirname(c.path), c.dir) << c.path;
    }
}

TEST(Paths, FirstComponent) {
    // The component is the text between the first and the second slash, so "//x" gives an empty
    // one instead of skipping to "x".
    const std::pair<std::string, std::string> cases[] = {
        {"/", ""},
        {"", ""},
        {"/bucket", "bucket"},
        {"/bucket/x/y", "bucket"},
        {"/bucket/", "bucket"},
        {"//x", ""},
        {"/\xc3\xa9t\xc3\xa9/a", "\xc3\xa9t\xc3\xa9"},
    };
    for (auto [path, want] : cases) {
        EXPECT_EQ(bucket_from_path(path), want) << path;
        EXPECT_EQ(path_first_component(path), want) << path;
    }
}

TEST(Paths, JoinNormalizeAndKeys) {
    // Exactly one slash ends up between the two parts, whichever side brings it. An empty parent
    // counts as the root, and an empty name leaves the parent without a slash added.
    const struct {
        std::string parent, name, want;
    } joins[] = {
        {"/", "a", "/a"},     {"", "a", "/a"},  {"/x", "a", "/x/a"}, {"/x/", "a", "/x/a"},
        {"/x", "/a", "/x/a"}, {"/x", "", "/x"}, {"/", "", "/"},      {"/x", "\xc3\xa9", "/x/\xc3\xa9"},
    };
    for (const auto& c : joins) EXPECT_EQ(path_join(c.parent, c.name), c.want) << c.parent << " + " << c.name;

    // An empty result means refused: the path is relative or climbs above the root. "/a/.." ends
    // exactly at the root and is fine, while "/a/../.." takes one step more and is refused. A
    // component such as "..b" is an ordinary name.
    const std::pair<std::string, std::string> norms[] = {
        {"/", "/"},
        {"//", "/"},
        {"/a//b/", "/a/b"},
        {"/a/./b/.", "/a/b"},
        {"/a/b/../c", "/a/c"},
        {"/a/..", "/"},
        {"/..", ""},
        {"/a/../..", ""},
        {"a/b", ""},
        {"", ""},
        {"/a/..b", "/a/..b"},
        {"/\xff/x", "/\xff/x"},
    };
    for (auto [in, want] : norms) EXPECT_EQ(normalize_path(in), want) << in;

    // The root has the empty key, the same as an empty path, so the key alone cannot tell those
    // two apart.
    EXPECT_EQ(db_key("/"), "");
    EXPECT_EQ(db_key("/a"), "/a");
    EXPECT_EQ(db_key(""), "");

    // A name is a single component, so the slash and the two dot entries are out. A NUL is refused
    // because the system would end the name there and see only "a".
    const std::pair<std::string, bool> names[] = {
        {"a", true},
        {"", false},
        {".", false},
        {"..", false},
        {"...", true},
        {"a/b", false},
        {std::string("a\0b", 3), false},
        {"\xc3\xa9", true},
    };
    for (auto [name, want] : names) EXPECT_EQ(is_valid_name(name), want) << testing::PrintToString(name);
}

// ---------------------------------------------------------------------------------------- URL text

TEST(UrlText, EscapeAndUnescape) {
    // Letters, digits and - . _ ~ stay as they are; other bytes become a percent sign and two
    // uppercase hex digits. The path form leaves slashes alone. The percent sign itself is
    // escaped, without which unescaping could not restore the text.
    const std::pair<std::string, std::string> escapes[] = {
        {"", ""},
        {"a b", "a%20b"},
        {"a+b", "a%2Bb"},
        {"/dir one/file+x.txt", "/dir%20one/file%2Bx.txt"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"caf\xc3\xa9", "caf%C3%A9"},
        {"%/?#&=", "%25/%3F%23%26%3D"},
        {"\xff", "%FF"},
    };
    for (auto [in, want] : escapes) EXPECT_EQ(url_escape_path(in), want) << in;
    // The general form escapes slashes as well, so it suits a single component or value but not a
    // whole path.
    EXPECT_EQ(url_escape("/dir one/a+b~"), "%2Fdir%20one%2Fa%2Bb~");

    // A percent sign without two hex digits behind it stays as text, and a plus is not turned into
    // a space. A decoded NUL ends the result, so "a%00b" gives "a".
    const std::pair<std::string, std::string> unescapes[] = {
        {"", ""},     {"a%20b", "a b"}, {"%2b%2B", "++"}, {"a+b", "a+b"},         {"%zz", "%zz"},
        {"%4", "%4"}, {"%", "%"},       {"a%00b", "a"},   {"%C3%A9", "\xc3\xa9"}, {"100%", "100%"},
    };
    for (auto [in, want] : unescapes) EXPECT_EQ(url_unescape(in), want) << in;

    // Starts at 1 because a NUL, once decoded, ends the text and so cannot make the round trip.
    std::string every;
    for (int c = 1; c < 256; ++c) every += static_cast<char>(c);
    EXPECT_EQ(url_unescape(url_escape_path(every)), every);
}

// ---------------------------------------------------------------------------------------- time text

constexpr int32_t kMax = INT32_MAX;
// 1901-12-13T20:45:52Z is exactly INT32_MIN. The parser has to raise it by one second, or a valid
// time would look like a failure.
constexpr int32_t kMin = INT32_MIN + 1;  // the lowest time; INT32_MIN itself is kBadTime

TEST(TimeText, Parse) {
    // Fractions are dropped, not rounded, and the zone offset is subtracted: 00:23:43 at +05:30 on
    // 5 March is 18:53:43 UTC on 4 March. The offset may be written as hours alone or with
    // minutes, with or without the colon. The whole text has to match, so a trailing space, a
    // second Z or a NUL makes it kBadTime.
    const std::pair<std::string, int32_t> cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01T00:00:00", 0},  // no zone: UTC
        {"1970-01-01T00:00:00.999Z", 0},
        {"2009-10-12T17:50:30.000Z", 1255369830},
        {"2009-10-12T17:50:30,5Z", 1255369830},
        {"2009-10-12t17:50:30z", 1255369830},
        {"2009-10-12 17:50:30Z", 1255369830},
        {"2021-03-04T10:53:43-08:00", 1614884023},  // local 10:53:43 at -8 h is 18:53:43 UTC
        {"2021-03-05T00:23:43+05:30", 1614884023},
        {"2021-03-05T00:23:43+0530", 1614884023},
        {"2021-03-04T20:53:43+02", 1614884023},
        {"2021-03-04T18:53:43.123456789+00:00", 1614884023},
        {"2000-01-01T00:00:00Z", 946684800},
        {"2000-02-29T00:00:00Z", 951782400},  // 2000 is a leap year
        {"2000-03-01T00:00:00Z", 951868800},
        {"2024-02-29T12:00:00Z", 1709208000},
        {"1969-12-31T23:59:59Z", -1},
        {"2038-01-19T03:14:07Z", kMax},
        {"2038-01-19T03:14:08Z", kMax},  // past the 32-bit range: clamped
        {"9999-12-31T23:59:59Z", kMax},
        {"1901-12-13T20:45:53Z", -2147483647},
        {"1901-12-13T20:45:52Z", kMin},
        {"0000-01-01T00:00:00Z", kMin},
        {"2016-12-31T23:59:60Z", 1483228800},  // a leap second counts into the next minute
        // not a time
        {"", kBadTime},
        {"garbage", kBadTime},
        {"2020-01-01", kBadTime},
        {"2020-13-01T00:00:00Z", kBadTime},
        {"2020-00-01T00:00:00Z", kBadTime},
        {"2020-01-32T00:00:00Z", kBadTime},
        {"2023-02-29T00:00:00Z", kBadTime},  // not a leap year
        {"1900-02-29T00:00:00Z", kBadTime},  // century, not a leap year
        {"2020-04-31T00:00:00Z", kBadTime},
        {"2020-01-01T24:00:00Z", kBadTime},
        {"2020-01-01T00:60:00Z", kBadTime},
        {"2020-01-01T00:00:61Z", kBadTime},
        {"2020-1-01T00:00:00Z", kBadTime},
        {"20200101T000000Z", kBadTime},
        {"2020-01-01T00:00:00ZZ", kBadTime},
        {"2020-01-01T00:00:00Z ", kBadTime},
        {" 2020-01-01T00:00:00Z", kBadTime},
        {"2020-01-01T00:00:00.Z", kBadTime},
        {"2020-01-01T00:00:00+5:00", kBadTime},
        {"2020-01-01T00:00:00+05:", kBadTime},
        {"2020-01-01T00:00:00+24:00", kBadTime},
        {"2020-01-01T00:00:00+05:60", kBadTime},
        {"2020-01-01T00:00:00-", kBadTime},
        {"2020-01-01T00:00:00\xff", kBadTime},
        {"\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x90-01-01T00:00:00Z", kBadTime},  // full-width digits
        {std::string("2020-01-01T00:00:00Z\0", 21), kBadTime},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_iso8601_time(text), want) << text;
}

TEST(TimeText, Format) {
    const struct {
        // The input is whole seconds, so the fraction form always ends in ".00". Negative times
        // need division that rounds down: -1 belongs to the day before the epoch, while truncation
        // would put it on day 0.
        int64_t t;
        std::string plain, fraction;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.00Z"},
        {-1, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.00Z"},
        {951782400, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.00Z"},
        {1709208000, "2024-02-29T12:00:00Z", "2024-02-29T12:00:00.00Z"},
        {INT32_MAX, "2038-01-19T03:14:07Z", "2038-01-19T03:14:07.00Z"},
        {INT32_MIN, "1901-12-13T20:45:52Z", "1901-12-13T20:45:52.00Z"},
        {4102444800, "2100-01-01T00:00:00Z", "2100-01-01T00:00:00.00Z"},  // past 2038: 64-bit input
        {-2203891200, "1900-03-01T00:00:00Z", "1900-03-01T00:00:00.00Z"},
        {INT64_MAX, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.00Z"},  // clamped to four-digit years
        {INT64_MIN, "0000-01-01T00:00:00Z", "0000-01-01T00:00:00.00Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_iso8601(c.t), c.plain) << c.t;
        EXPECT_EQ(format_iso8601_fraction(c.t), c.fraction) << c.t;
    }
}

// The C library's gmtime_r and timegm serve as the oracle over the whole 32-bit range (the helpers
// themselves use neither).
TEST(TimeText, AgreesWithTheCLibraryAndRoundTrips) {
    // Starts one above INT32_MIN, which would not parse back to itself. A step of 7,777,790
    // seconds is 90 days and 1,790 seconds, so over 550 samples land on changing dates and times
    // of day.
    for (int64_t t = INT32_MIN + 1; t < INT32_MAX; t += 7777777 + 13) {
        const time_t tt = static_cast<time_t>(t);
        struct tm tm {};
        ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
        char buf[64];
        strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
        ASSERT_EQ(format_iso8601(t), buf);
        ASSERT_EQ(parse_iso8601_time(buf), t);
        // struct tm counts years from 1900 and months from 0, while utc_seconds takes the calendar
        // year and months from 1.
        ASSERT_EQ(utc_seconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec),
                  t);
    }
    // Months outside 1..12 carry into the year.
    EXPECT_EQ(utc_seconds(2020, 13, 1, 0, 0, 0), utc_seconds(2021, 1, 1, 0, 0, 0));
    // Month 0 is the December before, so the carry has to work downwards as well.
    EXPECT_EQ(utc_seconds(2020, 0, 1, 0, 0, 0), utc_seconds(2019, 12, 1, 0, 0, 0));
    EXPECT_EQ(utc_seconds(1970, 1, 1, 0, 0, 0), 0);
    // The year before 0000 has 365 days, so this is 31,536,000 seconds before -62167219200, the
    // start of year 0.
    EXPECT_EQ(utc_seconds(-1, 1, 1, 0, 0, 0), -62198755200);
    // The two clocks are read one after the other and may fall on either side of a full second.
    EXPECT_NEAR(static_cast<double>(now_seconds()), static_cast<double>(time(nullptr)), 2.0);
}

// A process time zone with daylight saving changes none of the UTC text helpers; the cached offset is
// the zone's offset at the first call and stays cached. Runs in a fresh process (TZ and the cache are
// process-wide).
TEST(TimeTextDeathTest, ProcessTimeZoneWithDaylightSaving) {
    // The threadsafe style runs the test program again for the child. A plain fork would inherit
    // an offset that an earlier call in this process had already cached.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [] {
        // The rule spells out the whole zone: five hours behind UTC, with daylight time from the
        // second Sunday in March to the first Sunday in November. In 2021 those are 14 March and 7
        // November, the dates used below.
        setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
        tzset();
        bool ok = parse_iso8601_time("2021-07-04T12:00:00Z") == 1625400000 &&
                  parse_iso8601_time("2021-03-14T02:30:00Z") == 1615689000 &&  // a missing local hour
                  format_iso8601(1625400000) == "2021-07-04T12:00:00Z" &&
                  utc_seconds(2021, 11, 7, 1, 30, 0) == 1636248600;  // a repeated local hour
        const time_t now = time(nullptr);
        struct tm local {};
        localtime_r(&now, &local);
        const int32_t first = local_utc_offset();
        // Which of the two offsets applies depends on the day the test runs, so both are allowed.
        ok = ok && first == local.tm_gmtoff && (first == -5 * 3600 || first == -4 * 3600);
        setenv("TZ", "UTC0", 1);
        tzset();
        // Worked out afresh, the offset would now be 0, so getting the first value again proves
        // that it is cached.
        ok = ok && local_utc_offset() == first;
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

// -------------------------------------------------------------------------------------- local files

class LocalFiles : public testing::Test {
  protected:
    void SetUp() override {
        const char* base = std::getenv("ORVO_TEST_TMP");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/helpers.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        // Assigned only once the folder exists. After a failed mkdtemp, TearDown works on an empty
        // path and not on the unfilled template.
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(std::string_view rel) const { return dir_ + "/" + std::string(rel); }
    static bool is_dir(const std::string& p) {
        struct stat sb {};
        return ::stat(p.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
    }
    // ASSERT_TRUE returns from this helper only. A failed write marks the test as failed, but the
    // calling test goes on.
    void write(const std::string& p, std::string_view data) { ASSERT_TRUE(write_file_atomic(p, data, 0644)); }

    std::string dir_;
};

// New ancestors follow the umask, a stricter one too; the folder itself is 0700 whatever the umask.
TEST_F(LocalFiles, MkdirPKeepsTheUmaskOfAncestors) {
    // Keeps the permission bits only. A missing path gives 0, which none of the expected modes
    // equals.
    auto mode = [](const std::string& p) {
        struct stat sb {};
        return ::stat(p.c_str(), &sb) == 0 ? (sb.st_mode & 07777) : 0u;
    };
    // Ancestors are asked for with 0755 and the umask can only take bits away: 077 leaves 0700,
    // while 022 and 0 leave 0755.
    for (const auto& [mask, ancestors] :
         {std::pair{mode_t{077}, 0700u}, {mode_t{022}, 0755u}, {mode_t{0}, 0755u}}) {
        const std::string top = path("u" + std::to_string(mask));
        // The umask belongs to the whole process, so it is put back right after the call, before
        // an assertion can leave the test.
        const mode_t old = ::umask(mask);
        const int r = mkdir_p(top + "/share/Corvimount");
        ::umask(old);
        ASSERT_EQ(r, 0);
        EXPECT_EQ(mode(top), ancestors) << std::oct << mask;
        EXPECT_EQ(mode(top + "/share"), ancestors) << std::oct << mask;
        EXPECT_EQ(mode(top + "/share/Corvimount"), 0700u) << std::oct << mask;
    }
}

// Without HOME (a service started with no environment) the home folder is the password database's.
TEST(HomeDir, FallsBackToThePasswordDatabase) {
    const char* was = std::getenv("HOME");
    // Copied into a string because a later setenv may invalidate the pointer from getenv.
    const std::string saved = was ? was : "";
    ::setenv("HOME", "/somewhere/else", 1);
    EXPECT_EQ(home_dir(), "/somewhere/else");
    // An unset HOME and an empty one must both lead to the password database.
    for (bool empty : {false, true}) {
        if (empty)
            ::setenv("HOME", "", 1);
        else
            ::unsetenv("HOME");
        const struct passwd* pw = ::getpwuid(::getuid());
        ASSERT_NE(pw, nullptr);
        EXPECT_EQ(home_dir(), pw->pw_dir);
    }
    if (was) ::setenv("HOME", saved.c_str(), 1);
}

TEST_F(LocalFiles, MkdirP) {
    // Trailing slashes, and doubled ones further down, do not count as components.
    ASSERT_EQ(mkdir_p(path("x/y/z/")), 0);
    EXPECT_TRUE(is_dir(path("x")));
    EXPECT_TRUE(is_dir(path("x/y")));
    EXPECT_TRUE(is_dir(path("x/y/z")));
    errno = 0;
    // Existing ancestors are passed over, but an existing last folder is an error, unlike with the
    // mkdir -p command. A caller that only needs the folder to be there has to accept EEXIST.
    EXPECT_EQ(mkdir_p(path("x/y/z")), -1) << "the last directory exists";
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(mkdir_p(path("p//q///")), 0);
    EXPECT_TRUE(is_dir(path("p/q")));

    // Far past 255 characters: every level is made.
    std::string deep = path("");
    for (int i = 0; i < 12; ++i) deep += std::string(40, static_cast<char>('a' + i)) + "/";
    // Twelve levels of 41 characters make 492, and the temporary folder's own path adds the rest.
    // The assertion guards the premise that the path is long.
    ASSERT_GT(deep.size(), 500u);
    EXPECT_EQ(mkdir_p(deep), 0);
    EXPECT_TRUE(is_dir(deep));
    EXPECT_EQ(mkdir_p(deep + "\xc3\xa9t\xc3\xa9"), 0);

    // Only the system's own limits give ENAMETOOLONG: a component past NAME_MAX, a path past PATH_MAX.
    errno = 0;
    EXPECT_EQ(mkdir_p(path(std::string(300, 'n'))), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // Each component is 200 characters, within the usual limit of 255, so only the total length
    // can cause the error.
    std::string huge = path("");
    while (huge.size() < 5000) huge += std::string(200, 'h') + "/";
    errno = 0;
    EXPECT_EQ(mkdir_p(huge), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);

    write(path("file"), "x");
    errno = 0;
    // An ancestor that exists but is a plain file gives ENOTDIR, not the EEXIST that making it
    // would report.
    EXPECT_EQ(mkdir_p(path("file/sub")), -1);
    EXPECT_EQ(errno, ENOTDIR);
    errno = 0;
    EXPECT_EQ(mkdir_p(""), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(mkdir(path("one")), 0);
    EXPECT_EQ(mkdir(path("one")), -1);
}

TEST_F(LocalFiles, StatTruncateAndTimes) {
    write(path("f"), "hello");
    fuse_stat st;
    st.rdev = 77;
    ASSERT_EQ(stat_path(path("f"), st), 0);
    EXPECT_EQ(st.size, 5);
    // The mask 0xF000 selects the file type bits of the mode; the permissions are checked
    // separately.
    EXPECT_EQ(st.mode & 0xF000, kModeFile);
    EXPECT_EQ(st.mode & 0777, 0644);
    EXPECT_EQ(st.nlink, 1);
    EXPECT_EQ(st.rdev, 77u) << "rdev is left as it was";
    EXPECT_GT(st.mtime, 0);
    ASSERT_EQ(stat_path(dir_, st), 0);
    EXPECT_EQ(st.mode & 0xF000, kModeDir);

    fuse_stat untouched;
    untouched.size = 123;
    // On failure the caller's structure has to stay as it was, so it may be filled only after the
    // system call has succeeded.
    EXPECT_EQ(stat_path(path("missing"), untouched), -1);
    EXPECT_EQ(untouched.size, 123);

    errno = 0;
    EXPECT_EQ(truncate_path(path("missing"), 0), -1);
    EXPECT_EQ(errno, ENOENT);
    // Growing the file fills it with zero bytes, and shrinking it below drops the tail.
    EXPECT_EQ(truncate_path(path("f"), 8), 0);
    std::string data;
    ASSERT_TRUE(read_file(path("f"), data));
    EXPECT_EQ(data, std::string("hello\0\0\0", 8));
    EXPECT_EQ(truncate_path(path("f"), 2), 0);
    ASSERT_TRUE(read_file(path("f"), data));
    EXPECT_EQ(data, "he");
    errno = 0;
    EXPECT_EQ(truncate_path(dir_, 0), -1);
    EXPECT_EQ(errno, EISDIR);

    // Returns 1 for success and 0 for failure, unlike stat_path and truncate_path, which use 0 and
    // -1. The access time comes first, then the modification time.
    EXPECT_EQ(set_file_times(path("f"), {1000000000, 1500000000}), 1);
    ASSERT_EQ(stat_path(path("f"), st), 0);
    EXPECT_EQ(st.atime, 1000000000);
    EXPECT_EQ(st.mtime, 1500000000);
    EXPECT_EQ(set_file_times(dir_, {0, 1600000000}), 1) << "directories too";
    ASSERT_EQ(stat_path(dir_, st), 0);
    EXPECT_EQ(st.mtime, 1600000000);
    EXPECT_EQ(set_file_times(path("missing"), {1, 1}), 0);
}

TEST_F(LocalFiles, NamedStreams) {
    const std::string f = path("cache");
    const std::string id = "0B1x-objectID";
    write(f, "content");
    EXPECT_EQ(write_alt_stream(f, "com.corvimount.objectID", id.data(), id.size()),
              static_cast<int64_t>(id.size()));

    char buf[64];
    // Filled with x first, so that the zeroing of the rest can be seen.
    std::memset(buf, 'x', sizeof buf);
    ASSERT_EQ(read_alt_stream(f, "com.corvimount.objectID", buf, sizeof buf),
              static_cast<int64_t>(id.size()));
    EXPECT_EQ(std::string(buf, id.size()), id);
    EXPECT_EQ(buf[id.size()], '\0') << "the rest of the buffer is zeroed";
    EXPECT_EQ(buf[sizeof buf - 1], '\0');

    char small[4];
    // A buffer that is too small is filled, not refused: 4 of the 13 bytes arrive, with no room
    // for a closing NUL. Callers have to go by the returned count.
    EXPECT_EQ(read_alt_stream(f, "com.corvimount.objectID", small, sizeof small), 4);
    EXPECT_EQ(std::string(small, 4), "0B1x");

    EXPECT_EQ(write_alt_stream(f, "com.corvimount.objectID", "ab", 2), 2) << "a write replaces the stream";
    // The shorter value must leave nothing of the 13-byte one behind.
    EXPECT_EQ(read_alt_stream(f, "com.corvimount.objectID", buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 3), std::string("ab\0", 3));
    std::string content;
    ASSERT_TRUE(read_file(f, content));
    EXPECT_EQ(content, "content") << "the file's own bytes are untouched";

    // Failures give 0 and a zeroed buffer.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(read_alt_stream(f, "other", buf, sizeof buf), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(read_alt_stream(path("missing"), "com.corvimount.objectID", buf, sizeof buf), 0);
    EXPECT_EQ(write_alt_stream(path("missing"), "s", "v", 1), 0);
    // The stream name can become part of the sidecar's path, where a slash would lead into another
    // folder. Empty names and names with a slash are therefore refused for writing, and the last
    // line checks the same for reading.
    EXPECT_EQ(write_alt_stream(f, "", "v", 1), 0);
    EXPECT_EQ(write_alt_stream(f, "a/b", "v", 1), 0);
    EXPECT_EQ(read_alt_stream(f, "../x", buf, sizeof buf), 0);

    // Where attributes are refused (user attributes exist only on files and folders; a pipe has none), the
    // stream goes to the sidecar "<path>:<stream>" and is read back from there.
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    EXPECT_EQ(write_alt_stream(path("pipe"), "s", "fallback", 8), 8);
    ASSERT_TRUE(read_file(path("pipe:s"), content));
    EXPECT_EQ(content, "fallback");
    EXPECT_EQ(read_alt_stream(path("pipe"), "s", buf, sizeof buf), 8);
    EXPECT_EQ(std::string(buf, 8), "fallback");

    // A stream kept beside the file (where the file system refused attributes) is found too.
    write(path("other:side"), "sidecar-id");
    write(path("other"), "");
    EXPECT_EQ(read_alt_stream(path("other"), "side", buf, sizeof buf), 10);
    EXPECT_EQ(std::string(buf, 10), "sidecar-id");
}

TEST_F(LocalFiles, WholeFiles) {
    const std::string f = path("conf.json");
    const std::string binary("a\0b\xff", 4);
    // Without a mode argument the file is readable and writable by its owner only, as the check of
    // 0600 below shows.
    ASSERT_TRUE(write_file_atomic(f, binary));
    struct stat sb {};
    ASSERT_EQ(::stat(f.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    std::string out;
    ASSERT_TRUE(read_file(f, out));
    EXPECT_EQ(out, binary);

    std::string big(300000, 'q');
    ASSERT_TRUE(write_file_atomic(f, big, 0640));
    ASSERT_TRUE(read_file(f, out));
    EXPECT_EQ(out, big);
    ASSERT_TRUE(write_file_atomic(f, ""));
    // out still holds the 300000 bytes of the previous read, so read_file has to replace the
    // content even when the file is empty.
    ASSERT_TRUE(read_file(f, out));
    EXPECT_EQ(out, "");

    out = "unchanged";
    errno = 0;
    EXPECT_FALSE(read_file(path("missing"), out));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(out, "unchanged");
    errno = 0;
    // Missing parent folders are not created; the write fails and errno tells why.
    EXPECT_FALSE(write_file_atomic(path("no/such/dir/f"), "x"));
    EXPECT_EQ(errno, ENOENT);

    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
    // The one entry is the target itself, after three writes that replaced it and one that failed.
    EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
}

// ------------------------------------------------------------------------------------- UTF-16 text

TEST(WideText, Utf8ToUtf16AndBack) {
    const struct {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"abc", u"abc"},
        {"caf\xc3\xa9", u"caf\u00e9"},
        {"\xe6\x96\x87", u"\u6587"},
        {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},  // a surrogate pair
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    // For the surrogate pair, U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give D83D
    // and its lower ten, 0x200, give DE00.
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8) << c.utf8;
    }

    // Invalid UTF-8: each maximal bad piece becomes one U+FFFD.
    const std::pair<std::string, std::u16string> bad8[] = {
        {"a\xff"
         "b",
         u"a\ufffdb"},
        {"\xe2\x82", u"\ufffd"},
        {"\xe2\x82"
         "a",
         u"\ufffda"},
        {"\xc0\xaf", u"\ufffd\ufffd"},
        {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},
        {"\x80\x80", u"\ufffd\ufffd"},
    };
    // E2 82 is a proper beginning of a longer sequence, so the two bytes count as one piece. C0
    // can never begin a sequence, and A0 may not follow ED, so in those rows each byte is a piece
    // of its own.
    for (const auto& [in, want] : bad8) EXPECT_EQ(utf8_to_utf16(in), want) << testing::PrintToString(in);

    // A surrogate without its partner becomes U+FFFD, and the letter after it must survive instead
    // of being taken for the second half.
    const std::pair<std::u16string, std::string> bad16[] = {
        {u"\xd83d", "\xef\xbf\xbd"},
        {u"\xde00"
         "a",
         "\xef\xbf\xbd"
         "a"},
        {u"\xd83d"
         "a",
         "\xef\xbf\xbd"
         "a"},
    };
    for (const auto& [in, want] : bad16) EXPECT_EQ(utf16_to_utf8(in), want);

    // Slashes become backslashes, and the one at the end is kept.
    EXPECT_EQ(utf8_to_wide_path("/a/b\xc3\xa9/"), u"\\a\\b\u00e9\\");
}

// ------------------------------------------------------------------------------------------ processes

// Reads one int from fd, or -2 when the writer ended first.
int read_int(int fd) {
    // The processes below report 0, 1, -1 or a process id, so -2 can only mean that nothing whole
    // arrived.
    int v = -2;
    return ::read(fd, &v, sizeof v) == sizeof v ? v : -2;
}

TEST(Processes, ParentPidWhileAliveAndAfterItEnds) {
    EXPECT_EQ(get_parent_pid(), static_cast<int>(getppid()));

    // A child forks a grandchild and waits until the grandchild has looked once; then the child ends and
    // the grandchild looks again.
    int report[2], hold[2];
    // report carries the grandchild's two answers to the test. hold carries one byte to the child,
    // which keeps the child alive until the first answer has been written.
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(hold), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            close(report[0]);
            close(hold[0]);
            const int before = get_parent_pid() == static_cast<int>(getppid()) ? 1 : 0;
            if (::write(report[1], &before, sizeof before) != sizeof before) _exit(1);
            if (::write(hold[1], "x", 1) != 1) _exit(1);  // lets the parent end
            int after = -1;
            // The parent may take a moment to end, so this looks again every 10 ms, up to 3000
            // times or about 30 seconds. The last value seen is reported either way.
            for (int i = 0; i < 3000 && (after = get_parent_pid()) != 1; ++i) usleep(10000);
            if (::write(report[1], &after, sizeof after) != sizeof after) _exit(1);
            // _exit skips the exit handlers and buffered output that the forked process inherited
            // from the test program.
            _exit(0);
        }
        // While the child held a write end itself, its read would never see the end of the pipe if
        // the grandchild died early.
        close(hold[1]);
        char c;
        const bool waited = grandchild > 0 && ::read(hold[0], &c, 1) == 1;
        _exit(waited ? 0 : 1);
    }
    // With its own write end open, the test would wait in read_int forever if the grandchild ended
    // without an answer.
    close(report[1]);
    close(hold[0]);
    close(hold[1]);
    EXPECT_EQ(read_int(report[0]), 1) << "the living parent's pid";
    int status = 0;
    // Once the child is reaped it has certainly ended, so the second answer depends only on the
    // grandchild.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_int(report[0]), 1) << "1 once the parent has ended";
    close(report[0]);
}

// ----------------------------------------------------------------------------------------- randomness

TEST(Random, RangesAndAlphabet) {
    bool saw0 = false, saw1000 = false;
    // With even odds each end turns up about once in 1001 draws, so 200000 draws miss one
    // practically never. The loop stops as soon as both were seen.
    for (int i = 0; i < 200000 && !(saw0 && saw1000); ++i) {
        const int64_t v = random_int(1000);
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 1000);
        saw0 |= v == 0;
        saw1000 |= v == 1000;
    }
    EXPECT_TRUE(saw0 && saw1000) << "both ends are included";
    for (int i = 0; i < 100; ++i) EXPECT_EQ(random_int(0), 0);
    int64_t high = 0;
    for (int i = 0; i < 1000; ++i) {
        // A bound of -1 stands for the full range from 0 to UINT32_MAX, which is why the result is
        // 64 bits wide.
        const int64_t v = random_int(-1);
        ASSERT_GE(v, 0);
        ASSERT_LE(v, int64_t{UINT32_MAX});
        high = std::max(high, v);
    }
    // About half of all full draws lie above INT32_MAX, so a thousand without one would mean that
    // the top bit is never used.
    EXPECT_GT(high, int64_t{INT32_MAX}) << "a full 32-bit draw";

    EXPECT_EQ(random_hex_string(0), "");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        // The length counts hex digits, not random bytes.
        const std::string s = random_hex_string(10);
        ASSERT_EQ(s.size(), 10u);
        ASSERT_EQ(s.find_first_not_of("0123456789ABCDEF"), std::string::npos) << s;
        seen.insert(s);
    }
    // Ten digits allow about 1.1 trillion strings, so a repeat among 1000 has odds of less than
    // one in a million.
    EXPECT_EQ(seen.size(), 1000u);
}

// Many threads draw and escape at once; a race on the shared engine shows under TSan.
TEST(Random, ConcurrentUse) {
    std::vector<std::thread> threads;
    // All eight sets exist before the first thread starts and thread t touches only names[t], so
    // the test itself shares nothing that changes between the threads.
    std::vector<std::set<std::string>> names(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &names] {
            for (int i = 0; i < 2000; ++i) {
                names[t].insert(random_hex_string(16));
                (void)random_int(i);
                (void)random_u32();
                if (url_unescape(url_escape_path("/a b/\xc3\xa9")) != "/a b/\xc3\xa9") std::abort();
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    for (const auto& s : names) all.insert(s.begin(), s.end());
    // 8 threads with 2000 names each make 16000. Sixteen digits are 64 bits, so a repeat would
    // point to threads drawing from the same engine state.
    EXPECT_EQ(all.size(), 16000u);
}

}  // namespace
}  // namespace orvo
