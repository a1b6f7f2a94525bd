// The installer as the system uses it: orvo in installer mode starts orvoinstall on a fresh machine and no
// longer once the driver is there; and Explorer restarted when the older shell-icons module is present.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/registry.h"
#include "platform/restart_manager.h"
#include "stand_in_machine.h"

namespace {

using namespace orvo::platform;
using orvo::test::driver_package;
using orvo::test::StandInMachine;

pid_t start(const std::string& program, const std::string& argument) {
    std::string p = program, a = argument;
    char* argv[] = {p.data(), a.data(), nullptr};
    pid_t pid = 0;
    return ::posix_spawn(&pid, p.c_str(), nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

bool ended(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Processes running the program (by its Linux path), other than those given.
std::vector<uint32_t> running(const std::string& program) {
    std::vector<uint32_t> out;
    for (uint32_t pid : enumerate_processes()) {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        if (!ec && exe == program && process_start_time(pid)) out.push_back(pid);
    }
    return out;
}

TEST(InstallerRoundTrip, OrvoStartsTheInstallerUntilTheDriverIsThere) {
    StandInMachine m;
    m.make_cabinet(driver_package("6.1.0.0"));
    std::filesystem::copy_file(std::string(ORVO_BINARY_DIR) + "/orvo", m.program() + "/orvo");
    auto first = m.run("orvo", {"orvo=true", "orvoinstall=true"}, false);
    ASSERT_EQ(first.exit_code, 0) << first.errors;
    EXPECT_EQ(m.module_calls("DllInstall").size(), 2u);  // the installer ran, elevated
    EXPECT_TRUE(reg_get_value(Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Services\\kvfs6",
                              u"Guid-kvfs6-Corvimount5"));
    auto second = m.run("orvo", {"orvo=true", "orvoinstall=true"}, false);
    ASSERT_EQ(second.exit_code, 0) << second.errors;
    EXPECT_EQ(m.module_calls("DllInstall").size(), 2u);  // judged installed: not started again
}

TEST(InstallerRoundTrip, ExplorerStartedFirstIsRestartedWhileTheOlderShellIconsModuleIsThere) {
    StandInMachine m;
    m.make_cabinet(driver_package("6.1.0.0"));
    const std::string explorer = m.c("Windows/explorer.exe"), other_case = m.c("Windows/Explorer.exe");
    std::filesystem::copy_file("/bin/sleep", explorer);
    std::filesystem::copy_file("/bin/sleep", other_case);
    const pid_t first = start(explorer, "300");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // distinct creation times
    const pid_t second = start(explorer, "301");
    const pid_t differs_in_case = start(other_case, "300");
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    ASSERT_GT(differs_in_case, 0);

    ASSERT_EQ(m.install().exit_code, 0);  // no older module: nothing restarted
    EXPECT_FALSE(ended(first));

    StandInMachine::write(m.c("ProgramData/Corvimount/CorvimountShellIcons.dll"), "old\n");
    ASSERT_EQ(m.install().exit_code, 0);
    for (int i = 0; i < 100 && !ended(first); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(::kill(first, 0) == 0) << "the first explorer.exe still runs";
    EXPECT_FALSE(ended(second));
    EXPECT_FALSE(ended(differs_in_case));
    auto now = running(explorer);
    std::erase(now, static_cast<uint32_t>(second));
    EXPECT_EQ(now.size(), 1u);  // started again
    for (uint32_t pid : now) ::kill(static_cast<pid_t>(pid), SIGKILL);
    for (pid_t pid : {second, differs_in_case}) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

}  // namespace
