// The bound on a drive's start: a drive that is neither up (mounted with its root listed) nor stopped within
// the bound fails its start with the reason in words, instead of "starting" for ever. While the drive is
// still in its start-up (sign-in, first contact) the process ends there with exit code 1 (nothing is mounted
// yet); once the mount is being made it is asked to unmount, and the command line ends with 1 (no mount is
// left). ORVO_START_MAX_MS sets the bound (default 60 s).
//
// Thread-safe: one watcher thread; the phase is guarded by a mutex that the main thread takes to leave the
// start-up for the mount, so the process never ends halfway into a mount.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orvo {

// The bound: ORVO_START_MAX_MS when set and positive, else 60 s.
std::chrono::milliseconds start_bound();

// The cause of a failed listing of the root as its status line gives it ("CORVIMOUNT_STATUS:Cannot list /:
// <cause>"), made short for a person: the HTTP status with a word on what it means for the drive, markup
// and blank runs dropped, at most 200 characters.
std::string start_failure_words(const std::string& status_line, const std::string& type);

class StartWatch {
  public:
    // up: whether the drive is up; reason: why it is not, in words. tell: sends the failure line (the UI
    // channel, standard error).
    StartWatch(std::chrono::milliseconds bound, std::function<bool()> up, std::function<std::string()> reason,
               std::function<void(const std::string&)> tell);
    ~StartWatch();
    StartWatch(const StartWatch&) = delete;
    StartWatch& operator=(const StartWatch&) = delete;

    // The start-up is over and the mount is being made: a bound that passes from now on unmounts. False when
    // the bound passed first (the process is ending).
    bool mounting();
    // The start is over (up, stopped or failed otherwise): nothing more is watched.
    void done();
    // Whether the bound passed before the drive was up.
    bool failed();

  private:
    void watch(std::chrono::milliseconds bound);

    std::function<bool()> up_;
    std::function<std::string()> reason_;
    std::function<void(const std::string&)> tell_;
    std::mutex mutex_;  // guards mounting_, done_, failed_
    std::condition_variable cv_;
    bool mounting_ = false, done_ = false, failed_ = false;
    std::thread thread_;
};

}  // namespace orvo
