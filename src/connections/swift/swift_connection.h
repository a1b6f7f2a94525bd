// SwiftConnection: the backend of OpenStack Swift object storage, for the drive types "swift" (Keystone
// v2.0 sign-in, or Swift's own v1 sign-in when the authentication URL names version 1.0), "cloudfiles"
// (Rackspace Cloud Files: Keystone with an API key, told by the authentication host) and "hubic" (an OAuth
// sign-in whose token buys Swift credentials; the drive is rooted in the container "default"). The drive's
// top level lists the account's containers; inside a container, object names are a folder tree split at
// "/" (delimiter listings, paged with "marker"), and a folder is a zero-length object of content type
// "application/directory" without a trailing "/". Everything is addressed by path.
//
// Sign-in: the connection's scheme (authorization.h) holds the token and the storage URL every request URL
// begins with: KeystoneAuth (Keystone and Rackspace), HubicAuth, or SwiftV1Auth below. An expired token
// (401) is dropped by the scheme and fetched again once by the transport, and the request sent again.
//
// Error contract: results carry the kind of the HTTP status with its cause (404 not found, 403 forbidden,
// 409 conflict, 5xx server error, transport failure), or FAILED with a message for a listing whose body is
// not the JSON array Swift promises (never an empty folder in its place) and for a file of 5,000,000,000
// bytes or more (no request is sent). A folder rename moves every object under the folder, or nothing when
// a copy fails; a rename onto a folder that holds entries, or of a file onto a folder, is a conflict.
//
// Threads: operations keep no state between calls and run on several threads at once; the token and the
// storage URL are the scheme's (under its own lock), the base path is written once by finish_setup.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "connections/http/http_connection.h"

namespace orvo {

// Swift's own v1 sign-in (TempAuth and the like): a GET of the authentication URL with "X-Auth-User" and
// "X-Auth-Key" answers with the token ("X-Auth-Token") and the storage URL ("X-Storage-Url"). A refusal
// leaves the connection unauthorised; a transport failure or a server error throws (retried by
// ensure_authorization).
class SwiftV1Auth : public SwiftTokenAuth {
  public:
    SwiftV1Auth(std::string url, std::string user, std::string key);
    void obtain(HTTPConnection& conn) override;
    bool forget() override;
    std::string storage_url() const;

  private:
    const std::string url_;
    const std::string user_;
    const std::string key_;
    std::string storage_url_;  // guarded by mutex_
};

class SwiftConnection : public HTTPConnection {
  public:
    // The hubiC service (OAuth token endpoint and its fixed client).
    static constexpr const char* kHubicTokenUrl = "https://api.hubic.com/oauth/token/";
    static constexpr const char* kHubicDomain = "hubic.com";
    static constexpr int64_t kLargestUpload = 5'000'000'000;
    // Files of this many bytes or more are not taken (no segmented uploads): a cached one is refused before
    // anything is sent, a still-written one stops as soon as it grows to it (tests lower it).
    int64_t largest_upload = kLargestUpload;
    // The most entries a listing page asks for; 0 leaves it to the service (tests lower it).
    size_t page_limit = 0;

    SwiftConnection();

    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& out) override;
    ConnectionResult listdir_pages(const std::string& path, const std::string& id,
                                   const ListingSink& sink) override;
    ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override;
    ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                            std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) override;
    ConnectionResult rename(std::string from, std::string id, std::string from_parent_id, std::string to,
                            std::string to_parent_id, bool isdir) override;
    ConnectionResult remove(std::string path, std::string id, bool isdir) override;
    // Swift takes no If-Match on a PUT or DELETE: both look at the stored object (HEAD) just before the
    // write and compare its ETag (its size and time where the drive saw no ETag).
    ConnectionResult upload_replacing(const std::string& path, const RepoObject& base,
                                      const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                      std::atomic<bool>* cancel) override;
    ConnectionResult remove_unchanged(const std::string& path, const RepoObject& base) override;
    std::string root_id() override { return ""; }
    void finish_setup() override;
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, uint64_t start) override;

    // The account's storage URL, as the sign-in gave it ("" before).
    std::string storage_url() const;
    // The storage URL followed by the escaped remote path (a container name is escaped like any other).
    std::string object_url(const std::string& remote_path) const;
    ConnectionResult list_containers(std::vector<RepoObject>& out);
    // With a sink, every page but the last goes to it as it is read and out holds the last.
    ConnectionResult listfolder(const std::string& full, std::vector<RepoObject>& out,
                                const ListingSink* sink = nullptr);
    // One listing element as an entry; an empty name means no entry. Throws nlohmann::json errors for an
    // element of the wrong shape.
    static RepoObject ro_from_json(const nlohmann::json& element, int64_t now);

  private:
    // The base path followed by the drive path ("/" when both are empty).
    std::string remote(const std::string& path) const;
    // The URL of a container (its name escaped).
    std::string container_url(const std::string& container) const;
    // Signs in when no token is held yet (the storage URL every request URL begins with comes from it);
    // a failure when the connection is not signed in.
    ConnectionResult authorize_first();
    // One request of an operation, made anew for each try the connection's pacer allows.
    HTTPConnectionResponse call(const std::function<HTTPConnectionRequest()>& make);
    // Every object name under the prefix of the container (all pages); nullopt on failure.
    std::optional<std::vector<std::string>> list_names(const std::string& container,
                                                       const std::string& prefix);
    // One listing request of a container or the account, every page, each element handed to take with
    // out, which take may add entries to; with a sink, those go to it after every page but the last
    // (list_json_pages) and out holds the last page's.
    using ElementTaker = std::function<void(const nlohmann::json&, std::vector<RepoObject>& out)>;
    ConnectionResult list_pages(const std::string& url, const QueryMap& query, const ElementTaker& take,
                                std::vector<RepoObject>& out, const ListingSink* sink = nullptr);
    enum class Kind { missing, file, folder, unknown };
    Kind kind_of(const std::string& remote_path);
    ConnectionResult rename_folder(const std::string& from, const std::string& to);
    ConnectionResult copy(const std::string& from_remote, const std::string& to_remote, bool folder_marker);
    ConnectionResult delete_object(const std::string& remote_path);
    // SUCCESS while the object at path is base's version (else NOT_FOUND or CHANGED_ON_SERVER).
    ConnectionResult check_version(const std::string& path, const RepoObject& base);
    // The upload's one PUT (the file whole, or the chunks of a file still being written as they come).
    ConnectionResult put_object(const std::string& path, const std::shared_ptr<CacheFD>& fd,
                                std::atomic<bool>* cancel);
};

}  // namespace orvo
