// The FTP backend's ways to replace a file on servers that do not take the staged upload as it is: a server
// that will not rename onto a name in use gets the old file moved aside (recorded in the set-aside file while
// it is aside, put back when the swap fails, settled at the next start when a run ended half-way); a server
// that refuses the staged name or every rename gets the file written under its own name, after the version
// check and a copy of the old bytes that a failed write puts back. A write such a server refuses ends the
// change: no retry sends it again.
#include <mutex>

#include "common/helpers.h"
#include "common/log.h"
#include "connections/ftp/ftp_connection.h"
#include "connections/ftp/ftp_replies.h"
#include "connections/http/spool_file.h"
#include "connections/staged_upload.h"
#include "connections/stored_version.h"

namespace orvo {

namespace {

constexpr std::string_view kAsideSuffix = ".orvo-old";
constexpr size_t kTagLength = 10;
constexpr size_t kMaxName = 255;

std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

}  // namespace

std::string FTPConnection::aside_name(std::string_view name, std::string_view tag) {
    std::string out(name);
    out += '.';
    out += tag;
    out += kAsideSuffix;
    return out.size() <= kMaxName ? out : std::string();
}

std::string FTPConnection::aside_origin(std::string_view aside) {
    if (aside.size() < 2 + kTagLength + kAsideSuffix.size() || !aside.ends_with(kAsideSuffix)) return {};
    aside.remove_suffix(kAsideSuffix.size());
    if (!is_staged_upload_tag(aside.substr(aside.size() - kTagLength)) ||
        aside[aside.size() - kTagLength - 1] != '.')
        return {};
    return std::string(aside.substr(0, aside.size() - kTagLength - 1));
}

std::optional<ConnectionResult> FTPConnection::swap_in(const std::string& path, const std::string& from,
                                                       const std::string& tag) {
    const std::string name = aside_name(basename(path), tag);
    if (name.empty()) return std::nullopt;
    const std::string aside = folder_of(path) + name;
    const auto target = command_path(path), source = command_path(from), away = command_path(aside);
    if (!target || !source || !away) return std::nullopt;
    // Recorded before the server moves the file: a run that ends in the middle of the swap leaves a name
    // the next start settles.
    set_aside_.hold(aside);
    const HTTPConnectionResponse moved = run_commands({"RNFR " + *target, "RNTO " + *away});
    if (!ftp_ok(moved)) {
        set_aside_.release(aside);
        if (ftp_refused(moved)) return std::nullopt;
        return ftp_failure(moved);
    }
    const HTTPConnectionResponse named = run_commands({"RNFR " + *source, "RNTO " + *target});
    if (ftp_ok(named)) {
        LOG_HTTP(INFO) << "FTP: " << path << " replaced by a swap (the server renames onto no file)";
        if (!delete_staged(aside)) owe_deletion(aside);
        set_aside_.release(aside);
        return ConnectionResultSuccess();
    }
    // The old file goes back under its name; when even that fails it stays recorded, and goes back later.
    const HTTPConnectionResponse back = run_commands({"RNFR " + *away, "RNTO " + *target});
    if (!ftp_ok(back)) {
        LOG_HTTP(ERROR) << "FTP: " << path << " could not be put back from " << aside << ": it is owed";
        owe_restore(aside);
    }
    set_aside_.release(aside);
    if (ftp_refused(named)) return std::nullopt;
    return ftp_failure(named);
}

ConnectionResult FTPConnection::upload_in_place(const std::string& path, const std::shared_ptr<CacheFD>& fd,
                                                std::atomic<bool>* cancel, const RepoObject* base) {
    const std::string url = url_for(path);
    const auto target = command_path(path);
    if (url.empty() || url == server() || !target) return ConnectionResult(ConnectionResult::FAILED);
    {
        // A stream whose first bytes went to a refused staged name cannot be sent again: the queue sends
        // the file again from its cache.
        std::lock_guard lock(fd->mutex());
        if (fd->has_transfer() && fd->uploaded_bytes() > 0)
            return ConnectionResult(ConnectionResult::FAILED,
                                    "the stream of " + path + " went to a refused name");
        if (!fd->has_transfer()) fd->set_uploaded_bytes(0);  // the body goes from its start
    }
    // The version there just before the write, and the bytes it holds, kept until the write went through.
    std::vector<RepoObject> entries;
    const ConnectionResult listed = list_all(dirname(path), entries);
    if (!listed.ok()) return listed;
    std::optional<RepoObject> now;
    const std::string name = basename(path);
    for (auto& e : entries)
        if (e.name == name && !e.isdir) now = std::move(e);
    if (base) {
        if (const ConnectionResult held = stored_version_result(path, *base, listed, now); !held.ok())
            return held;
    }
    SpooledReply old;
    if (now) {
        if (!old.open()) return ConnectionResult(ConnectionResult::FAILED, "no temporary file for " + path);
        HTTPConnectionRequest copy(url);
        copy.body_chunks = old.chunks();
        const HTTPConnectionResponse got = _perform(std::move(copy), 1, 0);
        if (!ftp_ok(got) || old.keep_failed() || old.size() != now->size)
            return ConnectionResult(ConnectionResult::FAILED,
                                    "the bytes of " + path + " could not be copied before it is written");
    }
    auto put_back = [&] {
        if (!now) {
            // Nothing was there: what the failed write left goes.
            run_commands({"DELE " + *target});
            return;
        }
        if (!ftp_ok(store(url, path, view_of(old.fd(), old.size()), nullptr)) ||
            stored_size(path) != old.size())
            LOG_HTTP(ERROR) << "FTP: the earlier bytes of " << path << " could not be put back";
    };
    const HTTPConnectionResponse resp = store(url, path, fd, cancel);
    if (!ftp_ok(resp)) {
        // A STOR refused at once (550, 553) changed nothing there.
        if (!(ftp_refused(resp) && (resp.reply == 550 || resp.reply == 553))) put_back();
        if (cancel && cancel->load()) return ConnectionResult(ConnectionResult::CANCELLED);
        if (ftp_refused(resp)) {
            // No way left to store the file: the change ends here, and the user is told.
            const ConnectionResult refused = ftp_failure(resp);
            LOG_HTTP(ERROR) << "FTP: the server refuses to store " << path << " (" << refused.describe()
                            << ")";
            ConnectionResult out(ConnectionResult::FORBIDDEN,
                                 "the server refuses to store " + path + " (" + refused.message + ")");
            out.http_status = refused.http_status;
            return out;
        }
        return ftp_failure(resp);
    }
    const int64_t sent = fd->get_size();
    if (const std::optional<int64_t> stored = stored_size(path); stored != sent) {
        const std::string held = stored ? std::to_string(*stored) + " bytes" : std::string("no size");
        LOG_HTTP(ERROR) << "upload of " << path << ": the server holds " << held << " of " << sent;
        put_back();
        return ConnectionResult(ConnectionResult::FAILED,
                                "the server holds " + held + " of the " + std::to_string(sent) + " sent");
    }
    return ConnectionResult(ftp::record(name, path, false, sent));
}

void FTPConnection::owe_restore(const std::string& aside) {
    set_aside_.hold(aside);
    std::lock_guard lock(pending_mutex_);
    pending_restores_.push_back(aside);
}

void FTPConnection::settle_asides() {
    std::vector<std::string> owed;
    {
        std::lock_guard lock(pending_mutex_);
        owed.swap(pending_restores_);
    }
    std::vector<std::string> left;
    for (const std::string& aside : owed) {
        const std::string origin = folder_of(aside) + aside_origin(basename(aside));
        const auto from = command_path(aside), to = command_path(origin);
        const std::optional<Kind> kind = from && to ? kind_of(origin) : std::optional<Kind>(Kind::folder);
        bool settled = false;
        if (!kind) {
            settled = false;  // the folder cannot be listed now: later
        } else if (*kind == Kind::missing) {
            // The swap was cut off before the new file took the name: the old one goes back.
            LOG_HTTP(WARNING) << "FTP: putting " << aside << " back as " << origin;
            settled = ftp_ok(run_commands({"RNFR " + *from, "RNTO " + *to}));
        } else if (*kind == Kind::file) {
            // The new file holds the name: the old one was only left over.
            LOG_HTTP(WARNING) << "FTP: deleting " << aside << ", left over from a replacement of " << origin;
            settled = delete_staged(aside);
        } else {
            settled = true;  // nothing this drive can settle: the file stays as it is
        }
        if (settled)
            set_aside_.release(aside);
        else
            left.push_back(aside);
    }
    if (left.empty()) return;
    std::lock_guard lock(pending_mutex_);
    pending_restores_.insert(pending_restores_.end(), left.begin(), left.end());
}

}  // namespace orvo
