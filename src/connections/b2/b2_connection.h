// B2Connection: the backend of drives of type "b2", one Backblaze B2 account shown as a folder tree. The
// drive's top level lists the account's buckets; inside a bucket, file names are split at "/" into folders
// and files, and an empty folder is kept by the empty marker file ".bzEmpty" (never listed). It speaks the
// native B2 API: the account authorisation is the B2Auth scheme's (authorization.h); listings, uploads with
// their SHA-1, downloads (by id, or by name while the id is not known), deletions and, for files of
// large_file_threshold bytes and more or files still being written, the native large-file exchange
// (b2_start_large_file, b2_upload_part, b2_finish_large_file; see b2_large_file.cpp).
//
// Addressing: path-based (the core hands drive paths); files carry their B2 file id as row id, buckets their
// bucket id, folders inside buckets their full remote path ("/bucket/a/b"; no request sends it). An upload's
// result carries the new file's id.
//
// Error contract: failures carry the code of the HTTP status (404 not found, 403 forbidden, 429 rate limited,
// 5xx server error, 600 transport failure; other refusals such as 400 are plain failures); a bucket that the
// account does not have, a reply that is not the JSON expected and a folder asked for at the top level (a
// bucket) are plain failures. A cancelled upload answers CANCELLED. Deleting a file deletes every version of
// its name, so no older content shows again; deleting a missing file is NOT_FOUND; deleting a folder deletes
// its marker and succeeds when there is none. A listing that fails on a later page keeps what earlier pages
// appended.
//
// Threads: operations run on several threads at once and keep no state between calls; the process-wide
// bucket table (b2_buckets.*) is guarded by its own mutex. An expired account token is renewed once by the
// transport on a 401; an upload that meets 401 on its upload address asks for a new address once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connections/http/http_connection.h"

namespace orvo {

// The process-wide table of bucket ids by (account id, bucket name): filled by every bucket listing that
// finds buckets (replacing what the account had), read by listings, folder creation and uploads.
namespace b2_buckets {
std::optional<std::string> find(const std::string& account, const std::string& bucket);
// Replaces the account's buckets by these (name, id) pairs; an empty list changes nothing.
void replace(const std::string& account, const std::vector<std::pair<std::string, std::string>>& buckets);
size_t count(const std::string& account);
}  // namespace b2_buckets

class B2Connection : public HTTPConnection {
  public:
    B2Connection();

    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& out) override;
    ConnectionResult listdir_pages(const std::string& path, const std::string& id,
                                   const ListingSink& sink) override;
    ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override;
    ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                            std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) override;
    ConnectionResult rename(std::string from, std::string id, std::string from_parent_id, std::string to,
                            std::string to_parent_id, bool isdir) override;
    // Both go only while the name's newest version is the one the drive saw (its file id).
    ConnectionResult upload_replacing(const std::string& path, const RepoObject& base,
                                      const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                      std::atomic<bool>* cancel) override;
    ConnectionResult remove_unchanged(const std::string& path, const RepoObject& base) override;
    ConnectionResult remove(std::string path, std::string id, bool isdir) override;
    std::string root_id() override { return "0"; }
    void finish_setup() override;
    bool can_rename() override { return false; }
    int64_t max_cache_filesize() override { return stream_threshold; }
    int64_t max_cache_size() override { return cache_size(10'000'000'000); }
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, uint64_t start) override;

    // The account's buckets as folders; refills b2_buckets.
    ConnectionResult list_buckets(std::vector<RepoObject>& out);
    // One folder level inside a bucket; full is the full remote path ("/bucket/a/b").
    // With a sink, every page but the last goes to it as it is read and out holds the last.
    ConnectionResult list_file_names(const std::string& full, std::vector<RepoObject>& out,
                                     const ListingSink* sink = nullptr);

    // One entry of a listing reply; now is the time given when the entry carries none.
    static RepoObject ro_from_bucket_json(const nlohmann::json& bucket, int64_t now);
    static RepoObject ro_from_json(const nlohmann::json& file, int64_t now);

    // Limits of the service and of this backend (tests lower them so a few MiB exercise the large-file path).
    int64_t large_file_threshold = 5'000'000'000;  // from this size on, an upload goes in parts
    int64_t part_size = 100'000'000;               // wanted part size (raised to the account's minimum)
    int list_page_size = 1000;                     // names a listing page asks for (tests lower it)
    int64_t stream_threshold = 10'000'000'000;     // files larger than this are uploaded while written
    std::chrono::milliseconds data_wait{
        120'000};        // a still-written file that grows no more for this long fails
    int part_tries = 5;  // tries of one part before the upload fails

    // The service's published limits of the large-file exchange.
    static constexpr int64_t kMaxPartSize = 5'000'000'000;
    static constexpr int64_t kMaxParts = 10'000;
    static constexpr int64_t kDefaultMinimumPartSize = 5'000'000;
    static constexpr const char* kFolderMarker = ".bzEmpty";

    // Where a file and its bucket lie: the full remote path split into bucket and file name.
    struct Location {
        std::string bucket;
        std::string name;  // the file name within the bucket, without a leading "/"
    };
    // nullopt when the path names no file inside a bucket (the top level, a bucket itself).
    std::optional<Location> locate(const std::string& drive_path) const;

  private:
    friend class B2LargeFileUpload;

    // The account reply's members, authorising first; "" when the account is not authorised.
    // The b2_authorize_account reply the B2Auth scheme holds (null before the first authorisation).
    nlohmann::json b2_account() const;
    std::string api_url();
    std::string account_id();
    std::string download_url();
    // The bucket's id, listing the buckets when it is not known yet.
    std::optional<std::string> bucket_id(const std::string& bucket);
    // A native call on apiUrl: POST with a JSON body, or GET with query parameters when body is null.
    HTTPConnectionResponse call(const std::string& api, const nlohmann::json& body, QueryMap query = {},
                                const char* version = "v1");
    // Parses a successful reply; nullopt (logged) when it is not a JSON object.
    static std::optional<nlohmann::json> parse_reply(const HTTPConnectionResponse& r, const char* what);
    static ConnectionResult failure(const HTTPConnectionResponse& r);

    struct UploadTarget {
        std::string url;
        std::string token;
    };
    std::optional<UploadTarget> upload_target(const std::string& bucket_id, HTTPConnectionResponse* failed);
    // Sends size bytes of source (from its uploaded-bytes position) as one file; sha1 of those bytes.
    ConnectionResult upload_whole(const Location& where, const std::string& bucket_id,
                                  std::shared_ptr<CacheFD> source, int64_t size, const std::string& sha1,
                                  int64_t mtime, const std::string& progress_path, std::atomic<bool>* cancel);
    // The newest version of the file name (its file id), nullopt when the name has none; fails on error.
    std::optional<std::string> newest_version(const std::string& bucket_id, const std::string& name,
                                              ConnectionResult* error);
    // SUCCESS while the newest version of path is base's (its id), else NOT_FOUND or CHANGED_ON_SERVER.
    ConnectionResult check_version(const std::string& path, const RepoObject& base);
    ConnectionResult delete_version(const std::string& id, const std::string& name);
    // The upload in parts (b2_large_file.cpp): files of large_file_threshold bytes and more, and files
    // still being written.
    ConnectionResult upload_large(const std::string& path, const Location& where,
                                  const std::string& bucket_id, std::shared_ptr<CacheFD> fd,
                                  std::atomic<bool>* cancel);
    ConnectionResult remove_name(const Location& where, const std::string& id, bool missing_is_ok);
};

}  // namespace orvo
