// The operation queue of FilesDB: the pick of the next due FILES row, the worker thread that hands each
// picked row to its handler, the bookkeeping of rows in progress and of upload cancel flags, and the retry
// holds of rows whose handler gave up.
//
// Every picked row is released through op_processed, whatever its handler did; a row that matches no
// handler, or whose handler gave up, is held back with a growing delay so that it cannot keep the worker
// busy. Locks: files_mutex, then ops_in_progress_mutex, then QueueWorker::holds_mutex (see
// files_db_queue.h); cancel_flags_mutex is a leaf. No UI line or shell event is sent under any of them.
#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/helpers.h"
#include "common/log.h"
#include "common/nativity.h"
#include "connections/connection.h"
#include "connections/http/http_connection.h"
#include "core/database/files_db.h"
#include "core/queue/files_db_queue.h"
#include "core/queue/files_db_rules.h"

namespace orvo {

namespace {

// Workers of a backend that takes several uploads at once (the first one takes every other change too).
constexpr int kQueueWorkers = 4;

}  // namespace

// ---- helpers shared by the handlers

namespace queue {

bool is_temp_id(const std::string& id) { return is_temp_upload_name(id); }

void tell_ui(FilesDB& db, const std::string& line) {
    auto worker = db.queue_worker;
    if (worker && worker->options.tell_ui) {
        worker->options.tell_ui(line);
        return;
    }
    if (Nativity* ui = ui_channel.load()) ui->tell_ui(line);
}

void send_to_shell(FilesDB& db, const std::string& command, const nlohmann::json& value) {
    auto worker = db.queue_worker;
    if (worker && worker->options.send_to_shell) {
        worker->options.send_to_shell(command, value);
        return;
    }
    if (Nativity* ui = ui_channel.load()) ui->send_to_shell(command, value);
}

void send_icon(FilesDB& db, const std::string& path, int state) {
    send_to_shell(db, "setFileIcons", nlohmann::json{{db.mount_path() + path, state}});
}

FileLookup folder_row(FilesDB& db, const std::string& folder) {
    return db.get(folder.empty() ? std::string("/") : folder);
}

std::string folder_id(FilesDB& db, const std::string& folder) {
    FileLookup row = folder_row(db, folder);
    if (row.found && !row.object.id.empty()) return row.object.id;
    Connection* conn = db.connection();
    return conn ? conn->root_id() : std::string();
}

bool waits_for_folder(FilesDB& db, const std::string& folder) {
    if (folder.empty()) return false;
    FileLookup row = folder_row(db, folder);
    if (!row.found) return false;
    const std::string& op = row.object.operation;
    if (is_temp_id(row.object.id) || (row.object.dirty > 0 && (op == "write" || FilesDB::is_rename_op(op))))
        return true;
    // Below a folder whose own rename is not sent yet the service has no such path: an entry made or moved
    // there now would land under a new folder of that name (an object store makes one for it, and the
    // rename then meets it as a conflict) or be refused as not found. It waits for that rename.
    for (std::string up = parent_of(folder); !up.empty(); up = parent_of(up)) {
        FileLookup above = folder_row(db, up);
        if (above.found && above.object.dirty > 0 && FilesDB::is_rename_op(above.object.operation))
            return true;
    }
    return false;
}

void requeue_folder(FilesDB& db, const std::string& folder) {
    if (folder.empty()) return;
    std::lock_guard lock(db.files_mutex);
    FileLookup row = folder_row(db, folder);
    if (row.found) {
        if (!row.object.operation.empty()) return;
        const std::string old_id = row.object.id;
        row.object.id = FilesDB::new_temp_id();
        row.object.operation = "write";
        row.object.dirty = db.now_seconds();
        if (!old_id.empty()) db.update_temp_id(old_id, row.object.id, row.object, "FILES");
        db.put(folder, row.object, true).ok_or_log(folder, "Requeueing folder");
        return;
    }
    CreateResult made = db.create_fd(folder, true);
    if (made.opened())
        db.release_fd(made.handle);
    else
        LOG_HTTP(ERROR) << "Requeueing folder: cannot make " << folder << " again ("
                        << std::strerror(made.error) << ")";
}

std::string describe(int32_t code) {
    switch (code) {
        case ConnectionResult::TRANSPORT_ERROR:
            return "connection failed";
        case ConnectionResult::RATE_LIMITED:
            return "rate limited";
        case ConnectionResult::SERVER_ERROR:
            return "server error";
        case ConnectionResult::CONFLICT:
            return "conflict";
        case ConnectionResult::NOT_FOUND:
            return "not found";
        case ConnectionResult::LOCKED:
            return "locked";
        case ConnectionResult::FORBIDDEN:
            return "forbidden";
        case ConnectionResult::CANCELLED:
            return "cancelled";
        case ConnectionResult::TOO_LARGE:
            return "too large for the server";
        case ConnectionResult::INSUFFICIENT_STORAGE:
            return "insufficient storage";
        default:
            return "failed";
    }
}

bool retryable(int32_t code) {
    return code == ConnectionResult::FAILED || code == ConnectionResult::TRANSPORT_ERROR ||
           code == ConnectionResult::RATE_LIMITED || code == ConnectionResult::SERVER_ERROR;
}

bool of_connection(int32_t code) {
    return code == ConnectionResult::TRANSPORT_ERROR || code == ConnectionResult::RATE_LIMITED ||
           code == ConnectionResult::SERVER_ERROR;
}

void back_off(Connection& conn, int attempt) {
    // A wait the transport set from the server's answer (a 429's Retry-After) is never shortened here.
    const int32_t server_wait = conn.delay_ms.load();
    conn.backoff(static_cast<uint32_t>(attempt));
    if (server_wait > conn.delay_ms.load()) conn.delay_ms = server_wait;
    if (attempt == 2) conn.bump_sleep_baseline();
}

void report_retry(FilesDB& db, const std::string& path, const std::string& what, int32_t code, int attempt) {
    tell_ui(db, "CORVIMOUNT_STATUS:" + what + " " + name_of(path) + " " + describe(code) +
                    ", retrying (attempt " + std::to_string(attempt + 2) + ")");
}

void give_up(FilesDB& db, const std::string& path, const std::string& what, int32_t code) {
    auto worker = db.queue_worker;
    if (!worker) return;
    int64_t delay_ms = 0;
    {
        std::lock_guard lock(worker->holds_mutex);
        auto& hold = worker->holds[path];
        ++hold.failures;
        int64_t base = worker->options.retry_base.count();
        int64_t max = worker->options.retry_max.count();
        delay_ms = base;
        for (int i = 1; i < hold.failures && delay_ms < max; ++i) delay_ms *= 2;
        delay_ms = std::min(delay_ms, max);
        hold.until_ms = db.now_ms() + delay_ms;
    }
    LOG_HTTP(WARNING) << what << " " << path << " failed (" << describe(code) << "), next try in "
                      << delay_ms / 1000 << " s";
    tell_ui(db, "CORVIMOUNT_STATUS:" + what + " " + name_of(path) + " " + describe(code) + ", next try in " +
                    std::to_string((delay_ms + 999) / 1000) + " s");
}

void refused_as_is(FilesDB& db, const std::string& path, const std::string& what,
                   const ConnectionResult& result, int64_t dirty) {
    bool tell = true;
    int64_t delay_ms = 0;
    if (auto worker = db.queue_worker) {
        std::lock_guard lock(worker->holds_mutex);
        auto& hold = worker->holds[path];
        tell = !hold.told || hold.refused_dirty != dirty;
        hold.told = true;
        hold.refused_dirty = dirty;
        ++hold.failures;
        delay_ms = worker->options.retry_max.count();
        hold.until_ms = db.now_ms() + delay_ms;
    }
    LOG_HTTP(ERROR) << what << " " << path << " refused: " << result.describe() << "; next try in "
                    << delay_ms / 1000 << " s or once the file changes";
    if (tell)
        tell_ui(db, "CORVIMOUNT_BACKGROUND_MESSAGE:" + path + " - not uploaded: " + describe(result.code) +
                        (result.http_status > 0 ? " (HTTP " + std::to_string(result.http_status) + ")" : "") +
                        "; it stays on this drive and is tried again in " +
                        std::to_string((delay_ms + 59'999) / 60'000) + " min or once it changes");
}

void succeeded(FilesDB& db, const std::string& path) {
    auto worker = db.queue_worker;
    if (!worker) return;
    std::lock_guard lock(worker->holds_mutex);
    worker->holds.erase(path);
}

bool failed_before(FilesDB& db, const std::string& path) {
    auto worker = db.queue_worker;
    if (!worker) return false;
    std::lock_guard lock(worker->holds_mutex);
    auto it = worker->holds.find(path);
    return it != worker->holds.end() && it->second.failures > 0;
}

}  // namespace queue

// ---- pick and bookkeeping

namespace {

// A file upload: the only change that may run beside another one (see next_op).
bool runs_beside_others(const RepoObject& row) { return row.operation == "write" && !row.isdir; }

}  // namespace

std::pair<std::string, RepoObject> FilesDB::next_op(int32_t* remaining) {
    std::lock_guard lock(files_mutex);
    auto worker = queue_worker;
    if (worker) worker->next_due_ms = INT64_MAX;
    if (files_map_.empty()) return {};
    Connection* conn = connection();
    const int64_t unlink_quiet = conn ? conn->features().delete_quiet_s : 2;
    const uint64_t max_cache = conn ? static_cast<uint64_t>(conn->max_cache_size()) : UINT64_MAX;
    const uint64_t stream_from = conn ? static_cast<uint64_t>(conn->max_cache_filesize()) : UINT64_MAX;
    const int64_t now_millis = now_ms();
    const bool concurrent = worker && worker->concurrent.load();
    int64_t next_due = INT64_MAX;
    // While a change that runs alone is in progress, every row waits for it (see take below): the rows are
    // not looked at, and its release wakes this worker. (Each of a thousand deletions woke every worker,
    // and each of them looked at every row.)
    if (concurrent) {
        std::lock_guard ops(ops_in_progress_mutex);
        if (std::any_of(ops_in_progress.begin(), ops_in_progress.end(),
                        [](const auto& busy) { return !runs_beside_others(busy.second); })) {
            worker->blocked = true;  // set before the release that op_processed makes under this lock
            return {};
        }
    }

    // With several workers, file uploads run beside each other; any other change runs alone, after the
    // rows in progress, and holds back the rows behind it, so dependent changes keep the queue's order.
    enum class Take { taken, skipped, blocked };
    auto take = [&](const std::string& path, const RepoObject& row) {
        std::lock_guard ops(ops_in_progress_mutex);
        if (ops_in_progress.count(path)) return Take::skipped;
        if (worker) {
            std::lock_guard holds(worker->holds_mutex);
            auto it = worker->holds.find(path);
            // A file refused for what it was is tried again at once once it changed.
            if (it != worker->holds.end() && it->second.refused_dirty != 0 &&
                it->second.refused_dirty != row.dirty)
                it->second.until_ms = 0;
            if (it != worker->holds.end() && it->second.until_ms > now_millis) {
                next_due = std::min(next_due, it->second.until_ms);
                return Take::skipped;
            }
        }
        if (concurrent && !ops_in_progress.empty()) {
            bool alone = !runs_beside_others(row);
            for (const auto& [busy_path, busy] : ops_in_progress) alone = alone || !runs_beside_others(busy);
            if (alone) {
                worker->blocked = true;  // set before the release that op_processed makes under this lock
                return Take::blocked;
            }
        }
        ops_in_progress.emplace(path, row);
        if (worker) worker->forget_change(path);
        return Take::taken;
    };
    auto quiet_end = [&](const std::string& path, int64_t dirty, int64_t quiet_s) {
        return worker ? worker->quiet_end_ms(path, dirty, quiet_s) : (dirty + quiet_s + 1) * 1000 - 1;
    };

    std::vector<QueueRow> rows;
    bool held_back = false;  // behind a row in progress: not due before that one is done
    // A row taken is the pick; one held back ends the pick empty: the workers are woken when the rows in
    // progress are done.
    auto ends_pick = [&](Take t, const std::string& path, const RepoObject& row) {
        held_back = t == Take::blocked;
        return held_back ? std::pair<std::string, RepoObject>{}
                         : std::pair<std::string, RepoObject>{path, row};
    };
    auto pick = [&]() -> std::pair<std::string, RepoObject> {
        // Deletions first, deepest paths first, so a folder's contents go before the folder.
        // Each row is looked at in its stored form; only a row due is unpacked (a pick looks at every row
        // with a change, and a thousand files created at once make a thousand picks).
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
            const std::string& path = *it->first;
            const StoredRow& stored = *it->second;
            if (stored.dirty <= 0 || !is_unlink_op(stored.operation)) continue;
            const int64_t end = (stored.dirty + unlink_quiet + 1) * 1000 - 1;
            if (now_millis <= end) {
                next_due = std::min(next_due, end + 1);
                continue;
            }
            const RepoObject row = stored.unpack(path);
            // A folder's deletion goes after every change below it: the service's deletion is recursive.
            if (deletion_waits(path, row)) continue;
            // The entry a pending rename replaces on the service goes with that rename, not before it.
            if (replaced_by_rename(path, row)) continue;
            // A program still reads the deleted file from the service: the deletion waits for it (its last
            // release, or the end of the fetch of the rest, wakes the workers).
            if (service_copy_held(deletion_target(path, row))) continue;
            if (Take t = take(path, row); t != Take::skipped) return ends_pick(t, path, row);
        }
        for (const auto& [path_of, row_of] : rows) {
            const std::string& path = *path_of;
            const StoredRow& stored = *row_of;
            const std::string_view operation = stored.operation.view();
            if (is_unlink_op(stored.operation)) continue;  // the first pass's, in its order
            bool due = stored.sync_state == 1;
            // A full cache sends a file at once, to make room, but never one a program still writes below
            // the streaming size: each upload would carry the whole file written so far, again and again.
            // Its unsent bytes take the cache past the limit until its last writer closes it; then it goes
            // up once. A larger one goes now, as the one stream that takes every later write.
            if (!due && stored.dirty > 0 && operation == "write" &&
                static_cast<uint64_t>(stored.cached_size) >= max_cache &&
                (static_cast<uint64_t>(stored.cached_size) > stream_from || !held_by_writer(path)))
                due = true;
            if (!due && stored.dirty > 0 && !operation.empty() && operation != "rename_src" &&
                operation != "write_streaming" && operation != "write_error") {
                // Never due before 2 s after the start of its second: the precise end is only looked up then.
                const int64_t earliest = stored.dirty * 1000 + 2000;
                const int64_t end = now_millis <= earliest ? earliest : quiet_end(path, stored.dirty, 2);
                if (now_millis > end)
                    due = true;
                else
                    next_due = std::min(next_due, end + 1);
            }
            if (!due) continue;
            const RepoObject row = stored.unpack(path);
            // An upload waits here while its folder is not on the server yet: the folder is picked first
            // (a new folder's quiet time outlasts that of a file written in it at once), and its release
            // wakes the workers. Taken now, the upload would only be put back for another quiet time.
            if (runs_beside_others(row) && queue::waits_for_folder(*this, queue::parent_of(path))) {
                if (worker) worker->blocked = true;
                continue;
            }
            // Nor does a new file replace there the version a program still reads.
            if (runs_beside_others(row) && service_copy_held(service_path(path))) continue;
            if (Take t = take(path, row); t != Take::skipped) return ends_pick(t, path, row);
        }
        return {};
    };

    const bool walked = rows_for_pick(rows);
    auto picked = pick();
    // Now and then, when the index offers nothing, the next stretch of the table is looked at: a row the
    // index missed is late, never lost.
    if (picked.first.empty() && !held_back && !walked &&
        now_millis - last_full_pick_ms_ >= kFullPickInterval_ms) {
        last_full_pick_ms_ = now_millis;
        if (sweep_for_missed_rows(kSweepRows) > 0) {
            rows_for_pick(rows);
            picked = pick();
        }
    }
    // Nothing to take while rows are left: a placeholder whose rename is gone would hold the deletions of
    // the folders above it for ever.
    if (picked.first.empty() && !held_back && !rows.empty() && settle_lost_placeholders(rows) > 0) {
        rows_for_pick(rows);
        picked = pick();
    }
    if (picked.first.empty() && !held_back && worker) worker->next_due_ms = next_due;
    if (remaining) *remaining = pending_in(rows);
    return picked;
}

bool FilesDB::rows_for_pick(std::vector<QueueRow>& rows) {
    rows.clear();
    // When many rows have a change, one walk through the table costs less than a lookup for each of them.
    if (files_map_.size() > kWalkFrom && queue_index_.size() * kWalkShare > files_map_.size()) {
        for (const auto& [path, row] : files_map_)
            if (has_queue_work(row)) rows.emplace_back(&path, &row);
        if (rows.size() * 2 < queue_index_.size()) {  // mostly paths whose change is done: made anew
            queue_index_.clear();
            for (const auto& [path, row] : rows) queue_index_.insert(queue_index_.end(), *path);
        }
        return true;
    }
    for (auto it = queue_index_.begin(); it != queue_index_.end();) {
        auto found = files_map_.find(*it);
        if (found == files_map_.end() || !has_queue_work(found->second)) {
            it = queue_index_.erase(it);  // nothing for the queue any more
            continue;
        }
        rows.emplace_back(&found->first, &found->second);
        ++it;
    }
    return false;
}

size_t FilesDB::sweep_for_missed_rows(size_t count) {
    size_t missed = 0;
    auto it = files_map_.lower_bound(sweep_from_);
    for (size_t seen = 0; it != files_map_.end() && seen < count; ++it, ++seen) {
        if (!has_queue_work(it->second) || queue_index_.count(it->first)) continue;
        ++queue_index_misses;
        ++missed;
        LOG_HTTP(WARNING) << "The queue's index missed " << it->first;
        index_for_queue(it->first, it->second);
    }
    // Where the next stretch starts; after the last row, the first one again.
    sweep_from_ = it == files_map_.end() ? std::string() : it->first;
    return missed;
}

void FilesDB::drop_from_queue_index(const std::string& path) {
    std::lock_guard lock(files_mutex);
    queue_index_.erase(path);
}

void FilesDB::rebuild_queue_index() {
    queue_index_.clear();
    for (const auto& [path, row] : files_map_) index_for_queue(path, row);
}

int32_t FilesDB::pending_count() {
    std::lock_guard lock(files_mutex);
    std::vector<QueueRow> rows;
    rows_for_pick(rows);
    return pending_in(rows);
}

int32_t FilesDB::pending_in(const std::vector<QueueRow>& rows) {
    const int64_t now = now_seconds();
    int32_t count = 0;
    for (const auto& [path, row] : rows)
        if (row->sync_state == 1 || (row->dirty > 0 && now > row->dirty + 2)) ++count;
    return count;
}

int32_t FilesDB::queued_count() {
    std::lock_guard lock(files_mutex);
    std::vector<QueueRow> rows;
    rows_for_pick(rows);
    int32_t count = 0;
    // A rename's placeholder at the old path is sent with the rename's own row, not on its own.
    for (const auto& [path, row] : rows)
        if (row->sync_state == 1 || (row->dirty > 0 && !(row->operation == "rename_src"))) ++count;
    return count;
}

void FilesDB::op_processed(const std::string& path) {
    bool was_in_progress = false;
    {
        std::lock_guard lock(ops_in_progress_mutex);
        was_in_progress = ops_in_progress.erase(path) > 0;
    }
    if (was_in_progress && !path.empty()) {
        // A row held back behind this one may go now.
        if (auto worker = queue_worker; worker && worker->blocked.exchange(false)) worker->wake();
        queue::send_to_shell(*this, "progressProcessed", {{"path", path}});
    }
}

namespace {

std::pair<std::string, RepoObject> find_with_operation(FilesDB& db, const std::string& id,
                                                       const std::string& operation) {
    std::lock_guard lock(db.files_mutex);
    for (const auto& [path, row] : db.table_map("FILES"))
        if (row.id == id && row.operation == operation) return {path, row.unpack(path)};
    return {};
}

}  // namespace

std::pair<std::string, RepoObject> FilesDB::find_pending_rename(const std::string& id) {
    return find_with_operation(*this, id, "rename");
}

std::pair<std::string, RepoObject> FilesDB::find_rename_src(const std::string& id) {
    return find_with_operation(*this, id, "rename_src");
}

std::pair<std::string, RepoObject> FilesDB::find_rename_of(const std::string& id) {
    std::lock_guard lock(files_mutex);
    for (const auto& [path, row] : table_map("FILES"))
        if (row.id == id && is_pending_rename(row)) return {path, row.unpack(path)};
    return {};
}

void FilesDB::register_op(const std::string& key, std::atomic<bool>* flag) {
    std::lock_guard lock(cancel_flags_mutex);
    cancel_flags[key] = flag;
}

void FilesDB::unregister_op(const std::string& key) {
    std::lock_guard lock(cancel_flags_mutex);
    cancel_flags.erase(key);
}

bool FilesDB::cancel_op(const std::string& key) {
    std::lock_guard lock(cancel_flags_mutex);
    auto it = cancel_flags.find(key);
    if (it == cancel_flags.end()) return false;
    it->second->store(true);
    cancel_flags.erase(it);
    return true;
}

int FilesDB::persist_pending() {
    std::lock_guard lock(files_mutex);
    int written = 0;
    for (const auto& [path, row] : files_map_) {
        if (path == "/" || !has_pending_change(row)) continue;
        if (put(path, row.unpack(path), true).ok_or_log(path, "Saving pending changes")) ++written;
    }
    return written;
}

// ---- the worker

void FilesDB::set_queue_options(QueueOptions options) {
    if (queue_worker) return;  // a running worker keeps its options
    queue_worker = std::make_shared<QueueWorker>(std::move(options));
}

void FilesDB::start_worker() {
    // The worker runs whatever "syncMkdir" says: written files are only ever uploaded by it.
    if (!queue_worker) queue_worker = std::make_shared<QueueWorker>(QueueOptions{});
    if (queue_worker->thread.joinable()) return;
    set_sync_handlers(
        {[this](RepoObject& row, const std::string& path) {
             Connection* conn = connection();
             return conn ? queue::create_remote_folder(*this, *conn, row, path) : RemoteMkdir::done;
         },
         [this](const RepoObject& row, const std::string& path) { return op_process_unlink(row, path); }});
    worker_running = true;
    // Backends that send each request on a connection of their own take several uploads at once.
    const bool concurrent = dynamic_cast<HTTPConnection*>(connection()) != nullptr;
    queue_worker->concurrent = concurrent;
    queue_worker->thread = std::thread([this] { op_worker(); });
    if (concurrent)
        for (int i = 1; i < kQueueWorkers; ++i) queue_worker->helpers.emplace_back([this] { op_worker(); });
}

void FilesDB::stop_worker() {
    if (auto worker = queue_worker) worker->stop();
}

namespace {

bool skipped_name(const RepoObject& row, const std::string& path) {
    if (path == "/") return true;
    const std::string name = queue::name_of(path);
    if (name == "Thumbs.db" || name == ".DS_Store" || name == ".fseventsd" || name == "fseventsd-uuid")
        return true;
    if (name.find(".laccdb") != std::string::npos) return true;
    return row.isdir && queue::is_temp_id(row.id) &&
           (name.find(".xlsx.") != std::string::npos || name.find(".docx.") != std::string::npos ||
            name.find(".pptx.") != std::string::npos);
}

std::string status_word(const RepoObject& row) {
    if (row.sync_state == 1) return "Downloading";
    if (FilesDB::is_unlink_op(row.operation)) return "Deleting";
    if (row.operation == "rename" || starts_with(row.operation, "rename_from")) return "Renaming";
    return "Uploading";
}

}  // namespace

void FilesDB::op_worker() {
    auto worker = queue_worker;
    if (!worker->pause(worker->options.first_delay)) return;
    while (!worker->stop_requested()) {
        if (!worker_running) {
            if (!worker->pause(std::chrono::seconds(1))) return;
            continue;
        }
        const uint64_t seen = worker->wake_count();
        if (process_next()) continue;
        // Nothing due: sleep until the earliest waiting row is (or a row in progress is released).
        auto wait = worker->options.idle_pause;
        const int64_t due = worker->next_due_ms.load();
        if (due != INT64_MAX)
            wait = std::clamp(std::chrono::milliseconds(due - now_ms()), std::chrono::milliseconds(1), wait);
        if (!worker->pause_since(seen, wait)) return;
    }
}

bool FilesDB::process_next() {
    // What the last run moved aside for a rename and left there goes back (or away) first.
    if (Connection* conn = connection(); conn && !cleared_names_recovered.exchange(true))
        queue::recover_cleared_names(*this, *conn);
    int32_t remaining = 0;
    auto [path, row] = next_op(&remaining);
    if (path.empty()) {
        bool idle = false;
        // Up to date only once no row is left to send, due or not.
        if (queue_active == 1 && queued_count() == 0) {
            std::lock_guard lock(ops_in_progress_mutex);
            idle = ops_in_progress.empty();
            if (idle) queue_active = 0;
        }
        if (idle) {
            queue::tell_ui(*this, "CORVIMOUNT_INACTIVE");
            queue::tell_ui(*this, "CORVIMOUNT_STATUS:Up to date");
            queue::send_to_shell(*this, "progressItemsRemaining", {{"itemsRemaining", 0}});
        }
        op_processed(path);
        return false;
    }

    const std::string word = status_word(row);
    queue::send_to_shell(*this, "progressProcessing", {{"path", path}, {"operation", word}});

    const bool skippable = row.operation == "write" || row.operation == "unlink" || row.operation.empty();
    if (skippable && skipped_name(row, path)) {
        if (row.operation == "unlink") {
            remove(path, "FILES");
        } else {
            std::lock_guard lock(files_mutex);
            FileLookup now = get(path);
            if (now.found) {
                now.object.dirty = 0;
                now.object.operation.clear();
                if (now.object.sync_state == 1) now.object.sync_state = 0;  // never fetched either
                put(path, now.object, true).ok_or_log(path, "Skipping");
            }
        }
        op_processed(path);
        return true;
    }

    if (queue_active == 0) {
        queue_active = 1;
        queue::tell_ui(*this, "CORVIMOUNT_ACTIVE");
    }
    queue::send_to_shell(*this, "progressItemsRemaining", {{"itemsRemaining", remaining}});
    queue::tell_ui(*this, "CORVIMOUNT_STATUS:" + word + " " + queue::name_of(path) + " (" +
                              std::to_string(remaining) + " items remaining)");

    try {
        if (row.sync_state == 1 && row.operation.empty()) {
            queue::send_to_shell(*this, "progressItemsRemaining", {{"itemsRemaining", remaining}});
            op_process_download(row, path);
        } else if (is_unlink_op(row.operation) && row.deleted == 1) {
            op_process_unlink(row, path);
        } else if (row.operation == "write" && row.isdir && row.size == 0) {
            op_process_mkdir(row, path);
        } else if (row.operation == "write") {
            op_process_upload(row, path);
        } else if (row.operation == "rename" || starts_with(row.operation, "rename_from")) {
            op_process_rename(row, path, row, std::string());
        } else {
            // Nothing here knows how to carry this row out: keep it as it is, but out of the way.
            LOG_HTTP(WARNING) << "No handler for " << path << " (operation '" << row.operation
                              << "', sync state " << row.sync_state << ")";
            queue::give_up(*this, path, word, ConnectionResult::FAILED);
        }
    } catch (const std::exception& e) {
        LOG_HTTP(ERROR) << word << " " << path << " raised: " << e.what();
        queue::give_up(*this, path, word, ConnectionResult::FAILED);
    }
    op_processed(path);
    return true;
}

}  // namespace orvo
