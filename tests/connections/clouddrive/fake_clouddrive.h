// A fake Amazon Cloud Drive for the tests: a cpp-httplib TLS server on loopback with the test certificate.
// The account endpoint (drive.amazonaws.com) and the token endpoint (api.amazon.com) are reached through the
// transport's connect-to seam; the endpoint lookup answers loopback URLs for metadata and content, so
// everything after it goes to 127.0.0.1 directly. It keeps one account in memory (nodes by id with their
// parents, kinds, times, properties, content and trash marks) and answers the v1 calls the backend uses:
// the endpoint lookup, the root query ("filters=isRoot:true"), children in pages ("startToken", "count",
// "nextToken"; small pages on demand), folder creation, form-data uploads (new nodes, new content; the body
// parsed by the server), content with ranges, renames and moves by PATCH, the trash and the quota, behind
// the OAuth token endpoint of fake_cloud.h. Every request is logged; failures can be planned.
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/case_fold.h"
#include "common/helpers.h"
#include "connections/clouddrive/clouddrive_connection.h"
#include "connections/fake_cloud.h"
#include "connections/fake_drive_setup.h"
#include "connections/http/http_test_support.h"
#include "connections/registry.h"

// Nodes are described by the fields a test names.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvo::test {

// Answers Cloud Drive requests from a map of nodes. A request passes the token check, then takes
// mutex_ for its whole run, and serve() hands it by host and path to metadata() or content(),
// whose helpers read and change the nodes in place. Tests work on the same map through the public
// methods, which take mutex_ themselves and hand out copies, so code running inside a request must
// not call them. The paging switches and quota numbers are not guarded by the mutex, so tests set
// them between requests.
class FakeCloudDrive {
  public:
    using json = nlohmann::json;
    // Both names are routed to the fake's port by start(); serve() also tells the endpoint lookup
    // by this one.
    static constexpr const char* kAccountHost = "drive.amazonaws.com";
    static constexpr const char* kTokenHost = "api.amazon.com";
    // Fixed, so that tests can name the root without asking for it.
    static constexpr const char* kRootId = "root-node-0";

    // One file or folder. add_file relies on the default kind, add_folder overrides it.
    struct Node {
        std::string id, name, kind = "FILE";
        // A list, as in the service's JSON, though the request handlers accept exactly one. The
        // root has none.
        std::vector<std::string> parents;
        std::string bytes;
        std::string modified;  // as the service writes it
        json properties;       // null: none
        bool trashed = false;
        int64_t version = 1;  // of the content: a new one with every upload
    };
    // One form upload as the server parsed it; metadata is the raw JSON text, so tests can compare
    // what was really sent.
    struct Upload {
        std::string method, metadata, filename, content_type;
    };

    // The root is created without a parent, so it does not turn up among any folder's children.
    explicit FakeCloudDrive(const ServersEnv& env) : server_(env), ca_(env.ca) {
        nodes_[kRootId] =
            Node{.id = kRootId, .name = "", .kind = "FOLDER", .modified = "2020-01-01T00:00:00.000Z"};
        routes();
    }
    // The server has to stop before the members go: nodes_ and mutex_ are declared after server_
    // and so destroyed first, while a running handler would still use them. After a test's own
    // stop() this is a second call.
    ~FakeCloudDrive() { stop(); }
    // The handlers capture this, so a copy or a moved object would leave them pointing at the
    // wrong one.
    FakeCloudDrive(const FakeCloudDrive&) = delete;
    FakeCloudDrive& operator=(const FakeCloudDrive&) = delete;

    // The server starts first because the routes need its port.
    void start() {
        server_.start();
        route({{kAccountHost, server_.port}, {kTokenHost, server_.port}}, ca_);
    }
    void stop() { server_.stop(); }
    // Names loopback directly, so requests built on the looked-up URLs need no routing.
    std::string base() const { return "https://127.0.0.1:" + std::to_string(server_.port); }

    // Stores the node without any checks: an unknown parent or a name already taken is accepted,
    // and an id already in use is overwritten. Without an id the first node becomes "node-1";
    // without a time it gets the current one.
    std::string add(Node n) {
        std::lock_guard lock(mutex_);
        if (n.id.empty()) n.id = "node-" + std::to_string(++next_id_);
        if (n.modified.empty()) n.modified = format_iso8601(now_seconds());
        nodes_[n.id] = n;
        return n.id;
    }
    std::string add_folder(const std::string& name, const std::string& parent = kRootId) {
        return add({.name = name, .kind = "FOLDER", .parents = {parent}});
    }
    std::string add_file(const std::string& name, const std::string& parent, std::string bytes) {
        return add({.name = name, .parents = {parent}, .bytes = std::move(bytes)});
    }
    // Returns a copy, which stays valid after the lock is released but does not follow later
    // changes. Trashed nodes are returned too.
    std::optional<Node> node(const std::string& id) const {
        std::lock_guard lock(mutex_);
        auto it = nodes_.find(id);
        return it == nodes_.end() ? std::nullopt : std::optional<Node>(it->second);
    }
    // The live node of that name in the folder (names compared without their case, as the service does).
    std::optional<Node> child(const std::string& parent, const std::string& name) const {
        std::lock_guard lock(mutex_);
        // Folded once here, then compared with each node's folded name: "Notes.TXT" finds
        // "notes.txt".
        const std::string key = fold_case(name);
        for (const auto& [id, n] : nodes_)
            if (!n.trashed && fold_case(n.name) == key && has_parent(n, parent)) return n;
        return std::nullopt;
    }
    std::vector<Upload> uploads() const {
        std::lock_guard lock(mutex_);
        return uploads_;
    }

    // log and failures are handed to the wrapper around every route, the token endpoint included.
    RequestLog log;
    FailurePlan failures;
    // Issues and checks the tokens; its refresh token serves as the password of the test drives.
    FakeOAuth oauth;
    // The most children one page holds; a small value forces a listing over several pages.
    size_t page_size = 200;
    bool token_on_last_page = false;  // the last page names a next token all the same
    bool endless_pages = false;       // every page is empty, names no count and a token never seen before
    // In bytes: 100 GiB in total with 60 GiB free. LL is needed because the shifted values do not
    // fit in 32 bits.
    int64_t quota = 100LL << 30, available = 60LL << 30;

  private:
    static bool has_parent(const Node& n, const std::string& parent) {
        return std::find(n.parents.begin(), n.parents.end(), parent) != n.parents.end();
    }
    // The form in which a node leaves the fake, in listings as well as in replies to changes.
    // Properties are left out when none were stored.
    json node_json(const Node& n) const {
        json j = {{"id", n.id},
                  {"name", n.name},
                  {"kind", n.kind},
                  {"parents", n.parents},
                  {"modifiedDate", n.modified},
                  {"status", n.trashed ? "TRASH" : "AVAILABLE"}};
        if (!n.properties.is_null()) j["properties"] = n.properties;
        // Only files carry a size. The size is derived from the stored bytes, so it cannot drift
        // from the content, while md5 is only a filler.
        if (n.kind == "FILE")
            j["contentProperties"] = {{"size", n.bytes.size()}, {"md5", "-"}, {"version", n.version}};
        return j;
    }
    static void error(httplib::Response& res, int status, const std::string& code,
                      const std::string& message) {
        reply_json(res, {{"code", code}, {"message", message}}, status);
    }
    // Call with mutex_ held: the live node of that name in the folder, other than except. The service keeps
    // one node per name whatever its case.
    Node* named(const std::string& parent, const std::string& name, const std::string& except = {}) {
        // The pointer leads into nodes_ and may be used only while the lock is held. except lets a
        // node keep its own name: renaming a.txt to A.txt does not collide with itself.
        const std::string key = fold_case(name);
        for (auto& [id, n] : nodes_)
            if (!n.trashed && fold_case(n.name) == key && id != except && has_parent(n, parent)) return &n;
        return nullptr;
    }
    // The test for a usable parent: an unknown id, a trashed folder and a file all fail it.
    bool live_folder(const std::string& id) const {
        auto it = nodes_.find(id);
        return it != nodes_.end() && !it->second.trashed && it->second.kind == "FOLDER";
    }
    // Trashed children do not count, so a folder whose files are all in the trash is empty.
    bool has_children(const std::string& id) const {
        for (const auto& [cid, n] : nodes_)
            if (!n.trashed && has_parent(n, id)) return true;
        return false;
    }

    // Registers the token endpoint first, and the POST pattern is limited to the two API prefixes,
    // so token requests do not end up in the handler that demands a token.
    void routes() {
        oauth.install(server_.server, "/auth/o2/token", log, failures);
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            // Checked before the lock is taken and before any node is looked at: a request with a
            // bad token gets 401 whether or not its target exists.
            if (!oauth.authorized(req)) return error(res, 401, "UNAUTHORIZED", "Token has expired");
            // Held for the whole request, so a check such as "is the name free" and the change
            // after it cannot be split by another request.
            std::lock_guard lock(mutex_);
            serve(req, res);
        };
        server_.server.Get("/.*", logged(log, failures, handler));
        server_.server.Post("/(drive|cdproxy)/.*", logged(log, failures, handler));
        server_.server.Put("/.*", logged(log, failures, handler));
        server_.server.Patch("/.*", logged(log, failures, handler));
    }

    void serve(const httplib::Request& req, httplib::Response& res) {
        // Only the start is compared, since a Host header may carry a port after the name.
        const std::string host = req.get_header_value("Host");
        auto seg = raw_segments(req);
        if (host.rfind(kAccountHost, 0) == 0) {
            if (req.path != "/drive/v1/account/endpoint") return error(res, 404, "NOT_FOUND", "no such call");
            // From here on the client uses these URLs, so its later requests arrive with the
            // loopback host and skip this branch.
            return reply_json(res, {{"customerExists", true},
                                    {"contentUrl", base() + "/cdproxy/"},
                                    {"metadataUrl", base() + "/drive/v1/"}});
        }
        // At least three segments are required so that the rest is not empty and metadata() can
        // read seg[0]. /drive/v1/nodes/n1/children is passed on as nodes, n1, children.
        if (seg.size() >= 3 && seg[0] == "drive" && seg[1] == "v1")
            return metadata(req, res, {seg.begin() + 2, seg.end()});
        // For the same reason two segments are needed here: /cdproxy/nodes is passed on as nodes.
        if (seg.size() >= 2 && seg[0] == "cdproxy") return content(req, res, {seg.begin() + 1, seg.end()});
        error(res, 404, "NOT_FOUND", "no such call");
    }

    void metadata(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& seg) {
        if (seg == std::vector<std::string>{"account", "quota"})
            return reply_json(
                res,
                {{"quota", quota}, {"available", available}, {"lastCalculated", "2024-01-01T00:00:00Z"}});
        // Only the named node is marked; the children of a trashed folder keep their own state.
        // The root and nodes already in the trash are answered like unknown ones.
        if (seg[0] == "trash" && seg.size() == 2 && req.method == "PUT") {
            auto it = nodes_.find(seg[1]);
            if (it == nodes_.end() || it->second.trashed || seg[1] == kRootId)
                return error(res, 404, "NOT_FOUND", "no such node");
            it->second.trashed = true;
            return reply_json(res, node_json(it->second));
        }
        if (seg[0] != "nodes") return error(res, 404, "NOT_FOUND", "no such call");
        if (seg.size() == 1 && req.method == "GET") {
            // The root query is the only search the fake knows; another filter is refused, so that
            // a wrong one shows up as an error.
            if (req.get_param_value("filters") != "isRoot:true")
                return error(res, 400, "INVALID_INPUT", "filters");
            return reply_json(res, {{"count", 1}, {"data", {node_json(nodes_.at(kRootId))}}});
        }
        if (seg.size() == 1 && req.method == "POST") return make_folder(req, res);
        auto it = nodes_.find(seg[1]);
        // From here on a trashed node is treated as if it did not exist.
        if (it == nodes_.end() || it->second.trashed)
            return error(res, 404, "NOT_FOUND", "no such node: " + seg[1]);
        if (seg.size() == 2 && req.method == "GET") return reply_json(res, node_json(it->second));
        if (seg.size() == 3 && seg[2] == "children" && req.method == "GET") return children(req, res, seg[1]);
        // The node is passed by reference and changed in place in the map.
        if (seg.size() == 2 && req.method == "PATCH") return patch(req, res, it->second);
        error(res, 404, "NOT_FOUND", "no such call");
    }

    void children(const httplib::Request& req, httplib::Response& res, const std::string& folder) {
        // Counting up next_id_ makes every token new. Without a count the client has nothing to
        // end the listing by.
        if (endless_pages)
            return reply_json(res,
                              {{"data", json::array()}, {"nextToken", "more-" + std::to_string(++next_id_)}});
        // Rebuilt for every page. The map's order by id keeps positions stable between requests,
        // provided no node is added or removed meanwhile; being text order, it puts node-10 before
        // node-2.
        std::vector<json> all;
        for (const auto& [id, n] : nodes_)
            if (!n.trashed && has_parent(n, folder)) all.push_back(node_json(n));
        // With 45 children and a page size of 20 the next tokens are "page-20", "page-40" and then
        // none.
        auto [page, next] = page_of(all, req.get_param_value("startToken"), page_size);
        // count is the number of all children, not of those on this page; the client compares it
        // with what it has gathered.
        json reply = {{"count", all.size()}, {"data", page}};
        // A token just past the end, "page-45" for 45 children. A client that trusts tokens more
        // than the count would ask once more.
        if (next.empty() && token_on_last_page) next = "page-" + std::to_string(all.size());
        if (!next.empty()) reply["nextToken"] = next;
        reply_json(res, reply);
    }

    void make_folder(const httplib::Request& req, httplib::Response& res) {
        // With exceptions turned off, a body that is not JSON gives a discarded value, which fails
        // is_object() and ends as 400.
        const json meta = json::parse(req.body, nullptr, false);
        if (!meta.is_object() || meta.value("kind", "") != "FOLDER" || !meta.contains("name") ||
            !meta["name"].is_string() || !meta.contains("parents") || !meta["parents"].is_array() ||
            meta["parents"].size() != 1 || !meta["parents"][0].is_string())
            return error(res, 400, "INVALID_INPUT", "a folder needs kind, name and one parent");
        const std::string parent = meta["parents"][0];
        if (!live_folder(parent)) return error(res, 404, "NOT_FOUND", "no such parent: " + parent);
        // Files count as well: a file "docs" keeps a folder "Docs" from being created.
        if (named(parent, meta["name"]))
            return error(res, 409, "NAME_ALREADY_EXISTS", "Node with the name exists");
        Node n{.id = "node-" + std::to_string(++next_id_),
               .name = meta["name"],
               .kind = "FOLDER",
               .parents = {parent}};
        // A given time is stored as it came, without a check, and is sent back in the same form.
        n.modified = meta.contains("modifiedDate") && meta["modifiedDate"].is_string()
                         ? meta["modifiedDate"].get<std::string>()
                         : format_iso8601(now_seconds());
        nodes_[n.id] = n;
        reply_json(res, node_json(n), 201);
    }

    // n refers into nodes_. All checks come before the first change, so a refused request leaves
    // every node as it was.
    void patch(const httplib::Request& req, httplib::Response& res, Node& n) {
        const json meta = json::parse(req.body, nullptr, false);
        if (!meta.is_object()) return error(res, 400, "INVALID_INPUT", "a JSON object is expected");
        // Starts from the present parent, so a request with only a name renames the node where it
        // is.
        std::string parent = n.parents.empty() ? "" : n.parents[0];
        if (meta.contains("parents")) {
            if (!meta["parents"].is_array() || meta["parents"].size() != 1)
                return error(res, 400, "INVALID_INPUT", "one parent is expected");
            parent = meta["parents"][0];
            if (!live_folder(parent)) return error(res, 404, "NOT_FOUND", "no such parent");
        }
        // Likewise, a request with only parents moves the node under its old name.
        const std::string name = meta.value("name", n.name);
        // A file takes the place of a file, a folder that of an empty folder; anything else is a conflict.
        if (Node* there = named(parent, name, n.id)) {
            // Moving a file onto a folder is refused, and so is a folder onto a folder with live
            // children.
            if (there->kind != n.kind || (there->kind == "FOLDER" && has_children(there->id)))
                return error(res, 409, "NAME_ALREADY_EXISTS", "Node with the name exists");
            // The displaced node goes to the trash and is not erased, so tests can still look it
            // up by id.
            there->trashed = true;
        }
        n.name = name;
        n.parents = {parent};
        reply_json(res, node_json(n));
    }

    void content(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& seg) {
        if (seg[0] != "nodes") return error(res, 404, "NOT_FOUND", "no such call");
        if (seg.size() == 3 && seg[2] == "content" && req.method == "GET") {
            auto it = nodes_.find(seg[1]);
            if (it == nodes_.end() || it->second.trashed || it->second.kind != "FILE")
                return error(res, 404, "NOT_FOUND", "no such file");
            // The whole content is set; cpp-httplib itself cuts out the part a Range header asks
            // for.
            return res.set_content(it->second.bytes, "application/octet-stream");
        }
        // POST /cdproxy/nodes creates a file, PUT /cdproxy/nodes/{id}/content replaces the content
        // of one.
        const bool create = seg.size() == 1 && req.method == "POST";
        const bool replace = seg.size() == 3 && seg[2] == "content" && req.method == "PUT";
        if (!create && !replace) return error(res, 404, "NOT_FOUND", "no such call");
        // Refuses every upload without this parameter, whatever its content, so a client that
        // forgets it fails at once and not only on equal files.
        if (req.get_param_value("suppress") != "deduplication")
            return error(res, 409, "DUPLICATE", "the same content exists");
        if (!req.is_multipart_form_data() || !req.has_file("metadata") || !req.has_file("content"))
            return error(res, 400, "INVALID_INPUT", "a form with metadata and content is expected");
        const auto meta_part = req.get_file_value("metadata");
        const auto content_part = req.get_file_value("content");
        // Recorded before the metadata is checked, so uploads refused further down, for a taken
        // name for instance, can be inspected too.
        uploads_.push_back({req.method, meta_part.content, content_part.filename, content_part.content_type});
        const json meta = json::parse(meta_part.content, nullptr, false);
        // Name and parent are demanded for replacing uploads too, although only a new node uses
        // them: new content neither renames nor moves a file.
        if (!meta.is_object() || meta.value("kind", "") != "FILE" || !meta.contains("name") ||
            !meta["name"].is_string() || !meta.contains("parents") || !meta["parents"].is_array() ||
            meta["parents"].size() != 1)
            return error(res, 400, "INVALID_INPUT", "bad metadata");
        Node* n = nullptr;
        // Both branches end with n pointing into nodes_, so the steps after them are shared.
        if (create) {
            const std::string parent = meta["parents"][0];
            if (!live_folder(parent)) return error(res, 404, "NOT_FOUND", "no such parent");
            if (named(parent, meta["name"]))
                return error(res, 409, "NAME_ALREADY_EXISTS", "Node with the name exists");
            const std::string id = "node-" + std::to_string(++next_id_);
            // Comes after the checks, since operator[] inserts the node. The address stays valid
            // because std::map does not move its elements.
            n = &nodes_[id];
            *n = Node{.id = id, .name = meta["name"], .parents = {parent}};
        } else {
            auto it = nodes_.find(seg[1]);
            if (it == nodes_.end() || it->second.trashed) return error(res, 404, "NOT_FOUND", "no such node");
            n = &it->second;
        }
        n->bytes = content_part.content;
        // A new file keeps the initial version 1; the first replacement makes it 2.
        if (replace) ++n->version;
        // The upload's time, as the service sees it. The file's own time travels in the
        // properties.
        n->modified = format_iso8601(now_seconds());
        // Replaced as a whole. An upload that names no properties keeps the ones stored before.
        if (meta.contains("properties")) n->properties = meta["properties"];
        reply_json(res, node_json(*n), create ? 201 : 200);
    }

    FakeServer server_;
    std::string ca_;
    mutable std::mutex mutex_;  // guards everything below
    // The order by id gives listings a fixed order that the page tokens rely on.
    std::map<std::string, Node> nodes_;
    std::vector<Upload> uploads_;
    // Shared by node ids and endless-page tokens and only ever counted up, so no generated id
    // comes twice.
    int next_id_ = 0;
};

// A "clouddrive" drive against the fake, with the drive type's preset and short time-outs.
inline std::unique_ptr<CloudDriveConnection> fake_clouddrive_drive(const FakeCloudDrive& fake,
                                                                   Settings extra = {}) {
    // The preset goes on first and the test's settings after it. The drive signs in with the
    // fake's refresh token as its password.
    auto conn = std::make_unique<CloudDriveConnection>();
    apply_preset(*conn, *find_drive_preset("clouddrive"));
    Settings s = {
        {"type", "clouddrive"}, {"username", "me@example.com"}, {"password", fake.oauth.refresh_token}};
    // Comes after the defaults, so a test can replace one of them as well as add keys such as
    // "remotePath".
    for (auto& [k, v] : extra) s[k] = v;
    settle_for_test(*conn, std::move(s));
    return conn;
}

}  // namespace orvo::test

#pragma GCC diagnostic pop
