// The files the SFTP backend sets aside on the server: a replaced file's backup ("<name>.<hex>.orig") and a
// staged upload's file. While anything needs one (the operation that made it, or a restore owed since the
// operation was cut off) its remote name is listed in the drive's set-aside file, so that a restart finds
// what an ended process left. At each connection the owed work is done: a backup goes back under its name
// only while that name is free (a file there is never deleted or written over: both versions then stay,
// the backup beside it), and a staged upload's file is deleted.
#include <map>
#include <string_view>

#include "common/helpers.h"
#include "common/log.h"
#include "connections/sftp/ssh_connection.h"
#include "connections/staged_upload.h"

namespace orvo {

namespace {

constexpr std::string_view kSetAsideFile = "/sftp-set-aside";
constexpr std::string_view kBackupSuffix = ".orig";
constexpr size_t kBackupTag = 10;

unsigned int path_len(const std::string& s) { return static_cast<unsigned int>(s.size()); }

// One name a line: "\" and a line break are written as "\\" and "\n".
std::string escape_line(const std::string& name) {
    std::string out;
    for (const char c : name) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string unescape_line(std::string_view line) {
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            out += line[i + 1] == 'n' ? '\n' : line[i + 1];
            ++i;
        } else {
            out += line[i];
        }
    }
    return out;
}

void write_set_aside(const std::string& file, const std::map<std::string, int>& names) {
    std::string text;
    for (const auto& [name, count] : names) text += escape_line(name) + "\n";
    if (!write_file_atomic(file, text))
        LOG_HTTP(ERROR) << "SFTP: the set-aside file " << file << " cannot be written";
}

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
    std::string text;
    {
        std::lock_guard lock(set_aside_mutex_);
        set_aside_file_ = dir.empty() ? std::string() : dir + std::string(kSetAsideFile);
        if (set_aside_file_.empty() || !read_file(set_aside_file_, text)) return;
    }
    // Whatever a process before this one left: owed a restore (or a deletion) at the first connection.
    std::lock_guard lock(session_mutex);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string name = unescape_line(std::string_view(text).substr(start, end - start));
        start = end + 1;
        const std::string origin = set_aside_origin(name);
        if (origin.empty() && !is_staged_upload_name(basename(name))) continue;  // not a name made here
        LOG_HTTP(INFO) << "SFTP: " << name << " was left set aside by an earlier run";
        queue_restore_locked(name, origin);
    }
}

void SSHConnection::hold_set_aside(const std::string& remote) {
    std::lock_guard lock(set_aside_mutex_);
    if (set_aside_[remote]++ > 0 || set_aside_file_.empty()) return;
    write_set_aside(set_aside_file_, set_aside_);
}

void SSHConnection::release_set_aside(const std::string& remote) {
    std::lock_guard lock(set_aside_mutex_);
    auto it = set_aside_.find(remote);
    if (it == set_aside_.end() || --it->second > 0) return;
    set_aside_.erase(it);
    if (set_aside_file_.empty()) return;
    write_set_aside(set_aside_file_, set_aside_);
}

void SSHConnection::queue_restore_locked(const std::string& backup, const std::string& target) {
    hold_set_aside(backup);
    pending_restores_.emplace_back(backup, target);
}

void SSHConnection::restore_backups_locked() {
    std::vector<std::pair<std::string, std::string>> pending;
    pending.swap(pending_restores_);
    for (size_t i = 0; i < pending.size(); ++i) {
        const auto& [backup, target] = pending[i];
        int rc = 0;
        if (sftp_ && target.empty()) {
            LOG_HTTP(WARNING) << "deleting the staged upload " << backup;
            rc = libssh2_sftp_unlink_ex(sftp_, backup.c_str(), path_len(backup));
        } else if (sftp_) {
            LIBSSH2_SFTP_ATTRIBUTES attrs{};
            rc = stat_locked(backup, false, attrs);
            if (rc == 0) {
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
