// Private parts of the operation queue shared by files_db_worker.cpp, files_db_upload.cpp and
// files_db_ops.cpp: the worker's thread and retry state, and small helpers of the handlers.
//
// Locks: QueueWorker::stop_mutex guards stopping (and pairs with the condition variable that cuts the
// worker's pauses short); QueueWorker::holds_mutex guards holds. Both are leaves: holds_mutex may be taken
// inside FilesDB::files_mutex and FilesDB::ops_in_progress_mutex, nothing is taken inside either.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "common/thread_annotations.h"
#include "files_db.h"

namespace orvo {

class QueueWorker {
  public:
    explicit QueueWorker(QueueOptions opts) : options(std::move(opts)) {}
    ~QueueWorker() { stop(); }
    QueueWorker(const QueueWorker&) = delete;
    QueueWorker& operator=(const QueueWorker&) = delete;

    // Waits up to d; false when a stop was asked for (at once or during the wait).
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lock(stop_mutex);
        return !stop_cv.wait_for(lock, d, [this]() REQUIRES(stop_mutex) { return stopping; });
    }
    bool stop_requested() {
        std::lock_guard lock(stop_mutex);
        return stopping;
    }
    void stop() {
        {
            std::lock_guard lock(stop_mutex);
            stopping = true;
        }
        stop_cv.notify_all();
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }

    // A row held back after its handler gave up: not picked before until_ms (wall clock of FilesDB).
    struct Hold {
        int64_t until_ms = 0;
        int failures = 0;
    };

    const QueueOptions options;
    std::thread thread;
    Mutex stop_mutex;  // guards stopping
    std::condition_variable stop_cv;
    bool stopping GUARDED_BY(stop_mutex) = false;
    Mutex holds_mutex;                                          // guards holds
    std::map<std::string, Hold> holds GUARDED_BY(holds_mutex);  // drive path -> hold
    std::atomic<uint64_t> next_token{1};                        // upload tokens (see files_db_upload.cpp)
};

namespace queue {

// The text before the last '/' ("" for an entry of the root) and after it.
inline std::string parent_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
inline std::string name_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
bool is_temp_id(const std::string& id);

// Sends a UI line / a shell event through the queue's options, or the process-wide channel.
void tell_ui(FilesDB& db, const std::string& line);
void send_to_shell(FilesDB& db, const std::string& command, const nlohmann::json& value);
void send_icon(FilesDB& db, const std::string& path, int state);

// The FILES row of a folder path ("" is the root, kept under "/").
FileLookup folder_row(FilesDB& db, const std::string& folder);
// The remote id of the folder: its row's id, or the connection's root id when empty or missing.
std::string folder_id(FilesDB& db, const std::string& folder);

// Whether an entry of the folder must wait: the folder is not on the server yet (temporary id) or is still
// to be created or moved there.
bool waits_for_folder(FilesDB& db, const std::string& folder);
// Queues the folder for creation again after the server said it is gone (a new temporary id, which its
// children's parent ids follow); a folder with a pending change of its own is left to that change.
void requeue_folder(FilesDB& db, const std::string& folder);

// Creates the folder of the row on the server (the background creation, and the synchronous one of
// "syncMkdir"). On success row carries the server's id and is clean, in FILES too when FILES holds it.
RemoteMkdir create_remote_folder(FilesDB& db, Connection& conn, RepoObject& row, const std::string& path);

// Moves the service's entry at path, which a pending rename still has to take away, to a free name beside it
// and lets that rename start from there (pending renames that wait on each other in a ring). false when the
// service refused: nothing changed.
bool move_aside(FilesDB& db, Connection& conn, const std::string& path);

// Retry bookkeeping: a handler that gave up holds its row back (growing delay) and says so on the status
// line; a success forgets the row's failures. Both are no-ops without a worker.
void give_up(FilesDB& db, const std::string& path, const std::string& what, int32_t code);
void succeeded(FilesDB& db, const std::string& path);
// The status line of a failed attempt that will be tried again.
void report_retry(FilesDB& db, const std::string& path, const std::string& what, int32_t code, int attempt);
// Back-off after a failed attempt number attempt (0 first), raising the baseline after the third; a longer
// wait the connection already holds (the server's retry time) is kept.
void back_off(Connection& conn, int attempt);
// A short text for a result code ("connection failed", "rate limited", ...).
std::string describe(int32_t code);
// Codes worth another attempt: no answer, rate limited, server error, or an unspecified failure.
bool retryable(int32_t code);

// Registers a cancel flag under a cache-file name for the life of the object.
class CancelFlag {
  public:
    CancelFlag(FilesDB& db, std::string key) : db_(db), key_(std::move(key)) { db_.register_op(key_, &flag); }
    ~CancelFlag() { db_.unregister_op(key_); }
    CancelFlag(const CancelFlag&) = delete;
    CancelFlag& operator=(const CancelFlag&) = delete;
    std::atomic<bool> flag{false};

  private:
    FilesDB& db_;
    std::string key_;
};

}  // namespace queue
}  // namespace orvo
