// The staged uploads' files of the FTP backend: each is listed in the drive's set-aside file
// ("ftp-set-aside" in its data folder) from before the server sees its first byte until it has taken its
// name or been deleted. One whose deletion failed (the server gone), or one a run that ended left listed,
// is deleted at the start's sign-in or before the next upload.
#include "common/helpers.h"
#include "common/log.h"
#include "connections/ftp/ftp_connection.h"
#include "connections/staged_upload.h"

namespace orvo {

namespace {

constexpr std::string_view kFtpSetAsideFile = "/ftp-set-aside";
constexpr int32_t kNoSuchFile = 550;

}  // namespace

FTPConnection::StagedMark::StagedMark(FTPConnection& c, std::string path) : c_(c), path_(std::move(path)) {
    c_.set_aside_.hold(path_);
}

FTPConnection::StagedMark::~StagedMark() { c_.set_aside_.release(path_); }

void FTPConnection::set_data_dir(const std::string& dir) {
    const std::vector<std::string> left =
        set_aside_.open(dir.empty() ? std::string() : dir + std::string(kFtpSetAsideFile));
    for (const std::string& path : left) {
        if (!aside_origin(basename(path)).empty()) {
            owe_restore(path);  // a replaced file moved aside for a swap: settled at the first sign-in
            continue;
        }
        if (!is_staged_upload_name(basename(path))) continue;  // not a name made here
        LOG_HTTP(INFO) << "FTP: " << path << " was left by an earlier run";
        owe_deletion(path);
    }
}

void FTPConnection::owe_deletion(const std::string& path) {
    set_aside_.hold(path);
    std::lock_guard lock(pending_mutex_);
    pending_drops_.push_back(path);
}

bool FTPConnection::delete_staged(const std::string& path) {
    const auto target = command_path(path);
    if (!target) return true;
    int32_t reply = 0;
    const HTTPConnectionResponse removed = run_commands({"DELE " + *target}, &reply);
    // Deleted, or not there (a deletion that went through before its answer was lost).
    return removed.success != 0 || reply == kNoSuchFile;
}

void FTPConnection::drop_staged(const std::string& path) {
    if (!delete_staged(path)) {
        LOG_HTTP(WARNING) << "FTP: the staged upload " << path << " could not be deleted: it is owed";
        owe_deletion(path);
    }
}

void FTPConnection::abandon_staged_uploads() {
    for (const std::string& staged : set_aside_.names()) {
        if (!is_staged_upload_name(basename(staged))) continue;
        if (delete_staged(staged)) {
            LOG_HTTP(INFO) << "stop: the staged upload " << staged << " was deleted";
            set_aside_.release(staged);
        } else {
            LOG_HTTP(WARNING) << "stop: the staged upload " << staged << " stays for the next start";
        }
    }
}

void FTPConnection::drop_left_staged() {
    std::vector<std::string> owed;
    {
        std::lock_guard lock(pending_mutex_);
        owed.swap(pending_drops_);
    }
    for (size_t i = 0; i < owed.size(); ++i) {
        LOG_HTTP(WARNING) << "deleting the staged upload " << owed[i];
        if (!delete_staged(owed[i])) {
            std::lock_guard lock(pending_mutex_);
            pending_drops_.insert(pending_drops_.end(), owed.begin() + static_cast<std::ptrdiff_t>(i),
                                  owed.end());
            return;
        }
        set_aside_.release(owed[i]);
    }
}

}  // namespace orvo
