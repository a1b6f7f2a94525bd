// The mount seam: the installed mount entry, the default entry used while no bridge is built, and unmount
// requests. mutex guards entry, hook and the request flag; the default entry waits on the condition
// variable. SIGTERM and SIGINT reach it through the platform's signal reader as unmount requests.
#include "mount/mount_seam.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "common/log.h"
#include "common/ui_text.h"
#include "mount/kvfs_mount.h"
#include "platform/signal_reader.h"

namespace orvo {

namespace {

struct Seam {
    std::mutex mutex;  // guards entry, hook and requested
    std::condition_variable cv;
    MountEntry entry;
    std::function<void()> hook;
    bool requested = false;
};

Seam& seam() {
    static Seam s;
    return s;
}

struct StopDeadline {
    std::mutex mutex;  // guards the three below
    std::chrono::milliseconds grace{5000};
    std::function<void()> last_words;
    std::function<void(int)> exit_process;
    std::once_flag armed;
};

StopDeadline& stop_deadline() {
    static StopDeadline d;
    return d;
}

}  // namespace

void watch_unmount_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction old {};
        if (::sigaction(SIGTERM, nullptr, &old) == 0 && old.sa_handler != SIG_DFL) return;
        platform::read_signals({SIGTERM, SIGINT}, [](int) { stop_requested_by_signal(); });
    });
}

namespace {

int default_entry(int argc, char** argv, const fuse_operations* ops, size_t op_size, void*) {
    if (!ops || op_size != kFuseOperationSlots) return -1;
    std::string mount_path = argc > 1 ? argv[argc - 1] : "";
    LOG_INFO_(WARNING) << "No mount bridge in this build: serving " << mount_path
                       << " to nothing until asked to unmount";
    std::printf("CORVIMOUNT_CLAIM_MOUNTPOINT:%d:%s:\n", static_cast<int>(::getpid()),
                one_line(mount_path).c_str());
    std::fflush(stdout);
    if (ops->init) ops->init(nullptr);
    watch_unmount_signals();
    std::unique_lock lock(seam().mutex);
    seam().cv.wait(lock, [] { return seam().requested; });
    return 0;
}

}  // namespace

void set_mount_entry(MountEntry entry) {
    std::lock_guard lock(seam().mutex);
    seam().entry = std::move(entry);
}

void set_unmount_hook(std::function<void()> hook) {
    bool pending = false;
    {
        std::lock_guard lock(seam().mutex);
        seam().hook = hook;
        pending = seam().requested;
    }
    if (pending && hook) hook();  // asked to stop before the mount was up: stop it now
}

void request_unmount() {
    std::function<void()> hook;
    {
        std::lock_guard lock(seam().mutex);
        seam().requested = true;
        hook = seam().hook;
    }
    seam().cv.notify_all();
    if (hook) hook();
}

void set_stop_deadline(std::chrono::milliseconds grace, std::function<void()> last_words,
                       std::function<void(int)> exit_process) {
    StopDeadline& d = stop_deadline();
    std::lock_guard lock(d.mutex);
    d.grace = grace;
    d.last_words = std::move(last_words);
    d.exit_process = std::move(exit_process);
}

void stop_requested_by_signal() {
    StopDeadline& d = stop_deadline();
    std::call_once(d.armed, [&d] {
        std::chrono::milliseconds grace;
        {
            std::lock_guard lock(d.mutex);
            grace = d.grace;
        }
        std::thread([&d, grace] {
            std::this_thread::sleep_for(grace);
            std::function<void()> last_words;
            std::function<void(int)> exit_process;
            {
                std::lock_guard lock(d.mutex);
                last_words = d.last_words;
                exit_process = d.exit_process;
            }
            LOG_INFO_(WARNING) << "still not stopped " << grace.count()
                               << " ms after the stop signal: ending now";
            if (last_words) last_words();
            if (exit_process)
                exit_process(0);
            else
                ::_exit(0);
        }).detach();
    });
    request_unmount();
}

void reset_unmount_request() {
    std::lock_guard lock(seam().mutex);
    seam().requested = false;
}

int kvfs_fuse_main(int argc, char** argv, const fuse_operations* ops, size_t op_size, void* user_data) {
    MountEntry entry;
    {
        std::lock_guard lock(seam().mutex);
        entry = seam().entry;
    }
    if (entry) return entry(argc, argv, ops, op_size, user_data);
    // Without FUSE on this machine the drive runs unmounted, as before the bridge existed.
    if (::access("/dev/fuse", F_OK) != 0) return default_entry(argc, argv, ops, op_size, user_data);
    watch_unmount_signals();
    return kvfs_bridge_main(argc, argv, ops, op_size, user_data);
}

}  // namespace orvo
