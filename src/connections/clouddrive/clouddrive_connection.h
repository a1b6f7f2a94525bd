// CloudDriveConnection: the backend of drives of type "clouddrive", an Amazon Cloud Drive account through
// the service's REST API v1 with OAuth bearer tokens (api.amazon.com). Items (nodes) are named by id. The
// account endpoint (drive.amazonaws.com) tells the account its metadata URL (listings, folders, renames,
// the trash, the quota) and its content URL (downloads, uploads); both are asked for once and kept. The
// account's root node is asked for once too ("isRoot:true"); a "remotePath" folder stands for the root
// once the start-up has walked to it.
//
// Times are UTC as the service writes them; an uploaded file carries its own modification time as the
// node property "clientModifiedDate" of the namespace "Corvimount-AFT50G4HZTBC4", which listings prefer.
//
// Error contract: results carry the code of the HTTP status with the service's JSON error text. A listing
// follows its pages ("startToken") and fails whole when a page fails, holds a node that is not well formed,
// or the paging does not end (a token that repeats, or more pages than any folder has). A reply that is not
// JSON fails its operation with a message; nothing is thrown. Deletions move nodes to the trash.
//
// Threads: operations run on any thread; endpoint_mutex_ guards the two URLs and the root node id, and is
// never held during a request (two threads asking at once both ask, the first answer is kept).
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "connections/http/http_connection.h"

namespace orvo {

class CloudDriveConnection : public HTTPConnection {
  public:
    static constexpr const char* kAccountEndpoint = "https://drive.amazonaws.com/drive/v1/account/endpoint";
    static constexpr const char* kAppProperties = "Corvimount-AFT50G4HZTBC4";
    static constexpr int kMaxPages = 100'000;

    CloudDriveConnection();

    std::string root_id() override;
    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& out) override;
    ConnectionResult listdir_pages(const std::string& path, const std::string& id,
                                   const ListingSink& sink) override;
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, uint64_t start) override;
    ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override;
    ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                            std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) override;
    ConnectionResult rename(std::string from, std::string id, std::string from_parent_id, std::string to,
                            std::string to_parent_id, bool isdir) override;
    ConnectionResult remove(std::string path, std::string id, bool isdir) override;
    // Both look the node up just before the write (the API takes no condition): CHANGED_ON_SERVER, with
    // nothing written, when its content is another version than the one the drive listed.
    ConnectionResult upload_replacing(const std::string& path, const RepoObject& base,
                                      const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                      std::atomic<bool>* cancel) override;
    ConnectionResult remove_unchanged(const std::string& path, const RepoObject& base) override;
    std::pair<int64_t, int64_t> quota() override;

    // Asks the account endpoint for the two URLs unless they are known; false when they are still unknown.
    bool get_endpoint();
    std::string metadata_url() const;
    std::string content_url() const;

    // One node as a record (its content's "version" as the version tag); nullopt when it is not well formed
    // (no string "name", "kind", "id", a "modifiedDate" that is not a time, a size that is not a number, a
    // name that is no file name).
    static std::optional<RepoObject> ro_from_json(const nlohmann::json& node);
    // The multipart/form-data body around the file's bytes: (head, tail).
    static std::pair<std::string, std::string> form_data(const nlohmann::json& metadata,
                                                         const std::string& name);

    int max_pages = kMaxPages;  // a listing of more pages fails; tests lower it

  private:
    // A folder's children (listdir), its pages but the last through sink when there is one.
    ConnectionResult list_children(const std::string& id, std::vector<RepoObject>& out,
                                   const ListingSink* sink);
    // SUCCESS while the node holds the content version base describes (stored_version.h).
    ConnectionResult check_version(const std::string& path, const RepoObject& base);

    mutable std::mutex endpoint_mutex_;  // guards the three fields below
    std::string metadata_url_;
    std::string content_url_;
    std::string root_node_id_;
};

}  // namespace orvo
