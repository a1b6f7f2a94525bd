// The libfuse3 low-level front of the driver stand-in (see fuse_front.h).
//
// Locks: g_mutex guards the volume and session tables; Session::inodes_mutex guards one session's inode
// table; Session::se_mutex its FUSE session handle. Order: g_mutex, then inodes_mutex or se_mutex. No lock
// is held while a request goes to the driver.
#define FUSE_USE_VERSION 34
#include "platform/fuse_front/fuse_front.h"

#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/desktop/shell_notify.h"
#include "platform/driver/stand_in_driver.h"
#include "platform/errno_win32.h"
#include "platform/fuse_front/read_buffers.h"
#include "platform/fuse_front/remove_entry.h"
#include "platform/fuse_front/session_loop.h"
#include "platform/mountpoints.h"
#include "platform/wide_text.h"
#include "platform/win_error.h"

namespace orvo::fuse_front {

namespace drv = orvo::driver;
using drv::KernelFile;
using drv::KernelVolume;

namespace {

constexpr uint32_t kReadAccess = 0x120089, kWriteAccess = 0x120116;
constexpr double kTimeout = 1.0;  // seconds the kernel may keep names and attributes
// The largest read the kernel asks of a mount (libfuse's largest request), and how many idle buffers of that
// size a mount keeps for its read replies.
constexpr size_t kLargestRead = 1u << 20;
constexpr size_t kIdleReadBuffers = 4;

// ---- text

std::u16string to_utf16(std::string_view s) { return platform::utf8_to_utf16(s); }

std::string to_utf8(std::u16string_view s) { return platform::utf16_to_utf8(s); }

std::u16string child_path(const std::u16string& parent, const char* name) {
    return (parent == u"\\" ? parent : parent + u"\\") + to_utf16(name);
}

timespec to_timespec(int64_t filetime) {
    int64_t d = filetime - 116444736000000000LL;
    if (filetime == 0) d = 0;
    return timespec{static_cast<time_t>(d / 10000000LL), static_cast<long>((d % 10000000LL) * 100)};
}

int64_t to_filetime(const timespec& t) { return (t.tv_sec + 11644473600LL) * 10000000LL + t.tv_nsec / 100; }

// The user a mount's entries belong to. The mount is checked by the kernel (default_permissions): only this
// user (and root) reaches its entries; every other account gets EACCES.
struct Owner {
    uid_t uid = 0;
    gid_t gid = 0;
};

struct stat to_stat(const drv::FileInfoRecord& info, fuse_ino_t ino, const Owner& owner) {
    struct stat st {};
    st.st_ino = ino;
    const bool dir = info.attributes & drv::FILE_ATTRIBUTE_DIRECTORY;
    const bool ro = info.attributes & drv::FILE_ATTRIBUTE_READONLY;
    st.st_mode = dir ? (S_IFDIR | (ro ? 0500 : 0700)) : (S_IFREG | (ro ? 0400 : 0600));
    st.st_nlink = dir ? 2 : 1;
    st.st_uid = owner.uid;
    st.st_gid = owner.gid;
    st.st_size = dir ? 0 : info.end_of_file;
    st.st_blksize = 65536;
    st.st_blocks = (st.st_size + 511) / 512;
    st.st_atim = to_timespec(info.last_access_time);
    st.st_mtim = to_timespec(info.last_write_time);
    st.st_ctim = to_timespec(info.change_time ? info.change_time : info.last_write_time);
    return st;
}

// ---- sessions

struct Node {
    std::u16string path;
    uint64_t lookups = 0;
};

struct DirHandle {
    KernelFile file;
    fuse_ino_t ino = 0;
    std::u16string path;
    bool loaded = false;  // entries hold a listing (a handle may start past the entries the kernel kept)
    std::vector<std::pair<std::string, struct stat>> entries;
};

using Clock = std::chrono::steady_clock;
constexpr auto kListingKept = std::chrono::milliseconds(static_cast<int>(kTimeout * 1000));

struct Session {
    uint32_t storage_id = 0;
    std::shared_ptr<KernelVolume> volume;
    std::string dir;
    bool letter = false;     // dir is a drive letter's folder under the drives root
    Owner owner;             // set before the mount, never changed
    int mount_points = 0;    // the driver's mount points shown at dir; guarded by g_mutex
    bool stopping = false;   // the front ends the session (not an unmount from outside); guarded by g_mutex
    bool unmounted = false;  // the directory was unmounted from outside; guarded by g_mutex
    std::mutex se_mutex;     // guards se against its destruction while a notification uses it
    fuse_session* se = nullptr;
    std::thread loop;
    std::mutex inodes_mutex;  // guards nodes, by_path, next_ino, listed
    std::unordered_map<fuse_ino_t, Node> nodes;
    // When a folder's whole listing last went to the kernel, which keeps it between opens for as long as it
    // keeps names: a listing older than that is read anew, so that the drive refreshes the folder.
    std::unordered_map<fuse_ino_t, Clock::time_point> listed;
    std::map<std::u16string, fuse_ino_t> by_path;
    // Entries deleted while a program still had them open: what their inodes answer until forgotten (no
    // name leads to them any more, and their old path may name a new entry).
    std::unordered_map<fuse_ino_t, struct stat> unnamed;
    fuse_ino_t next_ino = 2;
    ReadBuffers read_buffers{kLargestRead, kIdleReadBuffers};

    std::u16string path_of(fuse_ino_t ino) {
        std::lock_guard lock(inodes_mutex);
        if (ino == FUSE_ROOT_ID) return u"\\";
        auto it = nodes.find(ino);
        return it == nodes.end() ? std::u16string() : it->second.path;
    }
    fuse_ino_t ref(const std::u16string& path) {
        std::lock_guard lock(inodes_mutex);
        auto it = by_path.find(path);
        fuse_ino_t ino;
        if (it != by_path.end()) {
            ino = it->second;
        } else {
            ino = next_ino++;
            by_path[path] = ino;
            nodes[ino].path = path;
        }
        ++nodes[ino].lookups;
        return ino;
    }
    void forget(fuse_ino_t ino, uint64_t n) {
        std::lock_guard lock(inodes_mutex);
        auto it = nodes.find(ino);
        if (it == nodes.end()) return;
        it->second.lookups = it->second.lookups > n ? it->second.lookups - n : 0;
        if (it->second.lookups == 0) {
            auto p = by_path.find(it->second.path);
            if (p != by_path.end() && p->second == ino) by_path.erase(p);
            nodes.erase(it);
            listed.erase(ino);
            unnamed.erase(ino);
        }
    }
    // The attributes of an inode whose entry was deleted while open; false for any other.
    bool unnamed_attributes(fuse_ino_t ino, struct stat* out) {
        std::lock_guard lock(inodes_mutex);
        auto it = unnamed.find(ino);
        if (it == unnamed.end()) return false;
        *out = it->second;
        return true;
    }
    // The entry at path goes while open: its inode keeps the attributes given (with no link left).
    void unname(const std::u16string& path, struct stat attributes) {
        std::lock_guard lock(inodes_mutex);
        auto it = by_path.find(path);
        if (it == by_path.end()) return;
        attributes.st_ino = it->second;
        attributes.st_nlink = 0;
        unnamed[it->second] = attributes;
        by_path.erase(it);
    }
    void mark_listed(fuse_ino_t ino, Clock::time_point when) {
        std::lock_guard lock(inodes_mutex);
        listed[ino] = when;
    }
    // Whether the kernel may keep using the listing it holds of a folder.
    bool listing_fresh(fuse_ino_t ino) {
        std::lock_guard lock(inodes_mutex);
        auto it = listed.find(ino);
        return it != listed.end() && Clock::now() - it->second < kListingKept;
    }
    // Whether the kernel holds a listing of the folder that has grown old; it is forgotten here.
    bool take_old_listing(fuse_ino_t ino) {
        std::lock_guard lock(inodes_mutex);
        auto it = listed.find(ino);
        if (it == listed.end() || Clock::now() - it->second < kListingKept) return false;
        listed.erase(it);
        return true;
    }
    // The name is gone: later lookups make a new inode.
    void detach(const std::u16string& path) {
        std::lock_guard lock(inodes_mutex);
        by_path.erase(path);
    }
    // The inode of a path, 0 when the kernel holds none.
    fuse_ino_t find(const std::u16string& path) {
        std::lock_guard lock(inodes_mutex);
        if (path == u"\\") return FUSE_ROOT_ID;
        auto it = by_path.find(path);
        return it == by_path.end() ? 0 : it->second;
    }
    // Every node at or below from now lives at or below to.
    void rekey(const std::u16string& from, const std::u16string& to) {
        std::lock_guard lock(inodes_mutex);
        by_path.erase(to);
        std::vector<decltype(by_path)::node_type> moved;
        for (auto it = by_path.lower_bound(from); it != by_path.end();) {
            const std::u16string& p = it->first;
            if (p.compare(0, from.size(), from) != 0) break;
            if (p.size() == from.size() || p[from.size()] == u'\\') {
                auto node = by_path.extract(it++);
                node.key().replace(0, from.size(), to);
                moved.push_back(std::move(node));
            } else {
                ++it;
            }
        }
        // A new prefix keeps the order of the names: each goes in right after the one before.
        auto hint = moved.empty() ? by_path.end() : by_path.lower_bound(moved.front().key());
        for (auto& node : moved) {
            const fuse_ino_t ino = node.mapped();
            nodes[ino].path = node.key();
            auto at = by_path.insert(hint, std::move(node));
            at->second = ino;  // a name already there (never expected) now names the moved node
            hint = std::next(at);
        }
    }
};

struct Tables {
    std::mutex mutex;  // guards volumes, sessions and the sessions' mount-point counts
    std::map<uint32_t, std::shared_ptr<KernelVolume>> volumes;
    std::map<std::string, std::shared_ptr<Session>> sessions;  // by directory
};
// Never destroyed: a change the core reports from a thread of its own may reach invalidate_changed_folder
// while the process's static objects are being destroyed at exit.
Tables& tables() {
    static Tables* t = new Tables;  // NOLINT(cppcoreguidelines-owning-memory): never destroyed
    return *t;
}
std::mutex& g_mutex = tables().mutex;
std::map<uint32_t, std::shared_ptr<KernelVolume>>& g_volumes = tables().volumes;
std::map<std::string, std::shared_ptr<Session>>& g_sessions = tables().sessions;

class Source : public drv::RequestSource {
  public:
    void volume_mounted(std::shared_ptr<KernelVolume> v) override {
        std::lock_guard lock(g_mutex);
        g_volumes[v->storage_id()] = std::move(v);
    }
    void volume_dismounted(uint32_t storage_id) override;
    uint32_t mount_point_added(uint32_t storage_id, const drv::StoredMountPoint& mp) override;
    void mount_point_removed(uint32_t storage_id, const drv::StoredMountPoint& mp) override;
};

// A folder the core reports changed (a listing pulled from the server): the kernel forgets its cached
// attributes and listing, so that remote changes show at the next look. The path is the mount
// directory's, in the Windows form the notification carries.
void invalidate_changed_folder(const platform::ShellChange& change) {
    std::string path = to_utf8(change.path);
    for (char& c : path)
        if (c == '\\') c = '/';
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard lock(g_mutex);
        for (auto& [dir, s] : g_sessions) sessions.push_back(s);
    }
    for (auto& s : sessions) {
        if (path.compare(0, s->dir.size(), s->dir) != 0) continue;
        std::string rest = path.substr(s->dir.size());
        if (!rest.empty() && rest[0] != '/') continue;
        std::u16string key = rest.empty() ? u"\\" : to_utf16(rest);
        for (char16_t& c : key)
            if (c == u'/') c = u'\\';
        fuse_ino_t ino = s->find(key);
        std::lock_guard lock(s->se_mutex);
        if (ino && s->se) fuse_lowlevel_notify_inval_inode(s->se, ino, 0, 0);
    }
}

Source& source() {
    static Source s;
    static std::once_flag once;
    std::call_once(once, [] {
        drv::StandInDriver::instance().add_source(&s);
        platform::add_shell_change_listener(invalidate_changed_folder);
    });
    return s;
}

Session* session_of(fuse_req_t req) { return static_cast<Session*>(fuse_req_userdata(req)); }

// Runs one request; an exception answers EIO.
template <class F>
void guarded(fuse_req_t req, F&& f) {
    try {
        f();
    } catch (...) {
        fuse_reply_err(req, EIO);
    }
}

bool query(Session* s, const std::u16string& path, drv::FileInfoRecord* info, uint32_t* st) {
    *info = {};
    *st = s->volume->query_info(path, info);
    return *st == 0;
}

void reply_entry(fuse_req_t req, Session* s, const std::u16string& path) {
    drv::FileInfoRecord info;
    uint32_t st;
    if (!query(s, path, &info, &st)) return (void)fuse_reply_err(req, win32_to_errno(st));
    fuse_entry_param e{};
    e.ino = s->ref(path);
    e.attr = to_stat(info, e.ino, s->owner);
    e.attr_timeout = e.entry_timeout = kTimeout;
    fuse_reply_entry(req, &e);
}

KernelFile* file_of(fuse_file_info* fi) { return reinterpret_cast<KernelFile*>(fi->fh); }

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    guarded(req, [&] {
        Session* s = session_of(req);
        reply_entry(req, s, child_path(s->path_of(parent), name));
    });
}

void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t n) {
    session_of(req)->forget(ino, n);
    fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* list) {
    for (size_t i = 0; i < count; ++i) session_of(req)->forget(list[i].ino, list[i].nlookup);
    fuse_reply_none(req);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    guarded(req, [&] {
        Session* s = session_of(req);
        struct stat gone {};
        if (s->unnamed_attributes(ino, &gone)) {
            if (fi) gone.st_size = s->volume->open_size(*file_of(fi));
            return (void)fuse_reply_attr(req, &gone, kTimeout);
        }
        drv::FileInfoRecord info;
        uint32_t st;
        if (!query(s, s->path_of(ino), &info, &st)) return (void)fuse_reply_err(req, win32_to_errno(st));
        struct stat a = to_stat(info, ino, s->owner);
        // A program that keeps a folder open and reads it again from the start makes the kernel ask for
        // the folder's attributes, not open it: an old listing the kernel holds goes here.
        if (S_ISDIR(a.st_mode) && s->take_old_listing(ino)) {
            std::lock_guard lock(s->se_mutex);
            if (s->se) fuse_lowlevel_notify_inval_inode(s->se, ino, 0, 0);
        }
        fuse_reply_attr(req, &a, kTimeout);
    });
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
    guarded(req, [&] {
        Session* s = session_of(req);
        std::u16string path = s->path_of(ino);
        const bool size = to_set & FUSE_SET_ATTR_SIZE;
        const bool times = to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW |
                                     FUSE_SET_ATTR_MTIME_NOW);
        if (size || times) {
            KernelFile own;
            KernelFile* f = fi ? file_of(fi) : nullptr;
            if (!f) {
                uint32_t st = s->volume->open(path, drv::FILE_OPEN, kReadAccess | kWriteAccess, 0, &own);
                if (st) return (void)fuse_reply_err(req, win32_to_errno(st));
                f = &own;
            }
            uint32_t st = 0;
            if (size) st = s->volume->set_size(*f, -1, attr->st_size);
            if (st == 0 && times) {
                timespec now{};
                ::clock_gettime(CLOCK_REALTIME, &now);
                drv::BasicInfo b{};
                if (to_set & FUSE_SET_ATTR_ATIME) b.last_access_time = to_filetime(attr->st_atim);
                if (to_set & FUSE_SET_ATTR_ATIME_NOW) b.last_access_time = to_filetime(now);
                if (to_set & FUSE_SET_ATTR_MTIME) b.last_write_time = to_filetime(attr->st_mtim);
                if (to_set & FUSE_SET_ATTR_MTIME_NOW) b.last_write_time = to_filetime(now);
                st = s->volume->set_basic_info(*f, b);
            }
            if (f == &own) {
                s->volume->cleanup(own);
                s->volume->close(own);
            }
            if (st) return (void)fuse_reply_err(req, win32_to_errno(st));
        }
        drv::FileInfoRecord info;
        uint32_t st;
        if (!query(s, path, &info, &st)) return (void)fuse_reply_err(req, win32_to_errno(st));
        struct stat a = to_stat(info, ino, s->owner);
        fuse_reply_attr(req, &a, kTimeout);
    });
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    guarded(req, [&] {
        Session* s = session_of(req);
        uint32_t access = kReadAccess | ((fi->flags & O_ACCMODE) != O_RDONLY ? kWriteAccess : 0);
        uint16_t disposition = (fi->flags & O_TRUNC) ? drv::FILE_OVERWRITE : drv::FILE_OPEN;
        auto f = std::make_unique<KernelFile>();
        uint32_t st = s->volume->open(s->path_of(ino), disposition, access, 0, f.get());
        if (st) return (void)fuse_reply_err(req, win32_to_errno(st));
        fi->fh = reinterpret_cast<uint64_t>(f.get());
        fi->keep_cache = 1;  // the kernel drops cached pages itself when size or mtime change
        if (fuse_reply_open(req, fi) == 0) {
            (void)f.release();
        } else {
            s->volume->cleanup(*f);
            s->volume->close(*f);
        }
    });
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
    guarded(req, [&] {
        Session* s = session_of(req);
        std::u16string path = child_path(s->path_of(parent), name);
        uint16_t disposition = (fi->flags & O_EXCL)    ? drv::FILE_CREATE
                               : (fi->flags & O_TRUNC) ? drv::FILE_OVERWRITE_IF
                                                       : drv::FILE_OPEN_IF;
        auto f = std::make_unique<KernelFile>();
        uint32_t st = s->volume->open(path, disposition, kReadAccess | kWriteAccess, 0, f.get());
        if (st) return (void)fuse_reply_err(req, win32_to_errno(st));
        drv::FileInfoRecord info;
        if (!query(s, path, &info, &st)) {
            s->volume->cleanup(*f);
            s->volume->close(*f);
            return (void)fuse_reply_err(req, win32_to_errno(st));
        }
        fuse_entry_param e{};
        e.ino = s->ref(path);
        e.attr = to_stat(info, e.ino, s->owner);
        e.attr_timeout = e.entry_timeout = kTimeout;
        fi->fh = reinterpret_cast<uint64_t>(f.get());
        if (fuse_reply_create(req, &e, fi) == 0) {
            (void)f.release();
        } else {
            s->volume->cleanup(*f);
            s->volume->close(*f);
        }
    });
}

// Runs a read or write of an open handle. A rename of the file closes and opens its handles again in the
// drive, and a transfer that meets that moment is refused as aborted: it is tried again, so that a program
// never hears EINTR from the drive.
template <class Transfer>
uint32_t transfer_across_reopens(Transfer&& transfer) {
    constexpr int kTries = 200;
    uint32_t st = transfer();
    for (int i = 1; i < kTries && st == win::ERROR_OPERATION_ABORTED; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        st = transfer();
    }
    return st;
}

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    guarded(req, [&] {
        Session* s = session_of(req);
        // A shared buffer, not zeroed: the driver writes the bytes it reports, and only those are sent.
        const ReadBuffers::Lease buffer = s->read_buffers.take(size);
        if (!buffer.data()) return (void)fuse_reply_err(req, ENOMEM);
        uint32_t done = 0;
        uint32_t st = transfer_across_reopens([&] {
            return s->volume->read(*file_of(fi), off, buffer.data(), static_cast<uint32_t>(size), &done);
        });
        if (st == win::ERROR_HANDLE_EOF) return (void)fuse_reply_buf(req, nullptr, 0);
        if (st) return (void)fuse_reply_err(req, win32_to_errno(st));
        fuse_reply_buf(req, buffer.data(), done);
    });
}

void op_write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    guarded(req, [&] {
        Session* s = session_of(req);
        uint32_t done = 0;
        uint32_t st = transfer_across_reopens(
            [&] { return s->volume->write(*file_of(fi), off, buf, static_cast<uint32_t>(size), &done); });
        if (st) return (void)fuse_reply_err(req, win32_to_errno(st));
        fuse_reply_write(req, done);
    });
}

void op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
void op_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    guarded(req, [&] {
        Session* s = session_of(req);
        std::unique_ptr<KernelFile> f(file_of(fi));
        s->volume->cleanup(*f);
        uint32_t st = s->volume->close(*f);
        fuse_reply_err(req, st ? win32_to_errno(st) : 0);
    });
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    guarded(req, [&] {
        Session* s = session_of(req);
        auto d = std::make_unique<DirHandle>();
        d->ino = ino;
        d->path = s->path_of(ino);
        uint32_t st =
            s->volume->open(d->path, drv::FILE_OPEN, kReadAccess, drv::FILE_ATTRIBUTE_DIRECTORY, &d->file);
        if (st) return (void)fuse_reply_err(req, win32_to_errno(st));
        fi->fh = reinterpret_cast<uint64_t>(d.get());
        // The kernel keeps the listing it reads, and uses it again while it is fresh; the folder's changes
        // made through this mount, or reported by the drive, drop it.
        fi->cache_readdir = 1;
        fi->keep_cache = s->listing_fresh(ino);
        if (fuse_reply_open(req, fi) == 0) {
            (void)d.release();
        } else {
            s->volume->cleanup(d->file);
            s->volume->close(d->file);
        }
    });
}

// Reads the whole listing (a restarted scan) into the handle; from_start: for the kernel's read from the
// first entry, which it keeps.
uint32_t load_listing(Session* s, DirHandle* d, bool from_start) {
    d->entries.clear();
    d->loaded = false;
    const Clock::time_point started = Clock::now();
    std::vector<uint8_t> buffer(65536);
    uint32_t flags = 0x1;
    std::u16string mask = u"*";
    for (;;) {
        uint32_t written = 0;
        uint32_t st = s->volume->list_directory(d->file, 1, flags, flags ? mask : u"", buffer.data(),
                                                static_cast<uint32_t>(buffer.size()), &written);
        if (st == win::ERROR_NO_MORE_FILES || st == win::ERROR_FILE_NOT_FOUND) break;
        if (st) return st;
        flags = 0;
        for (uint32_t pos = 0; pos + 64 <= written;) {
            const uint8_t* r = buffer.data() + pos;
            uint32_t next, name_bytes;
            drv::FileInfoRecord info{};
            std::memcpy(&next, r, 4);
            std::memcpy(&info.creation_time, r + 8, 8);
            std::memcpy(&info.last_access_time, r + 16, 8);
            std::memcpy(&info.last_write_time, r + 24, 8);
            std::memcpy(&info.change_time, r + 32, 8);
            std::memcpy(&info.end_of_file, r + 40, 8);
            std::memcpy(&info.attributes, r + 56, 4);
            std::memcpy(&name_bytes, r + 60, 4);
            std::u16string name(name_bytes / 2, u'\0');
            std::memcpy(name.data(), r + 64, std::min<size_t>(name_bytes, written - pos - 64));
            d->entries.emplace_back(to_utf8(name), to_stat(info, 0xffffffffu, s->owner));
            if (!next) break;
            pos += next;
        }
        if (written == 0) break;
    }
    d->loaded = true;
    if (from_start) s->mark_listed(d->ino, started);
    return 0;
}

void op_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    guarded(req, [&] {
        Session* s = session_of(req);
        auto* d = reinterpret_cast<DirHandle*>(fi->fh);
        if (off == 0 || !d->loaded) {
            uint32_t st = load_listing(s, d, off == 0);
            if (st) return (void)fuse_reply_err(req, win32_to_errno(st));
        }
        std::vector<char> buffer(size);
        size_t used = 0;
        for (size_t i = static_cast<size_t>(off); i < d->entries.size(); ++i) {
            auto& [name, st] = d->entries[i];
            size_t need = fuse_add_direntry(req, buffer.data() + used, size - used, name.c_str(), &st,
                                            static_cast<off_t>(i + 1));
            if (need > size - used) break;
            used += need;
        }
        fuse_reply_buf(req, buffer.data(), used);
    });
}

// readdir with the entries' attributes, so that ls -l needs no lookup per name. Each name given to the
// kernel (other than "." and "..") takes one lookup count, returned when it does not fit.
void op_readdirplus(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    guarded(req, [&] {
        Session* s = session_of(req);
        auto* d = reinterpret_cast<DirHandle*>(fi->fh);
        if (off == 0 || !d->loaded) {
            uint32_t st = load_listing(s, d, off == 0);
            if (st) return (void)fuse_reply_err(req, win32_to_errno(st));
        }
        std::vector<char> buffer(size);
        size_t used = 0;
        for (size_t i = static_cast<size_t>(off); i < d->entries.size(); ++i) {
            auto& [name, st] = d->entries[i];
            fuse_entry_param e{};
            e.attr = st;
            const bool dots = name == "." || name == "..";
            if (!dots) {
                e.ino = s->ref(child_path(d->path, name.c_str()));
                e.attr.st_ino = e.ino;
                e.attr_timeout = e.entry_timeout = kTimeout;
            }
            size_t need = fuse_add_direntry_plus(req, buffer.data() + used, size - used, name.c_str(), &e,
                                                 static_cast<off_t>(i + 1));
            if (need > size - used) {
                if (!dots) s->forget(e.ino, 1);
                break;
            }
            used += need;
        }
        fuse_reply_buf(req, buffer.data(), used);
    });
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    guarded(req, [&] {
        Session* s = session_of(req);
        std::unique_ptr<DirHandle> d(reinterpret_cast<DirHandle*>(fi->fh));
        s->volume->cleanup(d->file);
        s->volume->close(d->file);
        fuse_reply_err(req, 0);
    });
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    guarded(req, [&] {
        Session* s = session_of(req);
        std::u16string path = child_path(s->path_of(parent), name);
        KernelFile f;
        uint32_t st = s->volume->open(path, drv::FILE_CREATE, kReadAccess | kWriteAccess,
                                      drv::FILE_ATTRIBUTE_DIRECTORY, &f);
        if (st) return (void)fuse_reply_err(req, win32_to_errno(st));
        s->volume->cleanup(f);
        s->volume->close(f);
        reply_entry(req, s, path);
    });
}

bool is_directory(const drv::FileInfoRecord& info) { return info.attributes & drv::FILE_ATTRIBUTE_DIRECTORY; }

// Removes a file (or, with folder, an empty folder) as a local disk does (remove_entry.h); the answer is an
// errno value. The front's inode of an entry that programs still hold keeps what it answers.
int remove_path(Session* s, const std::u16string& path, bool folder) {
    const int err = remove_entry(*s->volume, path, folder, [&] {
        drv::FileInfoRecord info;
        uint32_t qst;
        if (query(s, path, &info, &qst)) s->unname(path, to_stat(info, 0, s->owner));
    });
    if (!err) s->detach(path);
    return err;
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    guarded(req, [&] {
        Session* s = session_of(req);
        fuse_reply_err(req, remove_path(s, child_path(s->path_of(parent), name), false));
    });
}

void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    guarded(req, [&] {
        Session* s = session_of(req);
        fuse_reply_err(req, remove_path(s, child_path(s->path_of(parent), name), true));
    });
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
               unsigned int flags) {
    guarded(req, [&] {
        Session* s = session_of(req);
        if (flags & RENAME_EXCHANGE) return (void)fuse_reply_err(req, EINVAL);
        std::u16string from = child_path(s->path_of(parent), name);
        std::u16string to = child_path(s->path_of(newparent), newname);
        drv::FileInfoRecord source, target;
        uint32_t st;
        if (!query(s, from, &source, &st)) return (void)fuse_reply_err(req, win32_to_errno(st));
        if (query(s, to, &target, &st)) {
            if (flags & RENAME_NOREPLACE) return (void)fuse_reply_err(req, EEXIST);
            if (from == to) return (void)fuse_reply_err(req, 0);
            if (is_directory(target) && !is_directory(source)) return (void)fuse_reply_err(req, EISDIR);
            if (!is_directory(target) && is_directory(source)) return (void)fuse_reply_err(req, ENOTDIR);
            // The rename itself replaces the target, so that a rename that fails leaves it as it was
            // (programs save by writing a temporary file and renaming it over the old one).
        } else if (st != win::ERROR_FILE_NOT_FOUND && st != win::ERROR_PATH_NOT_FOUND) {
            return (void)fuse_reply_err(req, win32_to_errno(st));
        }
        st = s->volume->rename(from, to);
        if (st == 0) s->rekey(from, to);
        fuse_reply_err(req, st ? win32_to_errno(st) : 0);
    });
}

void op_statfs(fuse_req_t req, fuse_ino_t) {
    guarded(req, [&] {
        Session* s = session_of(req);
        int64_t total = 0, free = 0;
        uint32_t st = s->volume->volume_size(&total, &free);
        if (st) return (void)fuse_reply_err(req, win32_to_errno(st));
        struct statvfs v {};
        v.f_bsize = v.f_frsize = 512;
        v.f_blocks = static_cast<fsblkcnt_t>(total);
        v.f_bfree = v.f_bavail = static_cast<fsblkcnt_t>(free);
        v.f_namemax = 255;
        fuse_reply_statfs(req, &v);
    });
}

// The drive holds no links: a symbolic or hard link is refused as not permitted (tar and cp then say so and
// go on), never as a call the file system does not know.
void op_symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }

void op_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }

// ---- read-ahead

// The kernel gives a FUSE mount 128 KiB of read-ahead, so that a sequential read comes as 128 KiB requests,
// each a round trip through the channel; the front asks for 1 MiB, the largest request libfuse takes.
constexpr unsigned kReadAheadKiB = 1024;

// A field of the mount table with its octal escapes (\040 for a space) decoded.
std::string unescape_mount_field(const std::string& field) {
    auto octal = [&](size_t i) { return i < field.size() && field[i] >= '0' && field[i] <= '7'; };
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The device ("major:minor") of the file system mounted at dir, from this process's mount table: a stat of
// the directory would wait for the session's own answer. "" when nothing is mounted there.
std::string mounted_device(const std::string& dir) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line, device;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        if (fields >> id >> parent >> dev >> root >> point && unescape_mount_field(point) == dir)
            device = dev;  // the last mount at dir is the one on top
    }
    return device;
}

// Raises the read-ahead of the session's mount (only root may; otherwise the kernel's default stays). A
// failure is reported, never fatal.
void op_init(void* userdata, fuse_conn_info* conn) {
    if (::geteuid() != 0) return;
    const std::string& dir = static_cast<Session*>(userdata)->dir;
    // The kernel keeps the smaller of this and the device's read-ahead once the reply to this request
    // arrives, by which time the device's has been raised below.
    conn->max_readahead = kReadAheadKiB * 1024;
    const std::string device = mounted_device(dir);
    std::ofstream setting;
    if (!device.empty()) {
        setting.open("/sys/class/bdi/" + device + "/read_ahead_kb");
        setting << kReadAheadKiB << std::flush;
    }
    if (device.empty() || !setting)
        std::fprintf(stderr, "orvo: the read-ahead of %s stays at the kernel's default (%s)\n", dir.c_str(),
                     device.empty() ? "not in the mount table" : std::strerror(errno));
}

const fuse_lowlevel_ops& lowlevel_ops() {
    static const fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o{};
        o.init = op_init;
        o.lookup = op_lookup;
        o.forget = op_forget;
        o.forget_multi = op_forget_multi;
        o.getattr = op_getattr;
        o.setattr = op_setattr;
        o.mkdir = op_mkdir;
        o.unlink = op_unlink;
        o.rmdir = op_rmdir;
        o.rename = op_rename;
        o.open = op_open;
        o.read = op_read;
        o.write = op_write;
        o.flush = op_flush;
        o.release = op_release;
        o.fsync = op_fsync;
        o.opendir = op_opendir;
        o.readdir = op_readdir;
        o.readdirplus = op_readdirplus;
        o.releasedir = op_releasedir;
        o.statfs = op_statfs;
        o.symlink = op_symlink;
        o.link = op_link;
        o.create = op_create;
        return o;
    }();
    return ops;
}

// Detaches whatever is mounted at dir (as root directly, else through fusermount3).
// A link at dir is never followed: what it points to is not this mount.
void detach_mount(const std::string& dir) {
    if (::umount2(dir.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) return;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("fusermount3", "fusermount3", "-u", "-z", dir.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid > 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

}  // namespace

void attach() { source(); }

bool is_mount_point(const std::string& dir) {
    struct stat st {
    }, parent{};
    if (::stat(dir.c_str(), &st) != 0) return errno == ENOTCONN;
    std::string up = dir + "/..";
    if (::stat(up.c_str(), &parent) != 0) return false;
    return st.st_dev != parent.st_dev || st.st_ino == parent.st_ino;
}

bool clear_stale_mount(const std::string& dir) {
    // statfs always asks the file system: a stat of a killed daemon's mount may still be answered from the
    // attributes the kernel holds for its root.
    struct statfs fs {};
    if (::statfs(dir.c_str(), &fs) == 0) return true;
    if (errno != ENOTCONN) return errno == ENOENT;
    detach_mount(dir);
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0;
}

namespace {

// The Linux directory of a mount point's name: its first field when that is a drive letter (its folder
// under the drives root) or an absolute path ("\mnt\x" or "/mnt/x"); "" for any other name (a share's link,
// a device name), which has no directory.
std::string directory_of(const std::u16string& name) {
    const std::u16string first = name.substr(0, name.find(u';'));
    if (platform::drive_index_of(first) >= 0) return platform::drive_directory(first[0]);
    if (first.empty() || (first[0] != u'\\' && first[0] != u'/')) return {};
    std::string dir = to_utf8(first);
    for (char& c : dir)
        if (c == '\\') c = '/';
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// Mounts the volume at dir and starts the session's loop: 0, or the errno of the failure.
int start_session(const std::shared_ptr<Session>& s, bool read_only) {
    if (!clear_stale_mount(s->dir)) return ENOTCONN;
    // A letter's folder is made only in a private drives root.
    if (s->letter && platform::drives_root_problem()) return EACCES;
    // The folder is made with the folders missing above it, as a mount point whose folder exists already.
    std::error_code made;
    std::filesystem::create_directories(s->dir, made);
    // The folder itself, never what a link there points to; its owner is the user the drive is for.
    const int fd = ::open(s->dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOTDIR ? ELOOP : errno;
    struct stat folder {};
    const bool stated = ::fstat(fd, &folder) == 0;
    ::close(fd);
    if (!stated) return EIO;
    const platform::DriveUser user = platform::drive_user();
    s->owner = s->letter ? Owner{user.uid, user.gid} : Owner{folder.st_uid, folder.st_gid};
    std::vector<std::string> args{"orvo",         "-o", "fsname=orvo",        "-o",
                                  "subtype=orvo", "-o", "default_permissions"};
    if (read_only) args.insert(args.end(), {"-o", "ro"});
    if (::getuid() == 0) args.insert(args.end(), {"-o", "allow_other"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    s->se = fuse_session_new(&fargs, &lowlevel_ops(), sizeof(fuse_lowlevel_ops), s.get());
    fuse_opt_free_args(&fargs);  // the session keeps copies of what it parsed
    if (!s->se) return EINVAL;
    if (fuse_session_mount(s->se, s->dir.c_str()) != 0) {
        fuse_session_destroy(s->se);
        s->se = nullptr;
        return EIO;
    }
    s->loop = std::thread([s] {
        SessionLoop(s->se, SessionLoop::Limits{}).run();
        {
            std::lock_guard lock(g_mutex);
            if (s->stopping) return;
            s->unmounted = true;
        }
        if (is_mount_point(s->dir)) fuse_session_unmount(s->se);
        // Unmounted from outside (fusermount3 -u): the storage is ejected, which ends the mount entry's
        // wait; its teardown removes the mount points and so this session.
        drv::StandInDriver::instance().remove_from_outside(s->storage_id);
    });
    return 0;
}

// Ends a session taken out of the table: unmounts its directory and waits for its loop. Bounded by the
// loop's end, which the unmount brings about. (Nothing here may look at the directory: once the loop is
// told to exit, a request to it would wait for ever.)
void end_session(const std::shared_ptr<Session>& s) {
    bool unmounted = false;
    {
        std::lock_guard lock(g_mutex);
        unmounted = s->unmounted;
    }
    if (s->se) {
        fuse_session_exit(s->se);
        if (!unmounted) detach_mount(s->dir);  // wakes the loop's blocking read
    }
    if (s->loop.joinable()) {
        if (std::this_thread::get_id() == s->loop.get_id()) {
            s->loop.detach();
        } else {
            s->loop.join();
        }
    }
    std::lock_guard lock(s->se_mutex);
    if (s->se) fuse_session_destroy(s->se);
    s->se = nullptr;
}

// A dismounted volume has nothing to show: its sessions end (an ejection leaves the mount points).
void Source::volume_dismounted(uint32_t storage_id) {
    std::vector<std::shared_ptr<Session>> ended;
    {
        std::lock_guard lock(g_mutex);
        g_volumes.erase(storage_id);
        for (auto it = g_sessions.begin(); it != g_sessions.end();) {
            if (it->second->storage_id != storage_id) {
                ++it;
                continue;
            }
            it->second->stopping = true;
            ended.push_back(it->second);
            it = g_sessions.erase(it);
        }
    }
    for (auto& s : ended) end_session(s);
}

uint32_t Source::mount_point_added(uint32_t storage_id, const drv::StoredMountPoint& mp) {
    const std::string dir = directory_of(mp.name);
    if (dir.empty()) return 0;
    auto s = std::make_shared<Session>();
    s->storage_id = storage_id;
    s->dir = dir;
    s->letter = platform::drive_index_of(mp.name.substr(0, mp.name.find(u';'))) >= 0;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_sessions.find(dir);
        if (it != g_sessions.end()) {
            if (it->second->storage_id != storage_id) return win::ERROR_ALREADY_EXISTS;
            ++it->second->mount_points;
            return 0;
        }
        auto v = g_volumes.find(storage_id);
        if (v == g_volumes.end()) return 0;  // nothing to show before the volume is mounted
        s->volume = v->second;
        s->mount_points = 1;
        s->stopping = true;  // until it runs
        g_sessions[dir] = s;
    }
    // Someone else's file system at the directory takes it (a dead mount of a killed daemon is cleared).
    clear_stale_mount(dir);
    int error = is_mount_point(dir) ? EEXIST : 0;
    if (!error) {
        auto st = drv::StandInDriver::instance().state(storage_id);
        error = start_session(s, st && (st->flags1 & 2));  // a read-only storage
    }
    std::lock_guard lock(g_mutex);
    if (error) {
        g_sessions.erase(dir);
        return error == EEXIST ? win::ERROR_ALREADY_EXISTS : errno_to_win32(error);
    }
    s->stopping = false;
    return 0;
}

void Source::mount_point_removed(uint32_t storage_id, const drv::StoredMountPoint& mp) {
    const std::string dir = directory_of(mp.name);
    if (dir.empty()) return;
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_sessions.find(dir);
        if (it == g_sessions.end() || it->second->storage_id != storage_id) return;
        if (--it->second->mount_points > 0) return;
        s = it->second;
        s->stopping = true;
        g_sessions.erase(it);
    }
    end_session(s);
}

}  // namespace

bool serving(const std::string& dir) {
    std::lock_guard lock(g_mutex);
    return g_sessions.count(dir) > 0;
}

}  // namespace orvo::fuse_front
