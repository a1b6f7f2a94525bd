// WebDAVConnection: the backend of drives of type "webdav". Maps the Connection operations onto WebDAV
// requests against one server URL ("host" plus "remotePath"): PROPFIND (depth 1) for listings, ranged GET for
// reads, MKCOL, MOVE, DELETE and PUT (chunked while the file is still being written). Entries are addressed
// by path; the records of created, uploaded and moved entries carry their drive path as id (the core's
// queue replaces a new entry's temporary id by it), listed entries carry none. Authorisation is the
// transport's (Basic, Digest, NTLM, Negotiate, or whatever the server names first when the type is "any").
//
// Error contract: results carry the code of the HTTP status (404 not found, 403 forbidden, 423 locked,
// 429 rate limited, 5xx server error, 600 transport failure); a 409 of PUT, MKCOL or MOVE (a missing
// parent collection) is reported as not found; a 207 answer to MOVE or DELETE (members that failed) is a
// failure. Creating a folder that exists succeeds; a file where the folder should be is a conflict (2).
// A rename replaces an existing file, or an empty folder by a folder; a folder that holds entries, or a
// folder where a file should go, is a conflict (2) and nothing changes. A folder is deleted only when a
// listing just before shows it empty (else: conflict), never with what it holds. The remote root itself is
// never deleted, moved or overwritten. A listing whose reply is not a well-formed multistatus document, or
// that holds an entry that is not a child of the listed folder (an href elsewhere, or without a name),
// fails as a whole: an empty folder is never reported in its place. A child whose name cannot be a file
// name here ("." or "..", an escaped "/" or NUL) is listed as named, and the drive leaves that one out. No
// request is ever sent for a drive path that would leave the remote root (a "." or ".." component, a NUL or a
// backslash).
//
// Threads: the operations keep no state between calls and may run on several threads at once; the only
// shared state is the transport's (its handle map and the narrowed authorisation type).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/thread_annotations.h"
#include "connections/http/http_connection.h"

namespace orvo {

class WebDAVConnection : public HTTPConnection {
  public:
    WebDAVConnection();

    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& out) override;
    ConnectionResult listdir_pages(const std::string& path, const std::string& id,
                                   const ListingSink& sink) override;
    ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override;
    ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                            std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) override;
    // DELETE of a file with If-Match: the server's 412 is CHANGED_ON_SERVER.
    ConnectionResult remove_unchanged(const std::string& path, const RepoObject& base) override;
    // PUT with If-Match: the server's 412 is CHANGED_ON_SERVER.
    ConnectionResult upload_replacing(const std::string& path, const RepoObject& base,
                                      const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                      std::atomic<bool>* cancel) override;
    ConnectionResult rename(std::string from, std::string id, std::string from_parent_id, std::string to,
                            std::string to_parent_id, bool isdir) override;
    ConnectionResult remove(std::string path, std::string id, bool isdir) override;
    std::string root_id() override { return "0"; }
    void finish_setup() override;
    int64_t max_cache_filesize() override { return 10'000'000'000; }
    int64_t max_cache_size() override { return cache_size(10'000'000'000); }
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, uint64_t start) override;

    // The request URL of a drive path: the server URL followed by the escaped path ("/" and "" give the
    // server URL itself). "" when the path would leave the remote root.
    std::string url_for(const std::string& path) const;
    std::string server() const;

    // The server URL of the settings: "host" (https:// put in front when it names no scheme, any
    // "user:password@" part left out), then "remotePath", without a trailing "/". "" when remotePath would
    // climb above the server's root.
    static std::string build_server_url(const std::string& host, const std::string& remote_path,
                                        bool has_remote_path);

    // A listing body's entries. R is the listed folder's request URL (with its trailing "/"), now the time
    // given to entries without a modification time. nullopt (with why set) when the body is refused.
    static std::optional<std::vector<RepoObject>> parse_listing(std::string_view body, const std::string& url,
                                                                int64_t now, std::string* why = nullptr);

    // Listing bodies larger than this are refused. A listing's body is kept on disk, not in memory, while
    // it is read; the bounds of a listing (formats/listing_bounds.h) hold as well.
    uint64_t max_listing_bytes = uint64_t{1} << 30;

  private:
    // Sends one request without a body; the response. body_chunks, when set, takes a successful answer's
    // body as it arrives (HTTPConnectionRequest::body_chunks).
    HTTPConnectionResponse send(const std::string& method, const std::string& url, HeaderMap headers = {},
                                const std::function<bool(const char*, size_t)>* body_chunks = nullptr);
    // Reads a listing body: every entry but the folder itself goes to each() (false from it stops the
    // reading, which fails), its name first to first_time() (false: the name was listed before, and the
    // body is refused). False, with why set, when the body is refused; read_to as for_each_root_child's.
    static bool scan_listing(std::string_view body, const std::string& url, int64_t now,
                             const std::function<bool(const std::string& name)>& first_time,
                             const std::function<bool(RepoObject& entry)>& each, std::string* why,
                             const std::function<void(size_t)>& read_to = {});
    enum class Kind { missing, file, folder };
    // What the path names on the server (nullopt when that cannot be told); for a folder, with has_children
    // set, also whether it holds any entry.
    std::optional<Kind> kind_of(const std::string& path, bool* has_children);
    // What the server holds at a file's path (PROPFIND, depth 0): its length and its time; nullopt when the
    // server does not say.
    std::optional<RepoObject> stored_file(const std::string& path);
    // The If-Match value of a version tag: a tag the server marked weak (a file changed within the last
    // second) is compared strongly, and its strong form names the same version once the second is over.
    static std::string if_match_tag(const std::string& etag);
    // After a 412 to If-Match tag: SUCCESS when the server still holds that version (only tagged weakly),
    // NOT_FOUND when the file is gone, else CHANGED_ON_SERVER.
    ConnectionResult version_refused(const std::string& path, const std::string& tag);
    // The PUT of both uploads; if_match, when not empty, is the version the file must still have.
    ConnectionResult put_file(const std::string& path, const std::shared_ptr<CacheFD>& fd,
                              std::atomic<bool>* cancel, const std::string& if_match);
    static ConnectionResult failure(const HTTPConnectionResponse& response, bool conflict_means_missing);

    mutable Mutex server_mutex_;  // guards server_url_
    std::string server_url_ GUARDED_BY(server_mutex_);
};

}  // namespace orvo
