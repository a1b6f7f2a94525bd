// The Google Drive backend's writing side: folder creation, multipart uploads (new files and new content of
// existing ones, streamed while the file is written; larger files through resumable sessions, see
// gdrive_resumable.cpp), renames and moves, deletion to the trash, and the
// account's quota.
#include <algorithm>
#include <climits>
#include <optional>

#include "common/helpers.h"
#include "common/log.h"
#include "common/mime_types.h"
#include "connections/formats/listed_names.h"
#include "connections/formats/rest_json.h"
#include "connections/gdrive/gdrive_connection.h"
#include "connections/gdrive/gdrive_json.h"
#include "connections/http/multipart_related.h"
#include "connections/http/spool_file.h"

namespace orvo {

namespace {

using nlohmann::json;
using namespace gdrive;  // the reply readers of gdrive_json.h

// The record of a write's reply; a reply that cannot be read fails the operation's result.
ConnectionResult result_of(const HTTPConnectionResponse& resp) {
    auto reply = parse_object(resp.body);
    auto o = reply ? GDriveConnection::ro_from_json(*reply) : std::nullopt;
    if (!o) {
        LOG_HTTP(WARNING) << "the service's reply is not a well-formed file resource";
        return ConnectionResultError();
    }
    return ConnectionResult(*o);
}

std::optional<int64_t> json_decimal(const json& v) {
    if (v.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX));
    if (v.is_number_integer())
        return v.get<int64_t>() < 0 ? std::nullopt : std::optional<int64_t>(v.get<int64_t>());
    if (!v.is_string()) return std::nullopt;
    const std::string s = v.get<std::string>();
    if (s.empty() || s.size() > 18) return std::nullopt;
    int64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

}  // namespace

ConnectionResult GDriveConnection::children_named(const std::string& parent, const std::string& name,
                                                  std::vector<RepoObject>& out) {
    const std::string folder = parent == "root" ? root_id() : parent;
    if (folder.find('\'') != std::string::npos || folder.find('\\') != std::string::npos)
        return ConnectionResultError();
    const QueryMap query{
        {"q", "name = '" + query_quoted(name) + "' and '" + folder + "' in parents and trashed = false"},
        {"pageSize", "1000"},
        {"supportsTeamDrives", "true"},
        {"includeTeamDriveItems", "true"},
        {"fields", "*"}};
    HTTPConnectionResponse resp;
    if (ConnectionResult r =
            send([&] { return HTTPConnectionRequest(std::string(kApi) + "/drive/v3/files", query); }, resp);
        !r.ok())
        return r;
    auto reply = parse_object(resp.body);
    if (!reply) return ConnectionResultError();
    auto files = reply->find("files");
    if (files == reply->end()) return ConnectionResultSuccess();
    if (!files->is_array()) return ConnectionResultError();
    for (const auto& file : *files)
        if (auto o = ro_from_json(file); o && o->name == name && !o->deleted) out.push_back(std::move(*o));
    return ConnectionResultSuccess();
}

ConnectionResult GDriveConnection::list_named(const std::string& path, const std::string& id,
                                              const std::string& name, std::vector<RepoObject>& out) {
    // Virtual folders (shared items, shared drives, revisions) are listed as they are made up.
    if (id.empty() || (virtual_id(id) && id != "root")) return Connection::list_named(path, id, name, out);
    std::vector<RepoObject> named;
    ConnectionResult r = children_named(id, name, named);
    if (!r.ok()) return r;
    leave_out_unshowable(path, named);
    out.insert(out.end(), std::make_move_iterator(named.begin()), std::make_move_iterator(named.end()));
    return r;
}

ConnectionResult GDriveConnection::mkdir(std::string name, std::string parent, int32_t mtime) {
    if (virtual_id(parent) && parent != "root") {
        LOG_HTTP(WARNING) << "mkdir " << name << ": nothing is made in a virtual folder";
        return ConnectionResult(ConnectionResult::FORBIDDEN);
    }
    // Drive would make a second folder of the name: a folder there (made by another client, or by a try
    // whose answer was lost) is the one asked for.
    std::vector<RepoObject> there;
    if (ConnectionResult found = children_named(parent, name, there); !found.ok()) return found;
    for (auto& o : there)
        if (o.isdir) return ConnectionResult(std::move(o));
    json body;
    try {
        body = json{{"mimeType", kFolderType},
                    {"parents", json::array({parent})},
                    {"name", name},
                    {"modifiedTime", format_iso8601_fraction(mtime)}};
        (void)body.dump();  // a name that is not UTF-8 fails here, not in the transport
    } catch (const json::exception& e) {
        LOG_HTTP(WARNING) << "mkdir " << name << ": " << e.what();
        return ConnectionResultError();
    }
    HTTPConnectionResponse resp;
    if (ConnectionResult r = send(
            [&] {
                HTTPConnectionRequest req(std::string(kApi) + "/drive/v3/files",
                                          QueryMap{{"supportsTeamDrives", "true"}, {"fields", "*"}});
                req.method = "POST";
                req.json = body;
                return req;
            },
            resp);
        !r.ok())
        return r;
    return result_of(resp);
}

ConnectionResult GDriveConnection::upload(std::string path, std::string id, std::string parent_id,
                                          std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) {
    if (!fd) return ConnectionResultError();
    auto fail = [&](ConnectionResult r) {
        fd->set_upload_failed(1);
        return r;
    };
    bool existing = !id.empty() && !is_temp_upload_name(id);
    if (existing ? virtual_id(id) : (virtual_id(parent_id) && parent_id != "root")) {
        LOG_HTTP(WARNING) << "upload " << path << ": nothing is written in a virtual folder";
        return fail(ConnectionResult(ConnectionResult::FORBIDDEN));
    }
    const std::string name = basename(path);
    if (existing) {
        // New content for an item deleted for good, or moved to the trash, on the service goes into a new
        // file where the drive shows it: never into the trash, where nobody sees it.
        HTTPConnectionResponse resp;
        ConnectionResult found = send(
            [&] {
                return HTTPConnectionRequest(
                    std::string(kApi) + "/drive/v3/files/" + url_escape(id),
                    QueryMap{{"supportsTeamDrives", "true"}, {"fields", "id,trashed"}});
            },
            resp);
        if (!found.ok() && found.code != ConnectionResult::NOT_FOUND) return fail(found);
        bool gone = !found.ok();
        if (found.ok()) {
            auto reply = parse_object(resp.body);
            if (!reply) return fail(ConnectionResultError());
            auto trashed = reply->find("trashed");
            gone = trashed != reply->end() && trashed->is_boolean() && trashed->get<bool>();
        }
        if (gone) {
            LOG_HTTP(WARNING) << "upload " << path << ": the service's item " << id
                              << " is gone or in the trash; the content goes into a new file";
            if (virtual_id(parent_id) && parent_id != "root")
                return fail(ConnectionResult(ConnectionResult::FORBIDDEN));
            existing = false;
        }
    }
    if (!existing) {
        // A new file over a name in use replaces that file's content, as a file system would (Drive would
        // keep both side by side).
        std::vector<RepoObject> there;
        if (ConnectionResult found = children_named(parent_id, name, there); !found.ok()) return fail(found);
        for (const auto& o : there)
            if (!o.isdir && o.cache_file.empty()) {  // a file with content of its own, not a Google-apps one
                id = o.id;
                existing = true;
                break;
            }
    }
    json metadata = json::object();
    metadata["name"] = name;
    metadata["modifiedTime"] = format_iso8601_fraction(fd->get_mtime());
    const auto mime = mime_type_for(name);
    if (mime) metadata["mimeType"] = *mime;
    if (!existing) metadata["parents"] = json::array({parent_id});
    // A file still being written is copied aside from its writer (who gives each byte once) until it is
    // done: its length is then known, which a session names first, and any request can be sent again,
    // whichever way it goes up.
    std::optional<SpoolFile> spool;
    std::shared_ptr<CacheFD> source = fd;
    if (fd->has_transfer()) {
        spool.emplace();
        source = copy_from_writer(path, fd, *spool, cancel);
        if (!source)
            return fail(cancel && cancel->load() ? ConnectionResult(ConnectionResult::CANCELLED)
                                                 : ConnectionResultError());
    }
    if (source->get_size() > resumable_threshold) {
        try {
            (void)metadata.dump();
        } catch (const json::exception& e) {
            LOG_HTTP(WARNING) << "upload " << path << ": " << e.what();
            return fail(ConnectionResultError());
        }
        ConnectionResult r = upload_resumable(path, existing ? id : "", metadata,
                                              mime.value_or("application/octet-stream"), source, cancel);
        if (!r.ok()) return fail(r);
        fd->set_uploading(0);
        return r;
    }

    HTTPUploadStream stream(path, cancel);
    stream.file = source;
    try {
        stream.head =
            multipart_related_crlf_head(kBoundary, metadata, mime.value_or("application/octet-stream"));
    } catch (const json::exception& e) {
        LOG_HTTP(WARNING) << "upload " << path << ": " << e.what();
        return fail(ConnectionResultError());
    }
    stream.tail = multipart_related_crlf_tail(kBoundary);
    HTTPConnectionRequest req(
        std::string(kApi) + "/upload/drive/v3/files" + (existing ? "/" + url_escape(id) : ""),
        QueryMap{{"uploadType", "multipart"}, {"supportsTeamDrives", "true"}, {"fields", "*"}});
    req.method = existing ? "PATCH" : "POST";
    req.upload = &stream;
    req.content_type = std::string("multipart/related;boundary=") + kBoundary;
    req.content_length = -1;
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    if (!resp.success) {  // the answer decides: a cancelled upload the server stored is stored
        if (cancel && cancel->load()) return fail(ConnectionResult(ConnectionResult::CANCELLED));
        if (resp.code != 404) LOG_HTTP(WARNING) << "Upload error: " << resp.body.substr(0, 1024);
        return fail(json_result(resp));
    }
    fd->set_uploading(0);
    return result_of(resp);
}

std::optional<bool> GDriveConnection::is_apps_document(const std::string& id) {
    HTTPConnectionResponse resp;
    if (!send(
             [&] {
                 return HTTPConnectionRequest(
                     std::string(kApi) + "/drive/v3/files/" + url_escape(id),
                     QueryMap{{"supportsTeamDrives", "true"}, {"fields", "mimeType"}});
             },
             resp)
             .ok())
        return std::nullopt;
    auto reply = parse_object(resp.body);
    if (!reply) return std::nullopt;
    auto mime = reply->find("mimeType");
    if (mime == reply->end() || !mime->is_string()) return std::nullopt;
    const std::string m = mime->get<std::string>();
    return m != kFolderType && m.find("vnd.google-apps") != std::string::npos;
}

ConnectionResult GDriveConnection::rename(std::string from, std::string id, std::string from_parent_id,
                                          std::string to, std::string to_parent_id, bool isdir) {
    (void)from;
    (void)isdir;
    if (virtual_id(id) ||
        (from_parent_id != to_parent_id && virtual_id(to_parent_id) && to_parent_id != "root"))
        return ConnectionResult(ConnectionResult::FORBIDDEN);
    std::string name = basename(to);
    // A Google-apps document is listed with ".url" added: its name on the service has none. A real file
    // named "a.url" keeps its whole name.
    if (ends_with(name, ".url") || ends_with(name, ".webloc")) {
        auto document = is_apps_document(id);
        if (!document) return ConnectionResultError();
        if (*document) {
            if (ends_with(name, ".webloc")) name.resize(name.size() - 7);
            if (ends_with(name, ".url")) name.resize(name.size() - 4);
        }
    }
    QueryMap query{{"supportsTeamDrives", "true"}, {"fields", "*"}};
    if (from_parent_id != to_parent_id) {
        query["addParents"] = to_parent_id;
        query["removeParents"] = from_parent_id;
    }
    json body;
    try {
        body = json{{"name", name}};
        (void)body.dump();
    } catch (const json::exception& e) {
        LOG_HTTP(WARNING) << "rename to " << to << ": " << e.what();
        return ConnectionResultError();
    }
    HTTPConnectionResponse resp;
    if (ConnectionResult r = send(
            [&] {
                HTTPConnectionRequest req(std::string(kApi) + "/drive/v3/files/" + url_escape(id), query);
                req.method = "PATCH";
                req.json = body;
                return req;
            },
            resp);
        !r.ok())
        return r;
    return result_of(resp);
}

// ---- changes on the version the drive saw
//
// Drive's API takes no condition on an upload or on trashing: the file's head revision (its content's) is
// looked up just before the write and must be the one the drive listed. Left open: another client's save
// between that look and the write (one call's time, or the whole upload's); Drive keeps the replaced content
// among the file's revisions.

ConnectionResult GDriveConnection::check_revision(const std::string& path, const RepoObject& base) {
    if (base.etag.empty() || base.id.empty() || is_temp_upload_name(base.id) || virtual_id(base.id))
        return ConnectionResultSuccess();
    HTTPConnectionResponse resp;
    ConnectionResult found = send(
        [&] {
            return HTTPConnectionRequest(
                std::string(kApi) + "/drive/v3/files/" + url_escape(base.id),
                QueryMap{{"supportsTeamDrives", "true"}, {"fields", "id,trashed,headRevisionId"}});
        },
        resp);
    if (found.code == ConnectionResult::NOT_FOUND)
        return ConnectionResult(ConnectionResult::NOT_FOUND, path + " is no longer on the server");
    if (!found.ok()) return found;
    auto reply = parse_object(resp.body);
    if (!reply) return ConnectionResultError();
    if (auto trashed = reply->find("trashed");
        trashed != reply->end() && trashed->is_boolean() && trashed->get<bool>())
        return ConnectionResult(ConnectionResult::NOT_FOUND, path + " is in the trash");
    const std::string now = string_member(*reply, "headRevisionId");
    if (now.empty() || now == base.etag) return ConnectionResultSuccess();
    LOG_HTTP(WARNING) << path << " changed on the server: revision " << base.etag << " seen, " << now
                      << " held";
    return ConnectionResult(ConnectionResult::CHANGED_ON_SERVER,
                            path + " is no longer the revision the drive saw on the server");
}

ConnectionResult GDriveConnection::upload_replacing(const std::string& path, const RepoObject& base,
                                                    const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                                    std::atomic<bool>* cancel) {
    const ConnectionResult held = check_revision(path, base);
    if (!held.ok()) return held;
    return upload(path, base.id, parent_id, std::move(fd), cancel);
}

ConnectionResult GDriveConnection::remove_unchanged(const std::string& path, const RepoObject& base) {
    if (!base.isdir) {
        const ConnectionResult held = check_revision(path, base);
        if (!held.ok()) return held;
    }
    return remove(path, base.id, base.isdir != 0);
}

ConnectionResult GDriveConnection::remove(std::string path, std::string id, bool isdir) {
    (void)path;
    (void)isdir;
    if (virtual_id(id) || id == "root" || id == root_folder_id())
        return ConnectionResult(ConnectionResult::FORBIDDEN);
    HTTPConnectionResponse resp;
    return send(
        [&] {
            HTTPConnectionRequest req(std::string(kApi) + "/drive/v3/files/" + url_escape(id),
                                      QueryMap{{"supportsTeamDrives", "true"}});
            req.method = "PATCH";
            req.json = json{{"trashed", true}};
            return req;
        },
        resp);
}

std::optional<std::pair<int64_t, int64_t>> GDriveConnection::quota_from_json(const json& about) {
    if (!about.is_object()) return std::nullopt;
    auto quota = about.find("storageQuota");
    if (quota == about.end() || !quota->is_object()) return std::nullopt;
    int64_t limit = kUnlimited;
    if (auto l = quota->find("limit"); l != quota->end()) {
        auto n = json_decimal(*l);
        if (!n) return std::nullopt;
        limit = *n;
    }
    auto u = quota->find("usage");
    if (u == quota->end()) return std::nullopt;
    auto usage = json_decimal(*u);
    if (!usage) return std::nullopt;
    // A full account has nothing free, and usage over the limit never wraps round.
    return std::pair<int64_t, int64_t>{*usage >= limit ? 0 : limit - *usage, limit};
}

std::pair<int64_t, int64_t> GDriveConnection::quota() {
    HTTPConnectionResponse resp = _perform(
        HTTPConnectionRequest(std::string(kApi) + "/drive/v3/about", QueryMap{{"fields", "*"}}), 1, 0);
    if (!resp.success) return {-1, -1};
    auto reply = parse_object(resp.body);
    if (!reply) return {-1, -1};
    return quota_from_json(*reply).value_or(std::pair<int64_t, int64_t>{-1, -1});
}

}  // namespace orvo
