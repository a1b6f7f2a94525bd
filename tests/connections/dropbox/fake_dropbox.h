// A fake Dropbox for the tests: a cpp-httplib TLS server on loopback with the
// test certificate, reached through the transport's connect-to seam as
// api.dropboxapi.com (the remote-procedure calls and the OAuth token endpoint
// of fake_cloud.h) and content.dropboxapi.com (downloads and uploads). It keeps
// one account in memory, names compared without regard to case and shown as
// made, and answers the calls of API v2 the backend uses: list_folder with its
// cursor pages (page size small on demand), the change feed (a latest cursor,
// then every change made since), create_folder, move, delete, download by id or
// path (with ranges), single-request uploads and upload sessions (start, append
// at the exact offset, else "incorrect_offset" with the session's own count;
// connections dropped on demand; finish, whose answer can be lost on demand), whose pieces it
// reassembles byte for byte, get_metadata (with the content hash) and get_space_usage. A list_folder
// "limit" over 2000 is refused. Like the service it
// makes the missing folders of a path it writes, answers a refusal with 409 and an "error_summary", refuses
// names that begin with "~$"
// ("disallowed_name") and a "Dropbox-API-Arg" header that is not ASCII. Every
// request is logged; failures can be planned.
#pragma once

#include <httplib.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/hashes.h"
#include "common/helpers.h"
#include "connections/dropbox/dropbox_connection.h"
#include "connections/fake_cloud.h"
#include "connections/http/http_test_support.h"
#include "connections/registry.h"

namespace orvo::test {

class FakeDropbox {
  public:
    using json = nlohmann::json;
    static constexpr const char* kApiHost = "api.dropboxapi.com";
    static constexpr const char* kContentHost = "content.dropboxapi.com";

    struct Entry {
        std::string path;  // as made ("/Docs/a.txt")
        std::string id;
        bool folder = false;
        std::string bytes;
        int64_t client_modified = 0;
        std::string rev;  // a new one with every version of a file
    };

    explicit FakeDropbox(const ServersEnv& env) : server_(env), ca_(env.ca) {
        token = oauth.issue();
        routes();
    }
    ~FakeDropbox() { stop(); }
    FakeDropbox(const FakeDropbox&) = delete;
    FakeDropbox& operator=(const FakeDropbox&) = delete;

    void start() {
        server_.start();
        reroute();
    }
    void reroute() { route({{kApiHost, server_.port}, {kContentHost, server_.port}}, ca_); }
    void stop() { server_.stop(); }

    // Adds a file or folder at a path (its missing folders too); its id.
    std::string add(const std::string& path, bool folder, std::string bytes = {}, int64_t modified = 0) {
        std::lock_guard lock(mutex_);
        return put_entry(path, folder, std::move(bytes), modified ? modified : now_seconds()).id;
    }
    std::optional<Entry> at(const std::string& path) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(to_lower(path));
        return it == entries_.end() ? std::nullopt : std::optional<Entry>(it->second);
    }
    std::optional<std::string> content(const std::string& path) const {
        auto e = at(path);
        return e && !e->folder ? std::optional<std::string>(e->bytes) : std::nullopt;
    }
    // Every path the account holds, as made.
    std::vector<std::string> paths() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [k, e] : entries_) out.push_back(e.path);
        return out;
    }
    void set_usage(json usage) {
        std::lock_guard lock(mutex_);
        usage_ = std::move(usage);
    }
    // Replaces every list_folder and list_folder/continue reply (a misbehaving
    // service); null: the fake's own.
    void set_listing_override(std::function<json(const json& request_body)> f) {
        std::lock_guard lock(mutex_);
        listing_override_ = std::move(f);
    }
    int sessions_finished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }

    RequestLog log;
    FailurePlan failures;
    FakeOAuth oauth;
    std::string token;       // a bearer token the account takes (a Dropbox drive's "password")
    size_t page_size = 500;  // entries per listing page

  private:
    static bool ascii(const std::string& s) {
        for (unsigned char c : s)
            if (c >= 0x80) return false;
        return true;
    }
    static void refuse(httplib::Response& res, const std::string& summary) {
        const std::string tag = summary.substr(0, summary.find('/'));
        reply_json(res, {{"error_summary", summary + "/.."}, {"error", {{".tag", tag}}}}, 409);
    }
    static std::string parent_of(const std::string& path) {
        const size_t slash = path.rfind('/');
        return slash == 0 || slash == std::string::npos ? std::string() : path.substr(0, slash);
    }
    static bool disallowed(const std::string& path) {
        for (const auto& piece : split(path, '/'))
            if (piece.rfind("~$", 0) == 0) return true;
        return false;
    }
    json entry_json(const Entry& e) const {
        json j = {{".tag", e.folder ? "folder" : "file"},
                  {"name", basename(e.path)},
                  {"id", e.id},
                  {"path_lower", to_lower(e.path)},
                  {"path_display", e.path}};
        if (!e.folder) {
            j["size"] = e.bytes.size();
            j["client_modified"] = format_iso8601(e.client_modified);
            j["server_modified"] = format_iso8601(now_seconds());
            j["rev"] = e.rev;
            j["content_hash"] = content_hash(e.bytes);
        }
        return j;
    }
    static json deleted_json(const std::string& path) {
        return {{".tag", "deleted"},
                {"name", basename(path)},
                {"path_lower", to_lower(path)},
                {"path_display", path}};
    }
    // Under mutex_: makes the missing folders of path, then the entry (a file's
    // content replaced).
    const Entry& put_entry(const std::string& path, bool folder, std::string bytes, int64_t modified) {
        const std::string parent = parent_of(path);
        if (!parent.empty() && !entries_.count(to_lower(parent))) put_entry(parent, true, {}, modified);
        Entry& e = entries_[to_lower(path)];
        if (e.id.empty()) {
            e.id = "id:" + std::to_string(++next_id_);
            e.path = path;
        }
        e.folder = folder;
        e.bytes = std::move(bytes);
        e.client_modified = modified;
        char rev[24];
        std::snprintf(rev, sizeof rev, "%015llx",
                      0x5a0000000ull + static_cast<unsigned long long>(++next_rev_));
        e.rev = folder ? std::string() : rev;
        changes_.push_back(entry_json(e));
        return e;
    }
    // Under mutex_: the entry an argument names ("id:..." or a path).
    Entry* find(const std::string& ref) {
        if (ref.rfind("id:", 0) == 0) {
            for (auto& [k, e] : entries_)
                if (e.id == ref) return &e;
            return nullptr;
        }
        auto it = entries_.find(to_lower(ref));
        return it == entries_.end() ? nullptr : &it->second;
    }
    std::vector<std::string> below(const std::string& path) const {
        std::vector<std::string> out;
        const std::string lower = to_lower(path) + "/";
        for (const auto& [k, e] : entries_)
            if (k.rfind(lower, 0) == 0) out.push_back(k);
        return out;
    }

    void routes() {
        oauth.install(server_.server, "/oauth2/token", log, failures);
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            if (!oauth.authorized(req))
                return reply_json(res, {{"error_summary", "invalid_access_token/"}}, 401);
            std::string host = req.get_header_value("Host");
            host = host.substr(0, host.rfind(':'));
            std::lock_guard lock(mutex_);
            if (host == kContentHost) return content_call(req, res);
            rpc_call(req, res);
        };
        server_.server.Post(R"(/2/.*)", logged(log, failures, handler));
    }

    void rpc_call(const httplib::Request& req, httplib::Response& res) {
        const std::string& p = req.path;
        if (p == "/2/users/get_space_usage") return reply_json(res, usage_);
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || req.get_header_value("Content-Type") != "application/json")
            return reply_json(res, {{"error_summary", "bad request"}}, 400);
        if ((p == "/2/files/list_folder" || p == "/2/files/list_folder/continue") && listing_override_)
            return reply_json(res, listing_override_(body));
        if (p == "/2/files/list_folder") return list_first(body, res);
        if (p == "/2/files/list_folder/continue") return list_next(body.value("cursor", ""), res);
        if (p == "/2/files/list_folder/get_latest_cursor")
            return reply_json(res, {{"cursor", "feed-" + std::to_string(changes_.size())}});
        const std::string path = body.value("path", "");
        if (p == "/2/files/get_metadata") {
            const Entry* e = find(path);
            if (!e) return refuse(res, "path/not_found");
            return reply_json(res, entry_json(*e));
        }
        if (p == "/2/files/create_folder") {
            if (disallowed(path)) return refuse(res, "path/disallowed_name");
            if (Entry* e = find(path))
                return refuse(res, e->folder ? "path/conflict/folder" : "path/conflict/file");
            return reply_json(res, entry_json(put_entry(path, true, {}, now_seconds())));
        }
        if (p == "/2/files/delete") {
            Entry* e = find(path);
            if (!e) return refuse(res, "path_lookup/not_found");
            // parent_rev: only while it is the file's latest revision; never for a folder.
            if (body.contains("parent_rev")) {
                if (e->folder) return reply_json(res, {{"error_summary", "parent_rev on a folder"}}, 400);
                if (body.value("parent_rev", "") != e->rev) return refuse(res, "path_write/conflict/file");
            }
            const json gone = entry_json(*e);
            for (const auto& k : below(e->path)) entries_.erase(k);
            changes_.push_back(deleted_json(e->path));
            entries_.erase(to_lower(e->path));
            return reply_json(res, gone);
        }
        if (p == "/2/files/move") {
            const std::string from = body.value("from_path", ""), to = body.value("to_path", "");
            Entry* e = find(from);
            if (!e) return refuse(res, "from_lookup/not_found");
            if (disallowed(to)) return refuse(res, "to/disallowed_name");
            if (Entry* t = find(to); t && t != e)
                return refuse(res, t->folder ? "to/conflict/folder" : "to/conflict/file");
            const std::string old = e->path;
            std::vector<Entry> moved;
            for (const auto& k : below(old)) moved.push_back(entries_[k]);
            Entry top = *e;
            for (const auto& k : below(old)) entries_.erase(k);
            entries_.erase(to_lower(old));
            changes_.push_back(deleted_json(old));
            const std::string parent = parent_of(to);
            if (!parent.empty() && !entries_.count(to_lower(parent)))
                put_entry(parent, true, {}, now_seconds());
            top.path = to;
            entries_[to_lower(to)] = top;
            for (Entry m : moved) {
                m.path = to + m.path.substr(old.size());
                entries_[to_lower(m.path)] = m;
            }
            changes_.push_back(entry_json(top));
            return reply_json(res, entry_json(top));
        }
        reply_json(res, {{"error_summary", "unknown endpoint"}}, 404);
    }

    void list_first(const json& body, httplib::Response& res) {
        // "limit" is a hint of at most 2000 entries a page.
        if (body.contains("limit") &&
            (!body["limit"].is_number_unsigned() || body["limit"].get<uint64_t>() < 1 ||
             body["limit"].get<uint64_t>() > 2000))
            return reply_json(res, {{"error_summary", "limit: invalid"}}, 400);
        const std::string path = body.value("path", "");
        if (path == "/" || (!path.empty() && path[0] != '/') || body.value("recursive", true))
            return reply_json(res, {{"error_summary", "path: invalid"}}, 400);
        if (!path.empty()) {
            Entry* e = find(path);
            if (!e) return refuse(res, "path/not_found");
            if (!e->folder) return refuse(res, "path/not_folder");
        }
        const std::string cursor = "list-" + std::to_string(++next_id_);
        cursors_[cursor] = {to_lower(path), 0};
        list_next(cursor, res);
    }

    void list_next(const std::string& cursor, httplib::Response& res) {
        if (cursor.rfind("feed-", 0) == 0) {
            const size_t from = std::stoul(cursor.substr(5));
            json entries = json::array();
            for (size_t i = from; i < changes_.size(); ++i) entries.push_back(changes_[i]);
            return reply_json(res, {{"entries", entries},
                                    {"cursor", "feed-" + std::to_string(changes_.size())},
                                    {"has_more", false}});
        }
        auto c = cursors_.find(cursor);
        if (c == cursors_.end()) return refuse(res, "reset");
        const std::string folder = c->second.first + "/";
        std::vector<const Entry*> kids;
        for (const auto& [k, e] : entries_)
            if (k.rfind(folder, 0) == 0 && k.find('/', folder.size()) == std::string::npos)
                kids.push_back(&e);
        json entries = json::array();
        size_t& offset = c->second.second;
        for (; offset < kids.size() && entries.size() < page_size; ++offset)
            entries.push_back(entry_json(*kids[offset]));
        const bool more = offset < kids.size();
        std::string next = cursor;
        if (more) {  // a new cursor for every page, as the service gives
            next = "list-" + std::to_string(++next_id_);
            cursors_[next] = c->second;
        }
        reply_json(res, {{"entries", entries}, {"cursor", next}, {"has_more", more}});
    }

    void content_call(const httplib::Request& req, httplib::Response& res) {
        const std::string& p = req.path;
        const std::string raw = req.get_header_value("Dropbox-API-Arg");
        if (!ascii(raw)) return reply_json(res, {{"error_summary", "Dropbox-API-Arg is not ASCII"}}, 400);
        const json arg = raw.empty() ? json::object() : json::parse(raw, nullptr, false);
        if (!arg.is_object()) return reply_json(res, {{"error_summary", "bad Dropbox-API-Arg"}}, 400);
        if (p == "/2/files/download") {
            Entry* e = find(arg.value("path", ""));
            if (!e || e->folder) return refuse(res, "path/not_found");
            res.set_header("Dropbox-API-Result", entry_json(*e).dump(-1, ' ', true));
            return res.set_content(e->bytes, "application/octet-stream");  // cpp-httplib answers a Range
        }
        if (req.get_header_value("Content-Type") != "application/octet-stream")
            return reply_json(res, {{"error_summary", "content type"}}, 400);
        if (p == "/2/files/upload_session/start") {
            const std::string id = "session-" + std::to_string(++next_id_);
            sessions_[id] = req.body;
            return reply_json(res, {{"session_id", id}});
        }
        if (p == "/2/files/upload_session/append") {
            auto s = sessions_.find(arg.value("session_id", ""));
            if (s == sessions_.end()) return refuse(res, "not_found");
            if (arg.value("offset", uint64_t(0)) != s->second.size())
                return reply_json(
                    res,
                    {{"error_summary", "incorrect_offset/.."},
                     {"error", {{".tag", "incorrect_offset"}, {"correct_offset", s->second.size()}}}},
                    409);
            const auto kept = cuts.next(req.body);
            s->second += kept.value_or(req.body);
            if (kept) return cut_connection(req);
            return reply_json(res, nullptr);
        }
        std::string bytes = req.body;
        json commit = arg;
        if (p == "/2/files/upload_session/finish") {
            const json cursor = arg.value("cursor", json::object());
            auto s = sessions_.find(cursor.value("session_id", ""));
            if (s == sessions_.end()) return refuse(res, "lookup_failed/not_found");
            bytes = s->second + req.body;
            if (cursor.value("offset", uint64_t(0)) != s->second.size())
                return refuse(res, "lookup_failed/incorrect_offset");
            sessions_.erase(s);
            commit = arg.value("commit", json::object());
            ++finished_;
        } else if (p != "/2/files/upload") {
            return reply_json(res, {{"error_summary", "unknown endpoint"}}, 404);
        }
        const std::string path = commit.value("path", "");
        // The backend writes in "overwrite" mode, or in "update" mode with the revision it replaces.
        const json mode = commit.value("mode", json("add"));
        const bool update = mode.is_object() && mode.value(".tag", "") == "update" && mode.contains("update");
        if (path.empty() || path[0] != '/' || (mode != json("overwrite") && !update))
            return reply_json(res, {{"error_summary", "bad commit"}}, 400);
        if (disallowed(path)) return refuse(res, "path/disallowed_name");
        if (Entry* e = find(path); e && e->folder) return refuse(res, "path/conflict/folder");
        if (Entry* e = find(path); e && update && mode.value("update", "") != e->rev)
            return refuse(res, "path/conflict/file");
        const int64_t modified = parse_iso8601_time(commit.value("client_modified", ""));
        if (p == "/2/files/upload_session/finish" && lost_finishes > 0) {
            --lost_finishes;
            (void)put_entry(path, false, std::move(bytes), modified == kBadTime ? now_seconds() : modified);
            return cut_connection(req);
        }
        reply_json(res, entry_json(put_entry(path, false, std::move(bytes),
                                             modified == kBadTime ? now_seconds() : modified)));
    }

  public:
    CutPlan cuts;                       // of session appends
    std::atomic<int> lost_finishes{0};  // session commits that take place and lose their answer

    // The service's content hash: SHA-256 over the SHA-256 of each 4 MiB block.
    static std::string content_hash(const std::string& bytes) {
        std::string blocks;
        for (size_t at = 0; at < bytes.size(); at += 4 * 1024 * 1024)
            blocks += sha256_raw(std::string_view(bytes).substr(at, 4 * 1024 * 1024));
        return sha256_hex(blocks);
    }

  private:
    FakeServer server_;
    std::string ca_;
    mutable std::mutex mutex_;                                       // guards everything below
    std::map<std::string, Entry> entries_;                           // by lower-case path
    std::map<std::string, std::pair<std::string, size_t>> cursors_;  // cursor -> (folder, offset)
    std::map<std::string, std::string> sessions_;
    std::vector<json> changes_;
    json usage_ = {{"used", 1'048'576},
                   {"allocation", {{".tag", "individual"}, {"allocated", 2'147'483'648}}}};
    std::function<json(const json&)> listing_override_;
    int finished_ = 0;
    int next_id_ = 0;
    int next_rev_ = 0;
};

// A "dropbox" drive against the fake, with the drive type's preset, short
// time-outs and quick retries.
inline std::unique_ptr<DropboxConnection> fake_dropbox_drive(const FakeDropbox& fake, Settings extra = {}) {
    auto conn = std::make_unique<DropboxConnection>();
    apply_preset(*conn, *find_drive_preset("dropbox"));
    Settings s = {{"type", "dropbox"}, {"username", "me@example.com"}, {"password", fake.token}};
    for (auto& [k, v] : extra) s[k] = v;
    conn->set_settings(s);
    quick_test_limits(*conn);
    RetryPolicy quick;
    quick.first_backoff = quick.max_backoff = std::chrono::milliseconds(5);
    quick.jitter = std::chrono::milliseconds(0);
    conn->set_retry_policy(quick);
    conn->chunk_retry_pause = std::chrono::milliseconds(1);
    conn->finish_setup();
    return conn;
}

}  // namespace orvo::test
