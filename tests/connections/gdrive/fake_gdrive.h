// A fake Google Drive for the tests: a cpp-httplib TLS server on loopback with the test certificate, reached
// through the transport's connect-to seam as www.googleapis.com. It keeps one account in memory (files and
// folders by id with their parents, names, types, times, capabilities, trash and "shared with me" marks;
// revisions; shared drives; the storage quota) and answers the Drive v3 calls the backend uses: the root's
// id, file listings by the four query shapes the backend sends (children of a folder; the children of one
// name, which may be several as on Drive; shared with me; every live item; any of them narrowed to some
// names), with the shared-drive parameters checked, the order asked for (Drive's keys only; names without
// regard to case; ignored on demand) and page tokens (its page size is small on demand), metadata and media
// of files and revisions (with ranges), the shared-drive and revision lists, folder creation, multipart
// uploads (new files and new content, the multipart body parsed strictly, 5 MB at most) and resumable
// sessions (chunks in 256 KiB units, status queries, connections dropped on demand), renames and moves by
// PATCH, the trash, the change feed (a start token, then pages of changes) and "about", behind the OAuth
// token endpoint of fake_cloud.h. A "pageSize" over the service's most (1000; 100 for shared drives) is
// refused. Every request is logged; failures can be planned (fake_service.h).
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/helpers.h"
#include "connections/fake_cloud.h"
#include "connections/gdrive/gdrive_connection.h"
#include "connections/http/http_test_support.h"
#include "connections/registry.h"

// Files are described by the fields a test names; the others keep their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvo::test {

class FakeDrive {
  public:
    static constexpr const char* kHost = "www.googleapis.com";
    static constexpr const char* kRootId = "0AMyDriveRoot";

    struct File {
        std::string id, name, mime = "application/octet-stream";
        std::vector<std::string> parents;
        std::string bytes;
        int64_t modified = 0;
        bool trashed = false;
        bool shared_with_me = false;
        nlohmann::json capabilities;  // null: none reported
        std::string web_link;
        std::string head_revision;  // the content's revision: a new one with every new content
    };
    // A revision id no other content of the fake had.
    static std::string new_revision_id() {
        static std::atomic<int64_t> next{0};
        return "0BRev" + std::to_string(++next);
    }
    struct Revision {
        std::string id, modified;  // modified as the service writes it
        nlohmann::json original;   // string, or null when the revision has none
        std::string bytes;
    };

    explicit FakeDrive(const ServersEnv& env) : server_(env), ca_(env.ca) { routes(); }
    ~FakeDrive() { stop(); }
    FakeDrive(const FakeDrive&) = delete;
    FakeDrive& operator=(const FakeDrive&) = delete;

    void start() {
        server_.start();
        route({{kHost, server_.port}}, ca_);
    }
    void stop() { server_.stop(); }

    // Adds a file or folder (mime "application/vnd.google-apps.folder") and answers its id.
    std::string add(File f) {
        std::lock_guard lock(mutex_);
        if (f.id.empty()) f.id = "id" + std::to_string(++next_id_);
        if (!f.modified) f.modified = now_seconds();
        if (f.head_revision.empty()) f.head_revision = new_revision_id();
        for (auto& p : f.parents)
            if (p == "root") p = kRootId;
        files_[f.id] = f;
        changes_.push_back({{"changeType", "file"}, {"fileId", f.id}});
        return f.id;
    }
    std::string add_folder(const std::string& name, const std::string& parent = kRootId) {
        return add({.name = name, .mime = GDriveConnection::kFolderType, .parents = {parent}});
    }
    std::string add_file(const std::string& name, const std::string& parent, std::string bytes,
                         int64_t modified = 0) {
        return add({.name = name, .parents = {parent}, .bytes = std::move(bytes), .modified = modified});
    }
    void add_revision(const std::string& file, Revision r) {
        std::lock_guard lock(mutex_);
        revisions_[file].push_back(std::move(r));
    }
    void add_shared_drive(const std::string& id, const std::string& name) {
        std::lock_guard lock(mutex_);
        drives_.push_back({id, name});
        files_[id] = {.id = id, .name = name, .mime = GDriveConnection::kFolderType};
    }
    std::optional<File> file(const std::string& id) const {
        std::lock_guard lock(mutex_);
        auto it = files_.find(id);
        return it == files_.end() ? std::nullopt : std::optional<File>(it->second);
    }
    // The live (not trashed) item of that name in the folder.
    std::optional<File> child(const std::string& parent, const std::string& name) const {
        std::lock_guard lock(mutex_);
        for (const auto& [id, f] : files_)
            if (!f.trashed && f.name == name &&
                std::find(f.parents.begin(), f.parents.end(), parent) != f.parents.end())
                return f;
        return std::nullopt;
    }
    // The live items of that name in the folder.
    size_t count(const std::string& parent, const std::string& name) const {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const auto& [id, f] : files_)
            n += !f.trashed && f.name == name &&
                 std::find(f.parents.begin(), f.parents.end(), parent) != f.parents.end();
        return n;
    }
    // An item deleted for good, as the trash's emptying does: it leaves a "removed" change.
    void remove_for_good(const std::string& id) {
        std::lock_guard lock(mutex_);
        files_.erase(id);
        changes_.push_back({{"changeType", "file"}, {"fileId", id}, {"removed", true}});
    }
    // A change of a shared drive itself (its name, say), which names no item.
    void change_shared_drive(const std::string& id) {
        std::lock_guard lock(mutex_);
        changes_.push_back({{"changeType", "drive"}, {"driveId", id}, {"drive", {{"id", id}}}});
    }
    void set_about(nlohmann::json about) {
        std::lock_guard lock(mutex_);
        about_ = std::move(about);
    }

    RequestLog log;
    FailurePlan failures;
    FakeOAuth oauth;
    size_t page_size = 1000;             // items per listing page
    bool keeps_order = true;             // false: a listing's "orderBy" is ignored (the items in id order)
    std::function<void()> on_upload;     // runs once an upload's body has arrived, before it is stored
    CutPlan cuts;                        // of content PUTs to sessions
    std::atomic<int> status_queries{0};  // sessions asked where they stand

  private:
    struct Session {
        std::string method;
        std::vector<std::string> seg;  // the path that started it, after /upload/drive/v3
        nlohmann::json meta;
        int64_t total = 0;
        std::string bytes;  // received so far
        std::string file;   // the file's id once every byte arrived
    };
    nlohmann::json file_json(const File& f) const {
        nlohmann::json j = {
            {"kind", "drive#file"},
            {"id", f.id},
            {"name", f.name},
            {"mimeType", f.mime},
            {"parents", f.parents},
            {"trashed", f.trashed},
            {"modifiedTime", format_iso8601(f.modified)},
            {"webViewLink", f.web_link.empty() ? "https://drive.google.com/open?id=" + f.id : f.web_link}};
        if (f.mime.find("vnd.google-apps") == std::string::npos) {
            j["size"] = std::to_string(f.bytes.size());
            j["headRevisionId"] = f.head_revision;  // files with binary content only, as on the service
        }
        if (!f.capabilities.is_null()) j["capabilities"] = f.capabilities;
        return j;
    }
    // A "pageSize" outside 1..most is refused, as the service does (400); true when it was.
    static bool page_size_refused(const httplib::Request& req, httplib::Response& res, size_t most) {
        if (!req.has_param("pageSize")) return false;
        const std::string v = req.get_param_value("pageSize");
        const bool good = !v.empty() && v.size() <= 6 &&
                          v.find_first_not_of("0123456789") == std::string::npos && std::stoul(v) >= 1 &&
                          std::stoul(v) <= most;
        if (!good)
            reply_error(res, 400,
                        "Invalid value '" + v + "'. Values must be within the range: [1, " +
                            std::to_string(most) + "]");
        return !good;
    }
    // One page of all; most is the largest "pageSize" the service takes for this list.
    template <class T>
    static void page_reply(httplib::Response& res, const httplib::Request& req, const std::vector<T>& all,
                           const char* key, size_t page_size, size_t most) {
        if (page_size_refused(req, res, most)) return;
        size_t size = page_size;
        if (req.has_param("pageSize"))
            size = std::min<size_t>(size, std::stoul(req.get_param_value("pageSize")));
        auto [page, next] = page_of(all, req.get_param_value("pageToken"), size);
        nlohmann::json reply = {{key, page}};
        if (!next.empty()) reply["nextPageToken"] = next;
        reply_json(res, reply);
    }

    void routes() {
        oauth.install(server_.server, "/oauth2/v4/token", log, failures);
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            if (!oauth.authorized(req)) return reply_error(res, 401, "Invalid Credentials");
            std::lock_guard lock(mutex_);
            serve(req, res);
        };
        server_.server.Get(R"(/drive/.*)", logged(log, failures, handler));
        server_.server.Post(R"(/(upload/)?drive/.*)", logged(log, failures, handler));
        server_.server.Patch(R"(/(upload/)?drive/.*)", logged(log, failures, handler));
        server_.server.Put(R"(/upload/drive/v3/files)",
                           logged(log, failures, [this](const httplib::Request& req, httplib::Response& res) {
                               std::lock_guard lock(mutex_);
                               session_put(req, res);
                           }));
    }

    void serve(const httplib::Request& req, httplib::Response& res) {
        auto seg = raw_segments(req);
        if (seg == std::vector<std::string>{"drive", "v2", "changes", "startPageToken"})
            return reply_json(res, {{"kind", "drive#startPageToken"},
                                    {"startPageToken", "t" + std::to_string(changes_.size())}});
        if (seg == std::vector<std::string>{"drive", "v3", "changes"}) return list_changes(req, res);
        const bool upload = !seg.empty() && seg[0] == "upload";
        if (upload) seg.erase(seg.begin());
        if (seg.size() < 2 || seg[0] != "drive" || seg[1] != "v3") return reply_error(res, 404, "Not Found");
        seg.erase(seg.begin(), seg.begin() + 2);
        if (upload) return upload_file(req, res, seg);
        if (seg == std::vector<std::string>{"about"}) return reply_json(res, about_);
        if (seg == std::vector<std::string>{"teamdrives"}) {
            std::vector<nlohmann::json> all;
            for (const auto& [id, name] : drives_)
                all.push_back({{"kind", "drive#teamDrive"}, {"id", id}, {"name", name}});
            return page_reply(res, req, all, "teamDrives", page_size, 100);
        }
        if (seg.empty() || seg[0] != "files") return reply_error(res, 404, "Not Found");
        if (seg.size() == 1 && req.method == "GET") return list_files(req, res);
        if (seg.size() == 1 && req.method == "POST") return make_folder(req, res);
        if (seg.size() < 2) return reply_error(res, 404, "Not Found");
        const std::string id = seg[1] == "root" ? kRootId : seg[1];
        if (id == kRootId && seg.size() == 2 && req.method == "GET")
            return reply_json(res, {{"kind", "drive#file"},
                                    {"id", kRootId},
                                    {"name", "My Drive"},
                                    {"mimeType", GDriveConnection::kFolderType}});
        auto it = files_.find(id);
        if (it == files_.end()) return reply_error(res, 404, "File not found: " + id);
        File& f = it->second;
        if (seg.size() >= 3 && seg[2] == "revisions") {
            auto& revs = revisions_[id];
            if (seg.size() == 3) {
                std::vector<nlohmann::json> all;
                for (const auto& r : revs) {
                    nlohmann::json j = {{"kind", "drive#revision"},
                                        {"id", r.id},
                                        {"modifiedTime", r.modified},
                                        {"size", std::to_string(r.bytes.size())}};
                    if (!r.original.is_null()) j["originalFilename"] = r.original;
                    all.push_back(j);
                }
                return page_reply(res, req, all, "revisions", page_size, 1000);
            }
            for (const auto& r : revs)
                if (r.id == seg[3] && req.get_param_value("alt") == "media")
                    return res.set_content(r.bytes, "application/octet-stream");
            return reply_error(res, 404, "Revision not found");
        }
        if (seg.size() != 2) return reply_error(res, 404, "Not Found");
        if (req.method == "PATCH") return patch_file(req, res, f);
        if (req.get_param_value("alt") == "media") {
            if (f.mime.find("vnd.google-apps") != std::string::npos)
                return reply_error(res, 403, "Only files with binary content can be downloaded");
            return res.set_content(f.bytes, "application/octet-stream");
        }
        reply_json(res, file_json(f));
    }

    // The changes from a token on, page_size of them a page; a change names its file as it is now.
    void list_changes(const httplib::Request& req, httplib::Response& res) {
        if (page_size_refused(req, res, 1000)) return;
        const std::string token = req.get_param_value("pageToken");
        if (token.size() < 2 || token[0] != 't' ||
            token.find_first_not_of("0123456789", 1) != std::string::npos ||
            std::stoul(token.substr(1)) > changes_.size())
            return reply_error(res, 400, "Invalid Value: pageToken");
        const size_t from = std::stoul(token.substr(1)), to = std::min(changes_.size(), from + page_size);
        nlohmann::json page = nlohmann::json::array();
        for (size_t i = from; i < to; ++i) {
            nlohmann::json c = changes_[i];
            c["kind"] = "drive#change";
            if (c["changeType"] == "file" && !c.contains("removed")) {
                auto f = files_.find(c["fileId"].get<std::string>());
                c["removed"] = f == files_.end();
                if (f != files_.end()) c["file"] = file_json(f->second);
            }
            page.push_back(c);
        }
        nlohmann::json reply = {{"kind", "drive#changeList"}, {"changes", page}};
        if (to < changes_.size())
            reply["nextPageToken"] = "t" + std::to_string(to);
        else
            reply["newStartPageToken"] = "t" + std::to_string(to);
        reply_json(res, reply);
    }

    void list_files(const httplib::Request& req, httplib::Response& res) {
        static const std::regex children(R"(^'([^']+)' in parents and trashed = false$)");
        static const std::regex shared(
            R"(^sharedWithMe = true and trashed = false and not '([^']+)' in parents$)");
        static const std::regex named(
            R"(^name = '((?:[^'\\]|\\.)*)' and '([^']+)' in parents and trashed = false$)");
        std::string q = req.get_param_value("q");
        // A query may end in names to keep: " and (name = 'a' or name = 'b' ...)".
        std::optional<std::set<std::string>> only;
        static const std::regex names_tail(
            R"(^(.*) and \((name = '(?:[^'\\]|\\.)*'(?: or name = '(?:[^'\\]|\\.)*')*)\)$)");
        std::smatch m;
        if (std::regex_match(q, m, names_tail)) {
            only.emplace();
            const std::string list = m[2];
            static const std::regex one(R"(name = '((?:[^'\\]|\\.)*)')");
            for (std::sregex_iterator it(list.begin(), list.end(), one), end; it != end; ++it)
                only->insert(unquoted((*it)[1]));
            q = m[1];
        }
        if (req.has_param("teamDriveId") && (req.get_param_value("corpora") != "teamDrive" ||
                                             req.get_param_value("includeTeamDriveItems") != "true"))
            return reply_error(res, 400, "teamDriveId needs corpora=teamDrive and includeTeamDriveItems");
        std::vector<nlohmann::json> all;
        if (std::regex_match(q, m, children)) {
            std::string parent = m[1];
            if (parent == "root") parent = kRootId;
            if (!files_.count(parent) && parent != kRootId)
                return reply_error(res, 404, "File not found: " + parent);
            for (const auto& [id, f] : files_)
                if (!f.trashed && std::find(f.parents.begin(), f.parents.end(), parent) != f.parents.end())
                    all.push_back(file_json(f));
        } else if (std::regex_match(q, m, named)) {
            const std::string name = unquoted(m[1]);
            std::string parent = m[2];
            if (parent == "root") parent = kRootId;
            for (const auto& [id, f] : files_)
                if (!f.trashed && f.name == name &&
                    std::find(f.parents.begin(), f.parents.end(), parent) != f.parents.end())
                    all.push_back(file_json(f));
        } else if (q == "trashed = false") {
            for (const auto& [id, f] : files_)
                if (!f.trashed) all.push_back(file_json(f));
        } else if (std::regex_match(q, m, shared)) {
            std::string root = m[1];
            if (root == "root") root = kRootId;
            for (const auto& [id, f] : files_)
                if (!f.trashed && f.shared_with_me &&
                    std::find(f.parents.begin(), f.parents.end(), root) == f.parents.end())
                    all.push_back(file_json(f));
        } else {
            return reply_error(res, 400, "Invalid Value: q");
        }
        if (only) std::erase_if(all, [&](const nlohmann::json& f) { return !only->count(f["name"]); });
        if (!ordered(req, res, all)) return;
        page_reply(res, req, all, "files", page_size, 1000);
    }

    static std::string unquoted(const std::string& quoted) {
        std::string text;
        for (size_t i = 0; i < quoted.size(); ++i) text += quoted[i] == '\\' ? quoted[++i] : quoted[i];
        return text;
    }

    // Sorts the items by the request's "orderBy" as Drive reads it: keys of Drive's list, comma-separated,
    // each ascending or followed by " desc"; anything else is refused (400, and false). Names compare as on
    // Drive, without regard to case. Keys this account keeps no value for (createdTime, starred...) leave
    // the order as it was. Without keeps_order the items stay in id order, as Drive leaves them in accounts
    // of about a million files.
    bool ordered(const httplib::Request& req, httplib::Response& res,
                 std::vector<nlohmann::json>& all) const {
        if (!req.has_param("orderBy")) return true;
        static const std::set<std::string> keys = {
            "createdTime",    "folder",  "modifiedByMeTime", "modifiedTime", "name",          "name_natural",
            "quotaBytesUsed", "recency", "sharedWithMeTime", "starred",      "viewedByMeTime"};
        std::vector<std::pair<std::string, bool>> order;  // key, descending
        std::string spec = req.get_param_value("orderBy");
        for (size_t start = 0; start <= spec.size();) {
            size_t comma = spec.find(',', start);
            if (comma == std::string::npos) comma = spec.size();
            std::string item = spec.substr(start, comma - start);
            while (!item.empty() && item.front() == ' ') item.erase(0, 1);
            const bool desc = item.size() > 5 && item.compare(item.size() - 5, 5, " desc") == 0;
            if (desc) item.resize(item.size() - 5);
            if (!keys.count(item)) {
                reply_error(res, 400, "Invalid Value: orderBy");
                return false;
            }
            order.emplace_back(item, desc);
            start = comma + 1;
        }
        if (!keeps_order) return true;
        auto folded = [](std::string s) {
            for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s;
        };
        std::stable_sort(all.begin(), all.end(), [&](const nlohmann::json& a, const nlohmann::json& b) {
            for (const auto& [key, desc] : order) {
                std::string x, y;
                if (key == "name" || key == "name_natural") {
                    x = folded(a["name"]), y = folded(b["name"]);
                } else if (key == "modifiedTime") {
                    x = a["modifiedTime"], y = b["modifiedTime"];
                } else if (key == "folder") {
                    x = a["mimeType"] == GDriveConnection::kFolderType ? "0" : "1";
                    y = b["mimeType"] == GDriveConnection::kFolderType ? "0" : "1";
                }
                if (x != y) return desc ? y < x : x < y;
            }
            return false;
        });
        return true;
    }

    bool parent_exists(const std::string& id) const { return id == kRootId || files_.count(id); }

    void make_folder(const httplib::Request& req, httplib::Response& res) {
        auto meta = nlohmann::json::parse(req.body, nullptr, false);
        if (!meta.is_object() || !meta.contains("name") || !meta.contains("parents") ||
            !meta["parents"].is_array() || meta["parents"].size() != 1)
            return reply_error(res, 400, "Bad metadata");
        File f;
        f.id = "id" + std::to_string(++next_id_);
        f.name = meta["name"];
        f.mime = meta.value("mimeType", "application/octet-stream");
        std::string parent = meta["parents"][0];
        if (parent == "root") parent = kRootId;
        if (!parent_exists(parent)) return reply_error(res, 404, "File not found: " + parent);
        f.parents = {parent};
        f.modified = meta.contains("modifiedTime")
                         ? parse_iso8601_time(meta["modifiedTime"].get<std::string>())
                         : now_seconds();
        files_[f.id] = f;
        touch(f.id);
        reply_json(res, file_json(f));
    }

    void touch(const std::string& id) { changes_.push_back({{"changeType", "file"}, {"fileId", id}}); }

    void patch_file(const httplib::Request& req, httplib::Response& res, File& f) {
        auto meta = nlohmann::json::parse(req.body, nullptr, false);
        if (!meta.is_object()) return reply_error(res, 400, "Bad body");
        if (req.has_param("addParents") || req.has_param("removeParents")) {
            const std::string add = req.get_param_value("addParents"),
                              remove = req.get_param_value("removeParents");
            if (std::find(f.parents.begin(), f.parents.end(), remove) == f.parents.end() ||
                !parent_exists(add))
                return reply_error(res, 404, "File not found");
            std::erase(f.parents, remove);
            f.parents.push_back(add);
        }
        if (meta.contains("name")) f.name = meta["name"];
        if (meta.contains("trashed")) f.trashed = meta["trashed"];
        touch(f.id);
        reply_json(res, file_json(f));
    }

    // The file an upload writes: a new one in the metadata's parent (POST), or the one the path names
    // (PATCH); null when the request is refused (the answer is set).
    File* upload_target(const std::string& method, const std::vector<std::string>& seg,
                        const nlohmann::json& meta, httplib::Response& res) {
        if (method == "POST" && seg == std::vector<std::string>{"files"}) {
            if (!meta.contains("parents") || meta["parents"].size() != 1) {
                reply_error(res, 400, "No parent");
                return nullptr;
            }
            std::string parent = meta["parents"][0];
            if (parent == "root") parent = kRootId;
            if (!parent_exists(parent)) {
                reply_error(res, 404, "File not found: " + parent);
                return nullptr;
            }
            const std::string id = "id" + std::to_string(++next_id_);
            File* f = &files_[id];
            f->id = id;
            f->parents = {parent};
            return f;
        }
        if (method == "PATCH" && seg.size() == 2 && seg[0] == "files") {
            auto it = files_.find(seg[1]);
            if (it == files_.end()) {
                reply_error(res, 404, "File not found: " + seg[1]);
                return nullptr;
            }
            if (meta.contains("parents")) {
                reply_error(res, 403, "parents cannot be set by an update");
                return nullptr;
            }
            return &it->second;
        }
        reply_error(res, 404, "Not Found");
        return nullptr;
    }
    static void store(File& f, const nlohmann::json& meta, std::string bytes) {
        if (meta.contains("name")) f.name = meta["name"];
        f.mime = meta.value("mimeType", "application/octet-stream");
        f.modified = meta.contains("modifiedTime")
                         ? parse_iso8601_time(meta["modifiedTime"].get<std::string>())
                         : now_seconds();
        f.bytes = std::move(bytes);
        f.head_revision = new_revision_id();
    }

    void upload_file(const httplib::Request& req, httplib::Response& res,
                     const std::vector<std::string>& seg) {
        if (req.get_param_value("uploadType") == "resumable") return start_session(req, res, seg);
        if (req.get_param_value("uploadType") != "multipart") return reply_error(res, 400, "Bad uploadType");
        if (on_upload) on_upload();
        const std::string ct = req.get_header_value("Content-Type");
        const std::string boundary = multipart_boundary(ct);
        auto parts = parse_multipart(req.body, boundary);
        // As RFC 2046 writes it: CRLF line ends, and a media part that names its type.
        const bool crlf = req.body.rfind("--" + boundary + "\r\n", 0) == 0;
        if (ct.rfind("multipart/related", 0) != 0 || !parts || parts->size() != 2 || !crlf ||
            (*parts)[1].headers.empty() || (*parts)[1].headers[0].rfind("Content-Type: ", 0) != 0)
            return reply_error(res, 400, "Bad multipart body");
        // Multipart uploads are for files of 5 MB or less; larger ones go through a resumable session.
        if ((*parts)[1].body.size() > kMultipartLimit)
            return reply_error(res, 413, "Request Entity Too Large");
        auto meta = nlohmann::json::parse((*parts)[0].body, nullptr, false);
        if (!meta.is_object()) return reply_error(res, 400, "Bad metadata");
        File* f = upload_target(req.method, seg, meta, res);
        if (!f) return;
        store(*f, meta, (*parts)[1].body);
        touch(f->id);
        reply_json(res, file_json(*f));
    }

    // A resumable session: the metadata and the content's length now, the content later by PUTs to the
    // session's address (Location). Nothing is checked against the account until the last byte arrives.
    void start_session(const httplib::Request& req, httplib::Response& res,
                       const std::vector<std::string>& seg) {
        auto meta = nlohmann::json::parse(req.body, nullptr, false);
        if (!meta.is_object()) return reply_error(res, 400, "Bad metadata");
        const std::string length = req.get_header_value("X-Upload-Content-Length");
        if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos)
            return reply_error(res, 400, "X-Upload-Content-Length is required");
        Session session{req.method, seg, meta, std::stoll(length), {}, {}};
        const std::string sid = "session" + std::to_string(++next_id_);
        sessions_[sid] = std::move(session);
        res.set_header("Location", std::string("https://") + kHost +
                                       "/upload/drive/v3/files?uploadType=resumable&upload_id=" + sid);
        reply_json(res, nlohmann::json::object());
    }

    // A PUT to a session: "Content-Range: bytes */total" with no body asks how far it is; "bytes a-b/total"
    // brings bytes a to b. Bytes the session holds may come again (they must be the same) and are not
    // stored twice; a range that starts past them, or a chunk other than the last that is not a multiple
    // of 256 KiB, is refused. A session that has all its bytes answers with the file, each time it is asked.
    void session_put(const httplib::Request& req, httplib::Response& res) {
        auto it = sessions_.find(req.get_param_value("upload_id"));
        if (it == sessions_.end()) return reply_error(res, 404, "No such upload session");
        Session& s = it->second;
        if (!s.file.empty()) return reply_json(res, file_json(files_.at(s.file)));
        static const std::regex status(R"(^bytes \*/(\d+)$)"), range(R"(^bytes (\d+)-(\d+)/(\d+)$)");
        const std::string cr = req.get_header_value("Content-Range");
        std::smatch m;
        if (std::regex_match(cr, m, status)) {
            if (!req.body.empty() || std::stoll(m[1]) != s.total)
                return reply_error(res, 400, "Bad status query");
            ++status_queries;
            return reply_incomplete(res, s);
        }
        if (!std::regex_match(cr, m, range)) return reply_error(res, 400, "Bad Content-Range");
        const int64_t a = std::stoll(m[1]), b = std::stoll(m[2]), total = std::stoll(m[3]);
        const auto held = static_cast<int64_t>(s.bytes.size());
        if (total != s.total || b < a || b >= total || b - a + 1 != static_cast<int64_t>(req.body.size()))
            return reply_error(res, 400, "Content-Range does not match the body");
        if (a > held)
            return reply_error(res, 400,
                               "The upload offset is " + std::to_string(a) + " bytes, past the " +
                                   std::to_string(held) + " bytes uploaded");
        if (b + 1 < total && req.body.size() % kChunkUnit != 0)
            return reply_error(res, 400, "A chunk must be a multiple of 256 KiB");
        const int64_t overlap = std::min(held, b + 1) - a;
        if (s.bytes.compare(static_cast<size_t>(a), static_cast<size_t>(overlap), req.body, 0,
                            static_cast<size_t>(overlap)) != 0)
            return reply_error(res, 400, "Bytes sent again differ from those received");
        const std::string more = req.body.substr(static_cast<size_t>(overlap));
        const auto kept = cuts.next(more);
        const bool cut = kept.has_value();
        s.bytes += kept.value_or(more);
        if (static_cast<int64_t>(s.bytes.size()) == s.total) {
            httplib::Response refused;
            File* f = upload_target(s.method, s.seg, s.meta, refused);
            if (!f) {
                sessions_.erase(it);
                res = refused;
                return;
            }
            store(*f, s.meta, s.bytes);
            touch(f->id);
            s.file = f->id;
        }
        if (cut) return cut_connection(req);
        if (!s.file.empty()) return reply_json(res, file_json(files_.at(s.file)));
        reply_incomplete(res, s);
    }
    static void reply_incomplete(httplib::Response& res, const Session& s) {
        if (!s.file.empty()) return;
        res.status = 308;
        if (!s.bytes.empty()) res.set_header("Range", "bytes=0-" + std::to_string(s.bytes.size() - 1));
    }

    static constexpr size_t kMultipartLimit = 5 * 1024 * 1024;
    static constexpr size_t kChunkUnit = 256 * 1024;

    FakeServer server_;
    std::string ca_;
    std::map<std::string, Session> sessions_;
    std::vector<nlohmann::json> changes_;  // the change feed; a page token is "t" and an index into it
    mutable std::mutex mutex_;             // guards everything below
    std::map<std::string, File> files_;
    std::map<std::string, std::vector<Revision>> revisions_;
    std::vector<std::pair<std::string, std::string>> drives_;
    nlohmann::json about_ = {{"kind", "drive#about"},
                             {"storageQuota", {{"limit", "16106127360"}, {"usage", "1073741824"}}}};
    int next_id_ = 0;
};

// A "gdrive" drive against the fake, with the drive type's preset and short time-outs.
inline std::unique_ptr<GDriveConnection> fake_gdrive_drive(const FakeDrive& fake, Settings extra = {}) {
    auto conn = std::make_unique<GDriveConnection>();
    apply_preset(*conn, *find_drive_preset("gdrive"));
    Settings s = {{"type", "gdrive"}, {"username", "me@example.com"}, {"password", fake.oauth.refresh_token}};
    for (auto& [k, v] : extra) s[k] = v;
    conn->set_settings(s);
    quick_test_limits(*conn);
    RetryPolicy quick = conn->retry_policy();  // the tries of the daemon, the waits of a test
    quick.first_backoff = quick.max_backoff = quick.jitter = std::chrono::milliseconds(10);
    conn->set_retry_policy(quick);
    conn->resumable_pause = std::chrono::milliseconds(1);
    conn->finish_setup();
    return conn;
}

}  // namespace orvo::test

#pragma GCC diagnostic pop
