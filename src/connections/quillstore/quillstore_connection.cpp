// The Quillstore backend: setup from the drive's host, item conversion, folder listings with Office lock
// files, the activity feed, folder creation, downloads, form-data uploads, moves and deletions, and its
// registration for the drive type "quillstore".
#include "connections/quillstore/quillstore_connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <unordered_map>

#include "common/helpers.h"
#include "common/log.h"
#include "common/mime_types.h"
#include "connections/formats/decimal.h"
#include "connections/formats/json_numbers.h"
#include "connections/formats/json_stream.h"
#include "connections/formats/listed_names.h"
#include "connections/formats/listing_pages.h"
#include "connections/formats/rest_json.h"
#include "connections/http/spool_file.h"
#include "connections/registry.h"
#include "connections/stored_version.h"

namespace orvo {

namespace {

using nlohmann::json;

const BackendRegistration kQuillstoreRegistration("QuillstoreConnection", [](const BackendContext&) {
    return std::unique_ptr<Connection>(std::make_unique<QuillstoreConnection>());
});

constexpr const char* kLockPrefix = "~$";

// An id member in decimal (numbers) or as given (strings); nullopt for any other type.
std::optional<std::string> id_text(const json& v) {
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
}

// A text placed between double quotes of a form-data header: quotes and line breaks escaped as browsers
// send them, so a name cannot end the header early.
std::string quoted_header_value(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

// A reply's body as JSON; a failure result (with the body's start) when it is not.
std::optional<json> parse_reply(const HTTPConnectionResponse& resp, const char* what,
                                ConnectionResult& error) {
    json j = json::parse(resp.body, nullptr, false);
    if (j.is_discarded()) {
        error = ConnectionResult(ConnectionResult::FAILED,
                                 std::string(what) + ": the reply is not JSON: " + resp.body.substr(0, 200));
        return std::nullopt;
    }
    return j;
}

// The converted item of a write's reply.
ConnectionResult item_result(const HTTPConnectionResponse& resp, const char* what) {
    ConnectionResult error;
    auto reply = parse_reply(resp, what, error);
    if (!reply) return error;
    auto o = QuillstoreConnection::ro_from_json(*reply);
    if (!o)
        return ConnectionResult(ConnectionResult::FAILED, std::string(what) + ": the reply is not an item");
    return ConnectionResult(*o);
}

}  // namespace

QuillstoreConnection::QuillstoreConnection() {
    // A move replaces a file or an empty folder; a folder's deletion takes everything in it.
    set_rules(
        {.case_insensitive = false, .rename_over = RenameOver::replaces, .recursive_folder_delete = true});
    set_auth_type(AUTH_OAUTH);
    uses_ids = 0;
    set_root_folder_id("0");
    Features f = features();
    f.conditional_replace = true;  // the folder is listed just before a replacement or a deletion
    set_features(f);
}

void QuillstoreConnection::finish_setup() {
    if (auto oauth = auth_as<OAuthAuth>()) {
        OAuthAuth::Client c = oauth->client();
        c.token_url = host() + "/oauth/token";
        oauth->set_client(std::move(c));
    }
    if (has_setting("remotePath")) {
        std::string base = setting("remotePath");
        if (!base.empty() && base.front() != '/') base.insert(0, "/");
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        base_path = base == "/" ? std::string() : base;
    }
}

std::string QuillstoreConnection::host() const {
    std::string h = setting("host");
    while (!h.empty() && h.back() == '/') h.pop_back();
    return h;
}

std::string QuillstoreConnection::remote(const std::string& path) const {
    std::string p = base_path + (path == "/" ? std::string() : path);
    return p.empty() ? "/" : p;
}

std::optional<RepoObject> QuillstoreConnection::ro_from_json(const json& file) {
    if (!file.is_object()) return std::nullopt;
    LOG_HTTP(DEBUG) << file.dump(2);
    RepoObject o;
    auto name = file.find("name");
    if (name == file.end() || !name->is_string()) return std::nullopt;
    o.name = name->get<std::string>();
    auto folder = file.find("folder");
    o.isdir = folder == file.end() || !folder->is_boolean() || folder->get<bool>() ? 1 : 0;
    auto id = file.find("id");
    auto parent = file.find("parent_id");
    if (id != file.end()) {
        auto text = id_text(*id);
        if (!text) return std::nullopt;
        o.id = *text;
    }
    if (parent != file.end()) {
        auto text = id_text(*parent);
        if (!text) return std::nullopt;
        o.parent_id = *text;
    }
    if (auto size = file.find("size"); size != file.end() && size->is_number()) {
        // A number that is no count makes no entry: neither 0 nor a cast of it is the file's size.
        const std::optional<int64_t> n = json_count(*size);
        if (!n) return std::nullopt;
        o.size = *n;
    }
    if (auto v = file.find("symlink"); v != file.end() && v->is_boolean()) o.symlink = v->get<bool>() ? 1 : 0;
    if (auto v = file.find("deleted"); v != file.end() && v->is_boolean()) o.deleted = v->get<bool>() ? 1 : 0;
    if (auto v = file.find("path"); v != file.end() && v->is_string()) o.path = v->get<std::string>();
    if (auto v = file.find("etag"); v != file.end() && v->is_string()) o.etag = v->get<std::string>();
    if (auto v = file.find("operation"); v != file.end() && v->is_string())
        o.operation = v->get<std::string>();
    if (auto v = file.find("mtime"); v != file.end() && v->is_number()) {
        const std::optional<int64_t> t = json_integer(*v);
        if (!t) return std::nullopt;  // "1e300", "1.5": no time of this drive
        o.mtime = clamp_time(*t);
    } else if (o.isdir)
        o.mtime = clamp_time(now_seconds());
    o.permissions = 0755;
    return o;
}

ConnectionResult QuillstoreConnection::listdir(std::string path, std::string id,
                                               std::vector<RepoObject>& out) {
    std::vector<RepoObject> entries;
    ConnectionResult r = listdir_pages(path, id, [&entries](std::vector<RepoObject>& page) {
        for (auto& e : page) entries.push_back(std::move(e));
        return true;
    });
    if (!r.ok()) return r;
    for (auto& e : entries) out.push_back(std::move(e));
    return r;
}

// The reply holds the whole folder. It is kept in an anonymous temporary file as it comes, then read from
// there twice, an item at a time, so that neither its text nor a document of it is ever held: the first
// reading checks every item (a listing fails whole, before any entry is handed over) and notes where the
// Office lock files are; the second converts the items and hands them over a page at a time.
ConnectionResult QuillstoreConnection::listdir_pages(const std::string& path, const std::string& id,
                                                     const ListingSink& sink) {
    (void)id;
    SpooledReply spool;
    if (!spool.open())
        return ConnectionResult(ConnectionResult::FAILED, "listing of " + path + ": no temporary file");
    HTTPConnectionRequest req(host() + "/api/v2/files" + url_escape_path(remote(path)),
                              QueryMap{{"verb", "ls"}});
    req.body_chunks = spool.chunks();
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    if (spool.keep_failed())
        return ConnectionResult(ConnectionResult::FAILED,
                                "listing of " + path + ": the reply could not be kept in a temporary file");
    if (!resp.success) return json_result(resp);
    std::vector<char> buffer(size_t{1} << 16);  // the reading's buffer: it outlives the stream
    const auto text = spool.reader();
    if (!text)
        return ConnectionResult(ConnectionResult::FAILED, "listing of " + path + ": no temporary file");
    std::setvbuf(text.get(), buffer.data(), _IOFBF, buffer.size());

    // The position of the last lock file of each locked name: it locks the documents listed before it.
    std::unordered_map<std::string, size_t> last_lock;
    size_t count = 0;
    bool unusable = false;
    json reply;
    std::string why;
    const bool parsed = for_each_member_element(
        text.get(), "contents",
        [&](json& file) {
            auto o = ro_from_json(file);
            if (!o)
                unusable = true;
            else if (starts_with(o->name, kLockPrefix))
                last_lock[o->name.substr(2)] = count;
            ++count;
            return true;
        },
        &reply, &why);
    if (!parsed) {
        std::string head(200, '\0');
        const ssize_t got = ::pread(spool.fd(), head.data(), head.size(), 0);
        head.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return ConnectionResult(ConnectionResult::FAILED, why == "not JSON"
                                                              ? "listing: the reply is not JSON: " + head
                                                              : "listing: the reply is " + why);
    }
    if (!reply.is_object())
        return ConnectionResult(ConnectionResult::FAILED, "listing: the reply is not an object");
    if (auto contents = reply.find("contents");
        contents != reply.end() && !contents->is_null() && !contents->is_array())
        return ConnectionResult(ConnectionResult::FAILED, "listing: \"contents\" is not an array");
    if (unusable)
        return ConnectionResult(ConnectionResult::FAILED,
                                "listing of " + path + ": an item that is not well formed");

    ListingPages pages(sink);
    size_t index = 0;
    std::rewind(text.get());
    for_each_member_element(
        text.get(), "contents",
        [&](json& file) {
            RepoObject o = *ro_from_json(file);
            // A change named by the service is no change of ours: the drive would take the row for a pending
            // local change and never show the service's version again.
            o.operation.clear();
            // An Office lock file: the document it locks (listed before it) and the lock itself are
            // read-only.
            auto lock = last_lock.find(o.name);
            if (starts_with(o.name, kLockPrefix) || (lock != last_lock.end() && lock->second > index))
                o.permissions = 0555;
            ++index;
            return pages.add(std::move(o));
        },
        nullptr, &why);
    if (!pages.finish()) return ConnectionResult(ConnectionResult::CANCELLED);
    return ConnectionResultSuccess();
}

ConnectionResult QuillstoreConnection::listdirfull(std::vector<RepoObject>& out, std::string& cursor) {
    const bool first = cursor.empty();
    const std::string asked = first ? "0" : cursor;
    HTTPConnectionResponse resp = _perform(
        HTTPConnectionRequest(host() + "/api/v2/activity", QueryMap{{"activityCursor", asked}}), 1, 0);
    if (!resp.success) return json_result(resp);
    ConnectionResult error;
    auto reply = parse_reply(resp, "activity feed", error);
    if (!reply) return error;
    auto next = reply->is_object() ? reply->find("activityCursor") : reply->end();
    if (!reply->is_object() || next == reply->end() || !next->is_string())
        return ConnectionResult(ConnectionResult::FAILED, "activity feed: no \"activityCursor\"");
    std::vector<RepoObject> entries;
    if (auto contents = reply->find("contents"); contents != reply->end() && !contents->is_null()) {
        if (!contents->is_array())
            return ConnectionResult(ConnectionResult::FAILED, "activity feed: \"contents\" is not an array");
        for (const auto& record : *contents) {
            auto file = record.is_object() ? record.find("File") : record.end();
            auto operation = record.is_object() ? record.find("Operation") : record.end();
            if (!record.is_object() || file == record.end() || operation == record.end() ||
                !operation->is_string())
                return ConnectionResult(ConnectionResult::FAILED,
                                        "activity feed: a record that is not well formed");
            auto o = ro_from_json(*file);
            if (!o)
                return ConnectionResult(ConnectionResult::FAILED,
                                        "activity feed: an item that is not well formed");
            o->operation = first ? std::string() : operation->get<std::string>();
            if (o->name.find(':') != std::string::npos) continue;
            if (!showable_name(o->name)) {  // that item cannot be shown, the rest of the feed can
                LOG_HTTP(WARNING) << "activity feed: left out an item whose name cannot be a file name: '"
                                  << replace_all(o->name, std::string(1, '\0'), "\\0") << "'";
                continue;
            }
            entries.push_back(std::move(*o));
        }
    }
    // The feed names the newest change first.
    std::reverse(entries.begin(), entries.end());
    for (auto& e : entries) out.push_back(std::move(e));
    cursor = next->get<std::string>();
    return ConnectionResultSuccess();
}

ConnectionResult QuillstoreConnection::mkdir(std::string name, std::string parent, int32_t mtime) {
    if (!showable_name(name))
        return ConnectionResult(ConnectionResult::FAILED, "mkdir: not a folder name: " + name);
    HTTPConnectionRequest req(host() + "/api/v2/mkdir_batch");
    req.method = "POST";
    req.content_type = "application/json";
    try {
        req.json = json::array(
            {json{{"modified_at", std::to_string(mtime)}, {"name", name}, {"parent_id", remote(parent)}}});
        (void)req.json.dump();  // a name that is not UTF-8 fails here, not in the transport
    } catch (const json::exception& e) {
        return ConnectionResult(ConnectionResult::FAILED, std::string("mkdir ") + name + ": " + e.what());
    }
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    if (!resp.success) return json_result(resp);
    // The service answers the folders it made: an array, or an object holding it as "contents".
    ConnectionResult error;
    auto reply = parse_reply(resp, "mkdir", error);
    if (!reply) return error;
    const json* made = nullptr;
    if (reply->is_array() && !reply->empty()) {
        made = &(*reply)[0];
    } else if (reply->is_object()) {
        auto contents = reply->find("contents");
        if (contents != reply->end() && contents->is_array() && !contents->empty())
            made = &(*contents)[0];
        else if (contents == reply->end())
            made = &*reply;
    }
    auto o = made ? ro_from_json(*made) : std::nullopt;
    if (!o || !o->isdir || o->name != name)  // never another name, "" or ".." among them
        return ConnectionResult(ConnectionResult::FAILED,
                                "mkdir " + name + ": the reply names no such folder");
    return ConnectionResult(*o);
}

std::shared_ptr<HTTPDownloadHandle> QuillstoreConnection::open(std::string path, std::string id,
                                                               uint64_t start) {
    (void)id;
    return start_download(
        path,
        HTTPConnectionRequest(host() + "/api/v2/files/quillstore" + url_escape_path(remote(path)),
                              QueryMap{{"alt", "media"}}),
        start);
}

ConnectionResult QuillstoreConnection::rename(std::string from, std::string id, std::string from_parent_id,
                                              std::string to, std::string to_parent_id, bool isdir) {
    (void)id;
    (void)from_parent_id;
    (void)to_parent_id;
    (void)isdir;
    HTTPConnectionRequest req(host() + "/api/v2/files" + url_escape_path(remote(to)),
                              QueryMap{{"op", "move"}, {"srcpath", remote(from)}});
    req.method = "PUT";
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    if (!resp.success) return json_result(resp);
    return item_result(resp, "move");
}

ConnectionResult QuillstoreConnection::remove(std::string path, std::string id, bool isdir) {
    (void)id;
    (void)isdir;
    if (remote(path) == "/")
        return ConnectionResult(ConnectionResult::FORBIDDEN, "the account's root is never deleted");
    HTTPConnectionRequest req(host() + "/api/v2/files/quillstore" + url_escape_path(remote(path)));
    req.method = "DELETE";
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    if (!resp.success) return json_result(resp);
    return ConnectionResultSuccess();
}

// ---- changes on the version the drive saw
//
// The API has no conditional upload or deletion: the folder is listed just before the write and the file's
// tag there compared with the one the drive last listed. Left open: another client's save between that
// listing and the write (one listing's and one request's time).

ConnectionResult QuillstoreConnection::check_version(const std::string& path, const RepoObject& base) {
    if (bare_version_tag(base.etag).empty()) return ConnectionResultSuccess();  // no version to hold to
    const std::string name = basename(path);
    std::optional<RepoObject> now;
    const ConnectionResult listed = listdir_pages(dirname(path), "", [&](std::vector<RepoObject>& page) {
        for (auto& e : page)
            if (e.name == name && !e.isdir) now = std::move(e);
        return true;
    });
    return stored_version_result(path, base, listed, now);
}

ConnectionResult QuillstoreConnection::upload_replacing(const std::string& path, const RepoObject& base,
                                                        const std::string& parent_id,
                                                        std::shared_ptr<CacheFD> fd,
                                                        std::atomic<bool>* cancel) {
    const ConnectionResult held = check_version(path, base);
    if (!held.ok()) return held;
    return upload(path, base.id, parent_id, std::move(fd), cancel);
}

ConnectionResult QuillstoreConnection::remove_unchanged(const std::string& path, const RepoObject& base) {
    if (!base.isdir) {
        const ConnectionResult held = check_version(path, base);
        if (!held.ok()) return held;
    }
    return remove(path, base.id, base.isdir != 0);
}

std::pair<std::string, std::string> QuillstoreConnection::form_data(const std::string& name, int64_t mtime) {
    const std::string B = kBoundary;
    const std::string type = mime_type_for(name).value_or("application/octet-stream");
    const std::string t = std::to_string(mtime);
    const json attributes = {{"created_at", t}, {"modified_at", t}};
    std::string head = "--" + B + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"" +
                       quoted_header_value(name) + "\"\r\n" + "Content-Type: " + type + "\r\n\r\n";
    std::string tail = "\r\n--" + B + "\r\n" + "Content-Disposition: form-data; name=\"attributes\"\r\n\r\n" +
                       attributes.dump() + "\r\n--" + B + "--\r\n";
    return {std::move(head), std::move(tail)};
}

ConnectionResult QuillstoreConnection::upload(std::string path, std::string id, std::string parent_id,
                                              std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) {
    (void)id;
    (void)parent_id;
    if (!fd) return ConnectionResultError();
    const std::string p = replace_all(path, "//", "/");
    const std::string name = basename(p);
    if (!showable_name(name)) {
        fd->set_uploading(0);
        return ConnectionResult(ConnectionResult::FAILED, "upload: not a file name: " + p);
    }
    HTTPUploadStream stream(path, cancel);
    stream.file = fd;
    std::tie(stream.head, stream.tail) = form_data(name, fd->get_mtime());
    HTTPConnectionRequest req(host() + "/api/v2/files/quillstore" + url_escape_path(remote(p)));
    req.method = "POST";
    req.upload = &stream;
    req.content_type = std::string("multipart/form-data; boundary=\"") + kBoundary + "\"";
    req.content_length = -1;
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    fd->set_uploading(0);
    if (resp.success) return item_result(resp, "upload");
    if (stream.cancelled()) return ConnectionResult(ConnectionResult::CANCELLED);
    LOG_HTTP(WARNING) << "upload of " << p << " failed: " << resp.code;
    return json_result(resp);
}

}  // namespace orvo
