// The bound on a drive's start (start_watch.h).
#include "frontend/start_watch.h"

#include <cstdio>
#include <cstdlib>
#include <regex>

#include "connections/registry.h"
#include "mount/mount_seam.h"

namespace orvo {

// atol gives 0 for text that is not a number, so "abc", "0" and negative values all fall back to
// 60000 ms, as an unset variable does.
std::chrono::milliseconds start_bound() {
    const char* v = std::getenv("ORVO_START_MAX_MS");
    const long ms = v ? std::atol(v) : 0;
    return std::chrono::milliseconds(ms > 0 ? ms : 60000);
}

// For example, "CORVIMOUNT_STATUS:Cannot list /: HTTP 404 <b>gone</b>" loses its prefix and tags
// and becomes "the server answered 404: the folder was not found".
std::string start_failure_words(const std::string& status_line, const std::string& type) {
    std::string cause = status_line;
    for (const char* prefix : {"CORVIMOUNT_STATUS:Cannot list /: ", "CORVIMOUNT_STATUS:Cannot refresh /: "})
        if (cause.rfind(prefix, 0) == 0) cause.erase(0, std::string(prefix).size());
    // A server's error page: its markup goes, its words stay.
    cause = std::regex_replace(cause, std::regex("<[^>]*>"), " ");
    // Runs after the tags were replaced by blanks, so the gaps they leave shrink to one space.
    cause = std::regex_replace(cause, std::regex("\\s+"), " ");
    std::smatch status;
    std::string words;
    if (std::regex_search(cause, status, std::regex("HTTP ([0-9]{3})"))) {
        const std::string code = status[1];
        words = "the server answered " + code;
        const DrivePreset* preset = find_drive_preset(type);
        const bool webdav = preset && preset->backend == "WebDAVConnection";
        // Tested before the general '5' case, or a WebDAV drive's 501 would be worded as a server
        // error.
        if (webdav && (code == "405" || code == "501" || code == "400"))
            words += " to PROPFIND: not a WebDAV folder";
        else if (code == "404")
            words += ": the folder was not found";
        else if (code[0] == '5')
            words += ": a server error";
        else
            words += " (" + cause + ")";
    } else {
        words = cause;
    }
    while (!words.empty() && words.front() == ' ') words.erase(0, 1);
    // 197 bytes and the three dots make exactly 200.
    if (words.size() > 200) words = words.substr(0, 197) + "...";
    return words;
}

StartWatch::StartWatch(std::chrono::milliseconds bound, std::function<bool()> up,
                       std::function<std::string()> reason, std::function<void(const std::string&)> tell)
    : up_(std::move(up)), reason_(std::move(reason)), tell_(std::move(tell)) {
    // Started in the body, once the callbacks and the other members that watch uses are
    // initialised.
    thread_ = std::thread([this, bound] { watch(bound); });
}

// The join keeps the members alive until the watcher has left them; it may have to wait for a
// running callback.
StartWatch::~StartWatch() {
    done();
    if (thread_.joinable()) thread_.join();
}

// Taking the lock settles the race with the bound: either the flag is set first and watch asks for
// an unmount, or watch got there first and the process ends while this call waits.
bool StartWatch::mounting() {
    std::lock_guard lock(mutex_);
    mounting_ = true;
    return !failed_;
}

void StartWatch::done() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    cv_.notify_all();
}

bool StartWatch::failed() {
    std::lock_guard lock(mutex_);
    return failed_;
}

void StartWatch::watch(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::unique_lock lock(mutex_);
    while (!done_) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        // The probe runs unlocked so that a slow one does not hold up mounting() or done().
        lock.unlock();
        const bool is_up = up_();
        lock.lock();
        if (is_up) return;
        // Probes again after 200 ms; done() ends the wait at once, also when it was called during
        // the probe.
        cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return done_; });
    }
    if (done_) return;
    // The lock stays held through reason_ and tell_, so neither may call mounting(), done() or
    // failed() on this object.
    failed_ = true;
    const std::string text = "The drive did not start within " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) +
                             " s: " + reason_();
    tell_(text);
    if (!mounting_) {
        // Still in its start-up (a request that does not end): nothing is mounted, the process ends here,
        // with the lock held so that the main thread cannot start the mount meanwhile.
        std::fflush(nullptr);
        std::_Exit(1);
    }
    // Released first, so the main thread can call failed() or done() while the unmount proceeds.
    lock.unlock();
    request_unmount();
}

}  // namespace orvo
