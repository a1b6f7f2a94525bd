// What an upload sends, recorded before it goes: its size and, where the service keeps the time it is sent,
// that time, else a SHA-256 of its content. A process killed after the service stored the file but before
// the answer was recorded then still knows that version as its own at the next start: its upload is not
// sent again, and a deletion of the file deletes it instead of keeping it as another client's. The records
// live in the SETTINGS table under "sent:" and the drive path, and go once the outcome is recorded.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "common/hashes.h"
#include "common/log.h"
#include "connections/connection.h"
#include "core/database/files_db.h"
#include "core/queue/files_db_queue.h"
#include "core/queue/files_db_rules.h"

namespace orvo {
namespace queue {

namespace {

std::string sent_key(const std::string& path) { return "sent:" + path; }

constexpr int64_t kPiece = 1 << 20;

// SHA-256 of the first size bytes of the cache file; "" when it holds fewer.
std::string hash_of_cache(FilesDB& db, const std::string& cache_file, int64_t size) {
    if (cache_file.empty()) return {};
    const int fd = ::open(db.full_cache_path(cache_file).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    SHA256 hash;
    std::vector<char> piece(static_cast<size_t>(std::min<int64_t>(kPiece, std::max<int64_t>(size, 1))));
    int64_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::pread(fd, piece.data(), static_cast<size_t>(std::min<int64_t>(kPiece, size - done)), done);
        if (n <= 0) break;
        hash.update(piece.data(), static_cast<uint64_t>(n));
        done += n;
    }
    ::close(fd);
    return done == size ? hash.hex_digest() : std::string();
}

// SHA-256 of the server's file; "" when it cannot be read whole.
std::string hash_on_server(Connection& conn, const std::string& path, const RepoObject& there) {
    SHA256 hash;
    std::vector<char> piece(static_cast<size_t>(std::min<int64_t>(kPiece, std::max<int64_t>(there.size, 1))));
    int failures = 0;
    for (int64_t offset = 0; offset < there.size;) {
        const int64_t length = std::min<int64_t>(kPiece, there.size - offset);
        int32_t delivered = 0;
        conn.sleep_for_rate();
        const ConnectionResult got =
            conn.download(path, there.id, piece.data(), static_cast<uint64_t>(offset),
                          static_cast<uint64_t>(length), static_cast<uint64_t>(there.size), &delivered);
        if (!got.ok() || delivered <= 0 || delivered > length) {
            if (++failures >= 3) {
                conn.close(path);
                return {};
            }
            continue;
        }
        hash.update(piece.data(), static_cast<uint64_t>(delivered));
        offset += delivered;
    }
    conn.close(path);
    return hash.hex_digest();
}

}  // namespace

std::string hash_of_content(FilesDB& db, const RepoObject& row) {
    return hash_of_cache(db, row.cache_file, row.cached_size);
}

bool record_sending(FilesDB& db, Connection& conn, const std::string& path, const RepoObject& row) {
    SentVersion sent;
    sent.size = row.cached_size;
    sent.mtime = row.mtime;
    if (!conn.preserves_mtime.load()) {
        sent.hash = hash_of_cache(db, row.cache_file, sent.size);
        if (sent.hash.empty()) return false;  // the content is not all here: nothing to know it by
    }
    std::ostringstream value;
    value << sent.size << ' ' << sent.mtime << ' ' << (sent.hash.empty() ? "-" : sent.hash);
    return db.put_setting(sent_key(path), value.str());
}

std::optional<SentVersion> sent_version(FilesDB& db, const std::string& path) {
    const std::string value = db.get_setting(sent_key(path));
    if (value.empty()) return std::nullopt;
    std::istringstream in(value);
    SentVersion sent;
    std::string hash;
    if (!(in >> sent.size >> sent.mtime >> hash)) return std::nullopt;
    if (hash != "-") sent.hash = hash;
    return sent;
}

void forget_sent(FilesDB& db, const std::string& path) {
    if (!db.put_setting(sent_key(path), ""))
        LOG_HTTP(WARNING) << "The record of what was sent to " << path << " stays";
}

bool is_sent_version(Connection& conn, const std::string& path, const RepoObject& there,
                     const SentVersion& sent) {
    if (there.isdir || there.size != sent.size) return false;
    if (sent.hash.empty()) return conn.preserves_mtime.load() && there.mtime == sent.mtime;
    return hash_on_server(conn, path, there) == sent.hash;
}

bool own_version_deleted(FilesDB& db, Connection& conn, const std::string& path, RepoObject& row) {
    const std::string target = db.deletion_target(path, row);
    const std::optional<SentVersion> sent = sent_version(db, target);
    if (!sent) return false;
    const std::string parent = parent_of(target);
    std::vector<RepoObject> entries;
    conn.sleep_for_rate();
    if (!conn.list_entries(parent, folder_id(db, parent), entries).ok()) return false;
    const std::string name = name_of(target);
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const RepoObject& e) { return !e.isdir && same_name(conn, e.name, name); });
    if (it == entries.end() || it->etag == row.etag || !is_sent_version(conn, target, *it, *sent))
        return false;
    LOG_HTTP(WARNING) << "The version of " << target << " on the server is the one sent from here before the "
                      << "last run ended: it is deleted";
    row.etag = it->etag;
    if (!it->id.empty() && conn.uses_ids.load() && row.id != it->id) row.id = it->id;
    std::lock_guard lock(db.files_mutex);
    FileLookup now = db.get(path);
    if (now.found && now.object.operation == row.operation) {
        now.object.etag = row.etag;
        now.object.id = row.id;
        (void)db.put(path, now.object, true).ok_or_log(path, "Deleting");
    }
    return true;
}

}  // namespace queue
}  // namespace orvo
