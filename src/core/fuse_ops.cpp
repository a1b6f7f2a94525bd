// The trampolines of the operation table: each slot reaches the Orvo object through orvo_instance and
// forwards to its wrapper or to the working copy. They take no lock of their own.
#include "core/fuse_ops.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/nativity.h"
#include "core/orvo.h"
#include "core/working_copy/case_names.h"

namespace orvo {

Orvo* orvo_instance = nullptr;
fuse_operations orvo_operations{};

namespace {

ExitFunction destroy_exit = &std::exit;

WorkingCopy& wc() { return *orvo_instance->working_copy; }

// The longest name the drive takes, in bytes (what statfs reports): a longer one is refused before anything
// looks it up or queues it, as a local file system refuses it.
constexpr size_t kLongestName = 255;
bool name_too_long(std::string_view path) {
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end - start > kLongestName) return true;
        start = end + 1;
    }
    return false;
}

// The path as the drive spells it: on a service whose names ignore case, "A.txt" is the entry "a.txt".
std::string held(const char* path) {
    return orvo_instance->files_db ? stored_spelling(*orvo_instance->files_db, path) : std::string(path);
}
// A new entry whose name the drive shows in another case: a second entry of that name is refused.
bool taken(const char* path) {
    return orvo_instance->files_db && taken_in_other_case(*orvo_instance->files_db, path);
}
// A rename that changes only the case of a name moves the entry to the spelling given; any other target
// is taken as the drive spells it (the entry there is replaced).
std::string rename_target(const std::string& source, const char* to) {
    std::string target = held(to);
    if (target != source) return target;
    const std::string given(to);
    const size_t slash = given.rfind('/');
    return held(given.substr(0, slash).c_str()) + given.substr(slash);
}

int orvo_getattr(const char* path, fuse_stat* st) {
    return name_too_long(path) ? -ENAMETOOLONG : orvo_instance->getattr(held(path), *st);
}
int orvo_readlink(const char*, char*, size_t) { return Orvo::noop_op(); }
int orvo_mknod(const char*, uint16_t, uint32_t) { return Orvo::noop_op(); }
int orvo_mkdir(const char* path, uint16_t mode) {
    if (name_too_long(path)) return -ENAMETOOLONG;
    return taken(path) ? -EEXIST : orvo_instance->mkdir(held(path), mode);
}
int orvo_unlink(const char* path) { return name_too_long(path) ? -ENAMETOOLONG : wc().unlink_(held(path)); }
int orvo_rmdir(const char* path) { return name_too_long(path) ? -ENAMETOOLONG : wc().rmdir_(held(path)); }
int orvo_symlink(const char*, const char*) { return Orvo::noop_op(); }
int orvo_rename(const char* from, const char* to) {
    if (name_too_long(from) || name_too_long(to)) return -ENAMETOOLONG;
    const std::string source = held(from);
    return wc().rename_(source, rename_target(source, to));
}
int orvo_chmod(const char*, uint16_t) { return Orvo::noop_op(); }
int orvo_chown(const char*, int16_t, int16_t) { return 0; }
int orvo_truncate(const char* path, int64_t size) {
    if (name_too_long(path)) return -ENAMETOOLONG;
    return wc().truncate_(held(path), static_cast<uint64_t>(size));
}
int orvo_open(const char* path, fuse_file_info* fi) {
    return name_too_long(path) ? -ENAMETOOLONG : wc().open_(held(path), *fi);
}
int orvo_read(const char* path, char* buf, size_t size, int64_t offset, fuse_file_info* fi) {
    return wc().read_(held(path), buf, size, static_cast<uint64_t>(offset), *fi);
}
int orvo_write(const char* path, const char* buf, size_t size, int64_t offset, fuse_file_info* fi) {
    return wc().write_(held(path), buf, size, static_cast<uint64_t>(offset), *fi);
}
int orvo_statfs(const char* path, fuse_statvfs* st) { return orvo_instance->statfs(path, *st); }
int orvo_flush(const char* path, fuse_file_info*) { return wc().flush_(held(path)); }
int orvo_release(const char* path, fuse_file_info* fi) { return wc().release_(held(path), *fi); }
int orvo_fsync(const char*, int, fuse_file_info*) { return Orvo::noop_op(); }
int orvo_opendir(const char* path, fuse_file_info* fi) {
    return name_too_long(path) ? -ENAMETOOLONG : orvo_instance->opendir(held(path), *fi);
}
int orvo_readdir(const char* path, void* buf, fuse_fill_dir_t filler, int64_t offset, fuse_file_info* fi) {
    return orvo_instance->readdir(held(path), buf, filler, offset, *fi);
}
int orvo_releasedir(const char* path, fuse_file_info* fi) { return wc().releasedir_(held(path), *fi); }
void* orvo_init(void*) {
    if (Nativity* ui = ui_channel.load()) ui->start_server();
    return nullptr;
}
void orvo_destroy(void*) {
    orvo_instance->persist();
    destroy_exit(0);
}
int orvo_access(const char*, int) { return Orvo::noop_op(); }
int orvo_create(const char* path, uint16_t mode, fuse_file_info* fi) {
    if (name_too_long(path)) return -ENAMETOOLONG;
    return taken(path) ? -EEXIST : wc().create_(held(path), mode, *fi);
}
int orvo_ftruncate(const char* path, int64_t size, fuse_file_info* fi) {
    if (!fi) return wc().truncate_(held(path), static_cast<uint64_t>(size));
    return wc().ftruncate_(held(path), static_cast<uint64_t>(size), *fi);
}
int orvo_fgetattr(const char* path, fuse_stat* st, fuse_file_info*) { return wc().getattr_(held(path), *st); }
int orvo_utimens(const char* path, const fuse_timespec tv[2]) {
    return name_too_long(path) ? -ENAMETOOLONG : wc().utimens_(held(path), tv);
}

}  // namespace

void set_destroy_exit(ExitFunction exit_function) {
    destroy_exit = exit_function ? exit_function : &std::exit;
}

fuse_operations* install_fuse_operations(Orvo* orvo) {
    orvo_instance = orvo;
    fuse_operations& t = orvo_operations;
    t = fuse_operations{};
    t.getattr = orvo_getattr;
    t.readlink = orvo_readlink;
    t.mknod = orvo_mknod;
    t.mkdir = orvo_mkdir;
    t.unlink = orvo_unlink;
    t.rmdir = orvo_rmdir;
    t.symlink = orvo_symlink;
    t.rename = orvo_rename;
    t.link = orvo_symlink;
    t.chmod = orvo_chmod;
    t.chown = orvo_chown;
    t.truncate = orvo_truncate;
    t.open = orvo_open;
    t.read = orvo_read;
    t.write = orvo_write;
    t.statfs = orvo_statfs;
    t.flush = orvo_flush;
    t.release = orvo_release;
    t.fsync = orvo_fsync;
    t.opendir = orvo_opendir;
    t.readdir = orvo_readdir;
    t.releasedir = orvo_releasedir;
    t.init = orvo_init;
    t.destroy = orvo_destroy;
    t.access = orvo_access;
    t.create = orvo_create;
    t.ftruncate = orvo_ftruncate;
    t.fgetattr = orvo_fgetattr;
    t.utimens = orvo_utimens;
    return &t;
}

}  // namespace orvo
