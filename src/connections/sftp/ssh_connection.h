// SSHConnection: the backend of drives of type "sftp". One TCP connection, one SSH session and one SFTP
// session on top of it, through libssh2 in blocking mode. Files are addressed by path: the remote path of
// a drive path is the remote root ("remotePath": relative to the login folder unless it begins with "/")
// followed by the drive path.
//
// The session (ssh_session.cpp): connecting (AES-128 in counter mode asked for first: libssh2 ciphers one
// block per call, and it has the fewest rounds), checking the server's host key against the fingerprint the
// drive stored on first use ("hostKeyFingerprint"; a new key is asked of the UI when there is one, a
// changed key is refused before any credential is sent), authenticating in the fixed order agent,
// public key, keyboard-interactive, password (each when "authMethods" enables it and the server offers
// it; a changed list of offered methods starts the order again), the keep-alive thread, and reconnecting.
// The file operations (ssh_connection.cpp): listings with symbolic links resolved, ranged reads through
// read handles kept open until close(), folders, renames, deletions and uploads that replace a file by
// way of a backup.
//
// Error contract: operations return SUCCESS or a classified failure: NOT_FOUND (no such file or folder),
// FORBIDDEN (permission denied), CONFLICT (a folder where a file should be, a rename onto a folder that
// holds entries, a file where a folder should be), TRANSPORT_ERROR (no session: the server cannot be
// reached, or the session was lost during the operation), CANCELLED (an upload's cancel flag), FAILED
// otherwise. An upload is written under a staged name (staged_upload.h) and takes the file's name only once
// whole, by OpenSSH's replacing rename where the server offers it, else with the replaced file moved aside
// for the moment of the swap: the name holds the whole old or the whole new file, never a part. A failed
// upload leaves the name as it was; its staged file goes. When the session was lost, that is owed to the next
// connection (of this run or, through the set-aside file in the data folder, of the next one) and done only
// while the name is free: whatever holds it then stays, the backup beside it. A file of another account keeps
// its owner: it is written in place, after a copy of its bytes that a failure puts back. A listing that fails
// part-way fails as a whole. Nothing here ends the process: a failed connection leaves the drive offline (the
// process-wide online flag cleared, the authorised flag 0) and the next attempt waits for a back-off that
// doubles from reconnect_min to reconnect_max.
//
// Threads and locks: session_mutex (recursive) serialises every use of the libssh2 session and SFTP
// session; connect_mutex is taken inside it while connecting; handles_mutex inside it guards the map of
// read handles. Reads and uploads take the session lock only around each libssh2 call and let a short
// operation that waits for it (SessionLock) go first, so listings and ranged reads are not held up by a
// long transfer; a CacheFD's lock is never taken with the session lock held. Questions to the user are
// asked with the session lock held (all SFTP traffic waits for the answer).
//
// Transfers: a file has a few read handles, each with its own position, so that a ranged read does not
// move the handle of a sequential stream. A read that continues where its handle stopped keeps
// read_ahead_bytes requested ahead of it; any other read asks the server for exactly its range. While
// ranged reads come in, a stream keeps little in flight, so that their answers do not queue behind it, and
// before each of its requests it steps aside while a ranged read of another handle is under way and until
// none has been for ranged_read_quiet (at most ranged_read_grace at a time): a random reader then has the
// channel and the cores to itself, and a stream is slowed, never stopped.
// A reader's read (shorter than reader_read_bytes: what a program asks at a time, not a whole-file fetch's
// piece) goes through an SFTP channel of its own on the same SSH session, so that the server answers it
// at once rather than after the stream's requests in flight; without that channel (a server that allows
// one per session) it shares the main one. A whole-file fetch (download_to) streams on the main channel from
// its first request, taking the session lock one call at a time, and hands its bytes over a chunk at a time,
// so that a reader waiting for a part of the file is answered once that part is in.
// An upload keeps upload_window_bytes of write requests in flight, at most a quarter of the server's
// window for the channel.
#pragma once

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connections/connection.h"
#include "connections/set_aside_record.h"

namespace orvo {

class SSHConnection : public Connection {
  public:
    SSHConnection();
    ~SSHConnection() override;

    void ensure_authorization() override;
    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& out) override;
    // The folder's entries a page (listing_page entries) at a time as the server sends them; each page is
    // handed over without the session lock, and the listing fails when the session was replaced meanwhile.
    ConnectionResult listdir_pages(const std::string& path, const std::string& id,
                                   const ListingSink& sink) override;
    size_t listing_page = 1000;
    ConnectionResult download(std::string path, std::string id, char* buf, uint64_t offset, uint64_t length,
                              uint64_t filesize, int32_t* delivered) override;
    // A whole-file fetch: read as a stream on the main channel, handed to sink stream_chunk_bytes at a time.
    ConnectionResult download_to(const std::string& path, const std::string& id, uint64_t offset,
                                 uint64_t length, uint64_t filesize, const DownloadSink& sink,
                                 int64_t* delivered) override;
    void close(std::string path) override;
    ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override;
    ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                            std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) override;
    ConnectionResult rename(std::string from, std::string id, std::string from_parent_id, std::string to,
                            std::string to_parent_id, bool isdir) override;
    ConnectionResult remove(std::string path, std::string id, bool isdir) override;
    // Both move the file aside, compare its size and time with base's and go on only when they agree.
    ConnectionResult upload_replacing(const std::string& path, const RepoObject& base,
                                      const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                      std::atomic<bool>* cancel) override;
    ConnectionResult remove_unchanged(const std::string& path, const RepoObject& base) override;
    std::pair<int64_t, int64_t> quota() override;
    std::string root_id() override { return ""; }
    // Reads the settings ("remotePath", "authMethods", "port") and starts the keep-alive thread.
    void finish_setup() override;
    // The set-aside file's folder: the backups this drive left on the server, with the restores still owed,
    // are read from there (and kept there from now on).
    void set_data_dir(const std::string& dir) override;
    int64_t max_cache_filesize() override { return streaming_size(500'000'000); }
    int64_t max_cache_size() override { return cache_size(900'000'000); }

    // The remote root of a "remotePath" setting (nullopt: the key is absent): "." when empty or absent,
    // "./" put in front of a relative value, every "~" read as ".".
    static std::string root_for(const std::optional<std::string>& remote_path);
    // The remote path of a drive path: remote_root + path with every "//" folded; nullopt when the path
    // has a "." or ".." component or a NUL (it would leave the root).
    std::optional<std::string> remote_path(const std::string& path) const;
    // The OpenSSH-style "SHA256:<base64>" text of a SHA-256 host-key hash.
    static std::string fingerprint_text(const unsigned char* sha256);
    // The answer to one keyboard-interactive prompt: the drive's password for a prompt that begins with
    // "Password" or "password", else the user's answer to the prompt.
    std::string kbd_answer(const std::string& prompt);

    std::string remote_root() const;
    const std::vector<std::string>& auth_methods() const { return auth_methods_; }
    int port() const { return port_; }
    // The SHA-256 fingerprint of the server's host key as last seen ("" before the first handshake).
    std::string host_fingerprint() const;
    // The cipher of the current session's traffic in each direction, "server to client/client to server"
    // ("" without a session), for diagnostics.
    std::string ciphers() const;
    // True while a session exists (connected or lost but not yet replaced).
    bool has_session() const;
    // How many sessions have been made (each reconnection adds one).
    uint64_t sessions_made() const;
    // The local TCP port of the current connection (0 when there is none), for diagnostics.
    int local_port() const;
    // Read handles of path kept open on the readers' channel and on the main one, for diagnostics.
    std::pair<size_t, size_t> read_handles(const std::string& path);

    // Tunables (tests shorten them before finish_setup).
    std::chrono::milliseconds keepalive_interval{60'000};
    std::chrono::milliseconds reconnect_min{1'000};
    std::chrono::milliseconds reconnect_max{60'000};
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds io_timeout{60'000};  // one blocking libssh2 call
    // The user's OpenSSH known_hosts, consulted before the stored fingerprint ("" : $HOME/.ssh/known_hosts).
    std::string known_hosts_file;
    std::chrono::milliseconds queue_poll{20};  // wait for more bytes of a file still being written
    // Whether an upload's swap uses the server's replacing rename when it offers one (tests turn it off to
    // swap by moving the replaced file aside, as on servers without it).
    bool use_replacing_rename = true;
    size_t upload_window_bytes = 1u << 20;   // bytes of write requests in flight during an upload (at most)
    size_t read_ahead_bytes = 2u << 20;      // bytes requested ahead of a sequential read
    size_t handles_per_file = 3;             // read handles kept open per file and channel
    size_t reader_read_bytes = 1u << 20;     // a shorter read is a reader's (its own channel)
    size_t stream_chunk_bytes = 256u << 10;  // bytes handed at a time to the sink of a streamed fetch
    // A stream keeps little in flight while a ranged read came in within this time.
    std::chrono::milliseconds ranged_read_grace{200};
    // How long ranged reads must have been quiet before a stream sends its next request.
    std::chrono::microseconds ranged_read_quiet{5'000};

  private:
    friend struct SshAuth;
    enum class Outcome { ok, failed, lost };

    // ---- session (ssh_session.cpp); all with session_mutex held
    bool connect_locked();       // a new authenticated SFTP session; false leaves the drive offline
    void drop_session_locked();  // frees the session, forgets its handles without I/O
    void mark_lost_locked(const char* where);
    bool check_host_key_locked();
    // What the known_hosts file says of the server's key: LIBSSH2_KNOWNHOST_CHECK_MATCH, _MISMATCH, or
    // _NOTFOUND (also when there is no such file).
    int known_hosts_verdict_locked();
    bool authenticate_locked(const std::string& user);
    void restore_backups_locked();
    void keepalive_loop();
    void tell_failure(const std::string& line);
    static void kbd_callback(const char* name, int name_len, const char* instruction, int instruction_len,
                             int num_prompts, const LIBSSH2_USERAUTH_KBDINT_PROMPT* prompts,
                             LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract);

    // ---- helpers of the file operations (ssh_connection.cpp)
    // length bytes of path at offset into buf (count: how many came); a reader's read (reader) goes through
    // the readers' channel and holds the session from start to end, a fetch's streams on the main one.
    ConnectionResult read_into(const std::string& path, char* buf, uint64_t offset, uint64_t length,
                               int32_t& count, bool reader);
    // The result code of a failed libssh2 call (rc < 0) on channel (null: the main one); marks the session
    // lost on a transport error.
    ConnectionResult::ResultCode failure_code_locked(int rc, const char* where,
                                                     LIBSSH2_SFTP* channel = nullptr);
    // One of the read handles of an open-for-reading path.
    struct ReadHandle {
        LIBSSH2_SFTP_HANDLE* handle = nullptr;
        uint64_t position = 0;            // where the next read of the handle starts
        bool streaming = false;           // the last read continued the one before it
        bool read_to_position = false;    // position is where a read ended (not a seek)
        uint64_t last_use = 0;            // handle_uses_ when last used
        LIBSSH2_SFTP* channel = nullptr;  // the SFTP channel it was opened on
    };
    // The handle of path on channel to read at offset: the one whose position is there, else a new one
    // (up to handles_per_file), else the least recently used one that is not streaming. Opens when needed.
    ReadHandle* get_handle_locked(const std::string& path, uint64_t offset, LIBSSH2_SFTP* channel, int* rc);
    // The session lock for a short operation: a transfer waiting between two of its calls lets it in first.
    class SessionLock {
      public:
        explicit SessionLock(SSHConnection& c);
        ~SessionLock();
        SessionLock(const SessionLock&) = delete;
        SessionLock& operator=(const SessionLock&) = delete;

      private:
        SSHConnection& c_;
    };
    // Called by a transfer between two of its calls, without the session lock: returns once no short
    // operation waits for the lock.
    void yield_to_waiters();
    // Called by a stream before a request, without the session lock: returns once no ranged read has been
    // under way for ranged_read_quiet, or after ranged_read_grace.
    void step_aside_for_ranged_reads();
    // Marks a ranged read from its first call to its return (ranged_mutex_).
    void begin_ranged_read();
    void end_ranged_read();
    void forget_handles_locked(const std::string& path, bool below);
    // Attributes of a remote path (following links when follow is set); rc < 0 on failure.
    int stat_locked(const std::string& remote, bool follow, LIBSSH2_SFTP_ATTRIBUTES& attrs);
    int close_handle_locked(LIBSSH2_SFTP_HANDLE* handle);
    // One listing on the current session; with a sink, full pages go to it (lock is then released for each
    // hand-over, and *handed notes that one happened), the rest stays in out.
    ConnectionResult listdir_once(const std::string& path, std::vector<RepoObject>& out,
                                  std::optional<SessionLock>* lock = nullptr,
                                  const ListingSink* sink = nullptr, bool* handed = nullptr);
    // A staged upload (staged_upload.h) gives its staged file, once whole, the name remote: a new name by a
    // rename that replaces nothing; a file there (checked against base when given) is replaced, its mode and
    // owner kept, by the server's replacing rename, else moved aside (named with tag) for the moment of the
    // swap and deleted after. A file of another account is written in place instead. On failure the staged
    // file goes.
    ConnectionResult name_staged_locked(const std::string& path, const std::string& remote,
                                        const std::string& staged, const std::string& tag,
                                        const RepoObject* base);
    // Gives staged the mode and owner of the file old describes: false when the owner cannot be kept.
    bool keep_mode_and_owner_locked(const std::string& staged, const LIBSSH2_SFTP_ATTRIBUTES& old);
    // Writes the whole staged file into remote in place (a file the drive cannot replace), a copy of remote
    // kept aside until it is done; the staged file goes.
    ConnectionResult write_in_place_locked(const std::string& path, const std::string& remote,
                                           const std::string& staged, const std::string& tag);
    // The swap by one rename that replaces a file at to (OpenSSH's posix-rename@openssh.com, on an SFTP
    // channel of its own): 0, an SFTP status (> 0), kNoReplacingRename when the server has none, or a
    // libssh2 error (< 0).
    static constexpr int kNoReplacingRename = 1 << 20;
    int replacing_rename_locked(const std::string& from, const std::string& to);
    void forget_rename_channel_locked();  // with the session it belongs to
    ConnectionResult upload_locked_parts(const std::string& path, const std::string& remote,
                                         const std::shared_ptr<CacheFD>& fd, std::atomic<bool>* cancel,
                                         const RepoObject* base);
    // The size and time of a stat as a listing gives them.
    static RepoObject listed_version(const LIBSSH2_SFTP_ATTRIBUTES& attrs);
    // The file at remote was moved to aside: SUCCESS when it is base's version, else CHANGED_ON_SERVER
    // (moved back) or the failure of the look.
    ConnectionResult moved_aside_locked(const std::string& path, const std::string& remote,
                                        const std::string& aside, const RepoObject& base);
    // Copies the bytes of the remote file from into to, opened with flags and mode; 0 or the libssh2 error.
    int copy_remote_locked(const std::string& from, const std::string& to, unsigned long flags, long mode);

    // ---- set-aside files (ssh_backups.cpp)
    // A backup owed a restore (to target) or a staged upload's file owed a deletion (empty target), at the
    // next connection; kept in the set-aside file too.
    void queue_restore_locked(const std::string& backup, const std::string& target);
    // Counts a remote name the drive has set aside (a backup or a staged upload's file) while anything still
    // needs it: the set-aside file lists every counted name, so that a restart finds what a process that
    // ended left on the server.
    void abandon_staged_uploads() override;
    void hold_set_aside(const std::string& remote);
    void release_set_aside(const std::string& remote);
    // The name a backup was set aside from (a backup's name is it, ".", ten hexadecimal characters and
    // ".orig"); empty for a staged upload's file.
    static std::string set_aside_origin(const std::string& backup);
    // The staged file of the upload whose swap set backup aside from target ("" : no such backup).
    static std::string swap_companion(const std::string& backup, const std::string& target);

    // ---- state
    mutable std::recursive_mutex session_mutex;  // guards everything below up to handles_mutex
    std::mutex connect_mutex;                    // serialises connecting (inside session_mutex)
    int sock_ = -1;
    LIBSSH2_SESSION* session_ = nullptr;
    LIBSSH2_SFTP* sftp_ = nullptr;
    LIBSSH2_SFTP* reader_sftp_ = nullptr;  // the readers' channel (null: they share sftp_)
    std::string fingerprint_;              // SHA256:... of the current session's host key
    std::string userauth_list_;            // as last received
    bool ever_connected_ = false;          // a session was made once (the keep-alive thread reconnects)
    uint64_t generation_ = 0;              // counts the sessions made: a handle of an older one is never used
    std::chrono::steady_clock::time_point next_attempt_{};
    std::chrono::milliseconds backoff_{0};
    std::string last_failure_line_;  // the last failure told to the UI (not repeated while unchanged)
    bool auth_refused_ = false;      // the server refused a sign-in of the current attempt
    // What authenticated last time, reused on a reconnect without asking again.
    std::string remembered_key_file_;
    std::string remembered_key_phrase_;
    // Uploads cut off with the session: (backup, remote path) to move back at the next connection; a staged
    // upload's file (with an empty remote path) to delete then.
    std::vector<std::pair<std::string, std::string>> pending_restores_;
    // The backups of replacements, renames and deletions under way (remote paths), which listings leave
    // out: such a name is a moment of the operation, not a file of the user's. Marked by BackupMark.
    class BackupMark;
    // Whether `entry` of the remote `folder` is such a backup.
    bool backup_in_flight(const std::string& folder, const std::string& entry);
    std::mutex backups_mutex_;
    std::set<std::string> backups_in_flight_;
    // The set-aside file ("sftp-set-aside" in the data folder) and the names it holds.
    SetAsideRecord set_aside_;
    // The channel of the replacing rename (opened at its first use in a session) and whether the server
    // offers it (-1: not known yet in this session).
    LIBSSH2_CHANNEL* rename_channel_ = nullptr;
    int replacing_rename_ = -1;
    uint32_t rename_request_ = 0;

    std::atomic<int> session_waiters_{0};  // short operations waiting for session_mutex
    // When the last read that did not continue its handle began (session_mutex).
    std::chrono::steady_clock::time_point last_ranged_read_{};
    const ReadHandle* last_ranged_handle_ = nullptr;  // only compared, never followed

    // Ranged reads under way and when the last one returned, for the streams that step aside for them
    // (taken inside session_mutex or alone; nothing is taken inside it).
    std::mutex ranged_mutex_;
    std::condition_variable ranged_cv_;
    int ranged_active_ = 0;
    std::chrono::steady_clock::time_point ranged_ended_{};

    std::mutex handles_mutex;  // guards handles and handle_uses_ (taken inside session_mutex)
    std::map<std::string, std::vector<std::unique_ptr<ReadHandle>>> handles;
    uint64_t handle_uses_ = 0;

    std::string remote_root_;
    std::vector<std::string> auth_methods_;
    int port_ = 22;
    std::string port_text_ = "22";

    std::mutex keepalive_mutex_;  // guards stop_ with keepalive_cv_
    std::condition_variable keepalive_cv_;
    bool stop_ = false;
    std::thread keepalive_thread;
};

}  // namespace orvo
