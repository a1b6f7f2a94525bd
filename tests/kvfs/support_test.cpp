// Tests of the driver support library: event-log records, texts, GUID parsing, service and file queries and
// the product's driver-service lookup, against the registry, service and file stand-ins.
#include <fstream>

#include "kvfs/DriverLibraries/DrvSupLib/misc.h"
#include "platform/driver/system_files.h"
#include "platform/services/registry_services.h"
#include "test_app.h"

namespace kvfs_test {
namespace {

using namespace orvo::platform;
using namespace orvo::win;

// Gives the tests an installed kvfs6 service, a switched-on event log and private drives. The
// fixture rebuilds all of it per test, so a test may overwrite the service key freely.
class SupportTest : public InstalledDriverTest {};

TEST_F(SupportTest, EventRecordsOnlyWithTheSwitchOn) {
    // The fixture has set Enabled to 1, so the value is removed first. Each change of it is
    // followed by a reset of the switch, as in the fixture.
    reg_delete_value(Hive::LocalMachine, u"SOFTWARE\\Halvard\\EventLog", u"Enabled");
    reset_event_log_switch();
    set_last_error(1234);
    report_event_log(kEventError, kBuildDate, kSourceMisc, 7, format_message_w(u"text %d", 5));
    EXPECT_TRUE(recorded_events().empty());
    EXPECT_EQ(get_last_error(), 1234u);  // the caller's last error is kept

    reg_set_value(Hive::LocalMachine, u"SOFTWARE\\Halvard\\EventLog", u"Enabled", RegValue::dword(1));
    reset_event_log_switch();
    report_event_log(kEventInformation, kBuildDate, kSourceZaridar, 0x01020304,
                     format_message_w(u"x=%ws", u"y"));
    // A null text does not suppress the record: it is kept with one empty string, as the check on
    // events[1] shows.
    report_event_log(kEventError, kBuildDate, kSourceMisc, 1, nullptr);
    auto events = recorded_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].source, u"kvfs6");
    EXPECT_EQ(events[0].type, kEventInformation);
    EXPECT_EQ(events[0].event_id, 1u);
    EXPECT_EQ(events[0].strings, std::vector<std::u16string>{u"x=y"});
    // The record's data is the number with its lowest byte first (0x01020304 gives 04 03 02 01),
    // then the date and the source path. Their terminating zeros are part of the data and are
    // added by hand, because appending a literal to a string drops its terminator.
    std::string expected = std::string("\x04\x03\x02\x01", 4) + "Sep 21 2016" + '\0' +
                           "..\\..\\DriverLibraries\\ZariDar\\umode\\zaridar" + '\0';
    EXPECT_EQ(std::string(events[0].data.begin(), events[0].data.end()), expected);
    EXPECT_EQ(events[1].strings, std::vector<std::u16string>{u""});
    EXPECT_EQ(get_last_error(), 1234u);
}

TEST_F(SupportTest, FormatsWideTexts) {
    // Both halves of the id are padded to eight lower-case digits, so 0x1 and 0xABC join to
    // 0000000100000abc.
    EXPECT_EQ(std::u16string(
                  format_message_w(u"LinkName - %ws, Id - %08x%08x, %d%%", u"Z:", 0x1u, 0xABCu, -3).get()),
              u"LinkName - Z:, Id - 0000000100000abc, -3%");
    EXPECT_EQ(format_message_w(nullptr), nullptr);
    // A text that is too long is cut, not refused: of 3000 characters 1023 remain.
    std::u16string big(3000, u'a');
    EXPECT_EQ(std::u16string(format_message_w(u"%ws", big.c_str()).get()).size(), 1023u);
}

TEST_F(SupportTest, ParsesGuidTexts) {
    orvo::driver::Guid g{};
    // Hex digits of either case are accepted. The last two groups fill the eight final bytes in
    // the order written: 1122 gives 0x11, 0x22 and 334455667788 gives the other six.
    ASSERT_TRUE(parse_guid_string(u"{12345678-9abc-DEF0-1122-334455667788}", &g));
    EXPECT_EQ(g, kBusGuid);
    // In turn: one digit short, one digit too many, no braces but the right length of 38, a
    // character that is not hex, and the right length with the first dash one place early.
    for (const char16_t* bad :
         {u"{12345678-9abc-DEF0-1122-33445566778}", u"{12345678-9abc-DEF0-1122-3344556677889}",
          u"12345678-9abc-DEF0-1122-33445566778899", u"{12345678-9abc-DEF0-1122-33445566778g}",
          u"{1234567-89abc-DEF0-1122-334455667788}"}) {
        // The shortest text has 37 characters, so reading 38 units takes in its terminator but
        // stays inside the array.
        EXPECT_FALSE(parse_guid_string(bad, &g)) << std::string(bad, bad + 38);
        EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
    }
}

TEST_F(SupportTest, ServiceBinaryPaths) {
    struct Case {
        const char16_t* image;
        const char16_t* path;
    } cases[] = {
        {u"\\SystemRoot\\system32\\drivers\\kvfs6.sys", u"C:\\Windows\\system32\\drivers\\kvfs6.sys"},
        {u"D:\\drivers\\kvfs6.sys", u"D:\\drivers\\kvfs6.sys"},
        {u"\\??\\E:\\x\\kvfs6.sys", u"E:\\x\\kvfs6.sys"},
        {u"system32\\drivers\\kvfs6.sys", u"C:\\Windows\\system32\\drivers\\kvfs6.sys"},
    };
    for (auto& c : cases) {
        RegValue v = RegValue::string(c.image);
        reg_set_value(Hive::LocalMachine, make_service_key(u"kvfs6"), u"ImagePath", v);
        auto p = get_service_binary_path(u"kvfs6");
        ASSERT_TRUE(p);
        EXPECT_EQ(*p, c.path);
    }
    EXPECT_FALSE(get_service_binary_path(u"nosuch"));
    EXPECT_EQ(get_last_error(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(SupportTest, DriverDirectory) {
    struct Case {
        const char16_t* image;
        const char16_t* dir;
    } cases[] = {
        {u"\\SystemRoot\\system32\\drivers\\kvfs6.sys", u"C:\\Windows\\system32"},
        {u"C:\\Windows\\system32\\drivers\\kvfs6.sys", u"C:\\Windows\\system32"},
        {u"\\??\\D:\\Custom\\kvfs6.sys", u"D:\\Custom"},
    };
    // The file name is dropped, and under system32 the drivers folder goes too, whereas D:\Custom
    // stays whole.
    for (auto& c : cases) {
        reg_set_value(Hive::LocalMachine, make_service_key(u"kvfs6"), u"ImagePath",
                      RegValue::string(c.image));
        char16_t buf[260];
        // The count goes in as the room in characters and comes back as the length with its
        // terminator: C:\Windows\system32 has 19 characters, so 20.
        uint32_t len = 260;
        ASSERT_TRUE(get_driver_directory(u"kvfs6", buf, &len));
        EXPECT_EQ(std::u16string(buf), c.dir);
        EXPECT_EQ(len, std::u16string(c.dir).size() + 1);
        // With too little room the call fails but still reports the full count, so a caller can
        // make a larger buffer and repeat it.
        uint32_t small = 3;
        EXPECT_FALSE(get_driver_directory(u"kvfs6", buf, &small));
        EXPECT_EQ(get_last_error(), ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(small, len);
    }
    // A name of 226 characters is refused with an error of its own, even though no buffer or count
    // is given.
    EXPECT_FALSE(get_driver_directory(std::u16string(226, u's'), nullptr, nullptr));
    EXPECT_EQ(get_last_error(), ERROR_INTERNAL_ERROR);
}

TEST_F(SupportTest, FindsTheProductsServices) {
    // Together with the fixture's kvfs6, these names share one prefix, so the product id has to
    // tell them apart.
    StandInDriver::install_service(u"kvfs6b", "kvfs6-Corvimount5", kBusGuid);
    StandInDriver::install_service(u"kvfs6other", "kvfs6-Other", kBusGuid);
    std::u16string long_name = u"kvfs6" + std::u16string(55, u'x');  // 60 characters: never returned
    StandInDriver::install_service(long_name, "kvfs6-Corvimount5", kBusGuid);
    char16_t buf[100];
    uint32_t needed = 0;
    // The prefix is matched without regard to case. The fourth argument is the zero-based place
    // among the matches.
    ASSERT_TRUE(find_product_service(u"KVFS6", "kvfs6-Corvimount5", 0, buf, 100, &needed));
    EXPECT_EQ(std::u16string(buf), u"kvfs6");
    ASSERT_TRUE(find_product_service(u"kvfs6", "kvfs6-Corvimount5", 1, buf, 100, &needed));
    EXPECT_EQ(std::u16string(buf), u"kvfs6b");
    // Only kvfs6 and kvfs6b match, so place 2 is past the end; the long name takes up no place.
    EXPECT_FALSE(find_product_service(u"kvfs6", "kvfs6-Corvimount5", 2, buf, 100, &needed));
    EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(find_product_service(u"kvfs6", "kvfs6-Corvimount5", 1, buf, 3, &needed));
    EXPECT_EQ(get_last_error(), ERROR_MORE_DATA);
    // Six characters of kvfs6b and the terminator.
    EXPECT_EQ(needed, 7u);
    // Without a product id any "Guid" value counts.
    ASSERT_TRUE(find_product_service(u"kvfs6", nullptr, 2, buf, 100, &needed));
    EXPECT_EQ(std::u16string(buf), u"kvfs6other");
    // With the last argument true, the question is whether the service has a value of a product
    // other than the one named. That holds for kvfs6other, but not for kvfs6, which has only its
    // own.
    EXPECT_TRUE(service_has_product_guid(u"kvfs6other", "kvfs6-Corvimount5", true));
    EXPECT_FALSE(service_has_product_guid(u"kvfs6", "kvfs6-Corvimount5", true));
}

TEST_F(SupportTest, RunningServiceOfAnotherProductIsNotInstalledForThisOne) {
    // Hands the fixture's service over to another product by swapping its Guid value.
    reg_delete_value(Hive::LocalMachine, make_service_key(u"kvfs6"), u"Guid-kvfs6-Corvimount5");
    reg_set_value(Hive::LocalMachine, make_service_key(u"kvfs6"), u"Guid-kvfs6-Other", RegValue::string(u""));
    scm_set_state(u"kvfs6", SERVICE_RUNNING);
    DriverModuleState state;
    ASSERT_TRUE(query_driver_module(u"kvfs6", "kvfs6-Corvimount5", &state));
    EXPECT_FALSE(state.installed);
    // The same foreign service counts as installed once it is stopped; the query itself succeeds
    // in both states.
    scm_set_state(u"kvfs6", SERVICE_STOPPED);
    ASSERT_TRUE(query_driver_module(u"kvfs6", "kvfs6-Corvimount5", &state));
    EXPECT_TRUE(state.installed);
    EXPECT_FALSE(query_driver_module(u"kvfs6", "", &state));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
}

TEST_F(SupportTest, InstallationCounter) {
    // Starts at 9 so that the zero stored on failure can be seen.
    uint32_t count = 9;
    EXPECT_FALSE(get_installation_counter(u"kvfs6", &count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
    // A value of the wrong type is an error and is not converted, even where its text is a number.
    reg_set_value(Hive::LocalMachine, make_service_key(u"kvfs6"), u"InstallationCounter",
                  RegValue::string(u"3"));
    EXPECT_FALSE(get_installation_counter(u"kvfs6", &count));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_DATA);
    reg_set_value(Hive::LocalMachine, make_service_key(u"kvfs6"), u"InstallationCounter", RegValue::dword(3));
    EXPECT_TRUE(get_installation_counter(u"kvfs6", &count));
    EXPECT_EQ(count, 3u);
}

TEST_F(SupportTest, FilesAndVersions) {
    // Drive C: is the folder C under the private drives root.
    std::string dir = drives_root + "/C/Windows/system32/drivers";
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is queried.
    std::ofstream(dir + "/kvfs6t.sys") << "driver";
    const std::u16string sys = u"C:\\Windows\\system32\\drivers\\kvfs6t.sys";
    EXPECT_TRUE(file_exists(sys));
    EXPECT_FALSE(file_exists(u"C:\\Windows\\system32\\drivers"));  // a folder
    EXPECT_FALSE(file_exists(u"C:\\missing.sys"));
    bool exists = false;
    // Non-zero at first, so that the zero for a missing version is seen to be written.
    uint32_t ms = 1, ls = 1;
    ASSERT_TRUE(query_module_file(sys, &exists, &ms, &ls));
    EXPECT_TRUE(exists);
    EXPECT_EQ(ms, 0u);  // no version resource
    set_file_version(sys, {0x60000, 0x10002});
    // The high part decides: 0x60000 beats 0x50000 although the low part here, 0x90000, is the
    // larger one.
    set_file_version(u"C:\\old.sys", {0x50000, 0x90000});
    ASSERT_TRUE(query_module_file(sys, &exists, &ms, &ls));
    EXPECT_EQ(ms, 0x60000u);
    EXPECT_EQ(ls, 0x10002u);
    EXPECT_EQ(compare_file_versions(sys, u"C:\\old.sys"), 1);
    EXPECT_EQ(compare_file_versions(u"C:\\old.sys", sys), -1);
    EXPECT_EQ(compare_file_versions(sys, sys), 0);
    ASSERT_TRUE(copy_file_over(sys, u"C:\\copy.sys"));
    EXPECT_TRUE(file_exists(u"C:\\copy.sys"));
    ASSERT_TRUE(move_file_ex(u"C:\\copy.sys", u"C:\\moved.sys", 0));
    EXPECT_TRUE(delete_file_or_mark(u"C:\\moved.sys"));
    EXPECT_FALSE(file_exists(u"C:\\moved.sys"));
    // The file is already gone, so a second deletion reports failure.
    EXPECT_FALSE(delete_file_or_mark(u"C:\\moved.sys"));
}

TEST_F(SupportTest, NtdllTableAndBitmap) {
    load_ntdll_entry_points();
    uint32_t bits[2] = {};
    RTL_BITMAP map;
    // Two words hold 64 bits, but the map covers only the first 40.
    rtl_initialize_bitmap(&map, bits, 40);
    EXPECT_EQ(rtl_find_clear_bits_and_set(&map, 30, 0), 0u);
    EXPECT_EQ(rtl_find_clear_bits_and_set(&map, 20, 30), 0xFFFFFFFFu);  // only 10 left
    // Frees bits 5 to 16. The next search wants 11 bits from 30 on, finds only the ten from 30 to
    // 39, and starts over to find 5.
    rtl_clear_bits(&map, 5, 12);
    EXPECT_EQ(rtl_find_clear_bits_and_set(&map, 11, 30), 5u);  // the search wraps around
    UNICODE_STRING a, b;
    rtl_init_unicode_string(&a, u"Abc");
    rtl_init_unicode_string(&b, u"aBC");
    // The last argument makes the comparison ignore case.
    EXPECT_EQ(rtl_compare_unicode_string(&a, &b, true), 0);
    EXPECT_NE(rtl_compare_unicode_string(&a, &b, false), 0);
    EXPECT_EQ(nt_close(0x7fff0000), orvo::driver::STATUS_INVALID_HANDLE);
    int64_t now = 0;
    EXPECT_EQ(nt_query_system_time(&now), 0);
    EXPECT_GT(now, 116444736000000000LL);
}

}  // namespace
}  // namespace kvfs_test
