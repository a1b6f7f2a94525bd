// The file operations of SSHConnection over its SFTP session: listings (symbolic links resolved to what
// they point to), ranged reads through read handles kept open until close(), folder creation, renames
// (a target the server will not replace is moved aside and restored when the move fails), deletions and
// uploads (written under a staged name that takes the file's name once whole), and the registration for
// the drive type "sftp".
#include "connections/sftp/ssh_connection.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <thread>

#include "common/helpers.h"
#include "common/log.h"
#include "connections/formats/listed_names.h"
#include "connections/formats/listing_bounds.h"
#include "connections/registry.h"
#include "connections/staged_upload.h"
#include "connections/stored_version.h"

namespace orvo {

namespace {

const BackendRegistration kSSHRegistration("SSHConnection", [](const BackendContext&) {
    return std::unique_ptr<Connection>(std::make_unique<SSHConnection>());
});

unsigned int len(const std::string& s) { return static_cast<unsigned int>(s.size()); }

bool is_dir(const LIBSSH2_SFTP_ATTRIBUTES& a) {
    return (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && LIBSSH2_SFTP_S_ISDIR(a.permissions);
}

bool is_link(const LIBSSH2_SFTP_ATTRIBUTES& a) {
    return (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && LIBSSH2_SFTP_S_ISLNK(a.permissions);
}

// The errors after which the session is gone (the socket, the channel or the server's end).
bool transport_error(int rc) {
    switch (rc) {
        case LIBSSH2_ERROR_SOCKET_NONE:
        case LIBSSH2_ERROR_SOCKET_SEND:
        case LIBSSH2_ERROR_SOCKET_RECV:
        case LIBSSH2_ERROR_SOCKET_DISCONNECT:
        case LIBSSH2_ERROR_SOCKET_TIMEOUT:
        case LIBSSH2_ERROR_TIMEOUT:
        case LIBSSH2_ERROR_CHANNEL_CLOSED:
        case LIBSSH2_ERROR_CHANNEL_EOF_SENT:
        case LIBSSH2_ERROR_CHANNEL_FAILURE:
        case LIBSSH2_ERROR_BAD_SOCKET:
        case LIBSSH2_ERROR_KEX_FAILURE:
        case LIBSSH2_ERROR_DECRYPT:
        case LIBSSH2_ERROR_PROTO:
            return true;
        default:
            return false;
    }
}

}  // namespace

// ---- paths and errors

std::optional<std::string> SSHConnection::remote_path(const std::string& path) const {
    for (const auto& piece : split(path, '/'))
        if (piece == "." || piece == ".." || piece.find('\0') != std::string::npos) return std::nullopt;
    std::string remote = remote_root() + (path.empty() || path[0] == '/' ? "" : "/") + path;
    while (remote.find("//") != std::string::npos) remote = replace_all(remote, "//", "/");
    if (remote.size() > 1 && remote.back() == '/') remote.pop_back();
    return remote;
}

ConnectionResult::ResultCode SSHConnection::failure_code_locked(int rc, const char* where,
                                                                LIBSSH2_SFTP* channel) {
    if (!channel) channel = sftp_;
    if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL && channel) {
        switch (libssh2_sftp_last_error(channel)) {
            case LIBSSH2_FX_NO_SUCH_FILE:
            case LIBSSH2_FX_NO_SUCH_PATH:
                return ConnectionResult::NOT_FOUND;
            case LIBSSH2_FX_PERMISSION_DENIED:
            case LIBSSH2_FX_WRITE_PROTECT:
            // The server refuses the request as it is (a name it cannot take, an operation it does not
            // offer): asking again changes nothing.
            case LIBSSH2_FX_BAD_MESSAGE:
            case LIBSSH2_FX_OP_UNSUPPORTED:
            case LIBSSH2_FX_NOT_A_DIRECTORY:
            case LIBSSH2_FX_INVALID_FILENAME:
            case LIBSSH2_FX_LINK_LOOP:
                return ConnectionResult::FORBIDDEN;
            case LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM:
            case LIBSSH2_FX_QUOTA_EXCEEDED:
                return ConnectionResult::INSUFFICIENT_STORAGE;
            case LIBSSH2_FX_LOCK_CONFLICT:
                return ConnectionResult::LOCKED;
            case LIBSSH2_FX_FILE_ALREADY_EXISTS:
            case LIBSSH2_FX_DIR_NOT_EMPTY:
                return ConnectionResult::CONFLICT;
            case LIBSSH2_FX_NO_CONNECTION:
            case LIBSSH2_FX_CONNECTION_LOST:
                mark_lost_locked(where);
                return ConnectionResult::TRANSPORT_ERROR;
            default:
                return ConnectionResult::FAILED;
        }
    }
    if (transport_error(rc) || !session_) {
        mark_lost_locked(where);
        return ConnectionResult::TRANSPORT_ERROR;
    }
    return ConnectionResult::FAILED;
}

int SSHConnection::stat_locked(const std::string& remote, bool follow, LIBSSH2_SFTP_ATTRIBUTES& attrs) {
    if (!sftp_) return LIBSSH2_ERROR_SOCKET_NONE;
    return libssh2_sftp_stat_ex(sftp_, remote.c_str(), len(remote),
                                follow ? LIBSSH2_SFTP_STAT : LIBSSH2_SFTP_LSTAT, &attrs);
}

int SSHConnection::close_handle_locked(LIBSSH2_SFTP_HANDLE* handle) {
    return handle ? libssh2_sftp_close_handle(handle) : 0;
}

// ---- listing

// Leaves a backup out of this connection's listings while the operation that made it runs.
class SSHConnection::BackupMark {
  public:
    BackupMark(SSHConnection& connection, std::string remote) : c_(connection), remote_(std::move(remote)) {
        c_.hold_set_aside(remote_);
        std::lock_guard lock(c_.backups_mutex_);
        c_.backups_in_flight_.insert(remote_);
    }
    ~BackupMark() {
        {
            std::lock_guard lock(c_.backups_mutex_);
            c_.backups_in_flight_.erase(remote_);
        }
        c_.release_set_aside(remote_);
    }
    BackupMark(const BackupMark&) = delete;
    BackupMark& operator=(const BackupMark&) = delete;

  private:
    SSHConnection& c_;
    const std::string remote_;
};

ConnectionResult SSHConnection::listdir(std::string path, std::string id, std::vector<RepoObject>& out) {
    (void)id;
    SessionLock lock(*this);
    ConnectionResult r = listdir_once(path, out);
    if (r.code == ConnectionResult::TRANSPORT_ERROR && ever_connected_) {
        out.clear();
        next_attempt_ = {};  // the session has just gone: one attempt on a new one
        r = listdir_once(path, out);
    }
    return r;
}

ConnectionResult SSHConnection::listdir_pages(const std::string& path, const std::string& id,
                                              const ListingSink& sink) {
    (void)id;
    std::optional<SessionLock> lock(std::in_place, *this);
    std::vector<RepoObject> rest;
    bool handed = false;
    ConnectionResult r = listdir_once(path, rest, &lock, &sink, &handed);
    if (r.code == ConnectionResult::TRANSPORT_ERROR && ever_connected_ && !handed) {
        rest.clear();
        next_attempt_ = {};  // the session has just gone: one attempt on a new one
        r = listdir_once(path, rest, &lock, &sink, &handed);
    }
    lock.reset();
    if (r.ok() && !rest.empty() && !sink(rest)) return ConnectionResult(ConnectionResult::CANCELLED);
    return r;
}

ConnectionResult SSHConnection::listdir_once(const std::string& path, std::vector<RepoObject>& out,
                                             std::optional<SessionLock>* lock, const ListingSink* sink,
                                             bool* handed) {
    ensure_authorization();
    if (!sftp_) return ConnectionResult::TRANSPORT_ERROR;
    const std::optional<std::string> folder = remote_path(path);
    if (!folder) return ConnectionResult::FAILED;
    LIBSSH2_SFTP_HANDLE* dir =
        libssh2_sftp_open_ex(sftp_, folder->c_str(), len(*folder), 0, 0, LIBSSH2_SFTP_OPENDIR);
    if (!dir) {
        const int rc = libssh2_session_last_errno(session_);
        std::fprintf(stderr, "Unable to open file with SFTP: %ld\n",
                     static_cast<long>(libssh2_sftp_last_error(sftp_)));
        return failure_code_locked(rc, "opening a folder");
    }
    LOG_HTTP(INFO) << "sftp_open " << path;

    std::vector<RepoObject> entries;
    size_t listed = 0;  // entries of earlier pages
    // Room for any name a server sends (a longer one than a local name can be is left out below, not a
    // failed listing), and for its long form.
    std::vector<char> name(4096), longentry(8192);
    for (;;) {
        if (sink && lock && entries.size() >= std::max<size_t>(listing_page, 1)) {
            // The page goes over without the session: its receiver may wait for locks that a caller of
            // this connection holds.
            const uint64_t generation = generation_;
            lock->reset();
            *handed = true;
            listed += entries.size();
            const bool go_on = (*sink)(entries);
            entries.clear();
            lock->emplace(*this);
            if (!sftp_ || generation_ != generation) return ConnectionResult::TRANSPORT_ERROR;  // dir is gone
            if (!go_on) {
                close_handle_locked(dir);
                return ConnectionResult::CANCELLED;
            }
        }
        // The pull's bounds: its time, and the entries it may hold.
        std::optional<ConnectionResult> over = listing_entries(listed + entries.size());
        if (ListingScope* scope = ListingScope::current(); !over && scope) over = scope->check_time();
        if (over) {
            close_handle_locked(dir);
            return *over;
        }
        LIBSSH2_SFTP_ATTRIBUTES attrs{};
        const int n = libssh2_sftp_readdir_ex(dir, name.data(), name.size(), longentry.data(),
                                              longentry.size(), &attrs);
        if (n == 0) break;
        if (n < 0) {
            // A listing cut short is no listing: never a partial one reported as complete.
            const ConnectionResult::ResultCode code = failure_code_locked(n, "reading a folder");
            if (sftp_) close_handle_locked(dir);
            return code;
        }
        const std::string entry(name.data(), static_cast<size_t>(n));
        if (entry == "." || entry == "..") continue;
        if (backup_in_flight(*folder, entry) || is_staged_upload_name(entry)) continue;
        if (entry.size() > kMaxNameBytes) {
            LOG_HTTP(WARNING) << "listing of " << path << ": a name of " << entry.size()
                              << " bytes is left out (at most " << kMaxNameBytes << ")";
            continue;
        }
        RepoObject o;
        o.name = entry;
        if (is_link(attrs)) {
            // A link shows as what it points to (size and times included); a dangling one as a file.
            LIBSSH2_SFTP_ATTRIBUTES target{};
            const std::string link_path = replace_all(*folder + "/" + entry, "//", "/");
            if (stat_locked(link_path, true, target) == 0) {
                if (!sftp_) return ConnectionResult::TRANSPORT_ERROR;
                attrs = target;
            } else if (!session_ || !sftp_) {
                return ConnectionResult::TRANSPORT_ERROR;
            }
        }
        o.isdir = is_dir(attrs) ? 1 : 0;
        o.permissions = (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) ? 0755 : 0;
        o.size =
            (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) && !o.isdir ? static_cast<int64_t>(attrs.filesize) : 0;
        if (attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) {
            o.mtime = static_cast<int64_t>(attrs.mtime);
            o.atime = static_cast<int32_t>(attrs.atime);
        }
        o.etag = listed_version(attrs).etag;
        entries.push_back(std::move(o));
    }
    close_handle_locked(dir);
    for (auto& e : entries) out.push_back(std::move(e));
    return ConnectionResultSuccess();
}

bool SSHConnection::backup_in_flight(const std::string& folder, const std::string& entry) {
    std::lock_guard lock(backups_mutex_);
    return !backups_in_flight_.empty() &&
           backups_in_flight_.count(replace_all(folder + "/" + entry, "//", "/")) > 0;
}

// ---- reading

SSHConnection::SessionLock::SessionLock(SSHConnection& c) : c_(c) {
    c_.session_waiters_.fetch_add(1);
    c_.session_mutex.lock();
    c_.session_waiters_.fetch_sub(1);
    c_.session_waiters_.notify_all();
}

SSHConnection::SessionLock::~SessionLock() { c_.session_mutex.unlock(); }

void SSHConnection::yield_to_waiters() {
    for (int waiting = session_waiters_.load(); waiting > 0; waiting = session_waiters_.load())
        session_waiters_.wait(waiting);
}

void SSHConnection::begin_ranged_read() {
    std::lock_guard lock(ranged_mutex_);
    ++ranged_active_;
}

void SSHConnection::end_ranged_read() {
    {
        std::lock_guard lock(ranged_mutex_);
        --ranged_active_;
        ranged_ended_ = std::chrono::steady_clock::now();
    }
    ranged_cv_.notify_all();
}

void SSHConnection::step_aside_for_ranged_reads() {
    std::unique_lock lock(ranged_mutex_);
    const auto until = std::chrono::steady_clock::now() + ranged_read_grace;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        if (ranged_active_ > 0) {
            ranged_cv_.wait_until(lock, until);
            continue;
        }
        const auto quiet = ranged_ended_ + ranged_read_quiet;
        if (now >= quiet) return;
        ranged_cv_.wait_until(lock, std::min<std::chrono::steady_clock::time_point>(quiet, until));
    }
}

SSHConnection::ReadHandle* SSHConnection::get_handle_locked(const std::string& path, uint64_t offset,
                                                            LIBSSH2_SFTP* channel, int* rc) {
    *rc = 0;
    {
        std::lock_guard lock(handles_mutex);
        auto it = handles.find(path);
        if (it != handles.end()) {
            ReadHandle* reuse = nullptr;
            size_t on_channel = 0;
            for (auto& h : it->second) {
                if (h->channel != channel) continue;
                ++on_channel;
                if (h->position == offset && !reuse) reuse = h.get();
            }
            if (!reuse && on_channel >= std::max<size_t>(handles_per_file, 1)) {
                // A stream's handle is moved only when every handle streams.
                for (auto& h : it->second)
                    if (h->channel == channel && (!reuse || std::pair(h->streaming, h->last_use) <
                                                                std::pair(reuse->streaming, reuse->last_use)))
                        reuse = h.get();
            }
            if (reuse) {
                reuse->last_use = ++handle_uses_;
                return reuse;
            }
        }
    }
    const std::optional<std::string> remote = remote_path(path);
    if (!remote || !sftp_ || !channel) {
        *rc = remote ? LIBSSH2_ERROR_SOCKET_NONE : LIBSSH2_ERROR_INVAL;
        return nullptr;
    }
    LIBSSH2_SFTP_HANDLE* h = libssh2_sftp_open_ex(channel, remote->c_str(), len(*remote), LIBSSH2_FXF_READ, 0,
                                                  LIBSSH2_SFTP_OPENFILE);
    if (!h) {
        *rc = libssh2_session_last_errno(session_);
        std::fprintf(stderr, "Unable to open file with SFTP: %ld\n",
                     static_cast<long>(libssh2_sftp_last_error(channel)));
        return nullptr;
    }
    auto cell = std::make_unique<ReadHandle>();
    cell->handle = h;
    cell->channel = channel;
    cell->position = offset;
    // A new handle starts at zero: a read elsewhere moves it there without a request.
    if (offset != 0) libssh2_sftp_seek64(h, offset);
    ReadHandle* raw = cell.get();
    std::lock_guard lock(handles_mutex);
    cell->last_use = ++handle_uses_;
    handles[path].push_back(std::move(cell));
    return raw;
}

void SSHConnection::forget_handles_locked(const std::string& path, bool below) {
    std::vector<std::unique_ptr<ReadHandle>> gone;
    {
        std::lock_guard lock(handles_mutex);
        for (auto it = handles.begin(); it != handles.end();) {
            if (it->first == path || (below && starts_with(it->first, path + "/"))) {
                for (auto& h : it->second) gone.push_back(std::move(h));
                it = handles.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& h : gone)
        if (sftp_) close_handle_locked(h->handle);
}

ConnectionResult SSHConnection::download(std::string path, std::string id, char* buf, uint64_t offset,
                                         uint64_t length, uint64_t filesize, int32_t* delivered) {
    (void)id;
    (void)filesize;
    int32_t local_count = 0;
    int32_t& count = delivered ? *delivered : local_count;
    // What a program asks at a time is a reader's read; a longer one is a whole-file fetch's piece.
    return read_into(path, buf, offset, length, count, length < reader_read_bytes);
}

ConnectionResult SSHConnection::download_to(const std::string& path, const std::string& id, uint64_t offset,
                                            uint64_t length, uint64_t filesize, const DownloadSink& sink,
                                            int64_t* delivered) {
    (void)id;
    (void)filesize;
    *delivered = 0;
    // The fetch's bytes go to the sink a chunk at a time, so that a reader waiting for a part of the file
    // has it as soon as that chunk is in, not once a whole piece is. The first chunk is small: the reader
    // that started the fetch (the kernel's first read of a file is 16 KiB) waits for it alone.
    constexpr uint64_t kFirstChunk = 64u << 10;
    std::vector<char> chunk(
        static_cast<size_t>(std::min<uint64_t>(length, std::max<size_t>(stream_chunk_bytes, 1))));
    while (static_cast<uint64_t>(*delivered) < length) {
        const uint64_t chunk_size =
            *delivered == 0 ? std::min<uint64_t>(chunk.size(), kFirstChunk) : chunk.size();
        const uint64_t want = std::min<uint64_t>(chunk_size, length - static_cast<uint64_t>(*delivered));
        int32_t got = 0;
        const ConnectionResult r =
            read_into(path, chunk.data(), offset + static_cast<uint64_t>(*delivered), want, got, false);
        if (!r.ok()) return r;
        if (!sink(chunk.data(), static_cast<size_t>(want)))
            return ConnectionResult(ConnectionResult::FAILED, "the download was stopped");
        *delivered += static_cast<int64_t>(want);
    }
    return ConnectionResultSuccess();
}

ConnectionResult SSHConnection::read_into(const std::string& path, char* buf, uint64_t offset,
                                          uint64_t length, int32_t& count, bool reader) {
    count = 0;
    bool retried = false;
    bool first = true;
    std::optional<bool> streaming;  // decided at the first call: the read continues its handle's last one
    bool stepped_aside = false;     // the stream let ranged reads go first before its next request
    // A ranged read is marked from its first call to its return.
    struct RangedMark {
        SSHConnection* c = nullptr;
        ~RangedMark() {
            if (c) c->end_ranged_read();
        }
    } ranged_mark;
    while (static_cast<uint64_t>(count) < length) {
        // The session lock is held for one libssh2 call at a time, so that listings and other reads go on
        // during a long read; a short operation that waits goes first.
        std::optional<SessionLock> short_lock;
        std::unique_lock<std::recursive_mutex> lock;
        if (reader && (first || (streaming && !*streaming))) {
            short_lock.emplace(*this);  // a ranged read is a short operation from start to end
        } else {
            yield_to_waiters();
            lock = std::unique_lock(session_mutex);
        }
        first = false;
        ensure_authorization();
        if (!sftp_) return ConnectionResult::TRANSPORT_ERROR;
        const uint64_t at = offset + static_cast<uint64_t>(count);
        // A reader's read has a channel of its own (when the server gave one).
        LIBSSH2_SFTP* const channel = reader && reader_sftp_ ? reader_sftp_ : sftp_;
        int rc = 0;
        ReadHandle* h = get_handle_locked(path, at, channel, &rc);
        if (!h) {
            const ConnectionResult::ResultCode code =
                rc == LIBSSH2_ERROR_INVAL ? ConnectionResult::FAILED
                                          : failure_code_locked(rc, "opening a file", channel);
            if (code == ConnectionResult::TRANSPORT_ERROR && !retried && ever_connected_) {
                retried = true;
                next_attempt_ = {};
                continue;
            }
            return code;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!streaming) {
            // A read that starts where the handle's last read ended continues a stream; a fetch's read is
            // one from its start (it never holds the session for the whole of its first request).
            streaming = !reader || (h->read_to_position && h->position == at);
            if (!*streaming) {
                last_ranged_read_ = now;
                last_ranged_handle_ = h;
                begin_ranged_read();
                ranged_mark.c = this;
            }
        }
        if (h->position != at) {
            libssh2_sftp_seek64(h->handle, at);
            h->position = at;
        }
        h->streaming = *streaming;
        const uint64_t left = length - static_cast<uint64_t>(count);
        // libssh2 keeps up to four times the size it is given requested ahead of the handle's position.
        uint64_t ask = (left + 3) / 4;  // exactly the range
        if (*streaming) {
            const bool ranged_reads = last_ranged_handle_ != h && now - last_ranged_read_ < ranged_read_grace;
            if (ranged_reads && !stepped_aside) {
                // Their requests go first: the session is given up until they have been quiet a moment.
                stepped_aside = true;
                short_lock.reset();
                if (lock.owns_lock()) lock.unlock();
                step_aside_for_ranged_reads();
                continue;
            }
            stepped_aside = false;
            ask = std::min<uint64_t>(left, ranged_reads ? 65536 : std::max<size_t>(read_ahead_bytes / 4, 1));
        }
        // A ranged read's whole range is asked for at its first call, and libssh2 hands it over a quarter of
        // what is left at a time (some 27 calls for 4 KiB): the rest is taken here, under the same lock and
        // without looking the handle up again.
        ssize_t n = 0;
        for (;;) {
            n = libssh2_sftp_read(h->handle, buf + count, static_cast<size_t>(std::max<uint64_t>(ask, 1)));
            if (n <= 0) break;
            count += static_cast<int32_t>(n);
            h->position += static_cast<uint64_t>(n);
            h->read_to_position = true;
            if (*streaming || static_cast<uint64_t>(count) >= length) break;
            ask = (length - static_cast<uint64_t>(count) + 3) / 4;
        }
        if (n == 0) return ConnectionResult::FAILED;  // the end of the file before length bytes
        if (n < 0) {
            const ConnectionResult::ResultCode code =
                failure_code_locked(static_cast<int>(n), "reading a file", channel);
            if (code != ConnectionResult::TRANSPORT_ERROR) forget_handles_locked(path, false);
            if (code == ConnectionResult::TRANSPORT_ERROR && !retried && ever_connected_) {
                retried = true;
                next_attempt_ = {};
                continue;
            }
            return code;
        }
    }
    return ConnectionResultSuccess();
}

void SSHConnection::close(std::string path) {
    SessionLock lock(*this);
    forget_handles_locked(path, false);
}

// ---- folders, renames, deletions

ConnectionResult SSHConnection::mkdir(std::string name, std::string parent, int32_t mtime) {
    (void)mtime;
    SessionLock lock(*this);
    ensure_authorization();
    if (!sftp_) return ConnectionResult::TRANSPORT_ERROR;
    const std::optional<std::string> remote = remote_path(parent + "/" + name);
    if (!remote || !showable_name(name)) return ConnectionResult::FAILED;
    RepoObject made;
    made.name = name;
    made.isdir = 1;
    made.permissions = 0755;
    made.path = replace_all(parent + "/" + name, "//", "/");
    made.id = made.path;
    made.mtime = static_cast<int32_t>(now_seconds());
    const int rc = libssh2_sftp_mkdir_ex(sftp_, remote->c_str(), len(*remote), 0775);
    if (rc == 0) return ConnectionResult(made);
    const ConnectionResult::ResultCode code = failure_code_locked(rc, "making a folder");
    if (code == ConnectionResult::FAILED || code == ConnectionResult::CONFLICT) {
        // Servers answer a plain failure for a name that exists: a folder there is what was asked for.
        LIBSSH2_SFTP_ATTRIBUTES attrs{};
        if (stat_locked(*remote, false, attrs) == 0)
            return is_dir(attrs) ? ConnectionResult(made) : ConnectionResult(ConnectionResult::CONFLICT);
    }
    return code;
}

ConnectionResult SSHConnection::remove(std::string path, std::string id, bool isdir) {
    (void)id;
    SessionLock lock(*this);
    ensure_authorization();
    if (!sftp_) return ConnectionResult::TRANSPORT_ERROR;
    const std::optional<std::string> remote = remote_path(path);
    if (!remote || *remote == remote_root_) return ConnectionResult::FAILED;
    forget_handles_locked(path, isdir);
    const int rc = isdir ? libssh2_sftp_rmdir_ex(sftp_, remote->c_str(), len(*remote))
                         : libssh2_sftp_unlink_ex(sftp_, remote->c_str(), len(*remote));
    if (rc == 0) return ConnectionResultSuccess();
    ConnectionResult::ResultCode code = failure_code_locked(rc, "deleting");
    if (code == ConnectionResult::FAILED && isdir) {
        // A folder that still holds entries is refused as a conflict, not a bare failure.
        LIBSSH2_SFTP_ATTRIBUTES attrs{};
        if (stat_locked(*remote, false, attrs) == 0 && is_dir(attrs)) code = ConnectionResult::CONFLICT;
    }
    return code;
}

ConnectionResult SSHConnection::rename(std::string from, std::string id, std::string from_parent_id,
                                       std::string to, std::string to_parent_id, bool isdir) {
    (void)id;
    (void)from_parent_id;
    (void)to_parent_id;
    SessionLock lock(*this);
    ensure_authorization();
    if (!sftp_) return ConnectionResult::TRANSPORT_ERROR;
    const std::optional<std::string> source = remote_path(from);
    const std::optional<std::string> target = remote_path(to);
    if (!source || !target || *source == remote_root_ || *target == remote_root_)
        return ConnectionResult::FAILED;
    forget_handles_locked(from, true);
    forget_handles_locked(to, true);
    RepoObject moved;
    moved.name = basename(to);
    moved.path = to;
    moved.id = to;
    moved.isdir = isdir ? 1 : 0;
    const auto sftp_rename = [&](const std::string& a, const std::string& b) {
        return libssh2_sftp_rename_ex(sftp_, a.c_str(), len(a), b.c_str(), len(b),
                                      LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC);
    };

    int rc = sftp_rename(*source, *target);
    if (rc == 0) return ConnectionResult(moved);
    ConnectionResult::ResultCode code = failure_code_locked(rc, "renaming");
    if (code != ConnectionResult::FAILED && code != ConnectionResult::CONFLICT) return code;

    // The server will not replace an existing target. Replace it only by an entry of its own kind, and a
    // folder only when it is empty; anything else is a conflict and nothing changes.
    LIBSSH2_SFTP_ATTRIBUTES src_attrs{}, dst_attrs{};
    if (stat_locked(*source, false, src_attrs) != 0)
        return sftp_ ? ConnectionResult::NOT_FOUND : ConnectionResult::TRANSPORT_ERROR;
    if (stat_locked(*target, false, dst_attrs) != 0) return sftp_ ? code : ConnectionResult::TRANSPORT_ERROR;
    const bool source_dir = is_dir(src_attrs), target_dir = is_dir(dst_attrs);
    if (source_dir != target_dir) return ConnectionResult::CONFLICT;
    if (target_dir) {
        LIBSSH2_SFTP_HANDLE* dir =
            libssh2_sftp_open_ex(sftp_, target->c_str(), len(*target), 0, 0, LIBSSH2_SFTP_OPENDIR);
        if (!dir) return failure_code_locked(libssh2_session_last_errno(session_), "renaming");
        bool empty = true;
        char name[512];
        for (;;) {
            LIBSSH2_SFTP_ATTRIBUTES a{};
            const int n = libssh2_sftp_readdir_ex(dir, name, sizeof name, nullptr, 0, &a);
            if (n < 0) {
                const ConnectionResult::ResultCode c = failure_code_locked(n, "renaming");
                if (sftp_) close_handle_locked(dir);
                return c;
            }
            if (n == 0) break;
            const std::string entry(name, static_cast<size_t>(n));
            if (entry != "." && entry != "..") {
                empty = false;
                break;
            }
        }
        close_handle_locked(dir);
        if (!empty) return ConnectionResult::CONFLICT;
    }

    // A name of its own (as the upload's backup): a fixed one could be a file of the user's, and the
    // rename would put the target over it.
    const std::string backup = *target + "." + random_hex_string(10) + ".orig";
    const BackupMark mark(*this, backup);
    rc = sftp_rename(*target, backup);
    if (rc != 0) return failure_code_locked(rc, "renaming");
    rc = sftp_rename(*source, *target);
    if (rc != 0) {
        code = failure_code_locked(rc, "renaming");
        // The target goes back where it was, unless another file took the name meanwhile (then both stay).
        if (!sftp_ || libssh2_sftp_rename_ex(sftp_, backup.c_str(), len(backup), target->c_str(),
                                             len(*target), 0) != 0) {
            LOG_HTTP(ERROR) << "rename: the target " << *target << " could not be restored from " << backup;
            queue_restore_locked(backup, *target);
        }
        return code;
    }
    rc = target_dir ? libssh2_sftp_rmdir_ex(sftp_, backup.c_str(), len(backup))
                    : libssh2_sftp_unlink_ex(sftp_, backup.c_str(), len(backup));
    if (rc != 0) LOG_HTTP(WARNING) << "rename: the replaced " << backup << " could not be deleted";
    return ConnectionResult(moved);
}

std::pair<int64_t, int64_t> SSHConnection::quota() {
    SessionLock lock(*this);
    ensure_authorization();
    constexpr int64_t kTenTiB = 10'995'116'277'760;
    return {kTenTiB, kTenTiB};
}

// ---- uploads

ConnectionResult SSHConnection::upload(std::string path, std::string id, std::string parent_id,
                                       std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) {
    (void)id;
    (void)parent_id;
    const std::optional<std::string> remote = remote_path(path);
    if (!remote || !fd || basename(path).empty()) return ConnectionResult::FAILED;
    return upload_locked_parts(path, *remote, fd, cancel, nullptr);
}

// ---- changes on the version the drive saw
//
// SFTP has no conditional write. The file to be replaced or deleted is first moved aside (a rename, which the
// server does at once), then its size and time there are compared with the version the drive saw: another
// client's save that came before the move stays (moved back), and none can replace the moved file any more.
// What is left: a client that holds the old file open and writes into it after the move (those bytes go
// with the old file), another save that keeps both the size and the time (to the second), and a file whose
// upload set no time (its row has no tag until it is listed: the change goes unconditionally).

RepoObject SSHConnection::listed_version(const LIBSSH2_SFTP_ATTRIBUTES& attrs) {
    RepoObject o;
    o.size = (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) ? static_cast<int64_t>(attrs.filesize) : 0;
    if (attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) o.mtime = static_cast<int64_t>(attrs.mtime);
    // SFTP has no version tag: the size and time stand for one (when the server gives both).
    if ((attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) && (attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) &&
        !is_dir(attrs))
        o.etag = size_time_tag(o.size, o.mtime);
    return o;
}

ConnectionResult SSHConnection::moved_aside_locked(const std::string& path, const std::string& remote,
                                                   const std::string& aside, const RepoObject& base) {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    ConnectionResult held = ConnectionResult::FAILED;
    if (stat_locked(aside, true, attrs) == 0)
        held = stored_version_result(path, base, ConnectionResultSuccess(), listed_version(attrs));
    else if (!sftp_)
        held = ConnectionResult::TRANSPORT_ERROR;
    if (held.ok()) return held;
    // Another client's version (or one that could not be looked at): back under its name, unless yet
    // another client took the name meanwhile.
    if (!sftp_ ||
        libssh2_sftp_rename_ex(sftp_, aside.c_str(), len(aside), remote.c_str(), len(remote), 0) != 0)
        queue_restore_locked(aside, remote);
    return held;
}

int SSHConnection::copy_remote_locked(const std::string& from, const std::string& to, unsigned long flags,
                                      long mode) {
    LIBSSH2_SFTP_HANDLE* in =
        libssh2_sftp_open_ex(sftp_, from.c_str(), len(from), LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
    if (!in) return libssh2_session_last_errno(session_);
    LIBSSH2_SFTP_HANDLE* out =
        libssh2_sftp_open_ex(sftp_, to.c_str(), len(to), flags, mode, LIBSSH2_SFTP_OPENFILE);
    if (!out) {
        const int rc = libssh2_session_last_errno(session_);
        close_handle_locked(in);
        return rc;
    }
    std::vector<char> buf(256 << 10);
    int rc = 0;
    for (;;) {
        const ssize_t got = libssh2_sftp_read(in, buf.data(), buf.size());
        if (got <= 0) {
            rc = static_cast<int>(got);
            break;
        }
        for (ssize_t done = 0; done < got && rc == 0;) {
            const ssize_t w = libssh2_sftp_write(out, buf.data() + done, static_cast<size_t>(got - done));
            if (w <= 0)
                rc = w == 0 ? LIBSSH2_ERROR_SFTP_PROTOCOL : static_cast<int>(w);
            else
                done += w;
        }
        if (rc != 0) break;
    }
    close_handle_locked(in);
    const int closed = close_handle_locked(out);
    return rc != 0 ? rc : closed;
}

ConnectionResult SSHConnection::upload_replacing(const std::string& path, const RepoObject& base,
                                                 const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                                 std::atomic<bool>* cancel) {
    (void)parent_id;
    const std::optional<std::string> remote = remote_path(path);
    if (!remote || !fd || basename(path).empty()) return ConnectionResult::FAILED;
    return upload_locked_parts(path, *remote, fd, cancel, &base);
}

ConnectionResult SSHConnection::remove_unchanged(const std::string& path, const RepoObject& base) {
    if (base.isdir) return remove(path, base.id, true);
    SessionLock lock(*this);
    ensure_authorization();
    if (!sftp_) return ConnectionResult::TRANSPORT_ERROR;
    const std::optional<std::string> remote = remote_path(path);
    if (!remote || *remote == remote_root_) return ConnectionResult::FAILED;
    forget_handles_locked(path, false);
    const std::string aside = *remote + "." + random_hex_string(10) + ".orig";
    const BackupMark mark(*this, aside);
    int rc = libssh2_sftp_rename_ex(sftp_, remote->c_str(), len(*remote), aside.c_str(), len(aside),
                                    LIBSSH2_SFTP_RENAME_OVERWRITE);
    if (rc != 0) return failure_code_locked(rc, "moving a file aside for its deletion");
    const ConnectionResult held = moved_aside_locked(path, *remote, aside, base);
    if (!held.ok()) return held;
    rc = libssh2_sftp_unlink_ex(sftp_, aside.c_str(), len(aside));
    if (rc == 0) return ConnectionResultSuccess();
    const ConnectionResult::ResultCode code = failure_code_locked(rc, "deleting");
    if (!sftp_ ||
        libssh2_sftp_rename_ex(sftp_, aside.c_str(), len(aside), remote->c_str(), len(*remote), 0) != 0)
        queue_restore_locked(aside, *remote);
    return code;
}

bool SSHConnection::keep_mode_and_owner_locked(const std::string& staged,
                                               const LIBSSH2_SFTP_ATTRIBUTES& old) {
    LIBSSH2_SFTP_ATTRIBUTES set{};
    set.flags = old.flags & (LIBSSH2_SFTP_ATTR_PERMISSIONS | LIBSSH2_SFTP_ATTR_UIDGID);
    set.permissions = old.permissions & 07777;
    set.uid = old.uid;
    set.gid = old.gid;
    if (set.flags == 0 ||
        libssh2_sftp_stat_ex(sftp_, staged.c_str(), len(staged), LIBSSH2_SFTP_SETSTAT, &set) == 0)
        return true;
    // Refused: the mode alone, and the owner only matters when it is another account.
    set.flags &= ~static_cast<unsigned long>(LIBSSH2_SFTP_ATTR_UIDGID);
    if (set.flags) libssh2_sftp_stat_ex(sftp_, staged.c_str(), len(staged), LIBSSH2_SFTP_SETSTAT, &set);
    LIBSSH2_SFTP_ATTRIBUTES now{};
    if (!(old.flags & LIBSSH2_SFTP_ATTR_UIDGID) || stat_locked(staged, false, now) != 0 ||
        !(now.flags & LIBSSH2_SFTP_ATTR_UIDGID) || now.uid == old.uid) {
        LOG_HTTP(WARNING) << "upload of " << staged << ": the replaced file's group cannot be kept";
        return true;
    }
    return false;
}

ConnectionResult SSHConnection::write_in_place_locked(const std::string& path, const std::string& remote,
                                                      const std::string& staged, const std::string& tag) {
    constexpr unsigned long kCreate = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL;
    // The file keeps its owner: its bytes are copied aside first (the copy puts them back when the write
    // fails), then the new ones written over them.
    const std::string backup = remote + "." + tag + ".orig";
    const BackupMark mark(*this, backup);
    LIBSSH2_SFTP_ATTRIBUTES times{};
    const bool timed = stat_locked(staged, false, times) == 0 && (times.flags & LIBSSH2_SFTP_ATTR_ACMODTIME);
    int rc = copy_remote_locked(remote, backup, kCreate, 0600);
    if (rc == 0) {
        rc = copy_remote_locked(staged, remote, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_TRUNC, 0);
        if (rc != 0) {
            const ConnectionResult::ResultCode code = failure_code_locked(rc, "writing a file in place");
            if (!sftp_ || copy_remote_locked(backup, remote, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_TRUNC, 0) != 0)
                queue_restore_locked(backup, remote);
            else
                libssh2_sftp_unlink_ex(sftp_, backup.c_str(), len(backup));
            if (!sftp_ || libssh2_sftp_unlink_ex(sftp_, staged.c_str(), len(staged)) != 0)
                queue_restore_locked(staged, std::string());
            return code;
        }
        if (timed) {
            times.flags = LIBSSH2_SFTP_ATTR_ACMODTIME;
            libssh2_sftp_stat_ex(sftp_, remote.c_str(), len(remote), LIBSSH2_SFTP_SETSTAT, &times);
        }
        libssh2_sftp_unlink_ex(sftp_, backup.c_str(), len(backup));
        libssh2_sftp_unlink_ex(sftp_, staged.c_str(), len(staged));
        return ConnectionResultSuccess();
    }
    const ConnectionResult::ResultCode code = failure_code_locked(rc, "copying a file");
    LOG_HTTP(ERROR) << "upload of " << path << ": the file of another account could not be copied aside";
    if (!sftp_ || libssh2_sftp_unlink_ex(sftp_, backup.c_str(), len(backup)) != 0)
        LOG_HTTP(WARNING) << "upload: the copy " << backup << " stays";
    if (!sftp_ || libssh2_sftp_unlink_ex(sftp_, staged.c_str(), len(staged)) != 0)
        queue_restore_locked(staged, std::string());
    return code;
}

ConnectionResult SSHConnection::name_staged_locked(const std::string& path, const std::string& remote,
                                                   const std::string& staged, const std::string& tag,
                                                   const RepoObject* base) {
    // Whatever the failure, the name keeps what it held and the staged file goes (at the next connection
    // when the session is gone).
    const auto failed = [&](ConnectionResult result) {
        if (!sftp_ || libssh2_sftp_unlink_ex(sftp_, staged.c_str(), len(staged)) != 0)
            queue_restore_locked(staged, std::string());
        return result;
    };
    // A new name: the staged file takes it by a plain rename, which replaces nothing (a file that came
    // there meanwhile makes it fail, and is then replaced as below).
    if (!base) {
        const int rc =
            libssh2_sftp_rename_ex(sftp_, staged.c_str(), len(staged), remote.c_str(), len(remote), 0);
        if (rc == 0) return ConnectionResultSuccess();
        if (rc != LIBSSH2_ERROR_SFTP_PROTOCOL)
            return failed(failure_code_locked(rc, "naming an uploaded file"));
    }
    LIBSSH2_SFTP_ATTRIBUTES old{};
    int rc = stat_locked(remote, false, old);
    if (rc != 0) {
        const ConnectionResult::ResultCode code = failure_code_locked(rc, "looking at a replaced file");
        if (code != ConnectionResult::NOT_FOUND) return failed(code);
        if (base) {
            // Deleted on the server since the version the drive saw.
            const ConnectionResult held =
                stored_version_result(path, *base, ConnectionResultSuccess(), std::nullopt);
            if (!held.ok()) return failed(held);
        }
        rc = libssh2_sftp_rename_ex(sftp_, staged.c_str(), len(staged), remote.c_str(), len(remote), 0);
        if (rc == 0) return ConnectionResultSuccess();
        return failed(failure_code_locked(rc, "naming an uploaded file"));
    }
    if (is_dir(old)) return failed(ConnectionResult::CONFLICT);
    // A link is listed as what it points to: its version and mode are those of its target.
    if (is_link(old) && stat_locked(remote, true, old) != 0 && !sftp_)
        return failed(ConnectionResult::TRANSPORT_ERROR);
    if (base) {
        // The version there just before the name is taken: another client's save meanwhile stays.
        const ConnectionResult held =
            stored_version_result(path, *base, ConnectionResultSuccess(), listed_version(old));
        if (!held.ok()) return failed(held);
    }
    if (!keep_mode_and_owner_locked(staged, old)) return write_in_place_locked(path, remote, staged, tag);
    rc = replacing_rename_locked(staged, remote);
    if (rc == 0) return ConnectionResultSuccess();
    if (rc != kNoReplacingRename) {
        if (rc > 0) {
            LOG_HTTP(ERROR) << "upload of " << path << ": the server refused the rename (SFTP status " << rc
                            << ")";
            return failed(rc == LIBSSH2_FX_PERMISSION_DENIED || rc == LIBSSH2_FX_WRITE_PROTECT
                              ? ConnectionResult::FORBIDDEN
                              : ConnectionResult::FAILED);
        }
        return failed(failure_code_locked(rc, "naming an uploaded file"));
    }
    // No rename that replaces: the old file is moved aside for the moment of the swap (under a name that
    // its staged file's tag ties to this upload) and deleted after.
    const std::string aside = remote + "." + tag + ".orig";
    const BackupMark mark(*this, aside);
    rc = libssh2_sftp_rename_ex(sftp_, remote.c_str(), len(remote), aside.c_str(), len(aside),
                                LIBSSH2_SFTP_RENAME_OVERWRITE);
    if (rc != 0) return failed(failure_code_locked(rc, "moving a replaced file aside"));
    if (base) {
        const ConnectionResult held = moved_aside_locked(path, remote, aside, *base);
        if (!held.ok()) return failed(held);
    }
    rc = libssh2_sftp_rename_ex(sftp_, staged.c_str(), len(staged), remote.c_str(), len(remote), 0);
    if (rc != 0) {
        const ConnectionResult::ResultCode code = failure_code_locked(rc, "naming an uploaded file");
        if (!sftp_ ||
            libssh2_sftp_rename_ex(sftp_, aside.c_str(), len(aside), remote.c_str(), len(remote), 0) != 0)
            queue_restore_locked(aside, remote);
        return failed(code);
    }
    // The new file is whole under its name: the replaced one goes.
    rc = libssh2_sftp_unlink_ex(sftp_, aside.c_str(), len(aside));
    if (rc != 0 && failure_code_locked(rc, "deleting a replaced file") == ConnectionResult::TRANSPORT_ERROR) {
        // Owed to the next connection: its staged name, gone, tells it that the swap took place.
        queue_restore_locked(aside, remote);
        queue_restore_locked(staged, std::string());
    } else if (rc != 0) {
        LOG_HTTP(WARNING) << "upload of " << path << ": the replaced file " << aside
                          << " could not be deleted";
    }
    return ConnectionResultSuccess();
}

ConnectionResult SSHConnection::upload_locked_parts(const std::string& path, const std::string& remote,
                                                    const std::shared_ptr<CacheFD>& fd,
                                                    std::atomic<bool>* cancel, const RepoObject* base) {
    LIBSSH2_SFTP_HANDLE* handle = nullptr;
    uint64_t generation = 0;
    size_t server_window = 0;  // the server's window for the channel's data (0: not known)
    // Every upload is written under a staged name beside its own and takes the name once whole: another
    // client never reads a partial file there, and the file it replaces stays readable until then. The
    // staged name is in the set-aside file before the server sees it, so that a run that ends half-way
    // leaves nothing the next one does not delete.
    const std::string tag = staged_upload_tag(fd->get_path());
    const std::string staged_remote =
        remote.substr(0, remote.rfind('/') + 1) + staged_upload_name(basename(path), tag);
    const BackupMark staged_mark(*this, staged_remote);
    {
        std::lock_guard lock(session_mutex);
        ensure_authorization();
        if (!sftp_) return ConnectionResult::TRANSPORT_ERROR;
        forget_handles_locked(path, false);
        generation = generation_;
        if (LIBSSH2_CHANNEL* channel = libssh2_sftp_get_channel(sftp_)) {
            unsigned long initial = 0;
            libssh2_channel_window_write_ex(channel, &initial);
            server_window = static_cast<size_t>(initial);
        }
        // What an interrupted attempt of this file left there is written over. The mode and owner of a
        // file it replaces are given to it when it takes the name.
        handle = libssh2_sftp_open_ex(sftp_, staged_remote.c_str(), len(staged_remote),
                                      LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0664,
                                      LIBSSH2_SFTP_OPENFILE);
        if (!handle) return failure_code_locked(libssh2_session_last_errno(session_), "creating a file");
    }

    // The handle is usable while its own session lasts.
    const auto same_session = [&] { return sftp_ && generation_ == generation; };
    // Undoes a failed upload: the file's own name was never touched, only the staged file goes (at the
    // next connection when the session is gone).
    const auto undo = [&](ConnectionResult::ResultCode code) -> ConnectionResult {
        std::lock_guard lock(session_mutex);
        if (same_session()) {
            if (handle) close_handle_locked(handle);
            const int rc = libssh2_sftp_unlink_ex(sftp_, staged_remote.c_str(), len(staged_remote));
            if (rc != 0 &&
                failure_code_locked(rc, "deleting a staged file") == ConnectionResult::TRANSPORT_ERROR)
                queue_restore_locked(staged_remote, std::string());
        } else {
            queue_restore_locked(staged_remote, std::string());
        }
        LOG_HTTP(ERROR) << "upload of " << path << " failed (code " << code << ")";
        return code;
    };
    // The bytes not yet acknowledged by the server, from window[head] on: libssh2 is given them all at
    // each call, sends what it has not sent yet and answers how many of the first ones were acknowledged.
    // Up to upload_window_bytes are in flight, and at most a quarter of the server's window: OpenSSH gives
    // the window back once half of it is used, and a sender that keeps all of it in flight waits for that
    // on every turn (with its 2 MiB window, 2 MiB in flight upload at half the rate of 512 KiB or 1 MiB).
    // The buffer is twice that, moved down once half is used; not zeroed (only what is read into it is sent).
    size_t in_flight = upload_window_bytes;
    if (server_window > 0) in_flight = std::min(in_flight, server_window / 4);
    in_flight = std::max<size_t>(in_flight, 64 * 1024);
    const size_t window_size = 2 * in_flight;
    const auto window = std::make_unique_for_overwrite<char[]>(window_size);
    size_t head = 0, held = 0;
    // One libssh2 call with the session lock; a result code on failure.
    const auto send_step = [&]() -> std::optional<ConnectionResult::ResultCode> {
        yield_to_waiters();
        std::lock_guard lock(session_mutex);
        if (!same_session()) return ConnectionResult::TRANSPORT_ERROR;
        const ssize_t w = libssh2_sftp_write(handle, window.get() + head, held);
        if (w <= 0)
            return w == 0 ? ConnectionResult::FAILED : failure_code_locked(static_cast<int>(w), "writing");
        head += static_cast<size_t>(w);
        held -= static_cast<size_t>(w);
        return std::nullopt;
    };
    // Room for more bytes at the end of the window: the held bytes are moved down when needed.
    const auto room = [&]() -> size_t {
        if (held >= in_flight) return 0;
        if (head + in_flight > window_size) {
            std::memmove(window.get(), window.get() + head, held);
            head = 0;
        }
        return in_flight - held;
    };
    const auto cancelled = [&] { return cancel && cancel->load(); };

    fd->set_uploaded_bytes(0);
    int64_t written = 0;
    // The cache file's bytes, then (for a file still being written) its queued chunks until the last
    // writer has closed it.
    for (;;) {
        if (cancelled()) return undo(ConnectionResult::CANCELLED);
        const int64_t from = fd->uploaded_bytes();
        // The cache file up to where the queue's stream starts: the bytes past it come from the queue.
        const int64_t end = fd->file_part_end();
        const int64_t want = std::min<int64_t>(static_cast<int64_t>(room()), end - from);
        if (want <= 0 && end - from <= 0) break;
        if (want > 0) {
            const int64_t got = fd->pread(window.get() + head + held, static_cast<uint64_t>(want), from);
            if (got < 0) return undo(ConnectionResult::FAILED);
            if (got == 0) {
                if (fd->has_transfer()) break;  // the rest comes through the queue
                LOG_HTTP(ERROR) << "upload of " << path << ": cache file shorter than " << fd->get_size();
                return undo(ConnectionResult::FAILED);
            }
            {
                std::lock_guard lock(fd->mutex());
                fd->set_uploaded_bytes(from + got);
                fd->set_uploading(1);
            }
            held += static_cast<size_t>(got);
            written += got;
        }
        if (auto failed = send_step()) return undo(*failed);
    }
    while (fd->has_transfer()) {
        if (cancelled()) return undo(ConnectionResult::CANCELLED);
        const int64_t waiting = fd->buffered_bytes();
        const size_t space = room();
        if (waiting > 0 && space > 0) {
            const int64_t got = fd->read_stream(window.get() + head + held,
                                                std::min<uint64_t>(space, static_cast<uint64_t>(waiting)));
            if (got > 0) {
                fd->set_uploaded_bytes(fd->uploaded_bytes() + got);
                held += static_cast<size_t>(got);
                written += got;
            }
        }
        if (held > 0) {
            if (auto failed = send_step()) return undo(*failed);
            continue;
        }
        if (waiting > 0) continue;
        if (fd->done_writing() != 0) {
            LOG_INFO_(INFO) << "Breaking because donewriting";
            break;
        }
        std::this_thread::sleep_for(queue_poll);
    }
    // What is still in flight.
    while (held > 0)
        if (auto failed = send_step()) return undo(*failed);

    std::lock_guard lock(session_mutex);
    if (!same_session()) return undo(ConnectionResult::TRANSPORT_ERROR);
    // The file's time, read once: a write after the last byte went may change it, and the tag below must
    // name the time the server was given.
    const int64_t mtime = fd->get_mtime();
    LIBSSH2_SFTP_ATTRIBUTES times{};
    times.flags = LIBSSH2_SFTP_ATTR_ACMODTIME;
    times.atime = times.mtime = static_cast<unsigned long>(mtime);
    // The protocol carries 32 unsigned bits of seconds: a later time is not sent (the server keeps its own).
    const bool time_set = mtime > 0 && mtime <= UINT32_MAX && libssh2_sftp_fstat_ex(handle, &times, 1) == 0;
    const int closed = close_handle_locked(handle);
    handle = nullptr;
    if (closed != 0) {
        // The server may not have stored everything: the upload has failed.
        return undo(failure_code_locked(closed, "closing an uploaded file"));
    }
    if (const ConnectionResult named = name_staged_locked(path, remote, staged_remote, tag, base);
        !named.ok()) {
        LOG_HTTP(ERROR) << "upload of " << path << " failed (code " << named.code << ")";
        return named;
    }
    RepoObject stored;
    stored.name = basename(path);
    stored.path = path;
    stored.id = path;
    stored.size = written;
    stored.mtime = mtime;
    // The time set above is the one the server lists: the version's tag. When the server did not take it,
    // the next listing gives the tag.
    if (time_set) stored.etag = size_time_tag(written, stored.mtime);
    stored.permissions = 0755;
    return ConnectionResult(stored);
}

}  // namespace orvo
