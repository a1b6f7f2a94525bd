// The files the SFTP backend sets aside on the server: a replaced file's backup ("<name>.<hex>.orig") and a
// staged upload's file. While anything needs one (the operation that made it, or a restore owed since the
// operation was cut off) its remote name is listed in the drive's set-aside file, so that a restart finds
// what an ended process left. At each connection the owed work is done: a backup goes back under its name
// only while that name is free (a file there is never deleted or written over: both versions then stay,
// the backup beside it), and a staged upload's file is deleted. The backup an upload's swap made is named
// with its staged file's tag: when that staged file is gone, the swap took place and the backup goes too.
#include <algorithm>
#include <set>
#include <string_view>

#include "common/helpers.h"
#include "common/log.h"
#include "connections/set_aside_record.h"
#include "connections/sftp/ssh_connection.h"
#include "connections/staged_upload.h"

namespace orvo {

namespace {

constexpr std::string_view kSetAsideFile = "/sftp-set-aside";
constexpr std::string_view kBackupSuffix = ".orig";
constexpr size_t kBackupTag = 10;

unsigned int path_len(const std::string& s) { return static_cast<unsigned int>(s.size()); }

// A libssh2 failure of the session itself (not an SFTP status of the request).
bool session_failure(int rc) { return rc != 0 && rc != LIBSSH2_ERROR_SFTP_PROTOCOL; }

}  // namespace

std::string SSHConnection::set_aside_origin(const std::string& backup) {
    const size_t n = backup.size();
    if (n < kBackupSuffix.size() + kBackupTag + 2 || !backup.ends_with(kBackupSuffix)) return {};
    const size_t dot = n - kBackupSuffix.size() - kBackupTag - 1;
    if (backup[dot] != '.' || dot == 0 || backup[dot - 1] == '/') return {};
    for (size_t i = dot + 1; i < dot + 1 + kBackupTag; ++i) {
        const char c = backup[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return {};
    }
    return backup.substr(0, dot);
}

void SSHConnection::set_data_dir(const std::string& dir) {
    const std::vector<std::string> left =
        set_aside_.open(dir.empty() ? std::string() : dir + std::string(kSetAsideFile));
    // Whatever a process before this one left: owed a restore (or a deletion) at the first connection.
    std::lock_guard lock(session_mutex);
    for (const std::string& name : left) {
        const std::string origin = set_aside_origin(name);
        if (origin.empty() && !is_staged_upload_name(basename(name))) continue;  // not a name made here
        LOG_HTTP(INFO) << "SFTP: " << name << " was left set aside by an earlier run";
        queue_restore_locked(name, origin);
    }
}

void SSHConnection::hold_set_aside(const std::string& remote) { set_aside_.hold(remote); }

void SSHConnection::abandon_staged_uploads() {
    for (const std::string& staged : set_aside_.names()) {
        if (!is_staged_upload_name(basename(staged))) continue;  // a replaced file set aside: restored later
        std::lock_guard lock(session_mutex);
        if (!sftp_) {
            LOG_HTTP(WARNING) << "stop: the staged upload " << staged << " stays for the next start";
            continue;
        }
        const int rc = libssh2_sftp_unlink_ex(sftp_, staged.c_str(), static_cast<unsigned>(staged.size()));
        if (rc == 0 || failure_code_locked(rc, "deleting a staged file") == ConnectionResult::NOT_FOUND) {
            LOG_HTTP(INFO) << "stop: the staged upload " << staged << " was deleted";
            set_aside_.release(staged);
        } else {
            LOG_HTTP(WARNING) << "stop: the staged upload " << staged << " stays for the next start";
        }
    }
}

void SSHConnection::release_set_aside(const std::string& remote) { set_aside_.release(remote); }

std::string SSHConnection::swap_companion(const std::string& backup, const std::string& target) {
    if (target.empty() || set_aside_origin(backup).empty()) return {};
    const size_t tag_at = backup.size() - kBackupSuffix.size() - kBackupTag;
    return backup.substr(0, backup.rfind('/') + 1) +
           staged_upload_name(basename(target), std::string_view(backup).substr(tag_at, kBackupTag));
}

void SSHConnection::queue_restore_locked(const std::string& backup, const std::string& target) {
    hold_set_aside(backup);
    pending_restores_.emplace_back(backup, target);
}

void SSHConnection::restore_backups_locked() {
    std::vector<std::pair<std::string, std::string>> pending;
    pending.swap(pending_restores_);
    // The backups first: whether a swap took place is read from its staged file, deleted after.
    std::stable_partition(pending.begin(), pending.end(), [](const auto& p) { return !p.second.empty(); });
    std::set<std::string> staged_owed;
    for (const auto& [name, target] : pending)
        if (target.empty()) staged_owed.insert(name);
    for (size_t i = 0; i < pending.size(); ++i) {
        const auto& [backup, target] = pending[i];
        int rc = 0;
        if (sftp_ && target.empty()) {
            LOG_HTTP(WARNING) << "deleting the staged upload " << backup;
            rc = libssh2_sftp_unlink_ex(sftp_, backup.c_str(), path_len(backup));
        } else if (sftp_) {
            LIBSSH2_SFTP_ATTRIBUTES attrs{};
            rc = stat_locked(backup, false, attrs);
            const std::string staged = swap_companion(backup, target);
            const bool swap = rc == 0 && staged_owed.count(staged) > 0;
            const int staged_rc = swap ? stat_locked(staged, false, attrs) : 0;
            const bool staged_gone = staged_rc == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp_ &&
                                     libssh2_sftp_last_error(sftp_) == LIBSSH2_FX_NO_SUCH_FILE;
            if (session_failure(staged_rc)) {
                rc = staged_rc;
            } else if (staged_gone) {
                // The replaced version of an upload whose staged file took the name (the run ended between
                // the swap and the deletion of what it replaced): it goes, as the upload would have done.
                LOG_HTTP(WARNING) << "deleting " << backup << ": " << target << " was replaced";
                rc = libssh2_sftp_unlink_ex(sftp_, backup.c_str(), path_len(backup));
            } else if (rc == 0) {
                // The name is taken (by another client's version, or by what the cut-off operation left):
                // nothing there is deleted, the backup stays beside it.
                rc = stat_locked(target, false, attrs);
                if (rc == 0) {
                    LOG_HTTP(WARNING) << "the backup " << backup << " stays beside " << target
                                      << ": the name holds another version";
                } else if (!session_failure(rc)) {
                    LOG_HTTP(WARNING) << "restoring " << target << " from its backup " << backup;
                    // No overwrite: a file that took the name meanwhile stays, and so does the backup.
                    rc = libssh2_sftp_rename_ex(sftp_, backup.c_str(), path_len(backup), target.c_str(),
                                                path_len(target), 0);
                    if (rc != 0 && !session_failure(rc))
                        LOG_HTTP(ERROR) << "the backup " << backup << " could not be moved back to " << target
                                        << ": it stays beside";
                }
            }
        }
        if (!sftp_ || session_failure(rc)) {
            // The session went: the rest is owed to the next one (still held).
            pending_restores_.insert(pending_restores_.end(),
                                     pending.begin() + static_cast<std::ptrdiff_t>(i), pending.end());
            return;
        }
        release_set_aside(backup);
    }
}

}  // namespace orvo
