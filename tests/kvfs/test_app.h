// Test support for the driver library: an in-memory application behind the callback record (TestApp),
// and a storage mounted on the driver stand-in the way the mount request does it, by hand, so that the
// channel and the dispatcher can be tested without the control API (RawMount).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kvfs/umode/kvfsapi/channel.h"
#include "kvfs/umode/kvfsapi/dispatch.h"
#include "kvfs/umode/kvfsapi/kvfsapi.h"
#include "platform/driver/device.h"
#include "platform/driver/stand_in_driver.h"
#include "platform/win_error.h"

namespace kvfs_test {

using namespace orvo::driver;
using namespace kvfs;

// The fields all differ, so a group that is parsed or formatted in the wrong place gives another
// value. The fixtures start the driver with it and RawMount opens the bus by it.
inline const Guid kBusGuid{0x12345678, 0x9abc, 0xdef0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};

// Lowers A to Z only. Used for the keys of nodes, it makes \Foo.TXT and \foo.txt the same node,
// while letters outside ASCII must match exactly.
inline std::u16string fold(std::u16string s) {
    for (auto& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return s;
}

// An in-memory file system behind the callbacks; records the calls it gets.
struct TestApp {
    struct Node {
        std::vector<uint8_t> data;
        uint32_t attributes = 0x80;
        bool directory = false;
        int64_t last_write = 0, last_access = 0;
    };
    std::mutex mutex;                      // guards everything below
    std::map<std::u16string, Node> nodes;  // by folded path
    // Filled by note and emptied by take_calls. Reads and writes are not listed here but counted
    // in read_calls and write_calls.
    std::vector<std::string> calls;
    int64_t total_sectors = 1000, free_sectors = 500;
    std::u16string label = u"TESTVOL";
    uint32_t id = 0xC0FFEE;
    uint32_t short_read_limit = 0;  // non-zero: a read moves at most this many bytes
    uint32_t fail_truncate = 0;     // status of set_allocation_and_eof
    uint32_t last_close_delete = 0;
    int32_t last_uncleaned = -1;
    // A count and not a flag, because RawMount compares it with the value it saw at mount time.
    int storage_closed = 0;
    std::condition_variable closed;  // notified at each storage_closed
    int read_calls = 0, write_calls = 0;
    // The number of reads now waiting. It is atomic, so a test can watch it without taking the
    // mutex.
    std::atomic<int> blocked{0};
    bool block = false;  // reads wait until released
    std::condition_variable released;
    uint32_t claimed_long_name_bytes = 0;  // non-zero: get_file_info claims this long-name length

    // The root exists from the start, so it can be opened and queried before a test adds anything.
    TestApp() { nodes[u"\\"] = Node{{}, 0x10, true}; }
    // Replaces a node already at that path. Parent folders are not added, since the map is flat
    // and no lookup needs them.
    void add_file(std::u16string path, std::string content) {
        std::lock_guard l(mutex);
        nodes[fold(path)] = Node{std::vector<uint8_t>(content.begin(), content.end())};
    }
    void add_dir(std::u16string path) {
        std::lock_guard l(mutex);
        nodes[fold(path)] = Node{{}, 0x10, true};
    }
    // Takes the mutex itself. The mutex is not recursive, so callbacks must call this before they
    // lock; a call under the lock would deadlock.
    void note(std::string s) {
        std::lock_guard l(mutex);
        calls.push_back(std::move(s));
    }
    // The explicit clear is needed because a moved-from vector is only promised to be valid, not
    // empty.
    std::vector<std::string> take_calls() {
        std::lock_guard l(mutex);
        auto c = std::move(calls);
        calls.clear();
        return c;
    }
    // The flag changes under the mutex, so a read cannot check it and then miss the notification.
    // Notifying after the unlock lets woken reads take the mutex at once.
    void release_blocked() {
        {
            std::lock_guard l(mutex);
            block = false;
        }
        released.notify_all();
    }
    static TestApp* of(void* app) { return static_cast<TestApp*>(app); }
    // Requires that create_file or open_file has filled app_slot. The string belongs to the file
    // context and lives until the last close_file; it keeps the caller's spelling, so lookups fold
    // it first.
    static std::u16string& path_of(kvfs_file_context* f) {
        return *static_cast<std::u16string*>(f->app_slot);
    }

    static kvfs_callback_table callbacks();
};

// The entries capture nothing, so each finds its TestApp through the app word. They return 0 for
// success or a Win32 error code.
inline kvfs_callback_table TestApp::callbacks() {
    kvfs_callback_table t;
    t.storage_opened = [](void** app, void* file_system) -> uint32_t {
        if (!*app) *app = file_system;  // as the trampolines keep the file-system object
        of(*app)->note("storage_opened");
        return 0;
    };
    t.storage_closed = [](void* app) -> uint32_t {
        // Counting and notifying both happen under the lock. A waiting unmount needs the same
        // mutex to return, so the app cannot be destroyed before notify_all is done.
        std::lock_guard l(of(app)->mutex);
        ++of(app)->storage_closed;
        of(app)->closed.notify_all();
        return 0;
    };
    t.volume_size = [](void* app, int64_t* total, int64_t* free) -> uint32_t {
        *total = of(app)->total_sectors;
        *free = of(app)->free_sectors;
        return 0;
    };
    t.get_volume_label = [](void* app, char16_t* label, uint32_t room, uint32_t* bytes) -> uint32_t {
        // The label's length and the room are both in bytes, two for each character, and no
        // terminator is written. TESTVOL takes 14 bytes; a room of 6 would return TES.
        auto& l = of(app)->label;
        *bytes = static_cast<uint32_t>(std::min<size_t>(l.size() * 2, room));
        std::memcpy(label, l.data(), *bytes);
        return 0;
    };
    t.set_volume_label = [](void* app, const char16_t* label, uint32_t chars) -> uint32_t {
        of(app)->label.assign(label, chars);
        return 0;
    };
    t.volume_id = [](void* app, uint32_t* id) -> uint32_t {
        *id = of(app)->id;
        return 0;
    };
    t.create_file = [](void* app, kvfs_file_context* f, kvfs_handle_context*, const char16_t* name,
                       uint32_t chars, uint32_t, uint32_t attributes, uint32_t) -> uint32_t {
        auto* a = of(app);
        std::u16string path(name, chars);
        a->note("create");
        std::lock_guard l(a->mutex);
        // Refused before app_slot is filled, so a failed create leaves no string to free.
        if (a->nodes.count(fold(path))) return orvo::win::ERROR_FILE_EXISTS;
        // Attributes of zero are replaced by the default of a plain file.
        a->nodes[fold(path)] = Node{{}, attributes ? attributes : 0x80u};
        f->app_slot = new std::u16string(path);
        return 0;
    };
    t.open_file = [](void* app, kvfs_file_context* f, kvfs_handle_context*, int32_t open_count,
                     const char16_t* name, uint32_t chars, uint32_t, uint32_t, uint32_t,
                     uint32_t disposition) -> uint32_t {
        auto* a = of(app);
        std::u16string path(name, chars);
        // Noted before the lookup, so failed opens are listed too. An open count of 1 with
        // disposition 3 reads "open 1 3".
        a->note("open " + std::to_string(open_count) + " " + std::to_string(disposition));
        std::lock_guard l(a->mutex);
        if (!a->nodes.count(fold(path))) return orvo::win::ERROR_FILE_NOT_FOUND;
        // A further open of the same file context keeps the first string; allocating another would
        // leak it.
        if (!f->app_slot) f->app_slot = new std::u16string(path);
        return 0;
    };
    t.cleanup = [](void* app, kvfs_file_context*, kvfs_handle_context*, int32_t uncleaned) -> uint32_t {
        of(app)->note("cleanup " + std::to_string(uncleaned));
        return 0;
    };
    t.close_file = [](void* app, kvfs_file_context* f, kvfs_handle_context*, int32_t open_count,
                      int32_t del) -> uint32_t {
        auto* a = of(app);
        a->note("close " + std::to_string(open_count) + (del ? " delete" : ""));
        std::lock_guard l(a->mutex);
        // The node is erased while the path is still there, because the string freed below is what
        // names it.
        if (del && f->app_slot) a->nodes.erase(fold(path_of(f)));
        // With an open count of 2 or more the string stays, as the remaining opens still look up
        // their node by it.
        if (open_count <= 1) {
            delete static_cast<std::u16string*>(f->app_slot);
            f->app_slot = nullptr;
        }
        return 0;
    };
    t.set_allocation_and_eof = [](void* app, kvfs_file_context* f, kvfs_handle_context*, int64_t alloc,
                                  int64_t eof) -> uint32_t {
        auto* a = of(app);
        a->note("size " + std::to_string(alloc) + " " + std::to_string(eof));
        std::lock_guard l(a->mutex);
        // The forced failure comes after the call is noted and before the resize, so a test sees
        // the request but the data keeps its size.
        if (a->fail_truncate) return a->fail_truncate;
        // A negative end of file leaves the size alone. Growing fills the new bytes with zeros.
        // The allocation size is only noted.
        if (eof >= 0 && f->app_slot) a->nodes[fold(path_of(f))].data.resize(static_cast<size_t>(eof));
        return 0;
    };
    t.set_file_attributes = [](void* app, kvfs_file_context* f, kvfs_handle_context*, const int64_t* creation,
                               const int64_t* access, const int64_t* write, const int64_t* change,
                               uint32_t attributes) -> uint32_t {
        auto* a = of(app);
        // Each letter stands for a time that was passed and each dash for a null pointer: a call
        // with only a write time and no attributes reads "attrs --w- 0".
        a->note(std::string("attrs ") + (creation ? "c" : "-") + (access ? "a" : "-") + (write ? "w" : "-") +
                (change ? "x" : "-") + " " + std::to_string(attributes));
        std::lock_guard l(a->mutex);
        if (f->app_slot) {
            auto& n = a->nodes[fold(path_of(f))];
            // Zero attributes and null times mean no change. Creation and change times are noted
            // but not stored.
            if (attributes) n.attributes = attributes;
            if (write) n.last_write = *write;
            if (access) n.last_access = *access;
        }
        return 0;
    };
    t.can_file_be_deleted = [](void* app, kvfs_file_context*, kvfs_handle_context*) -> uint32_t {
        of(app)->note("can_delete");
        return 0;
    };
    t.rename_or_move = [](void* app, kvfs_file_context* f, kvfs_handle_context*, const char16_t* name,
                          uint32_t chars) -> uint32_t {
        auto* a = of(app);
        std::u16string target(name, chars);
        a->note("rename");
        std::lock_guard l(a->mutex);
        auto it = a->nodes.find(fold(path_of(f)));
        if (it == a->nodes.end()) return orvo::win::ERROR_FILE_NOT_FOUND;
        // Replaces any other node at the target. The copy comes before the erase because it reads
        // through the iterator, which an insertion into a map leaves valid.
        a->nodes[fold(target)] = it->second;
        a->nodes.erase(it);
        // Later reads, writes and a deleting close look the node up by this path, so it must
        // follow the rename.
        path_of(f) = target;
        return 0;
    };
    t.read = [](void* app, kvfs_file_context* f, kvfs_handle_context*, int64_t pos, void* buf, uint32_t len,
                uint32_t* done) -> uint32_t {
        auto* a = of(app);
        // A unique_lock, because waiting has to give up the mutex: other callbacks go on while a
        // read is blocked.
        std::unique_lock l(a->mutex);
        // Counted before the wait, so a blocked read is already included.
        ++a->read_calls;
        if (a->block) {
            ++a->blocked;
            a->released.wait(l, [&] { return !a->block; });
            --a->blocked;
        }
        auto& d = a->nodes[fold(path_of(f))].data;
        // At or beyond the end nothing is available, and the read succeeds with 0 bytes. With 10
        // bytes of data, a read of 4 at position 8 gets 2.
        uint64_t avail = pos < static_cast<int64_t>(d.size()) ? d.size() - pos : 0;
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(len, avail));
        if (a->short_read_limit) n = std::min(n, a->short_read_limit);
        // Skipped for zero bytes, since the data pointer of an empty vector may be null.
        if (n) std::memcpy(buf, d.data() + pos, n);
        *done = n;
        return 0;
    };
    t.write = [](void* app, kvfs_file_context* f, kvfs_handle_context*, int64_t pos, const void* buf,
                 uint32_t len, uint32_t* done) -> uint32_t {
        auto* a = of(app);
        std::lock_guard l(a->mutex);
        ++a->write_calls;
        auto& d = a->nodes[fold(path_of(f))].data;
        // Writing past the end grows the file and fills the gap with zeros: 2 bytes at position 6
        // of a 4-byte file make it 8 long, with bytes 4 and 5 zero. A write inside the file never
        // shortens it.
        if (d.size() < static_cast<uint64_t>(pos) + len) d.resize(static_cast<size_t>(pos) + len);
        if (len) std::memcpy(d.data() + pos, buf, len);
        *done = len;
        return 0;
    };
    t.get_file_info = [](void* app, const char16_t* path, uint32_t chars, FileInfoRecord* info,
                         kvfs_name_out* sn, kvfs_name_out* ln) -> uint32_t {
        auto* a = of(app);
        std::u16string p(path, chars);
        std::lock_guard l(a->mutex);
        auto it = a->nodes.find(fold(p));
        if (it == a->nodes.end()) return orvo::win::ERROR_FILE_NOT_FOUND;
        info->attributes = it->second.attributes;
        info->end_of_file = static_cast<int64_t>(it->second.data.size());
        // The exact size, not rounded up to sectors.
        info->allocation_size = info->end_of_file;
        info->last_write_time = it->second.last_write;
        // The part after the last backslash, in the caller's spelling; for the root it is empty.
        std::u16string name = p.substr(p.rfind(u'\\') + 1);
        if (ln) {
            // Reports the full length even when it exceeds the room, while the copy stops at
            // room_bytes. A claimed length changes only the number reported, so a test can present
            // a length that does not fit the name.
            ln->bytes = a->claimed_long_name_bytes ? a->claimed_long_name_bytes
                                                   : static_cast<uint32_t>(name.size() * 2);
            std::memcpy(ln->buffer, name.data(), std::min<size_t>(name.size() * 2, ln->room_bytes));
        }
        if (sn) sn->bytes = 0;
        return 0;
    };
    t.directory_empty = [](void* app, kvfs_file_context* f, kvfs_handle_context*) -> uint32_t {
        auto* a = of(app);
        std::lock_guard l(a->mutex);
        std::u16string prefix = fold(path_of(f));
        // The added backslash keeps \dir2 from counting as a child of \dir. The root already ends
        // in one.
        if (prefix.back() != u'\\') prefix += u'\\';
        // The keys are folded, like the prefix. The length test leaves out the root itself, whose
        // key equals its prefix; entries at any depth below count.
        for (auto& [k, n] : a->nodes)
            if (k.size() > prefix.size() && k.compare(0, prefix.size(), prefix) == 0)
                return orvo::win::ERROR_DIR_NOT_EMPTY;
        return 0;
    };
    return t;
}

// A storage of the stand-in, mounted by hand with the library's pool and dispatcher.
struct RawMount {
    uint32_t storage_id = 0;
    kvfs_volume_context* volume = nullptr;
    std::shared_ptr<KernelVolume> kernel;
    // Also tells whether a storage is mounted: while it is kInvalidHandle, unmount does nothing.
    Handle storage = orvo::win::kInvalidHandle;
    std::u16string termination_name;
    TestApp* app = nullptr;  // told of the storage's close when its callbacks tell it
    // The app may already have seen closes from an earlier mount, so unmount waits for more than
    // this number.
    int closes_before = 0;

    static Handle open_bus() { return open_device(u"\\\\.\\" + format_guid(kBusGuid), 0); }

    static uint32_t create_storage(uint32_t device_type = FILE_DEVICE_DISK) {
        // The request is the fixed record followed directly by the product id, five characters
        // without a terminator; product_id_length must agree with them.
        std::vector<uint8_t> rec(sizeof(StorageCreateRecord) + 5);
        StorageCreateRecord r{};
        r.device_type = device_type;
        r.sector_size = 512;
        r.product_id_length = 5;
        std::memcpy(rec.data(), &r, sizeof r);
        std::memcpy(rec.data() + sizeof r, "kvfs6", 5);
        Handle bus = open_bus();
        uint32_t id = 0, returned = 0;
        EXPECT_TRUE(device_io_control(bus, IOCTL_BUS_CREATE_STORAGE, rec.data(),
                                      static_cast<uint32_t>(rec.size()), &id, 4, &returned));
        // The bus is opened only for this request. The storage is addressed by its id from here
        // on.
        close_device(bus);
        return id;
    }

    static Handle open_storage(uint32_t id) {
        std::u16string name = u"\\??\\" + format_guid(kBusGuid) + u"#";
        for (char c : std::to_string(id)) name += static_cast<char16_t>(c);
        // A packed layout: access mask at offset 0, name length in bytes at 4, name at 6 without a
        // terminator. It is filled with memcpy because the name begins right after the six header
        // bytes.
        std::vector<uint8_t> rec(6 + name.size() * 2);
        uint32_t access = FILE_GENERIC_EXECUTE;
        uint16_t bytes = static_cast<uint16_t>(name.size() * 2);
        std::memcpy(rec.data(), &access, 4);
        std::memcpy(rec.data() + 4, &bytes, 2);
        std::memcpy(rec.data() + 6, name.data(), bytes);
        Handle bus = open_bus(), h = orvo::win::kInvalidHandle;
        uint32_t returned = 0;
        // The reply is the opened handle itself, written straight into h.
        EXPECT_TRUE(device_io_control(bus, IOCTL_BUS_OPEN_DEVICE, rec.data(),
                                      static_cast<uint32_t>(rec.size()), &h, 8, &returned));
        close_device(bus);
        return h;
    }

    // The order matters: the storage is created and opened, the mount request yields the channel,
    // the pool starts on it, and only then is the mount completed, so workers are in place when
    // requests arrive. It returns void because the ASSERT macros need that; a failed one leaves
    // this method only, not the test.
    void mount(TestApp* app, kvfs_callback_table cb, int min_workers = 2, int max_workers = 4,
               uint32_t timeout_ms = 50000) {
        // Without a storage_closed callback the count would never grow and unmount would wait its
        // full ten seconds, so the app is then not remembered.
        if (cb.storage_closed) {
            this->app = app;
            std::lock_guard l(app->mutex);
            closes_before = app->storage_closed;
        }
        storage_id = create_storage();
        storage = open_storage(storage_id);
        MountRecord rec{};
        rec.timeout_ms = timeout_ms;
        // Both limits are in bytes, so 520 is 260 characters and 0xFFFE is 32767. The volume below
        // gets the same limits and the same timeout, so that both sides agree.
        rec.max_name_bytes = 520;
        rec.max_path_bytes = 0xFFFE;
        // Worked out from the same table the volume is created with, so what is declared to the
        // driver fits the callbacks.
        ASSERT_TRUE(kvfs_capability_flags(cb, 1, &rec.capabilities));
        MountReply reply{};
        uint32_t returned = 0;
        ASSERT_TRUE(device_io_control(storage, IOCTL_STORAGE_MOUNT, &rec, sizeof rec, &reply, sizeof reply,
                                      &returned));
        volume = kvfs_volume_create(cb);
        // Set by hand to the TestApp, since the callbacks reach all their state through this word.
        volume->app_word = app;
        volume->max_name_bytes = 520;
        volume->max_path_bytes = 0xFFFE;
        volume->timeout_ms = timeout_ms;
        volume->storage_opened = true;
        kvfs_worker_pool* pool = kvfs_pool_create(min_workers, max_workers);
        ASSERT_NE(pool, nullptr);
        volume->owned_pool = pool;
        // Taken before the pool starts, so that its workers have a reference of their own and the
        // release at the end of the mount does not end the volume under them.
        kvfs_volume_add_ref(volume);
        ASSERT_TRUE(
            kvfs_pool_start(pool, reply.channel, volume, kvfs_dispatch, kvfs_pool_ended, nullptr, nullptr));
        ASSERT_TRUE(device_io_control(reply.completion_handle, IOCTL_STORAGE_COMPLETE_MOUNT, nullptr, 0,
                                      nullptr, 0, &returned));
        close_device(reply.completion_handle);
        kvfs_volume_release(volume);  // the mount's own reference
        kernel = StandInDriver::instance().volume(storage_id);
        ASSERT_NE(kernel, nullptr);
    }

    // Ejects the media and waits until the pool has ended and, when the app hears of it, until the storage
    // was closed (the last worker closes it after the driver ended the channel): the app may go right after.
    void unmount() {
        if (storage == orvo::win::kInvalidHandle) return;
        std::u16string name = u"Global\\kvfs6TerminationEvent";
        for (char c : std::to_string(storage_id)) name += static_cast<char16_t>(c);
        // Opened before the eject, because a named event disappears with its last handle and could
        // not be found by name afterwards.
        Handle ev = orvo::win::open_event(name);
        EXPECT_TRUE(device_io_control(storage, IOCTL_STORAGE_EJECT, nullptr, 0, nullptr, 0, nullptr));
        EXPECT_EQ(orvo::win::wait_for_single(ev, 60000), orvo::win::WAIT_OBJECT_0);
        orvo::win::close_handle(ev);
        close_device(storage);
        storage = orvo::win::kInvalidHandle;
        kernel.reset();
        if (app) {
            // The count is tested before any waiting, so a close that has already happened is not
            // missed.
            std::unique_lock l(app->mutex);
            app->closed.wait_for(l, std::chrono::seconds(10),
                                 [&] { return app->storage_closed > closes_before; });
            app = nullptr;
        }
    }
    // Also unmounts when a test leaves early. Objects are destroyed in reverse order, so a test
    // must declare its TestApp before the RawMount that uses it.
    ~RawMount() { unmount(); }
};

// Starts the stand-in driver for each test.
class DriverTest : public ::testing::Test {
  protected:
    // Starts the driver without touching the registry or the drives root; tests that need those
    // use InstalledDriverTest.
    void SetUp() override { StandInDriver::instance().start(kBusGuid, u"kvfs6"); }
    void TearDown() override { StandInDriver::instance().stop(); }
};

}  // namespace kvfs_test

#include "kvfs/umode/kvfsapi/kvfsapi.h"
#include "platform/desktop/notify.h"
#include "platform/mountpoints.h"
#include "platform/registry.h"
#include "platform/services/eventlog.h"

namespace kvfs_test {

// A clean registry with the product's driver service installed, a private drives root, the event log
// switched on, and the driver started.
class InstalledDriverTest : public ::testing::Test {
  protected:
    // The registry is cleared first, since clearing it later would remove the event-log value and
    // the service key set up here. The service is installed before the driver starts under the
    // same name.
    void SetUp() override {
        orvo::platform::reg_clear();
        orvo::platform::reg_set_value(orvo::platform::Hive::LocalMachine, u"SOFTWARE\\Halvard\\EventLog",
                                      u"Enabled", orvo::platform::RegValue::dword(1));
        kvfs::reset_event_log_switch();
        orvo::platform::clear_recorded_events();
        orvo::platform::clear_recorded_broadcasts();
        // A writable array, because mkdtemp puts the unique name into the template itself.
        char tmpl[] = "/tmp/orvo-kvfs-drives.XXXXXX";
        drives_root = mkdtemp(tmpl);
        orvo::platform::set_drives_root(drives_root);
        StandInDriver::install_service(u"kvfs6", "kvfs6-Corvimount5", kBusGuid);
        StandInDriver::instance().start(kBusGuid, u"kvfs6");
    }
    void TearDown() override {
        // The driver stops before the folder behind its drives is removed.
        StandInDriver::instance().stop();
        std::string cmd = "rm -rf '" + drives_root + "'";
        // A non-fatal failure, so the registry and the switch are still reset for the next test.
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << drives_root;
        orvo::platform::reg_clear();
        kvfs::reset_event_log_switch();
    }
    static bool has_event_text(const std::u16string& text) {
        // Only the first string of each event is compared, and it must match completely; events
        // without strings are passed over.
        for (auto& e : orvo::platform::recorded_events())
            if (!e.strings.empty() && e.strings[0] == text) return true;
        return false;
    }
    std::string drives_root;
};

}  // namespace kvfs_test
