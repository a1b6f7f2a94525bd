// A fake Box for the tests: a cpp-httplib TLS server on loopback with the test certificate, reached through
// the transport's connect-to seam as api.box.com (content API 2.0), upload.box.com (uploads), app.box.com
// (the OAuth token endpoint of fake_cloud.h) and dl.boxcloud.com (where content requests redirect). It keeps
// one account in memory (files and folders by id with their parent, name, times, "can_upload" permission and
// earlier versions; the root is "0") and answers what the backend uses: offset-paged folder listings (the
// "limit" asked for honoured up to the fake's page size), version lists, content redirects (the header named
// "Location"), downloads with ranges, folder creation, form-data uploads (new files and new versions; the
// body's two parts checked: the attributes JSON, then the file part with its file name and type),
// renames and moves by PUT, deletions (which must carry "If-Match"), the change events and users/me. Every
// new version, rename or move changes an item's etag; a new version, a commit or a deletion whose If-Match
// is not "*" or that etag is refused 412 "precondition_failed", as on the service. Names
// are unique in a folder whatever their case (409 "item_name_in_use"). Every request is logged; failures can
// be planned.
//
// Chunked uploads as Box documents them: a session (from min_session_size on; direct uploads only up to
// max_direct_size) names its part size; each part comes with "Content-Range" and "Digest: sha=<Base64
// SHA-1>", its range starting at a multiple of the part size and as long as the part size (the last one
// shorter). A part of another size or start (416), an overlapping range (409) or a digest that does not match
// (412) is refused; the parts are listed (at most 1000 a page, as folder items and versions; events 500) and
// committed with the exact list and the whole file's digest. A commit ends the session. Dropped connections
// can be planned for parts (cuts) and for commits that took place (lost_commits).
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/case_fold.h"
#include "common/hashes.h"
#include "common/helpers.h"
#include "connections/box/box_connection.h"
#include "connections/fake_cloud.h"
#include "connections/http/http_test_support.h"
#include "connections/registry.h"

// Items are described by the fields a test names; the others keep their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvo::test {

class FakeBox {
  public:
    using json = nlohmann::json;
    static constexpr const char* kApiHost = "api.box.com";
    static constexpr const char* kUploadHost = "upload.box.com";
    static constexpr const char* kTokenHost = "app.box.com";
    static constexpr const char* kDownloadHost = "dl.boxcloud.com";

    struct Version {
        std::string id, bytes;
        int64_t modified = 0;
    };
    struct Item {
        std::string id, name, parent;
        bool folder = false;
        std::string bytes;
        int64_t modified = 0;
        bool can_upload = true;
        std::vector<Version> versions;  // earlier contents, oldest first
        int64_t changes = 0;            // the etag: every new version, rename or move adds one
    };
    struct Upload {  // what the last form-data upload carried
        std::string file_part_name, filename, content_type;
        json attributes;
    };

    explicit FakeBox(const ServersEnv& env) : server_(env), ca_(env.ca) {
        items_["0"] = Item{.id = "0", .name = "All Files", .folder = true, .modified = now_seconds()};
        routes();
    }
    ~FakeBox() { stop(); }
    FakeBox(const FakeBox&) = delete;
    FakeBox& operator=(const FakeBox&) = delete;

    void start() {
        server_.start();
        reroute();
    }
    // Routes the service's hosts to this fake (again: other tests of the binary route them elsewhere).
    void reroute() {
        route({{kApiHost, server_.port},
               {kUploadHost, server_.port},
               {kTokenHost, server_.port},
               {kDownloadHost, server_.port}},
              ca_);
    }
    void stop() { server_.stop(); }

    std::string add(const std::string& parent, const std::string& name, bool folder, std::string bytes = {},
                    int64_t modified = 0) {
        std::lock_guard lock(mutex_);
        Item it{.id = std::to_string(++next_id_),
                .name = name,
                .parent = parent,
                .folder = folder,
                .bytes = std::move(bytes),
                .modified = modified ? modified : now_seconds()};
        items_[it.id] = it;
        return it.id;
    }
    void add_version(const std::string& id, std::string bytes, int64_t modified) {
        std::lock_guard lock(mutex_);
        items_[id].versions.push_back({"v" + std::to_string(++next_id_), std::move(bytes), modified});
    }
    void set_can_upload(const std::string& id, bool can) {
        std::lock_guard lock(mutex_);
        items_[id].can_upload = can;
    }
    std::optional<Item> item(const std::string& id) const {
        std::lock_guard lock(mutex_);
        auto it = items_.find(id);
        return it == items_.end() ? std::nullopt : std::optional<Item>(it->second);
    }
    // The item at a path of names below the root ("a/b.txt").
    std::optional<Item> at(const std::string& path) const {
        std::lock_guard lock(mutex_);
        std::string id = "0";
        for (const auto& piece : split(path, '/')) {
            if (piece.empty()) continue;
            const Item* c = child(id, piece);
            if (!c) return std::nullopt;
            id = c->id;
        }
        return items_.at(id);
    }
    std::optional<std::string> content(const std::string& path) const {
        auto it = at(path);
        return it && !it->folder ? std::optional<std::string>(it->bytes) : std::nullopt;
    }
    std::optional<Upload> last_upload() const {
        std::lock_guard lock(mutex_);
        return last_upload_;
    }
    void set_user(json user) {
        std::lock_guard lock(mutex_);
        user_ = std::move(user);
    }
    void set_events(json reply) {
        std::lock_guard lock(mutex_);
        events_ = std::move(reply);
    }
    // Replaces the listing replies of one folder (a misbehaving service); null: the fake's own.
    void set_listing_override(std::function<json(int64_t offset)> f) {
        std::lock_guard lock(mutex_);
        listing_override_ = std::move(f);
    }

    RequestLog log;
    FailurePlan failures;
    FakeOAuth oauth;
    size_t page_size = 1000;  // most entries per listing page
    // Chunked uploads (tests lower the sizes): sessions from min_session_size bytes on, parts of part_size.
    int64_t min_session_size = 20 * 1024 * 1024, part_size = 8 * 1024 * 1024;
    int64_t max_direct_size = 50 * 1024 * 1024;  // the largest direct upload
    CutPlan cuts;                                // of part uploads
    std::atomic<int> lost_commits{0};            // commits that take place and lose their answer
    std::atomic<int> sessions_opened{0}, parts_refused{0};

  private:
    // Box writes times with the zone of the account: here Pacific Standard Time.
    static std::string box_time(int64_t t) {
        std::string s = format_iso8601(t - 8 * 3600);
        s.pop_back();
        return s + "-08:00";
    }
    json item_json(const Item& it) const {
        json j = {{"type", it.folder ? "folder" : "file"},
                  {"id", it.id},
                  {"name", it.name},
                  {"size", it.folder ? 0 : static_cast<int64_t>(it.bytes.size())},
                  {"modified_at", box_time(now_seconds())},
                  {"content_modified_at", box_time(it.modified)},
                  {"item_status", "active"},
                  {"permissions", {{"can_upload", it.can_upload}, {"can_download", true}}}};
        if (!it.folder) j["sha1"] = sha1_hex(it.bytes);
        j["etag"] = std::to_string(it.changes);
        return j;
    }
    // An "If-Match" other than "*" holds only for the item's etag as it is.
    static bool if_match_holds(const httplib::Request& req, const Item& it) {
        const std::string want = req.get_header_value("If-Match");
        return want.empty() || want == "*" || want == std::to_string(it.changes);
    }
    // Under mutex_. Names are compared as Box compares them, without their case.
    const Item* child(const std::string& parent, const std::string& name) const {
        const std::string key = fold_case(name);
        for (const auto& [id, it] : items_)
            if (it.parent == parent && fold_case(it.name) == key && id != "0") return &it;
        return nullptr;
    }
    void erase_tree(const std::string& id) {
        std::vector<std::string> kids;
        for (const auto& [k, it] : items_)
            if (it.parent == id) kids.push_back(k);
        for (const auto& k : kids) erase_tree(k);
        items_.erase(id);
    }
    // A "limit" (when given) of 1 to most, the largest page the endpoint gives.
    static bool limit_within(const httplib::Request& req, size_t most) {
        if (!req.has_param("limit")) return true;
        const std::string v = req.get_param_value("limit");
        return !v.empty() && v.size() <= 6 && v.find_first_not_of("0123456789") == std::string::npos &&
               std::stoul(v) >= 1 && std::stoul(v) <= most;
    }
    static void box_error(httplib::Response& res, int status, const std::string& code) {
        reply_json(res, {{"type", "error"}, {"status", status}, {"code", code}, {"message", code}}, status);
    }
    void conflict(httplib::Response& res, const Item& existing) const {
        reply_json(res,
                   {{"type", "error"},
                    {"status", 409},
                    {"code", "item_name_in_use"},
                    {"message", "Item with the same name already exists"},
                    {"context_info", {{"conflicts", json::array({item_json(existing)})}}}},
                   409);
    }

    // The parts of the upload this thread serves.
    using Parts = std::vector<std::pair<httplib::MultipartFormData, std::string>>;
    static Parts& served_parts() {
        thread_local Parts parts;
        return parts;
    }

    void routes() {
        oauth.install(server_.server, "/api/oauth2/token", log, failures);
        auto api = [this](const httplib::Request& req, httplib::Response& res) {
            std::string host = req.get_header_value("Host");
            host = host.substr(0, host.rfind(':'));
            if (host == kDownloadHost) return download(req, res);
            if (!oauth.authorized(req)) return box_error(res, 401, "unauthorized");
            std::lock_guard lock(mutex_);
            if (host == kUploadHost) return upload(req, res);
            serve(req, res);
        };
        server_.server.Get(R"(/(2\.0|dl)/.*)", logged(log, failures, api));
        server_.server.Post(R"(/2\.0/.*)", logged(log, failures, api));
        server_.server.Post(R"(/api/2\.0/files/([^/]+/)?upload_sessions(/.*)?)", logged(log, failures, api));
        server_.server.Put(R"(/api/2\.0/files/upload_sessions/.*)", logged(log, failures, api));
        server_.server.Get(R"(/api/2\.0/files/upload_sessions/.*)", logged(log, failures, api));
        server_.server.Delete(R"(/api/2\.0/files/upload_sessions/.*)", logged(log, failures, api));
        // Uploads are read part by part, in order, as the library parses a form-data body.
        server_.server.Post(R"(/api/2\.0/files/([^/]+/)?content)",
                            [this, api](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& read) {
                                std::vector<std::pair<httplib::MultipartFormData, std::string>> parts;
                                // The library wants a line end after the closing delimiter, which a form
                                // needs not end with: the parts are judged, not the library's verdict on the
                                // end.
                                if (req.is_multipart_form_data())
                                    (void)read(
                                        [&](const httplib::MultipartFormData& part) {
                                            parts.push_back({part, {}});
                                            return true;
                                        },
                                        [&](const char* data, size_t n) {
                                            if (!parts.empty()) parts.back().second.append(data, n);
                                            return true;
                                        });
                                served_parts() = std::move(parts);
                                logged(log, failures, api)(req, res);
                            });
        server_.server.Put(R"(/2\.0/.*)", logged(log, failures, api));
        server_.server.Delete(R"(/2\.0/.*)", logged(log, failures, api));
    }

    void download(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        auto seg = raw_segments(req);  // dl, id[, version]
        auto it = seg.size() >= 2 ? items_.find(seg[1]) : items_.end();
        if (it == items_.end() || it->second.folder) return box_error(res, 404, "not_found");
        if (seg.size() == 3) {
            for (const auto& v : it->second.versions)
                if (v.id == seg[2]) return res.set_content(v.bytes, "application/octet-stream");
            return box_error(res, 404, "not_found");
        }
        res.set_content(it->second.bytes, "application/octet-stream");  // cpp-httplib answers a Range itself
    }

    void serve(const httplib::Request& req, httplib::Response& res) {
        auto seg = raw_segments(req);  // "2.0", kind, id, ...
        if (seg.size() < 2 || seg[0] != "2.0") return box_error(res, 404, "not_found");
        const std::string kind = seg[1];
        if (kind == "users" && seg.size() == 3 && seg[2] == "me") return reply_json(res, user_);
        if (kind == "events" && req.method == "GET") {
            if (req.get_param_value("stream_type") != "changes" || !req.has_param("stream_position") ||
                !limit_within(req, 500))
                return box_error(res, 400, "bad_request");
            return reply_json(res, events_);
        }
        if (kind == "folders" && seg.size() == 2 && req.method == "POST") return make_folder(req, res);
        if ((kind != "folders" && kind != "files") || seg.size() < 3) return box_error(res, 404, "not_found");
        auto found = items_.find(seg[2]);
        if (found == items_.end() || found->second.folder != (kind == "folders"))
            return box_error(res, 404, "not_found");
        Item& it = found->second;
        const std::string tail = seg.size() > 3 ? seg[3] : std::string();
        if (req.method == "GET" && kind == "folders" && tail == "items") return list(req, res, it);
        if (req.method == "GET" && kind == "files" && tail == "content") {
            res.status = 302;
            std::string to = std::string("https://") + kDownloadHost + "/dl/" + it.id;
            if (req.has_param("version")) to += "/" + req.get_param_value("version");
            res.set_header("Location", to);
            return;
        }
        if (req.method == "GET" && kind == "files" && tail == "versions") {
            if (!limit_within(req, 1000)) return box_error(res, 400, "bad_request");
            json entries = json::array();
            for (const auto& v : it.versions)
                entries.push_back({{"type", "file_version"},
                                   {"id", v.id},
                                   {"name", it.name},
                                   {"size", v.bytes.size()},
                                   {"modified_at", box_time(v.modified)}});
            return reply_json(
                res, {{"total_count", entries.size()}, {"entries", entries}, {"offset", 0}, {"limit", 1000}});
        }
        if (!tail.empty()) return box_error(res, 404, "not_found");
        if (req.method == "GET") return reply_json(res, item_json(it));
        if (req.method == "PUT") return move(req, res, it);
        if (req.method == "DELETE") {
            if (!req.has_header("If-Match")) return box_error(res, 400, "if_match_required");
            if (it.id == "0") return box_error(res, 403, "access_denied");
            if (!if_match_holds(req, it)) return box_error(res, 412, "precondition_failed");
            erase_tree(it.id);
            res.status = 204;
            return;
        }
        box_error(res, 405, "method_not_allowed");
    }

    void list(const httplib::Request& req, httplib::Response& res, const Item& folder) {
        const int64_t offset = req.has_param("offset") ? std::stoll(req.get_param_value("offset")) : 0;
        if (listing_override_) return reply_json(res, listing_override_(offset));
        if (!limit_within(req, 1000) || req.get_param_value("fields").empty())
            return box_error(res, 400, "bad_request");
        size_t limit = req.has_param("limit") ? std::stoul(req.get_param_value("limit")) : 100;
        limit = std::min(limit, page_size);
        std::vector<const Item*> kids;
        for (const auto& [id, it] : items_)
            if (it.parent == folder.id && id != "0") kids.push_back(&it);
        json entries = json::array();
        for (size_t i = static_cast<size_t>(offset); i < kids.size() && entries.size() < limit; ++i)
            entries.push_back(item_json(*kids[i]));
        reply_json(
            res, {{"total_count", kids.size()}, {"entries", entries}, {"offset", offset}, {"limit", limit}});
    }

    void make_folder(const httplib::Request& req, httplib::Response& res) {
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("name") || !body.contains("parent") ||
            !body["parent"].contains("id"))
            return box_error(res, 400, "bad_request");
        const std::string parent = body["parent"]["id"];
        auto p = items_.find(parent);
        if (p == items_.end() || !p->second.folder) return box_error(res, 404, "not_found");
        if (const Item* old = child(parent, body["name"])) return conflict(res, *old);
        Item f{.id = std::to_string(++next_id_),
               .name = body["name"],
               .parent = parent,
               .folder = true,
               .modified = now_seconds()};
        items_[f.id] = f;
        reply_json(res, item_json(f), 201);
    }

    void move(const httplib::Request& req, httplib::Response& res, Item& it) {
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object()) return box_error(res, 400, "bad_request");
        std::string parent = it.parent;
        if (body.contains("parent")) parent = body["parent"].value("id", "");
        auto p = items_.find(parent);
        if (p == items_.end() || !p->second.folder) return box_error(res, 404, "not_found");
        const std::string name = body.value("name", it.name);
        if (const Item* old = child(parent, name); old && old->id != it.id) return conflict(res, *old);
        it.parent = parent;
        it.name = name;
        ++it.changes;
        reply_json(res, item_json(it));
    }

    void upload(const httplib::Request& req, httplib::Response& res) {
        if (req.path.find("/upload_sessions") != std::string::npos) return session(req, res);
        auto seg = raw_segments(req);  // api, 2.0, files, [id,] content
        const bool fresh = seg.size() == 4 && seg[2] == "files" && seg[3] == "content";
        const bool version = seg.size() == 5 && seg[2] == "files" && seg[4] == "content";
        if (!fresh && !version) return box_error(res, 404, "not_found");
        // Two parts: the attributes, then the file (its name and type); Box refuses the other order.
        const auto& parts = served_parts();
        if (parts.size() != 2 || parts[1].first.name != "file" || parts[1].first.filename.empty() ||
            parts[1].first.content_type.empty() || parts[0].first.name != "attributes" ||
            !parts[0].first.filename.empty())
            return box_error(res, 400, "bad_request");
        Upload up{parts[1].first.name, parts[1].first.filename, parts[1].first.content_type,
                  json::parse(parts[0].second, nullptr, false)};
        if (!up.attributes.is_object()) return box_error(res, 400, "bad_request");
        if (static_cast<int64_t>(parts[1].second.size()) > max_direct_size)
            return box_error(res, 413, "file_size_too_large");
        last_upload_ = up;
        const json& a = up.attributes;
        const int64_t modified = a.contains("content_modified_at")
                                     ? parse_iso8601_time(a["content_modified_at"].get<std::string>())
                                     : now_seconds();
        Item* target = nullptr;
        if (fresh) {
            if (!a.contains("name") || !a.contains("parent")) return box_error(res, 400, "bad_request");
            const std::string parent = a["parent"].value("id", "");
            auto p = items_.find(parent);
            if (p == items_.end() || !p->second.folder) return box_error(res, 404, "not_found");
            if (const Item* old = child(parent, a["name"])) return conflict(res, *old);
            const std::string id = std::to_string(++next_id_);
            target = &items_[id];
            *target = Item{.id = id, .name = a["name"], .parent = parent};
        } else {
            auto f = items_.find(seg[3]);
            if (f == items_.end() || f->second.folder) return box_error(res, 404, "not_found");
            if (!if_match_holds(req, f->second)) return box_error(res, 412, "precondition_failed");
            target = &f->second;
            target->versions.push_back({"v" + std::to_string(++next_id_), target->bytes, target->modified});
            ++target->changes;
        }
        target->bytes = parts[1].second;
        target->modified = modified;
        reply_json(res, {{"total_count", 1}, {"entries", json::array({item_json(*target)})}}, 201);
    }

    struct StoredPart {
        std::string id, sha1, bytes;
    };
    struct Session {
        std::string folder, name, file_id;  // file_id: a new version of that file
        int64_t total = 0;
        std::map<int64_t, StoredPart> parts;  // by offset
    };
    json part_json(int64_t offset, const StoredPart& p) const {
        return {{"part_id", p.id}, {"offset", offset}, {"size", p.bytes.size()}, {"sha1", p.sha1}};
    }
    static std::string digest_of(const std::string& bytes) {
        SHA1 h;
        h.update(bytes);
        return "sha=" + base64_encode(h.raw_digest());
    }

    // Under mutex_: the chunked-upload endpoints of upload.box.com.
    void session(const httplib::Request& req, httplib::Response& res) {
        auto seg = raw_segments(req);  // api, 2.0, files, [file id,] upload_sessions[, session id[, what]]
        if (req.method == "POST" && (seg.size() == 4 || seg.size() == 5) && seg.back() == "upload_sessions")
            return open_session(req, res, seg.size() == 5 ? seg[3] : std::string());
        if (seg.size() < 5 || seg[3] != "upload_sessions") return box_error(res, 404, "not_found");
        auto s = sessions_.find(seg[4]);
        if (s == sessions_.end()) return box_error(res, 404, "not_found");
        const std::string what = seg.size() > 5 ? seg[5] : std::string();
        if (req.method == "PUT" && what.empty()) return put_part(req, res, s->second);
        if (req.method == "GET" && what == "parts") {
            if (!limit_within(req, 1000)) return box_error(res, 400, "bad_request");
            const size_t limit = req.has_param("limit") ? std::stoul(req.get_param_value("limit")) : 100;
            const size_t offset = req.has_param("offset") ? std::stoul(req.get_param_value("offset")) : 0;
            json entries = json::array();
            size_t i = 0;
            for (const auto& [at, p] : s->second.parts)
                if (i++ >= offset && entries.size() < limit) entries.push_back(part_json(at, p));
            return reply_json(res, {{"entries", entries},
                                    {"offset", offset},
                                    {"limit", limit},
                                    {"total_count", s->second.parts.size()}});
        }
        if (req.method == "DELETE" && what.empty()) {
            sessions_.erase(s);
            res.status = 204;
            return;
        }
        if (req.method == "POST" && what == "commit") return commit(req, res, s);
        box_error(res, 405, "method_not_allowed");
    }
    void open_session(const httplib::Request& req, httplib::Response& res, const std::string& file_id) {
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.value("file_size", json()).is_number_integer())
            return box_error(res, 400, "missing_file_size");
        Session ss;
        ss.total = body["file_size"].get<int64_t>();
        if (ss.total < min_session_size) return box_error(res, 400, "file_size_too_small");
        if (file_id.empty()) {
            ss.folder = body.value("folder_id", "");
            ss.name = body.value("file_name", "");
            auto p = items_.find(ss.folder);
            if (p == items_.end() || !p->second.folder) return box_error(res, 404, "not_found");
            if (ss.name.empty()) return box_error(res, 400, "missing_file_name");
            if (const Item* old = child(ss.folder, ss.name)) return conflict(res, *old);
        } else {
            auto f = items_.find(file_id);
            if (f == items_.end() || f->second.folder) return box_error(res, 404, "not_found");
            ss.file_id = file_id;
        }
        const std::string id = "S" + std::to_string(++next_id_);
        const std::string base =
            std::string("https://") + kUploadHost + "/api/2.0/files/upload_sessions/" + id;
        sessions_[id] = ss;
        ++sessions_opened;
        reply_json(res,
                   {{"id", id},
                    {"type", "upload_session"},
                    {"part_size", part_size},
                    {"total_parts", (ss.total + part_size - 1) / part_size},
                    {"num_parts_processed", 0},
                    {"session_endpoints",
                     {{"upload_part", base},
                      {"commit", base + "/commit"},
                      {"abort", base},
                      {"list_parts", base + "/parts"},
                      {"status", base}}}},
                   201);
    }
    void put_part(const httplib::Request& req, httplib::Response& res, Session& ss) {
        static const std::regex range(R"(bytes (\d{1,18})-(\d{1,18})/(\d{1,18}))");
        std::smatch m;
        const std::string header = req.get_header_value("Content-Range");
        if (!std::regex_match(header, m, range)) return box_error(res, 400, "bad_request");
        const int64_t first = std::stoll(m[1]), last = std::stoll(m[2]), total = std::stoll(m[3]);
        const int64_t n = last - first + 1;
        const bool final_part = last + 1 == total;
        if (total != ss.total || last < first || last >= total || first % part_size != 0 ||
            n != static_cast<int64_t>(req.body.size()) || n > part_size || (!final_part && n != part_size)) {
            ++parts_refused;
            return box_error(res, 416, "range_not_satisfiable");
        }
        for (const auto& [at, p] : ss.parts)
            if (at <= last && first < at + static_cast<int64_t>(p.bytes.size())) {
                ++parts_refused;
                return box_error(res, 409, "range_overlap");
            }
        if (req.get_header_value("Digest") != digest_of(req.body)) {
            ++parts_refused;
            return box_error(res, 412, "precondition_failed");
        }
        const auto kept = cuts.next(req.body);
        // A part is whole or it is not there: one cut short is dropped.
        if (!kept || kept->size() == req.body.size()) {
            StoredPart p{"P" + std::to_string(++next_id_), sha1_hex(req.body), req.body};
            ss.parts[first] = p;
            if (!kept) return reply_json(res, {{"part", part_json(first, p)}});
        }
        cut_connection(req);
    }
    void commit(const httplib::Request& req, httplib::Response& res,
                std::map<std::string, Session>::iterator s) {
        Session& ss = s->second;
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.value("parts", json()).is_array())
            return box_error(res, 400, "bad_request");
        std::string bytes;
        const json& listed = body["parts"];
        if (listed.size() != ss.parts.size()) return box_error(res, 400, "bad_request");
        size_t i = 0;
        for (const auto& [at, p] : ss.parts) {
            if (listed[i++] != part_json(at, p)) return box_error(res, 400, "bad_request");
            if (at != static_cast<int64_t>(bytes.size())) return box_error(res, 400, "bad_request");
            bytes += p.bytes;
        }
        if (static_cast<int64_t>(bytes.size()) != ss.total) return box_error(res, 400, "bad_request");
        if (req.get_header_value("Digest") != digest_of(bytes))
            return box_error(res, 412, "precondition_failed");
        Item* target = nullptr;
        if (ss.file_id.empty()) {
            if (const Item* old = child(ss.folder, ss.name)) return conflict(res, *old);
            const std::string id = std::to_string(++next_id_);
            target = &items_[id];
            *target = Item{.id = id, .name = ss.name, .parent = ss.folder};
        } else {
            auto f = items_.find(ss.file_id);
            if (f == items_.end()) return box_error(res, 404, "not_found");
            if (!if_match_holds(req, f->second)) return box_error(res, 412, "precondition_failed");
            target = &f->second;
            target->versions.push_back({"v" + std::to_string(++next_id_), target->bytes, target->modified});
            ++target->changes;
        }
        target->bytes = std::move(bytes);
        const json attributes = body.value("attributes", json::object());
        const int64_t modified =
            attributes.is_object() && attributes.contains("content_modified_at")
                ? parse_iso8601_time(attributes["content_modified_at"].get<std::string>())
                : now_seconds();
        target->modified = modified;
        const json answer = {{"total_count", 1}, {"entries", json::array({item_json(*target)})}};
        sessions_.erase(s);
        if (lost_commits > 0) {
            --lost_commits;
            return cut_connection(req);
        }
        reply_json(res, answer, 201);
    }

    FakeServer server_;
    std::string ca_;
    mutable std::mutex mutex_;  // guards everything below
    std::map<std::string, Session> sessions_;
    std::map<std::string, Item> items_;
    std::optional<Upload> last_upload_;

    json user_ = {
        {"type", "user"}, {"id", "11"}, {"space_amount", 10'737'418'240}, {"space_used", 1'048'576}};
    json events_ = {{"entries", json::array()}, {"next_stream_position", 1}};
    std::function<json(int64_t)> listing_override_;
    int next_id_ = 100;
};

// A "box" drive against the fake, with the drive type's preset, short time-outs and quick retries.
inline std::unique_ptr<BoxConnection> fake_box_drive(const FakeBox& fake, Settings extra = {}) {
    auto conn = std::make_unique<BoxConnection>();
    apply_preset(*conn, *find_drive_preset("box"));
    Settings s = {{"type", "box"}, {"username", "me@example.com"}, {"password", fake.oauth.refresh_token}};
    for (auto& [k, v] : extra) s[k] = v;
    conn->set_settings(s);
    quick_test_limits(*conn);
    RetryPolicy quick;
    quick.first_backoff = quick.max_backoff = std::chrono::milliseconds(5);
    quick.jitter = std::chrono::milliseconds(0);
    conn->set_retry_policy(quick);
    conn->finish_setup();
    return conn;
}

}  // namespace orvo::test

#pragma GCC diagnostic pop
