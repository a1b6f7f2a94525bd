// Two versions of one file: another client changed the file on the server after the version a local
// change was based on. Both are kept: the server's under its name, this machine's beside it under a
// conflict name, uploaded as a new file.
#include <ctime>

#include "common/log.h"
#include "core/database/files_db.h"
#include "core/queue/files_db_queue.h"

namespace orvo {
namespace queue {

std::string conflict_name(const std::string& name, int64_t when, int copy) {
    const std::time_t t = static_cast<std::time_t>(when);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M%S", &local);
    // The extension stays last, so that the copy opens as the original does; a name that only begins with
    // a dot (".profile") has none.
    const auto dot = name.rfind('.');
    const bool has_ext = dot != std::string::npos && dot > 0;
    const std::string stem = has_ext ? name.substr(0, dot) : name;
    const std::string ext = has_ext ? name.substr(dot) : std::string();
    const std::string nth = copy > 1 ? " " + std::to_string(copy) : std::string();
    return stem + " (conflicted copy " + stamp + nth + ")" + ext;
}

std::string keep_both(FilesDB& db, const std::string& path, const std::string& why) {
    std::string to;
    {
        std::lock_guard lock(db.files_mutex);
        FileLookup now = db.get(path);
        if (!now.found || now.object.isdir == 1 ||
            (now.object.operation != "write" && now.object.operation != "write_error"))
            return {};
        const std::string parent = parent_of(path);
        const int64_t when = db.now_seconds();
        std::string name = conflict_name(name_of(path), when);
        for (int n = 2; db.get(parent + "/" + name).found; ++n) name = conflict_name(name_of(path), when, n);
        to = parent + "/" + name;
        RepoObject moved = now.object;
        moved.path = to;
        moved.name = name;
        moved.id = FilesDB::new_temp_id();
        moved.etag.clear();
        moved.operation = "write";
        moved.dirty = db.now_seconds();
        if (!db.put(to, moved, true).ok_or_log(to, "Keeping both versions")) return {};
        db.remove(path, "FILES");
    }
    LOG_HTTP(WARNING) << "Kept " << path << " twice (" << why << "): this version goes up as " << to;
    tell_ui(db, "CORVIMOUNT_BACKGROUND_MESSAGE:Kept " + name_of(path) +
                    " twice: it was changed elsewhere too; " + "this version is " + name_of(to));
    return to;
}

void keep_newer(FilesDB& db, const std::string& path, const RepoObject& deleted) {
    {
        std::lock_guard lock(db.files_mutex);
        FileLookup now = db.get(path);
        if (now.found && now.object.operation == deleted.operation) db.remove(path, "FILES");
    }
    LOG_HTTP(WARNING) << "Deletion of " << path << " dropped: the server holds a newer version";
    tell_ui(db, "CORVIMOUNT_STATUS:Kept " + name_of(path) +
                    ": it was changed elsewhere after it was deleted here");
    succeeded(db, path);
}

}  // namespace queue
}  // namespace orvo
