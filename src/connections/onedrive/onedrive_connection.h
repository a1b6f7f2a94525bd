// OneDriveConnection: the backend of drives of type "onedrive" (a personal OneDrive), "onedrivebusiness"
// (OneDrive for Business) and "sharepoint" (the document libraries of configured SharePoint sites). It speaks
// the OneDrive REST API over HTTPS with OAuth bearer tokens and addresses every item by id.
//
// Ids it hands to the core: an item id, "|" and its drive id ("X|D"); "root" (the default drive's root);
// "root|D" (the root of a SharePoint library); "sharedWithMe" (the virtual folder "Shared with Me");
// "site@S" (one configured SharePoint site); a URL "https://..." (one version of a file, read-only); "!!!"
// and
// "___" ids of the revisions tree below "/.corvimount". An id without "|" names an item of the default drive.
//
// Error contract: results carry the code of the HTTP status (403 -> 8, 404 -> 4, 409/412 -> 2, 423 -> 5,
// 429 -> 6, 5xx -> 9, transport failure -> 1). A listing fails whole when any of its pages fails. A reply
// that is not the expected JSON fails the operation (code 0 with the parser's message); nothing is thrown.
// Creating a folder never replaces one of that name (a conflict, code 2). A move to another drive is
// refused (code 0) and nothing is sent. Writes into virtual folders (Shared with Me, site folders, the root
// of several SharePoint sites or libraries) are refused (code 8). The quota is what the service reports;
// (-1, -1) when it cannot be had.
//
// Threads: every operation may run on several threads at once. default_drive_id_ and single_library_ are
// guarded by state_mutex_, site_entries by sites_mutex_; no lock of this class is held during a request
// (the first authorisation calls root_id while it holds the transport's authorisation lock).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/thread_annotations.h"
#include "connections/http/http_connection.h"

namespace orvo {

class OneDriveConnection : public HTTPConnection {
  public:
    // The services' fixed addresses.
    static constexpr const char* kPersonalApi = "https://api.onedrive.com/v1.0";
    static constexpr const char* kLiveTokenUrl = "https://login.live.com/oauth20_token.srf";
    static constexpr const char* kOnlineTokenUrl = "https://login.microsoftonline.com/common/oauth2/token";
    static constexpr const char* kPersonalClientId = "689688568D7A4D13";
    static constexpr const char* kPersonalClientSecret = "Tz4WpQe8YkLm2NbVx7RcHs5JdGf3UaKo";
    static constexpr const char* kBusinessClientId = "3f6a2c81-7d4e-4b09-a5e2-9c17b0d4e638";
    static constexpr const char* kSharePointClientId = "d3b30b40-2b1f-6c69-1a2d-98d6e0a9f522";
    // Files of this size and more go up through an upload session, in chunks of at most kChunkSize.
    static constexpr int64_t kSessionThreshold = 3'932'160;
    static constexpr int64_t kChunkSize = 7'864'320;

    OneDriveConnection();

    void finish_setup() override;
    std::string root_id() override;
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
    // Both send If-Match with the tag the drive saw (the file's cTag, else its eTag): the service's 412 is
    // CHANGED_ON_SERVER (NOT_FOUND when the file is gone).
    ConnectionResult upload_replacing(const std::string& path, const RepoObject& base,
                                      const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                      std::atomic<bool>* cancel) override;
    ConnectionResult remove_unchanged(const std::string& path, const RepoObject& base) override;
    std::pair<int64_t, int64_t> quota() override;
    int64_t max_cache_filesize() override { return 10'000'000'000; }
    int64_t max_cache_size() override { return cache_size(10'000'000'000); }
    bool is_valid_name(std::string name) override;
    std::string clean_name(std::string name) override;
    std::string clean_path(std::string path) override;
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, uint64_t start) override;

    ConnectionResult list_sites(const std::string& path, std::vector<RepoObject>& out);
    ConnectionResult list_site_drives(const std::string& path, const std::string& site_id,
                                      std::vector<RepoObject>& out);
    ConnectionResult listRevisions(const std::string& path, const std::string& id,
                                   std::vector<RepoObject>& out);
    // Throw nlohmann::json errors on items that lack their required members.
    RepoObject ro_from_json(const nlohmann::json& item);
    RepoObject ro_from_drive_json(const nlohmann::json& drive);
    // The redirect target of a file's content request; "" (with *status set) when there is none.
    std::string get_download_url(const std::string& id, int32_t* status = nullptr);
    // Whether the address is of the service's API (its scheme and host): only there does the token go.
    bool own_api_url(const std::string& url) const;
    static std::string strip_id(const std::string& id);

    struct OneDriveUploadHandle {
        std::string upload_url;
        int64_t offset = 0;
    };
    // 0 when the session is open; the negated HTTP status when its request failed; -1 when the reply named
    // no session.
    // if_match, when not empty, is the tag the file must still have.
    int start_chunked_upload(const std::string& path, const std::string& id, const std::string& parent_id,
                             OneDriveUploadHandle& handle, std::atomic<bool>* cancel,
                             const std::string& if_match = {});
    // One upload (a single PUT or a session), on the condition if_match when it is not empty.
    ConnectionResult send_file(const std::string& path, const std::string& id, const std::string& parent_id,
                               std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel,
                               const std::string& if_match);
    struct ChunkOutcome {
        int code = 3;        // 1 accepted, more expected; 2 file complete (object set); 3 failed
        int32_t status = 0;  // the HTTP status of a failed chunk (0 when the reply was unusable)
        RepoObject object;
    };
    ChunkOutcome upload_chunk(OneDriveUploadHandle& handle, const std::shared_ptr<CacheFD>& fd,
                              std::atomic<bool>* cancel);
    // The first byte an open session still expects (its "nextExpectedRanges"); nullopt when it cannot be
    // told, with *status set to the answer's status (404: the session is gone, as after its last byte).
    std::optional<int64_t> session_offset(const OneDriveUploadHandle& handle, int32_t* status);
    // The file named name in folder when it holds size bytes: what a session whose last answer was lost
    // made.
    std::optional<RepoObject> uploaded_item(const std::string& folder, const std::string& name, int64_t size);

    std::string default_drive_id() const;
    std::string api_base;

    std::vector<RepoObject> site_entries() const;

    // Chunk retries: after a chunk that fails with a transport failure, 416 (bytes the session has), 429, a
    // 5xx or an unusable reply, the session is asked which byte it expects next and the upload goes on from
    // there, at most chunk_attempts times in a row without progress, pausing chunk_retry_pause times the
    // attempt number.
    int chunk_attempts = 5;
    std::chrono::milliseconds chunk_retry_pause{1000};

  private:
    struct ItemRef {
        std::string drive;
        std::string item;
    };
    // The drive and item an id names (an id without "|": an item of the default drive).
    ItemRef ref(const std::string& id) const;
    // The folder a write goes into: the root id for "", the single SharePoint library for the root id.
    std::string folder_id(const std::string& parent_id);
    bool is_virtual_folder(const std::string& id);
    bool is_sharepoint() const;
    std::string drive_path(const ItemRef& r) const;
    // With a sink, every page but the last goes to it as it is read and out holds the last.
    ConnectionResult list_children(const std::string& id, std::vector<RepoObject>& out,
                                   const ListingSink* sink = nullptr);
    // listdir, a folder's pages but the last through sink when there is one (sites, libraries and
    // versions are listed whole).
    ConnectionResult list_any(std::string path, std::string id, std::vector<RepoObject>& out,
                              const ListingSink* sink);
    // Deletes the folder of that name in folder when it is empty; whether it did.
    bool take_empty_folder(const std::string& folder, const std::string& name);
    void set_default_drive_id(const std::string& id, bool only_if_unknown);

    mutable Mutex state_mutex_;  // guards default_drive_id_, single_library_
    std::string default_drive_id_ GUARDED_BY(state_mutex_) = "_";
    // "root|D" of a SharePoint root that shows one library's content.
    std::string single_library_ GUARDED_BY(state_mutex_);
    mutable Mutex sites_mutex_;  // guards site_entries_
    std::vector<RepoObject> site_entries_ GUARDED_BY(sites_mutex_);
};

}  // namespace orvo
