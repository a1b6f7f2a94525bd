// Connection: the interface through which the drive core reaches a remote storage service, and the base
// behaviour no backend replaces (pacing and back-off, root choice and root walk, credential questions).
//
// A new backend: one file in src/connections/, its registration, its Features, its authorisation scheme,
// its retry policy, one conformance fixture and one server script. src/connections/README.md says how.
//
// Error contract: every remote operation returns a ConnectionResult carrying the failure's kind, HTTP
// status, transport code and message; code 10 (SUCCESS) is success, 1 and 6 are worth a retry with
// back-off, 2 and 4 call for reconciliation, 5 and 8 are permanent refusals, 11 (NOT_SUPPORTED) is never
// retried. result_errno maps a result to errno.
// A connection is created once per process and used from every thread; the settings map and the pacing
// delays are safe to use concurrently.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/cache_fd.h"
#include "common/records.h"
#include "connections/pacer.h"

namespace orvo {

using Settings = std::map<std::string, std::string>;

// Raised by Connection::resolve_root_path when the configured remote root ("remotePath") cannot be listed
// or does not exist. The UI has already been sent a "CORVIMOUNT_CONNECT_FAILURE:" line; the drive start-up
// ends on it instead of mounting another folder than the one configured.
class RootPathError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What the drive core asks of a backend instead of its drive type. A backend fills its record in its
// constructor or setup (set_features); the registry's preset may adjust it per drive type. Read-only once the
// connection is in use. uses_ids and preserves_mtime stay atomics on Connection since the start-up and the
// setup may still change them.
// What a rename onto a name that is taken does on the service.
enum class RenameOver {
    replaces,    // the entry there is replaced (an empty folder by a folder, a file by a file)
    refused,     // the rename is refused (a conflict); the entry there stays
    duplicates,  // both entries keep the name side by side
};

struct Features {
    // Top-level folders are buckets or containers: without a "remotePath" the core never creates one
    // itself (a new top-level folder is refused, and a listing pull brings the service's own).
    bool bucket_based = false;
    bool renames_folders = true;  // a folder with entries can be renamed in one call
    // The service's rules that the core plays along with (with Connection::preserves_mtime, whether an
    // uploaded file keeps the time it is sent or is stamped by the service):
    // "A" and "a" name the same entry on the service: the drive shows one of them and takes the other as it.
    bool case_insensitive = false;
    // A rename onto a taken name; anything but "replaces" makes the core clear the name first itself.
    RenameOver rename_over = RenameOver::replaces;
    // Deleting a folder deletes whatever it holds on the service (else a folder that is not empty stays, or
    // only its marker goes): the core then checks the folder holds nothing the drive did not delete.
    bool recursive_folder_delete = false;
    int64_t min_chunk_bytes = 0;  // smallest part of a chunked upload (0: no parts)
    int64_t delete_quiet_s = 2;   // a queued deletion waits this long after the last local change
    // A failed queued rename is not retried with back-off right away; after the third failure the row
    // waits 30 s instead (services where a rename is a copy and a delete).
    bool rename_failure_waits = false;
    int32_t listing_retry_pause_ms = 500;  // pause before retrying a failed listing pull (not rate limited)
    // The user-name and server questions of an "oauth" drive change what the setup derives from them:
    // run finish_setup again after they are answered.
    bool setup_after_server_question = false;
    // upload_replacing and remove_unchanged act only while the server holds the version the change was
    // based on (a conditional request, or a look at the stored file just before the write); the core then
    // trusts their CHANGED_ON_SERVER: it keeps both versions of a file, or drops a deletion. Without it a
    // replacement or a deletion is sent as it is.
    bool conditional_replace = false;
};

// The rules of Features that every backend states for its service, in its constructor.
struct ServiceRules {
    bool case_insensitive = false;
    RenameOver rename_over = RenameOver::replaces;
    bool recursive_folder_delete = false;
};

class Connection {
    Pacer pacer_;  // first: delay_ms and baseline_ms below are its counters

  public:
    Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    virtual ~Connection() = default;

    // 1-4: pacing and back-off
    virtual void sleep_for_rate();
    virtual void backoff(uint32_t attempt);
    virtual void reset_sleep();
    virtual void bump_sleep_baseline();
    // 5
    virtual void ensure_authorization() = 0;
    // 6-9: whole-drive listings and change feeds (no caller in the core)
    virtual bool supports_full_listing() { return false; }
    virtual ConnectionResult listdirfull(std::vector<RepoObject>& out, std::string& cursor);
    virtual bool supports_changes() { return false; }
    virtual ConnectionResult list_changes(std::vector<RepoObject>& out, std::string* cursor);
    // 10: appends the folder's entries (path "" is the root)
    virtual ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& out) = 0;
    // The folder's entries handed to sink a page at a time, as the service answers, so that a huge folder
    // is never held whole. sink may take the page's entries; it returns false to stop the listing, which
    // then fails (CANCELLED). A listing that fails after some pages has handed those pages over: only a
    // success says that every entry came. The default lists the whole folder with listdir and hands it over
    // as one page.
    using ListingSink = std::function<bool(std::vector<RepoObject>& page)>;
    virtual ConnectionResult listdir_pages(const std::string& path, const std::string& id,
                                           const ListingSink& sink);
    // The folder's entries as the drive takes them: those of listdir or listdir_pages, less each entry whose
    // name cannot be a file name here ("..", "a/b", a NUL), which is left out with a warning while its
    // siblings are listed (formats/listed_names.h). The drive lists through these, never the two above.
    ConnectionResult list_entries(const std::string& path, const std::string& id,
                                  std::vector<RepoObject>& out);
    ConnectionResult list_entries_pages(const std::string& path, const std::string& id,
                                        const ListingSink& sink);
    // Entries of the folder (path, id) among which are all of those named name, as list_entries takes
    // them: by default the whole folder; a service that looks a name up answers little more than those.
    virtual ConnectionResult list_named(const std::string& path, const std::string& id,
                                        const std::string& name, std::vector<RepoObject>& out) {
        (void)name;
        return list_entries(path, id, out);
    }
    // 11: reads length bytes at offset into buf; *delivered is the count placed at the start of buf
    virtual ConnectionResult download(std::string path, std::string id, char* buf, uint64_t offset,
                                      uint64_t length, uint64_t filesize, int32_t* delivered) = 0;
    // Streams length bytes from offset to sink, in order, as they arrive; sink returns false to stop the
    // transfer. *delivered counts the bytes sink took. Fails unless all length bytes went to sink;
    // NOT_SUPPORTED (the default) where the backend streams no range: its caller reads with download()
    // instead.
    using DownloadSink = std::function<bool(const char* data, size_t n)>;
    virtual ConnectionResult download_to(const std::string& path, const std::string& id, uint64_t offset,
                                         uint64_t length, uint64_t filesize, const DownloadSink& sink,
                                         int64_t* delivered);
    // 12: cancels the path's open download
    virtual void close(std::string path) = 0;
    // The process stops while uploads may still run: the staged files they write beside their names (the
    // backends that stage uploads) are deleted from the server now; one whose deletion fails stays recorded
    // for the next start. The uploads' own names are never touched.
    virtual void abandon_staged_uploads() {}
    // 13: parent is the parent's id when uses_ids, else its path
    virtual ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) = 0;
    // 14: an empty or temporary id means a new file under parent_id; code 3 when *cancel became set
    virtual ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                                    std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) = 0;
    // An upload that replaces the file `base` describes as the drive last saw it (its id, etag, size and
    // time): CHANGED_ON_SERVER, with nothing written, when the server holds another version. Backends with
    // Features::conditional_replace override it; the default sends the upload without a condition.
    virtual ConnectionResult upload_replacing(const std::string& path, const RepoObject& base,
                                              const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                              std::atomic<bool>* cancel) {
        return upload(path, base.id, parent_id, std::move(fd), cancel);
    }
    // 15
    virtual ConnectionResult rename(std::string from, std::string id, std::string from_parent_id,
                                    std::string to, std::string to_parent_id, bool isdir) = 0;
    // 16
    virtual ConnectionResult remove(std::string path, std::string id, bool isdir) = 0;
    // Deletes the file at path only while the server holds the version base describes (as upload_replacing
    // does); the default deletes it whatever it holds.
    virtual ConnectionResult remove_unchanged(const std::string& path, const RepoObject& base) {
        return remove(path, base.id, base.isdir != 0);
    }
    // 17: (available, total) bytes; available -1 means unknown
    virtual std::pair<int64_t, int64_t> quota() = 0;
    // 18
    virtual std::string root_id() = 0;
    // 19
    virtual void finish_setup();
    // The drive's data folder, given before finish_setup: where a backend keeps what must outlive the
    // process (none by default).
    virtual void set_data_dir(const std::string& dir) { (void)dir; }
    // 20: "/Shared Drives" picks the shared-drives folder; otherwise, for backends that use ids, the path to
    // walk at the first authorisation
    virtual void set_root(std::string path);
    // 21: walks root_path() from root_id(), one listing per component (names compared ASCII
    // case-insensitively), and fixes the root folder id; throws RootPathError when a component is missing
    // or a folder cannot be listed
    virtual void resolve_root_path();
    // 22-23
    virtual bool can_rename_dir(uint64_t entries) {
        (void)entries;
        return true;
    }
    virtual bool can_rename() { return true; }
    // 24-25
    virtual int64_t max_cache_filesize() { return streaming_size(100'000'000); }
    virtual int64_t max_cache_size() { return cache_size(100'000'000); }
    // 26-28
    virtual bool is_valid_name(std::string name) {
        (void)name;
        return true;
    }
    virtual std::string clean_name(std::string name) { return name; }
    virtual std::string clean_path(std::string path) { return path; }

    // The credential questions through the UI channel (user name and server for "oauth" drives, then the
    // password, answered from the drives file when it holds one); stores the password in the settings and
    // returns it. "" when none was given, when the UI's input has closed (nothing is stored then), or when
    // the settings hold "quillsync". Without a UI channel the stored "password" setting is returned.
    std::string ask_credentials();
    static ConnectionResult unsupported() { return ConnectionResultError(); }

    // The streaming size of the drive: the setting "streamingSize" (a count of bytes above 0) when it has
    // one, else the backend's own.
    int64_t streaming_size(int64_t backend_default) const;
    // The cache limit of the drive: the setting "cacheSize" (a count of bytes above 0) when it has one, else
    // the backend's own.
    int64_t cache_size(int64_t backend_default) const;

    // Settings, safe from any thread.
    void set_settings(Settings s);
    Settings settings() const;
    std::string setting(const std::string& key, const std::string& fallback = {}) const;
    bool has_setting(const std::string& key) const;
    void set_setting(const std::string& key, std::string value);

    const Features& features() const { return features_; }
    void set_features(const Features& f) { features_ = f; }
    void set_rules(const ServiceRules& r) {
        features_.case_insensitive = r.case_insensitive;
        features_.rename_over = r.rename_over;
        features_.recursive_folder_delete = r.recursive_folder_delete;
    }

    std::string root_folder_id() const;
    void set_root_folder_id(std::string id);
    std::string root_path() const;

    // The pacer every remote call of this connection goes through, and the backend's retry policy.
    Pacer& pacer() { return pacer_; }
    void set_retry_policy(const RetryPolicy& policy) { pacer_.set_policy(policy); }
    const RetryPolicy& retry_policy() const { return pacer_.policy(); }

    std::atomic<int32_t>& delay_ms = pacer_.delay_ms;
    std::atomic<int32_t>& baseline_ms = pacer_.baseline_ms;
    std::atomic<int32_t> authorized{0};
    std::atomic<int32_t> proxy_asked{0};
    std::atomic<int32_t> uses_ids{0};
    std::atomic<int32_t> preserves_mtime{1};
    std::atomic<bool> root_resolved{false};

  protected:
    // Waits ms milliseconds on a steady clock; tests replace it to run pacing without waiting.
    virtual void pause_ms(int32_t ms);
    // A size setting (a count of bytes above 0), else the fallback.
    int64_t size_setting(const char* key, int64_t backend_default) const;

    Features features_;               // set during construction and setup only
    mutable std::mutex state_mutex_;  // guards settings_, root_folder_id_, root_path_
    Settings settings_;
    std::string root_folder_id_;
    std::string root_path_;
};

}  // namespace orvo
