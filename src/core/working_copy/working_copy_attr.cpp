// WorkingCopy: attributes (getattr), folder listings (readdir) and volume statistics (statfs), answered from
// the metadata tables alone. statfs refreshes the account's quota in the background once one is stored; the
// first request without a stored quota asks the backend on the caller's thread, without holding stats_mutex.
#include <cerrno>

#include "common/helpers.h"
#include "common/nativity.h"
#include "common/thread_pool.h"
#include "connections/connection.h"
#include "core/database/files_db.h"
#include "core/working_copy/working_copy.h"

namespace orvo {

namespace {

// Together these cap the volume at 10240 * 2^30 = 10,995,116,277,760 bytes, the size shown when no
// total is known.
constexpr uint64_t kBlockSize = 10240;
constexpr uint64_t kMaxBlocks = uint64_t{1} << 30;

}  // namespace

// A stream path is split at its first colon: "/a/b.txt:com.corvimount.objectID" looks up the row
// of "/a/b.txt" and then replaces size and mtime with the stream's own. An unknown stream gives
// -ENOENT even though its file exists.
int WorkingCopy::getattr_(const std::string& path, fuse_stat& st) {
    st = fuse_stat{};
    std::string entry = path;
    std::string stream;
    if (is_stream_name(path)) {
        auto colon = path.find(':');
        entry = path.substr(0, colon);
        stream = path.substr(colon + 1);
    }
    const std::string name = basename(entry);
    std::string lookup = entry == "/" ? std::string() : entry;
    // A file that itself carries the prefix is answered from its parent folder's row, and only if
    // that is missing from its own. The mode test below checks the name again, so the folder's row
    // still shows as a plain file.
    if (starts_with(name, "com.corvimount.")) lookup = parent_of(entry);
    FileLookup found = files_db_->get(lookup);
    if (!found.found) found = files_db_->get(entry);
    const RepoObject& row = found.object;
    // A size of -1 marks a row that counts as absent, like a deleted one.
    if (!found.found || row.size == -1 || row.deleted) return -ENOENT;

    st.size = row.size;
    st.mtime = st.ctime = row.mtime;
    if (starts_with(stream, kObjectIdStream)) {
        // Until the row has an id from the server there is nothing to show, so the stream does not
        // exist yet.
        if (is_temp_upload_name(row.id)) return -ENOENT;
        st.size = static_cast<int64_t>(row.id.size());
        st.mtime = now();
    } else if (starts_with(stream, kIconStream)) {
        st.size = 1;
        st.mtime = now();
    } else if (!stream.empty()) {
        return -ENOENT;
    }
    // An atime of 0 means none was recorded. The fallback is the row's mtime, not the current time
    // a stream got above.
    st.atime = row.atime ? row.atime : row.mtime;
    const uint16_t perms = static_cast<uint16_t>(row.permissions & 07777);
    if (row.isdir == 1 && !starts_with(name, "com.corvimount")) {
        st.mode = kModeDir | perms;
        st.nlink = 10000;
    } else {
        st.mode = kModeFile | perms;
        st.nlink = 1;
    }
    st.dev = 0;
    st.ino = 1;
    return 0;
}

int WorkingCopy::readdir_(const std::string& path, void* buf, fuse_fill_dir_t filler, int64_t offset,
                          fuse_file_info& fi) {
    auto handle = dir_handle(fi.fh);
    if (!handle) return -EBADF;
    std::lock_guard lock(handle->mutex);
    // The caller's offset wins over the stored position. If entry 3 did not fit, position is
    // already 4, but the next call passes 3, the offset given with entry 2, and entry 3 is offered
    // again.
    if (offset != handle->position) handle->position = offset;
    // The root's children are the paths below "/"; every other folder is its own prefix.
    const std::string folder = (path.empty() || path == "/") ? std::string("/") : path;
    // Only offset 0 loads the listing. Later calls go on in the same snapshot, so indexes keep
    // their meaning while the folder changes.
    if (offset == 0) {
        auto listing = files_db_->load_dir(folder);
        if (!listing.first) listing = files_db_->load_dir(folder);
        handle->has_snapshot = listing.first;
        handle->entries = listing.first ? std::move(listing.second) : std::vector<RepoObject>{};
    }
    const bool hide_ui_folder = folder == "/" && ui_disabled.load() == 0;
    while (handle->has_snapshot && handle->position >= 0 &&
           handle->position < static_cast<int64_t>(handle->entries.size())) {
        const RepoObject& e = handle->entries[static_cast<size_t>(handle->position)];
        fuse_stat st{};
        st.ino = 1;
        const uint16_t perms = static_cast<uint16_t>(e.permissions & 07777);
        st.mode = static_cast<uint16_t>((e.isdir ? kModeDir : kModeFile) | perms);
        st.nlink = e.isdir ? 100 : 1;
        st.size = e.size;
        st.atime = st.mtime = st.ctime = e.mtime;
        // Advanced before the filler call, because the offset passed with an entry is that of the
        // one after it. A hidden entry uses up its index too.
        ++handle->position;
        if (hide_ui_folder && e.name == ".corvimount") continue;
        if (filler(buf, e.name.c_str(), &st, handle->position) != 0) break;
    }
    return 0;
}

int64_t WorkingCopy::volume_bytes() const {
    const auto quota = files_db_->get_quota();
    const uint64_t most = kMaxBlocks * kBlockSize;
    // A first value of -1 means that no quota is stored, a negative second one that the total is
    // unknown.
    if (quota.first == -1 || quota.second < 0) return static_cast<int64_t>(most);
    return static_cast<int64_t>(std::min<uint64_t>(most, static_cast<uint64_t>(quota.second)));
}

int WorkingCopy::statfs_(const std::string& path, fuse_statvfs& out) {
    (void)path;
    std::unique_lock<std::mutex> lock(stats_mutex);
    stats_mutex.assert_held();  // dropped only around the quota request below, which touches no guarded field
    // A stats_time of 0 means nothing was computed yet. Figures stored at 1000 are reused through
    // 1179 and computed again from 1180.
    if (stats_time != 0 && now() < stats_time + 180) {
        out = volume_stats;
        return 0;
    }
    fuse_statvfs s{};
    s.f_frsize = kBlockSize;
    s.f_blocks = s.f_bfree = s.f_bavail = kMaxBlocks;
    Connection* conn = connection();
    if (conn && conn->authorized.load()) {
        try {
            auto quota = files_db_->get_quota();
            if (quota.first == -1) {
                // Nothing stored yet: ask now, on this thread but outside the lock, one thread at a time;
                // the others answer with the defaults meanwhile.
                if (!quota_fetching_.exchange(true)) {
                    lock.unlock();
                    try {
                        quota = conn->quota();
                        if (quota.first != -1) files_db_->set_quota(quota);
                    } catch (...) {
                        // Caught here rather than by the outer handler, so that the flag is
                        // cleared and the lock retaken before the shared fields are written.
                        quota = {-1, -1};
                    }
                    quota_fetching_ = false;
                    lock.lock();
                }
            } else if (!quota_task_.valid() ||
                       quota_task_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                FilesDB* db = files_db_;
                // The task captures the two pointers and not this, so both objects must outlive
                // it.
                quota_task_ = global_pool().enqueue([conn, db] {
                    try {
                        auto fresh = conn->quota();
                        if (fresh.first != -1) db->set_quota(fresh);
                    } catch (...) {
                        // the next refresh asks again
                    }
                });
            }
            if (quota.first != -1) {
                if (quota.second >= 0)
                    s.f_blocks =
                        std::min<uint64_t>(s.f_blocks, static_cast<uint64_t>(quota.second) / kBlockSize);
                // A negative free count becomes 0 before the cast, which would otherwise turn it
                // into a huge number. Division rounds down: 25000 free bytes show as 2 blocks.
                uint64_t free_blocks = static_cast<uint64_t>(std::max<int64_t>(quota.first, 0)) / kBlockSize;
                s.f_bfree = s.f_bavail = std::min<uint64_t>(s.f_bfree, free_blocks);
            }
        } catch (...) {
            // the statistics keep what was set so far
        }
    }
    volume_stats = s;
    stats_time = now();
    out = volume_stats;
    return 0;
}

}  // namespace orvo
