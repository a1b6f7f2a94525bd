// The Amazon Cloud Drive backend: the endpoint lookup, the root node, node conversion, paged folder
// listings, folder creation, downloads, form-data uploads (new nodes and new content), renames and moves,
// the trash, the quota, and its registration for the drive type "clouddrive".
#include "connections/clouddrive/clouddrive_connection.h"

#include <algorithm>
#include <climits>

#include "common/helpers.h"
#include "common/log.h"
#include "common/mime_types.h"
#include "connections/formats/listed_names.h"
#include "connections/formats/rest_json.h"
#include "connections/http/multipart_form.h"
#include "connections/registry.h"
#include "connections/stored_version.h"

namespace orvo {

namespace {

using nlohmann::json;

// The factory ignores its context: the constructor takes no arguments, and the account's URLs are
// asked for at the first operation that needs them.
const BackendRegistration kCloudDriveRegistration("CloudDriveConnection", [](const BackendContext&) {
    return std::unique_ptr<Connection>(std::make_unique<CloudDriveConnection>());
});

// Every request but the lookup goes to the account's own URLs.
ConnectionResult no_endpoint() {
    return ConnectionResult(ConnectionResult::TRANSPORT_ERROR, "the account's endpoint is not known yet");
}

// A whole decimal number from a JSON number or a string of digits; nullopt otherwise.
std::optional<int64_t> whole_number(const json& v) {
    // The unsigned test comes first because is_number_integer() is also true for unsigned values.
    // A value above INT64_MAX is clamped to it; a plain cast would make 2^63 negative, and
    // ro_from_json would then refuse the node for its size.
    if (v.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX));
    // Negative numbers come through here, so callers check the sign themselves. A fraction such as
    // 12.5 passes neither number test and, not being a string, ends as nullopt.
    if (v.is_number_integer()) return v.get<int64_t>();
    if (!v.is_string()) return std::nullopt;
    const std::string s = v.get<std::string>();
    // Eighteen digits always fit in an int64_t, so stoll below cannot throw for range. "-5", " 5"
    // and a string of 19 digits are all refused.
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(s);
}

std::optional<json> parse_json(const std::string& body) {
    // The false turns the parser's exceptions off: bad input comes back as a discarded value,
    // which becomes nullopt here. Callers outside a try block depend on that.
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

std::string node_string(const json& j, const char* key) {
    // A missing key, a value that is not a string and a j that is not an object all give "".
    // Callers therefore test for an empty result and cannot tell these cases apart.
    auto it = j.is_object() ? j.find(key) : j.end();
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The converted node of a write's reply.
ConnectionResult node_result(const HTTPConnectionResponse& resp, const std::string& what) {
    // Called only after the service reported success, so a failure from here means the reply could
    // not be read, not that nothing was written.
    auto reply = parse_json(resp.body);
    auto o = reply ? CloudDriveConnection::ro_from_json(*reply) : std::nullopt;
    if (!o) return ConnectionResult(ConnectionResult::FAILED, what + ": the reply is not a node");
    return ConnectionResult(*o);
}

}  // namespace

CloudDriveConnection::CloudDriveConnection() {
    // Names are compared without regard to case; a node renamed onto a file's name sends that file to the
    // trash; a folder goes to the trash with everything in it.
    set_rules(
        {.case_insensitive = true, .rename_over = RenameOver::replaces, .recursive_folder_delete = true});
    set_auth_type(AUTH_OAUTH);
    // With ids in use, set_root keeps the configured path for resolve_root_path to walk, and the
    // parents given to mkdir are node ids.
    uses_ids = 1;
    // Empty means not known yet: root_id() puts the account's root node here only while the field
    // is empty.
    set_root_folder_id("");
    // The copy is taken after set_rules, since set_features replaces the whole record; a copy
    // taken earlier would undo the rules set above.
    Features f = features();
    f.conditional_replace = true;  // the node is looked up just before a replacement or a deletion
    set_features(f);
}

// Returns a copy, so the lock is released before a request is built from it. The URL is kept as
// the service sent it, and callers append "nodes" or "trash/" directly, so it has to end in a
// slash.
std::string CloudDriveConnection::metadata_url() const {
    std::lock_guard lock(endpoint_mutex_);
    return metadata_url_;
}

// Empty until get_endpoint() has succeeded once; after that it does not change.
std::string CloudDriveConnection::content_url() const {
    std::lock_guard lock(endpoint_mutex_);
    return content_url_;
}

// metadata_url_ alone serves as the mark that the lookup is done. That holds because both URLs are
// stored together under one lock.
bool CloudDriveConnection::get_endpoint() {
    if (!metadata_url().empty()) return true;
    HTTPConnectionResponse resp = _perform(HTTPConnectionRequest(kAccountEndpoint), 1, 0);
    if (!resp.success) {
        LOG_HTTP(WARNING) << "endpoint lookup failed: " << json_result(resp).describe();
        return false;
    }
    auto reply = parse_json(resp.body);
    const std::string metadata = reply ? node_string(*reply, "metadataUrl") : std::string();
    const std::string content = reply ? node_string(*reply, "contentUrl") : std::string();
    // Half an answer is refused: storing a metadata URL alone would make every later call report
    // the content URL as known too.
    if (metadata.empty() || content.empty()) {
        LOG_HTTP(WARNING) << "endpoint lookup: the reply names no metadataUrl and contentUrl";
        return false;
    }
    std::lock_guard lock(endpoint_mutex_);
    // Checked again because another thread may have stored its answer during the request. The pair
    // is written or left as a whole, so the two URLs never come from different replies.
    if (metadata_url_.empty()) {
        metadata_url_ = metadata;
        content_url_ = content;
    }
    return true;
}

// Two fields work together here: root_node_id_ records that the service has named the account's
// root, while root_folder_id() is the folder the drive uses as its root. Each failure returns the
// latter as it stands, possibly "", and leaves root_node_id_ empty so that the next call asks
// again.
std::string CloudDriveConnection::root_id() {
    if (!get_endpoint()) return root_folder_id();
    {
        std::lock_guard lock(endpoint_mutex_);
        // root_folder_id() takes state_mutex_ while endpoint_mutex_ is held. Code that took the
        // two in the opposite order could deadlock with this method.
        if (!root_node_id_.empty()) return root_folder_id();
    }
    HTTPConnectionResponse resp =
        _perform(HTTPConnectionRequest(metadata_url() + "nodes?filters=isRoot:true"), 1, 0);
    if (!resp.success) return root_folder_id();
    auto reply = parse_json(resp.body);
    const json* data = nullptr;
    // An empty array counts as no answer; the access to element 0 below needs at least one entry.
    if (reply && reply->is_object())
        if (auto it = reply->find("data"); it != reply->end() && it->is_array() && !it->empty()) data = &*it;
    if (!data) {
        LOG_HTTP(WARNING) << "root query: the reply names no root node";
        return root_folder_id();
    }
    const std::string id = node_string((*data)[0], "id");
    if (id.empty()) return root_folder_id();
    std::lock_guard lock(endpoint_mutex_);
    if (root_node_id_.empty()) {
        root_node_id_ = id;
        // A root chosen earlier stays: if resolve_root_path has set folder "F", the account's root
        // does not replace it and "F" is returned.
        if (root_folder_id().empty()) set_root_folder_id(id);
    }
    return root_folder_id();
}

// Turns one node into a record, for listings, for write replies and for the version check. A
// nullopt has wide effect: list_children fails the whole listing on it, so a folder with an
// unreadable node is never taken for a complete one.
std::optional<RepoObject> CloudDriveConnection::ro_from_json(const json& node) {
    if (!node.is_object()) return std::nullopt;
    RepoObject o;
    o.name = node_string(node, "name");
    const std::string kind = node_string(node, "kind");
    o.id = node_string(node, "id");
    // The name as the service gives it: one that cannot be a file name here is left out by the drive.
    if (kind.empty() || o.id.empty()) return std::nullopt;
    // Anything that is not "FOLDER" is taken for a file, whatever other kind the service names.
    o.isdir = kind == "FOLDER" ? 1 : 0;
    const int32_t modified = parse_iso8601_time(node_string(node, "modifiedDate"));
    if (modified == kBadTime) return std::nullopt;
    // The service's time is the fallback; a usable clientModifiedDate below overwrites it.
    o.mtime = modified;
    // The file's own time, as an upload of ours stored it (a string or a number; anything else is ignored).
    if (auto props = node.find("properties"); props != node.end() && props->is_object()) {
        if (auto ours = props->find(kAppProperties); ours != props->end() && ours->is_object()) {
            if (auto t = ours->find("clientModifiedDate"); t != ours->end()) {
                auto n = whole_number(*t);
                // The record's time has 32 bits. A stored 4102444800 (the year 2100) is above
                // 2147483647, so it is ignored and modifiedDate stays.
                if (n && *n >= 0 && *n <= INT32_MAX) o.mtime = static_cast<int32_t>(*n);
            }
        }
    }
    if (auto content = node.find("contentProperties"); content != node.end() && content->is_object()) {
        // A node without a size, such as a folder, keeps the record's default. A size that is
        // present but unreadable or negative refuses the node instead of showing a wrong length.
        if (auto size = content->find("size"); size != content->end()) {
            auto n = whole_number(*size);
            if (!n || *n < 0) return std::nullopt;
            o.size = *n;
        }
        // The content's version, a new one with every upload: the tag a replacement is checked against.
        if (auto version = content->find("version"); version != content->end())
            if (auto n = whole_number(*version); n && *n >= 0) o.etag = std::to_string(*n);
    }
    o.permissions = 0755;
    return o;
}

ConnectionResult CloudDriveConnection::listdir(std::string path, std::string id,
                                               std::vector<RepoObject>& out) {
    (void)path;
    // Without a sink every page is gathered and appended to out.
    return list_children(id, out, nullptr);
}

ConnectionResult CloudDriveConnection::listdir_pages(const std::string&, const std::string& id,
                                                     const ListingSink& sink) {
    // list_children passes the pages before the last to sink itself and leaves the last one in
    // rest, which list_then_hand_rest takes care of.
    return list_then_hand_rest(sink,
                               [&](std::vector<RepoObject>& rest) { return list_children(id, rest, &sink); });
}

ConnectionResult CloudDriveConnection::list_children(const std::string& id, std::vector<RepoObject>& out,
                                                     const ListingSink* sink) {
    if (!get_endpoint()) return no_endpoint();
    // An empty id stands for the drive's root, which may cost a request of its own the first time.
    const std::string folder = id.empty() ? root_id() : id;
    if (folder.empty()) return ConnectionResult(ConnectionResult::FAILED, "the root node is unknown");
    const std::string url = metadata_url() + "nodes/" + url_escape(folder) + "/children";
    // Collected apart from out, so that a listing that fails part way leaves the caller's vector
    // untouched.
    std::vector<RepoObject> entries;
    int pages = 0;
    int64_t listed = 0;  // nodes of every page so far
    // The first function builds the request for a token, "" being the first page. The second
    // appends a page's nodes and returns the next token, "" to end. It reports a malformed page by
    // throwing and relies on list_json_pages to turn that into a failed result.
    ConnectionResult r = list_json_pages(
        *this,
        [&](const std::string& token) {
            return token.empty() ? HTTPConnectionRequest(url)
                                 : HTTPConnectionRequest(url, QueryMap{{"startToken", token}});
        },
        [&](const json& page, std::vector<RepoObject>& got) -> std::string {
            // The limit itself is allowed: with max_pages at 3 the third page is read and a fourth
            // fails the listing.
            if (++pages > max_pages) throw std::runtime_error("more pages than a folder can have");
            if (!page.is_object()) throw std::runtime_error("a page is not an object");
            // A page without "data" counts as an empty page; one whose "data" has another type
            // fails the listing.
            if (auto data = page.find("data"); data != page.end()) {
                if (!data->is_array()) throw std::runtime_error("\"data\" is not an array");
                for (const auto& node : *data) {
                    auto o = ro_from_json(node);
                    if (!o) throw std::runtime_error("a node that is not well formed");
                    got.push_back(std::move(*o));
                    // Counted apart from the vectors, because pages already handed to sink are no
                    // longer in them.
                    ++listed;
                }
            }
            auto next = page.find("nextToken");
            if (next == page.end() || next->is_null()) return "";
            if (!next->is_string()) throw std::runtime_error("\"nextToken\" is not a string");
            if (next->get<std::string>().empty()) return "";
            // "count" is taken as the total over all pages and ends the listing even when a token
            // is present. With a count of 250 and pages of 100, 100 and 50 nodes, listed reaches
            // 250 on the third page and no fourth is requested. Without a "count" only the token
            // decides.
            auto count = page.find("count");
            if (count != page.end()) {
                auto n = whole_number(*count);
                if (!n) throw std::runtime_error("\"count\" is not a number");
                if (listed >= *n) return "";
            }
            return next->get<std::string>();
        },
        entries, 1, sink);
    if (!r.ok()) return r;
    for (auto& e : entries) out.push_back(std::move(e));
    return ConnectionResultSuccess();
}

ConnectionResult CloudDriveConnection::mkdir(std::string name, std::string parent, int32_t mtime) {
    // Checked before anything is sent: a folder whose name the drive cannot show would be created
    // and then left out of its own listings.
    if (!showable_name(name))
        return ConnectionResult(ConnectionResult::FAILED, "mkdir: not a folder name: " + name);
    if (!get_endpoint()) return no_endpoint();
    if (parent.empty()) parent = root_id();
    HTTPConnectionRequest req(metadata_url() + "nodes");
    req.method = "POST";
    // Building the object accepts any bytes; it is the serialising that throws on invalid UTF-8,
    // so the trial dump has to stay inside this block.
    try {
        req.json = json{{"kind", "FOLDER"},
                        {"modifiedDate", format_iso8601_fraction(mtime)},
                        {"name", name},
                        {"parents", json::array({parent})}};
        (void)req.json.dump();  // a name that is not UTF-8 fails here, not in the transport
    } catch (const json::exception& e) {
        return ConnectionResult(ConnectionResult::FAILED, "mkdir " + name + ": " + e.what());
    }
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    if (!resp.success) return json_result(resp);
    return node_result(resp, "mkdir " + name);
}

std::shared_ptr<HTTPDownloadHandle> CloudDriveConnection::open(std::string path, std::string id,
                                                               uint64_t start) {
    (void)get_endpoint();  // without it the transfer fails in the transport
    // The node is addressed by its id alone; path is only handed on to the transfer.
    return start_download(path, HTTPConnectionRequest(content_url() + "nodes/" + url_escape(id) + "/content"),
                          start);
}

// Renaming and moving are one PATCH, so an entry that changes both name and folder never shows up
// half done.
ConnectionResult CloudDriveConnection::rename(std::string from, std::string id, std::string from_parent_id,
                                              std::string to, std::string to_parent_id, bool isdir) {
    (void)from;
    (void)isdir;
    if (!get_endpoint()) return no_endpoint();
    // Both parents are resolved before they are compared. Otherwise "" and the root's real id
    // would look like two folders, and a plain rename in the root would be sent as a move.
    if (from_parent_id.empty()) from_parent_id = root_id();
    if (to_parent_id.empty()) to_parent_id = root_id();
    HTTPConnectionRequest req(metadata_url() + "nodes/" + url_escape(id));
    req.method = "PATCH";
    try {
        // The service wants a bare name, so only the last component of the target path is sent:
        // moving "/a/x" to "/b/y" sends the name "y" and b's id as parent, while "/a/x" to "/a/y"
        // sends the name alone.
        req.json = json{{"name", basename(to)}};
        if (from_parent_id != to_parent_id) req.json["parents"] = json::array({to_parent_id});
        (void)req.json.dump();
    } catch (const json::exception& e) {
        return ConnectionResult(ConnectionResult::FAILED, "rename to " + to + ": " + e.what());
    }
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    if (!resp.success) return json_result(resp);
    return node_result(resp, "rename to " + to);
}

ConnectionResult CloudDriveConnection::remove(std::string path, std::string id, bool isdir) {
    (void)path;
    (void)isdir;
    // An empty id or a temporary upload name belongs to no node on the service, and the drive's
    // root may be a "remotePath" folder rather than the account's own root. All three are refused
    // with the same result before any request is made.
    if (id.empty() || is_temp_upload_name(id) || id == root_folder_id())
        return ConnectionResult(ConnectionResult::FORBIDDEN, "the root is never deleted");
    if (!get_endpoint()) return no_endpoint();
    HTTPConnectionRequest req(metadata_url() + "trash/" + url_escape(id));
    req.method = "PUT";
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    if (!resp.success) return json_result(resp);
    return ConnectionResultSuccess();
}

// ---- changes on the version the drive saw
//
// The API takes no condition on an upload or on trashing: the node is looked up just before the write and
// its content version compared with the one the drive listed. Left open: another client's save between
// that look and the write (one request's time).

ConnectionResult CloudDriveConnection::check_version(const std::string& path, const RepoObject& base) {
    // With no version or no real id there is nothing to compare, so the write goes ahead without a
    // check.
    if (bare_version_tag(base.etag).empty() || base.id.empty() || is_temp_upload_name(base.id))
        return ConnectionResultSuccess();
    if (!get_endpoint()) return no_endpoint();
    HTTPConnectionResponse resp =
        _perform(HTTPConnectionRequest(metadata_url() + "nodes/" + url_escape(base.id)), 1, 0);
    // Tested before the general failure: a node that is gone is an answer about its version, not
    // an error of the request. The nullopt says that nothing is stored there now.
    if (resp.code == 404) return stored_version_result(path, base, ConnectionResultSuccess(), std::nullopt);
    if (!resp.success) return json_result(resp);
    auto reply = parse_json(resp.body);
    std::optional<RepoObject> now = reply ? ro_from_json(*reply) : std::nullopt;
    if (!now) return ConnectionResult(ConnectionResult::FAILED, path + ": the reply is not a node");
    // A node in the trash can still be looked up, and its version could match. Clearing the record
    // treats it like the 404 above. The status is read from the reply because the record does not
    // carry it.
    if (node_string(*reply, "status") == "TRASH") now.reset();
    return stored_version_result(path, base, ConnectionResultSuccess(), now);
}

ConnectionResult CloudDriveConnection::upload_replacing(const std::string& path, const RepoObject& base,
                                                        const std::string& parent_id,
                                                        std::shared_ptr<CacheFD> fd,
                                                        std::atomic<bool>* cancel) {
    const ConnectionResult held = check_version(path, base);
    if (!held.ok()) return held;
    // A real id makes upload() replace that node's content. An empty or temporary one, which
    // check_version lets through, makes it create a new node.
    return upload(path, base.id, parent_id, std::move(fd), cancel);
}

ConnectionResult CloudDriveConnection::remove_unchanged(const std::string& path, const RepoObject& base) {
    // Only files are checked: the tag being compared is a content version, and a folder has no
    // content.
    if (!base.isdir) {
        const ConnectionResult held = check_version(path, base);
        if (!held.ok()) return held;
    }
    return remove(path, base.id, base.isdir != 0);
}

std::pair<std::string, std::string> CloudDriveConnection::form_data(const json& metadata,
                                                                    const std::string& name) {
    // The type follows from the file name alone; the bytes are not looked at, and an unknown name
    // falls back to the general binary type.
    const std::string type = mime_type_for(name).value_or("application/octet-stream");
    return {form_data_json_then_file("metadata", metadata, "content", name, type), form_data_end()};
}

ConnectionResult CloudDriveConnection::upload(std::string path, std::string id, std::string parent_id,
                                              std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) {
    if (!fd) return ConnectionResultError();
    if (!get_endpoint()) {
        // The file is marked as uploading when it gets here. Each return from this point on clears
        // the mark first, and a new early return has to do the same.
        fd->set_uploading(0);
        return no_endpoint();
    }
    const std::string name = basename(path);
    // A temporary name means the file has not reached the service yet, so it is created with POST
    // on "nodes"; a real id gets PUT on "nodes/<id>/content".
    const bool create = id.empty() || is_temp_upload_name(id);
    if (parent_id.empty()) parent_id = root_id();
    // The modification time is nested under kAppProperties, exactly where ro_from_json looks for
    // it; the two places have to change together.
    const json metadata = {{"kind", "FILE"},
                           {"name", name},
                           {"parents", json::array({parent_id})},
                           {"properties", {{kAppProperties, {{"clientModifiedDate", fd->get_mtime()}}}}}};
    // The stream lives in this call and the request only points to it, so the transfer must be
    // over before the method returns.
    HTTPUploadStream stream(path, cancel);
    stream.file = fd;
    try {
        // Thrown so that a refused name and a failure inside form_data leave through the same
        // handler, which clears the uploading mark.
        if (!showable_name(name)) throw std::invalid_argument("not a file name: " + path);
        std::tie(stream.head, stream.tail) = form_data(metadata, name);
    } catch (const std::exception& e) {
        fd->set_uploading(0);
        return ConnectionResult(ConnectionResult::FAILED, "upload " + path + ": " + e.what());
    }
    HTTPConnectionRequest req(content_url() + (create ? "nodes" : "nodes/" + url_escape(id) + "/content"),
                              QueryMap{{"suppress", "deduplication"}});
    req.method = create ? "POST" : "PUT";
    req.upload = &stream;
    req.content_type = form_data_content_type();
    req.content_length = -1;
    // An empty file adds no bytes of its own, so the body is exactly head and tail: 300 and 50
    // bytes give a length of 350. For other files the length stays at -1.
    if (fd->get_size() == 0) {
        req.content_length = static_cast<int64_t>(stream.head.size() + stream.tail.size());
    }
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    fd->set_uploading(0);
    // Success is tested before cancellation: a cancel that comes too late to stop the transfer
    // still returns the stored node, so the caller learns its id and version.
    if (resp.success) return node_result(resp, "upload " + path);
    if (stream.cancelled()) return ConnectionResult(ConnectionResult::CANCELLED);
    LOG_HTTP(WARNING) << "upload of " << path << " failed: " << resp.code;
    return json_result(resp);
}

std::pair<int64_t, int64_t> CloudDriveConnection::quota() {
    // Each failure gives -1 for both numbers, the mark for an unknown quota; the operation has no
    // other way to report an error.
    if (!get_endpoint()) return {-1, -1};
    HTTPConnectionResponse resp = _perform(HTTPConnectionRequest(metadata_url() + "account/quota"), 1, 0);
    if (!resp.success) return {-1, -1};
    auto reply = parse_json(resp.body);
    if (!reply || !reply->is_object() || !reply->contains("quota")) return {-1, -1};
    auto total = whole_number((*reply)["quota"]);
    auto available = reply->contains("available") ? whole_number((*reply)["available"]) : std::nullopt;
    if (!total || !available || *total < 0 || *available < 0) return {-1, -1};
    // The service's "quota" is the total and goes second. The free space is capped by it: 120
    // available of 100 becomes {100, 100}, so used space worked out from the pair is not negative.
    return {std::min(*available, *total), *total};
}

}  // namespace orvo
