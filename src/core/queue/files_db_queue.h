// Private parts of the operation queue shared by files_db_worker.cpp, files_db_upload.cpp and
// files_db_ops.cpp: the worker's thread and retry state, and small helpers of the handlers.
//
// Locks: QueueWorker::stop_mutex guards stopping and the wake count (and pairs with the condition variable
// that cuts the workers' pauses short); QueueWorker::holds_mutex guards holds; QueueWorker::changes_mutex
// guards the change times. All are leaves: holds_mutex and changes_mutex may be taken inside
// FilesDB::files_mutex and FilesDB::ops_in_progress_mutex, nothing is taken inside any of them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"
#include "core/database/files_db.h"

namespace orvo {

class QueueWorker {
  public:
    explicit QueueWorker(QueueOptions opts) : options(std::move(opts)) {}
    ~QueueWorker() { stop(); }
    QueueWorker(const QueueWorker&) = delete;
    QueueWorker& operator=(const QueueWorker&) = delete;

    // Waits up to d; false when a stop was asked for (at once or during the wait).
    bool pause(std::chrono::milliseconds d) { return pause_since(wake_count(), d); }
    // Waits up to d or until a wake() after the count seen was read; false when a stop was asked for.
    bool pause_since(uint64_t seen, std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lock(stop_mutex);
        bool stopped = false;  // as the last look at the predicate saw it
        stop_cv.wait_for(lock, d, [&]() REQUIRES(stop_mutex) {
            stopped = stopping;
            return stopping || wakes != seen;
        });
        return !stopped;
    }
    uint64_t wake_count() {
        std::lock_guard lock(stop_mutex);
        return wakes;
    }
    // Cuts every pause short: a row in progress was released, so one that waited for it may be picked.
    void wake() {
        {
            std::lock_guard lock(stop_mutex);
            ++wakes;
        }
        stop_cv.notify_all();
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
        for (auto& t : helpers)
            if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }

    // The wall-clock time (FilesDB's clock, milliseconds) of the last creation, write or truncation of a
    // path. A row stores its change time in whole seconds only (a new entry's one second ahead); while this
    // time falls in that second (or the one before, for a new entry), the row's quiet time is counted from it
    // instead of from the end of that second.
    void note_change(const std::string& path, int64_t ms) {
        std::lock_guard lock(changes_mutex);
        change_ms[path] = ms;
    }
    // The last millisecond of the quiet time of a row changed at dirty (seconds): quiet_s seconds after its
    // last change; the row is due after it.
    int64_t quiet_end_ms(const std::string& path, int64_t dirty, int64_t quiet_s) {
        std::lock_guard lock(changes_mutex);
        auto it = change_ms.find(path);
        if (it != change_ms.end()) {
            const int64_t ahead = dirty - it->second / 1000;  // 1: a new entry's stamp
            if (ahead == 0 || ahead == 1) return it->second + (quiet_s + ahead) * 1000;
        }
        return (dirty + quiet_s + 1) * 1000 - 1;
    }
    void forget_change(const std::string& path) {
        std::lock_guard lock(changes_mutex);
        change_ms.erase(path);
    }

    // A row held back after its handler gave up: not picked before until_ms (wall clock of FilesDB).
    struct Hold {
        int64_t until_ms = 0;
        int failures = 0;
        // Not 0: the row was refused for what it is (too large); new content (another dirty) ends the hold.
        int64_t refused_dirty = 0;
        bool told = false;  // the UI heard of that refusal
    };

    const QueueOptions options;
    std::thread thread;
    // Further workers that only take file uploads beside each other (backends that send each request on
    // a connection of its own); empty otherwise.
    std::vector<std::thread> helpers;
    // Set before the helpers start: rows in progress may run beside each other, so a pick keeps the order
    // of dependent changes (see FilesDB::next_op).
    std::atomic<bool> concurrent{false};
    Mutex stop_mutex;  // guards stopping and wakes
    std::condition_variable stop_cv;
    bool stopping GUARDED_BY(stop_mutex) = false;
    uint64_t wakes GUARDED_BY(stop_mutex) = 0;
    // When the earliest row that is not due yet becomes due (FilesDB's clock, ms), as the last pick saw it;
    // INT64_MAX when none waits.
    std::atomic<int64_t> next_due_ms{INT64_MAX};
    // A pick found a due row that must wait for the rows in progress: the next release wakes the workers.
    std::atomic<bool> blocked{false};
    Mutex changes_mutex;                                                 // guards change_ms
    std::map<std::string, int64_t> change_ms GUARDED_BY(changes_mutex);  // drive path -> last change
    Mutex holds_mutex;                                                   // guards holds
    std::map<std::string, Hold> holds GUARDED_BY(holds_mutex);           // drive path -> hold
    std::atomic<uint64_t> next_token{1};  // upload tokens (see files_db_upload.cpp)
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

// Moves the service's entry at from (id, a folder when isdir), which a pending rename takes to where a folder
// still to be deleted holds it, to a free hidden name in folder (of folder_id). The new path, or "" when the
// service refused (nothing changed).
std::string move_out_of(FilesDB& db, Connection& conn, const std::string& from, const std::string& id,
                        const std::string& folder, const std::string& folder_id, bool isdir);

// Moves the service's entry at path, which a pending rename still has to take away, to a free name beside it
// and lets that rename start from there (pending renames that wait on each other in a ring). false when the
// service refused: nothing changed.
bool move_aside(FilesDB& db, Connection& conn, const std::string& path);

// The name under which this machine's version of a file is kept beside another client's: "report (conflicted
// copy 2026-12-14 101500).txt" for "report.txt" changed at that local time, sorting next to the original;
// a second copy of the same second is "... 101500 2)".
std::string conflict_name(const std::string& name, int64_t when, int copy = 1);
// The server holds another version of the file at path than the one the pending change was based on: this
// machine's version moves to a free conflict name beside it (a new file, queued for upload), the row at path
// goes so that the next listing brings the server's version back, and the UI hears why. The new path, or ""
// when the row is gone or no longer a pending write.
std::string keep_both(FilesDB& db, const std::string& path, const std::string& why);

// A deletion met a newer version on the server than the one deleted here: the deletion is dropped (its row
// goes, so that the next listing brings that version back) and the UI hears why.
void keep_newer(FilesDB& db, const std::string& path, const RepoObject& deleted);

// Retry bookkeeping: a handler that gave up holds its row back (growing delay) and says so on the status
// line; a success forgets the row's failures. Both are no-ops without a worker.
void give_up(FilesDB& db, const std::string& path, const std::string& what, int32_t code);
// The server refused the row's content for what it is (HTTP 413: too large): another attempt waits the
// longest delay, or until the content changes (dirty, the row's change time). The UI hears why the first
// time (a line naming the file and the reason); the local copy stays as it is.
void refused_as_is(FilesDB& db, const std::string& path, const std::string& what,
                   const ConnectionResult& result, int64_t dirty);
void succeeded(FilesDB& db, const std::string& path);
// The row's handler failed before and was held back since (no success came between).
bool failed_before(FilesDB& db, const std::string& path);
// The status line of a failed attempt that will be tried again.
void report_retry(FilesDB& db, const std::string& path, const std::string& what, int32_t code, int attempt);
// Back-off after a failed attempt number attempt (0 first), raising the baseline after the third; a longer
// wait the connection already holds (the server's retry time) is kept.
void back_off(Connection& conn, int attempt);
// A short text for a result code ("connection failed", "rate limited", ...).
std::string describe(int32_t code);
// Codes worth another attempt: no answer, rate limited, server error, or an unspecified failure.
bool retryable(int32_t code);
// Failures of the connection or of the server as a whole (no answer, rate limited, server error): another
// attempt follows at once after the connection's back-off. Any other failure is the row's own: the row is
// held back (give_up) and the queue goes on with the others, at the connection's pace.
bool of_connection(int32_t code);

// What an upload sends, recorded before it goes (sent_versions.cpp): its size and the time it sets where the
// service keeps it, else a SHA-256 of its content.
struct SentVersion {
    int64_t size = -1;
    int64_t mtime = 0;
    std::string hash;  // hex; "" where the time tells the version
};
// Records what the upload of the row (its cached content) sends to path; false when it could not be.
bool record_sending(FilesDB& db, Connection& conn, const std::string& path, const RepoObject& row);
std::optional<SentVersion> sent_version(FilesDB& db, const std::string& path);
// SHA-256 of the row's cached content (row.cached_size bytes); "" when the cache holds fewer.
std::string hash_of_content(FilesDB& db, const RepoObject& row);
void forget_sent(FilesDB& db, const std::string& path);
// Whether the server's file `there` at path is the version recorded as sent (read whole when a hash tells
// it).
bool is_sent_version(Connection& conn, const std::string& path, const RepoObject& there,
                     const SentVersion& sent);

// A deletion of the file at path met another version than its row's: when that version is the one recorded
// as sent from here, the row takes its tag (in memory and in the database) and true is returned, so that
// the deletion is asked again; false for another client's version.
bool own_version_deleted(FilesDB& db, Connection& conn, const std::string& path, RepoObject& row);

// The version a rename onto path replaced stays on the service where it was moved aside (left: that entry,
// its path the hidden name), its deletion refused: the deletion is queued like any other and the UI hears.
void replaced_version_left(FilesDB& db, const std::string& path, RepoObject left);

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
