// The mount bridge's event handlers over the FUSE-style operation table (see kvfs_handlers.h).
#include "mount/kvfs_handlers.h"

#include <fcntl.h>

#include <cwctype>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/helpers.h"

namespace orvo {

using kvfs::EKVFSError;
using kvfs::KvFsFileInfo;
using kvfs::KvfsFileSystem;
using kvfs::KvFsHandleInfo;

// ------------------------------------------------------------------------- state and helpers

void UnmountEvent::set() {
    {
        // The lock ends before the notification, so that a woken waiter does not run straight into
        // a mutex still held here.
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    cv_.notify_all();
}
// A waiter woken by set() that has not yet looked at set_ goes back to waiting if reset() gets the
// lock first.
void UnmountEvent::reset() {
    std::lock_guard lock(mutex_);
    set_ = false;
}
void UnmountEvent::wait() {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping and after each wake-up: an event already set returns
    // at once, and a spurious wake-up is ignored.
    cv_.wait(lock, [&] { return set_; });
}
// True when the event is set, also when that happens just at the end of the time; false when the
// time ran out with it still unset.
bool UnmountEvent::wait_for(uint32_t timeout_ms) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return set_; });
}
bool UnmountEvent::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

// Made at the first call and shared by the whole process; C++ makes this first construction safe
// between threads.
BridgeState& bridge() {
    static BridgeState state;
    return state;
}

kvfs::KvfsFileSystem& file_system() {
    static kvfs::KvfsFileSystem fs;
    return fs;
}

// The separators are replaced after the conversion: bytes of a multi-byte UTF-8 character are 0x80
// or more, so a backslash byte is a real backslash.
std::string wide_to_utf8_path(std::u16string_view path) {
    std::string s = utf16_to_utf8(path);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

// FILETIME counts 100 ns steps from 1601, which is 11644473600 seconds before 1970: Unix time 0
// becomes 116444736000000000. The input has whole seconds, so the result has no fraction.
int64_t unix_to_filetime(int64_t t) { return (t + 11644473600LL) * 10000000LL; }

fuse_timespec filetime_to_unix(int64_t f) {
    // The reverse, keeping the fraction: 15000000 steps after 1970 give 1 second and 5000000 * 100
    // = 500000000 ns.
    int64_t d = f - 116444736000000000LL;
    return fuse_timespec{d / 10000000LL, static_cast<int32_t>((d % 10000000LL) * 100)};
}

// Each call takes one character off the mask and recurses on the rest, and the whole name must be
// used up. Case is folded one UTF-16 unit at a time, so letters outside the basic plane are
// compared exactly.
bool wildcard_match(std::u16string_view mask, std::u16string_view name, bool ignore_case) {
    auto up = [&](char16_t c) {
        return ignore_case ? static_cast<char16_t>(std::towupper(static_cast<wint_t>(c))) : c;
    };
    if (mask.empty()) return name.empty();
    char16_t m = mask[0];
    std::u16string_view rest = mask.substr(1);
    switch (m) {
        case u'*':
            if (rest.empty()) return true;
            // Tries each remaining suffix, the empty one included, so '*' may stand for nothing.
            for (size_t i = 0; i <= name.size(); ++i)
                if (wildcard_match(rest, name.substr(i), ignore_case)) return true;
            return false;
        case u'?':
            return !name.empty() && wildcard_match(rest, name.substr(1), ignore_case);
        // Like '*', but it takes characters up to the last dot at most. With "<.txt" and "a.b.txt"
        // the limit is 3: '<' takes "a.b" and the rest matches ".txt". A name without a dot may be
        // taken whole.
        case u'<': {
            size_t last_dot = name.rfind(u'.');
            size_t limit = last_dot == std::u16string_view::npos ? name.size() : last_dot;
            for (size_t i = 0; i <= limit; ++i)
                if (wildcard_match(rest, name.substr(i), ignore_case)) return true;
            return false;
        }
        // One character, or none at the end of the name or at its last dot. ">>>.txt" matches
        // "ab.txt": the first two take "a" and "b", the third meets the last dot and takes
        // nothing.
        case u'>':
            if (name.empty()) return wildcard_match(rest, name, ignore_case);
            if (name[0] == u'.' && name.find(u'.', 1) == std::u16string_view::npos)
                return wildcard_match(rest, name, ignore_case);
            return wildcard_match(rest, name.substr(1), ignore_case);
        // A dot or nothing: the mask a" matches both "a." and "a".
        case u'"':
            if (!name.empty() && name[0] == u'.') return wildcard_match(rest, name.substr(1), ignore_case);
            return wildcard_match(rest, name, ignore_case);
        default:
            return !name.empty() && up(m) == up(name[0]) && wildcard_match(rest, name.substr(1), ignore_case);
    }
}

namespace {

// What the bridge remembers of an open file or folder, kept in the UserContext of its
// KvFsFileInfo. The same fi goes to the table's open, read, write, ftruncate and release, so that
// the handle the table stored in it comes back.
struct OpenContext {
    fuse_file_info fi;
    // The handlers test only the folder bit, 0x10, here: it picks releasedir or release and keeps
    // open_content away from folders.
    int32_t attributes = 0;
    // Set to 1 by a create and raised by each successful open; the close that finds 1 or less
    // frees the context.
    int32_t refcount = 0;
    std::mutex content_mutex;   // guards content_open against two first reads at once
    bool content_open = false;  // the file system's open ran (a file opened without data access: not yet)
};

// Access rights that reach a file's content: read, write, append and execute data, the generic rights and
// MAXIMUM_ALLOWED. An open with none of them (a delete, an attribute change) needs no cache file.
constexpr uint32_t kDataAccess = 0xF2000027u;
// The rights a read asks for (generic read, read data, attributes and extended attributes, read control,
// synchronize) and the rights that may change the file (generic write, write and append data, write
// attributes and extended attributes). Read control and synchronize come with every open, a reader's too:
// they never make a handle a writer.
constexpr uint32_t kReadRights = 0x80120089u;
constexpr uint32_t kWriteRights = 0x40000116u;

// One listed entry, already in Windows terms: FILETIME times and attribute bits. The 32 (archive)
// stays when the table gives a name without a stat.
struct DirEntry {
    std::u16string name;
    uint32_t attributes = 32;
    int64_t creation = 0, last_access = 0, last_write = 0, size = 0;
};

// One running listing, kept between calls. The entries are read once and handed out one by one
// from index, so later changes in the folder show only after a restart. For an exact name, index
// merely tells whether the answer was given.
struct EnumContext {
    bool listed = false;
    std::vector<DirEntry> entries;
    size_t index = 0;
    fuse_file_info fi;
};

const fuse_operations& ops() { return *bridge().fuse_ops; }

// The table returns errno values negated, so the sign is turned back before the conversion.
[[noreturn]] void throw_errno(int result) { throw EKVFSError(static_cast<int32_t>(errno_to_win32(-result))); }

// A slot the table leaves null is reported as Win32 error 1 (ERROR_INVALID_FUNCTION) instead of
// being called.
void require(const void* slot) {
    if (!slot) throw EKVFSError(1);
}

// A path ending in a separator, the root among them, gives an empty name, which hidden_bit answers
// with 0.
std::u16string base_name(std::u16string_view path) {
    size_t slash = path.find_last_of(u"\\/");
    return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

// Windows attribute bits: 16 folder, 4 system, 32 archive. The mask 0x3000 catches FIFOs (0x1000),
// character devices (0x2000) and symbolic links (0xA000); a regular file (0x8000) has neither bit.
uint32_t kind_attributes(uint16_t mode) {
    if (mode & kModeDir) return 16;
    return (mode & 0x3000) ? 4 : 32;
}

uint32_t hidden_bit(std::u16string_view name) { return !name.empty() && name[0] == u'.' ? 2 : 0; }

// Leaves the attributes alone: callers set them afterwards, as they also depend on the name. POSIX
// ctime serves as the creation time, and mtime as both the write and the change time.
void fill_details(const fuse_stat& st, kvfs::KvFsFileDetails* d) {
    d->exists = true;
    d->creation_time = unix_to_filetime(st.ctime);
    d->last_access_time = unix_to_filetime(st.atime);
    d->last_write_time = unix_to_filetime(st.mtime);
    d->change_time = unix_to_filetime(st.mtime);
    d->end_of_file = d->allocation_size = st.size;
    d->file_id = 0;
    d->link_count = 1;
}

OpenContext* context_of(KvFsFileInfo* fi) { return static_cast<OpenContext*>(fi->UserContext()); }

// Opens the content of a file whose handle was opened without data access, at its first read or write: for
// reading only when the first access is a read, so that a handle that is only read never counts as a writer.
void open_content(const std::string& path, OpenContext* ctx, bool for_write) {
    // Nothing to open without a context or for a folder; this is no error, and the caller goes on.
    if (!ctx || (ctx->attributes & 0x10)) return;
    // Locked before the flag is read: a second thread's first access waits here, then finds the
    // content open. A failed open leaves the flag false, so the next access tries again.
    std::lock_guard lock(ctx->content_mutex);
    if (ctx->content_open) return;
    ctx->fi.flags = for_write ? O_RDWR : O_RDONLY;
    int r = ops().open(path.c_str(), &ctx->fi);
    if (r != 0) throw_errno(r);
    ctx->content_open = true;
}

// The readdir callback for a listing: it stores its own copy of each entry, and no offset is
// needed as the list grows to any length. Returning 0 tells the table to go on.
int fill_dir(void* buffer, const char* name, const fuse_stat* st, int64_t) {
    auto* ctx = static_cast<EnumContext*>(buffer);
    DirEntry e;
    e.name = utf8_to_utf16(name ? name : "");
    if (st) {
        e.attributes = (st->mode & kModeDir) ? 16 : 32;
        // Only a regular file with exactly r-xr-xr-x is listed as read-only, and the 1 replaces
        // the 32.
        if (st->mode == 0100555) e.attributes = 1;
        e.creation = unix_to_filetime(st->ctime);
        e.last_write = unix_to_filetime(st->mtime);
        e.last_access = unix_to_filetime(st->atime);
        e.size = st->size;
    }
    e.attributes |= hidden_bit(e.name);
    ctx->entries.push_back(std::move(e));
    return 0;
}

// The readdir callback of the emptiness check; buffer is the counter. "." and ".." are left out,
// or an empty folder that lists them would count 2.
int count_entry(void* buffer, const char* name, const fuse_stat* st, int64_t) {
    std::string n = name ? name : "";
    if (st && !n.empty() && n != "." && n != "..") ++*static_cast<int*>(buffer);
    return 0;
}

// Ends a listing for both a restart and a close. With no context it does nothing, so a repeated
// close does no harm. The pointer is cleared so that the info is not left with freed memory.
void close_enumeration(KvFsFileInfo* directory, kvfs::KvFsDirectoryEnumerationInfo* info) {
    auto* ctx = static_cast<EnumContext*>(info->UserContext());
    if (!ctx) return;
    if (ctx->fi.fh != 0 && ops().releasedir)
        ops().releasedir(wide_to_utf8_path(directory->GetFileName()).c_str(), &ctx->fi);
    info->SetUserContext(nullptr);
    delete ctx;
}

}  // namespace

// ------------------------------------------------------------------------- volume

void kvfs_get_volume_size(KvfsFileSystem* fs, int64_t* total, int64_t* free) {
    fuse_statvfs st;
    // Both sizes are given in sectors, not bytes: 1000 blocks of 4096 bytes with 512-byte sectors
    // are 4096000 / 512 = 8000.
    const int64_t sector = fs ? fs->GetSectorSize() : 512;
    if (ops().statfs && ops().statfs("/", &st) == 0) {
        *total = static_cast<int64_t>(st.f_frsize * st.f_blocks) / sector;
        *free = static_cast<int64_t>(st.f_bfree * st.f_frsize) / sector;
        // Later calls of kvfs_get_volume_id give this id in place of the default; the store is
        // atomic because requests run in parallel.
        bridge().volume_id.store(static_cast<uint32_t>(st.f_fsid));
        return;
    }
    // Without a working statfs: a large fixed size (1 TiB), both total and free.
    *total = *free = (int64_t{1} << 40) / sector;
}

void kvfs_get_volume_label(KvfsFileSystem*, char16_t* label) {
    // At most 32 UTF-16 units are copied and then a terminator, so the label buffer must hold 33.
    std::u16string name = bridge().volume_name.empty() ? u"Corvimount" : bridge().volume_name;
    if (name.size() > 32) name.resize(32);
    std::copy(name.begin(), name.end(), label);
    label[name.size()] = 0;
}

void kvfs_get_volume_id(KvfsFileSystem*, uint32_t* id) { *id = bridge().volume_id.load(); }

// ------------------------------------------------------------------------- open, create, close

void kvfs_create_file(KvfsFileSystem*, const char16_t* name, uint32_t, uint32_t attributes, uint32_t,
                      KvFsFileInfo* info, KvFsHandleInfo*) {
    require(reinterpret_cast<const void*>(ops().open));
    std::string path = wide_to_utf8_path(name);
    // Held by the unique_ptr until the last line, so a throw on the way frees it and leaves info
    // without a context.
    auto ctx = std::make_unique<OpenContext>();
    if (attributes & 0x10) {
        require(reinterpret_cast<const void*>(ops().mkdir));
        int r = ops().mkdir(path.c_str(), 0777);
        if (r != 0) throw_errno(r);  // a failed mkdir is an error, never a handle
    } else {
        require(reinterpret_cast<const void*>(ops().create));
        int r = ops().create(path.c_str(), 0777, &ctx->fi);
        if (r != 0) throw_errno(r);
    }
    ctx->refcount = 1;
    ctx->attributes = static_cast<int32_t>(attributes);
    // The table's create also opens the file, so the first read or write must not open it again.
    ctx->content_open = !(attributes & 0x10);
    info->SetUserContext(ctx.release());
}

void kvfs_open_file(KvfsFileSystem*, const char16_t* name, uint32_t access, uint32_t attributes, uint32_t,
                    KvFsFileInfo* info, KvFsHandleInfo*) {
    require(reinterpret_cast<const void*>(ops().open));
    OpenContext* ctx = context_of(info);
    std::unique_ptr<OpenContext> made;
    // A further open on the same info shares its context. A new one stays in made until everything
    // has worked, so a failed open leaves nothing behind.
    if (!ctx) {
        made = std::make_unique<OpenContext>();
        made->attributes = (attributes & 0x10) ? 16 : 0;
        ctx = made.get();
    }
    std::string path = wide_to_utf8_path(name);
    // 2 is O_RDWR: chosen when a write right is asked for, or no read right at all. Generic read
    // (0x80000000) leaves the flags as they are, generic write (0x40000000) sets 2. Delete alone
    // (0x00010000) sets 2 as well, but is not opened below, and open_content chooses anew.
    if (!(access & kReadRights) || (access & kWriteRights)) ctx->fi.flags = 2;
    if (!(ctx->attributes & 0x10) && (access & kDataAccess)) {
        int r = ops().open(path.c_str(), &ctx->fi);
        if (r != 0) throw_errno(r);
        ctx->content_open = true;
    }
    // Counted after the open, so an open that threw needs no close to balance it.
    ++ctx->refcount;
    if (made) info->SetUserContext(made.release());
}

void kvfs_close_file(KvfsFileSystem*, KvFsFileInfo* info, KvFsHandleInfo*) {
    OpenContext* ctx = context_of(info);
    if (!ctx) return;
    std::string path = wide_to_utf8_path(info->GetFileName());
    // The result is kept and thrown only at the end: a failing release must still lower the count
    // or free the context.
    int r = 0;
    if (ctx->attributes & 0x10) {
        if (ops().releasedir && ctx->fi.fh != 0) r = ops().releasedir(path.c_str(), &ctx->fi);
    } else if (ops().release && ctx->content_open) {
        // A handle that never reached the content has nothing to release.
        r = ops().release(path.c_str(), &ctx->fi);
    }
    if (ctx->refcount <= 1) {
        info->SetUserContext(nullptr);
        delete ctx;
    } else {
        --ctx->refcount;
    }
    if (r < 0) throw_errno(r);
}

// ------------------------------------------------------------------------- information and listings

void kvfs_get_file_info(KvfsFileSystem*, const char16_t* name, kvfs::KvFsFileDetails* out) {
    out->exists = false;
    require(reinterpret_cast<const void*>(ops().getattr));
    std::string path = wide_to_utf8_path(name);
    fuse_stat st;
    int r = ops().getattr(path.c_str(), &st);
    // -2 is ENOENT: a missing path is an answer, with exists still false, and not an error.
    if (r == -2) return;
    if (r != 0) throw_errno(r);
    fill_details(st, out);
    std::u16string base = base_name(name);
    uint32_t a = kind_attributes(st.mode);
    // Without the owner's write bit the entry is read-only; a folder stays a folder (a shared folder without
    // the right to add to it must still open).
    if (!(st.mode & 0x80)) a = (a & 16) | 1;
    // Adding works like OR here, since bit 2 is never in a. A folder "docs" with mode 0040555 gets
    // 16 | 1 = 17, and ".git" with the same mode 19.
    out->attributes = a + hidden_bit(base);
}

// Hands out one entry per call; the caller repeats it, with the context in info keeping the place,
// until found stays false.
void kvfs_enumerate_directory(KvfsFileSystem*, KvFsFileInfo* directory, KvFsHandleInfo*,
                              kvfs::KvFsDirectoryEnumerationInfo* info, const char16_t* mask_text, uint32_t,
                              bool restart, kvfs::KvFsDirEntry* out) {
    out->found = false;
    std::u16string mask(mask_text ? mask_text : u"*");
    if (mask.empty()) mask = u"*";
    // A mask without '*' or '?' is taken as a plain name and answered by one getattr, which spares
    // reading the whole folder.
    const bool exact = mask.find_first_of(u"*?") == std::u16string::npos;
    require(reinterpret_cast<const void*>(ops().readdir));
    auto* ctx = static_cast<EnumContext*>(info->UserContext());
    const std::string dir = wide_to_utf8_path(directory->GetFileName());
    if (!ctx || restart) {
        // A restart drops the old entries and directory handle, so the folder is read afresh.
        if (ctx) close_enumeration(directory, info);
        auto made = std::make_unique<EnumContext>();
        if (ops().opendir) {
            int r = ops().opendir(dir.c_str(), &made->fi);
            if (r != 0) throw_errno(r);
        }
        // From here the info holds the context, and close_enumeration frees it. Before this, a
        // failing opendir frees it through made.
        ctx = made.release();
        info->SetUserContext(ctx);
    }
    if (exact) {
        // The first call sees 0 and answers; each later one returns with found false. Without this
        // the same entry would come back forever.
        if (ctx->index++ != 0) return;
        // The root already ends in a slash: "/" and "a" give "/a", while "/x" and "a" give "/x/a".
        std::string path = dir == "/" ? "/" + utf16_to_utf8(mask) : dir + "/" + utf16_to_utf8(mask);
        fuse_stat st;
        int r = ops().getattr(path.c_str(), &st);
        if (r == -2) return;
        if (r != 0) throw_errno(r);
        out->found = true;
        out->name = mask;
        fill_details(st, &out->details);
        uint32_t a = kind_attributes(st.mode);
        // The same rule as in fill_dir, so a file shows the same attributes by name and in a
        // listing.
        if (st.mode == 0100555) a = 1;
        out->details.attributes = a + hidden_bit(mask);
        return;
    }
    if (!ctx->listed) {
        // One pass from offset 0 collects the whole folder through fill_dir; following calls skip
        // it.
        int r = ops().readdir(dir.c_str(), ctx, fill_dir, 0, &ctx->fi);
        if (r < 0) throw_errno(r);
        ctx->listed = true;
    }
    // The index moves past entries that do not match as well, so the next call goes on behind the
    // last one looked at. Running off the end leaves found false.
    while (ctx->index < ctx->entries.size()) {
        const DirEntry& e = ctx->entries[ctx->index++];
        if (!wildcard_match(mask, e.name, true)) continue;
        out->found = true;
        out->name = e.name;
        auto& d = out->details;
        d.exists = true;
        d.creation_time = e.creation;
        d.last_access_time = e.last_access;
        d.last_write_time = e.last_write;
        d.change_time = e.last_write;
        d.end_of_file = e.size;
        d.allocation_size = 0;
        d.file_id = 0;
        d.attributes = e.attributes;
        return;
    }
}

void kvfs_close_directory_enumeration(KvfsFileSystem*, KvFsFileInfo* directory,
                                      kvfs::KvFsDirectoryEnumerationInfo* info) {
    close_enumeration(directory, info);
}

void kvfs_enumerate_named_streams(KvfsFileSystem*, KvFsFileInfo*, kvfs::KvFsNamedStreamsEnumerationInfo* info,
                                  std::u16string* name, int64_t* size, int64_t* allocation, bool* found) {
    *found = false;
    // The context is used as a flag, not a pointer: null before the one stream is reported, 1
    // after. Nothing is allocated, so the close handler for streams can be empty.
    if (reinterpret_cast<intptr_t>(info->UserContext()) >= 1) return;
    info->SetUserContext(reinterpret_cast<void*>(intptr_t{1}));
    *name = u":com.corvimount.objectID";
    *size = *allocation = 100;
    *found = true;
}

void kvfs_is_directory_empty(KvfsFileSystem*, KvFsFileInfo* directory, bool* empty) {
    require(reinterpret_cast<const void*>(ops().getattr));
    require(reinterpret_cast<const void*>(ops().readdir));
    std::string path = wide_to_utf8_path(directory->GetFileName());
    fuse_file_info fi;
    if (ops().opendir) {
        int r = ops().opendir(path.c_str(), &fi);
        if (r != 0) throw_errno(r);  // a directory that cannot be opened is not known to be empty
    }
    int count = 0;
    int r = ops().readdir(path.c_str(), &count, count_entry, 0, &fi);
    // Before the error check, so that the directory handle is given back when readdir failed too.
    if (ops().releasedir) ops().releasedir(path.c_str(), &fi);
    if (r < 0) throw_errno(r);
    *empty = count == 0;
}

// ------------------------------------------------------------------------- changes

void kvfs_set_end_of_file(KvfsFileSystem*, KvFsFileInfo* info, KvFsHandleInfo*, int64_t eof) {
    std::string path = wide_to_utf8_path(info->GetFileName());
    OpenContext* ctx = context_of(info);
    int r;
    // With a context the size is set through the open handle, which open_content makes sure of
    // first. Otherwise the path alone is used.
    if (ops().ftruncate && ctx) {
        open_content(path, ctx, true);
        r = ops().ftruncate(path.c_str(), eof, &ctx->fi);
    } else {
        require(reinterpret_cast<const void*>(ops().truncate));
        r = ops().truncate(path.c_str(), eof);
    }
    if (r != 0) throw_errno(r);
}

void kvfs_set_file_attributes(KvfsFileSystem*, KvFsFileInfo* info, KvFsHandleInfo*, const int64_t*,
                              const int64_t* access, const int64_t* write, const int64_t*, uint32_t) {
    // Only times reach the table, and only when a write time is given: the attributes, creation
    // time and change time are accepted without effect.
    if (!write || !ops().utimens) return;
    fuse_timespec tv[2];
    if (access) tv[0] = filetime_to_unix(*access);
    tv[1] = filetime_to_unix(*write);
    int r = ops().utimens(wide_to_utf8_path(info->GetFileName()).c_str(), tv);
    if (r != 0) throw_errno(r);
}

// Always yes: an obstacle such as a folder with entries shows when kvfs_delete_file calls the
// table.
void kvfs_can_file_be_deleted(KvfsFileSystem*, KvFsFileInfo*, KvFsHandleInfo*, bool* can) { *can = true; }

void kvfs_delete_file(KvfsFileSystem*, KvFsFileInfo* info) {
    std::string path = wide_to_utf8_path(info->GetFileName());
    fuse_stat st;
    // When getattr fails the path counts as a file, and unlink's own result is what gets reported.
    const bool is_dir = ops().getattr && ops().getattr(path.c_str(), &st) == 0 && (st.mode & kModeDir);
    auto slot = is_dir ? ops().rmdir : ops().unlink;
    require(reinterpret_cast<const void*>(slot));
    int r = slot(path.c_str());
    if (r != 0) throw_errno(r);
}

void kvfs_rename_or_move_file(KvfsFileSystem*, KvFsFileInfo* info, const char16_t* new_name) {
    require(reinterpret_cast<const void*>(ops().rename));
    int r = ops().rename(wide_to_utf8_path(info->GetFileName()).c_str(), wide_to_utf8_path(new_name).c_str());
    if (r != 0) throw_errno(r);
}

void kvfs_read_file(KvfsFileSystem*, KvFsFileInfo* info, int64_t position, void* buffer, uint32_t length,
                    uint32_t* done) {
    require(reinterpret_cast<const void*>(ops().read));
    OpenContext* ctx = context_of(info);
    open_content(wide_to_utf8_path(info->GetFileName()), ctx, false);
    // Used when info has no context: open_content did nothing then, and the read goes by path with
    // a fresh fi.
    fuse_file_info scratch;
    int r = ops().read(wide_to_utf8_path(info->GetFileName()).c_str(), static_cast<char*>(buffer), length,
                       position, ctx ? &ctx->fi : &scratch);
    // Zero or more is the number of bytes read and may be less than length; only a negative result
    // is an error.
    if (r < 0) throw_errno(r);
    *done = static_cast<uint32_t>(r);
}

void kvfs_write_file(KvfsFileSystem*, KvFsFileInfo* info, int64_t position, const void* buffer,
                     uint32_t length, uint32_t* done) {
    require(reinterpret_cast<const void*>(ops().write));
    OpenContext* ctx = context_of(info);
    // Asks for read and write access if this is the handle's first use of the content; content
    // already open is used as it is.
    open_content(wide_to_utf8_path(info->GetFileName()), ctx, true);
    fuse_file_info scratch;
    int r = ops().write(wide_to_utf8_path(info->GetFileName()).c_str(), static_cast<const char*>(buffer),
                        length, position, ctx ? &ctx->fi : &scratch);
    if (r < 0) throw_errno(r);
    *done = static_cast<uint32_t>(r);
}

// Serves both the closed and the removed event; setting the event a second time changes nothing.
void kvfs_storage_closed(KvfsFileSystem*) { bridge().unmount_event.set(); }

void install_bridge_handlers(KvfsFileSystem& fs) {
    // The empty handlers here and below accept their event and do nothing, so such a request does
    // not fail.
    fs.SetOnStorageOpened([](KvfsFileSystem*) {});
    fs.SetOnStorageClosed(kvfs_storage_closed);
    fs.SetOnGetVolumeSize(kvfs_get_volume_size);
    fs.SetOnGetVolumeLabel(kvfs_get_volume_label);
    fs.SetOnSetVolumeLabel([](KvfsFileSystem*, const char16_t*) {});
    fs.SetOnGetVolumeId(kvfs_get_volume_id);
    fs.SetOnCreateFile(kvfs_create_file);
    fs.SetOnOpenFile(kvfs_open_file);
    fs.SetOnCloseFile(kvfs_close_file);
    fs.SetOnGetFileInfo(kvfs_get_file_info);
    fs.SetOnEnumerateDirectory(kvfs_enumerate_directory);
    fs.SetOnEnumerateNamedStreams(kvfs_enumerate_named_streams);
    fs.SetOnCloseNamedStreamsEnumeration(
        [](KvfsFileSystem*, KvFsFileInfo*, kvfs::KvFsNamedStreamsEnumerationInfo*) {});
    fs.SetOnCloseDirectoryEnumeration(kvfs_close_directory_enumeration);
    // No space is reserved ahead; the file's size changes through kvfs_set_end_of_file and writes.
    fs.SetOnSetAllocationSize([](KvfsFileSystem*, KvFsFileInfo*, KvFsHandleInfo*, int64_t) {});
    fs.SetOnSetEndOfFile(kvfs_set_end_of_file);
    fs.SetOnSetFileAttributes(kvfs_set_file_attributes);
    fs.SetOnCanFileBeDeleted(kvfs_can_file_be_deleted);
    fs.SetOnDeleteFile(kvfs_delete_file);
    fs.SetOnRenameOrMoveFile(kvfs_rename_or_move_file);
    fs.SetOnReadFile(kvfs_read_file);
    fs.SetOnWriteFile(kvfs_write_file);
    fs.SetOnDirectoryEmptyCheck(kvfs_is_directory_empty);
    fs.SetOnStorageRemoved(kvfs_storage_closed);
}

}  // namespace orvo
