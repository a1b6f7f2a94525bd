// The signal reader: every signal of a burst is handled, also when a signal interrupts the reader itself
// (the main thread blocks the signal, so the kernel delivers each one to the reader's thread, in its read).
#include "platform/signal_reader.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace orvo::platform {
namespace {

TEST(SignalReader, TwoSignalsInARowAreBothHandled) {
    std::atomic<int> seen{0};
    std::atomic<int> last{0};
    ASSERT_TRUE(read_signals({SIGUSR1, SIGUSR2}, [&](int sig) {
        last = sig;
        ++seen;
    }));
    // From here on only the reader's thread takes the signals.
    sigset_t mask;
    ::sigemptyset(&mask);
    ::sigaddset(&mask, SIGUSR1);
    ::sigaddset(&mask, SIGUSR2);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &mask, nullptr), 0);
    const auto wait_for = [&](int count) {
        for (int i = 0; i < 1000 && seen.load() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return seen.load();
    };
    ::kill(::getpid(), SIGUSR1);
    EXPECT_EQ(wait_for(1), 1);
    ::kill(::getpid(), SIGUSR1);
    EXPECT_EQ(wait_for(2), 2);
    ::kill(::getpid(), SIGUSR2);
    EXPECT_EQ(wait_for(3), 3);
    EXPECT_EQ(last.load(), SIGUSR2);
    ::pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);
}

}  // namespace
}  // namespace orvo::platform
