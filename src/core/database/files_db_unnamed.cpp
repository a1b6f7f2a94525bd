// FilesDB: open files that lost their name while a program holds them (deleted, or replaced by a rename).
// A handle keeps addressing the file it opened: the working copy asks open_target which path, if any, the
// handle's file answers for now, and an unnamed file is served from its own cache file (and, for bytes the
// cache lacks, from the service's copy of that version, which the queue keeps meanwhile).
#include "core/database/files_db.h"
#include "core/queue/files_db_queue.h"

namespace orvo {

FilesDB::OpenTarget FilesDB::open_target(int64_t handle) {
    std::lock_guard open_lock(open_files_mutex);
    std::lock_guard maps_lock(open_maps_mutex);
    OpenTarget target;
    auto it = open_by_fd_.find(handle);
    if (it == open_by_fd_.end()) return target;
    target.fd = it->second;
    if (auto p = open_paths_.find(target.fd.get()); p != open_paths_.end()) target.path = p->second;
    return target;
}

bool FilesDB::unname_open(const std::string& path, UnnamedFile file) {
    std::lock_guard open_lock(open_files_mutex);
    auto it = open_by_path_.find(path);
    if (it == open_by_path_.end()) return false;
    const CacheFD* rec = it->second.get();
    open_paths_[rec].clear();
    unnamed_.insert_or_assign(rec, std::move(file));
    open_by_path_.erase(it);
    return true;
}

std::optional<FilesDB::UnnamedFile> FilesDB::unnamed_file(const CacheFD* fd) {
    std::lock_guard open_lock(open_files_mutex);
    auto it = unnamed_.find(fd);
    if (it == unnamed_.end()) return std::nullopt;
    return it->second;
}

void FilesDB::update_unnamed(const CacheFD* fd, const std::function<void(UnnamedFile&)>& change) {
    bool released = false;
    {
        std::lock_guard open_lock(open_files_mutex);
        auto it = unnamed_.find(fd);
        if (it == unnamed_.end()) return;
        const bool before = it->second.reads_service();
        change(it->second);
        released = before && !it->second.reads_service();
    }
    if (released) wake_queue();
}

bool FilesDB::service_copy_held(const std::string& service_path) {
    std::lock_guard open_lock(open_files_mutex);
    for (const auto& [rec, file] : unnamed_)
        if (file.reads_service() && file.service_path == service_path) return true;
    return false;
}

int64_t FilesDB::hold_record(const std::shared_ptr<CacheFD>& fd) {
    std::lock_guard open_lock(open_files_mutex);
    std::lock_guard maps_lock(open_maps_mutex);
    std::lock_guard rec_lock(fd->mutex());
    if (fd->get_fd() < 0) return -1;
    fd->add_open();
    return add_handle(fd);
}

void FilesDB::wake_queue() {
    if (auto worker = queue_worker) worker->wake();
}

}  // namespace orvo
