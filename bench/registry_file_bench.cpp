// Benchmark of the registry kept in the machine's file, run by hand:
//   registry_file_bench [directory]
// 1. 100,000 value reads and 2,000 value writes with the registry in memory;
// 2. the same reads and writes with the registry in a file that holds 200 service keys (each read takes the
//    file lock and checks the file; each write rewrites the file);
// 3. the same reads while another process changes the file every millisecond (each read may re-read it).
// The directory defaults to a new one under /tmp.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/registry.h"
#include "platform/wide_text.h"

using namespace orvo::platform;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char16_t kServices[] = u"SYSTEM\\CurrentControlSet\\Services";

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void fill() {
    for (int i = 0; i < 200; ++i) {
        const std::u16string key = std::u16string(kServices) + u"\\svc" + decimal_u16(i);
        reg_set_value(Hive::LocalMachine, key, u"ImagePath",
                      RegValue::string(u"\\SystemRoot\\system32\\x.sys"));
        reg_set_value(Hive::LocalMachine, key, u"Start", RegValue::dword(3));
    }
}

void measure(const char* label) {
    const std::u16string key = std::u16string(kServices) + u"\\svc100";
    auto t = Clock::now();
    for (int i = 0; i < 100000; ++i) reg_get_value(Hive::LocalMachine, key, u"Start");
    const double reads = ms_since(t);
    t = Clock::now();
    for (int i = 0; i < 2000; ++i) reg_set_value(Hive::LocalMachine, key, u"Start", RegValue::dword(i));
    const double writes = ms_since(t);
    std::printf("%-28s reads %8.2f us each   writes %8.1f us each\n", label, reads * 1000 / 100000,
                writes * 1000 / 2000);
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : "";
    if (dir.empty()) {
        char pattern[] = "/tmp/orvo-registry-bench.XXXXXX";
        if (!::mkdtemp(pattern)) return 1;
        dir = pattern;
    }
    const std::string file = dir + "/registry.json";

    reg_use_file("");
    fill();
    measure("in memory:");

    reg_use_file(file);
    fill();
    std::printf("file of 200 service keys: %ju bytes\n",
                static_cast<uintmax_t>(std::filesystem::file_size(file)));
    measure("in the file:");

    const pid_t writer = ::fork();
    if (writer == 0) {
        reg_use_file(file);
        for (int i = 0;; ++i) {
            reg_set_value(Hive::LocalMachine, u"SOFTWARE\\Other", u"N", RegValue::dword(i));
            ::usleep(1000);
        }
    }
    const std::u16string key = std::u16string(kServices) + u"\\svc100";
    auto t = Clock::now();
    for (int i = 0; i < 20000; ++i) reg_get_value(Hive::LocalMachine, key, u"Start");
    std::printf("%-28s reads %8.2f us each\n", "file changed every 1 ms:", ms_since(t) * 1000 / 20000);
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    if (argc <= 1) std::filesystem::remove_all(dir);
    return 0;
}
