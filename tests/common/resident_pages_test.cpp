// The release of the program's start-up pages: it unmaps read-only code and constants from the resident
// set, the program runs on with the same code and constants (relocated pointers included), and it does
// nothing while other threads run. Each case runs in a child process: the release is meant for a program's
// first moment, when it has one thread.
#include "common/resident_pages.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "common/hashes.h"

namespace orvo {
namespace {

// Resident KiB of mapped files (the program's and its libraries' pages among them).
long resident_file_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("RssFile:", 0) == 0) return std::stol(line.substr(8));
    return -1;
}

// The threads of this process.
int thread_count() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// The child's answer when it has threads besides its own (a thread sanitizer's, which it starts again in a
// child): the first release rightly does nothing then.
constexpr int kNotAlone = 77;

// Runs `child` in a child process; its result is the child's exit code.
int in_child(const std::function<int()>& child) {
    const pid_t pid = fork();
    if (pid == 0) _exit(child());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Pointers the loader relocated into read-only memory, and a virtual call through a table it relocated.
const char* const kWords[] = {"first", "second", "third"};
struct Shape {
    virtual ~Shape() = default;
    virtual int sides() const = 0;
};
struct Square : Shape {
    int sides() const override { return 4; }
};

int uses_code_and_constants() {
    const Square square;
    const Shape& shape = square;
    if (std::strcmp(kWords[1], "second") != 0 || shape.sides() != 4) return 1;
    return sha256_hex("abc") == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" ? 0 : 1;
}

TEST(ResidentPages, StartUpPagesLeaveTheResidentSetAndTheProgramRunsOn) {
    const int code = in_child([] {
        if (thread_count() != 1) return kNotAlone;
        if (uses_code_and_constants() != 0) return 10;
        const long before = resident_file_kib();
        if (release_start_up_file_pages() == 0) return 11;
        const long after = resident_file_kib();
        if (before <= 0 || after < 0 || after * 2 > before) return 12;
        if (uses_code_and_constants() != 0) return 13;
        // Again from another thread, once threads run: the parts noted at the first release.
        std::size_t again = 0;
        std::thread([&] { again = release_noted_file_pages(); }).join();
        return again > 0 && uses_code_and_constants() == 0 ? 0 : 14;
    });
    if (code == kNotAlone) GTEST_SKIP() << "the child process has threads besides its own";
    EXPECT_EQ(code, 0) << "10: wrong before; 11: nothing released; 12: still resident; 13, 14: wrong after";
}

TEST(ResidentPages, NothingIsReleasedWhileOtherThreadsRun) {
    const int code = in_child([] {
        int released = -1;
        std::thread([&] { released = static_cast<int>(release_start_up_file_pages()); }).join();
        return released == 0 && release_noted_file_pages() == 0 ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace orvo
