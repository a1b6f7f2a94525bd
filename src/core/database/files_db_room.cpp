// FilesDB: room in the cache for new content. The cache shares its disk with the database, so a write into
// the cache never takes the last free bytes the database needs for its rows: cached copies that can be
// fetched again make way first, and a write that still finds no room is refused (ENOSPC) at once, with a UI
// line that says why, instead of filling the disk or waiting for room that may never come. The cache's
// limit governs the copies that can be fetched again: a full cache drops them for a write, and changes not
// sent yet take it past the limit (never past the disk's reserve); a copy fetched for a read is not kept in
// a full cache.
//
// Not here: the monitor's periodic eviction (files_db_cache.cpp), which also keeps twice the reserve free.
#include <sqlite3.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "common/log.h"
#include "connections/connection.h"
#include "core/database/files_db.h"
#include "core/database/files_db_sql.h"

namespace orvo {

namespace {

// How long the UI hears nothing more about a file refused for want of room (ms).
constexpr int64_t kRoomToldEvery_ms = 30'000;
// How long "past the limit, nothing to drop" holds at most (a copy dropped or deleted by another way
// brings the total down unseen).
constexpr int64_t kSpentFor_ms = 5'000;

std::string in_mib(int64_t bytes) { return std::to_string((bytes + (1 << 19)) >> 20) + " MiB"; }

}  // namespace

int64_t FilesDB::free_disk() const {
    if (options_.free_disk) return options_.free_disk();
    struct statvfs st {};
    if (::statvfs(data_dir_.c_str(), &st) != 0) return INT64_MAX;
    const unsigned long long bytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
    return bytes > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
}

int64_t FilesDB::counted_total() {
    std::lock_guard lock(files_mutex);
    // A streamed file's copy is kept only until the server confirms it: the limit does not hold it (it
    // exceeds the limit by design), though its bytes take disk.
    SqlStmt st(
        *this,
        "select sum(cached_size) from files where operation is null or operation <> 'write_streaming'");
    return st.step() == SQLITE_ROW ? st.int64(0) : 0;
}

FilesDB::Room FilesDB::make_room(int64_t bytes, bool counted) {
    Connection* conn = connection();
    const int64_t limit = counted && conn ? conn->max_cache_size() : INT64_MAX;
    const int64_t reserve = options_.disk_reserve;
    auto disk_ok = [&] { return free_disk() - bytes >= reserve; };
    // Past the limit with nothing left to drop (a big copy whose unsent bytes fill the cache): the same
    // answer holds until a copy becomes one that may go or the limit changes (or, for copies that went
    // another way, a few seconds passed), and no write pays for counting and scanning the whole table.
    const uint64_t seen = evictable_seq_.load();
    if (limit != INT64_MAX && nothing_to_drop(limit, seen) && disk_ok()) return Room::cache_full;
    // The memo of the total answers the common case; the total is counted again before anything goes.
    if (disk_ok() && (limit == INT64_MAX || sum_cached() + bytes <= limit)) return Room::ok;
    ++room_scans;
    const int64_t total = limit == INT64_MAX ? 0 : counted_total();
    auto cache_ok = [&](int64_t dropped) { return limit == INT64_MAX || total - dropped + bytes <= limit; };
    if (!disk_ok() || !cache_ok(0)) {
        const int dropped = drop_copies([&](int64_t d) { return disk_ok() && cache_ok(d); });
        if (dropped > 0) LOG_INFO_(INFO) << "Made room in the cache: " << dropped << " cached copies dropped";
    }
    if (!disk_ok()) return Room::disk_full;
    if (limit != INT64_MAX && counted_total() + bytes > limit) {
        // Every copy that could go went (drop_copies goes through them all when none is enough).
        std::lock_guard lock(room_mutex_);
        spent_ = SpentRoom{limit, seen, now_ms()};
        return Room::cache_full;
    }
    return Room::ok;
}

bool FilesDB::nothing_to_drop(int64_t limit, uint64_t seen) {
    std::lock_guard lock(room_mutex_);
    return spent_ && spent_->limit == limit && spent_->seq == seen && now_ms() - spent_->at_ms < kSpentFor_ms;
}

void FilesDB::note_evictable(const RepoObject& row) {
    if (row.sync_state == 0 && row.dirty == 0 && row.operation.empty() && !row.cache_file.empty())
        ++evictable_seq_;
}

int FilesDB::room_for_change(const std::string& path, int64_t bytes, bool counted) {
    // The limit governs copies that can be fetched again: they make way first, and changes not sent yet
    // may take the cache past it while the disk keeps its reserve.
    const Room room = make_room(bytes, counted);
    if (room == Room::ok || room == Room::cache_full) return 0;
    const int64_t now = now_ms();
    {
        std::lock_guard lock(room_mutex_);
        auto [it, first] = room_told_.try_emplace(path, now);
        if (!first && now >= it->second && now - it->second < kRoomToldEvery_ms) return -ENOSPC;
        it->second = now;
        if (room_told_.size() > 1000) room_told_.clear();  // a bound; the oldest news is no news
    }
    const std::string why = "the disk of the drive's cache is full (" + in_mib(free_disk()) + " free, " +
                            in_mib(options_.disk_reserve) + " kept for the drive's database)";
    LOG_INFO_(WARNING) << path << " was not written: " << why;
    if (options_.tell_ui)
        options_.tell_ui("CORVIMOUNT_BACKGROUND_MESSAGE:" + path + " - not written: " + why);
    return -ENOSPC;
}

}  // namespace orvo
