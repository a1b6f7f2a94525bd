// A fake Quillstore service for the tests: a cpp-httplib TLS server on loopback with the test certificate
// (the drive's "host" names it, https://127.0.0.1:<port>; the sign-in reaches the service's fixed address
// through the connect-to seam). It keeps one account in
// memory, a tree of files and folders by path with numeric ids, and answers the REST API v2 calls the backend
// uses: folder listings ("verb=ls"), the activity feed (newest first, paged by an opaque cursor), folder
// creation in batches, form-data uploads (the multipart body parsed by the server), ranged downloads
// ("alt=media"), moves ("op=move") and deletions, behind the OAuth token endpoint of fake_cloud.h
// ("/oauth/token"). Every request is logged; failures can be planned (fake_service.h).
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/helpers.h"
#include "connections/fake_cloud.h"
#include "connections/fake_drive_setup.h"
#include "connections/http/http_test_support.h"
#include "connections/quillstore/quillstore_connection.h"
#include "connections/registry.h"

// Nodes are described by the fields a call names.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvo::test {

// Runs a TLS server on a thread of its own and answers API requests from an in-memory tree, which
// the test thread fills and inspects through the public methods. A request passes the token check,
// then takes the mutex, and serve() picks its handler by method, path and query. Changes go
// through put(), move() or the delete branch, and each of these also appends an activity record,
// so listings and the feed come from the same state. The drive can only be built after start(),
// which picks the port that url() reports.
class FakeQuillstore {
  public:
    using json = nlohmann::json;
    // One entry of the tree, keyed in nodes_ by its absolute path. A folder has no child list: its
    // children are found by path prefix, so an entry's place is its key alone.
    struct Node {
        bool folder = false;
        std::string bytes;
        int64_t mtime = 0;
        int64_t id = 0;
        int64_t seq = 0;  // listing order
    };
    // What one form-data upload carried, kept as received so a test can check the form itself and
    // not just the stored file.
    struct Upload {
        std::string path, name, filename, content_type, attributes;
    };

    // The root goes straight into nodes_ and not through put(), so it has id 0 and no activity
    // record: the first item a test adds is record 0 of the feed.
    explicit FakeQuillstore(const ServersEnv& env) : server_(env.cert.c_str(), env.key.c_str()), ca_(env.ca) {
        nodes_["/"] = Node{.folder = true, .id = 0};
        routes();
    }
    // Stops the server before the members go, since destroying a std::thread that is still
    // joinable ends the process.
    ~FakeQuillstore() { stop(); }
    FakeQuillstore(const FakeQuillstore&) = delete;
    FakeQuillstore& operator=(const FakeQuillstore&) = delete;

    void start() {
        // One request per connection: no worker sits on an idle kept-alive connection when stop()
        // waits for the server to finish.
        server_.set_keep_alive_max_count(1);
        // Binding comes before the thread starts, so the port is known here and url() is valid
        // once start() returns. listen_after_bind() blocks until the server is stopped, which is
        // why it gets its own thread.
        port = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waits at most 200 times 5 ms, one second, for the server to accept requests.
        for (int i = 0; i < 200 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        reroute();
    }
    // Trusts the test CA again (other tests of the binary route elsewhere); the drive names the fake by its
    // loopback address.
    void reroute() const { route({}, ca_); }
    const std::string& ca() const { return ca_; }
    // Can be called again: after the join the thread is no longer joinable, so the destructor's
    // call does nothing when a test has already stopped the fake.
    void stop() {
        if (thread_.joinable()) {
            server_.stop();
            thread_.join();
        }
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port); }

    void add_folder(const std::string& path) {
        std::lock_guard lock(mutex_);
        put(path, Node{.folder = true, .mtime = now_seconds()}, "create");
    }
    // An mtime of 0 stands for the current time. The parent folder is not checked or created, so a
    // test adds it first; otherwise the item reports parent_id 0.
    void add_file(const std::string& path, std::string bytes, int64_t mtime = 0) {
        std::lock_guard lock(mutex_);
        put(path, Node{.bytes = std::move(bytes), .mtime = mtime ? mtime : now_seconds()}, "create");
    }
    // Returns a copy, so the caller can read it after the lock is released, whatever the server
    // thread does next.
    std::optional<Node> at(const std::string& path) const {
        std::lock_guard lock(mutex_);
        auto it = nodes_.find(path);
        return it == nodes_.end() ? std::nullopt : std::optional<Node>(it->second);
    }
    // The marker tells a missing item from an empty file, whose content is "".
    std::string content(const std::string& path) const {
        auto n = at(path);
        return n ? n->bytes : std::string("<missing>");
    }
    // An item listed in the folder as given, whatever its name ("..", "a/b"): the service holds it, nothing
    // else of the fake knows it.
    void add_raw_item(const std::string& folder, json item) {
        std::lock_guard lock(mutex_);
        raw_items_[folder].push_back(std::move(item));
    }
    // An activity record as the service would list it (newest first after the ones before it).
    void add_activity(json record) {
        std::lock_guard lock(mutex_);
        activity_.push_back(std::move(record));
    }
    std::vector<Upload> uploads() const {
        std::lock_guard lock(mutex_);
        return uploads_;
    }

    RequestLog log;
    FailurePlan failures;
    FakeOAuth oauth;
    int port = 0;
    size_t activity_page = 100;  // records per activity reply

  private:
    // The path must start with a slash: "/Docs/a.txt" gives "/Docs", while "/a.txt" and "/" itself
    // both give "/".
    static std::string parent_of(const std::string& path) {
        const size_t slash = path.rfind('/');
        return slash == 0 ? "/" : path.substr(0, slash);
    }
    // Call with mutex_ held.
    void put(const std::string& path, Node n, const std::string& operation) {
        auto old = nodes_.find(path);
        n.id = old != nodes_.end() ? old->second.id : ++next_id_;
        n.seq = ++next_seq_;
        nodes_[path] = n;
        activity_.push_back({{"File", item(path, n)}, {"Operation", operation}});
    }
    // The JSON form shared by listings, activity records and replies. The parent's id is looked up
    // in the tree as it is now, so a record must be built while the parent is still there.
    json item(const std::string& path, const Node& n) const {
        const auto parent = nodes_.find(parent_of(path));
        return {{"name", path == "/" ? "" : path.substr(path.rfind('/') + 1)},
                {"folder", n.folder},
                {"id", n.id},
                {"parent_id", parent == nodes_.end() ? 0 : parent->second.id},
                {"size", n.bytes.size()},
                {"mtime", n.mtime},
                {"path", path},
                {"etag", "e" + std::to_string(n.seq)}};
    }
    static void error(httplib::Response& res, int status, const std::string& message) {
        reply_json(res, {{"error", message}}, status);
    }
    // The path after the prefix segments ("/" for none); nullopt when the request is not under them.
    static std::optional<std::string> path_after(const httplib::Request& req,
                                                 const std::vector<std::string>& prefix) {
        // "/api/v2/files/Docs//README" after the prefix api, v2, files gives "/Docs/README": empty
        // segments are dropped, so doubled or trailing slashes lead to the same node.
        auto seg = raw_segments(req);
        if (seg.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), seg.begin()))
            return std::nullopt;
        std::string p;
        for (size_t i = prefix.size(); i < seg.size(); ++i)
            if (!seg[i].empty()) p += "/" + seg[i];
        return p.empty() ? "/" : p;
    }
    // The direct children, oldest seq first. For "/a" the prefix is "/a/": "/a/b" matches,
    // "/a/b/c" has a further slash and is left out, and "/ab" does not start with it. Tests that
    // depend on listing order get it from the order in which they add items.
    std::vector<std::string> children(const std::string& folder) const {
        std::vector<std::pair<int64_t, std::string>> found;
        const std::string prefix = folder == "/" ? "/" : folder + "/";
        for (const auto& [p, n] : nodes_)
            if (p != "/" && p.starts_with(prefix) && p.find('/', prefix.size()) == std::string::npos)
                found.emplace_back(n.seq, p);
        std::sort(found.begin(), found.end());
        std::vector<std::string> out;
        for (auto& f : found) out.push_back(f.second);
        return out;
    }
    // Removes the item and everything below it. The added slash keeps "/ab" when "/a" is erased.
    // Iterators to erased nodes are invalid afterwards.
    void erase_tree(const std::string& path) {
        for (auto it = nodes_.begin(); it != nodes_.end();)
            it = it->first == path || it->first.starts_with(path + "/") ? nodes_.erase(it) : std::next(it);
    }

    void routes() {
        oauth.install(server_, "/oauth/token", log, failures);
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            // The token is checked before the mutex is taken, so a refused request never touches
            // the tree.
            if (!oauth.authorized(req)) return error(res, 401, "invalid_token");
            // Held for the whole request, so a test thread never sees a change half made. The
            // mutex is not recursive: nothing called from serve() may use at(), add_file() or the
            // other public methods that lock it.
            std::lock_guard lock(mutex_);
            serve(req, res);
        };
        server_.Get("/api/v2/.*", logged(log, failures, handler));
        server_.Post("/api/v2/.*", logged(log, failures, handler));
        server_.Put("/api/v2/.*", logged(log, failures, handler));
        server_.Delete("/api/v2/.*", logged(log, failures, handler));
    }

    void serve(const httplib::Request& req, httplib::Response& res) {
        if (req.method == "GET" && req.path == "/api/v2/activity") return activity(req, res);
        if (req.method == "POST" && req.path == "/api/v2/mkdir_batch") return mkdir_batch(req, res);
        // Downloads, uploads and deletions name the item below files/quillstore, listings and
        // moves directly below files. A path of the first kind matches both prefixes, with plain
        // then starting with "/quillstore", so each branch below has to use its own variable.
        auto stored = path_after(req, {"api", "v2", "files", "quillstore"});
        auto plain = path_after(req, {"api", "v2", "files"});
        if (req.method == "GET" && req.get_param_value("verb") == "ls" && plain) return list(*plain, res);
        if (req.method == "GET" && req.get_param_value("alt") == "media" && stored) {
            auto it = nodes_.find(*stored);
            if (it == nodes_.end() || it->second.folder) return error(res, 404, "no such file");
            return res.set_content(it->second.bytes, "application/octet-stream");
        }
        if (req.method == "PUT" && req.get_param_value("op") == "move" && plain)
            return move(req, *plain, res);
        if (req.method == "POST" && stored) return upload(req, *stored, res);
        if (req.method == "DELETE" && stored) {
            if (*stored == "/" || !nodes_.count(*stored)) return error(res, 404, "no such item");
            // The record is built before the tree is erased, while the node and its parent can
            // still be looked up. Deleting a folder gives one record for the folder and none for
            // its contents.
            const Node gone = nodes_[*stored];
            activity_.push_back({{"File", item(*stored, gone)}, {"Operation", "delete"}});
            erase_tree(*stored);
            return reply_json(res, json::object());
        }
        error(res, 400, "unknown request");
    }

    // Raw items follow the real children as they were given, with no check, so a listing can hold
    // names the tree could not.
    void list(const std::string& path, httplib::Response& res) {
        auto it = nodes_.find(path);
        if (it == nodes_.end() || !it->second.folder) return error(res, 404, "no such folder");
        json contents = json::array();
        for (const auto& p : children(path)) contents.push_back(item(p, nodes_.at(p)));
        for (const auto& raw : raw_items_[path]) contents.push_back(raw);
        reply_json(res, {{"contents", contents}});
    }

    void activity(const httplib::Request& req, httplib::Response& res) {
        const std::string cursor = req.get_param_value("activityCursor");
        size_t from = 0;
        // The cursor is a plain count of records already read, so it must be all digits; a first
        // call has to send "0", not leave it out.
        if (cursor.empty() || cursor.find_first_not_of("0123456789") != std::string::npos)
            return error(res, 400, "bad activityCursor");
        // A cursor past the end is cut to the record count and gives an empty page.
        from = std::min<size_t>(std::stoul(cursor), activity_.size());
        const size_t to = std::min(activity_.size(), from + activity_page);
        json contents = json::array();
        // The page covers records from to to-1, written backwards. With four records and a page of
        // 3, cursor 0 returns records 2, 1, 0 and the new cursor "3"; the next call returns record
        // 3 and "4". Pages thus go forward in time while each page is newest first.
        for (size_t i = to; i > from; --i) contents.push_back(activity_[i - 1]);
        reply_json(res, {{"activityCursor", std::to_string(to)}, {"contents", contents}});
    }

    void mkdir_batch(const httplib::Request& req, httplib::Response& res) {
        // Parsing with exceptions off gives a discarded value for bad JSON, which is no array and
        // so ends in the 400 below.
        const json batch = json::parse(req.body, nullptr, false);
        if (!batch.is_array() || req.get_header_value("Content-Type") != "application/json")
            return error(res, 400, "a JSON array is expected");
        json made = json::array();
        for (const auto& f : batch) {
            if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("parent_id") ||
                !f["parent_id"].is_string() || !f.contains("modified_at") || !f["modified_at"].is_string())
                return error(res, 400, "a folder needs name, parent_id and modified_at");
            // Despite its key, parent_id holds the parent's path here, not its numeric id. The
            // root is special when joining: "/" and "Docs" make "/Docs", not "//Docs".
            const std::string parent = f["parent_id"], name = f["name"];
            auto p = nodes_.find(parent);
            if (p == nodes_.end() || !p->second.folder) return error(res, 404, "no such folder: " + parent);
            const std::string path = (parent == "/" ? "" : parent) + "/" + name;
            if (auto existing = nodes_.find(path); existing != nodes_.end())
                return error(res, 409,
                             existing->second.folder ? "the folder exists" : "a file has that name");
            int64_t mtime = std::stoll(f["modified_at"].get<std::string>());
            // A modified_at of "0" means the folder gets the current time.
            put(path, Node{.folder = true, .mtime = mtime ? mtime : now_seconds()}, "create");
            made.push_back(item(path, nodes_.at(path)));
        }
        reply_json(res, made);
    }

    void upload(const httplib::Request& req, const std::string& path, httplib::Response& res) {
        if (!req.is_multipart_form_data() || !req.has_file("file") || !req.has_file("attributes"))
            return error(res, 400, "a form with file and attributes is expected");
        const auto file = req.get_file_value("file");
        const auto attributes = req.get_file_value("attributes");
        // Recorded before the attributes and the target are checked, so a form that is then
        // refused can still be inspected.
        uploads_.push_back({path, file.name, file.filename, file.content_type, attributes.content});
        const json attrs = json::parse(attributes.content, nullptr, false);
        if (!attrs.is_object() || !attrs.contains("modified_at") || !attrs["modified_at"].is_string())
            return error(res, 400, "bad attributes");
        auto parent = nodes_.find(parent_of(path));
        if (parent == nodes_.end() || !parent->second.folder) return error(res, 404, "no such folder");
        if (auto existing = nodes_.find(path); existing != nodes_.end() && existing->second.folder)
            return error(res, 409, "a folder has that name");
        const int64_t mtime = std::stoll(attrs["modified_at"].get<std::string>());
        // Taken before put(), which adds the node; afterwards every upload would look like a
        // replacement.
        const bool replaced = nodes_.count(path) > 0;
        put(path, Node{.bytes = file.content, .mtime = mtime ? mtime : now_seconds()},
            replaced ? "write" : "create");
        reply_json(res, item(path, nodes_.at(path)));
    }

    // The target is the request's path and the source comes in "srcpath".
    void move(const httplib::Request& req, const std::string& to, httplib::Response& res) {
        const std::string from = req.get_param_value("srcpath");
        auto src = nodes_.find(from);
        if (src == nodes_.end() || from == "/") return error(res, 404, "no such item: " + from);
        auto parent = nodes_.find(parent_of(to));
        if (parent == nodes_.end() || !parent->second.folder) return error(res, 404, "no such folder");
        // Compared with a slash added, so "/a" may become "/ab" but not "/a/b", which would lie
        // inside the tree being moved.
        if (to == from || to.starts_with(from + "/")) return error(res, 409, "cannot move into itself");
        if (auto dst = nodes_.find(to); dst != nodes_.end()) {
            // An existing target is replaced only by an item of its own kind, and a folder only
            // when it is empty. That also rules out a target that contains the source.
            if (dst->second.folder != src->second.folder || (dst->second.folder && !children(to).empty()))
                return error(res, 409, "the target exists");
            erase_tree(to);
        }
        // Collected apart, since adding to nodes_ during the loop could make it visit the new
        // entries too. Moving "/Docs" to "/Old" turns "/Docs/a.txt" into "/Old" plus "/a.txt".
        // Nodes are copied unchanged, so ids, times, etags and listing order survive a move.
        std::map<std::string, Node> moved;
        for (const auto& [p, n] : nodes_)
            if (p == from || p.starts_with(from + "/")) moved[to + p.substr(from.size())] = n;
        erase_tree(from);
        for (auto& [p, n] : moved) nodes_[p] = n;
        activity_.push_back({{"File", item(to, nodes_.at(to))}, {"Operation", "move"}});
        reply_json(res, item(to, nodes_.at(to)));
    }

    httplib::SSLServer server_;
    std::string ca_;
    std::thread thread_;
    mutable std::mutex mutex_;  // guards everything below
    std::map<std::string, Node> nodes_;
    std::vector<json> activity_;
    std::map<std::string, std::vector<json>> raw_items_;  // folder -> items listed as given
    std::vector<Upload> uploads_;
    // Incremented before use: the first item gets id 1, and 0 stays the root's.
    int64_t next_id_ = 0;
    int64_t next_seq_ = 0;
};

// A "quillstore" drive against the fake, with the drive type's preset and short time-outs.
inline std::unique_ptr<QuillstoreConnection> fake_quillstore_drive(const FakeQuillstore& fake,
                                                                   Settings extra = {}) {
    auto conn = std::make_unique<QuillstoreConnection>();
    // The preset goes in before the settings, and the extra settings overwrite the standard ones
    // last, so a test can change any of them, such as "remotePath".
    apply_preset(*conn, *find_drive_preset("quillstore"));
    Settings s = {{"type", "quillstore"},
                  {"username", "me@example.com"},
                  {"password", fake.oauth.refresh_token},
                  {"host", fake.url()}};
    for (auto& [k, v] : extra) s[k] = v;
    settle_for_test(*conn, std::move(s));
    return conn;
}

}  // namespace orvo::test

#pragma GCC diagnostic pop
