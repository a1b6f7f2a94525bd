// SwiftConnection: the backend of OpenStack Swift object storage, for the drive types "swift" (Keystone
// v2.0 sign-in, or Swift's own v1 sign-in when the authentication URL names version 1.0), "cloudfiles"
// (Rackspace Cloud Files: Keystone with an API key, told by the authentication host) and "hubic" (an OAuth
// sign-in whose token buys Swift credentials; the drive is rooted in the container "default"). The drive's
// top level lists the account's containers; inside a container, object names are a folder tree split at
// "/" (delimiter listings, paged with "marker"), and a folder is a zero-length object of content type
// "application/directory" without a trailing "/". Everything is addressed by path.
//
// Error contract: results carry the code of the HTTP status (404 not found, 403 forbidden, 409 conflict,
// 5xx server error, 600 transport failure), or 0 (FAILED) for a listing whose body is not the JSON array
// Swift promises (never an empty folder in its place) and for a file of 5,000,000,000 bytes or more (no
// request is sent). A folder rename moves every object under the folder, or nothing when a copy fails; a
// rename onto a folder that holds entries, or of a file onto a folder, is a conflict (2). An expired token
// (401) is renewed once and the request sent again.
//
// Threads: operations keep no state between calls and run on several threads at once; the token and the
// storage URL are the transport's (credentials_mutex), the base path is written once by finish_setup.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "connections/http_connection.h"

namespace orvo {

class SwiftConnection : public HTTPConnection {
  public:
    // The hubiC service (OAuth token endpoint and its fixed client).
    static constexpr const char* kHubicTokenUrl = "https://api.hubic.com/oauth/token/";
    static constexpr const char* kHubicDomain = "hubic.com";
    static constexpr int64_t kLargestUpload = 5'000'000'000;

    SwiftConnection();

    void ensure_authorization() override;
    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& out) override;
    ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override;
    ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                            std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) override;
    ConnectionResult rename(std::string from, std::string id, std::string from_parent_id, std::string to,
                            std::string to_parent_id, bool isdir) override;
    ConnectionResult remove(std::string path, std::string id, bool isdir) override;
    std::string root_id() override { return ""; }
    void finish_setup() override;
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, uint64_t start) override;

    // The storage URL followed by the escaped remote path (a container name is escaped like any other).
    std::string object_url(const std::string& remote_path) const;
    ConnectionResult list_containers(std::vector<RepoObject>& out);
    ConnectionResult listfolder(const std::string& full, std::vector<RepoObject>& out);
    // One listing element as an entry; an empty name means no entry. Throws nlohmann::json errors for an
    // element of the wrong shape.
    static RepoObject ro_from_json(const nlohmann::json& element, int64_t now);

  private:
    // The base path followed by the drive path ("/" when both are empty).
    std::string remote(const std::string& path) const;
    // Signs in when no token is held yet (the storage URL every request URL begins with comes from it).
    void authorize_first();
    // Runs a request; after a 401 of a v1 token, signs in again once and sends it again.
    HTTPConnectionResponse send(HTTPConnectionRequest request);
    // Swift's v1 sign-in (X-Auth-User / X-Auth-Key): the token and the storage URL; false when refused.
    bool sign_in_v1();
    // Every object name under the prefix of the container (all pages); nullopt on failure.
    std::optional<std::vector<std::string>> list_names(const std::string& container,
                                                       const std::string& prefix);
    // One listing request of a container or the account, every page, each element handed to take.
    ConnectionResult list_pages(const std::string& url, QueryMap query,
                                const std::function<void(const nlohmann::json&)>& take);
    enum class Kind { missing, file, folder, unknown };
    Kind kind_of(const std::string& remote_path);
    ConnectionResult rename_folder(const std::string& from, const std::string& to);
    ConnectionResult copy(const std::string& from_remote, const std::string& to_remote, bool folder_marker);

    std::atomic<uint64_t> v1_generation_{0};  // raised at each v1 sign-in
};

}  // namespace orvo
