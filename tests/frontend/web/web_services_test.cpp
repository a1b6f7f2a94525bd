// Per-drive services over the process-based service stand-in: names, the life of a service (start pending,
// running, stopped), refusals, and the removal of every configured drive's service.
#include <signal.h>

#include <fstream>

#include "platform/win_error.h"
#include "web_fixture.h"

namespace orvo::test {
namespace {

TEST(DriveServiceNames, WhichNamesCanNameAService) {
    EXPECT_EQ(DriveServices::service_name("Work"), "Corvimount (Work)");
    for (const std::string& ok : std::vector<std::string>{"Work",
                                                          "Gr\xC3\xBC\xC3\x9F"
                                                          "e",
                                                          "a b (1)", std::string(110, 'x')})
        EXPECT_FALSE(DriveServices::name_problem(ok)) << ok;
    for (const std::string& bad : std::vector<std::string>{
             "", "a/b", "a\\b", "tab\tname", std::string("nul\0x", 5), "\xFF\xFE", std::string(111, 'x')})
        EXPECT_TRUE(DriveServices::name_problem(bad)) << bad;
}

TEST_F(WebServerTest, ServiceLifeAndRefusals) {
    // A service that reports itself running only once told to (a file appears).
    const std::string gate = tmp_.path + "/go";
    const std::string slow_start = tmp_.path + "/slow-start";
    write_script(slow_start,
                 "while [ ! -e " + gate +
                     " ]; do sleep 0.02; done\n: > \"$ORVO_SERVICE_READY_FILE\"\nexec sleep 60\n");
    DriveServices services(*manager_, slow_start, std::chrono::milliseconds(3000));
    EXPECT_EQ(services.status("Work"), "");
    ASSERT_TRUE(services.create_and_start("Work").ok);
    EXPECT_EQ(services.status("Work"), "starting");
    std::ofstream(gate).close();
    std::string status;
    for (int i = 0; i < 250 && (status = services.status("Work")) != "running"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(status, "running");
    EXPECT_TRUE(services.create_and_start("Work").ok);  // already running: left alone
    EXPECT_EQ(manager_->create({"Corvimount (Work)", "/bin/true", {}}), platform::ERROR_SERVICE_EXISTS);
    EXPECT_EQ(manager_->remove("Corvimount (Work)"), platform::ERROR_SERVICE_ALREADY_RUNNING);
    EXPECT_FALSE(services.rename("Work", "Home").ok);

    EXPECT_EQ(manager_->stop("Corvimount (Work)", std::chrono::milliseconds(3000)), 0u);
    EXPECT_EQ(services.status("Work"), "stopped");
    EXPECT_TRUE(services.stop_and_delete("Work").ok);
    EXPECT_EQ(services.status("Work"), "");
    EXPECT_TRUE(services.stop_and_delete("Work").ok);  // nothing left to do
    EXPECT_EQ(manager_->start("Corvimount (Nothing)"), win::ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_FALSE(services.create_and_start("a/b").ok);
    EXPECT_TRUE(manager_->list().empty());
}

// The output of a failed run stays beside the log when the drive is started again, and goes once a run
// succeeds.
TEST_F(WebServerTest, TheLastFailuresOutputIsKeptUntilARunSucceeds) {
    const std::string gate = tmp_.path + "/works";
    const std::string program = tmp_.path + "/flaky";
    write_script(program, "if [ ! -e " + gate +
                              " ]; then echo 'orvo: the first run failed'; exit 1; fi\n"
                              ": > \"$ORVO_SERVICE_READY_FILE\"\nexec sleep 60\n");
    DriveServices services(*manager_, program, std::chrono::milliseconds(3000));
    const std::string name = DriveServices::service_name("Flaky");
    const std::string failed = manager_->failed_log_file(name);
    ASSERT_TRUE(services.create_and_start("Flaky").ok);
    std::string status;
    for (int i = 0; i < 250 && (status = services.status("Flaky")) != "stopped"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(services.state("Flaky").text, "the first run failed");
    EXPECT_FALSE(std::filesystem::exists(failed));
    std::ofstream(gate).close();
    ASSERT_TRUE(services.create_and_start("Flaky").ok);  // the next start begins a new log
    EXPECT_EQ(read_file(failed), "orvo: the first run failed\n");
    for (int i = 0; i < 250 && (status = services.status("Flaky")) != "running"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(status, "running");
    EXPECT_FALSE(std::filesystem::exists(failed));
    EXPECT_TRUE(services.stop_and_delete("Flaky").ok);
}

// A drive's process is collected the moment it ends, whoever ends it, and how it ended becomes the drive's
// state: a kill is said as such, never as the status line it cut short.
TEST_F(WebServerTest, AnEndedProcessIsCollectedAtOnceAndItsEndIsTheReason) {
    write_script(program_,
                 "echo 'CORVIMOUNT_STATUS:Up to date'\n: > \"$ORVO_SERVICE_READY_FILE\"\nexec sleep 60\n");
    struct Case {
        const char* drive;
        int signal;          // sent to the process; 0: stopped on request
        const char* status;  // the drive's state after
        const char* reason;
    };
    const Case cases[] = {
        {"Killed", SIGKILL, "failed", "the drive's program was ended by signal SIGKILL (Killed)"},
        {"Stopped", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drive);
        ASSERT_TRUE(services_->create_and_start(c.drive).ok);
        std::string status;
        for (int i = 0; i < 250 && (status = services_->status(c.drive)) != "running"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(status, "running");
        const pid_t pid = service_pid(c.drive);
        ASSERT_GT(pid, 0);
        if (c.signal)
            ::kill(pid, c.signal);
        else
            ASSERT_TRUE(services_->stop_and_delete(c.drive).ok);
        EXPECT_TRUE(reaped(pid)) << "the ended process stays a zombie";
        const DriveState state = services_->state(c.drive);
        EXPECT_EQ(state.status, c.status);
        EXPECT_EQ(state.text, c.reason);
    }
}

TEST_F(WebServerTest, RemoveAllDriveServices) {
    EXPECT_EQ(remove_all_drive_services(*services_), 0);  // no drives file at all
    std::filesystem::create_directories(config_);
    std::ofstream(drives_path()) << R"([{"name":"A","id":"1"},{"name":"B","id":"2"},{"name":"C","id":"3"}])";
    ASSERT_TRUE(services_->create_and_start("A").ok);
    ASSERT_TRUE(services_->create_and_start("B").ok);
    EXPECT_EQ(remove_all_drive_services(*services_), 0);
    EXPECT_TRUE(manager_->list().empty());
    const std::string before = drives_text();
    std::ofstream(drives_path()) << "{not a list";
    EXPECT_EQ(remove_all_drive_services(*services_), -1);
    EXPECT_NE(before, "");
}

}  // namespace
}  // namespace orvo::test
