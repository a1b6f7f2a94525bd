// The signal reader of signal_reader.h. The handler is async-signal-safe: it reads an atomic descriptor and
// writes one byte to a non-blocking pipe (a full pipe drops the byte: a stop is pending anyway).
#include "platform/signal_reader.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace orvo::platform {

namespace {

constexpr int kMaxSignal = 65;
std::atomic<int> signal_write_end[kMaxSignal];

void write_signal_number(int sig) {
    const int saved = errno;
    const int fd = sig > 0 && sig < kMaxSignal ? signal_write_end[sig].load() : -1;
    const unsigned char c = static_cast<unsigned char>(sig);
    if (fd >= 0)
        while (::write(fd, &c, 1) < 0 && errno == EINTR) {
        }
    errno = saved;
}

void read_signal_numbers(int fd, const std::function<void(int)>& on_signal) {
    for (;;) {
        unsigned char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n == 1)
            on_signal(c);
        else if (n < 0 && errno == EINTR)
            continue;  // a signal arrived on this thread: its byte is in the pipe, read on
        else
            return;  // the pipe is gone
    }
}

}  // namespace

bool read_signals(const std::vector<int>& signals, std::function<void(int)> on_signal) {
    for (int sig : signals)
        if (sig <= 0 || sig >= kMaxSignal) return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    std::thread([fd = fds[0], on_signal = std::move(on_signal)] {
        read_signal_numbers(fd, on_signal);
    }).detach();
    for (int sig : signals) {
        signal_write_end[sig] = fds[1];
        struct sigaction sa {};
        sa.sa_handler = write_signal_number;
        sa.sa_flags = SA_RESTART;
        ::sigemptyset(&sa.sa_mask);
        if (::sigaction(sig, &sa, nullptr) != 0) return false;
    }
    return true;
}

}  // namespace orvo::platform
