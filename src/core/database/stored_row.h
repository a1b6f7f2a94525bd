// StoredRow: the form a RepoObject takes in the in-memory tables. A million known entries are held in
// memory, so the row keeps only what the map's key does not already say, in as few bytes as it can:
//   - its path and name are the key's (the whole key and its last component); a row whose path or name
//     differs from that keeps its own, out of line;
//   - each string is one pointer, null when empty (most of them are: operation, cache file, etag, download
//     address), its characters in one allocation after a use count and a length; the rows of one folder
//     share their parent id's;
//   - the flags (isdir, symlink, deleted, sync_state) are a byte each.
// pack() and unpack() convert whole records; every field keeps the RepoObject's name, so code that reads or
// sets one field of a row in the map reads as it would on a RepoObject.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "common/records.h"

namespace orvo {

// A string in one pointer: null when empty, else one allocation holding a use count, the length and the
// characters. The text never changes once made: a copy shares it (rows of one folder share their parent's
// id), and an assignment makes a new one.
class PackedString {
  public:
    PackedString() = default;
    explicit PackedString(std::string_view s) { assign(s); }
    PackedString(const PackedString& o) : block_(o.block_) { hold(); }
    PackedString(PackedString&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
    PackedString& operator=(const PackedString& o) {
        PackedString copy(o);
        std::swap(block_, copy.block_);
        return *this;
    }
    PackedString& operator=(PackedString&& o) noexcept {
        std::swap(block_, o.block_);
        return *this;
    }
    ~PackedString() { drop(); }
    PackedString& operator=(std::string_view s) {
        assign(s);
        return *this;
    }
    PackedString& operator=(const std::string& s) { return *this = std::string_view(s); }
    PackedString& operator=(const char* s) { return *this = std::string_view(s); }

    std::string_view view() const {
        if (!block_) return {};
        uint32_t n;
        std::memcpy(&n, block_ + kSizeAt, sizeof n);
        return {block_ + kTextAt, n};
    }
    std::string str() const { return std::string(view()); }
    operator std::string() const { return str(); }  // NOLINT: reads like the std::string it stands for
    bool empty() const { return !block_; }
    size_t size() const { return view().size(); }
    void clear() { drop(); }
    std::string substr(size_t pos, size_t n = std::string::npos) const { return str().substr(pos, n); }
    bool operator==(std::string_view s) const { return view() == s; }
    bool operator==(const PackedString& o) const { return block_ == o.block_ || view() == o.view(); }

  private:
    static constexpr size_t kSizeAt = sizeof(std::atomic<uint32_t>);
    static constexpr size_t kTextAt = kSizeAt + sizeof(uint32_t);
    std::atomic<uint32_t>& uses() const {
        return *std::launder(reinterpret_cast<std::atomic<uint32_t>*>(block_));
    }
    void assign(std::string_view s);
    void hold() {
        if (block_) uses().fetch_add(1, std::memory_order_relaxed);
    }
    void drop();
    char* block_ = nullptr;  // owned with the other holders of the same text (see drop)
};

class StoredRow {
  public:
    StoredRow() = default;
    // The record as kept under key (its path and name are left out when the key says them).
    // sibling: a row near it in the table, whose parent id it shares when it is the same.
    static StoredRow pack(const std::string& key, const RepoObject& r, const StoredRow* sibling = nullptr);
    // The whole record again.
    RepoObject unpack(const std::string& key) const;
    // The row's path and name, as unpack gives them.
    std::string path(const std::string& key) const;
    std::string name(const std::string& key) const;
    // The row now lives under another key with the same last component (a folder above it was renamed),
    // and its path is that key.
    void path_is_key() {
        if (odd_) odd_->path.reset();
        drop_odd_if_empty();
    }

    PackedString id;
    PackedString parent_id;
    PackedString download_url;
    PackedString etag;
    PackedString operation;
    PackedString cache_file;
    int64_t size = 0;
    int64_t dirty = 0;
    int64_t last_poll = 0;
    int64_t cached_size = 0;
    int64_t mtime = 0;
    int64_t atime = 0;
    int32_t permissions = 0;
    int8_t isdir = 0;
    int8_t symlink = 0;
    int8_t deleted = 0;
    int8_t sync_state = 0;

  private:
    // A path or a name the key does not say (each null when the key's is right).
    struct Odd {
        std::unique_ptr<std::string> path;
        std::unique_ptr<std::string> name;
    };
    void drop_odd_if_empty() {
        if (odd_ && !odd_->path && !odd_->name) odd_.reset();
    }
    std::unique_ptr<Odd> odd_;

  public:
    StoredRow(const StoredRow& o);
    StoredRow& operator=(const StoredRow& o);
    StoredRow(StoredRow&&) noexcept = default;
    StoredRow& operator=(StoredRow&&) noexcept = default;
};

}  // namespace orvo
