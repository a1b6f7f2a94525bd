// An in-memory operation table for the mount bridge's tests: paths to nodes (folders and files with their
// bytes), with a failure injected per operation name.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "common/fuse_types.h"
#include "core/fuse_ops.h"

namespace orvo::test {

// Keeps a whole drive in one flat map from full path to node, which both the mounted bridge and
// the tests change under one mutex. Each operation that can be made to fail asks failure() first
// and only then takes the mutex for its own work, so an injected error leaves nodes and counts
// untouched. Operations find their node by path; the handle numbers they give out are never read
// back here.
struct MemNode {
    bool dir = false;
    std::string data;
    int64_t mtime = 1000;
    uint16_t perms = 0;  // permission bits; 0: 0755 for a folder, 0644 for a file
    int64_t size = -1;   // the size getattr and the listing give; -1: the data's
};

// A perms of 0 means the default, so a node with no permission bits at all cannot be expressed. A
// folder with 0555 gives kModeDir | 0555.
inline uint16_t mode_of(const MemNode& n) {
    const uint16_t perms = n.perms ? n.perms : (n.dir ? 0755 : 0644);
    return static_cast<uint16_t>((n.dir ? kModeDir : kModeFile) | perms);
}
// Lets a node claim more than it holds: size 10 over data "abc" is listed as 10 bytes while m_read
// delivers 3.
inline int64_t size_of(const MemNode& n) {
    return n.size >= 0 ? n.size : static_cast<int64_t>(n.data.size());
}
inline std::mutex g_mem_mutex;  // guards g_mem, g_fail and g_calls
inline std::map<std::string, MemNode> g_mem;
inline std::map<std::string, int> g_fail;   // operation name -> negative errno to answer
// The test fixtures clear g_mem and g_fail but not these counts, so compare with a count taken
// earlier in the test.
inline std::map<std::string, int> g_calls;  // "open", "release", ... -> how often the table was asked

// Takes and releases g_mem_mutex itself. The mutex is not recursive, so call this before locking.
inline int failure(const char* op) {
    std::lock_guard lock(g_mem_mutex);
    auto it = g_fail.find(op);
    return it == g_fail.end() ? 0 : it->second;
}

inline int m_getattr(const char* path, fuse_stat* st) {
    if (int f = failure("getattr")) return f;
    std::lock_guard lock(g_mem_mutex);
    auto it = g_mem.find(path);
    if (it == g_mem.end()) return -2;
    *st = {};
    st->mode = mode_of(it->second);
    st->size = size_of(it->second);
    st->mtime = st->atime = st->ctime = it->second.mtime;
    return 0;
}
inline int m_mkdir(const char* path, uint16_t) {
    if (int f = failure("mkdir")) return f;
    std::lock_guard lock(g_mem_mutex);
    g_mem[path] = MemNode{true, "", 1000};
    return 0;
}
inline int m_unlink(const char* path) {
    if (int f = failure("unlink")) return f;
    std::lock_guard lock(g_mem_mutex);
    return g_mem.erase(path) ? 0 : -2;
}
inline int m_rmdir(const char* path) {
    if (int f = failure("rmdir")) return f;
    std::lock_guard lock(g_mem_mutex);
    return g_mem.erase(path) ? 0 : -2;
}
inline int m_rename(const char* from, const char* to) {
    if (int f = failure("rename")) return f;
    std::lock_guard lock(g_mem_mutex);
    auto it = g_mem.find(from);
    if (it == g_mem.end()) return -2;
    // Copied before the erase, which destroys the node the iterator points to. A node already at
    // the target is replaced.
    MemNode n = it->second;
    g_mem.erase(it);
    g_mem[to] = n;
    return 0;
}
inline int m_open(const char* path, fuse_file_info* fi) {
    if (int f = failure("open")) return f;
    std::lock_guard lock(g_mem_mutex);
    ++g_calls["open"];
    // The low two bits hold the access mode, and read-only is 0, so 1 (write) and 2 (read and
    // write) count.
    if (fi->flags & 3) ++g_calls["open for writing"];
    fi->fh = 7;
    return g_mem.count(path) ? 0 : -2;
}
inline int m_create(const char* path, uint16_t, fuse_file_info* fi) {
    if (int f = failure("create")) return f;
    std::lock_guard lock(g_mem_mutex);
    g_mem[path] = MemNode{};
    fi->fh = 8;
    return 0;
}
inline int m_read(const char* path, char* buf, size_t size, int64_t offset, fuse_file_info*) {
    if (int f = failure("read")) return f;
    std::lock_guard lock(g_mem_mutex);
    const std::string& d = g_mem[path].data;
    // Must precede the subtraction below, which is unsigned and would wrap for an offset past the
    // end.
    if (offset >= static_cast<int64_t>(d.size())) return 0;
    size_t n = std::min(size, d.size() - static_cast<size_t>(offset));
    std::memcpy(buf, d.data() + offset, n);
    return static_cast<int>(n);
}
inline int m_write(const char* path, const char* buf, size_t size, int64_t offset, fuse_file_info*) {
    if (int f = failure("write")) return f;
    std::lock_guard lock(g_mem_mutex);
    std::string& d = g_mem[path].data;
    // Grows but never shrinks: 3 bytes written at offset 4 of a 5-byte file make it 7 long. A gap
    // before the offset is filled with zeros.
    if (d.size() < offset + size) d.resize(offset + size);
    std::memcpy(d.data() + offset, buf, size);
    return static_cast<int>(size);
}
inline int m_statfs(const char*, fuse_statvfs* st) {
    {
        std::lock_guard lock(g_mem_mutex);
        ++g_calls["statfs"];
    }
    st->f_frsize = 4096;
    st->f_blocks = 1000;
    st->f_bfree = st->f_bavail = 500;
    st->f_fsid = 0xABCD;
    return 0;
}
inline int m_release(const char*, fuse_file_info*) {
    std::lock_guard lock(g_mem_mutex);
    ++g_calls["release"];
    return 0;
}
inline int m_opendir(const char* path, fuse_file_info* fi) {
    if (int f = failure("opendir")) return f;
    std::lock_guard lock(g_mem_mutex);
    fi->fh = 9;
    // The root opens even when the map has no "/" node.
    return g_mem.count(path) || std::string(path) == "/" ? 0 : -2;
}
inline int m_readdir(const char* path, void* buf, fuse_fill_dir_t filler, int64_t, fuse_file_info*) {
    if (int f = failure("readdir")) return f;
    std::map<std::string, MemNode> copy;
    {
        std::lock_guard lock(g_mem_mutex);
        ++g_calls["readdir"];
        // The copy lets filler run without the mutex held.
        copy = g_mem;
    }
    // The trailing slash keeps "/boxer" out of the listing of "/box".
    std::string prefix = std::string(path) == "/" ? "/" : std::string(path) + "/";
    for (auto& [p, n] : copy) {
        if (p.rfind(prefix, 0) != 0 || p == path) continue;
        std::string rest = p.substr(prefix.size());
        // Only direct children pass: under "/box", "/box/a" leaves "a", while "/box/a/b" leaves
        // "a/b" and is skipped.
        if (rest.empty() || rest.find('/') != std::string::npos) continue;
        fuse_stat st;
        st.mode = mode_of(n);
        st.size = size_of(n);
        filler(buf, rest.c_str(), &st, 0);
    }
    return 0;
}
inline int m_ftruncate(const char* path, int64_t size, fuse_file_info*) {
    if (int f = failure("ftruncate")) return f;
    std::lock_guard lock(g_mem_mutex);
    g_mem[path].data.resize(static_cast<size_t>(size));
    return 0;
}
inline int m_utimens(const char* path, const fuse_timespec tv[2]) {
    if (int f = failure("utimens")) return f;
    std::lock_guard lock(g_mem_mutex);
    // Entry 1 is the modification time; the access time and the nanoseconds are dropped.
    g_mem[path].mtime = tv[1].tv_sec;
    return 0;
}

inline fuse_operations mem_table() {
    // Value-initialised, so operations not set below stay null.
    fuse_operations t{};
    t.getattr = m_getattr;
    t.mkdir = m_mkdir;
    t.unlink = m_unlink;
    t.rmdir = m_rmdir;
    t.rename = m_rename;
    t.open = m_open;
    t.create = m_create;
    t.read = m_read;
    t.write = m_write;
    t.statfs = m_statfs;
    t.release = m_release;
    t.opendir = m_opendir;
    t.readdir = m_readdir;
    // Folders share m_release, so the "release" count covers closed files and folders together.
    t.releasedir = m_release;
    t.ftruncate = m_ftruncate;
    t.utimens = m_utimens;
    return t;
}

}  // namespace orvo::test
