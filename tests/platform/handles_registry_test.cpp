// Tests of the Windows stand-ins every layer links: the handle table and events, the device namespace,
// the registry, the service table over it, logon sessions, announcements and the event-log file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/desktop/message_box.h"
#include "platform/driver/device.h"
#include "platform/handles.h"
#include "platform/registry.h"
#include "platform/services/eventlog.h"
#include "platform/services/logon.h"
#include "platform/services/registry_services.h"
#include "platform/win_error.h"

namespace {

using namespace orvo::win;
using namespace orvo::platform;

TEST(Handles, EventsResetAsAskedAndWaitForAny) {
    Handle manual = create_event(true, false), automatic = create_event(false, true);
    EXPECT_EQ(wait_for_single(manual, 0), WAIT_TIMEOUT);
    EXPECT_EQ(wait_for_single(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(wait_for_single(automatic, 0), WAIT_TIMEOUT);  // the wait reset it
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        set_event(manual);
    });
    // The result is WAIT_OBJECT_0 plus the index of the event that ended the wait. The automatic
    // event was used up above, so index 1 means manual, even if the setter runs before the wait
    // begins, because manual stays set.
    Handle both[2] = {automatic, manual};
    EXPECT_EQ(wait_for_any(both, 5000), WAIT_OBJECT_0 + 1);
    setter.join();
    EXPECT_EQ(wait_for_single(manual, 0), WAIT_OBJECT_0);  // manual reset stays set
    EXPECT_TRUE(reset_event(manual));
    EXPECT_EQ(wait_for_single(manual, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(close_handle(manual));
    EXPECT_FALSE(close_handle(manual));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(wait_for_single(manual, 0), WAIT_FAILED);
    close_handle(automatic);
}

TEST(Handles, NamedEventsAreShared) {
    Handle a = create_event(true, false, u"Global\\TestEvent1");
    // Creation reports through the last error even when it succeeds: a new name leaves
    // ERROR_SUCCESS, a known one ERROR_ALREADY_EXISTS with a usable handle. Read it before another
    // call can change it.
    EXPECT_EQ(get_last_error(), ERROR_SUCCESS);
    Handle b = create_event(true, false, u"Global\\TestEvent1");
    EXPECT_EQ(get_last_error(), ERROR_ALREADY_EXISTS);
    Handle c = open_event(u"Global\\TestEvent1");
    ASSERT_NE(c, kInvalidHandle);
    set_event(b);
    // One set through b is seen through both other handles. This needs a manual-reset event: an
    // automatic one would be used up by the first wait.
    EXPECT_EQ(wait_for_single(a, 0), WAIT_OBJECT_0);
    EXPECT_EQ(wait_for_single(c, 0), WAIT_OBJECT_0);
    for (Handle h : {a, b, c}) close_handle(h);
    EXPECT_EQ(open_event(u"Global\\TestEvent1"), kInvalidHandle);  // gone with its last handle
    EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
}

// A device that answers control code 1 by copying its input to the output. Another code, or an
// output shorter than the input, fails before anything is written, so the copy stays within the
// caller's buffer and the returned count is left as it was.
class Echo : public orvo::driver::DeviceFile {
  public:
    bool ioctl(uint32_t code, void* in, uint32_t in_len, void* out, uint32_t out_len,
               uint32_t* returned) override {
        if (code != 1 || out_len < in_len) return fail(ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(out, in, in_len);
        *returned = in_len;
        return true;
    }
};

TEST(Devices, OpenControlClose) {
    using namespace orvo::driver;
    register_device(u"\\\\.\\Echo", [](uint32_t) { return std::make_shared<Echo>(); });
    Handle h = open_device(u"\\\\.\\ECHO", 0);  // names ignore ASCII case
    ASSERT_NE(h, kInvalidHandle);
    char in[4] = {'a', 'b', 'c', 'd'}, out[4] = {};
    uint32_t returned = 0;
    EXPECT_TRUE(device_io_control(h, 1, in, 4, out, 4, &returned));
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(std::string(out, 4), "abcd");
    EXPECT_FALSE(device_io_control(h, 1, in, 4, out, 2, &returned));
    EXPECT_EQ(get_last_error(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(close_device(h));
    EXPECT_FALSE(device_io_control(h, 1, in, 4, out, 4, &returned));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
    unregister_device(u"\\\\.\\Echo");
    EXPECT_EQ(open_device(u"\\\\.\\Echo", 0), kInvalidHandle);
    EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
    // An event is a valid handle of another kind, and a control call on it gets the same error as
    // a closed handle.
    Handle ev = create_event(true, false);
    EXPECT_FALSE(device_io_control(ev, 1, in, 4, out, 4, &returned));  // not a device
    EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
    close_handle(ev);
}

TEST(Registry, KeysValuesAndEnumeration) {
    reg_clear();
    reg_set_value(Hive::LocalMachine, u"SYSTEM\\A\\B", u"Str", RegValue::string(u"text"));
    // Key paths ignore case, so this adds to the key made above; the count of two values below
    // depends on it.
    reg_set_value(Hive::LocalMachine, u"system\\a\\b", u"Num", RegValue::dword(42));
    reg_create_key(Hive::LocalMachine, u"SYSTEM\\A\\C");
    EXPECT_TRUE(reg_key_exists(Hive::LocalMachine, u"SYSTEM\\a"));
    EXPECT_FALSE(reg_key_exists(Hive::CurrentUser, u"SYSTEM\\a"));
    EXPECT_EQ(reg_get_value(Hive::LocalMachine, u"SYSTEM\\A\\B", u"str")->as_string(), u"text");
    EXPECT_EQ(reg_get_value(Hive::LocalMachine, u"SYSTEM\\A\\B", u"NUM")->as_dword(), 42u);
    EXPECT_FALSE(reg_get_value(Hive::LocalMachine, u"SYSTEM\\A\\B", u"Str")->as_dword());
    EXPECT_FALSE(reg_get_value(Hive::LocalMachine, u"SYSTEM\\A\\B", u"missing"));
    EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
    // Lists the direct children, in the spelling they were first created with: B stays B although
    // a later write named it b.
    EXPECT_EQ(*reg_subkeys(Hive::LocalMachine, u"SYSTEM\\A"), (std::vector<std::u16string>{u"B", u"C"}));
    EXPECT_EQ(reg_values(Hive::LocalMachine, u"SYSTEM\\A\\B")->size(), 2u);
    EXPECT_TRUE(reg_delete_value(Hive::LocalMachine, u"SYSTEM\\A\\B", u"Str"));
    // Deleting a key takes its subkeys with it. Listing the missing key then gives no result,
    // which differs from an empty list.
    EXPECT_TRUE(reg_delete_key(Hive::LocalMachine, u"SYSTEM\\A"));
    EXPECT_FALSE(reg_key_exists(Hive::LocalMachine, u"SYSTEM\\A\\B"));
    EXPECT_FALSE(reg_subkeys(Hive::LocalMachine, u"SYSTEM\\A"));
}

TEST(Registry, ServicesFollowTheirKeys) {
    reg_clear();
    EXPECT_FALSE(scm_query_status(u"svc"));
    EXPECT_EQ(get_last_error(), ERROR_SERVICE_DOES_NOT_EXIST);
    // A service exists as soon as its key does, and with no state set it counts as stopped.
    reg_set_value(Hive::LocalMachine, std::u16string(kServicesKey) + u"\\svc", u"ImagePath",
                  RegValue::string(u"C:\\svc.sys"));
    ASSERT_TRUE(scm_query_status(u"svc"));
    EXPECT_EQ(scm_query_status(u"svc")->current_state, SERVICE_STOPPED);
    scm_set_state(u"SVC", SERVICE_RUNNING);
    EXPECT_EQ(scm_query_status(u"svc")->current_state, SERVICE_RUNNING);
    EXPECT_EQ(scm_binary_path(u"svc"), u"C:\\svc.sys");
    // The injected error replaces the answer even for a service that exists. It is withdrawn with
    // 0 below so that it does not reach later tests.
    scm_set_failure(ERROR_ACCESS_DENIED);
    EXPECT_FALSE(scm_query_status(u"svc"));
    EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
    scm_set_failure(0);
    scm_set_state(u"svc", SERVICE_STOPPED);
    reg_clear();
}

TEST(Logon, SessionsAndSid) {
    EXPECT_NE(process_logon_id(), 0u);
    EXPECT_EQ(caller_logon_id(), process_logon_id());
    set_thread_logon_id(77);
    EXPECT_EQ(caller_logon_id(), 77u);
    set_thread_logon_id(std::nullopt);
    auto sessions = logon_sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].logon_id, process_logon_id());
    EXPECT_EQ(sessions[0].user_name, current_user_name());
    set_logon_sessions({{5, u"a"}, {6, u"b"}});
    EXPECT_EQ(logon_sessions().size(), 2u);
    set_logon_sessions({});
    // A backward search from position 0 can match only at the start, so a result of 0 means the
    // text begins with this prefix.
    EXPECT_EQ(user_sid_string().rfind("S-1-5-21-", 0), 0u);
    EXPECT_LE(computer_name().size(), 31u);
    EXPECT_FALSE(computer_name().empty());
}

// A process's desktop session is its login session as the kernel keeps it, else the first desktop session.
TEST(Logon, DesktopSessionOfAProcess) {
    // This value survives when the file cannot be opened, and it is also what the kernel reports
    // for a process without a login session; both lead to session 1. A kernel value of 3 would be
    // expected back as 3.
    uint64_t audit = 0xFFFFFFFF;
    std::ifstream("/proc/self/sessionid") >> audit;
    const uint32_t self = static_cast<uint32_t>(::getpid());
    EXPECT_EQ(process_session_id(self), audit < 0xFFFFFFFF ? static_cast<uint32_t>(audit) : 1u);
    EXPECT_FALSE(process_session_id(0x7FFFFFF0));  // beyond any process id
    set_process_session_id(9);
    EXPECT_EQ(process_session_id(self), 9u);
    // The override changes the answer for a process that exists; it does not make one up for an
    // unknown id.
    EXPECT_FALSE(process_session_id(0x7FFFFFF0));
    set_process_session_id(std::nullopt);
}

TEST(EventLog, FileAndRecord) {
    std::string path = testing::TempDir() + "orvo-eventlog-test.log";
    // The first line is compared below, so a file left by an earlier run has to go first.
    std::remove(path.c_str());
    set_event_log_file(path);
    clear_recorded_events();
    EXPECT_TRUE(report_event({u"kvfs6", 1, 0, 1, {u"text"}, {1, 2}}));
    set_event_source_registration_fails(true);
    // When the source cannot be registered the event is lost: the call returns false and the
    // recorded count stays at 1.
    EXPECT_FALSE(report_event({u"kvfs6", 1, 0, 1, {u"lost"}, {}}));
    set_event_source_registration_fails(false);
    EXPECT_EQ(recorded_events().size(), 1u);
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    EXPECT_EQ(line, "kvfs6 type=1 id=1 \"text\" data=0102");
    set_event_log_file("");
    std::remove(path.c_str());
    clear_recorded_events();
}

TEST(MessageBox, IsRecorded) {
    clear_recorded_message_boxes();
    // The call returns IDOK without waiting for a user, and its text, caption and flags can be
    // read back afterwards.
    EXPECT_EQ(message_box(u"Cannot mount", u"Mounter", MB_ICONERROR), IDOK);
    auto boxes = recorded_message_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"Cannot mount");
    EXPECT_EQ(boxes[0].caption, u"Mounter");
    EXPECT_EQ(boxes[0].flags, MB_ICONERROR);
    clear_recorded_message_boxes();
}

}  // namespace
