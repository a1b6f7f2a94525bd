// Box's chunked uploads: a session cut into parts of the size the session names (the last one shorter), each
// sent with its byte range and SHA-1, then committed with the list of parts and the whole file's SHA-1. A
// part that got no answer may have arrived: the session's own list of parts says so, and a part is never sent
// twice (the service refuses an overlapping range). A commit whose answer was lost is not repeated blindly:
// once the session is gone, the file is looked up and its SHA-1 tells whether the commit took place.
#include <algorithm>
#include <map>
#include <thread>

#include "common/hashes.h"
#include "common/helpers.h"
#include "common/log.h"
#include "connections/box/box_connection.h"
#include "connections/formats/rest_json.h"

namespace orvo {

// One part of a chunked upload session, as the session lists it.
struct BoxUploadPart {
    std::string id, sha1;  // sha1 in lower-case hex
    int64_t offset = 0, size = 0;
};

namespace {

using nlohmann::json;

std::optional<BoxUploadPart> part_from_json(const json& j) {
    if (!j.is_object()) return std::nullopt;
    BoxUploadPart p;
    auto id = j.find("part_id");
    auto sha1 = j.find("sha1");
    auto offset = j.find("offset");
    auto size = j.find("size");
    if (id == j.end() || !id->is_string() || sha1 == j.end() || !sha1->is_string() || offset == j.end() ||
        !offset->is_number_integer() || size == j.end() || !size->is_number_integer())
        return std::nullopt;
    p.id = id->get<std::string>();
    p.sha1 = to_lower(sha1->get<std::string>());
    p.offset = offset->get<int64_t>();
    p.size = size->get<int64_t>();
    if (p.id.empty() || p.offset < 0 || p.size <= 0) return std::nullopt;
    return p;
}

// An answer that says nothing of whether the request took effect.
bool unanswered(int32_t status) { return status == 600 || status == 429 || (status >= 500 && status <= 599); }

std::string upload_url(const std::string& tail) { return std::string(BoxConnection::kUpload) + tail; }

}  // namespace

struct BoxConnection::PartsSession {
    std::string id;
    std::string file_id;  // a new version of this file; empty: a new file
    std::string parent, name;
    std::string sha1;      // of the whole file, lower-case hex
    std::string if_match;  // the etag the file must still have at the commit (empty: any)
    int64_t total = 0, part_size = 0;
    std::map<int64_t, BoxUploadPart> parts;  // by offset
};

ConnectionResult BoxConnection::upload_in_parts(const std::string& path, const std::string& id,
                                                const std::string& parent, const std::string& name,
                                                const std::shared_ptr<CacheFD>& fd, std::atomic<bool>* cancel,
                                                const std::string& if_match) {
    auto cancelled = [&] { return cancel && cancel->load(); };
    PartsSession session;
    session.file_id = id;
    session.if_match = if_match;
    session.parent = parent;
    session.name = name;
    session.total = fd->get_size();
    session.sha1 = fd->sha1();
    HTTPConnectionRequest open(upload_url(id.empty()
                                              ? "/api/2.0/files/upload_sessions"
                                              : "/api/2.0/files/" + url_escape(id) + "/upload_sessions"));
    open.method = "POST";
    try {
        open.json = json{{"file_name", name}, {"file_size", session.total}};
        if (id.empty()) open.json["folder_id"] = parent;
        (void)open.json.dump();
    } catch (const json::exception& e) {
        LOG_HTTP(WARNING) << "upload " << path << ": " << e.what();
        return ConnectionResultError();
    }
    HTTPConnectionResponse opened = _perform(std::move(open), 1, 0);
    if (!opened.success) {
        if (cancelled()) return ConnectionResult(ConnectionResult::CANCELLED);
        return json_result(opened);
    }
    const json reply = json::parse(opened.body, nullptr, false);
    if (reply.is_object()) {
        session.id = reply.value("id", json()).is_string() ? reply["id"].get<std::string>() : std::string();
        const json size = reply.value("part_size", json());
        if (size.is_number_integer()) session.part_size = size.get<int64_t>();
    }
    if (session.id.empty() || session.part_size <= 0) {
        LOG_HTTP(WARNING) << "upload " << path << ": the upload session names no id or part size";
        return ConnectionResultError();
    }
    const std::string part_url = upload_url("/api/2.0/files/upload_sessions/" + url_escape(session.id));
    std::string bytes;
    int attempt = 0;
    for (int64_t offset = 0; offset < session.total;) {
        if (cancelled()) return ConnectionResult(ConnectionResult::CANCELLED);
        if (session.parts.count(offset)) {
            offset += session.parts[offset].size;
            continue;
        }
        const int64_t n = std::min(session.part_size, session.total - offset);
        bytes.resize(static_cast<size_t>(n));
        if (fd->pread(bytes.data(), static_cast<uint64_t>(n), offset) != n) {
            LOG_HTTP(WARNING) << "upload " << path << ": the cache file cannot be read at " << offset;
            return ConnectionResultError();
        }
        SHA1 hash;
        hash.update(bytes);
        HTTPConnectionRequest req(part_url);
        req.method = "PUT";
        req.headers["Content-Range"] = "bytes " + std::to_string(offset) + "-" +
                                       std::to_string(offset + n - 1) + "/" + std::to_string(session.total);
        req.headers["Digest"] = "sha=" + base64_encode(hash.raw_digest());
        req.content_type = "application/octet-stream";
        req.body = bytes;
        HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
        if (resp.success) {
            const json answer = json::parse(resp.body, nullptr, false);
            auto part = answer.is_object() ? part_from_json(answer.value("part", json())) : std::nullopt;
            if (!part || part->offset != offset || part->size != n) {
                LOG_HTTP(WARNING) << "upload " << path
                                  << ": the service's answer to a part names another part";
                return ConnectionResultError();
            }
            session.parts[offset] = std::move(*part);
            offset += n;
            attempt = 0;
            continue;
        }
        if (cancelled()) return ConnectionResult(ConnectionResult::CANCELLED);
        // No answer, or a range the session says it holds already: the part may have arrived.
        const bool maybe_held = unanswered(resp.code) || resp.code == 409 || resp.code == 416;
        if (!maybe_held || ++attempt >= part_attempts) {
            LOG_HTTP(WARNING) << "upload " << path << ": the part at " << offset
                              << " failed; the session is not committed";
            return json_result(resp);
        }
        if (unanswered(resp.code)) std::this_thread::sleep_for(part_retry_pause * attempt);
        if (!held_parts(session)) continue;  // the list could not be read: the part is sent again
        if (auto held = session.parts.find(offset); held != session.parts.end()) {
            if (held->second.size != n || held->second.sha1 != hash.hex_digest()) {
                LOG_HTTP(WARNING) << "upload " << path << ": the session holds other bytes at " << offset;
                return ConnectionResultError();
            }
            LOG_HTTP(INFO) << "upload " << path << ": the part at " << offset << " arrived; going on";
        } else if (!unanswered(resp.code)) {
            return json_result(resp);  // refused, and not held: sending it again cannot help
        }
    }
    return commit_parts(session, path, fd->get_mtime(), cancel);
}

bool BoxConnection::held_parts(PartsSession& session) {
    const std::string url = upload_url("/api/2.0/files/upload_sessions/" + url_escape(session.id) + "/parts");
    std::map<int64_t, BoxUploadPart> held;
    int64_t offset = 0;
    for (int pages = 0; pages < max_pages; ++pages) {
        HTTPConnectionResponse resp = _perform(
            HTTPConnectionRequest(url, QueryMap{{"limit", "1000"}, {"offset", std::to_string(offset)}}), 1,
            0);
        if (!resp.success) return false;
        const json page = json::parse(resp.body, nullptr, false);
        if (!page.is_object() || !page.value("entries", json()).is_array()) return false;
        for (const json& e : page["entries"]) {
            auto part = part_from_json(e);
            if (!part) return false;
            held[part->offset] = std::move(*part);
        }
        const auto& entries = page["entries"];
        const json total = page.value("total_count", json());
        offset += static_cast<int64_t>(entries.size());
        if (entries.empty() || !total.is_number_integer() || offset >= total.get<int64_t>()) {
            session.parts = std::move(held);
            return true;
        }
    }
    return false;
}

ConnectionResult BoxConnection::commit_parts(PartsSession& session, const std::string& path, int64_t mtime,
                                             std::atomic<bool>* cancel) {
    json parts = json::array();
    for (const auto& [offset, p] : session.parts)
        parts.push_back({{"part_id", p.id}, {"offset", p.offset}, {"size", p.size}, {"sha1", p.sha1}});
    const json body = {{"parts", parts}, {"attributes", {{"content_modified_at", format_iso8601(mtime)}}}};
    std::string raw;
    if (!hex_to_bytes(session.sha1, raw)) return ConnectionResultError();
    const auto deadline = std::chrono::steady_clock::now() + commit_wait;
    bool lost = false;  // an earlier commit got no answer: it may have taken place
    int attempt = 0;
    for (;;) {
        HTTPConnectionRequest req(
            upload_url("/api/2.0/files/upload_sessions/" + url_escape(session.id) + "/commit"));
        req.method = "POST";
        req.headers["Digest"] = "sha=" + base64_encode(raw);
        if (!session.if_match.empty()) req.headers["If-Match"] = session.if_match;
        req.json = body;
        HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
        if (resp.success && resp.code != 202) return stored_file(resp, path);
        if (resp.code == 412 && !session.if_match.empty() && !lost)
            return version_refused(path);  // the file is no longer the version it was to replace
        if (resp.code == 202) {            // the parts are still being put together: asked to come back later
            const auto wait =
                std::chrono::seconds(std::max(1, retry_after_seconds(resp.header("retry-after"))));
            if (std::chrono::steady_clock::now() + wait > deadline) {
                LOG_HTTP(WARNING) << "upload " << path << ": the commit was not ready in time";
                return ConnectionResult(ConnectionResult::SERVER_ERROR, "the commit was not ready in time");
            }
            std::this_thread::sleep_for(wait);
            continue;
        }
        if (lost) {
            if (auto o = committed_file(session)) {
                LOG_HTTP(INFO) << "upload " << path << ": the commit whose answer was lost took place";
                return ConnectionResult(std::move(*o));
            }
        }
        if (!unanswered(resp.code) || ++attempt >= part_attempts) {
            if (cancel && cancel->load()) return ConnectionResult(ConnectionResult::CANCELLED);
            return json_result(resp);
        }
        lost = true;
        std::this_thread::sleep_for(part_retry_pause * attempt);
    }
}

std::optional<RepoObject> BoxConnection::committed_file(const PartsSession& session) {
    std::optional<RepoObject> found;
    auto matches = [&](const json& item) {
        auto o = ro_from_json(item);
        const json sha1 = item.is_object() ? item.value("sha1", json()) : json();
        if (o && !o->isdir && sha1.is_string() && to_lower(sha1.get<std::string>()) == session.sha1 &&
            o->size == session.total)
            found = std::move(o);
    };
    const std::string fields = std::string(kListFields) + ",sha1";
    if (!session.file_id.empty()) {
        HTTPConnectionResponse resp =
            _perform(HTTPConnectionRequest(std::string(kApi) + "/2.0/files/" + url_escape(session.file_id),
                                           QueryMap{{"fields", fields}}),
                     1, 0);
        if (resp.success) matches(json::parse(resp.body, nullptr, false));
        return found;
    }
    std::vector<RepoObject> ignored;
    (void)list_offset_pages(
        std::string(kApi) + "/2.0/folders/" + url_escape(session.parent) + "/items",
        QueryMap{{"fields", fields}},
        [&](const json& e, RepoObject&) {
            if (e.is_object() && e.value("name", json()) == session.name) matches(e);
            return true;
        },
        ignored);
    return found;
}

}  // namespace orvo
