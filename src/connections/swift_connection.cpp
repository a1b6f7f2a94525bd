// The OpenStack Swift backend: setup (Keystone, Rackspace, hubiC or Swift's v1 sign-in), the v1 sign-in
// and the renewal of its token, container and folder listings paged with "marker", ranged reads, folder
// markers, renames (server-side copy, then delete), deletions and uploads, and its registration for the
// drive types "swift", "hubic" and "cloudfiles".
#include "connections/swift_connection.h"

#include <map>
#include <thread>

#include "common/helpers.h"
#include "common/log.h"
#include "common/mime_types.h"
#include "connections/registry.h"

namespace orvo {

namespace {

const BackendRegistration kRegistration("SwiftConnection", [](const BackendContext&) {
    return std::unique_ptr<Connection>(std::make_unique<SwiftConnection>());
});

constexpr const char* kDirectoryType = "application/directory";
constexpr const char* kHubicClientSecret = "Rb7UxO4kDj4CqM3nSj7MlX8fDb4IiH5dFg7LvW3NfY1cCr7VhE8kNq3NqZ0gKm3X";
constexpr const char* kHubicClientId = "ltq_mmazh_Kf4BfZ6kWl7QlB0fTc8MiJ5cZm1IbSh6";
constexpr const char* kHubicScope = "usage.r,account.r,getAllLinks.r,credentials.r,activate.w,links.drw";

int32_t now32() { return static_cast<int32_t>(now_seconds()); }

// The name after the last "/" when there is one after the first character.
std::string last_component(const std::string& name) {
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos || slash == 0) return name;
    return name.substr(slash + 1);
}

// Turns a failed response into a result that carries its status. A status that would by itself
// read as ok is replaced by FAILED, so callers can test ok() alone.
ConnectionResult failure(const HTTPConnectionResponse& r) {
    ConnectionResult result(static_cast<int>(r.code));
    if (result.ok()) result.code = ConnectionResult::FAILED;
    return result;
}

}  // namespace

// Keystone is the sign-in assumed until finish_setup reads the settings. The tenant "blank" stays
// in use when the drive has no tenant setting.
SwiftConnection::SwiftConnection() {
    auth_type = AUTH_KEYSTONE;
    uses_ids = 0;
    std::lock_guard lock(credentials_mutex);
    keystone_tenant = "blank";
    keystone_region = "";
}

// Chooses the sign-in from the settings: Keystone by default, v1 when the address contains "1.0",
// and hubiC over both. It has to run before any request, since it fills in the sign-in address and
// the base path that remote() puts in front of each drive path.
void SwiftConnection::finish_setup() {
    std::string url = setting("host");
    std::string user = setting("username");
    {
        std::lock_guard lock(credentials_mutex);
        keystone_user = user;
        if (has_setting("tenant")) keystone_tenant = setting("tenant");
        // Without a region the first object-store endpoint of the catalogue is taken.
        keystone_region = setting("region");
        if (url.find("1.0") == std::string::npos)
            url += "/tokens";
        else
            auth_type = AUTH_SWIFT_V1;
        keystone_url = url;
    }
    uses_ids = 0;
    if (has_setting("remotePath")) {
        std::string base = setting("remotePath");
        // remote() joins the base path and the drive path as plain text, so the base must start
        // with "/": "photos/2020" becomes "/photos/2020". An empty base stays empty, and the
        // drive's top level then lists the containers.
        if (!base.empty() && base.front() != '/') base = "/" + base;
        base_path = base;
    }
    // Tested last because it overrides what was set above: the sign-in type, and a base path taken
    // from "remotePath". It returns before the password question, as this sign-in uses the OAuth
    // client fields instead.
    if (setting("type") == "hubic" || url.find(kHubicDomain) != std::string::npos) {
        auth_type = AUTH_HUBIC;
        std::lock_guard lock(credentials_mutex);
        token_url = kHubicTokenUrl;
        client_secret = kHubicClientSecret;
        client_id = kHubicClientId;
        scope = kHubicScope;
        base_path = "/default";
        return;
    }
    // Asked before the lock is taken, so credentials_mutex is not held while the answer is
    // awaited.
    std::string password = ask_credentials();
    std::lock_guard lock(credentials_mutex);
    keystone_secret = std::move(password);
}

// ---- the v1 sign-in

bool SwiftConnection::sign_in_v1() {
    std::string url, user, key;
    {
        // The credentials are copied out so that the mutex is free during the network request.
        std::lock_guard lock(credentials_mutex);
        url = keystone_url;
        user = keystone_user;
        key = keystone_secret;
    }
    HTTPConnectionRequest req(url);
    req.headers["X-Auth-User"] = user;
    req.headers["X-Auth-Key"] = key;
    req.auth_override = kNoAuthorization;
    HTTPConnectionResponse r = _perform(std::move(req), 0, 0);
    const std::string token = r.header("X-Auth-Token");
    const std::string storage = r.header("X-Storage-Url");
    // A successful status is not enough: without the token no request is authorized, and without
    // the storage URL no request address can be built.
    if (!r.success || token.empty() || storage.empty()) {
        LOG_HTTP(ERROR) << "Swift v1 sign-in failed (" << r.code << ")";
        return false;
    }
    {
        // Token and storage URL belong to the same sign-in and are replaced in one locked step.
        std::lock_guard lock(credentials_mutex);
        auth_token = token;
        storage_url = storage;
    }
    // Raised only after the new token is stored. The other way round, a thread could note the new
    // generation, still send the old token, and on its 401 sign in once more for nothing.
    ++v1_generation_;
    return true;
}

// Types other than v1 are left to the base class. For v1, a token already held is enough;
// otherwise up to three sign-ins are tried. On failure authorized stays 0 and no error is thrown,
// so the next call tries again.
void SwiftConnection::ensure_authorization() {
    if (auth_type.load() != AUTH_SWIFT_V1) {
        HTTPConnection::ensure_authorization();
        return;
    }
    std::lock_guard lock(auth_mutex);
    // Read before authorized is changed below; it tells a first sign-in from one on a connection
    // that was already working.
    const bool was_authorized = authorized.load() == 1;
    HTTPConnection::ensure_authorization();  // the proxy question; v1 itself is done here
    if (!get_auth_token().empty()) {
        authorized = 1;
        return;
    }
    authorized = 0;
    // The pause grows with the attempt: one auth_retry_step after the first failure, two after the
    // second, and none after the third, since no attempt follows it.
    for (int attempt = 1; attempt <= 3 && !sign_in_v1(); ++attempt)
        if (attempt < 3) std::this_thread::sleep_for(auth_retry_step * attempt);
    if (get_auth_token().empty()) return;
    authorized = 1;
    // Work for a connection that was not authorized on entry. It comes after the sign-in because
    // these lookups may need the token and the storage URL.
    if (!was_authorized) {
        std::this_thread::sleep_for(first_auth_pause);
        resolve_root_path();
        (void)root_id();
        (void)quota();
    }
}

// The way the operations here send their requests. Only v1 tokens are renewed at this point; for
// the other sign-in types the response is returned as _perform gave it.
HTTPConnectionResponse SwiftConnection::send(HTTPConnectionRequest request) {
    const bool v1 = auth_type.load() == AUTH_SWIFT_V1;
    std::unique_ptr<HTTPConnectionRequest> again;
    // The first sending consumes the request by move, so the copy for a possible second one has to
    // be made beforehand.
    if (v1) again = std::make_unique<HTTPConnectionRequest>(request);
    // Noted before sending, so that after a 401 it can be told whether another thread has renewed
    // the token in the meantime.
    const uint64_t generation = v1_generation_.load();
    HTTPConnectionResponse r = _perform(std::move(request), 1, 0);
    if (r.code != 401 || !again) return r;
    // The first sending may have read part of the body. If the stream cannot go back to its start,
    // the 401 is returned, as a resend would store a truncated object.
    if (again->upload && !again->upload->rewind()) return r;
    {
        // One renewal per expired token, whichever thread meets the 401 first.
        std::lock_guard lock(auth_mutex);
        // Example: two threads send at generation 4 and both get a 401. The first to take the lock
        // signs in and raises it to 5; the second finds 5 instead of 4, skips the sign-in and just
        // sends again with the new token.
        if (v1_generation_.load() == generation) {
            LOG_HTTP(INFO) << "401: signing in again";
            if (!sign_in_v1()) return r;
        }
    }
    again->curl = take_curl_handle();
    // The second response is final: another 401 goes to the caller, so a token refused again
    // cannot cause a loop.
    return _perform(std::move(*again), 1, 0);
}

// Exceptions end here and are only logged. The operation then goes on, and the outcome of its own
// request is what the caller gets.
void SwiftConnection::authorize_first() {
    // Request URLs begin with the storage URL that the sign-in gives: it comes first.
    try {
        ensure_authorization();
    } catch (const std::exception& e) {
        LOG_HTTP(ERROR) << "Swift sign-in failed: " << e.what();
    } catch (...) {
        LOG_HTTP(ERROR) << "Swift sign-in failed";
    }
}

// ---- addresses

std::string SwiftConnection::object_url(const std::string& remote_path) const {
    return get_storage_url() + url_escape_path(remote_path);
}

// Maps a drive path to "/container/object". With the base "/default", "/a/b" gives "/default/a/b"
// and "/" gives "/default" without a trailing slash; with no base, "/" stays "/". The length tests
// for containers elsewhere depend on that missing slash.
std::string SwiftConnection::remote(const std::string& path) const {
    std::string full = base_path + (path == "/" && !base_path.empty() ? std::string() : path);
    return full.empty() ? "/" : full;
}

// ---- listings

RepoObject SwiftConnection::ro_from_json(const nlohmann::json& e, int64_t now) {
    RepoObject o;
    o.permissions = 0755;
    o.mtime = static_cast<int32_t>(now);
    if (e.contains("count")) {  // a container
        o.name = e.at("name").get<std::string>();
        o.isdir = 1;
        o.size = e.at("bytes").get<int64_t>();
        return o;
    }
    if (e.contains("subdir")) {
        std::string name = e.at("subdir").get<std::string>();
        // A "subdir" ends with the delimiter, which must go first or the last component would be
        // empty: "a/b/" becomes "a/b", then "b".
        if (!name.empty()) name.pop_back();
        o.name = last_component(name);
        o.isdir = 1;
        return o;
    }
    o.name = last_component(e.at("name").get<std::string>());
    if (!o.name.empty() && o.name.back() == '/') o.name.clear();  // a marker named "dir/": no entry
    // Only the content type marks an object as a folder; its size plays no part.
    o.isdir = e.value("content_type", "") == kDirectoryType ? 1 : 0;
    o.size = o.isdir ? 0 : e.at("bytes").get<int64_t>();
    o.mtime = parse_iso8601_time(e.value("last_modified", ""));
    return o;
}

// Asks for page after page, each starting after the last name of the one before, until Swift sends
// a 204 or an empty array. A full listing therefore costs one request more than it has pages.
// Elements reach take before later pages are known to succeed, so callers must collect them apart
// and drop them on failure.
ConnectionResult SwiftConnection::list_pages(const std::string& url, QueryMap query,
                                             const std::function<void(const nlohmann::json&)>& take) {
    query["format"] = "json";
    std::string marker;
    for (;;) {
        HTTPConnectionRequest req(url, query);
        if (!marker.empty()) req.query["marker"] = marker;
        HTTPConnectionResponse r = send(std::move(req));
        if (!r.success) return failure(r);
        if (r.code == 204) return ConnectionResultSuccess();  // nothing (more)
        nlohmann::json page;
        try {
            page = nlohmann::json::parse(r.body);
        } catch (const nlohmann::json::exception& e) {
            LOG_HTTP(ERROR) << "listing of " << url << ": " << e.what();
            return ConnectionResult(ConnectionResult::FAILED);
        }
        if (!page.is_array()) return ConnectionResult(ConnectionResult::FAILED);
        if (page.empty()) return ConnectionResultSuccess();
        std::string last;
        try {
            for (const auto& element : page) {
                take(element);
                // The marker needs the full name as Swift sent it, not the shortened entry name.
                // For a "subdir" that includes the trailing "/".
                last = element.contains("subdir") ? element.at("subdir").get<std::string>()
                                                  : element.at("name").get<std::string>();
            }
        } catch (const nlohmann::json::exception& e) {
            LOG_HTTP(ERROR) << "listing of " << url << ": " << e.what();
            return ConnectionResult(ConnectionResult::FAILED);
        }
        // A marker that does not move would fetch the same page for ever, so the listing fails
        // instead.
        if (last.empty() || last == marker) return ConnectionResult(ConnectionResult::FAILED);
        marker = last;
    }
}

ConnectionResult SwiftConnection::listdir(std::string path, std::string id, std::vector<RepoObject>& out) {
    (void)id;
    authorize_first();
    const std::string full = remote(path);
    // A path shorter than two characters is the account's root, where the entries are containers.
    if (full.size() < 2) return list_containers(out);
    return listfolder(full, out);
}

ConnectionResult SwiftConnection::list_containers(std::vector<RepoObject>& out) {
    const int64_t now = now_seconds();
    // Collected here first, so that out is untouched when a later page fails.
    std::vector<RepoObject> found;
    ConnectionResult r = list_pages(object_url("/"), {}, [&](const nlohmann::json& e) {
        RepoObject o = ro_from_json(e, now);
        if (!o.name.empty()) found.push_back(std::move(o));
    });
    if (!r.ok()) return r;
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    return r;
}

// Lists one level of a container. For "/photos/2020/may" the container is "photos", rest is
// "/2020/may" and the prefix becomes "2020/may/". The closing slash keeps out neighbours such as
// "2020/mayday"; for the container itself no prefix is sent.
ConnectionResult SwiftConnection::listfolder(const std::string& full, std::vector<RepoObject>& out) {
    const std::string container = bucket_from_path(full);
    const std::string rest = full.substr(container.size() + 1);
    QueryMap query{{"delimiter", "/"}};
    if (rest.size() > 1) query["prefix"] = rest.substr(1) + "/";
    const int64_t now = now_seconds();
    std::vector<RepoObject> found;
    std::map<std::string, size_t> folders;  // a folder's marker and its "subdir" are one entry
    ConnectionResult r =
        list_pages(get_storage_url() + "/" + url_escape(container), query, [&](const nlohmann::json& e) {
            RepoObject o = ro_from_json(e, now);
            if (o.name.empty()) return;
            if (o.isdir) {
                // The map remembers where in found a folder name was put, so that its second
                // element can be matched to the first.
                auto [it, fresh] = folders.emplace(o.name, found.size());
                if (!fresh) {
                    // The marker object wins in either order, because it has a real modification
                    // time and the "subdir" element has none.
                    if (!e.contains("subdir")) found[it->second] = std::move(o);
                    return;
                }
            }
            found.push_back(std::move(o));
        });
    if (!r.ok()) return r;
    if (found.empty() && rest.size() > 1) {
        // An empty listing of a folder that does not exist is not an empty folder.
        if (kind_of(full) == Kind::missing) return ConnectionResult(ConnectionResult::NOT_FOUND);
    }
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    return r;
}

// Sends no delimiter, so the names come from every depth and no "subdir" elements appear. They are
// full object names without the container. With the prefix "a/b/", the folder's own marker "a/b"
// is not among them.
std::optional<std::vector<std::string>> SwiftConnection::list_names(const std::string& container,
                                                                    const std::string& prefix) {
    std::vector<std::string> names;
    QueryMap query;
    if (!prefix.empty()) query["prefix"] = prefix;
    ConnectionResult r =
        list_pages(get_storage_url() + "/" + url_escape(container), query,
                   [&](const nlohmann::json& e) { names.push_back(e.at("name").get<std::string>()); });
    if (!r.ok()) return std::nullopt;
    return names;
}

// Finds out with a HEAD what a remote path is, and falls back to a listing on a 404. Kind::unknown
// means the question was not answered; callers must not take it for missing.
SwiftConnection::Kind SwiftConnection::kind_of(const std::string& remote_path) {
    const std::string container = bucket_from_path(remote_path);
    // A path no longer than "/" plus the container name is the container itself, which counts as a
    // folder.
    if (remote_path.size() <= container.size() + 1) {
        HTTPConnectionRequest head(get_storage_url() + "/" + url_escape(container));
        head.method = "HEAD";
        HTTPConnectionResponse r = send(std::move(head));
        if (r.code == 404) return Kind::missing;
        return r.success ? Kind::folder : Kind::unknown;
    }
    HTTPConnectionRequest head(object_url(remote_path));
    head.method = "HEAD";
    HTTPConnectionResponse r = send(std::move(head));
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
    authorize_first();
    return start_download(path, HTTPConnectionRequest(object_url(remote(path))), start);
}

// ---- writes

ConnectionResult SwiftConnection::mkdir(std::string name, std::string parent, int32_t mtime) {
    (void)mtime;
    authorize_first();
    if (name.empty() || name.find('/') != std::string::npos)
        return ConnectionResult(ConnectionResult::FAILED);
    const std::string folder = (parent.empty() || parent == "/" ? std::string() : parent) + "/" + name;
    const std::string target = remote(folder);
    const std::string container = bucket_from_path(target);
    // True when nothing follows the container name, so the new folder is a container and needs
    // neither the kind checks nor a content type.
    const bool is_container = target.size() == container.size() + 1;
    if (!is_container) {
        const Kind kind = kind_of(target);
        if (kind == Kind::file) return ConnectionResult(ConnectionResult::CONFLICT);
        const std::string above = dirname(target);
        // The parent is looked up only when the target is missing, as an existing target proves
        // its parent. An unanswered lookup does not stop the creation.
        if (kind == Kind::missing && above.size() > 1 && kind_of(above) == Kind::missing)
            return ConnectionResult(ConnectionResult::NOT_FOUND);  // the parent is gone
    }
    HTTPConnectionRequest req(is_container ? get_storage_url() + "/" + url_escape(container)
                                           : object_url(target));
    req.method = "PUT";
    req.headers["Accept"] = "application/json";
    if (!is_container) req.content_type = kDirectoryType;
    req.content_length = 0;
    HTTPConnectionResponse r = send(std::move(req));
    if (!r.success) return failure(r);
    RepoObject o;
    o.name = name;
    // The id is the drive path without the base path, the same form callers pass to the other
    // operations.
    o.id = folder;
    o.isdir = 1;
    o.mtime = now32();
    return ConnectionResult(o);
}

// Has Swift copy the object itself: an empty PUT to the new name, with the source in "X-Copy-From"
// as an escaped "/container/object" path. No object data passes through this program.
ConnectionResult SwiftConnection::copy(const std::string& from_remote, const std::string& to_remote,
                                       bool folder_marker) {
    HTTPConnectionRequest req(object_url(to_remote));
    req.method = "PUT";
    req.headers["Accept"] = "application/json";
    req.headers["X-Copy-From"] = url_escape_path(from_remote);
    if (folder_marker) req.content_type = kDirectoryType;
    req.content_length = 0;
    HTTPConnectionResponse r = send(std::move(req));
    if (!r.success) return failure(r);
    return ConnectionResultSuccess();
}

ConnectionResult SwiftConnection::rename(std::string from, std::string id, std::string from_parent_id,
                                         std::string to, std::string to_parent_id, bool isdir) {
    (void)id;
    authorize_first();
    (void)from_parent_id;
    (void)to_parent_id;
    const std::string src = remote(from), dst = remote(to);
    // Containers are not renamed.
    if (src.size() <= bucket_from_path(src).size() + 1 || dst.size() <= bucket_from_path(dst).size() + 1)
        return ConnectionResult(ConnectionResult::FAILED);
    if (isdir) return rename_folder(from, to);
    // The copy would overwrite whatever is at the target. A file there may be replaced, a folder
    // may not, and without an answer nothing is sent.
    const Kind target = kind_of(dst);
    if (target == Kind::unknown) return ConnectionResult(ConnectionResult::FAILED);
    if (target == Kind::folder) return ConnectionResult(ConnectionResult::CONFLICT);
    ConnectionResult copied = copy(src, dst, false);
    if (!copied.ok()) return copied;
    // The source is deleted only after a successful copy, so a failure leaves two files and never
    // none. A failed deletion is logged and the rename still counts as done.
    if (!remove(from, "", false).ok()) LOG_HTTP(ERROR) << "rename: the copy is made but " << from << " stays";
    RepoObject o;
    o.name = basename(dst);
    o.id = to;
    o.mtime = now32();
    return ConnectionResult(o);
}

// Swift has no folder rename, so each object is copied to its new name and the old ones are
// deleted once all copies exist. Both paths must lie below a container, which rename() has
// checked; the substr calls rely on it.
ConnectionResult SwiftConnection::rename_folder(const std::string& from, const std::string& to) {
    const std::string src = remote(from), dst = remote(to);
    const std::string src_container = bucket_from_path(src), dst_container = bucket_from_path(dst);
    const std::string src_name = src.substr(src_container.size() + 2);
    const std::string dst_name = dst.substr(dst_container.size() + 2);
    // The added slashes compare whole components: "a" to "a/b" is refused and so is "a" to "a",
    // but "a" to "ab" is allowed.
    if (src_container == dst_container && starts_with(dst_name + "/", src_name + "/"))
        return ConnectionResult(ConnectionResult::FAILED);  // into itself
    // This one list drives both the copies and the deletions. An object added to the source later
    // is not copied, and so not deleted either.
    auto below = list_names(src_container, src_name + "/");
    if (!below) return ConnectionResult(ConnectionResult::FAILED);
    const Kind source = kind_of(src);
    if (source == Kind::missing) return ConnectionResult(ConnectionResult::NOT_FOUND);
    if (source != Kind::folder) return ConnectionResult(ConnectionResult::FAILED);
    const Kind target = kind_of(dst);
    if (target == Kind::unknown) return ConnectionResult(ConnectionResult::FAILED);
    if (target == Kind::file) return ConnectionResult(ConnectionResult::CONFLICT);
    if (target == Kind::folder) {
        // An empty folder may be replaced; one that holds entries may not.
        auto existing = list_names(dst_container, dst_name + "/");
        if (!existing) return ConnectionResult(ConnectionResult::FAILED);
        if (!existing->empty()) return ConnectionResult(ConnectionResult::CONFLICT);
    }
    // The marker first, then everything under the folder; on a failed copy the copies are taken back.
    std::vector<std::string> made;
    auto take_back = [&] {
        for (const auto& name : made) {
            HTTPConnectionRequest del(object_url(name));
            del.method = "DELETE";
            (void)send(std::move(del));
        }
    };
    HTTPConnectionRequest head(object_url(src));
    head.method = "HEAD";
    // A folder may exist only through the objects below it; then there is no marker to copy or
    // delete.
    const bool has_marker = send(std::move(head)).success;
    if (has_marker) {
        ConnectionResult r = copy(src, dst, true);
        if (!r.ok()) return r;
        made.push_back(dst);
    }
    for (const auto& name : *below) {
        // Keeps what follows the old folder name. Renaming "a" to "x/y", the object "a/b/c" leaves
        // "/b/c" and becomes "x/y/b/c".
        const std::string rest = name.substr(src_name.size());
        const std::string to_object = "/" + dst_container + "/" + dst_name + rest;
        ConnectionResult r = copy("/" + src_container + "/" + name, to_object, false);
        if (!r.ok()) {
            LOG_HTTP(ERROR) << "folder rename " << from << " -> " << to << ": the copy of " << name
                            << " failed; the copies made are taken back";
            take_back();
            return r;
        }
        made.push_back(to_object);
    }
    // Reached only when every copy has succeeded. A deletion that fails is logged and leaves an
    // extra object at the source; the result is still a success.
    for (const auto& name : *below) {
        HTTPConnectionRequest del(object_url("/" + src_container + "/" + name));
        del.method = "DELETE";
        if (!send(std::move(del)).success) LOG_HTTP(ERROR) << "folder rename: " << name << " stays";
    }
    if (has_marker) {
        HTTPConnectionRequest del(object_url(src));
        del.method = "DELETE";
        (void)send(std::move(del));
    }
    RepoObject o;
    o.name = basename(dst);
    o.id = to;
    o.isdir = 1;
    o.mtime = now32();
    return ConnectionResult(o);
}

// Deletes one object or one container. Swift itself refuses to delete a container that still holds
// objects, answering 409.
ConnectionResult SwiftConnection::remove(std::string path, std::string id, bool isdir) {
    (void)id;
    authorize_first();
    (void)isdir;
    const std::string target = remote(path);
    const std::string container = bucket_from_path(target);
    // The account's root has no container name and cannot be deleted.
    if (container.empty()) return ConnectionResult(ConnectionResult::FAILED);
    const bool is_container = target.size() == container.size() + 1;
    HTTPConnectionRequest req(is_container ? get_storage_url() + "/" + url_escape(container)
                                           : object_url(target));
    req.method = "DELETE";
    HTTPConnectionResponse r = send(std::move(req));
    if (r.success) return ConnectionResultSuccess();
    if (r.code == 404 && isdir && !is_container) {
        // A folder without a marker object: gone once nothing lies under it.
        auto names = list_names(container, target.substr(container.size() + 2) + "/");
        if (names && names->empty()) return ConnectionResult(ConnectionResult::NOT_FOUND);
        if (names) return ConnectionResult(ConnectionResult::CONFLICT);
    }
    return failure(r);
}

// Streams the file into one object with a PUT. Checks that need no network come first, then the
// folder lookup, so a refused upload sends no body.
ConnectionResult SwiftConnection::upload(std::string path, std::string id, std::string parent_id,
                                         std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) {
    (void)id;
    authorize_first();
    (void)parent_id;
    LOG_INFO_(INFO) << "Uploading";
    const std::string target = remote(path);
    const std::string container = bucket_from_path(target);
    if (!fd || target.size() <= container.size() + 1) return ConnectionResult(ConnectionResult::FAILED);
    const int64_t size = fd->get_size();
    if (size >= kLargestUpload) {
        LOG_HTTP(ERROR) << "upload of " << path << ": " << size
                        << " bytes is more than Swift takes in one object";
        return ConnectionResult(ConnectionResult::FAILED);
    }
    const std::string above = dirname(target);
    // A file placed directly in a container skips this lookup, as the PUT itself fails when the
    // container does not exist. An unknown kind does not stop the upload.
    if (above.size() > container.size() + 1) {
        // Swift stores an object under any prefix: the folder it goes into must exist.
        const Kind folder = kind_of(above);
        if (folder == Kind::missing) return ConnectionResult(ConnectionResult::NOT_FOUND);
        if (folder == Kind::file) return ConnectionResult(ConnectionResult::CONFLICT);
    }
    // The request holds only a pointer to this local stream, so it must outlive send(), including
    // a second sending after a 401.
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
    } else {
        req.content_length = size;
    }
    HTTPConnectionResponse r = send(std::move(req));
    // Looked at before the status, because a transfer stopped by the flag also comes back as
    // failed and would otherwise be reported as an error.
    if (cancel && cancel->load()) return ConnectionResult(ConnectionResult::CANCELLED);
    if (!r.success) return failure(r);
    RepoObject o;
    o.name = basename(target);
    o.id = path;
    // Asked for again instead of reusing size, since a file still being written may have grown
    // during the upload.
    o.size = fd->get_size();
    o.mtime = now32();
    return ConnectionResult(o);
}

}  // namespace orvo
