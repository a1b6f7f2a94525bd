// GCloudConnection: the backend of drives of type "gcloud". Shows the buckets of one Google Cloud project
// (the "host" setting) as the drive's top-level folders and each bucket's objects below them, through the
// Cloud Storage JSON API (v1) at www.googleapis.com with an OAuth bearer token. Paths, not ids: the drive
// path /photos/2020/a.jpg is the object "2020/a.jpg" of the bucket "photos". Folders are the service's
// common prefixes of a "/"-delimited listing; a new folder is an empty marker object whose name ends
// with "/".
//
// Error contract: results carry the code of the HTTP status (404 not found, 403 forbidden, 429 rate
// limited, 5xx server error, 600 transport failure). A listing follows every page token and fails as a
// whole when any page fails or holds an element that is not a well-formed child of the listed folder (no
// string "name", outside the listed prefix, a size that is not a decimal number): nothing of it is returned
// then. An object whose name cannot be a file name here (a NUL, ".", "..") is listed as named, and the
// drive leaves that one out (Connection::list_entries). Listing a folder of which the bucket holds nothing at
// all (no marker, no object below it) is "not found". A folder cannot be made where a file is (conflict),
// nothing is made or uploaded in a missing folder (not found), and buckets themselves are never made,
// written, renamed or deleted (forbidden). A failed upload marks the file's CacheFD as failed, so a writer
// that is still streaming into it stops. Files are renamed on the service by a rewrite to the new name and a
// deletion of the old one; folders are not renamed (the service has no folders to rename). Deleting a
// folder deletes its marker only when nothing else is below it (else: conflict). Times are the object's
// "updated" (else "timeCreated") as UTC seconds.
//
// Threads: no state is kept between calls; several operations may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connections/http/http_connection.h"

namespace orvo {

class GCloudConnection : public HTTPConnection {
  public:
    static constexpr const char* kApi = "https://www.googleapis.com";
    // The boundary of the multipart/related upload body; the request's content type quotes it.
    static constexpr const char* kBoundary = "====hhEoslafUrHlflxMft1dBAGoewDwjrq3Kuoa";

    GCloudConnection();

    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& out) override;
    ConnectionResult listdir_pages(const std::string& path, const std::string& id,
                                   const ListingSink& sink) override;
    ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override;
    ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                            std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) override;
    ConnectionResult rename(std::string from, std::string id, std::string from_parent_id, std::string to,
                            std::string to_parent_id, bool isdir) override;
    ConnectionResult remove(std::string path, std::string id, bool isdir) override;
    // Both carry ifGenerationMatch with the generation the drive saw: the service's 412 is
    // CHANGED_ON_SERVER (NOT_FOUND when the object is gone).
    ConnectionResult upload_replacing(const std::string& path, const RepoObject& base,
                                      const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                      std::atomic<bool>* cancel) override;
    ConnectionResult remove_unchanged(const std::string& path, const RepoObject& base) override;
    std::string root_id() override { return "0"; }
    bool can_rename_dir(uint64_t entries) override {
        (void)entries;
        return false;
    }
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, uint64_t start) override;

    // A drive path split into bucket and object name ("/b/x/y" -> "b", "x/y"; "/b" -> "b", "").
    struct Location {
        std::string bucket;
        std::string object;
    };
    static Location locate(const std::string& path);

    // One listing element as a record: a resource (object or bucket) or a prefix string. nullopt when the
    // element is malformed; an empty name for the listed folder's own marker.
    static std::optional<RepoObject> ro_from_json(const nlohmann::json& element, int64_t now);

  private:
    // listdir; with a sink, every page but the last goes to it as it is read and out holds the last.
    ConnectionResult list_folder(const std::string& path, std::vector<RepoObject>& out,
                                 const ListingSink* sink);

    std::string object_url(const Location& at) const;
    // Whether the bucket holds anything below prefix ("dir/"); nullopt when that cannot be told.
    std::optional<bool> prefix_exists(const std::string& bucket, const std::string& prefix);
    // Whether the object exists; nullopt when that cannot be told.
    std::optional<bool> object_exists(const Location& at);
    // The result for a parent folder that must exist ("" or a bucket always does): success, not found, or
    // the failure of the check.
    ConnectionResult require_folder(const std::string& bucket, const std::string& folder_object);
    // The first object names below prefix (at most limit), in the service's order; nullopt (failure set)
    // when the listing fails or holds an item that is not such a name.
    std::optional<std::vector<std::string>> first_objects(const std::string& bucket,
                                                          const std::string& prefix, int limit,
                                                          ConnectionResult& failure);
    HTTPConnectionResponse delete_object(const Location& at);
    // The multipart upload; generation, when not empty, is the one it may replace.
    ConnectionResult send_object(const std::string& path, const std::shared_ptr<CacheFD>& fd,
                                 std::atomic<bool>* cancel, const std::string& generation);
    // After a 412 to ifGenerationMatch: NOT_FOUND when the object is gone, else CHANGED_ON_SERVER.
    ConnectionResult generation_refused(const std::string& path, const Location& at);
};

}  // namespace orvo
