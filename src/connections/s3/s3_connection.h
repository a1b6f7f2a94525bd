// S3Connection: the backend of drives of type "s3" (Amazon S3 and the services that speak its API). The
// drive's top level shows the account's buckets; inside a bucket, keys are a folder tree split at "/", and a
// folder is a zero-length "name/" marker object (a top-level folder is a bucket). Everything is addressed by
// path, always in path style (the bucket is the first path segment). Requests are signed with AWS signature
// version 4 for Amazon, Oracle Cloud, Seagate and Backblaze B2 endpoints and version 2 for every other one.
//
// Also here: the request target of one drive path (S3Target), the process-wide bucket-region table learnt
// from 301 answers (one repetition per operation), the credentials (stored keys, or temporary credentials
// asked of the UI when "requireMFA" is "true", asked again after a request the service refused for its
// credentials: 401, 403, or 400 with an expired or invalid token), listings with
// paging, the ".versions" tree through which earlier versions of objects are browsed and read (only while
// a UI serves the drive), and uploads in one PUT below the multipart threshold or as a multipart upload,
// also while the file is still being written.
//
// Error contract: results carry the code of the HTTP status (404 not found, 403 forbidden, 409 conflict,
// 5xx server error, 600 transport failure), or 0 (FAILED) for answers that are not what S3 promises: a
// listing page without "IsTruncated", one that does not parse, or one that would page without moving on;
// a completion document that holds an <Error>; an initiation without UploadId; a 301 without
// "x-amz-bucket-region". A failed listing never reports an empty folder. A folder rename moves every
// object under the folder's prefix, or nothing when a copy fails; a rename onto a folder that holds entries,
// or of a file onto a folder, is a conflict (2). Deleting a folder deletes its marker object only.
//
// Threads: operations keep no state between calls and run on several threads at once. Shared: the bucket
// regions (s3_bucket_regions, under its own mutex), the keys (keys_mutex_ and the AwsAuth scheme) and
// the endpoint and base path, written once by finish_setup before any request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/thread_annotations.h"
#include "connections/http/http_connection.h"
#include "connections/http/spool_file.h"

namespace orvo {

// The bucket's region learnt from a 301, "us-east-1" when none was.
std::string s3_bucket_region(const std::string& bucket);
// Records the bucket's region (replacing an earlier one).
void s3_set_bucket_region(const std::string& bucket, const std::string& region);

class S3Connection : public HTTPConnection {
  public:
    // What one drive path addresses: built afresh for every request.
    struct S3Target {
        S3Target(const std::string& endpoint, const std::string& base_path, const std::string& path);
        std::string region = "us-east-1";
        std::string bucket;
        std::string url;  // the bucket's URL, no trailing "/"
        std::string key;  // "/dir/file", or "" for the bucket itself
        std::string base_path;
        int is_amazon = 0;
        // url followed by the escaped key.
        std::string object_url() const;
    };

    // The state of one multipart upload.
    struct S3UploadHandle {
        std::vector<std::string> etags;  // part n is element n - 1
        std::string upload_id;
        int part_number = 1;
        int64_t bytes_sent = 0;
        // The part being sent when its bytes came from the queue of a still-written file (the queue gives
        // them once): kept until the service stored it, so a failed try sends the same bytes again.
        std::shared_ptr<SpoolFile> spool;
        int64_t spooled = 0;
        std::string if_match;  // the completion replaces only this version (none: whatever is there)
        std::string etag;      // the stored object's, from the completion's answer
    };

    S3Connection();

    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& out) override;
    ConnectionResult listdir_pages(const std::string& path, const std::string& id,
                                   const ListingSink& sink) override;
    ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override;
    ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                            std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) override;
    ConnectionResult rename(std::string from, std::string id, std::string from_parent_id, std::string to,
                            std::string to_parent_id, bool isdir) override;
    ConnectionResult remove(std::string path, std::string id, bool isdir) override;
    // Both look at the stored object (HEAD) just before the write and send If-Match with the ETag the drive
    // saw: a service that honours it closes the window between the look and the write.
    ConnectionResult upload_replacing(const std::string& path, const RepoObject& base,
                                      const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                      std::atomic<bool>* cancel) override;
    ConnectionResult remove_unchanged(const std::string& path, const RepoObject& base) override;
    std::string root_id() override { return ""; }
    void finish_setup() override;
    int64_t max_cache_size() override { return cache_size(9'000'000'000); }
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, uint64_t start) override;

    // (Re)loads the three credential strings: asked of the UI when "requireMFA" is "true", else the
    // "username" setting and the stored password ("key id|secret" overrides the user name).
    void get_temporary_credentials();

    ConnectionResult list_buckets(std::vector<RepoObject>& out);
    ConnectionResult listfolder(const std::string& path, const std::string& id, std::vector<RepoObject>& out);
    ConnectionResult listRevisions(const std::string& path, std::vector<RepoObject>& out);

    int initiate_multipart_upload(const std::string& path, S3UploadHandle& handle);
    // Sends the handle's next part from source (the spool, or the cache file itself): as upload_chunk.
    int send_part(const S3Target& t, const std::string& named, S3UploadHandle& handle,
                  const std::shared_ptr<CacheFD>& source, const std::shared_ptr<CacheFD>& fd,
                  std::atomic<bool>* cancel);
    // 1: a part was stored and more remain; 0: the last part was stored; -1: failure.
    int upload_chunk(const std::string& path, S3UploadHandle& handle, const std::shared_ptr<CacheFD>& fd,
                     std::atomic<bool>* cancel);
    // 0, -1 on failure, 412 when the service refused the handle's If-Match.
    int complete_multipart_upload(const std::string& path, S3UploadHandle& handle);
    void abort_multipart_upload(const std::string& path, const S3UploadHandle& handle);

    // The keys requests are signed with (also held by the connection's AwsAuth scheme).
    struct Keys {
        std::string access;
        std::string secret;
        std::string session;
    };
    Keys keys() const;

    std::string endpoint() const;
    S3Target target(const std::string& path) const { return S3Target(endpoint(), base_path, path); }

    // The object path a drive path of the ".versions" tree reads ("/b/.versions/d/f/f - V" -> "/b/d/f"),
    // nullopt for a path outside that tree.
    static std::optional<std::string> version_object_path(const std::string& path);
    // The MIME type of a drive path's extension, "application/octet-stream" when it has none known.
    static std::string content_type_for(const std::string& path);

    // Sizes (tests lower them): uploads of multipart_threshold bytes or more go in parts of part_size.
    int64_t multipart_threshold = 50'000'000;
    int64_t part_size = 50'000'000;
    int max_part_failures = 6;  // consecutive failed tries of a part before the upload gives up
    std::chrono::milliseconds fill_wait{50};

  private:
    // sink: when given, every page but the last goes to it as it comes (out gets the rest).
    ConnectionResult listdir_once(const std::string& path, const std::string& id,
                                  std::vector<RepoObject>& out, bool may_redirect,
                                  const ListingSink* sink = nullptr);
    ConnectionResult listfolder_once(const std::string& path, const std::string& id,
                                     std::vector<RepoObject>& out, bool may_redirect,
                                     const ListingSink* sink = nullptr);
    ConnectionResult mkdir_once(const std::string& name, const std::string& parent, bool may_redirect);
    ConnectionResult rename_once(const std::string& from, const std::string& to, bool isdir,
                                 bool may_redirect);
    ConnectionResult rename_folder(const std::string& from, const std::string& to);
    // One PUT, or a multipart upload; base, when given, is the version it may replace.
    ConnectionResult put_object(const std::string& path, const std::shared_ptr<CacheFD>& fd,
                                std::atomic<bool>* cancel, const RepoObject* base);
    // The object at path as HEAD reports it; nullopt when there is none or the look failed (*lookup).
    std::optional<RepoObject> stored_object(const std::string& path, ConnectionResult* lookup);
    // SUCCESS while the service holds base's version (else NOT_FOUND or CHANGED_ON_SERVER).
    ConnectionResult check_version(const std::string& path, const RepoObject& base);
    static ConnectionResult version_refused(const std::string& path);
    // Whether r refuses the If-Match a request carried (501): the service takes none, and none is sent again.
    bool refuses_if_match(const HTTPConnectionResponse& r, const std::string& if_match);
    // A request for the target (its region header set when due).
    HTTPConnectionRequest request_for(const S3Target& t, const std::string& method, bool with_key) const;
    // After a 301: the region of the answer is recorded for the bucket; false when the answer names none.
    bool learn_region(const S3Target& t, const HTTPConnectionResponse& r);
    // Every key (and its size) under the prefix of the bucket at url, all pages; nullopt on failure.
    std::optional<std::vector<std::pair<std::string, int64_t>>> list_keys(const S3Target& bucket,
                                                                          const std::string& prefix);
    // A failed request as its result (status, transport code, message); new credentials are asked for
    // when the service refused the ones it got.
    ConnectionResult failed(const HTTPConnectionResponse& r);
    static bool is_auth_failure(const HTTPConnectionResponse& r);

    void store_keys(Keys k);

    std::atomic<bool> if_match_refused_{false};  // the service answered 501 to a conditional write
    mutable Mutex keys_mutex_;                   // guards keys_
    Keys keys_ GUARDED_BY(keys_mutex_);
    mutable Mutex setup_mutex_;  // guards endpoint_
    std::string endpoint_ GUARDED_BY(setup_mutex_) = "https://s3.amazonaws.com/";
};

}  // namespace orvo
