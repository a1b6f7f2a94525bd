// The WebDAV backend: server URL and request URLs, the PROPFIND listing and its parser, folder creation,
// renames (MOVE), deletions, uploads (PUT) and ranged reads (GET), and its registration for the drive type
// "webdav".
#include "connections/webdav/webdav_connection.h"

#include <tinyxml2.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <set>
#include <unordered_set>

#include "common/helpers.h"
#include "common/http_date.h"
#include "common/log.h"
#include "common/mime_types.h"
#include "connections/formats/decimal.h"
#include "connections/formats/listing_pages.h"
#include "connections/formats/xml_helpers.h"
#include "connections/formats/xml_stream.h"
#include "connections/http/spool_file.h"
#include "connections/registry.h"

namespace orvo {

namespace {

const BackendRegistration kWebDAVRegistration("WebDAVConnection", [](const BackendContext&) {
    return std::unique_ptr<Connection>(std::make_unique<WebDAVConnection>());
});

const auto local_name = xml_local_name;
const auto child = xml_child;
const auto dav_text_of = xml_text;

// A drive path's components; nullopt when one would leave the remote root or cannot be sent.
std::optional<std::vector<std::string>> path_components(const std::string& path) {
    std::vector<std::string> parts;
    for (auto& piece : split(path, '/')) {
        if (piece.empty()) continue;
        if (piece == "." || piece == ".." || piece.find('\0') != std::string::npos ||
            piece.find('\\') != std::string::npos)
            return std::nullopt;
        parts.push_back(std::move(piece));
    }
    return parts;
}

// What one <response> says about its resource.
struct DavEntry {
    std::string href;
    bool has_props = false;
    bool isdir = false;
    std::string length;
    std::string modified;
    std::string etag;  // the server's version tag ("getetag"), empty when it gives none
};

// Properties are read from the propstats whose status is 2xx (or that carry none); the first value wins.
DavEntry read_response(const tinyxml2::XMLElement* response) {
    DavEntry e;
    e.href = dav_text_of(child(response, "href"));
    bool have_type = false, have_length = false, have_modified = false;
    for (auto* ps = response->FirstChildElement(); ps; ps = ps->NextSiblingElement()) {
        if (local_name(ps) != "propstat") continue;
        const std::string status = dav_text_of(child(ps, "status"));
        if (!status.empty() && status.find(" 2") == std::string::npos) continue;
        const tinyxml2::XMLElement* prop = child(ps, "prop");
        if (!prop) continue;
        e.has_props = true;
        if (auto* rt = child(prop, "resourcetype"); rt && !have_type) {
            e.isdir = rt->FirstChildElement() != nullptr;
            have_type = true;
        }
        if (auto* len = child(prop, "getcontentlength"); len && !have_length) {
            e.length = dav_text_of(len);
            have_length = true;
        }
        if (auto* mod = child(prop, "getlastmodified"); mod && !have_modified) {
            e.modified = dav_text_of(mod);
            have_modified = true;
        }
        if (auto* tag = child(prop, "getetag"); tag && e.etag.empty()) e.etag = dav_text_of(tag);
    }
    return e;
}

// The first <response> of a depth-0 PROPFIND's multistatus body: what the server says of the resource itself.
std::optional<DavEntry> first_response(const std::string& body) {
    tinyxml2::XMLDocument doc;
    if (doc.Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS) return std::nullopt;
    const tinyxml2::XMLElement* root = doc.RootElement();
    if (!root || local_name(root) != "multistatus") return std::nullopt;
    const tinyxml2::XMLElement* r = child(root, "response");
    if (!r) return std::nullopt;
    return read_response(r);
}

// The path part of an href: absolute URLs lose their scheme and host, relative references are taken
// against the folder's own path.
std::string href_path(const std::string& href, const std::string& folder_raw_path) {
    if (href.find("://") != std::string::npos) {
        std::string p = URLParts(href).path;
        return p.empty() ? "/" : p;
    }
    if (!href.empty() && href.front() == '/') return href;
    std::string base = folder_raw_path;
    if (base.empty() || base.back() != '/') base += '/';
    return base + href;
}

// One segment of an href, decoded; an escaped NUL stays a NUL in the name (it never ends it early).
std::string decoded_name(const std::string& segment) {
    std::string out;
    size_t from = 0;
    for (size_t at = segment.find("%00"); at != std::string::npos; at = segment.find("%00", from)) {
        out += url_unescape(segment.substr(from, at - from));
        out += '\0';
        from = at + 3;
    }
    return out + url_unescape(segment.substr(from));
}

std::string strip_slash(std::string s) {
    if (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

WebDAVConnection::WebDAVConnection() {
    uses_ids = 0;
    // A PUT stores the file with the server's own time: the times sent are not kept.
    preserves_mtime = 0;
    set_auth_type(AUTH_ANY);
    Features f;
    f.listing_retry_pause_ms = 0;  // a failed PROPFIND is retried at once
    f.conditional_replace = true;  // If-Match on the PUT of a replacement
    set_features(f);
    // MOVE replaces a file or an empty folder (Overwrite: T once the target is known); DELETE of a collection
    // deletes everything in it.
    set_rules(
        {.case_insensitive = false, .rename_over = RenameOver::replaces, .recursive_folder_delete = false});
}

std::string WebDAVConnection::build_server_url(const std::string& host_setting,
                                               const std::string& remote_path, bool has_remote_path) {
    std::string host = host_setting;
    trim(host);
    if (host.find("://") == std::string::npos) host = "https://" + host;
    // Credentials written into the address would end up in every log line: they are left out.
    const size_t authority = host.find("://") + 3;
    const size_t path_start = host.find('/', authority);
    const size_t at = host.rfind('@', path_start == std::string::npos ? std::string::npos : path_start);
    if (at != std::string::npos && at >= authority) host.erase(authority, at + 1 - authority);
    std::string url = host;
    if (has_remote_path && !remote_path.empty()) {
        const std::string rooted = remote_path.front() == '/' ? remote_path : "/" + remote_path;
        const std::string normal = normalize_path(rooted);
        const auto parts = normal.empty() ? std::nullopt : path_components(normal);
        if (!parts) return {};
        url = strip_slash(url);
        for (const auto& piece : *parts) url += "/" + url_escape(piece);
    }
    return strip_slash(url);
}

void WebDAVConnection::finish_setup() {
    const std::string user = setting("username");
    const std::string url =
        build_server_url(setting("host"), setting("remotePath"), has_setting("remotePath"));
    if (url.empty()) LOG_HTTP(ERROR) << "WebDAV: the remote path leaves the server's root; nothing is sent";
    {
        std::lock_guard lock(server_mutex_);
        server_url_ = url;
    }
    std::string password = ask_credentials();
    auto login = auth_as<HttpLogin>();
    if (!login) {
        login = std::make_shared<HttpLogin>(AUTH_ANY);
        set_authorization(login);
    }
    login->set_login(user, std::move(password));
    server_url = url;
}

std::string WebDAVConnection::server() const {
    std::lock_guard lock(server_mutex_);
    return server_url_;
}

std::string WebDAVConnection::url_for(const std::string& path) const {
    const std::string base = server();
    if (base.empty()) return {};
    auto parts = path_components(path);
    if (!parts) return {};
    std::string url = base;
    for (const auto& piece : *parts) url += "/" + url_escape(piece);
    return url;
}

HTTPConnectionResponse WebDAVConnection::send(const std::string& method, const std::string& url,
                                              HeaderMap headers,
                                              const std::function<bool(const char*, size_t)>* body_chunks) {
    HTTPConnectionRequest req(url);
    req.method = method;
    req.headers = std::move(headers);
    req.body_chunks = body_chunks;
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    if (resp.code == 207 && method != "PROPFIND") {
        // A multi-status answer to MOVE or DELETE reports members that failed: the request did not succeed.
        // The first status inside names why (a 412 of an existing target, a 423 of a locked member...).
        resp.success = 0;
        const size_t at = resp.body.find("HTTP/1.");
        const size_t space = at == std::string::npos ? std::string::npos : resp.body.find(' ', at);
        int inner = 0;
        if (space != std::string::npos && space + 4 <= resp.body.size())
            inner = std::atoi(resp.body.substr(space + 1, 3).c_str());
        resp.code = inner >= 300 && inner < 600 ? inner : 500;
    }
    return resp;
}

ConnectionResult WebDAVConnection::failure(const HTTPConnectionResponse& response,
                                           bool conflict_means_missing) {
    // A 409 of PUT, MKCOL and MOVE means that a parent collection is missing.
    ConnectionResult r = response.result();  // the status, the transport's code and the server's message
    if (conflict_means_missing && response.code == 409) r.code = ConnectionResult::NOT_FOUND;
    if (r.ok()) r = ConnectionResult(ConnectionResult::FAILED, "status " + std::to_string(response.code));
    return r;
}

// ---- listings

bool WebDAVConnection::scan_listing(std::string_view body, const std::string& url, int64_t now,
                                    const std::function<bool(const std::string& name)>& first_time,
                                    const std::function<bool(RepoObject& entry)>& each, std::string* why,
                                    const std::function<void(size_t)>& read_to) {
    const std::string folder_raw = URLParts(url).path;
    const std::string folder = strip_slash(url_unescape(folder_raw));
    std::string reason;
    // One <response> at a time: a listing of many entries is never held as one document tree.
    const auto read = [&](const tinyxml2::XMLElement& r) {
        auto reject = [&](std::string text) {
            reason = std::move(text);
            return false;
        };
        if (local_name(&r) != "response") return true;
        DavEntry e = read_response(&r);
        if (e.href.empty()) return reject("a response without href");
        const std::string raw = strip_slash(href_path(e.href, folder_raw));
        if (strip_slash(url_unescape(raw)) == folder) return true;  // the folder itself
        // The name is the last segment, decoded on its own: an escaped "/" or NUL stays in the name (the
        // drive leaves such an entry out, as it does "..": Connection::list_entries) and never names a
        // path elsewhere.
        const size_t slash = raw.rfind('/');
        const std::string parent =
            strip_slash(url_unescape(slash == std::string::npos ? "" : raw.substr(0, slash)));
        const std::string name = decoded_name(slash == std::string::npos ? raw : raw.substr(slash + 1));
        if (parent != folder) return reject("an entry outside the listed folder: " + e.href);
        if (name.empty()) return reject("an entry without a name: " + e.href);
        if (!e.has_props)
            return true;  // a resource the server reports no properties of (e.g. a 404 response)
        if (!first_time(name)) return reject("an entry listed twice: " + e.href);
        RepoObject o;
        o.name = name;
        o.isdir = e.isdir ? 1 : 0;
        o.size = e.isdir ? 0 : parse_decimal(e.length).value_or(0);
        std::optional<int64_t> t = e.modified.empty() ? std::nullopt : parse_http_date(e.modified);
        o.mtime = clamp_time(t ? *t : now);
        if (!e.isdir) o.etag = e.etag;
        o.permissions = 0755;
        return each(o) || reject("");
    };
    if (for_each_root_child(body, "multistatus", read, &reason, read_to)) return true;
    if (why) *why = reason;
    return false;
}

std::optional<std::vector<RepoObject>> WebDAVConnection::parse_listing(std::string_view body,
                                                                       const std::string& url, int64_t now,
                                                                       std::string* why) {
    std::vector<RepoObject> out;
    std::set<std::string> names;
    const bool parsed = scan_listing(
        body, url, now, [&names](const std::string& name) { return names.insert(name).second; },
        [&out](RepoObject& e) {
            out.push_back(std::move(e));
            return true;
        },
        why);
    if (!parsed) return std::nullopt;
    return out;
}

ConnectionResult WebDAVConnection::listdir(std::string path, std::string id, std::vector<RepoObject>& out) {
    std::vector<RepoObject> entries;
    ConnectionResult r = listdir_pages(path, id, [&entries](std::vector<RepoObject>& page) {
        for (auto& e : page) entries.push_back(std::move(e));
        return true;
    });
    if (!r.ok()) return r;
    out.insert(out.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    return r;
}

// The reply (a multistatus of the folder and every entry) is kept in an anonymous temporary file as it
// comes, then read from there twice, a <response> at a time, so that neither its text nor its entries are
// ever held whole: the first reading checks every response (a listing is refused whole, before any entry is
// handed over), the second converts them and hands them over a page at a time. A name listed twice is found
// by the names' hashes, and only names whose hash comes twice are compared.
ConnectionResult WebDAVConnection::listdir_pages(const std::string& path, const std::string& id,
                                                 const ListingSink& sink) {
    (void)id;
    std::string url = url_for(path);
    if (url.empty()) {
        LOG_HTTP(ERROR) << "listdir refused for path: " << path;
        return ConnectionResult(ConnectionResult::FAILED);
    }
    url += "/";
    LOG_HTTP(INFO) << "listdir for " << url << " with path: " << path;
    SpooledReply spool;
    if (!spool.open())
        return ConnectionResult(ConnectionResult::FAILED, "listing of " + path + ": no temporary file");
    bool too_large = false;
    const std::function<bool(const char*, size_t)> keep = [&](const char* data, size_t n) {
        if (data && static_cast<uint64_t>(spool.size()) + n > max_listing_bytes) {
            too_large = true;
            return false;
        }
        return (*spool.chunks())(data, n);
    };
    HTTPConnectionResponse resp = send("PROPFIND", url, {{"Depth", "1"}}, &keep);
    if (too_large) {
        LOG_HTTP(ERROR) << "listing of " << path << " refused: more than " << max_listing_bytes << " bytes";
        return ConnectionResult(ConnectionResult::FAILED);
    }
    if (spool.keep_failed())
        return ConnectionResult(ConnectionResult::FAILED,
                                "listing of " + path + ": the reply could not be kept in a temporary file");
    if (!resp.success) return failure(resp, false);
    MappedReply reply(spool);
    if (!reply.ok())
        return ConnectionResult(ConnectionResult::FAILED, "listing of " + path + ": no temporary file");
    const auto read_to = [&reply](size_t offset) { reply.release_to(offset); };
    const int64_t now = now_seconds();
    std::string why;

    std::vector<uint64_t> hashes;
    const auto hash_of = [](const std::string& name) { return std::hash<std::string>{}(name); };
    bool checked = scan_listing(
        reply.text(), url, now,
        [&](const std::string& name) {
            hashes.push_back(hash_of(name));
            return true;
        },
        [](RepoObject&) { return true; }, &why, read_to);
    if (checked) {
        std::sort(hashes.begin(), hashes.end());
        std::unordered_set<uint64_t> shared;
        for (size_t i = 1; i < hashes.size(); ++i)
            if (hashes[i] == hashes[i - 1]) shared.insert(hashes[i]);
        hashes = {};
        if (!shared.empty()) {
            std::set<std::string> names;
            checked = scan_listing(
                reply.text(), url, now,
                [&](const std::string& name) {
                    return !shared.count(hash_of(name)) || names.insert(name).second;
                },
                [](RepoObject&) { return true; }, &why, read_to);
        }
    }
    if (!checked) {
        LOG_HTTP(ERROR) << "listing of " << path << " refused: " << why;
        return ConnectionResult(ConnectionResult::FAILED);
    }

    ListingPages pages(sink);
    size_t count = 0;
    scan_listing(
        reply.text(), url, now, [](const std::string&) { return true; },
        [&](RepoObject& e) {
            ++count;
            return pages.add(std::move(e));
        },
        &why, read_to);
    if (!pages.finish()) return ConnectionResult(ConnectionResult::CANCELLED);
    LOG_HTTP(INFO) << "listdir " << path << ": " << count << " entries, " << spool.size() << " bytes";
    return ConnectionResultSuccess();
}

std::optional<RepoObject> WebDAVConnection::stored_file(const std::string& path) {
    const std::string url = url_for(path);
    if (url.empty()) return std::nullopt;
    HTTPConnectionResponse resp = send("PROPFIND", url, {{"Depth", "0"}});
    if (!resp.success) return std::nullopt;
    const std::optional<DavEntry> found = first_response(resp.body);
    if (!found) return std::nullopt;
    const DavEntry& e = *found;
    if (!e.has_props || e.isdir || e.length.empty()) return std::nullopt;
    RepoObject o;
    o.name = basename(path);
    o.id = path;
    o.size = parse_decimal(e.length).value_or(0);
    std::optional<int64_t> t = e.modified.empty() ? std::nullopt : parse_http_date(e.modified);
    o.mtime = clamp_time(t ? *t : now_seconds());
    o.etag = e.etag;
    return o;
}

std::optional<WebDAVConnection::Kind> WebDAVConnection::kind_of(const std::string& path, bool* has_children) {
    const std::string url = url_for(path);
    if (url.empty()) return std::nullopt;
    HTTPConnectionResponse resp = send("PROPFIND", url, {{"Depth", "0"}});
    if (resp.code == 404) return Kind::missing;
    if (!resp.success) return std::nullopt;
    const std::optional<DavEntry> found = first_response(resp.body);
    if (!found) return std::nullopt;
    if (!found->isdir) return Kind::file;
    if (has_children) {
        std::vector<RepoObject> entries;
        if (!listdir(path, {}, entries).ok()) return std::nullopt;
        *has_children = !entries.empty();
    }
    return Kind::folder;
}

// ---- changes

ConnectionResult WebDAVConnection::mkdir(std::string name, std::string parent, int32_t mtime) {
    (void)mtime;
    if (!orvo::is_valid_name(name)) return ConnectionResult(ConnectionResult::FAILED);
    const std::string path = path_join(parent, name);
    const std::string url = url_for(path);
    if (url.empty()) return ConnectionResult(ConnectionResult::FAILED);
    RepoObject o;
    o.name = name;
    o.id = path;  // the path is the entry's id: the queue replaces the temporary id by it
    o.isdir = 1;
    o.mtime = clamp_time(now_seconds());
    // A trailing "/" names a collection: some servers refuse MKCOL without it.
    HTTPConnectionResponse resp = send("MKCOL", url + "/");
    if (resp.success) return ConnectionResult(o);
    if (resp.code == 405 || resp.code == 400 || resp.code == 404 || resp.code == 409) {
        // Something may exist there already (servers answer 405, 400, 409, or, from Apache 2.4.72 on, 404
        // for "name/" over a file): a folder is what was asked for, a file is a conflict.
        std::optional<Kind> kind = kind_of(path, nullptr);
        if (kind == Kind::folder) return ConnectionResult(o);
        if (kind == Kind::file) return ConnectionResult(ConnectionResult::CONFLICT);
    }
    return failure(resp, true);
}

ConnectionResult WebDAVConnection::rename(std::string from, std::string id, std::string from_parent_id,
                                          std::string to, std::string to_parent_id, bool isdir) {
    (void)id;
    (void)from_parent_id;
    (void)to_parent_id;
    std::string src = url_for(from), dst = url_for(to);
    if (src.empty() || dst.empty() || src == server() || dst == server())
        return ConnectionResult(ConnectionResult::FAILED);
    if (isdir) {
        src += "/";
        dst += "/";
    }
    auto move = [&](const std::string& destination, const char* overwrite) {
        LOG_HTTP(INFO) << "requesting " << src << " rename to " << destination;
        return send("MOVE", src, {{"Destination", destination}, {"Overwrite", overwrite}});
    };
    // Some servers take a file moved onto a folder into that folder: a file never goes onto a folder.
    if (!isdir && kind_of(to, nullptr) == Kind::folder) return ConnectionResult(ConnectionResult::CONFLICT);
    HTTPConnectionResponse resp = move(dst, "F");
    if (!resp.success && resp.code != 412 && resp.code != 404 && resp.code != 409 && resp.code != 403 &&
        resp.code != 423 && resp.code != 401 && resp.code != 600) {
        // Some servers take only a server-relative Destination; it names the same place inside the root.
        LOG_HTTP(INFO) << "tring once again";
        resp = move(URLParts(dst).path, "F");
    }
    if (resp.code == 412) {
        // The target exists. A rename replaces a file, or an empty folder with a folder; never a folder
        // with a file, nor a folder that still holds entries.
        bool has_children = false;
        std::optional<Kind> target = kind_of(to, isdir ? &has_children : nullptr);
        if (!target || *target == Kind::missing) return ConnectionResult(ConnectionResult::FAILED);
        if ((*target == Kind::folder) != isdir || has_children)
            return ConnectionResult(ConnectionResult::CONFLICT);
        resp = move(dst, "T");
    }
    if (!resp.success) {
        LOG_HTTP(INFO) << "failed once again";
        return failure(resp, true);
    }
    RepoObject o;
    o.name = basename(to);
    o.id = to;
    o.isdir = isdir ? 1 : 0;
    o.mtime = clamp_time(now_seconds());
    return ConnectionResult(o);
}

ConnectionResult WebDAVConnection::remove(std::string path, std::string id, bool isdir) {
    (void)id;
    std::string url = url_for(path);
    // The remote root itself is never deleted.
    if (url.empty() || url == server()) return ConnectionResult(ConnectionResult::FAILED);
    if (isdir) {
        // DELETE of a collection takes everything in it: a folder goes only when the server shows it empty
        // just before (what another client put there keeps it; the core lists it again).
        std::vector<RepoObject> entries;
        if (ConnectionResult listed = listdir(path, "", entries); !listed.ok()) return listed;
        if (!entries.empty()) return ConnectionResult(ConnectionResult::CONFLICT, path + " is not empty");
        url += "/";
    }
    HTTPConnectionResponse resp = send("DELETE", url);
    if (resp.success) return ConnectionResultSuccess();
    return failure(resp, false);
}

ConnectionResult WebDAVConnection::upload(std::string path, std::string id, std::string parent_id,
                                          std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) {
    (void)id;
    (void)parent_id;
    return put_file(path, fd, cancel, {});
}

ConnectionResult WebDAVConnection::upload_replacing(const std::string& path, const RepoObject& base,
                                                    const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                                    std::atomic<bool>* cancel) {
    (void)parent_id;
    return put_file(path, fd, cancel, if_match_tag(base.etag));
}

std::string WebDAVConnection::if_match_tag(const std::string& etag) {
    return etag.rfind("W/", 0) == 0 ? etag.substr(2) : etag;
}

ConnectionResult WebDAVConnection::remove_unchanged(const std::string& path, const RepoObject& base) {
    const std::string tag = if_match_tag(base.etag);
    if (base.isdir || tag.empty()) return remove(path, base.id, base.isdir != 0);
    const std::string url = url_for(path);
    if (url.empty() || url == server()) return ConnectionResult(ConnectionResult::FAILED);
    HTTPConnectionResponse resp = send("DELETE", url, {{"If-Match", tag}});
    if (resp.success) return ConnectionResultSuccess();
    if (resp.code == 412) {
        const ConnectionResult held = version_refused(path, tag);
        return held.ok() ? remove(path, base.id, false) : held;
    }
    return failure(resp, false);
}

ConnectionResult WebDAVConnection::version_refused(const std::string& path, const std::string& tag) {
    // One look at what the server holds now. A look that fails says nothing about the version: the change
    // is tried again later, never dropped or kept aside for it.
    const std::string url = url_for(path);
    if (url.empty()) return ConnectionResult(ConnectionResult::FAILED);
    HTTPConnectionResponse resp = send("PROPFIND", url, {{"Depth", "0"}});
    if (resp.code == 404)
        return ConnectionResult(ConnectionResult::NOT_FOUND, path + " is no longer on the server");
    if (!resp.success) return failure(resp, false);
    const std::optional<DavEntry> now = first_response(resp.body);
    if (!now || !now->has_props)
        return ConnectionResult(ConnectionResult::FAILED, "no properties of " + path);
    // Apache tags a file changed within the last second weakly, and If-Match never matches a weak tag: the
    // version the drive saw is still there when the tags agree but for the mark (the server's condition then
    // becomes this look just before the write).
    if (!now->isdir && !tag.empty() && if_match_tag(now->etag) == tag) return ConnectionResultSuccess();
    return ConnectionResult(ConnectionResult::CHANGED_ON_SERVER,
                            path + " is no longer the version " + tag + " on the server");
}

ConnectionResult WebDAVConnection::put_file(const std::string& path, const std::shared_ptr<CacheFD>& fd,
                                            std::atomic<bool>* cancel, const std::string& if_match) {
    const std::string url = url_for(path);
    if (url.empty() || url == server() || !fd) return ConnectionResult(ConnectionResult::FAILED);
    HTTPUploadStream stream(path, cancel);
    stream.file = fd;
    // A body that cannot be sent twice must not meet the first challenge of an unknown scheme: one small
    // request learns the scheme first.
    if (fd->has_transfer() && auth_type() == AUTH_ANY) send("PROPFIND", server() + "/", {{"Depth", "0"}});
    HTTPConnectionRequest req(url);
    req.method = "PUT";
    req.upload = &stream;
    if (!if_match.empty()) {
        req.headers["If-Match"] = if_match;
        LOG_HTTP(INFO) << "PUT " << path << " on the condition that the server holds " << if_match;
    }
    req.content_type = mime_type_for(basename(path)).value_or("application/octet-stream");
    // A file still being written has no length yet: it goes chunked.
    req.content_length = fd->has_transfer() ? -1 : fd->get_size();
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    // The server's answer decides, even when the upload was cancelled meanwhile: a file it stored is there.
    if (!resp.success) {
        if (cancel && cancel->load()) return ConnectionResult(ConnectionResult::CANCELLED);
        if (resp.code == 412 && !if_match.empty()) {
            // If-Match fails on a file that is gone too: that one is simply sent as a new file.
            const ConnectionResult held = version_refused(path, if_match);
            if (!held.ok() || fd->has_transfer()) return held.ok() ? failure(resp, true) : held;
            {
                std::lock_guard fd_lock(fd->mutex());
                fd->set_uploaded_bytes(0);  // the body goes again from its start
            }
            return put_file(path, fd, cancel, {});
        }
        if (resp.code == 500) {
            // nginx answers 500 to a PUT into a folder that is missing (or is a file): that is the 409 of
            // other servers, a missing parent, not a server fault to try again.
            const std::optional<Kind> parent = kind_of(dirname(path), nullptr);
            if (parent == Kind::missing || parent == Kind::file)
                return ConnectionResult(ConnectionResult::NOT_FOUND, "the folder of " + path + " is missing");
        }
        return failure(resp, true);
    }
    // A PUT's answer carries neither the length stored nor the server's time: both are asked for, so that
    // the drive knows what the server holds. Unanswered, the size stays unknown (0) and the time is now.
    if (std::optional<RepoObject> stored = stored_file(path)) return ConnectionResult(*stored);
    RepoObject o;
    o.name = basename(path);
    o.id = path;
    o.mtime = clamp_time(now_seconds());
    return ConnectionResult(o);
}

std::shared_ptr<HTTPDownloadHandle> WebDAVConnection::open(std::string path, std::string id, uint64_t start) {
    (void)id;
    std::string url = url_for(path);
    if (url.empty() || url == server()) {
        // Nothing is sent for such a path: a handle that has already failed.
        auto handle = std::make_shared<HTTPDownloadHandle>(static_cast<int64_t>(start), nullptr, path);
        handle->code = 404;
        handle->state = 2;
        handle->finished = 1;
        return handle;
    }
    return start_download(path, HTTPConnectionRequest(url), start);
}

}  // namespace orvo
