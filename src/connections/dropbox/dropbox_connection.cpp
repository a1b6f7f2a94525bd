// The Dropbox backend: setup, remote paths and the "~$" name rule, entry
// conversion, folder listings and the change feed page by page, downloads by
// id, uploads in one request or in a session, folders, moves, deletions, the
// quota, and its registration for the drive type "dropbox".
#include "connections/dropbox/dropbox_connection.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <stdexcept>
#include <thread>

#include "common/helpers.h"
#include "common/log.h"
#include "connections/formats/listed_names.h"
#include "connections/formats/rest_json.h"
#include "connections/http/spool_file.h"
#include "connections/registry.h"

namespace orvo {

namespace {

using nlohmann::json;

const BackendRegistration kDropboxRegistration("DropboxConnection", [](const BackendContext&) {
    return std::unique_ptr<Connection>(std::make_unique<DropboxConnection>());
});

std::string string_member(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<int64_t> count_of(const json& v) {
    if (v.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX));
    if (v.is_number_integer()) return v.get<int64_t>() < 0 ? std::nullopt : std::optional(v.get<int64_t>());
    return std::nullopt;
}

// The "Dropbox-API-Arg" header: JSON with every non-ASCII character escaped, as
// a header must be, and "%" (which only occurs inside strings) as "\u0025", so
// that a server or proxy that percent-decodes header values reads the same
// argument.
std::string api_arg(const json& arg) { return replace_all(arg.dump(-1, ' ', true), "%", "\\u0025"); }

// The commit fields of an upload: the file's modification time when the cache
// file knows one (without it the service takes the time of the upload, never
// 1970), and the path, overwritten, or with a rev only while the service holds
// that revision ("update" mode).
json commit_info(int64_t mtime, const std::string& path, const std::string& rev = {}) {
    json commit = {{"mode", "overwrite"}, {"path", path}};
    if (!rev.empty()) commit["mode"] = json{{".tag", "update"}, {"update", rev}};
    if (mtime > 0) commit["client_modified"] = format_iso8601(mtime);
    return commit;
}

// An RPC request of the API endpoint with a JSON body.
HTTPConnectionRequest rpc(const std::string& path, json body) {
    HTTPConnectionRequest req(std::string(DropboxConnection::kApi) + path);
    req.method = "POST";
    req.json = std::move(body);
    return req;
}

// The record of a write's reply; a reply that is not an entry fails the
// operation.
ConnectionResult entry_result(const HTTPConnectionResponse& resp, const std::string& what) {
    auto o = DropboxConnection::ro_from_json(json::parse(resp.body, nullptr, false));
    if (!o) {
        LOG_HTTP(WARNING) << what << ": the service's reply is not an entry";
        return ConnectionResultError();
    }
    return ConnectionResult(*o);
}

}  // namespace

DropboxConnection::DropboxConnection() {
    // Paths are compared without regard to case; a move onto a taken path is refused (to/conflict); a
    // folder's deletion takes everything in it.
    Features f = features();
    f.conditional_replace = true;  // uploads in update mode with the rev, deletions with parent_rev
    set_features(f);
    set_rules(
        {.case_insensitive = true, .rename_over = RenameOver::refused, .recursive_folder_delete = true});
    set_auth_type(AUTH_OAUTH);
    if (auto oauth = auth_as<OAuthAuth>()) {
        OAuthAuth::Client c = oauth->client();
        c.code_token_url = kCodeTokenUrl;
        oauth->set_client(std::move(c));
    }
    uses_ids = 0;
    set_root_folder_id("");
}

void DropboxConnection::finish_setup() {
    if (!has_setting("remotePath")) return;
    std::string base = setting("remotePath");
    if (!base.empty() && base.front() != '/') base.insert(0, "/");
    base_path = base;
}

// ---- paths and entries

std::string DropboxConnection::remote_path(const std::string& path) const {
    std::string p = base_path + path;
    while (p.find("//") != std::string::npos) p = replace_all(p, "//", "/");
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    return replace_all(p, "~$", "~!");
}

std::string DropboxConnection::from_service(const std::string& text) { return replace_all(text, "~!", "~$"); }

std::optional<RepoObject> DropboxConnection::ro_from_json(const json& m) {
    if (!m.is_object()) return std::nullopt;
    RepoObject o;
    o.name =
        from_service(string_member(m, "name"));  // as the service names it: the drive leaves out a bad one
    o.id = string_member(m, "id");
    if (auto size = m.find("size"); size != m.end()) {
        auto n = count_of(*size);
        if (!n) return std::nullopt;
        o.size = *n;
        o.isdir = 0;
    } else {
        o.isdir = 1;
    }
    if (string_member(m, ".tag") == "deleted") {
        o.deleted = 1;
        o.id = from_service(string_member(m, "path_display"));
    }
    if (!o.isdir) o.etag = string_member(m, "rev");  // the file's revision: what an update names
    o.permissions = 0755;
    o.mtime = static_cast<int32_t>(now_seconds());
    for (const char* key : {"client_modified", "server_modified"}) {
        const int32_t t = parse_iso8601_time(string_member(m, key));
        if (t != kBadTime) {
            o.mtime = t;
            break;
        }
    }
    o.atime = o.mtime;
    return o;
}

ConnectionResult DropboxConnection::classify(ConnectionResult r) {
    // The service answers 409 for every refusal of an endpoint; its summary
    // ("path/not_found/..") says which.
    if (r.http_status == 409 && r.message.find("not_found") != std::string::npos)
        r.code = ConnectionResult::NOT_FOUND;
    if (r.http_status == 409 && r.message.find("insufficient_space") != std::string::npos)
        r.code = ConnectionResult::INSUFFICIENT_STORAGE;  // a full account, no name conflict
    return r;
}

ConnectionResult DropboxConnection::result_of(const HTTPConnectionResponse& response) {
    return classify(json_result(response));
}

// ---- listings and the change feed

ConnectionResult DropboxConnection::list_pages(
    const std::string& first_url, const json& first_body,
    const std::function<bool(const json&, std::vector<RepoObject>&)>& take, std::vector<RepoObject>& out,
    std::string* last_cursor, const ListingSink* sink) {
    const size_t start = out.size();
    int pages = 0;
    std::string cursor;
    auto request = [&](const std::string& next) {
        if (next.empty()) {
            HTTPConnectionRequest req(first_url);
            req.method = "POST";
            req.json = first_body;
            return req;
        }
        return rpc("/2/files/list_folder/continue", json{{"cursor", next}});
    };
    auto read = [&](const json& page, std::vector<RepoObject>& into) -> std::string {
        if (++pages > max_pages) throw std::runtime_error("the pages do not end");
        if (!page.is_object()) throw std::runtime_error("a page is not an object");
        if (page.contains("error"))
            throw std::runtime_error("the reply holds an error: " + page["error"].dump());
        if (auto entries = page.find("entries"); entries != page.end()) {
            if (!entries->is_array()) throw std::runtime_error("\"entries\" is not a list");
            for (const json& e : *entries)
                if (!take(e, into)) throw std::runtime_error("an entry that is not well formed");
        }
        auto more = page.find("has_more");
        if (more != page.end() && !more->is_boolean())
            throw std::runtime_error("\"has_more\" is not true or false");
        auto c = page.find("cursor");
        if (c != page.end() && c->is_string()) cursor = c->get<std::string>();
        if (more != page.end() && !more->get<bool>()) return {};
        if (c == page.end() || !c->is_string() || c->get<std::string>().empty())
            throw std::runtime_error("a page names no cursor");
        return c->get<std::string>();
    };
    ConnectionResult r = list_json_pages(*this, request, read, out, 1, sink);
    if (!r.ok()) {
        LOG_HTTP(WARNING) << "listing " << first_body.dump() << " failed: " << r.describe();
        out.resize(start);  // whole or not at all
        return r;
    }
    if (last_cursor) *last_cursor = cursor;
    return r;
}

ConnectionResult DropboxConnection::listdir(std::string path, std::string id, std::vector<RepoObject>& out) {
    (void)id;
    return list_folder(path, out, nullptr);
}

ConnectionResult DropboxConnection::listdir_pages(const std::string& path, const std::string&,
                                                  const ListingSink& sink) {
    return list_then_hand_rest(sink,
                               [&](std::vector<RepoObject>& rest) { return list_folder(path, rest, &sink); });
}

ConnectionResult DropboxConnection::list_folder(const std::string& path, std::vector<RepoObject>& out,
                                                const ListingSink* sink) {
    std::string p = remote_path(path);
    if (p == "/") p.clear();
    ConnectionResult r = list_pages(
        std::string(kApi) + "/2/files/list_folder", json{{"path", p}, {"recursive", false}},
        [](const json& e, std::vector<RepoObject>& into) {
            auto o = ro_from_json(e);
            if (!o) return false;
            into.push_back(std::move(*o));
            return true;
        },
        out, nullptr, sink);
    return classify(r);
}

std::string DropboxConnection::get_latest_cursor() {
    std::string p = remote_path("");
    if (p == "/") p.clear();
    HTTPConnectionResponse resp =
        _perform(rpc("/2/files/list_folder/get_latest_cursor", json{{"path", p}, {"recursive", true}}), 1, 0);
    if (!resp.success) return {};
    const json reply = json::parse(resp.body, nullptr, false);
    return reply.is_object() ? string_member(reply, "cursor") : std::string();
}

ConnectionResult DropboxConnection::list_changes(std::vector<RepoObject>& out, std::string* cursor) {
    if (!cursor) return ConnectionResultError();
    if (!row_id) return ConnectionResultNotSupported("the change feed without the drive's rows");
    std::string from = *cursor;
    if (from == "latest" || from.empty()) {
        from = get_latest_cursor();
        if (from.empty()) return ConnectionResult(ConnectionResult::FAILED, "no cursor for the change feed");
    }
    const std::string base = remote_path("");
    std::string last;
    ConnectionResult r = list_pages(
        std::string(kApi) + "/2/files/list_folder/continue", json{{"cursor", from}},
        [&](const json& e, std::vector<RepoObject>& into) {
            auto o = ro_from_json(e);
            const std::string shown = e.is_object() ? string_member(e, "path_display") : std::string();
            if (!o || shown.empty()) return false;
            // The entry's drive path: its service path below the base path ("~!"
            // read as "~$").
            std::string path = shown;
            if (base != "/" && !base.empty()) {
                if (to_lower(path).rfind(to_lower(base) + "/", 0) != 0) return true;  // outside the drive
                path = path.substr(base.size());
            }
            const auto parent = row_id(db_key(dirname(from_service(path))));
            if (!parent) return true;
            o->parent_id = *parent;
            into.push_back(std::move(*o));
            return true;
        },
        out, &last);
    if (r.ok()) *cursor = last.empty() ? from : last;
    return classify(r);
}

// ---- downloads

std::shared_ptr<HTTPDownloadHandle> DropboxConnection::open(std::string path, std::string id,
                                                            uint64_t start) {
    HTTPConnectionRequest req(std::string(kContent) + "/2/files/download");
    req.method = "POST";
    // A row without the service's id (not listed yet, or still holding the
    // temporary id of its upload) is read by its path.
    const bool by_path = id.empty() || is_temp_upload_name(id);
    req.headers["Dropbox-API-Arg"] = api_arg(json{{"path", by_path ? remote_path(path) : id}});
    return start_download(path, std::move(req), start);
}

// ---- writes

ConnectionResult DropboxConnection::mkdir(std::string name, std::string parent, int32_t mtime) {
    (void)mtime;
    HTTPConnectionRequest req =
        rpc("/2/files/create_folder", json{{"path", remote_path(parent + "/" + name)}});
    try {
        (void)req.json.dump();  // a name that is not UTF-8 fails here, not in the transport
    } catch (const json::exception& e) {
        LOG_HTTP(WARNING) << "mkdir " << name << ": " << e.what();
        return ConnectionResultError();
    }
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    if (!resp.success) return result_of(resp);
    return entry_result(resp, "mkdir " + name);
}

ConnectionResult DropboxConnection::rename(std::string from, std::string id, std::string from_parent_id,
                                           std::string to, std::string to_parent_id, bool isdir) {
    (void)id;
    (void)from_parent_id;
    (void)to_parent_id;
    (void)isdir;
    HTTPConnectionRequest req =
        rpc("/2/files/move", json{{"from_path", remote_path(from)}, {"to_path", remote_path(to)}});
    try {
        (void)req.json.dump();
    } catch (const json::exception& e) {
        LOG_HTTP(WARNING) << "rename to " << to << ": " << e.what();
        return ConnectionResultError();
    }
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    if (!resp.success) return result_of(resp);
    return entry_result(resp, "rename of " + from);
}

ConnectionResult DropboxConnection::remove(std::string path, std::string id, bool isdir) {
    (void)id;
    (void)isdir;
    const std::string p = remote_path(path);
    if (p.empty() || p == "/" || p == base_path) return ConnectionResult(ConnectionResult::FORBIDDEN);
    HTTPConnectionResponse resp = _perform(rpc("/2/files/delete", json{{"path", p}}), 1, 0);
    if (!resp.success) return result_of(resp);
    return ConnectionResultSuccess();
}

ConnectionResult DropboxConnection::remove_unchanged(const std::string& path, const RepoObject& base) {
    if (base.isdir || base.etag.empty()) return remove(path, base.id, base.isdir != 0);
    const std::string p = remote_path(path);
    if (p.empty() || p == "/" || p == base_path) return ConnectionResult(ConnectionResult::FORBIDDEN);
    // parent_rev: deleted only while the file's latest revision is the one the drive saw.
    HTTPConnectionResponse resp =
        _perform(rpc("/2/files/delete", json{{"parent_rev", base.etag}, {"path", p}}), 1, 0);
    if (!resp.success) return revision_refused(resp, path);
    return ConnectionResultSuccess();
}

ConnectionResult DropboxConnection::upload_replacing(const std::string& path, const RepoObject& base,
                                                     const std::string& parent_id,
                                                     std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) {
    (void)parent_id;
    return send_file(path, std::move(fd), cancel, base.isdir ? std::string() : base.etag);
}

ConnectionResult DropboxConnection::revision_refused(const HTTPConnectionResponse& resp,
                                                     const std::string& path) {
    ConnectionResult r = result_of(resp);
    // A write named a revision the file no longer has: "path/conflict/file" (an upload in update mode),
    // "path_write/conflict/file" (a deletion with parent_rev). A folder in the way stays a conflict.
    if (resp.code == 409 && resp.body.find("conflict/file") != std::string::npos)
        return ConnectionResult(ConnectionResult::CHANGED_ON_SERVER,
                                path + " is no longer the revision the drive saw on the server");
    return r;
}

ConnectionResult DropboxConnection::upload(std::string path, std::string id, std::string parent_id,
                                           std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) {
    (void)id;
    (void)parent_id;
    return send_file(path, std::move(fd), cancel, {});
}

ConnectionResult DropboxConnection::send_file(const std::string& path, std::shared_ptr<CacheFD> fd,
                                              std::atomic<bool>* cancel, const std::string& rev) {
    if (!fd) return ConnectionResultError();
    // A file still being written is copied aside from its writer first (who gives each byte once), so that a
    // piece that got no answer can be sent again.
    const std::shared_ptr<CacheFD> written = fd;
    std::optional<SpoolFile> spool;
    if (!(fd = settled_upload_source(path, written, spool, cancel)))
        return cancel && cancel->load() ? ConnectionResult(ConnectionResult::CANCELLED)
                                        : ConnectionResultError();
    const int64_t size = fd->get_size();
    auto done = [&](ConnectionResult r) {
        {
            std::lock_guard lock(written->mutex());
            written->set_uploading(0);
        }
        if (!r.ok() && cancel && cancel->load()) return ConnectionResult(ConnectionResult::CANCELLED);
        return r;
    };
    if (size >= session_threshold) {
        DropboxUploadHandle session;
        session.path = remote_path(path);
        fd->set_uploaded_bytes(0);
        int attempt = 0;
        for (;;) {
            const uint64_t at = session.offset;
            const int piece = upload_chunk(session, fd, cancel);
            if (cancel && cancel->load()) return done(ConnectionResult(ConnectionResult::CANCELLED));
            if (piece == -1) {
                const int32_t st = session.status;
                const bool passing = st == 600 || st == 429 || (st >= 500 && st <= 599);
                if (!passing || ++attempt >= chunk_attempts) {
                    LOG_HTTP(WARNING) << "upload of " << path << ": a piece at " << session.offset
                                      << " failed; the session is not committed";
                    return done(ConnectionResultError());
                }
                // The piece may have arrived though its answer did not: sent again, the
                // session tells its own count.
                std::this_thread::sleep_for(chunk_retry_pause * attempt);
                continue;
            }
            if (session.offset > at) attempt = 0;
            if (piece == 0) break;
        }
        session.client_modified = fd->get_mtime();
        session.rev = rev;
        return done(finish_upload_session(session, fd));
    }
    HTTPUploadStream stream(path, cancel);
    stream.file = fd;
    stream.limit = size;
    fd->set_uploaded_bytes(0);
    HTTPConnectionRequest req(std::string(kContent) + "/2/files/upload");
    req.method = "POST";
    try {
        req.headers["Dropbox-API-Arg"] = api_arg(commit_info(fd->get_mtime(), remote_path(path), rev));
    } catch (const json::exception& e) {
        LOG_HTTP(WARNING) << "upload " << path << ": " << e.what();
        return done(ConnectionResultError());
    }
    req.content_type = "application/octet-stream";
    req.content_length = size;
    req.upload = &stream;
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    if (!resp.success) return done(revision_refused(resp, path));
    return done(entry_result(resp, "upload " + path));
}

int DropboxConnection::upload_chunk(DropboxUploadHandle& session, const std::shared_ptr<CacheFD>& file,
                                    std::atomic<bool>* cancel) {
    HTTPUploadStream stream(session.path, cancel);
    stream.file = file;
    stream.limit = chunk_size;
    file->set_uploaded_bytes(static_cast<int64_t>(session.offset));
    HTTPConnectionRequest req(std::string(kContent) + (session.session_id.empty()
                                                           ? "/2/files/upload_session/start"
                                                           : "/2/files/upload_session/append"));
    req.method = "POST";
    if (!session.session_id.empty())
        req.headers["Dropbox-API-Arg"] =
            api_arg(json{{"offset", session.offset}, {"session_id", session.session_id}});
    req.content_type = "application/octet-stream";
    req.content_length = -1;
    req.upload = &stream;
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    if (!resp.success) {
        session.status = resp.code;
        if (!session.session_id.empty() && resp.code == 409) {
            // {"error": {".tag": "incorrect_offset", "correct_offset": N}}: the
            // session's own count of the bytes it holds.
            const json reply = json::parse(resp.body, nullptr, false);
            const json error = reply.is_object() ? reply.value("error", json()) : json();
            const json correct = error.is_object() && error.value(".tag", "") == "incorrect_offset"
                                     ? error.value("correct_offset", json())
                                     : json();
            if (correct.is_number_unsigned() &&
                correct.get<uint64_t>() <= static_cast<uint64_t>(file->get_size()) && !file->has_transfer()) {
                LOG_HTTP(INFO) << "upload session of " << session.path << " holds " << correct.get<uint64_t>()
                               << " bytes; going on from there";
                session.offset = correct.get<uint64_t>();
                file->set_uploaded_bytes(static_cast<int64_t>(session.offset));
                return 1;
            }
        }
        LOG_HTTP(WARNING) << "upload session of " << session.path << ": " << result_of(resp).describe();
        return -1;
    }
    const json reply = json::parse(resp.body, nullptr, false);
    if (session.session_id.empty()) {
        session.session_id = reply.is_object() ? string_member(reply, "session_id") : std::string();
        if (session.session_id.empty()) {
            LOG_HTTP(WARNING) << "upload session of " << session.path << ": the start names no session";
            return -1;
        }
    }
    session.offset += static_cast<uint64_t>(stream.sent);
    const bool writing = file->has_transfer() && file->done_writing() == 0;
    if (!writing && static_cast<int64_t>(session.offset) >= file->get_size()) return 0;
    // A piece that moved nothing while bytes are missing would never end.
    if (stream.sent == 0 && !writing) return -1;
    return 1;
}

ConnectionResult DropboxConnection::finish_upload_session(DropboxUploadHandle& session,
                                                          const std::shared_ptr<CacheFD>& file) {
    std::string arg;
    try {
        arg = api_arg(json{{"commit", commit_info(session.client_modified, session.path, session.rev)},
                           {"cursor", {{"offset", session.offset}, {"session_id", session.session_id}}}});
    } catch (const json::exception& e) {
        LOG_HTTP(WARNING) << "upload " << session.path << ": " << e.what();
        return ConnectionResultError();
    }
    // A commit that got no answer may have taken place: it is sent again, and once the session is gone the
    // file itself says (its content hash), so the file is never sent again whole.
    bool lost = false;
    for (int attempt = 1;; ++attempt) {
        HTTPConnectionRequest req(std::string(kContent) + "/2/files/upload_session/finish");
        req.method = "POST";
        req.headers["Dropbox-API-Arg"] = arg;
        req.content_type = "application/octet-stream";
        HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
        if (resp.success) return entry_result(resp, "upload " + session.path);
        if (lost && file) {
            if (auto o = committed_entry(session.path, file)) {
                LOG_HTTP(INFO) << "upload " << session.path
                               << ": the commit whose answer was lost took place";
                return ConnectionResult(std::move(*o));
            }
        }
        const int32_t st = resp.code;
        if (!(st == 600 || st == 429 || (st >= 500 && st <= 599)) || attempt >= chunk_attempts)
            return revision_refused(resp, session.path);
        lost = true;
        std::this_thread::sleep_for(chunk_retry_pause * attempt);
    }
}

// ---- quota

std::optional<std::pair<int64_t, int64_t>> DropboxConnection::quota_from_json(const json& usage) {
    if (!usage.is_object() || !usage.contains("used")) return std::nullopt;
    const auto used = count_of(usage["used"]);
    auto allocation = usage.find("allocation");
    if (!used || allocation == usage.end() || !allocation->is_object()) return std::nullopt;
    const auto total = count_of(allocation->value("allocated", json()));
    if (!total) return std::nullopt;
    // A full account has nothing free, and use beyond the allocation never wraps
    // round.
    return std::pair<int64_t, int64_t>{*used >= *total ? 0 : *total - *used, *total};
}

std::pair<int64_t, int64_t> DropboxConnection::quota() {
    HTTPConnectionRequest req(std::string(kApi) + "/2/users/get_space_usage");
    req.method = "POST";
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    if (!resp.success) return {-1, -1};
    return quota_from_json(json::parse(resp.body, nullptr, false))
        .value_or(std::pair<int64_t, int64_t>{-1, -1});
}

}  // namespace orvo
