// Tests of the storage bus library against the driver stand-in: storage creation checks, queries,
// media unmount, storage lookup by path and the removal watchers.
#include <chrono>
#include <thread>

#include "kvfs/DriverLibraries/ZariDar/umode/zaridar.h"
#include "test_app.h"

namespace kvfs_test {
namespace {

using namespace orvo::win;

// Starts each test with the bus library already initialised. A failed ASSERT in SetUp keeps the
// test body from running, so the tests can take the initialised library for granted.
class BusTest : public InstalledDriverTest {
  protected:
    void SetUp() override {
        InstalledDriverTest::SetUp();
        ASSERT_TRUE(kvfs_initialize("Corvimount5"));
    }
    // A failed query is reported but does not stop the test; the count is then whatever n holds, 0
    // unless the call wrote to it.
    uint32_t storage_count() {
        uint32_t n = 0;
        EXPECT_TRUE(get_storage_count(&n));
        return n;
    }
};

TEST_F(BusTest, SectorSizesAndTypesAreCheckedBeforeAnythingIsSent) {
    // The sector must be 512, 1024, 2048 or 4096: 768 lies in range but is refused, as are 256 and
    // 8192. Types 0 and 6 fall just outside the accepted ones.
    struct Case {
        uint32_t type, sector;
        bool ok;
    } cases[] = {{1, 512, true},  {1, 1024, true}, {2, 2048, true},  {4, 4096, true}, {1, 0, false},
                 {1, 256, false}, {1, 768, false}, {1, 8192, false}, {6, 512, false}, {0, 512, false}};
    for (auto& c : cases) {
        // The count is taken afresh in each round, so a refused creation is compared with the
        // state right before it.
        uint32_t before = storage_count(), id = 99;
        bool ok = create_storage(c.type, 0, c.sector, nullptr, nullptr, 0, "kvfs6-Corvimount5", &id);
        EXPECT_EQ(ok, c.ok) << c.type << "/" << c.sector;
        if (ok) {
            EXPECT_TRUE(delete_storage(id));
        } else {
            // The error is read before storage_count() runs, because that makes another library
            // call which could replace it.
            EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
            EXPECT_EQ(storage_count(), before);
        }
    }
}

TEST_F(BusTest, CreatedStorageAnswersItsQueries) {
    Guid g{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    uint32_t id = 0;
    // The bits add up to 0xC011. The driver sees them spread over two fields, flags1 = 5 and
    // flags2 = 3, while get_storage_flags must answer 0xC011 again.
    uint32_t characteristics = 0x1 | 0x10 | 0x4000 | 0x8000;
    ASSERT_TRUE(create_storage(5, characteristics, 4096, &g, nullptr, 0, "kvfs6-Corvimount5", &id));
    auto st = StandInDriver::instance().state(id);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->device_type, 0x8007u);
    EXPECT_EQ(st->flags1, 4 | 1);
    EXPECT_EQ(st->flags2, 1 | 2);
    EXPECT_EQ(st->product_id, "kvfs6-Corvimount5");
    EXPECT_EQ(get_storage_type(id), 5);
    EXPECT_EQ(static_cast<uint32_t>(get_storage_flags(id)), characteristics);
    EXPECT_EQ(get_storage_sector_size(id), 4096);
    EXPECT_EQ(get_storage_guid(id), g);
    // Starts as true so that the false expected below can only come from the call having written
    // it.
    bool mounted = true;
    ASSERT_TRUE(get_storage_mounted(id, &mounted));
    EXPECT_FALSE(mounted);
    ASSERT_TRUE(set_storage_value(id, 1));
    // The state is fetched again, so the check does not depend on whether st follows later
    // changes.
    EXPECT_EQ(StandInDriver::instance().state(id)->value, 1);
    EXPECT_EQ(storage_count(), 1u);
    ASSERT_TRUE(delete_storage(id));
    EXPECT_EQ(storage_count(), 0u);
    // Queries of a storage that is gone answer their marks.
    EXPECT_EQ(get_storage_type(id), 0xffff);
    EXPECT_EQ(get_storage_flags(id), -1);
    EXPECT_EQ(get_storage_sector_size(id), 0xffff);
    EXPECT_TRUE(get_storage_guid(id).is_zero());
    EXPECT_EQ(get_storage_event(id), 0);
    EXPECT_FALSE(delete_storage(id));
}

TEST_F(BusTest, BusNameNeedsTheGuid) {
    std::u16string name;
    ASSERT_TRUE(get_bus_guid_string(0, &name));
    EXPECT_EQ(name, u"{12345678-9ABC-DEF0-1122-334455667788}");
    set_bus_guid(Guid{});
    EXPECT_FALSE(get_bus_guid_string(0, &name));
    EXPECT_EQ(get_last_error(), ERROR_APP_INIT_FAILURE);
    // The GUID is shared library state, so it is put back for whatever runs next. The checks since
    // it was cleared are EXPECTs, which lets this line run even when they fail.
    set_bus_guid(kBusGuid);
}

TEST_F(BusTest, NtPaths) {
    struct Case {
        const char16_t *in, *out;
    } cases[] = {{u"\\\\.\\Z:", u"\\??\\Z:"},
                 {u"\\??\\Z:", u"\\??\\Z:"},
                 {u"Z:", u"\\??\\Z:"},
                 {u"\\\\server\\share", u"\\Device\\Mup\\server\\share"},
                 {u"\\Device\\X", u"\\Device\\X"}};
    for (auto& c : cases) {
        std::u16string nt;
        ASSERT_TRUE(to_nt_path(c.in, &nt));
        EXPECT_EQ(nt, c.out);
    }
    std::u16string nt;
    // A prefix with no name after it is refused.
    EXPECT_FALSE(to_nt_path(u"\\\\.\\", &nt));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
}

TEST_F(BusTest, UnmountOfAVolumeWithOpenFilesNeedsForce) {
    TestApp app;
    app.add_file(u"\\f", "x");
    uint32_t id = 0;
    ASSERT_TRUE(kvfs_create_storage(0, 16, 512, nullptr, &id));
    ASSERT_TRUE(kvfs_mount(
        &id,
        [] {
            // Static, because the pointer returned here must outlive the lambda call.
            static kvfs_callback_table t = TestApp::callbacks();
            t.enumerate_directory = [](void*, kvfs_file_context*, kvfs_handle_context*,
                                       const kvfs_enum_query*,
                                       kvfs_enum_result*) -> uint32_t { return ERROR_NO_MORE_FILES; };
            return &t;
        }(),
        1, 2, 4, 50000, 520, 0xFFFE, u"ORVO", 4, &app));
    // The storage-opened callback stored the file-system object; give the callbacks the app.
    auto kv = StandInDriver::instance().volume(id);
    ASSERT_NE(kv, nullptr);
    KernelFile f;
    // The file stays open on purpose: it makes the unforced unmount fail with error 5, access
    // denied, and the forced one must succeed in spite of it.
    ASSERT_EQ(kv->open(u"\\f", FILE_OPEN, 1, 0, &f), 0u);
    EXPECT_FALSE(unmount_media(id, false));
    EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(has_event_text(u"Lock volume failed, 5"));
    EXPECT_TRUE(StandInDriver::instance().state(id)->mounted);
    ASSERT_TRUE(kvfs_unmount(id, 1));
    EXPECT_FALSE(StandInDriver::instance().state(id)->mounted);
    // One notice in all: the refused attempt sent none.
    EXPECT_EQ(StandInDriver::instance().state(id)->dismount_notices, 1);
    EXPECT_EQ(app.storage_closed, 1);
    EXPECT_TRUE(kvfs_delete_storage(id));
}

// A volume of some other bus, as the resolver of another driver would answer it.
class ForeignVolume : public orvo::driver::DeviceFile {
  public:
    bool ioctl(uint32_t code, void*, uint32_t, void* out, uint32_t out_len, uint32_t* returned) override {
        // The length check protects the 16-byte copy below; a short buffer gets the same error as
        // an unknown code.
        if (code != orvo::driver::IOCTL_VOLUME_BUS_GUID || out_len < 16) return fail(ERROR_INVALID_FUNCTION);
        Guid other{0xdead, 1, 2, {3}};
        std::memcpy(out, &other, 16);
        *returned = 16;
        return true;
    }
};

TEST_F(BusTest, FindsTheStorageBehindAPath) {
    // Storage a gets no mount point, so a lookup that merely answered the first storage would be
    // caught.
    uint32_t a = 0, b = 0;
    ASSERT_TRUE(kvfs_create_storage(0, 16, 512, nullptr, &a));
    ASSERT_TRUE(kvfs_create_storage(0, 16, 512, nullptr, &b));
    ASSERT_TRUE(add_mount_point(b, MOUNT_KIND_LINK, nullptr, u"Y:"));
    ASSERT_TRUE(add_mount_point(b, MOUNT_KIND_NETWORK, nullptr, u"X:;server;share"));
    uint32_t found = 99;
    ASSERT_TRUE(find_storage_by_path(u"Y:", &found));
    EXPECT_EQ(found, b);
    ASSERT_TRUE(find_storage_by_path(u"\\\\.\\Y:\\", &found));
    EXPECT_EQ(found, b);
    ASSERT_TRUE(find_storage_by_path(u"\\\\server\\share", &found));
    EXPECT_EQ(found, b);
    EXPECT_FALSE(find_storage_by_path(u"\\\\server\\other", &found));
    EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
    // Q: can be opened but reports another bus's GUID, and must give the same error as P:, for
    // which no device is registered here.
    orvo::driver::register_device(u"\\??\\Q:", [](uint32_t) { return std::make_shared<ForeignVolume>(); });
    EXPECT_FALSE(find_storage_by_path(u"Q:", &found));
    EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
    orvo::driver::unregister_device(u"\\??\\Q:");
    EXPECT_FALSE(find_storage_by_path(u"P:", &found));
    EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
}

// The mutex guards ids only. reregister is set before the first registration and afterwards
// touched only by the callback.
struct EjectRecord {
    std::mutex mutex;
    std::condition_variable fired;
    std::vector<uint32_t> ids;
    bool reregister = false;
};

void on_eject(uint32_t id, void* context) {
    auto* r = static_cast<EjectRecord*>(context);
    // Unregistering (or registering) from inside the callback must not deadlock on the watch table.
    unregister_eject_callback(id);
    if (r->reregister) {  // once: the removal event stays signalled, so the new watcher fires at once
        // Cleared before registering: the new watcher can fire at once on another thread, and
        // would register yet again if it still saw true.
        r->reregister = false;
        register_eject_callback(id, on_eject, context);
    }
    // The id is recorded last, so once the test sees two ids both callbacks are done with the
    // watch table. Notifying under the lock keeps the test from leaving, and destroying the
    // record, during the notification.
    std::lock_guard l(r->mutex);
    r->ids.push_back(id);
    r->fired.notify_all();
}

TEST_F(BusTest, RemovalWatchers) {
    uint32_t id = 0;
    ASSERT_TRUE(kvfs_create_storage(0, 16, 512, nullptr, &id));
    EjectRecord rec;
    rec.reregister = true;
    ASSERT_TRUE(register_eject_callback(id, on_eject, &rec));
    // An id takes one watcher at a time, even with the same callback and context.
    EXPECT_FALSE(register_eject_callback(id, on_eject, &rec));
    EXPECT_EQ(get_last_error(), ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(StandInDriver::instance().remove_from_outside(id));
    {
        std::unique_lock l(rec.mutex);
        // The predicate also covers callbacks that ran before the wait began; the time limit turns
        // a lost one into a failure instead of a hang.
        ASSERT_TRUE(rec.fired.wait_for(l, std::chrono::seconds(10), [&] { return rec.ids.size() == 2; }));
    }
    EXPECT_EQ(rec.ids, (std::vector<uint32_t>{id, id}));
    // Both watchers fired and left: nothing to unregister, and a new registration is accepted.
    EXPECT_FALSE(unregister_eject_callback(id));
    ASSERT_TRUE(register_eject_callback(
        id, [](uint32_t, void*) {}, nullptr));
    // Either outcome is right: the event is still signalled, so the watcher may have fired and
    // left before this call.
    EXPECT_TRUE(unregister_eject_callback(id) || get_last_error() == ERROR_FILE_NOT_FOUND);
    // Storage ids far beyond any fixed table are refused by the driver, not by an out-of-bounds write.
    EXPECT_FALSE(register_eject_callback(300, on_eject, &rec));
    EXPECT_FALSE(register_eject_callback(0x7fff0001, on_eject, &rec));
    // The storage must still be deletable through the library after its removal from outside.
    EXPECT_TRUE(kvfs_delete_storage(id));
}

}  // namespace
}  // namespace kvfs_test
