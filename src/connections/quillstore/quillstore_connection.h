// QuillstoreConnection: the backend of drives of type "quillstore", a storage service at the address the
// drive setting "host" names (scheme, host and port), reached through its REST API under "/api/v2/" with
// OAuth bearer tokens from the same host ("/oauth/token"). Items are named by path; the ids, parent ids and
// entity tags the service returns are kept as row data only.
//
// Requests: folder listings ("/api/v2/files" + path, verb "ls"), the activity feed ("/api/v2/activity",
// one page per call, the cursor kept by the caller), folder creation ("/api/v2/mkdir_batch"), downloads,
// uploads (multipart/form-data, streamed) and deletions ("/api/v2/files/quillstore" + path), moves (PUT
// "/api/v2/files" + target with the source path). A "remotePath" is put in front of every path the backend
// sends, so every operation works in the same folder of the account.
//
// Error contract: results carry the code of the HTTP status, with the service's JSON error text as message.
// A reply that is not what the service promises (not JSON, an item without a string name) fails the
// operation with a message; nothing is thrown. A listing fails whole then; an item whose name cannot be a
// file name here ("..", "a/b", a NUL) is listed as the service names it, and the drive's listing leaves that
// one out (Connection::list_entries). A Microsoft Office lock file
// ("~$name") makes the document listed before it read-only (0555), and itself too. The quota is a fixed
// 10 TiB of 10 TiB: the service reports none.
//
// Threads: every operation may run on any thread; the only shared state is the transport's.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "connections/http/http_connection.h"

namespace orvo {

class QuillstoreConnection : public HTTPConnection {
  public:
    static constexpr const char* kBoundary = "====hhEoslafUrHlflxMft1dBAGoewDwjrq3Kuoa";

    QuillstoreConnection();

    void finish_setup() override;
    bool supports_full_listing() override { return true; }
    ConnectionResult listdirfull(std::vector<RepoObject>& out, std::string& cursor) override;
    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& out) override;
    // The folder's entries a page at a time, read from the one reply an item at a time.
    ConnectionResult listdir_pages(const std::string& path, const std::string& id,
                                   const ListingSink& sink) override;
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, uint64_t start) override;
    ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override;
    ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                            std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) override;
    ConnectionResult rename(std::string from, std::string id, std::string from_parent_id, std::string to,
                            std::string to_parent_id, bool isdir) override;
    ConnectionResult remove(std::string path, std::string id, bool isdir) override;
    // Both look at the file's tag in its folder's listing just before the write (the API takes no
    // condition): CHANGED_ON_SERVER, with nothing written, when another version is there.
    ConnectionResult upload_replacing(const std::string& path, const RepoObject& base,
                                      const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                      std::atomic<bool>* cancel) override;
    ConnectionResult remove_unchanged(const std::string& path, const RepoObject& base) override;

    // One file object of the service as a record, its name as the service gives it; nullopt when it has no
    // string name or an id of neither number nor string.
    static std::optional<RepoObject> ro_from_json(const nlohmann::json& file);
    // The multipart/form-data body around the file's bytes: (head, tail). The closing boundary ends with a
    // line break, which strict form parsers want.
    static std::pair<std::string, std::string> form_data(const std::string& name, int64_t mtime);

    // The service's base URL, from the setting "host" (without a trailing "/").
    std::string host() const;

  private:
    // The service's path of a drive path: the base path in front, "/" for the root.
    std::string remote(const std::string& path) const;
    // SUCCESS while the service holds the version base describes (stored_version.h).
    ConnectionResult check_version(const std::string& path, const RepoObject& base);
};

}  // namespace orvo
