// The OpenStack Swift backend: setup (Keystone, Rackspace, hubiC or Swift's v1 sign-in, each through its
// authorisation scheme), the v1 scheme, container and folder listings paged with "marker", ranged reads,
// folder markers, renames (server-side copy, then delete), deletions and uploads, and its registration for
// the drive types "swift", "hubic" and "cloudfiles".
#include "connections/swift/swift_connection.h"

#include <map>
#include <stdexcept>

#include "common/helpers.h"
#include "common/http_date.h"
#include "common/log.h"
#include "common/mime_types.h"
#include "connections/formats/decimal.h"
#include "connections/formats/json_numbers.h"
#include "connections/formats/listed_names.h"
#include "connections/formats/rest_json.h"
#include "connections/registry.h"
#include "connections/stored_version.h"

namespace orvo {

namespace {

const BackendRegistration kSwiftRegistration("SwiftConnection", [](const BackendContext&) {
    return std::unique_ptr<Connection>(std::make_unique<SwiftConnection>());
});

constexpr const char* kDirectoryType = "application/directory";
constexpr const char* kHubicClientSecret = "Rb7TqW2eYx9UoP4aSd6FgH1jKl3ZcV8nMm5BvN0QwE2rTy7UiO9pAs4DfG6hJk1L";
constexpr const char* kHubicClientId = "ltq_mmazh_Kf4BfZ6kWl7QlB0fTc8MiJ5cZm1IbSh6";
constexpr const char* kHubicScope = "usage.r,account.r,getAllLinks.r,credentials.r,activate.w,links.drw";

int32_t swift_now32() { return static_cast<int32_t>(now_seconds()); }

// The name after the last "/" when there is one after the first character.
std::string last_component(const std::string& name) {
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos || slash == 0) return name;
    return name.substr(slash + 1);
}

// A failed response as the error value ("failed" for a status that is not an error, such as a 3xx).
ConnectionResult failure(const HTTPConnectionResponse& r) {
    ConnectionResult result = r.result();
    if (result.ok()) result = ConnectionResult::from_status(r.code, "unexpected answer");
    if (result.ok()) result.code = ConnectionResult::FAILED;
    return result;
}

}  // namespace

// ---- the v1 sign-in

SwiftV1Auth::SwiftV1Auth(std::string url, std::string user, std::string key)
    : url_(std::move(url)), user_(std::move(user)), key_(std::move(key)) {}

std::string SwiftV1Auth::storage_url() const {
    std::lock_guard lock(mutex_);
    return storage_url_;
}

bool SwiftV1Auth::forget() {
    set_token("");
    return true;
}

void SwiftV1Auth::obtain(HTTPConnection& conn) {
    if (!token().empty()) return;
    HTTPConnectionRequest req(url_);
    req.headers["X-Auth-User"] = user_;
    req.headers["X-Auth-Key"] = key_;
    req.no_authorization = true;
    HTTPConnectionResponse r = conn._perform(std::move(req), 0, 0);
    if (r.code == 600 || r.code >= 500)
        throw std::runtime_error("Swift v1 sign-in: " + r.result().describe());  // retried
    const std::string token = r.header("X-Auth-Token");
    const std::string storage = r.header("X-Storage-Url");
    if (!r.success || token.empty() || storage.empty()) {
        LOG_HTTP(ERROR) << "Swift v1 sign-in refused: " << r.result().describe();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        token_ = token;
        storage_url_ = storage;
    }
    conn.authorized = 1;
}

// ---- setup

SwiftConnection::SwiftConnection() {
    uses_ids = 0;
    set_auth_type(AUTH_KEYSTONE);
    Features f;
    f.rename_failure_waits = true;  // a rename is a copy and a deletion
    f.conditional_replace = true;   // a look at the stored object just before the write
    set_features(f);
    // A copy replaces the object of that name; a folder's deletion takes only its marker object.
    set_rules(
        {.case_insensitive = false, .rename_over = RenameOver::replaces, .recursive_folder_delete = false});
    set_retry_policy(RetryPolicy{});
}

void SwiftConnection::finish_setup() {
    uses_ids = 0;
    preserves_mtime = 0;  // an object's time is when it was stored
    std::string url = setting("host");
    const bool v1 = url.find("1.0") != std::string::npos;
    if (!v1) url += "/tokens";
    if (has_setting("remotePath")) {
        std::string base = setting("remotePath");
        if (!base.empty() && base.front() != '/') base = "/" + base;
        base_path = base;
    }
    if (setting("type") == "hubic" || url.find(kHubicDomain) != std::string::npos) {
        auto hubic = std::make_shared<HubicAuth>();
        OAuthAuth::Client client = hubic->oauth().client();
        client.token_url = kHubicTokenUrl;
        client.client_id = kHubicClientId;
        client.client_secret = kHubicClientSecret;
        client.scope = kHubicScope;
        hubic->oauth().set_client(std::move(client));
        set_authorization(std::move(hubic));
        base_path = "/default";  // whatever "remotePath" says
        return;
    }
    const std::string user = setting("username");
    std::string secret = ask_credentials();
    if (v1) {
        set_authorization(std::make_shared<SwiftV1Auth>(url, user, std::move(secret)));
        return;
    }
    auto keystone = std::make_shared<KeystoneAuth>();
    KeystoneAuth::Account account;
    account.url = url;
    account.user = user;
    account.secret = std::move(secret);
    account.tenant = has_setting("tenant") ? setting("tenant") : std::string("blank");
    account.region = setting("region");  // none: the first object-store endpoint of the catalogue
    keystone->set_account(std::move(account));
    set_authorization(std::move(keystone));
}

std::string SwiftConnection::storage_url() const {
    std::shared_ptr<Authorization> scheme = authorization();
    if (auto* keystone = dynamic_cast<KeystoneAuth*>(scheme.get())) return keystone->storage_url();
    if (auto* hubic = dynamic_cast<HubicAuth*>(scheme.get())) return hubic->storage_url();
    if (auto* v1 = dynamic_cast<SwiftV1Auth*>(scheme.get())) return v1->storage_url();
    return {};
}

ConnectionResult SwiftConnection::authorize_first() {
    // Request URLs begin with the storage URL that the sign-in gives: it comes first.
    try {
        ensure_authorization();
    } catch (const std::exception& e) {
        LOG_HTTP(ERROR) << "Swift sign-in failed: " << e.what();
        return ConnectionResult(ConnectionResult::FAILED, std::string("sign-in failed: ") + e.what());
    }
    if (authorized.load() == 0) return ConnectionResult::from_status(401, "not signed in");
    return ConnectionResultSuccess();
}

HTTPConnectionResponse SwiftConnection::call(const std::function<HTTPConnectionRequest()>& make) {
    HTTPConnectionResponse r;
    (void)pacer().call([&] {
        r = _perform(make(), 1, 0);
        return r.result();
    });
    return r;
}

// ---- addresses

std::string SwiftConnection::object_url(const std::string& remote_path) const {
    return storage_url() + url_escape_path(remote_path);
}

std::string SwiftConnection::container_url(const std::string& container) const {
    return storage_url() + "/" + url_escape(container);
}

std::string SwiftConnection::remote(const std::string& path) const {
    std::string full = base_path + (path == "/" && !base_path.empty() ? std::string() : path);
    return full.empty() ? "/" : full;
}

// ---- listings

RepoObject SwiftConnection::ro_from_json(const nlohmann::json& e, int64_t now) {
    RepoObject o;
    o.permissions = 0755;
    o.mtime = static_cast<int32_t>(now);
    // A size that is no count ("-5", "1e300", "1.5") makes no entry: it is not cast (a string still fails
    // the listing, as a reply of another shape does).
    const auto size_of = [&o](const nlohmann::json& e) -> int64_t {
        const nlohmann::json& bytes = e.at("bytes");
        if (!bytes.is_number()) return bytes.get<int64_t>();
        const std::optional<int64_t> n = json_count(bytes);
        if (!n) {
            LOG_HTTP(WARNING) << "listing: left out " << o.name
                              << ", whose size is no count: " << bytes.dump();
            o.name.clear();
        }
        return n.value_or(0);
    };
    if (e.contains("count")) {  // a container
        o.name = e.at("name").get<std::string>();
        o.isdir = 1;
        o.size = size_of(e);
        return o;
    }
    if (e.contains("subdir")) {
        std::string name = e.at("subdir").get<std::string>();
        if (!name.empty()) name.pop_back();
        o.name = last_component(name);
        o.isdir = 1;
        return o;
    }
    o.name = last_component(e.at("name").get<std::string>());
    if (!o.name.empty() && o.name.back() == '/') o.name.clear();  // a marker named "dir/": no entry
    o.isdir = e.value("content_type", "") == kDirectoryType ? 1 : 0;
    o.size = o.isdir ? 0 : size_of(e);
    // An object listed without a time (or with none that reads) has the listing's.
    const int32_t t = parse_iso8601_time(e.value("last_modified", ""));
    o.mtime = t == kBadTime ? static_cast<int32_t>(now) : t;
    o.etag = e.value("hash", "");
    return o;
}

ConnectionResult SwiftConnection::list_pages(const std::string& url, const QueryMap& query,
                                             const ElementTaker& take, std::vector<RepoObject>& out,
                                             const ListingSink* sink) {
    return list_json_pages(
        *this,
        [&](const std::string& marker) {
            HTTPConnectionRequest req(url, query);
            req.query["format"] = "json";
            if (page_limit > 0) req.query["limit"] = std::to_string(page_limit);
            if (!marker.empty()) req.query["marker"] = marker;
            return req;
        },
        [&](const nlohmann::json& page, std::vector<RepoObject>& into) {
            if (!page.is_array()) throw std::invalid_argument("a listing is not a JSON array");
            // The last name of a page is the marker of the next; an empty page ends the listing.
            std::string last;
            for (const auto& element : page) {
                take(element, into);
                last = element.contains("subdir") ? element.at("subdir").get<std::string>()
                                                  : element.at("name").get<std::string>();
            }
            return last;
        },
        out, 1, sink);
}

ConnectionResult SwiftConnection::listdir(std::string path, std::string id, std::vector<RepoObject>& out) {
    (void)id;
    if (ConnectionResult signed_in = authorize_first(); !signed_in.ok()) return signed_in;
    const std::string full = remote(path);
    if (full.size() < 2) return list_containers(out);
    return listfolder(full, out);
}

ConnectionResult SwiftConnection::listdir_pages(const std::string& path, const std::string& id,
                                                const ListingSink& sink) {
    if (ConnectionResult signed_in = authorize_first(); !signed_in.ok()) return signed_in;
    const std::string full = remote(path);
    if (full.size() < 2) return Connection::listdir_pages(path, id, sink);  // the containers: a few
    return list_then_hand_rest(sink,
                               [&](std::vector<RepoObject>& rest) { return listfolder(full, rest, &sink); });
}

ConnectionResult SwiftConnection::list_containers(std::vector<RepoObject>& out) {
    const int64_t now = now_seconds();
    std::vector<RepoObject> found;
    ConnectionResult r = list_pages(
        object_url("/"), {},
        [&](const nlohmann::json& e, std::vector<RepoObject>& into) {
            RepoObject o = ro_from_json(e, now);
            if (!o.name.empty()) into.push_back(std::move(o));
        },
        found);
    if (!r.ok()) return r;
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    return r;
}

ConnectionResult SwiftConnection::listfolder(const std::string& full, std::vector<RepoObject>& out,
                                             const ListingSink* sink) {
    const std::string container = bucket_from_path(full);
    const std::string rest = full.substr(container.size() + 1);
    QueryMap query{{"delimiter", "/"}};
    const std::string prefix = rest.size() > 1 ? rest.substr(1) + "/" : std::string();
    if (!prefix.empty()) query["prefix"] = prefix;
    const int64_t now = now_seconds();
    std::vector<RepoObject> found;
    size_t listed = 0;  // entries of every page so far
    // A folder's marker object and its "subdir" are one entry, the marker's (it holds the folder's time).
    // Each folder's name, and where its entry is in the page being read (stale once that page is handed
    // over: a later marker is then handed over again, and the later entry wins).
    struct FolderSeen {
        size_t at;
        bool marker;
    };
    std::map<std::string, FolderSeen> folders;
    ConnectionResult r = list_pages(
        container_url(container), query,
        [&](const nlohmann::json& e, std::vector<RepoObject>& into) {
            RepoObject o = ro_from_json(e, now);
            if (o.name.empty()) return;
            const std::string& key = e.contains("subdir") ? e.at("subdir").get_ref<const std::string&>()
                                                          : e.at("name").get_ref<const std::string&>();
            if (!directly_in(key, prefix)) {
                // A server that ignored the prefix or the delimiter: the entry is not in this folder, and
                // under its last name here a read or a deletion would reach another object.
                LOG_HTTP(WARNING) << "listing of " << full << ": left out " << key
                                  << ", which is not in the folder";
                return;
            }
            if (o.isdir) {
                const bool marker = !e.contains("subdir");
                auto [it, fresh] = folders.try_emplace(o.name, FolderSeen{into.size(), marker});
                if (!fresh) {
                    if (!marker || it->second.marker) return;
                    it->second.marker = true;
                    const size_t at = it->second.at;
                    if (at < into.size() && into[at].name == o.name) {
                        into[at] = std::move(o);
                        return;
                    }
                    it->second.at = into.size();
                }
            }
            into.push_back(std::move(o));
            ++listed;
        },
        found, sink);
    if (!r.ok()) return r;
    if (listed == 0 && rest.size() > 1) {
        // An empty listing of a folder that does not exist is not an empty folder.
        if (kind_of(full) == Kind::missing) return ConnectionResult(ConnectionResult::NOT_FOUND);
    }
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    return r;
}

std::optional<std::vector<std::string>> SwiftConnection::list_names(const std::string& container,
                                                                    const std::string& prefix) {
    std::vector<std::string> names;
    QueryMap query;
    if (!prefix.empty()) query["prefix"] = prefix;
    std::vector<RepoObject> unused;
    ConnectionResult r = list_pages(
        container_url(container), query,
        [&](const nlohmann::json& e, std::vector<RepoObject>&) {
            names.push_back(e.at("name").get<std::string>());
        },
        unused);
    if (!r.ok()) return std::nullopt;
    return names;
}

SwiftConnection::Kind SwiftConnection::kind_of(const std::string& remote_path) {
    const std::string container = bucket_from_path(remote_path);
    const bool is_container = remote_path.size() <= container.size() + 1;
    HTTPConnectionResponse r = call([&] {
        HTTPConnectionRequest head(is_container ? container_url(container) : object_url(remote_path));
        head.method = "HEAD";
        return head;
    });
    if (is_container) {
        if (r.code == 404) return Kind::missing;
        return r.success ? Kind::folder : Kind::unknown;
    }
    if (r.success) return r.header("Content-Type") == kDirectoryType ? Kind::folder : Kind::file;
    if (r.code != 404) return Kind::unknown;
    // A folder may have no marker: objects under its prefix make it.
    auto names = list_names(container, remote_path.substr(container.size() + 2) + "/");
    if (!names) return Kind::unknown;
    return names->empty() ? Kind::missing : Kind::folder;
}

// ---- reads

std::shared_ptr<HTTPDownloadHandle> SwiftConnection::open(std::string path, std::string id, uint64_t start) {
    (void)id;
    if (!authorize_first().ok()) {
        // Not signed in: a handle that has failed (the next read opens the file anew).
        auto failed = std::make_shared<HTTPDownloadHandle>(static_cast<int64_t>(start), nullptr, path);
        failed->code = 401;
        failed->state = 2;
        failed->finished = 1;
        return failed;
    }
    return start_download(path, HTTPConnectionRequest(object_url(remote(path))), start);
}

// ---- writes

ConnectionResult SwiftConnection::mkdir(std::string name, std::string parent, int32_t mtime) {
    (void)mtime;
    if (ConnectionResult signed_in = authorize_first(); !signed_in.ok()) return signed_in;
    if (name.empty() || name.find('/') != std::string::npos)
        return ConnectionResult(ConnectionResult::FAILED, "not a folder name: " + name);
    const std::string folder = (parent.empty() || parent == "/" ? std::string() : parent) + "/" + name;
    const std::string target = remote(folder);
    const std::string container = bucket_from_path(target);
    const bool is_container = target.size() == container.size() + 1;
    if (!is_container) {
        const Kind kind = kind_of(target);
        if (kind == Kind::file) return ConnectionResult(ConnectionResult::CONFLICT, "a file has the name");
        const std::string above = dirname(target);
        if (kind == Kind::missing && above.size() > 1 && kind_of(above) == Kind::missing)
            return ConnectionResult(ConnectionResult::NOT_FOUND, "the parent folder is gone");
    }
    HTTPConnectionResponse r = call([&] {
        HTTPConnectionRequest req(is_container ? container_url(container) : object_url(target));
        req.method = "PUT";
        req.headers["Accept"] = "application/json";
        if (!is_container) req.content_type = kDirectoryType;
        req.content_length = 0;
        return req;
    });
    if (!r.success) return failure(r);
    RepoObject o;
    o.name = name;
    o.id = folder;
    o.isdir = 1;
    o.mtime = swift_now32();
    return ConnectionResult(o);
}

ConnectionResult SwiftConnection::copy(const std::string& from_remote, const std::string& to_remote,
                                       bool folder_marker) {
    HTTPConnectionResponse r = call([&] {
        HTTPConnectionRequest req(object_url(to_remote));
        req.method = "PUT";
        req.headers["Accept"] = "application/json";
        req.headers["X-Copy-From"] = url_escape_path(from_remote);
        if (folder_marker) req.content_type = kDirectoryType;
        req.content_length = 0;
        return req;
    });
    if (!r.success) return failure(r);
    return ConnectionResultSuccess();
}

ConnectionResult SwiftConnection::delete_object(const std::string& remote_path) {
    HTTPConnectionResponse r = call([&] {
        HTTPConnectionRequest del(object_url(remote_path));
        del.method = "DELETE";
        return del;
    });
    if (!r.success) return failure(r);
    return ConnectionResultSuccess();
}

ConnectionResult SwiftConnection::rename(std::string from, std::string id, std::string from_parent_id,
                                         std::string to, std::string to_parent_id, bool isdir) {
    (void)id;
    (void)from_parent_id;
    (void)to_parent_id;
    if (ConnectionResult signed_in = authorize_first(); !signed_in.ok()) return signed_in;
    const std::string src = remote(from), dst = remote(to);
    if (src.size() <= bucket_from_path(src).size() + 1 || dst.size() <= bucket_from_path(dst).size() + 1)
        return ConnectionResultNotSupported("renaming containers");
    if (isdir) return rename_folder(from, to);
    const Kind target = kind_of(dst);
    if (target == Kind::unknown) return ConnectionResult(ConnectionResult::FAILED, "cannot tell " + to);
    if (target == Kind::folder) return ConnectionResult(ConnectionResult::CONFLICT, "a folder has the name");
    ConnectionResult copied = copy(src, dst, false);
    if (!copied.ok()) return copied;
    if (!delete_object(src).ok()) LOG_HTTP(ERROR) << "rename: the copy is made but " << from << " stays";
    RepoObject o;
    o.name = basename(dst);
    o.id = to;
    o.mtime = swift_now32();
    return ConnectionResult(o);
}

ConnectionResult SwiftConnection::rename_folder(const std::string& from, const std::string& to) {
    const std::string src = remote(from), dst = remote(to);
    const std::string src_container = bucket_from_path(src), dst_container = bucket_from_path(dst);
    const std::string src_name = src.substr(src_container.size() + 2);
    const std::string dst_name = dst.substr(dst_container.size() + 2);
    if (src_container == dst_container && starts_with(dst_name + "/", src_name + "/"))
        return ConnectionResult(ConnectionResult::CONFLICT, "a folder cannot move into itself");
    auto below = list_names(src_container, src_name + "/");
    if (!below) return ConnectionResult(ConnectionResult::FAILED, "cannot list " + from);
    const Kind source = kind_of(src);
    if (source == Kind::missing) return ConnectionResult(ConnectionResult::NOT_FOUND);
    if (source != Kind::folder) return ConnectionResult(ConnectionResult::FAILED, from + " is no folder");
    const Kind target = kind_of(dst);
    if (target == Kind::unknown) return ConnectionResult(ConnectionResult::FAILED, "cannot tell " + to);
    if (target == Kind::file) return ConnectionResult(ConnectionResult::CONFLICT, "a file has the name");
    if (target == Kind::folder) {
        // An empty folder may be replaced; one that holds entries may not.
        auto existing = list_names(dst_container, dst_name + "/");
        if (!existing) return ConnectionResult(ConnectionResult::FAILED, "cannot list " + to);
        if (!existing->empty()) return ConnectionResult(ConnectionResult::CONFLICT, to + " holds entries");
    }
    // The marker first, then everything under the folder; on a failed copy the copies are taken back.
    std::vector<std::string> made;
    const bool has_marker = call([&] {
                                HTTPConnectionRequest head(object_url(src));
                                head.method = "HEAD";
                                return head;
                            }).success;
    if (has_marker) {
        ConnectionResult r = copy(src, dst, true);
        if (!r.ok()) return r;
        made.push_back(dst);
    }
    for (const auto& name : *below) {
        const std::string to_object = "/" + dst_container + "/" + dst_name + name.substr(src_name.size());
        ConnectionResult r = copy("/" + src_container + "/" + name, to_object, false);
        if (!r.ok()) {
            LOG_HTTP(ERROR) << "folder rename " << from << " -> " << to << ": the copy of " << name
                            << " failed; the copies made are taken back";
            for (const auto& copied : made) (void)delete_object(copied);
            return r;
        }
        made.push_back(to_object);
    }
    for (const auto& name : *below)
        if (!delete_object("/" + src_container + "/" + name).ok())
            LOG_HTTP(ERROR) << "folder rename: " << name << " stays";
    if (has_marker) (void)delete_object(src);
    RepoObject o;
    o.name = basename(dst);
    o.id = to;
    o.isdir = 1;
    o.mtime = swift_now32();
    return ConnectionResult(o);
}

ConnectionResult SwiftConnection::remove(std::string path, std::string id, bool isdir) {
    (void)id;
    if (ConnectionResult signed_in = authorize_first(); !signed_in.ok()) return signed_in;
    const std::string target = remote(path);
    const std::string container = bucket_from_path(target);
    if (container.empty()) return ConnectionResultNotSupported("deleting the account");
    const bool is_container = target.size() == container.size() + 1;
    HTTPConnectionResponse r = call([&] {
        HTTPConnectionRequest req(is_container ? container_url(container) : object_url(target));
        req.method = "DELETE";
        return req;
    });
    if (r.success) return ConnectionResultSuccess();
    if (r.code == 404 && isdir && !is_container) {
        // A folder without a marker object: gone once nothing lies under it.
        auto names = list_names(container, target.substr(container.size() + 2) + "/");
        if (names && names->empty()) return ConnectionResult(ConnectionResult::NOT_FOUND);
        if (names) return ConnectionResult(ConnectionResult::CONFLICT, path + " holds entries");
    }
    return failure(r);
}

ConnectionResult SwiftConnection::upload(std::string path, std::string id, std::string parent_id,
                                         std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) {
    (void)id;
    (void)parent_id;
    ConnectionResult r = put_object(path, fd, cancel);
    // A file still being written whose upload failed (too large for one object, or any other cause) stays
    // whole in the cache: what it queued, and what it writes from now on, go to the cache file.
    if (!r.ok() && fd && fd->has_transfer() && !fd->keep_stream_locally())
        LOG_HTTP(ERROR) << "upload of " << path << ": the cache file cannot take the rest of the stream";
    return r;
}

ConnectionResult SwiftConnection::put_object(const std::string& path, const std::shared_ptr<CacheFD>& fd,
                                             std::atomic<bool>* cancel) {
    if (ConnectionResult signed_in = authorize_first(); !signed_in.ok()) return signed_in;
    LOG_INFO_(INFO) << "Uploading";
    const std::string target = remote(path);
    const std::string container = bucket_from_path(target);
    if (!fd || target.size() <= container.size() + 1)
        return ConnectionResult(ConnectionResult::FAILED, "not a file path: " + path);
    const int64_t size = fd->get_size();
    const auto too_large = [&](int64_t bytes) {
        LOG_HTTP(ERROR) << "upload of " << path << ": " << bytes << " bytes or more; Swift takes fewer than "
                        << largest_upload << " in one object";
        return ConnectionResult(
            ConnectionResult::FAILED,
            std::to_string(bytes) + " bytes or more is more than Swift takes in one object");
    };
    if (size >= largest_upload) return too_large(size);
    const std::string above = dirname(target);
    if (above.size() > container.size() + 1) {
        // Swift stores an object under any prefix: the folder it goes into must exist.
        const Kind folder = kind_of(above);
        if (folder == Kind::missing)
            return ConnectionResult(ConnectionResult::NOT_FOUND, "no folder " + above);
        if (folder == Kind::file) return ConnectionResult(ConnectionResult::CONFLICT, above + " is a file");
    }
    // One request: a body that is read once is not sent again here (the core retries the upload).
    HTTPUploadStream stream(path, cancel);
    stream.file = fd;
    HTTPConnectionRequest req(object_url(target));
    req.method = "PUT";
    req.upload = &stream;
    if (fd->has_transfer()) {
        // Still being written: sent chunked, with a type of its own (a streamed body without one would be
        // taken for a multipart document).
        req.content_length = -1;
        req.content_type = mime_type_for(basename(path)).value_or("application/octet-stream");
        // Stopped as soon as it grows too large, never sent whole for the service to refuse at its end.
        stream.abort_past = largest_upload - 1;
        stream.keep_sent = true;
    } else {
        req.content_length = size;
    }
    HTTPConnectionResponse r = _perform(std::move(req), 1, 0);
    if (!r.success) {  // the answer decides: a cancelled upload the server stored is stored
        if (cancel && cancel->load()) return ConnectionResult(ConnectionResult::CANCELLED);
        if (stream.abort_past >= 0 && stream.sent > stream.abort_past) return too_large(stream.sent);
        return failure(r);
    }
    RepoObject o;
    o.name = basename(target);
    o.id = path;
    o.size = fd->get_size();
    o.mtime = swift_now32();
    o.etag = r.header("Etag");
    return ConnectionResult(o);
}

// ---- changes on the version the drive saw (Swift has no If-Match on writes: a look just before them)

ConnectionResult SwiftConnection::check_version(const std::string& path, const RepoObject& base) {
    if (ConnectionResult signed_in = authorize_first(); !signed_in.ok()) return signed_in;
    HTTPConnectionResponse r = call([&] {
        HTTPConnectionRequest head(object_url(remote(path)));
        head.method = "HEAD";
        return head;
    });
    ConnectionResult lookup = ConnectionResultSuccess();
    std::optional<RepoObject> now;
    if (r.success) {
        RepoObject o;
        o.size = parse_decimal(r.header("Content-Length")).value_or(0);
        o.mtime = static_cast<int32_t>(parse_http_date(r.header("Last-Modified")).value_or(0));
        o.etag = r.header("Etag");
        now = std::move(o);
    } else if (r.code != 404) {
        lookup = failure(r);
    }
    return stored_version_result(path, base, lookup, now);
}

ConnectionResult SwiftConnection::upload_replacing(const std::string& path, const RepoObject& base,
                                                   const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                                   std::atomic<bool>* cancel) {
    const ConnectionResult held = check_version(path, base);
    if (!held.ok()) return held;
    return upload(path, base.id, parent_id, std::move(fd), cancel);
}

ConnectionResult SwiftConnection::remove_unchanged(const std::string& path, const RepoObject& base) {
    if (!base.isdir) {
        const ConnectionResult held = check_version(path, base);
        if (!held.ok()) return held;
    }
    return remove(path, base.id, base.isdir != 0);
}

}  // namespace orvo
