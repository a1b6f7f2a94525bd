// BoxConnection: the backend of drives of type "box". Presents one Box account (content API 2.0 at
// api.box.com, uploads at upload.box.com, OAuth bearer tokens) as one folder tree addressed by ids: "0" is
// the account's root. While the desktop UI is attached the drive also holds the read-only tree ".corvimount"
// (empty id), which mirrors the drive with every file shown as a folder ("!!!" + file id) of its earlier
// versions (id "<file id>|<version id>").
//
// Error contract: results carry the code of the HTTP status (403 forbidden, 404 not found, 409/412
// conflict, 423 locked, 429 rate limited, 5xx server error, 600 transport failure) with the service's
// message. A listing fails whole: when a page fails, holds an item that is not well formed (no string
// "name"/"id"/"modified_at", a name with "/" or NUL, "." or "..") or the pages do not end (a repeating
// offset, more than kMaxPages pages), nothing of it is handed out. A write reply that is not an item fails
// the operation (code 0). Nothing is made, written, renamed or deleted in the versions tree (forbidden, no
// request). A full account, or one using more than it is given, reports 0 bytes free; a quota that cannot be
// read is unknown (-1, -1), never a full volume.
//
// Threads: operations may run on several threads at once; the only shared state is the map of open
// download handles (HTTPConnection).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "connections/http/http_connection.h"

namespace orvo {

class BoxConnection : public HTTPConnection {
  public:
    static constexpr const char* kApi = "https://api.box.com";
    static constexpr const char* kUpload = "https://upload.box.com";
    static constexpr const char* kTokenUrl = "https://app.box.com/api/oauth2/token";
    static constexpr const char* kClientId = "q4n8v2k6x0m3t7p1w5z9c3h7r1b5d9f2";
    static constexpr const char* kClientSecret = "Wm9QrT2vXs7LpK4dYh6FnB3jZc8GaE5u";
    static constexpr const char* kListFields =
        "size,modified_at,name,permissions,id,type,content_modified_at,sha1";
    static constexpr int kMaxPages = 100'000;  // a service that never ends its pages fails the listing

    BoxConnection();

    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& out) override;
    ConnectionResult listdir_pages(const std::string& path, const std::string& id,
                                   const ListingSink& sink) override;
    ConnectionResult list_changes(std::vector<RepoObject>& out, std::string* cursor) override;
    ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override;
    ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                            std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) override;
    ConnectionResult rename(std::string from, std::string id, std::string from_parent_id, std::string to,
                            std::string to_parent_id, bool isdir) override;
    // Both look at the file first: its content must still be the one the drive saw (the SHA-1 the listing
    // gave); then the write carries If-Match with the file's etag, so nothing changes it in between. A
    // change of the file's name or place alone (its etag, not its content) is no other version.
    ConnectionResult upload_replacing(const std::string& path, const RepoObject& base,
                                      const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                      std::atomic<bool>* cancel) override;
    ConnectionResult remove_unchanged(const std::string& path, const RepoObject& base) override;
    ConnectionResult remove(std::string path, std::string id, bool isdir) override;
    std::pair<int64_t, int64_t> quota() override;
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, uint64_t start) override;

    // The earlier versions of one file, as read-only files named "<name> - <time>" (every page).
    ConnectionResult listRevisions(const std::string& path, const std::string& file_id,
                                   std::vector<RepoObject>& out);
    // The address a file's (or version's) content redirects to; "" with *status set when there is none.
    std::string get_download_url(const std::string& id, int32_t* status = nullptr);

    // One Box item (file or folder) as a record; nullopt when it is not well formed.
    static std::optional<RepoObject> ro_from_json(const nlohmann::json& item);
    // The (available, total) pair of a users/me reply; nullopt when it holds no "space_amount".
    static std::optional<std::pair<int64_t, int64_t>> quota_from_json(const nlohmann::json& user);

    // Files from this size on go up in a chunked session (Box takes sessions from 20 MB on, and direct
    // uploads up to 50 MB only); a file still being written is copied aside first, so that its size is known
    // and any part of it can be sent again.
    static constexpr int64_t kChunkedThreshold = 20 * 1024 * 1024;

    int max_pages = kMaxPages;                      // tests lower it
    int64_t chunked_threshold = kChunkedThreshold;  // tests lower it
    // A part, or the commit, that got no answer (or a 429/5xx) is tried again after asking the session what
    // it holds, at most part_attempts times in a row, pausing part_retry_pause times the attempt number. A
    // commit answered "not ready yet" is tried again after its Retry-After, up to commit_wait in all.
    int part_attempts = 5;
    std::chrono::milliseconds part_retry_pause{1000};
    std::chrono::milliseconds commit_wait{std::chrono::seconds(60)};

  private:
    struct PartsSession;  // box_chunked.cpp

    // The file an upload's reply names (its "entries"); a reply that names none fails the upload.
    static ConnectionResult stored_file(const HTTPConnectionResponse& resp, const std::string& path);

    // The chunked upload of a file whose size is known (fd is not still being written): into the file id
    // when it is not empty (a new version), else as the new file name in parent.
    // if_match, when not empty, is the etag the file must still have at the commit.
    ConnectionResult upload_in_parts(const std::string& path, const std::string& id,
                                     const std::string& parent, const std::string& name,
                                     const std::shared_ptr<CacheFD>& fd, std::atomic<bool>* cancel,
                                     const std::string& if_match = {});
    // One upload (direct or in parts); if_match, when not empty, is the etag the file must still have.
    ConnectionResult send_file(const std::string& path, const std::string& id, const std::string& parent_id,
                               std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel,
                               const std::string& if_match);
    // The etag of the file id while its content is still base's (its SHA-1, the tag the drive saw);
    // otherwise the result to answer: CHANGED_ON_SERVER, NOT_FOUND, or the look's failure.
    std::variant<std::string, ConnectionResult> etag_of_version(const std::string& path,
                                                                const RepoObject& base);
    static ConnectionResult version_refused(const std::string& path);
    // The parts the session holds, by offset; false when they cannot be read.
    bool held_parts(PartsSession& session);
    // Commits the session's parts; after a commit that got no answer, the file is looked up instead.
    ConnectionResult commit_parts(PartsSession& session, const std::string& path, int64_t mtime,
                                  std::atomic<bool>* cancel);
    // The file a lost commit made, found by its name (or id) and SHA-1; nullopt when it is not there.
    std::optional<RepoObject> committed_file(const PartsSession& session);
    // Lists every offset page of url (limit 1000) into out, each entry through convert (false: the
    // listing fails); whole or nothing. With a sink, every page but the last goes to it as it is read
    // (list_json_pages) and out holds the last.
    ConnectionResult list_offset_pages(const std::string& url, QueryMap query,
                                       const std::function<bool(const nlohmann::json&, RepoObject&)>& convert,
                                       std::vector<RepoObject>& out, const ListingSink* sink = nullptr);
    // A folder's listing (listdir), its pages but the last through sink when there is one.
    ConnectionResult list_folder(const std::string& path, const std::string& id, std::vector<RepoObject>& out,
                                 const ListingSink* sink);
    // The folder a write names: the root id for "".
    std::string folder_id(const std::string& id);
    // An id no write may name (the versions tree, versions, temporary ids).
    static bool virtual_id(const std::string& id);
};

}  // namespace orvo
