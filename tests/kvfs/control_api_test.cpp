// Tests of the driver control API against the driver stand-in: initialisation, storages, the mount with
// its record and retry, unmount, storage modes, module states and the request queries.
#include "kvfs/umode/kvfsapi/icache/mcache.h"
#include "platform/driver/system_files.h"
#include "platform/services/registry_services.h"
#include "test_app.h"

namespace kvfs_test {
namespace {

using namespace orvo::win;
using namespace orvo::platform;

class ControlApiTest : public InstalledDriverTest {
  protected:
    void SetUp() override {
        InstalledDriverTest::SetUp();
        cb = TestApp::callbacks();
        // MountRefusesIncompleteRecords replaces the whole table with TestApp::callbacks(), and
        // with it drops this value and the stream enumeration set below.
        cb.options = 0x28;
        cb.enumerate_directory = [](void*, kvfs_file_context*, kvfs_handle_context*, const kvfs_enum_query*,
                                    kvfs_enum_result*) -> uint32_t { return ERROR_NO_MORE_FILES; };
        cb.enumerate_streams = [](void*, kvfs_file_context*, kvfs_handle_context*, char16_t*, uint32_t,
                                  uint32_t*, int64_t*, int64_t*) -> uint32_t { return ERROR_NO_MORE_FILES; };
    }
    // The id goes in as the storage to mount and can come back changed when that storage has to be
    // created again, so callers must use the value left in it afterwards. The numbers 50000, 520
    // and 0xFFFE reappear in the mount record as timeout_ms, max_name_bytes and max_path_bytes.
    int mount(uint32_t* id) { return kvfs_mount(id, &cb, 1, 2, 8, 50000, 520, 0xFFFE, u"ORVO", 4, &app); }
    TestApp app;
    kvfs_callback_table cb;
};

TEST_F(ControlApiTest, ProductNameLength) {
    std::string id;
    // The id is six characters longer than the name, the length of the prefix in
    // "kvfs6-Corvimount5": 193 + 6 = 199. One more character in the name is refused.
    EXPECT_TRUE(kvfs_make_product_id(std::string(193, 'p').c_str(), &id));
    EXPECT_EQ(id.size(), 199u);
    EXPECT_FALSE(kvfs_initialize(std::string(194, 'p').c_str()));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
}

// Walks through three states of the service entry: a product it does not name, a bus GUID that
// cannot be used, and a good entry again. The first two must fail with different errors, and
// neither may keep the last attempt from succeeding.
TEST_F(ControlApiTest, InitialisationNeedsTheProductsDriverAndAGoodBusGuid) {
    EXPECT_FALSE(kvfs_initialize("OtherProduct"));
    EXPECT_EQ(get_last_error(), ERROR_FS_DRIVER_REQUIRED);
    EXPECT_FALSE(recorded_events().empty());
    // This GUID text has no enclosing braces. The product still matches, so the failure that
    // follows is ERROR_INVALID_DATA and not ERROR_FS_DRIVER_REQUIRED.
    reg_set_value(Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Services\\kvfs6\\Parameters",
                  u"ZariDarBusGuid", RegValue::string(u"12345678-9ABC-DEF0-1122-334455667788"));
    EXPECT_FALSE(kvfs_initialize("Corvimount5"));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_DATA);
    // Installing the service again puts a usable bus GUID back in place of the text written above.
    StandInDriver::install_service(u"kvfs6", "kvfs6-Corvimount5", kBusGuid);
    EXPECT_TRUE(kvfs_initialize("Corvimount5"));
    EXPECT_EQ(kvfs_service_name(), u"kvfs6");
    EXPECT_EQ(bus_guid(), kBusGuid);
}

TEST_F(ControlApiTest, StorageLifeAndMount) {
    ASSERT_TRUE(kvfs_initialize("Corvimount5"));
    uint32_t id = 99;
    // Storage type 4 is refused, while the type 0 used below is accepted.
    EXPECT_FALSE(kvfs_create_storage(4, 16, 512, nullptr, &id));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(kvfs_create_storage(0, 16 | 0x4, 512, nullptr, &id));  // 0x4 is not a storage flag
    EXPECT_EQ(kvfs_get_storage_type(id), 0u);
    EXPECT_EQ(kvfs_get_storage_flags(id), 16);
    EXPECT_EQ(kvfs_get_storage_sector_size(id), 512u);
    ASSERT_TRUE(kvfs_set_storage_value(id, 1));
    ASSERT_TRUE(mount(&id));
    auto st = StandInDriver::instance().state(id);
    ASSERT_TRUE(st && st->mount_record);
    // rec refers into what st holds, so st has to stay in scope while the fields are compared.
    const orvo::driver::MountRecord& rec = *st->mount_record;
    EXPECT_EQ(rec.timeout_ms, 50000u);
    EXPECT_EQ(rec.max_name_bytes, 520);
    EXPECT_EQ(rec.max_path_bytes, 0xFFFE);
    // Together the bits make 0x404683. The word is worked out from the callback table, so filling
    // or emptying a slot in the fixture can change this expectation.
    EXPECT_EQ(rec.capabilities, 0x1u | 0x2 | 0x80 | 0x200 | 0x400 | 0x4000 | 0x400000);
    // The length is in bytes: four UTF-16 units of "ORVO" make 8. The next check passes the length
    // 4 itself and does not depend on a terminator.
    EXPECT_EQ(rec.fs_name_bytes, 8);
    EXPECT_EQ(std::u16string(rec.fs_name, 4), u"ORVO");
    EXPECT_EQ(rec.zero, 0);
    // The application must hear of the storage before any other callback reaches it.
    EXPECT_EQ(app.calls.front(), "storage_opened");
    int mounted = 0;
    ASSERT_TRUE(kvfs_is_mounted(id, &mounted));
    EXPECT_TRUE(mounted);
    // Requests reach the callbacks.
    app.add_file(u"\\hello", "hi");
    auto kv = StandInDriver::instance().volume(id);
    FileInfoRecord info{};
    // The driver side asks by path and the answer comes from the file just added to app, whose
    // content "hi" gives the size 2.
    EXPECT_EQ(kv->query_info(u"\\hello", &info), 0u);
    EXPECT_EQ(info.end_of_file, 2);
    ASSERT_TRUE(kvfs_send_storage_value(id, orvo::driver::IOCTL_FS_STORAGE_SWITCH, -1));
    EXPECT_EQ(StandInDriver::instance().state(id)->switch1, -1);
    // A control code other than a storage one is refused, even though the storage is mounted.
    EXPECT_FALSE(kvfs_send_storage_value(id, 0x90000, 1));
    // Unmount waits for the pool's end, which calls storage-closed.
    ASSERT_TRUE(kvfs_unmount(id, 0));
    EXPECT_EQ(app.storage_closed, 1);
    ASSERT_TRUE(kvfs_is_mounted(id, &mounted));
    EXPECT_FALSE(mounted);
    // Nothing mounted: the unmount fails with ERROR_BAD_COMMAND and no record.
    clear_recorded_events();
    EXPECT_FALSE(kvfs_unmount(id, 0));
    EXPECT_EQ(get_last_error(), ERROR_BAD_COMMAND);
    for (auto& e : recorded_events()) {  // the bus library logs its failure; the control API does not
        std::string data(e.data.begin(), e.data.end());
        EXPECT_EQ(data.find("kvfsapi"), std::string::npos);
    }
    ASSERT_TRUE(kvfs_delete_storage(id));
}

// The driver checks the capability word of a mount record, and sends cleanup requests only to a mount that
// asked for them.
TEST_F(ControlApiTest, DriverChecksCapabilitiesAndHonoursCleanup) {
    // The mount accepted in StorageLifeAndMount carries 0x400000 together with 0x1 and 0x200. Here
    // the word is empty, or joins 0x400000 with 0x100000 or 0x1000, or has 0x1 and 0x200 without
    // 0x400000.
    const uint32_t refused[] = {0, 0x400000 | 0x100000, 0x400000 | 0x1000, 0x1 | 0x200};
    // The records go straight to the driver by device_io_control, so the refusals come from the
    // driver's own check and not from the control API's.
    const uint32_t raw_id = RawMount::create_storage();
    Handle storage = RawMount::open_storage(raw_id);
    for (uint32_t caps : refused) {
        SCOPED_TRACE(caps);
        // The other fields hold the values the fixture's mount uses, so the capability word is
        // what differs from round to round.
        orvo::driver::MountRecord rec{};
        rec.timeout_ms = 50000;
        rec.max_name_bytes = 520;
        rec.max_path_bytes = 0xFFFE;
        rec.capabilities = caps;
        orvo::driver::MountReply reply{};
        uint32_t returned = 0;
        EXPECT_FALSE(device_io_control(storage, orvo::driver::IOCTL_STORAGE_MOUNT, &rec, sizeof rec, &reply,
                                       sizeof reply, &returned));
        EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
    }
    close_device(storage);

    ASSERT_TRUE(kvfs_initialize("Corvimount5"));
    app.add_file(u"\\hello", "hi");
    // Each round edits cb, so the full table is kept here and copied back first; otherwise an
    // emptied slot would carry over into later rounds.
    const kvfs_callback_table base = cb;
    for (bool with_cleanup : {true, false}) {
        SCOPED_TRACE(with_cleanup);
        cb = base;
        // An empty cleanup slot is how a mount tells the driver that it wants no cleanup requests.
        if (!with_cleanup) cb.cleanup = nullptr;
        uint32_t id = 0;
        ASSERT_TRUE(kvfs_create_storage(0, 16, 512, nullptr, &id));
        ASSERT_TRUE(mount(&id));
        auto kv = StandInDriver::instance().volume(id);
        ASSERT_TRUE(kv);
        // Empties the log, so that the calls examined below belong to this open and close and not
        // to the mount.
        app.take_calls();
        KernelFile f;
        ASSERT_EQ(kv->open(u"\\hello", orvo::driver::FILE_OPEN, 0x120089, 0, &f), 0u);
        EXPECT_EQ(kv->close(f), 0u);
        auto calls = app.take_calls();
        const bool cleaned = std::find(calls.begin(), calls.end(), "cleanup 1") != calls.end();
        EXPECT_EQ(cleaned, with_cleanup);
        // The close callback must run in both rounds; leaving out cleanup may not cost the
        // application its close.
        EXPECT_NE(std::find(calls.begin(), calls.end(), "close 1"), calls.end());
        ASSERT_TRUE(kvfs_unmount(id, 0));
        ASSERT_TRUE(kvfs_delete_storage(id));
    }
}

TEST_F(ControlApiTest, MountRefusesIncompleteRecords) {
    ASSERT_TRUE(kvfs_initialize("Corvimount5"));
    uint32_t id = 0;
    ASSERT_TRUE(kvfs_create_storage(0, 16, 512, nullptr, &id));
    // An empty directory_empty slot is enough to have the mount refused.
    cb.directory_empty = nullptr;
    EXPECT_FALSE(mount(&id));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
    cb = TestApp::callbacks();
    cb.enumerate_directory = [](void*, kvfs_file_context*, kvfs_handle_context*, const kvfs_enum_query*,
                                kvfs_enum_result*) -> uint32_t { return 0; };
    // The table has its directory enumeration again, and the file system name is now 21 characters
    // long, where the fixture's mount passes 4.
    EXPECT_FALSE(kvfs_mount(&id, &cb, 1, 2, 8, 50000, 520, 0xFFFE, u"ABCDEFGHIJKLMNOPQRSTU", 21, &app));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
    // The value 1 just has to be non-null. The mount is refused first, so the pointer is not
    // called.
    cb.reserved_volume_open = reinterpret_cast<void*>(1);  // open without close
    EXPECT_FALSE(mount(&id));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
    cb.reserved_volume_open = nullptr;
    EXPECT_FALSE(StandInDriver::instance().state(id)->mount_record);  // nothing was sent
    uint32_t caps = 0;
    cb.enumerate_hard_links = [](void*, kvfs_file_context*, kvfs_handle_context*, void*, uint32_t,
                                 uint32_t*) -> uint32_t { return 0; };
    // Asks for the capability word directly, without a mount. The options that SetUp stored are no
    // longer in this table, since it was replaced above.
    EXPECT_FALSE(kvfs_capability_flags(cb, 1, &caps));  // hard links need 0x20
    // A refused mount opened nothing, so the application must not be told of a closed storage.
    EXPECT_EQ(app.storage_closed, 0);
}

TEST_F(ControlApiTest, LeftOverStorageIsRecreatedOnce) {
    ASSERT_TRUE(kvfs_initialize("Corvimount5"));
    uint32_t id = 0;
    // An unusual GUID and a sector size of 1024 make it visible that the storage created again
    // takes over the properties of the old one.
    Guid g{7, 7, 7, {7}};
    ASSERT_TRUE(kvfs_create_storage(0, 16, 1024, &g, &id));
    uint32_t other = 0;
    ASSERT_TRUE(kvfs_create_storage(0, 16, 512, nullptr, &other));  // takes the next id
    StandInDriver::instance().mark_left_over(id);
    // A copy goes to mount, because the id may be replaced; later checks use the replaced value.
    uint32_t mounted_id = id;
    ASSERT_TRUE(mount(&mounted_id));
    auto st = StandInDriver::instance().state(mounted_id);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->mounted);
    EXPECT_EQ(st->sector_size, 1024u);
    EXPECT_EQ(st->guid, g);
    // The retry has to stay hidden from the application: no close for the failed first attempt,
    // and a single "storage_opened" for both.
    EXPECT_EQ(app.storage_closed, 0);
    auto calls = app.take_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "storage_opened"), 1);
    ASSERT_TRUE(kvfs_unmount(mounted_id, 1));
    EXPECT_EQ(app.storage_closed, 1);
}

TEST_F(ControlApiTest, StorageModes) {
    ASSERT_TRUE(kvfs_initialize("Corvimount5"));
    uint32_t id = 0;
    ASSERT_TRUE(kvfs_create_storage(0, 16, 512, nullptr, &id));
    ASSERT_TRUE(kvfs_set_storage_mode(id, 1, 0));
    EXPECT_EQ(StandInDriver::instance().state(id)->mode, 1);
    ASSERT_TRUE(kvfs_set_storage_mode(id, 2, 1 << 20));
    EXPECT_EQ(StandInDriver::instance().state(id)->mode, 2);
    // Mode 2 brings the shared cache into use, with 1 << 20 as its size argument, and this storage
    // counts as one user of it.
    EXPECT_TRUE(StandInDriver::instance().state(id)->cache);
    EXPECT_EQ(kvfs_cache_state().users, 1);
    ASSERT_TRUE(kvfs_set_storage_mode(id, 2, 1 << 20));  // already in force: nothing sent, no second user
    EXPECT_EQ(kvfs_cache_state().users, 1);
    ASSERT_TRUE(kvfs_set_storage_mode(id, 0, 0));
    // Leaving mode 2 takes the user count from 1 to 0, and the last user's departure ends the
    // shared cache state as well.
    EXPECT_FALSE(kvfs_cache_state().initialised);
    EXPECT_FALSE(kvfs_set_storage_mode(id, 3, 0));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
}

TEST_F(ControlApiTest, ModuleStates) {
    int installed = 1;
    uint32_t ms = 9, ls = 9;
    ServiceStatus status;
    // Module number 3 is refused as a parameter, unlike a known module that is absent, which is a
    // successful query with installed set to 0.
    EXPECT_FALSE(kvfs_query_module_state("Corvimount5", 3, &installed, &ms, &ls, &status));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
    // The two halves of the version come back unchanged as ms and ls.
    set_file_version(u"C:\\Windows\\system32\\drivers\\kvfs6.sys", {0x60000, 5});
    std::string dir = drives_root + "/C/Windows/system32/drivers";
    // Drive C: is the directory C under drives_root. mkdir -p creates system32 on the way to
    // drivers, so the DLL can be placed there by the same command.
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "' && touch '" + dir + "/kvfs6.sys' '" + drives_root +
                           "/C/Windows/system32/zozoZovOze6.dll'")
                              .c_str()),
              0);
    ASSERT_TRUE(kvfs_query_module_state("Corvimount5", MODULE_FS_DRIVER, &installed, &ms, &ls, &status));
    EXPECT_EQ(installed, 1);
    EXPECT_EQ(ms, 0x60000u);
    EXPECT_EQ(ls, 5u);
    ASSERT_TRUE(kvfs_query_module_state("Corvimount5", MODULE_REDIRECTOR, &installed, &ms, &ls, &status));
    EXPECT_EQ(installed, 1);
    ASSERT_TRUE(kvfs_query_module_state("Corvimount5", MODULE_MOUNT_NOTIFIER, &installed, &ms, &ls, &status));
    // Neither this module's file nor the bus package was created, and their absence is an answer
    // rather than an error.
    EXPECT_EQ(installed, 0);
    ASSERT_TRUE(kvfs_query_module_state("Corvimount5", MODULE_BUS_PACKAGE, &installed, &ms, &ls, &status));
    EXPECT_EQ(installed, 0);
    // The driver file still exists, but the product does not match the installed service, so the
    // module counts as not installed.
    ASSERT_TRUE(kvfs_query_module_state("NotInstalled", MODULE_FS_DRIVER, &installed, &ms, &ls, &status));
    EXPECT_EQ(installed, 0);
}

// No callback is running on this thread, so there is no current request to describe and both
// queries fail.
TEST_F(ControlApiTest, RequestQueriesOutsideARequest) {
    uint64_t token;
    EXPECT_FALSE(kvfs_query_request_token(&token));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_FUNCTION);
    char16_t name[8];
    uint32_t bytes = sizeof name;
    EXPECT_FALSE(kvfs_copy_request_process_name(1, name, &bytes));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_FUNCTION);
}

TEST_F(ControlApiTest, RequestQueriesInsideARequest) {
    ASSERT_TRUE(kvfs_initialize("Corvimount5"));
    // The callback is a plain function pointer, so its lambda can capture nothing; static
    // variables carry the results out to the test.
    static uint64_t token;
    static uint32_t name_bytes, short_bytes;
    static uint32_t short_error;
    cb.can_file_be_deleted = [](void*, kvfs_file_context*, kvfs_handle_context*) -> uint32_t {
        kvfs_query_request_token(&token);
        char16_t name[64];
        // The count is in bytes and works both ways: 128 bytes of room go in, and the size of the
        // name comes out.
        name_bytes = sizeof name;
        kvfs_copy_request_process_name(1, name, &name_bytes);
        char16_t tiny[1];
        short_bytes = 2;
        // The error is read straight after the failing call, before another call can replace it.
        // The 2 bytes offered are too few, and short_bytes becomes the 16 that are needed.
        if (!kvfs_copy_request_process_name(1, tiny, &short_bytes)) short_error = get_last_error();
        return 0;
    };
    uint32_t id = 0;
    ASSERT_TRUE(kvfs_create_storage(0, 16, 512, nullptr, &id));
    ASSERT_TRUE(mount(&id));
    app.add_file(u"\\f", "x");
    auto kv = StandInDriver::instance().volume(id);
    KernelFile f;
    ASSERT_EQ(kv->open(u"\\f", orvo::driver::FILE_OPEN, 1, 0, &f), 0u);
    Request r{};
    r.common.type = orvo::driver::REQ_CAN_DELETE;
    r.common.file_context = f.file_context;
    r.common.handle_context = f.handle_context;
    // The third origin value, 4321, is what the callback gets back as the token, and "notepad" is
    // what it gets as the process name.
    ASSERT_EQ(kv->submit(r, RequestOrigin{10, 11, 4321, u"notepad"}), 0u);
    EXPECT_EQ(token, 4321u);
    EXPECT_EQ(name_bytes, 16u);  // "notepad" and its terminator
    EXPECT_EQ(short_error, ERROR_MORE_DATA);
    EXPECT_EQ(short_bytes, 16u);
    kv->close(f);
    ASSERT_TRUE(kvfs_unmount(id, 0));
}

}  // namespace
}  // namespace kvfs_test
