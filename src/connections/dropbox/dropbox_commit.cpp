// Dropbox: telling whether an upload commit whose answer was lost took place, by the file's content hash.
#include <algorithm>
#include <optional>
#include <string>

#include "common/hashes.h"
#include "common/log.h"
#include "connections/dropbox/dropbox_connection.h"

namespace orvo {

// Hashes the local file block by block, hashes the joined raw digests, and accepts the service's
// entry for the path only if its hash is the same; a failed request, malformed reply or short read
// yields no entry, leaving the commit unconfirmed.
std::string DropboxConnection::content_hash(const CacheFD& file) {
    constexpr int64_t kBlock = 4 * 1024 * 1024;
    const int64_t size = file.get_size();
    std::string block, blocks;
    for (int64_t at = 0; at < size; at += kBlock) {
        // The last block may be short: 9 MiB is read as 4, 4 and 1 MiB, so three 32-byte digests
        // go into the final hash.
        const int64_t n = std::min(kBlock, size - at);
        block.resize(static_cast<size_t>(n));
        if (file.pread(block.data(), static_cast<uint64_t>(n), at) != n) return {};
        blocks += sha256_raw(block);
    }
    return sha256_hex(blocks);
}

std::optional<RepoObject> DropboxConnection::committed_entry(const std::string& remote,
                                                             const std::shared_ptr<CacheFD>& file) {
    HTTPConnectionRequest req(std::string(kApi) + "/2/files/get_metadata");
    req.method = "POST";
    req.json = nlohmann::json{{"path", remote}};
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    if (!resp.success) return std::nullopt;
    const nlohmann::json entry = nlohmann::json::parse(resp.body, nullptr, false);
    if (!entry.is_object() || !entry.value("content_hash", nlohmann::json()).is_string()) return std::nullopt;
    auto o = ro_from_json(entry);
    // Comparing sizes first spares reading the whole file when the entry cannot match.
    if (!o || o->isdir || static_cast<int64_t>(o->size) != file->get_size()) return std::nullopt;
    const std::string local = content_hash(*file);
    // An empty hash means a failed read, so it must never count as a match.
    if (local.empty() || entry["content_hash"].get<std::string>() != local) return std::nullopt;
    return o;
}

}  // namespace orvo
