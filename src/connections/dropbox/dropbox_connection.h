// DropboxConnection: the backend of drives of type "dropbox". Presents one
// Dropbox account, or one folder of it ("remotePath"), through the Dropbox HTTP
// API v2 (remote-procedure calls at api.dropboxapi.com with JSON bodies,
// content calls at content.dropboxapi.com with the arguments in the
// "Dropbox-API-Arg" header) with an OAuth bearer token. Items are named by
// their paths; downloads name the file by its Dropbox id.
//
// Names: Dropbox refuses names that begin with "~$" (the lock files of office
// programs), so every "~$" of a path sent to the service becomes "~!", and
// every "~!" of a name or path from the service reads "~$". Repeated "/" in a
// path are sent as one.
//
// Error contract: a failed request's result carries its status and the
// service's "error_summary"; the 409 answers of the service are told apart by
// that summary: "…not_found…" is not found (code 4), a conflict stays a
// conflict (code 2). A reply holding "error" is a failure, never an empty
// folder. A listing or a change feed fails whole (a failed page, an entry that
// is not well formed, a repeating cursor, more than max_pages pages). Files
// below kSessionThreshold go up in one request, larger ones (and files still
// being written) in an upload session of kChunkSize pieces that is committed
// only when every piece arrived. A full account, or one using more than it is
// given, reports 0 bytes free; a quota that cannot be read is unknown (-1, -1).
//
// Threads: operations may run on several threads at once; the only shared state
// is the map of open download handles (HTTPConnection). row_id is set once,
// before use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "connections/http/http_connection.h"

namespace orvo {

class DropboxConnection : public HTTPConnection {
  public:
    static constexpr const char* kApi = "https://api.dropboxapi.com";
    static constexpr const char* kContent = "https://content.dropboxapi.com";
    static constexpr const char* kCodeTokenUrl = "https://api.dropboxapi.com/oauth2/token";
    static constexpr int64_t kSessionThreshold = 50'000'000;
    static constexpr int64_t kChunkSize = 50'000'000;
    static constexpr int kMaxPages = 100'000;

    DropboxConnection();

    void finish_setup() override;
    std::string root_id() override { return {}; }
    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& out) override;
    ConnectionResult listdir_pages(const std::string& path, const std::string& id,
                                   const ListingSink& sink) override;
    ConnectionResult list_changes(std::vector<RepoObject>& out, std::string* cursor) override;
    ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override;
    ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                            std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) override;
    ConnectionResult rename(std::string from, std::string id, std::string from_parent_id, std::string to,
                            std::string to_parent_id, bool isdir) override;
    ConnectionResult remove(std::string path, std::string id, bool isdir) override;
    // Both name the revision the drive saw (update mode, parent_rev): the service's conflict is
    // CHANGED_ON_SERVER.
    ConnectionResult upload_replacing(const std::string& path, const RepoObject& base,
                                      const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                      std::atomic<bool>* cancel) override;
    ConnectionResult remove_unchanged(const std::string& path, const RepoObject& base) override;
    std::pair<int64_t, int64_t> quota() override;
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, uint64_t start) override;

    struct DropboxUploadHandle {
        std::string path;  // the remote path
        std::string session_id;
        uint64_t offset = 0;
        std::string rev;  // the commit replaces only this revision (empty: whatever is there)
        int64_t client_modified = 0;
        int32_t status = 0;  // the HTTP status of the last failed piece (600: no answer)
    };
    // Sends the next piece of a session: 1 while bytes remain, 0 once the session
    // holds the whole file, -1 on failure. A session that answers it holds more
    // or fewer bytes than were sent ("incorrect_offset", as after a lost answer)
    // sets the offset to its own count and answers 1.
    int upload_chunk(DropboxUploadHandle& session, const std::shared_ptr<CacheFD>& file,
                     std::atomic<bool>* cancel);
    // Commits the session; after a commit that got no answer, the file at the session's path with file's
    // content hash is taken as the commit's work.
    ConnectionResult finish_upload_session(DropboxUploadHandle& session,
                                           const std::shared_ptr<CacheFD>& file = nullptr);
    // The entry at a service path whose content is file's (same size and content hash); nullopt otherwise.
    std::optional<RepoObject> committed_entry(const std::string& remote,
                                              const std::shared_ptr<CacheFD>& file);
    // The service's content hash of a file: SHA-256 over the SHA-256 of each 4 MiB block, in hex; "" when
    // the file cannot be read.
    static std::string content_hash(const CacheFD& file);
    // The change feed's first cursor ("" on failure).
    std::string get_latest_cursor();

    // The service path of a drive path: base path and path, "//" sent as "/",
    // "~$" sent as "~!".
    std::string remote_path(const std::string& path) const;
    // A name or path of the service as the drive shows it ("~!" reads "~$").
    static std::string from_service(const std::string& text);
    // One metadata entry as a record; nullopt when it is not well formed.
    static std::optional<RepoObject> ro_from_json(const nlohmann::json& metadata);
    // The (available, total) pair of a get_space_usage reply; nullopt when it
    // cannot be read.
    static std::optional<std::pair<int64_t, int64_t>> quota_from_json(const nlohmann::json& usage);
    // A failed response as a result, its 409 told apart by the service's error
    // summary.
    static ConnectionResult result_of(const HTTPConnectionResponse& response);
    static ConnectionResult classify(ConnectionResult result);
    // result_of, with the refusal of a write that named a revision the file no longer has as
    // CHANGED_ON_SERVER.
    static ConnectionResult revision_refused(const HTTPConnectionResponse& response, const std::string& path);
    // One upload (a single request or a session); rev, when not empty, is the revision it may replace.
    ConnectionResult send_file(const std::string& path, std::shared_ptr<CacheFD> fd,
                               std::atomic<bool>* cancel, const std::string& rev);

    // The change feed's placing of an entry: the id of the drive's row at a path
    // ("" the root), nullopt when the drive has no such row. Without it the
    // change feed is not offered.
    std::function<std::optional<std::string>(const std::string& path)> row_id;
    int max_pages = kMaxPages;                      // tests lower it
    int64_t session_threshold = kSessionThreshold;  // tests lower these two
    int64_t chunk_size = kChunkSize;
    // A piece of a cached file that gets no answer, 429 or a 5xx is sent again
    // from where the session stands, at most chunk_attempts times in a row,
    // pausing chunk_retry_pause times the attempt number (the pieces of a file
    // still being written cannot be sent again).
    int chunk_attempts = 5;
    std::chrono::milliseconds chunk_retry_pause{1000};

  private:
    // Every page of a folder listing or change feed: first (the first request's
    // URL and body) and then list_folder/continue; each entry through take
    // (false: the listing fails). The cursor after the last page in *last_cursor. With a sink, every
    // page but the last goes to it as it is read (list_json_pages) and out holds the last.
    ConnectionResult list_pages(
        const std::string& first_url, const nlohmann::json& first_body,
        const std::function<bool(const nlohmann::json&, std::vector<RepoObject>&)>& take,
        std::vector<RepoObject>& out, std::string* last_cursor, const ListingSink* sink = nullptr);
    // A folder's listing (listdir), its pages but the last through sink when there is one.
    ConnectionResult list_folder(const std::string& path, std::vector<RepoObject>& out,
                                 const ListingSink* sink);
};

}  // namespace orvo
