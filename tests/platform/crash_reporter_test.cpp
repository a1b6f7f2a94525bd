// The crash reporter, by crashing: a process that faults or aborts ends by its signal, having written the
// signal and a symbolised backtrace (the faulting function, its source file and line) to standard error and
// a record with them and the memory map to the records folder.
#include "platform/crash_reporter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/scratch_dir.h"

namespace orvo::platform {
namespace {

__attribute__((noinline)) void fault_in_the_test_function(volatile int* where) { *where = 1; }
__attribute__((noinline)) void abort_in_the_test_function() { std::abort(); }
// The signal a kill(1) of another process delivers; sent here by a child, so that the sender is not the
// crashing process itself.
__attribute__((noinline)) void send_segv_in_the_test_function() {
    const pid_t self = ::getpid();
    if (::fork() == 0) {
        ::kill(self, SIGSEGV);
        ::_exit(0);
    }
    for (;;) ::pause();
}

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(CrashReporterDeathTest, ACrashEndsByItsSignalAndLeavesARecord) {
    if (!MiniDmpSender::available()) GTEST_SKIP() << "the sanitizer keeps its own crash handlers";
    struct Case {
        int signal;
        const char* name;
        const char* function;
        void (*crash)();
        const char* cause;  // what the record says of where the signal came from
    };
    const Case cases[] = {
        {SIGSEGV, "SEGV", "fault_in_the_test_function", [] { fault_in_the_test_function(nullptr); },
         "), fault address 0x0\n"},
        {SIGABRT, "ABRT", "abort_in_the_test_function", [] { abort_in_the_test_function(); },
         "), raised by the program itself\n"},
        // kill -SEGV from another process: the sender is named, and no fault address is made up from it.
        {SIGSEGV, "SEGV", "send_segv_in_the_test_function", [] { send_segv_in_the_test_function(); },
         "), sent by process "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = test::make_scratch_dir("crash");
        ASSERT_FALSE(dir.empty());
        const std::string records = dir + "/data/crashes";
        EXPECT_EXIT(
            {
                MiniDmpSender reporter("corvimount", "orvo", "2021.7.2", 0x2010, records);
                if (!reporter.installed()) std::_Exit(3);
                c.crash();
            },
            ::testing::KilledBySignal(c.signal),
            std::string("orvo: crashed with signal SIG") + c.name + " .*; its record is " + records +
                "/crash-");
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(records)) found.push_back(entry.path());
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(std::filesystem::status(found[0]).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        const std::string record = read_all(found[0]);
        EXPECT_NE(record.find("orvo 2021.7.2 crash record"), std::string::npos) << record;
        EXPECT_NE(record.find("crash: signal " + std::to_string(c.signal) + " (SIG" + c.name + ", "),
                  std::string::npos)
            << record;
        EXPECT_NE(record.find(c.cause), std::string::npos) << record;
        if (c.signal != SIGSEGV || std::string(c.cause).find("sent") != std::string::npos)
            EXPECT_EQ(record.find("fault address"), std::string::npos) << record;
        // Symbolised: the function that crashed, with its file and line.
        const size_t frame = record.find(c.function);
        ASSERT_NE(frame, std::string::npos) << record;
        const std::string line = record.substr(frame, record.find('\n', frame) - frame);
        EXPECT_NE(
            line.find(" at " + std::string(ORVO_SOURCE_DIR) + "/tests/platform/crash_reporter_test.cpp:"),
            std::string::npos)
            << line;
        EXPECT_NE(record.find("memory map:\n"), std::string::npos) << record;
        std::filesystem::remove_all(dir);
    }
}

}  // namespace
}  // namespace orvo::platform
