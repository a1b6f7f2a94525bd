// A fake of the OneDrive REST API for the tests: the personal service (api.onedrive.com, "/v1.0"), OneDrive
// for Business (contoso-my.sharepoint.com, "/_api/v2.0") and SharePoint sites with their document libraries
// (contoso.sharepoint.com), the two token endpoints (login.live.com, login.microsoftonline.com), content
// redirects (sent with a lower-case "location" header, as HTTP/2 servers spell it) to a download host, and
// upload sessions on an upload host that check every chunk's Content-Range and size (320 KiB units), tell
// where they stand, reassemble the file and drop connections on demand.
//
// Items live in drives; each drive has a root item; names compare without regard to case, as on the
// service (a second "A.txt" beside "a.txt" is a conflict, an upload over it replaces it). Items carry an eTag
// (changed by every change) and files a cTag (changed by a new content); an upload, an upload session or a
// deletion with If-Match that names neither is refused 412, as on the service. Every API request
// must carry a bearer token that a token endpoint gave out. The fake logs each request (method, path,
// headers, body up to 64 KiB) and takes planned failures (the n-th matching request answers a status of the
// test's choice).
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/helpers.h"
#include "connections/fake_service.h"
#include "connections/http/http_test_support.h"

namespace orvo::test {

// Answers HTTP requests out of maps held in memory and lets a test plant data, plan failures and
// read back what was asked. Requests of the five registered methods go through handle, which logs
// them, lets a planned failure answer first, and then picks the token, download, upload-session or
// API branch by path. Uploads meet in put_file, whether sent whole or chunk by chunk, and links in
// replies lead back to this same server through the routed hosts. mutex_ is held for a whole
// request and taken by the data and log methods, and it is not recursive, so a handler must not
// call those. A test plants its data, calls start, and then lets the client run.
class FakeOneDrive {
  public:
    using json = nlohmann::json;

    struct Logged {
        std::string method, host, path, query, body;
        httplib::Headers headers;
        // The value of one header, or an empty string when the request did not carry it, so a test
        // cannot tell a missing header from an empty one here.
        std::string header(const std::string& name) const {
            auto it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        }
    };
    // A planned answer: the first skip matching requests pass, the next times of them get status
    // and body, and later ones pass again. With skip 1 and times 1 on "/children", the first
    // listing page is served, the second fails and the third is served.
    struct Failure {
        std::string method;     // "" any
        std::string path_part;  // requests whose path holds this
        int status = 503;
        int times = 1;
        int skip = 0;
        std::string body = "{\"error\":{\"code\":\"serviceNotAvailable\"}}";
    };
    // The parent is an item id and is empty for a drive's root. The versions run from the first
    // one stored to the latest, and the present content is not among them.
    struct Item {
        std::string id, drive, parent, name;
        bool folder = false;
        std::string content;
        int64_t mtime = 0;
        std::vector<std::pair<int64_t, std::string>> versions;  // older contents
        int64_t changes = 0;  // every change (eTag); content changes alone are versions.size() (cTag)
    };

    static constexpr const char* kPersonalHost = "api.onedrive.com";
    static constexpr const char* kBusinessHost = "contoso-my.sharepoint.com";
    static constexpr const char* kSharePointHost = "contoso.sharepoint.com";

    // The drives are made before any request can come, and they use up the first six numbers of
    // counter_: drv1 with root R2, drv3 with R4, drv5 with R6. The first item a test adds is
    // therefore I7, unless it adds drives or sites before.
    explicit FakeOneDrive(const ServersEnv& env) : server_(env) {
        personal_drive = add_drive("Personal");
        business_drive = add_drive("Business");
        sites_drive = add_drive("SiteDefault");
        auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
        server_.server.Get(".*", handler);
        server_.server.Post(".*", handler);
        server_.server.Put(".*", handler);
        server_.server.Patch(".*", handler);
        server_.server.Delete(".*", handler);
    }
    // Members are destroyed in reverse order, so the maps and the log would go before server_.
    // Stopping here first keeps a request from running on state that is already gone.
    ~FakeOneDrive() { stop(); }

    // Links in replies name the download and upload hosts, so these must be listed here too, or
    // the client would look for them on the network.
    static std::vector<std::string> hosts() {
        return {kPersonalHost,
                kBusinessHost,
                kSharePointHost,
                "login.live.com",
                "login.microsoftonline.com",
                "download.orvo.test",
                "upload.orvo.test"};
    }
    // The certificate path is kept for later calls of reroute. Routing comes after the server's
    // start because it reads the port from server_.
    void start(const std::string& ca) {
        ca_ = ca;
        server_.start();
        reroute();
    }
    // Routes the service's hosts to this fake (again).
    void reroute() {
        // All hosts lead to one port, so handle can tell the services apart only by the Host
        // header.
        std::vector<std::pair<std::string, int>> r;
        for (const auto& h : hosts()) r.emplace_back(h, server_.port);
        route(r, ca_);
    }
    void stop() { server_.stop(); }

    // ---- the data
    std::string add_drive(const std::string& name) {
        // Takes mutex_ itself, so callers must not hold it. The drive's root is an ordinary item
        // without a parent, found through roots_.
        std::lock_guard lock(mutex_);
        const std::string d = "drv" + std::to_string(++counter_);
        drive_names_[d] = name;
        Item root;
        root.id = "R" + std::to_string(++counter_);
        root.drive = d;
        root.name = "root";
        root.folder = true;
        root.mtime = now_seconds();
        roots_[d] = root.id;
        items_[root.id] = root;
        return d;
    }
    std::string root_of(const std::string& drive) {
        std::lock_guard lock(mutex_);
        return roots_[drive];
    }
    // A new item below parent (an item id, or "" for the drive's root); its id.
    std::string add(const std::string& drive, const std::string& parent, const std::string& name, bool folder,
                    const std::string& content = {}, int64_t mtime = 0) {
        // Names are not checked for conflicts here, unlike in the API: a test that adds the same
        // name twice gets two items. An mtime of 0 means now.
        std::lock_guard lock(mutex_);
        Item it;
        it.id = "I" + std::to_string(++counter_);
        it.drive = drive;
        it.parent = parent.empty() ? roots_[drive] : parent;
        it.name = name;
        it.folder = folder;
        it.content = content;
        it.mtime = mtime ? mtime : now_seconds();
        items_[it.id] = it;
        return it.id;
    }
    void add_version(const std::string& id, int64_t mtime, const std::string& content) {
        std::lock_guard lock(mutex_);
        // The cTag is made from the number of versions, so planting one changes the file's cTag
        // while its eTag stays.
        items_[id].versions.emplace_back(mtime, content);
    }
    // "Shared with Me" shows the item (which lives in another drive).
    void share(const std::string& id) {
        std::lock_guard lock(mutex_);
        shared_.push_back(id);
    }
    // A SharePoint site with document libraries of these names; their drive ids.
    std::vector<std::string> add_site(const std::string& site, const std::vector<std::string>& libraries) {
        // The drives are made before the lock is taken, because add_drive locks mutex_ too and
        // would block for good. The site's name is the part of the path between "/sites/" and
        // "/_api", which is what site_libraries looks up.
        std::vector<std::string> drives;
        for (const auto& l : libraries) drives.push_back(add_drive(l));
        std::lock_guard lock(mutex_);
        sites_[site] = drives;
        return drives;
    }
    // The item at a path of names below the drive's root (nullopt when none).
    std::optional<Item> at(const std::string& drive, const std::string& path) {
        std::lock_guard lock(mutex_);
        std::string id = roots_[drive];
        for (const auto& piece : split(path, '/')) {
            // Empty pieces are skipped, so "/a//b" and "a/b" name the same item, and "" or "/"
            // gives the root itself.
            if (piece.empty()) continue;
            const Item* child = child_named(id, piece);
            if (!child) return std::nullopt;
            id = child->id;
        }
        // Returned as a copy, so the test can go on reading it after the lock is released while
        // requests change the item.
        return items_[id];
    }
    std::optional<std::string> content(const std::string& drive, const std::string& path) {
        // No lock here, as at takes it. A missing item and a folder both give nullopt, while an
        // empty file gives an empty string.
        auto it = at(drive, path);
        if (!it || it->folder) return std::nullopt;
        return it->content;
    }

    // ---- the log and planned failures
    std::vector<Logged> log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    // Matches the path alone, without the query, so the pages of one listing all count as the same
    // path. An empty method matches any. Requests answered by a planned failure are included,
    // because they are logged before the failure is looked for.
    std::vector<Logged> requests(const std::string& method, const std::string& path_part) {
        std::vector<Logged> out;
        for (auto& l : log())
            if ((method.empty() || l.method == method) && l.path.find(path_part) != std::string::npos)
                out.push_back(l);
        return out;
    }
    void clear_log() {
        std::lock_guard lock(mutex_);
        log_.clear();
    }
    void clear_failures() {
        std::lock_guard lock(mutex_);
        failures_.clear();
    }
    // Plans are tried in the order they were added.
    void fail(Failure f) {
        std::lock_guard lock(mutex_);
        failures_.push_back(std::move(f));
    }

    std::string personal_drive, business_drive, sites_drive;
    // Settings of the fake's behaviour (set before start).
    size_t page_size = 200;
    int64_t quota_total = 5'000'000'000;
    std::optional<json> quota_reply;  // replaces the quota member of /drive
    bool session_without_url = false;
    // Atomic, so a test can read it without the lock while requests are served.
    std::atomic<int> tokens_given{0};

  private:
    // Under mutex_. Names compare without regard to case, as on the service: "A.txt" and "a.txt" are one
    // item.
    const Item* child_named(const std::string& parent, const std::string& name) const {
        const std::string wanted = to_lower(name);
        for (const auto& [id, it] : items_)
            if (it.parent == parent && to_lower(it.name) == wanted) return &it;
        return nullptr;
    }
    // The order is that of the ids as strings, not of creation: I10 and I11 come before I7.
    // Listing pages are offsets into this order, so a new item shows on a later page only if it
    // sorts behind the offset already reached.
    std::vector<const Item*> children(const std::string& parent) const {
        std::vector<const Item*> out;
        for (const auto& [id, it] : items_)
            if (it.parent == parent) out.push_back(&it);
        return out;
    }
    // Turns the alias "root" or an item id into an id, or into an empty string when the drive or
    // item is unknown. An item of another drive counts as unknown, so callers answer 404 for an id
    // used with the wrong drive. Needs mutex_ held.
    std::string resolve(const std::string& drive, const std::string& item) {
        if (item == "root") return roots_.count(drive) ? roots_[drive] : std::string();
        auto it = items_.find(item);
        if (it == items_.end() || it->second.drive != drive) return {};
        return item;
    }
    json item_json(const Item& it) const {
        json j = {{"id", it.id},
                  {"name", it.name},
                  {"lastModifiedDateTime", format_iso8601(it.mtime)},
                  {"size", it.folder ? 0 : static_cast<int64_t>(it.content.size())}};
        j["parentReference"] = {{"driveId", it.drive}};
        // A root has no parent, so its parentReference carries the drive alone.
        if (!it.parent.empty()) j["parentReference"]["id"] = it.parent;
        // The eTag changes with every change of the item (a rename too), the cTag with its content only.
        j["eTag"] = e_tag(it);
        if (!it.folder) j["cTag"] = c_tag(it);
        if (it.folder)
            j["folder"] = {{"childCount", children(it.id).size()}};
        else
            j["file"] = json::object();
        return j;
    }
    // The quotes are part of the tag. A new file I7 has the eTag "{I7},0" and the cTag "c:{I7},0";
    // after a rename and then an upload over it they are "{I7},2" and "c:{I7},1".
    static std::string e_tag(const Item& it) {
        return "\"{" + it.id + "}," + std::to_string(it.changes) + "\"";
    }
    static std::string c_tag(const Item& it) {
        return "\"c:{" + it.id + "}," + std::to_string(it.versions.size()) + "\"";
    }
    // An If-Match header (the eTag or the cTag of the item) holds for the item as it is; none always holds.
    // A conditional request about an item that is not there fails its condition too.
    static bool if_match_holds(const httplib::Request& req, const Item* it) {
        if (!req.has_header("If-Match")) return true;
        const std::string want = req.get_header_value("If-Match");
        // Compared as whole text, quotes included. A folder has no cTag, so only its eTag can
        // match.
        return it && (want == e_tag(*it) || (!it->folder && want == c_tag(*it)));
    }
    void erase_tree(const std::string& id) {
        // The children are gathered as pointers before any is erased; that works because erasing
        // from a std::map leaves its other elements in place. The item itself goes last, since id
        // may refer to the string inside it and must not be read afterwards.
        for (const Item* c : children(id)) erase_tree(c->id);
        items_.erase(id);
    }
    static void error(httplib::Response& res, int status, const std::string& code) {
        res.status = status;
        res.set_content(json{{"error", {{"code", code}, {"message", code}}}}.dump(), "application/json");
    }
    static void reply(httplib::Response& res, int status, const json& j) {
        res.status = status;
        res.set_content(j.dump(), "application/json");
    }
    std::string default_drive_for(const std::string& host) const {
        if (host == kBusinessHost) return business_drive;
        if (host == kSharePointHost) return sites_drive;
        return personal_drive;
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        std::string host = req.get_header_value("Host");
        // The port is cut off so that the host compares equal to the constants:
        // "api.onedrive.com:8443" becomes "api.onedrive.com".
        if (size_t c = host.rfind(':'); c != std::string::npos) host.resize(c);
        // Held until the answer is built, so requests are handled one at a time and the helpers
        // below can use the maps without locking.
        std::lock_guard lock(mutex_);
        // A body over 64 KiB is logged as empty, not cut short.
        Logged entry{req.method, host, req.path, {}, req.body.size() <= 65536 ? req.body : std::string(),
                     req.headers};
        // Rebuilt from the parsed parameters as "k=v&", with a trailing "&". For a form post such
        // as a token request these are the form's fields.
        for (const auto& [k, v] : req.params) entry.query += k + "=" + v + "&";
        log_.push_back(entry);
        // Comes before the token and bearer checks, so sign-ins, downloads and session chunks can
        // be made to fail as well.
        for (auto& f : failures_) {
            if (f.times <= 0 || req.path.find(f.path_part) == std::string::npos) continue;
            if (!f.method.empty() && f.method != req.method) continue;
            // The search goes on to later plans, so a request that uses up one plan's skip can
            // still be answered by another.
            if (f.skip > 0) {
                --f.skip;
                continue;
            }
            --f.times;
            res.status = f.status;
            res.set_content(f.body, "application/json");
            return;
        }
        // These three come before the bearer check: a sign-in has no token yet, and the download
        // and upload links work for whoever holds them.
        if (req.path == "/oauth20_token.srf" || req.path == "/common/oauth2/token") return token(req, res);
        if (req.path.starts_with("/dl/")) return download(req, res);
        if (req.path.starts_with("/session/")) return chunk(req, res);
        const std::string auth = req.get_header_value("Authorization");
        // Tokens stay in issued_ for good, so an older one still works after a refresh, whatever
        // expires_in says. A test that wants a 401 for a token given out here has to plan it.
        if (!auth.starts_with("Bearer ") || !issued_.count(auth.substr(7)))
            return error(res, 401, "unauthenticated");
        std::string path = req.path;
        static const std::regex site_drives(R"(^/sites/(.*)/_api/v2\.0/drives$)");
        std::smatch m;
        if (std::regex_match(path, m, site_drives)) return site_libraries(m[1], res);
        // "/v1.0/drive" and "/_api/v2.0/drive" both become "/drive", so api serves the personal
        // and the business form with the same branches.
        for (const char* prefix : {"/v1.0", "/_api/v2.0"})
            if (path.starts_with(prefix)) path = path.substr(std::string(prefix).size());
        api(req, res, host, path);
    }

    void token(const httplib::Request& req, httplib::Response& res) {
        const std::string grant = req.has_param("grant_type") ? req.get_param_value("grant_type") : "";
        const std::string refresh =
            req.has_param("refresh_token") ? req.get_param_value("refresh_token") : "";
        // The refresh token "revoked" is the test's way to a refused sign-in; other values, or
        // none, get a new token.
        if (refresh == "revoked") return reply(res, 400, {{"error", "invalid_grant"}});
        // The number goes into both tokens, so the third sign-in gives at-3 and rt-3 and a test
        // can tell which one a request used.
        const std::string t = "at-" + std::to_string(++tokens_given);
        issued_.insert(t);
        reply(res, 200,
              {{"access_token", t},
               {"token_type", "Bearer"},
               {"expires_in", 3600},
               {"refresh_token", "rt-" + std::to_string(tokens_given.load())},
               {"grant", grant}});
    }

    void site_libraries(const std::string& site, httplib::Response& res) {
        auto it = sites_.find(site);
        if (it == sites_.end()) return error(res, 404, "itemNotFound");
        json value = json::array();
        for (const auto& d : it->second)
            value.push_back({{"id", d}, {"name", drive_names_[d]}, {"driveType", "documentLibrary"}});
        reply(res, 200, {{"value", value}});
    }

    void download(const httplib::Request& req, httplib::Response& res) {
        // /dl/<item> or /dl/<item>/v<k>
        const std::vector<std::string> parts = split(req.path.substr(4), '/');
        auto it = items_.find(parts.empty() ? "" : parts[0]);
        if (it == items_.end() || it->second.folder) return error(res, 404, "itemNotFound");
        std::string body = it->second.content;
        if (parts.size() > 1) {
            // "v0" is the first stored version; the number is the index that the versions listing
            // wrote into the link.
            const size_t k = std::stoul(parts[1].substr(1));
            if (k >= it->second.versions.size()) return error(res, 404, "itemNotFound");
            body = it->second.versions[k].second;
        }
        res.set_content(body, "application/octet-stream");  // cpp-httplib answers a Range itself (206)
    }

    // The bytes received so far are in data, so its size is the offset the next chunk must start
    // at. The total is -1 until a chunk tells it.
    struct Session {
        std::string drive, folder, name, data;
        int64_t total = -1;
    };

    void chunk(const httplib::Request& req, httplib::Response& res) {
        // 9 is the length of "/session/", which leaves the session's key, such as "s12".
        auto s = sessions_.find(req.path.substr(9));
        if (s == sessions_.end()) return error(res, 404, "itemNotFound");
        // Asking changes nothing; after one full unit the answer is "327680-". A client whose
        // connection dropped learns here where to go on.
        if (req.method == "GET")  // where the session stands
            return reply(res, 200,
                         {{"expirationDateTime", "2099-01-01T00:00:00Z"},
                          {"nextExpectedRanges", {std::to_string(s->second.data.size()) + "-"}}});
        static const std::regex range(R"(^bytes (\d+)-(\d+)/(\d+)$)");
        std::smatch m;
        const std::string header = req.get_header_value("Content-Range");
        // The total must be a number: an unknown one, written "*", is refused.
        if (!std::regex_match(header, m, range)) {
            ++range_errors;
            return error(res, 400, "invalidRange");
        }
        const int64_t first = std::stoll(m[1]), last = std::stoll(m[2]), total = std::stoll(m[3]);
        Session& ss = s->second;
        // The first chunk settles the total, and the later ones must repeat it.
        if (ss.total < 0) ss.total = total;
        // The chunk must start where the data ends and be as long as its range says. A file of
        // 700000 bytes comes as 0-327679, 327680-655359 and 655360-699999. An empty file cannot be
        // sent this way, because no range has a last byte below a total of 0.
        if (first != static_cast<int64_t>(ss.data.size()) || last < first || total != ss.total ||
            last >= total || last - first + 1 != static_cast<int64_t>(req.body.size())) {
            ++range_errors;
            return error(res, 416, "invalidRange");
        }
        // In that example the third chunk has 44640 bytes, which is no whole unit, and passes
        // because it ends the file.
        if (last + 1 < total && req.body.size() % kChunkUnit != 0) {  // all but the last: 320 KiB units
            ++range_errors;
            return error(res, 400, "invalidRange");
        }
        // When the plan gives a value, only those bytes are stored and the connection is cut
        // instead of answered, so the client has to ask how much arrived.
        const auto kept = cuts.next(req.body);
        const bool cut = kept.has_value();
        ss.data += kept.value_or(req.body);
        // If the kept bytes complete the file, it is stored and the session is gone although the
        // client gets no answer; asking about the session then gives 404.
        if (static_cast<int64_t>(ss.data.size()) == total) {
            const Item& it = put_file(ss.drive, ss.folder, ss.name, ss.data);
            const json j = item_json(it);
            // ss refers into sessions_ and is dead after this, so the file is stored first.
            sessions_.erase(s);
            if (cut) return cut_connection(req);
            return reply(res, 201, j);
        }
        if (cut) return cut_connection(req);
        reply(res, 202,
              {{"expirationDateTime", "2099-01-01T00:00:00Z"},
               {"nextExpectedRanges", {std::to_string(ss.data.size()) + "-"}}});
    }

    // Stores an upload and returns the item inside items_, which stays valid until that item is
    // erased. An upload over a file keeps its id and the spelling of its name: "A.TXT" sent over
    // "a.txt" leaves "a.txt". Needs mutex_ held.
    const Item& put_file(const std::string& drive, const std::string& folder, const std::string& name,
                         const std::string& data) {
        if (const Item* old = child_named(folder, name); old && !old->folder) {
            Item& o = items_[old->id];
            // The old content and its time are saved before they are overwritten. The longer list
            // changes the cTag, and the raised count changes the eTag.
            o.versions.emplace_back(o.mtime, o.content);
            ++o.changes;
            o.content = data;
            o.mtime = now_seconds();
            return o;
        }
        Item it;
        it.id = "I" + std::to_string(++counter_);
        it.drive = drive;
        it.parent = folder;
        it.name = name;
        it.content = data;
        it.mtime = now_seconds();
        return items_[it.id] = it;
    }

    void api(const httplib::Request& req, httplib::Response& res, const std::string& host,
             const std::string& path) {
        // Links to a next page go back to the host that was asked, so the client follows them with
        // the same prefix.
        const std::string base =
            std::string("https://") + host + (host == kPersonalHost ? "/v1.0" : "/_api/v2.0");
        const std::string def = default_drive_for(host);
        std::smatch m;
        if (req.method == "GET" && path == "/me/drive")
            return reply(res, 200, {{"id", def}, {"driveType", "business"}});
        if (req.method == "GET" && path == "/drive") {
            int64_t used = 0;
            for (const auto& [id, it] : items_)
                if (it.drive == def) used += static_cast<int64_t>(it.content.size());
            json q = {{"total", quota_total}, {"remaining", quota_total - used}, {"used", used}};
            json j = {{"id", def}};
            // Three cases: unset gives the computed numbers, a JSON null leaves the quota member
            // out, and other values are sent as they are.
            if (quota_reply) {
                if (!quota_reply->is_null()) j["quota"] = *quota_reply;
            } else {
                j["quota"] = q;
            }
            return reply(res, 200, j);
        }
        if (req.method == "GET" && path == "/drive/view.sharedWithMe") {
            json value = json::array();
            for (const auto& id : shared_) {
                const Item& it = items_[id];
                json r = {{"id", it.id},
                          {"parentReference", {{"driveId", it.drive}}},
                          {"fileSystemInfo", {{"lastModifiedDateTime", format_iso8601(it.mtime)}}}};
                if (it.folder)
                    r["folder"] = json::object();
                else
                    r["size"] = it.content.size();
                // The entry's own id, such as "LI7", is not known to resolve; the item can be
                // reached only by the id and drive inside remoteItem.
                value.push_back({{"id", "L" + it.id}, {"name", it.name}, {"remoteItem", r}});
            }
            return reply(res, 200, {{"value", value}});
        }
        if (req.method == "DELETE" && path.starts_with("/drive/root:/"))
            return error(res, 404, "itemNotFound");
        static const std::regex delta(R"(^/drives/([^/]+)/root/oneDrive\.delta$)");
        // The token in the query is not read, so following the deltaLink lists the whole drive
        // again, root first. An unknown drive gives an empty list, not a 404.
        if (req.method == "GET" && std::regex_match(path, m, delta)) {
            const std::string d = m[1];
            json value = json::array();
            if (auto root = roots_.find(d); root != roots_.end()) {
                value.push_back(item_json(items_[root->second]));
                for (const auto& [id, it] : items_)
                    if (it.drive == d && id != root->second) value.push_back(item_json(it));
            }
            return reply(res, 200,
                         {{"value", value},
                          {"@odata.deltaLink", base + "/drives/" + d + "/root/oneDrive.delta?token=T" +
                                                   std::to_string(items_.size())}});
        }
        static const std::regex session(R"(^/drives/([^/]+)/items/([^/:]+):/(.+):/upload\.createSession$)");
        if (req.method == "POST" && std::regex_match(path, m, session)) {
            const std::string folder = resolve(m[1], m[2]);
            if (folder.empty() || !items_[folder].folder) return error(res, 404, "itemNotFound");
            // The condition is checked when the session is opened and not again when the last
            // chunk stores the file.
            if (!if_match_holds(req, child_named(folder, m[3]))) return error(res, 412, "preconditionFailed");
            // No session is made in this case, so the client has nowhere to send chunks.
            if (session_without_url) return reply(res, 200, {{"expirationDateTime", "2099-01-01T00:00:00Z"}});
            const std::string n = "s" + std::to_string(++counter_);
            sessions_[n] = Session{m[1], folder, m[3], {}, -1};
            return reply(res, 200,
                         {{"uploadUrl", "https://upload.orvo.test/session/" + n},
                          {"expirationDateTime", "2099-01-01T00:00:00Z"}});
        }
        // Must be tried before the general item pattern below, which would also match
        // "/drives/drv1/items/root:/notes", taking "root:" for the id and "/notes" for the tail,
        // and answer 404.
        static const std::regex by_path(R"(^/drives/([^/]+)/items/([^/:]+):/([^/:]+):?$)");
        if (req.method == "GET" && std::regex_match(path, m, by_path)) {
            const std::string folder = resolve(m[1], m[2]);
            const Item* it = folder.empty() ? nullptr : child_named(folder, m[3]);
            if (!it) return error(res, 404, "itemNotFound");
            return reply(res, 200, item_json(*it));
        }
        static const std::regex single(R"(^/drives/([^/]+)/items/([^/]+)/children/(.+)/content$)");
        if (req.method == "PUT" && std::regex_match(path, m, single)) {
            const std::string folder = resolve(m[1], m[2]);
            if (folder.empty() || !items_[folder].folder) return error(res, 404, "itemNotFound");
            // A folder of that name is a conflict whatever If-Match says, so this check comes
            // before the condition.
            if (const Item* old = child_named(folder, m[3]); old && old->folder)
                return error(res, 409, "nameAlreadyExists");
            if (!if_match_holds(req, child_named(folder, m[3]))) return error(res, 412, "preconditionFailed");
            const Item& it = put_file(m[1], folder, m[3], req.body);
            return reply(res, 201, item_json(it));
        }
        static const std::regex item_re(R"(^/drives/([^/]+)/items/([^/]+)(/[a-z]+)?$)");
        if (!std::regex_match(path, m, item_re)) return error(res, 400, "invalidRequest");
        const std::string drive = m[1];
        const std::string id = resolve(drive, m[2]);
        // Empty when the path ends with the item id. Paths of other shapes got 400 above; a known
        // item with a method or tail not handled below ends in the 405.
        const std::string tail = m[3];
        if (id.empty()) return error(res, 404, "itemNotFound");
        Item& it = items_[id];
        if (req.method == "GET" && tail == "/children") {
            if (!it.folder) return error(res, 404, "itemNotFound");
            auto kids = children(id);
            // The token is the offset of the next page. Five items at two a page give offsets 0, 2
            // and 4, and the last page has no nextLink. Four items end at offset 2, without an
            // empty page after it. The children are gathered anew for each page, so changes
            // between two pages show.
            const size_t from =
                req.has_param("$skiptoken") ? std::stoul(req.get_param_value("$skiptoken")) : 0;
            json value = json::array();
            for (size_t i = from; i < kids.size() && i < from + page_size; ++i)
                value.push_back(item_json(*kids[i]));
            json j = {{"value", value}};
            if (from + page_size < kids.size())
                j["@odata.nextLink"] = base + "/drives/" + drive + "/items/" + m[2].str() +
                                       "/children?$skiptoken=" + std::to_string(from + page_size);
            return reply(res, 200, j);
        }
        if (req.method == "POST" && tail == "/children") {
            if (!it.folder) return error(res, 404, "itemNotFound");
            // Parsing without exceptions: broken JSON gives a value that is not an object and so
            // is answered 400.
            const json body = json::parse(req.body, nullptr, false);
            if (!body.is_object() || !body.contains("name") || !body.contains("folder"))
                return error(res, 400, "invalidRequest");
            const std::string name = body["name"];
            const std::string behaviour =
                body.value("@name.conflictBehavior", body.value("@microsoft.graph.conflictBehavior", "fail"));
            if (const Item* old = child_named(id, name)) {
                // Values other than "replace" are treated like "fail". Replacing removes the old
                // item with all below it, and the new folder gets a new id, unlike an upload over
                // a file.
                if (behaviour != "replace") return error(res, 409, "nameAlreadyExists");
                erase_tree(old->id);
            }
            Item f;
            f.id = "I" + std::to_string(++counter_);
            f.drive = drive;
            f.parent = id;
            f.name = name;
            f.folder = true;
            f.mtime = now_seconds();
            items_[f.id] = f;
            return reply(res, 201, item_json(f));
        }
        if (req.method == "GET" && tail == "/content") {
            if (it.folder) return error(res, 404, "itemNotFound");
            res.status = 302;
            res.set_header("location", "https://download.orvo.test/dl/" + id);
            return;
        }
        if (req.method == "GET" && tail == "/versions") {
            json value = json::array();
            // The index k ties the entry to its link: version "0.0" is fetched at /v0. The present
            // content is not listed.
            for (size_t k = 0; k < it.versions.size(); ++k)
                value.push_back({{"id", std::to_string(k) + ".0"},
                                 {"lastModifiedDateTime", format_iso8601(it.versions[k].first)},
                                 {"size", it.versions[k].second.size()},
                                 {"@content.downloadUrl",
                                  "https://download.orvo.test/dl/" + id + "/v" + std::to_string(k)}});
            return reply(res, 200, {{"value", value}});
        }
        if (req.method == "GET" && tail.empty()) return reply(res, 200, item_json(it));
        if (req.method == "DELETE" && tail.empty()) {
            // id is already resolved, so both "root" and the root's real id are refused.
            if (id == roots_[drive]) return error(res, 403, "accessDenied");
            if (!if_match_holds(req, &it)) return error(res, 412, "preconditionFailed");
            erase_tree(id);
            res.status = 204;
            return;
        }
        if (req.method == "PATCH" && tail.empty()) {
            const json body = json::parse(req.body, nullptr, false);
            if (!body.is_object()) return error(res, 400, "invalidRequest");
            // Fields missing from the body keep their present value, so a rename need not name the
            // parent and a move need not name the item.
            std::string parent = it.parent;
            if (body.contains("parentReference")) {
                // Moves stay within one drive; naming another one is refused.
                if (body["parentReference"].contains("driveId") &&
                    body["parentReference"]["driveId"] != drive)
                    return error(res, 400, "invalidRequest");
                parent = resolve(drive, body["parentReference"].value("id", ""));
                if (parent.empty() || !items_[parent].folder) return error(res, 404, "itemNotFound");
            }
            const std::string name = body.value("name", it.name);
            // Read from the query here, while making a folder reads it from the body.
            const bool replace = req.has_param("@microsoft.graph.conflictBehavior") &&
                                 req.get_param_value("@microsoft.graph.conflictBehavior") == "replace";
            // Finding the item itself is no conflict, which lets "a.txt" be renamed to "A.txt".
            // Replacing works for a file over a file only.
            if (const Item* old = child_named(parent, name); old && old->id != id) {
                if (!replace || old->folder || it.folder) return error(res, 409, "nameAlreadyExists");
                items_.erase(old->id);
            }
            Item& moved = items_[id];
            moved.parent = parent;
            moved.name = name;
            // The item keeps its id and versions, so after a move or rename its eTag differs and
            // its cTag does not.
            ++moved.changes;
            return reply(res, 200, item_json(moved));
        }
        error(res, 405, "notAllowed");
    }

    FakeServer server_;
    std::string ca_;
    std::mutex mutex_;  // guards everything below and the settings above while serving
    std::map<std::string, Item> items_;
    std::map<std::string, std::string> roots_;
    std::map<std::string, std::string> drive_names_;
    std::map<std::string, std::vector<std::string>> sites_;
    std::map<std::string, Session> sessions_;
    std::vector<std::string> shared_;
    std::set<std::string> issued_;
    std::vector<Logged> log_;
    std::vector<Failure> failures_;
    // Shared by drives, roots, items and sessions, so no number is given out twice.
    int counter_ = 0;
    static constexpr size_t kChunkUnit = 320 * 1024;

  public:
    // Counts chunks refused for their Content-Range or size; an unknown session is not counted.
    std::atomic<int> range_errors{0};
    CutPlan cuts;  // of session chunks
};

}  // namespace orvo::test
