// The packed form of the in-memory tables' rows (see stored_row.h).
#include "core/database/stored_row.h"

#include <utility>

namespace orvo {

namespace {

// Gives the text after the last slash: "/docs/a.txt" yields "a.txt", a key without a slash yields
// itself, and one ending in a slash yields an empty name. The result points into path and must not
// outlive it.
std::string_view stored_row_last_component(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Precondition: s must not point into this string's own text, which drop may free before it is
// copied. Other holders keep the old text.
void PackedString::assign(std::string_view s) {
    drop();
    if (s.empty()) return;
    const auto n = static_cast<uint32_t>(s.size());
    // With a four-byte counter, "abc" takes 11 bytes: count at 0, length at 4, characters from 8,
    // with no terminator.
    auto block = std::make_unique_for_overwrite<char[]>(kTextAt + s.size());
    new (block.get()) std::atomic<uint32_t>(1);
    std::memcpy(block.get() + kSizeAt, &n, sizeof n);
    std::memcpy(block.get() + kTextAt, s.data(), s.size());
    block_ = block.release();
}

void PackedString::drop() {
    if (!block_) return;
    // Clearing the pointer first makes a second drop do nothing.
    char* block = std::exchange(block_, nullptr);
    // fetch_sub returns the count before the decrement, so 1 means no holder is left; acq_rel
    // makes the other threads' earlier use of the text happen before it is freed.
    if (std::launder(reinterpret_cast<std::atomic<uint32_t>*>(block))
            ->fetch_sub(1, std::memory_order_acq_rel) == 1)
        std::unique_ptr<char[]> last(block);  // the last holder frees the text
}

// Written out because odd_ is a unique_ptr and cannot be copied. A new field must be added here
// too, or copies silently lose it.
StoredRow::StoredRow(const StoredRow& o)
    : id(o.id),
      parent_id(o.parent_id),
      download_url(o.download_url),
      etag(o.etag),
      operation(o.operation),
      cache_file(o.cache_file),
      size(o.size),
      dirty(o.dirty),
      last_poll(o.last_poll),
      cached_size(o.cached_size),
      mtime(o.mtime),
      atime(o.atime),
      permissions(o.permissions),
      isdir(o.isdir),
      symlink(o.symlink),
      deleted(o.deleted),
      sync_state(o.sync_state) {
    if (o.odd_) {
        odd_ = std::make_unique<Odd>();
        if (o.odd_->path) odd_->path = std::make_unique<std::string>(*o.odd_->path);
        if (o.odd_->name) odd_->name = std::make_unique<std::string>(*o.odd_->name);
    }
}

StoredRow& StoredRow::operator=(const StoredRow& o) {
    // The copy is completed before the move, so a failed allocation leaves this row unchanged.
    if (this != &o) *this = StoredRow(o);
    return *this;
}

StoredRow StoredRow::pack(const std::string& key, const RepoObject& r, const StoredRow* sibling) {
    StoredRow s;
    s.id = r.id;
    // Equal text is taken from the sibling's block, which raises its use count instead of
    // allocating again.
    if (sibling && sibling->parent_id == r.parent_id)
        s.parent_id = sibling->parent_id;
    else
        s.parent_id = r.parent_id;
    s.download_url = r.download_url;
    s.etag = r.etag;
    s.operation = r.operation;
    s.cache_file = r.cache_file;
    s.size = r.size;
    s.dirty = r.dirty;
    s.last_poll = r.last_poll;
    s.cached_size = r.cached_size;
    s.mtime = r.mtime;
    s.atime = r.atime;
    s.permissions = r.permissions;
    // The flags must fit in -128 to 127 to survive the narrowing.
    s.isdir = static_cast<int8_t>(r.isdir);
    s.symlink = static_cast<int8_t>(r.symlink);
    s.deleted = static_cast<int8_t>(r.deleted);
    s.sync_state = static_cast<int8_t>(r.sync_state);
    // Under key "/docs/a.txt", a record named "A.txt" with that same path stores just its name out
    // of line.
    const bool own_path = r.path != key;
    const bool own_name = r.name != stored_row_last_component(key);
    if (own_path || own_name) {
        s.odd_ = std::make_unique<Odd>();
        if (own_path) s.odd_->path = std::make_unique<std::string>(r.path);
        if (own_name) s.odd_->name = std::make_unique<std::string>(r.name);
    }
    return s;
}

std::string StoredRow::path(const std::string& key) const { return odd_ && odd_->path ? *odd_->path : key; }

std::string StoredRow::name(const std::string& key) const {
    return odd_ && odd_->name ? *odd_->name : std::string(stored_row_last_component(key));
}

// Needs the key the row is stored under now, since an omitted path or name is rebuilt from it.
RepoObject StoredRow::unpack(const std::string& key) const {
    RepoObject r;
    r.name = name(key);
    r.id = id;
    r.parent_id = parent_id;
    r.download_url = download_url;
    r.etag = etag;
    r.mtime = mtime;
    r.atime = atime;
    r.size = size;
    r.isdir = isdir;
    r.symlink = symlink;
    r.deleted = deleted;
    r.sync_state = sync_state;
    r.permissions = permissions;
    r.operation = operation;
    r.dirty = dirty;
    r.last_poll = last_poll;
    r.cache_file = cache_file;
    r.cached_size = cached_size;
    r.path = path(key);
    return r;
}

}  // namespace orvo
