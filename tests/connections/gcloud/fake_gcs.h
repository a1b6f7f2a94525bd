// A fake Google Cloud Storage for the tests: a cpp-httplib TLS server on loopback with the test certificate,
// reached through the transport's connect-to seam as www.googleapis.com. It keeps the buckets of projects
// and their objects in memory and answers the JSON API calls the backend uses: the bucket list of a project,
// object listings (prefix, "/" delimiter with common prefixes, page tokens; its page size is small on
// demand), object metadata and media (with ranges), media and multipart/related uploads (the multipart body
// parsed strictly), rewrites (in several rounds on demand) and deletions, behind the OAuth token endpoint of
// fake_cloud.h. Every write gives the object a new generation; a write or deletion with ifGenerationMatch
// that is not the live object's generation ("0": none there) is refused 412, as the service does. Every
// request is logged; failures can be planned (fake_service.h).
#pragma once

#include <httplib.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/helpers.h"
#include "connections/fake_cloud.h"
#include "connections/gcloud/gcloud_connection.h"
#include "connections/http/http_test_support.h"
#include "connections/registry.h"

namespace orvo::test {

// Answers storage requests from maps held in memory, so a test can seed objects, let a connection
// work over TLS and then look at what was stored. A request passes the logging and failure
// wrapper, then the token check, then serve, which splits the path and picks a handler. serve
// holds mutex_ for the whole request; the handlers rely on that and take no lock, while the public
// accessors lock for themselves. start must come before the first request, since it also routes
// the host name here. Knobs such as page_size are read while a request is served, so they are set
// beforehand.
class FakeGcs {
  public:
    static constexpr const char* kHost = "www.googleapis.com";

    struct Object {
        std::string bytes;
        std::string content_type;
        int64_t created = 0;
        int64_t updated = 0;
        int64_t generation = 0;  // a new one with every write of the object
    };

    explicit FakeGcs(const ServersEnv& env) : server_(env), ca_(env.ca) { routes(); }
    // The server has to stop before the members go: its handlers capture this, and the mutex and
    // maps are declared after server_, so they would be destroyed ahead of it.
    ~FakeGcs() { stop(); }
    FakeGcs(const FakeGcs&) = delete;
    FakeGcs& operator=(const FakeGcs&) = delete;

    void start() {
        server_.start();
        // Routing follows the server's start, so that the host name leads to a port where
        // something already answers.
        route({{kHost, server_.port}}, ca_);
    }
    // This can run twice on one fake: tests call it themselves and the destructor calls it again.
    void stop() { server_.stop(); }
    int port() const { return server_.port; }
    // Object listings carry an item without a name after their first item.
    std::atomic<bool> nameless_item{false};

    // A bucket needs both entries. The one in projects_ puts it into the project's bucket list, in
    // the order of the calls; the empty map in buckets_ lets object requests find it instead of
    // getting a 404.
    void add_bucket(const std::string& project, const std::string& bucket) {
        std::lock_guard lock(mutex_);
        projects_[project].push_back(bucket);
        buckets_[bucket];
    }
    // Seeds or replaces an object directly, without a request and so without a log entry. A bucket
    // not yet known is created, but it appears in no project's list. A time of 0 means now. Note
    // the argument order: updated comes before created, the reverse of the struct.
    void put(const std::string& bucket, const std::string& name, std::string bytes, int64_t updated = 0,
             int64_t created = 0) {
        std::lock_guard lock(mutex_);
        const int64_t now = now_seconds();
        buckets_[bucket][name] = {std::move(bytes), "", created ? created : now, updated ? updated : now};
    }
    bool has(const std::string& bucket, const std::string& name) const {
        std::lock_guard lock(mutex_);
        auto b = buckets_.find(bucket);
        return b != buckets_.end() && b->second.count(name);
    }
    // Returns a copy made under the lock. A missing bucket or object makes at() throw
    // std::out_of_range, so ask has() first when absence is a possible outcome.
    std::string content(const std::string& bucket, const std::string& name) const {
        std::lock_guard lock(mutex_);
        return buckets_.at(bucket).at(name).bytes;
    }
    Object object(const std::string& bucket, const std::string& name) const {
        std::lock_guard lock(mutex_);
        return buckets_.at(bucket).at(name);
    }
    std::vector<std::string> names(const std::string& bucket) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [name, o] : buckets_.at(bucket)) out.push_back(name);
        return out;
    }
    // Names sort bytewise, so those sharing the prefix lie side by side and the loop can stop at
    // the first one that differs. Pass a trailing slash to mean a folder: "a/" leaves "ab/x"
    // alone, "a" would take it too.
    void drop_prefix(const std::string& bucket, const std::string& prefix) {
        std::lock_guard lock(mutex_);
        auto& objects = buckets_[bucket];
        for (auto it = objects.lower_bound(prefix); it != objects.end() && starts_with(it->first, prefix);)
            it = objects.erase(it);
    }

    RequestLog log;
    FailurePlan failures;
    FakeOAuth oauth;
    size_t page_size = 1000;  // entries (objects and prefixes) per listing page
    int rewrite_rounds = 1;   // rounds a rewrite takes before it is done

  private:
    static nlohmann::json bucket_json(const std::string& name) {
        return {{"kind", "storage#bucket"},
                {"id", name},
                {"name", name},
                {"timeCreated", "2020-01-02T03:04:05.000Z"},
                {"updated", "2020-01-02T03:04:05.000Z"}};
    }
    // The JSON API writes 64-bit numbers as decimal strings, so four bytes give "size":"4".
    // contentType is left out when none was stored, which is the case for objects seeded with put.
    static nlohmann::json object_json(const std::string& bucket, const std::string& name, const Object& o) {
        nlohmann::json j = {{"kind", "storage#object"},
                            {"bucket", bucket},
                            {"name", name},
                            {"id", bucket + "/" + name},
                            {"size", std::to_string(o.bytes.size())},
                            {"generation", std::to_string(o.generation)},
                            {"metageneration", "1"},
                            {"timeCreated", format_iso8601(o.created)},
                            {"updated", format_iso8601(o.updated)}};
        if (!o.content_type.empty()) j["contentType"] = o.content_type;
        return j;
    }

    void routes() {
        // The token endpoint shares the log and the failure plan with the storage routes, so tests
        // find token requests in the same log.
        oauth.install(server_.server, "/oauth2/v4/token", log, failures);
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            if (!oauth.authorized(req)) return reply_error(res, 401, "Invalid Credentials");
            serve(req, res);
        };
        server_.server.Get(R"(/storage/.*)", logged(log, failures, handler));
        server_.server.Post(R"(/(upload/)?storage/.*)", logged(log, failures, handler));
        server_.server.Delete(R"(/storage/.*)", logged(log, failures, handler));
    }

    void serve(const httplib::Request& req, httplib::Response& res) {
        const auto seg = raw_segments(req);
        std::lock_guard lock(mutex_);
        const bool upload = !seg.empty() && seg[0] == "upload";
        // Upload paths carry one extra leading segment. "/storage/v1/b/docs/o" has five segments
        // and base 0; "/upload/storage/v1/b/docs/o" has six and base 1, and in both seg[base + 3]
        // is "docs".
        const size_t base = upload ? 1 : 0;  // seg[base..]: storage v1 b ...
        if (seg.size() < base + 3 || seg[base] != "storage" || seg[base + 1] != "v1" || seg[base + 2] != "b")
            return reply_error(res, 404, "Not Found");
        // Three segments cannot be an upload here, because the check above already asked for four
        // of those.
        if (seg.size() == 3 && req.method == "GET") return list_buckets(req, res);
        if (seg.size() < base + 5 || seg[base + 4] != "o") return reply_error(res, 404, "Not Found");
        const std::string bucket = seg[base + 3];
        auto b = buckets_.find(bucket);
        if (b == buckets_.end()) return reply_error(res, 404, "The specified bucket does not exist.");
        auto& objects = b->second;
        if (upload) {
            if (req.method != "POST" || seg.size() != 6) return reply_error(res, 404, "Not Found");
            return upload_object(req, res, bucket, objects);
        }
        if (seg.size() == 5 && req.method == "GET") return list_objects(req, res, bucket, objects);
        if (seg.size() < 6) return reply_error(res, 404, "Not Found");
        // The object name has to arrive as a single segment, so a client must escape the slashes
        // in it: "2020%2Fnew", not "2020/new". An unescaped slash gives more segments and ends in
        // a 404.
        const std::string name = seg[5];
        auto it = objects.find(name);
        // Eleven segments: storage, v1, b, source bucket, o, source name, rewriteTo, b, target
        // bucket, o, target name. This comes before the check for a missing object because rewrite
        // reports a missing source itself, by comparing with objects.end().
        if (seg.size() == 11 && seg[6] == "rewriteTo" && seg[7] == "b" && seg[9] == "o" &&
            req.method == "POST")
            return rewrite(req, res, it, objects.end(), seg[8], seg[10]);
        if (seg.size() != 6) return reply_error(res, 404, "Not Found");
        if (it == objects.end()) return reply_error(res, 404, "No such object: " + bucket + "/" + name);
        if (req.method == "DELETE") {
            // A missing object was answered 404 above, so the precondition is only weighed against
            // a live one and "0" cannot match by absence here.
            if (!generation_matches(req, &it->second)) return reply_error(res, 412, "Precondition Failed");
            objects.erase(it);
            res.status = 204;
            return;
        }
        if (req.get_param_value("alt") == "media") {
            // The whole content is set and no status; httplib then cuts out the part a Range
            // header asks for and answers 206.
            res.set_content(it->second.bytes, "application/octet-stream");
            return;
        }
        reply_json(res, object_json(bucket, name, it->second));
    }

    void list_buckets(const httplib::Request& req, httplib::Response& res) {
        const std::string project = req.get_param_value("project");
        if (project.empty()) return reply_error(res, 400, "Required parameter: project");
        // An unknown project gets an empty list, not an error: the lookup creates an empty entry,
        // and the reply then has no "items" at all.
        std::vector<std::string> all = projects_[project];
        auto [page, next] = page_of(all, req.get_param_value("pageToken"), page_size);
        nlohmann::json reply = {{"kind", "storage#buckets"}};
        if (!page.empty()) {
            reply["items"] = nlohmann::json::array();
            for (const auto& name : page) reply["items"].push_back(bucket_json(name));
        }
        if (!next.empty()) reply["nextPageToken"] = next;
        reply_json(res, reply);
    }

    void list_objects(const httplib::Request& req, httplib::Response& res, const std::string& bucket,
                      const std::map<std::string, Object>& objects) {
        const std::string prefix = req.get_param_value("prefix");
        const std::string delimiter = req.get_param_value("delimiter");
        // maxResults replaces page_size, even when it is larger, and counts as at least 1 so that
        // each page makes progress.
        size_t limit = page_size;
        if (req.has_param("maxResults"))
            limit = std::max<size_t>(1, std::stoul(req.get_param_value("maxResults")));
        // Entries in name order: (name, is prefix).
        std::vector<std::pair<std::string, bool>> all;
        std::string last_prefix;
        // The scan starts at the first name not below the prefix and ends at the first that lacks
        // it. A folder's own marker "2020/" matches the prefix "2020/" with an empty rest, so it
        // is listed as an item and takes a place on the page.
        for (auto it = objects.lower_bound(prefix); it != objects.end() && starts_with(it->first, prefix);
             ++it) {
            const std::string rest = it->first.substr(prefix.size());
            size_t cut = delimiter.empty() ? std::string::npos : rest.find(delimiter);
            if (cut == std::string::npos) {
                all.emplace_back(it->first, false);
            } else {
                std::string p = prefix + rest.substr(0, cut + delimiter.size());
                // Names below one common prefix are neighbours in the map, so comparing with the
                // last prefix is enough to list it once: "2020/raw/x.cr2" and "2020/raw/y.cr2"
                // both give "2020/raw/", and the second is dropped.
                if (p != last_prefix) all.emplace_back(p, true);
                last_prefix = p;
            }
        }
        auto [page, next] = page_of(all, req.get_param_value("pageToken"), limit);
        nlohmann::json reply = {{"kind", "storage#objects"}};
        for (const auto& [name, is_prefix] : page) {
            if (is_prefix)
                reply["prefixes"].push_back(name);
            else
                reply["items"].push_back(object_json(bucket, name, objects.at(name)));
        }
        if (nameless_item && reply.contains("items"))  // a broken item after the first one of the page
            reply["items"].insert(reply["items"].begin() + 1, nlohmann::json{{"kind", "storage#object"}});
        if (!next.empty()) reply["nextPageToken"] = next;
        reply_json(res, reply);
    }

    void upload_object(const httplib::Request& req, httplib::Response& res, const std::string& bucket,
                       std::map<std::string, Object>& objects) {
        const std::string type = req.get_param_value("uploadType");
        Object o;
        o.created = o.updated = now_seconds();
        std::string name;
        if (type == "media") {
            name = req.get_param_value("name");
            o.bytes = req.body;
            o.content_type = req.get_header_value("Content-Type");
        } else if (type == "multipart") {
            const std::string ct = req.get_header_value("Content-Type");
            if (ct.rfind("multipart/related", 0) != 0) return reply_error(res, 400, "Bad content type");
            auto parts = parse_multipart(req.body, multipart_boundary(ct));
            if (!parts || parts->size() != 2) return reply_error(res, 400, "Bad multipart body");
            // With exceptions turned off, broken JSON yields a discarded value, which is_object()
            // then rejects along with arrays and plain values.
            auto meta = nlohmann::json::parse((*parts)[0].body, nullptr, false);
            if (!meta.is_object() || !meta.contains("name") || !meta["name"].is_string())
                return reply_error(res, 400, "Bad metadata");
            name = meta["name"];
            if (meta.contains("contentType")) o.content_type = meta["contentType"];
            o.bytes = (*parts)[1].body;
        } else {
            return reply_error(res, 400, "Bad uploadType");
        }
        if (name.empty()) return reply_error(res, 400, "Required parameter: name");
        const auto old = objects.find(name);
        // Checked before anything is changed, so a refused upload leaves the stored object and the
        // generation counter as they were.
        if (!generation_matches(req, old == objects.end() ? nullptr : &old->second))
            return reply_error(res, 412, "Precondition Failed");
        // Overwriting keeps the time the object was first created; only updated moves on.
        if (old != objects.end()) o.created = old->second.created;
        o.generation = ++next_generation_;
        objects[name] = o;
        reply_json(res, object_json(bucket, name, o));
    }

    // The ifGenerationMatch precondition of a write or deletion: the live object's generation, "0" for
    // none; no parameter, no condition.
    static bool generation_matches(const httplib::Request& req, const Object* live) {
        if (!req.has_param("ifGenerationMatch")) return true;
        const std::string want = req.get_param_value("ifGenerationMatch");
        // Compared as text, so the parameter must be the plain decimal form that object_json hands
        // out.
        return live ? want == std::to_string(live->generation) : want == "0";
    }

    using ObjectIt = std::map<std::string, Object>::iterator;
    void rewrite(const httplib::Request& req, httplib::Response& res, ObjectIt src, ObjectIt none,
                 const std::string& to_bucket, const std::string& to) {
        if (src == none) return reply_error(res, 404, "No such object");
        auto dst_bucket = buckets_.find(to_bucket);
        if (dst_bucket == buckets_.end()) return reply_error(res, 404, "No such bucket");
        int round = 1;
        const std::string token = req.get_param_value("rewriteToken");
        // The token names the round just finished, and substr(6) skips "round-". With
        // rewrite_rounds 3 the first call has no token and returns "round-1", the second returns
        // "round-2", and the third reaches round 3 and does the copy.
        if (!token.empty()) round = std::stoi(token.substr(6)) + 1;
        if (round < rewrite_rounds) {
            reply_json(res, {{"kind", "storage#rewriteResponse"},
                             {"done", false},
                             {"rewriteToken", "round-" + std::to_string(round)}});
            return;
        }
        // The copy keeps the source's bytes, content type and creation time. The source stays in
        // place, so a rename needs a deletion of its own afterwards.
        Object copy = src->second;
        copy.updated = now_seconds();
        copy.generation = ++next_generation_;
        dst_bucket->second[to] = copy;
        reply_json(res, {{"kind", "storage#rewriteResponse"},
                         {"done", true},
                         {"resource", object_json(to_bucket, to, copy)}});
    }

    FakeServer server_;
    std::string ca_;
    mutable std::mutex mutex_;  // guards projects_ and buckets_
    std::map<std::string, std::vector<std::string>> projects_;
    std::map<std::string, std::map<std::string, Object>> buckets_;
    // One counter serves uploads and rewrites in all buckets and is raised before use, so no two
    // of them get the same number.
    int64_t next_generation_ = 1'700'000'000'000'000;
};

// A "gcloud" drive of the project against the fake, with the drive type's preset and short time-outs.
inline std::unique_ptr<GCloudConnection> fake_gcloud_drive(const FakeGcs& fake, const std::string& project) {
    auto conn = std::make_unique<GCloudConnection>();
    apply_preset(*conn, *find_drive_preset("gcloud"));
    // The project travels in the "host" setting; the network host is the fixed kHost, which
    // start() routes to the fake. The password is the refresh token the fake's token endpoint
    // knows.
    conn->set_settings({{"type", "gcloud"}, {"host", project}, {"password", fake.oauth.refresh_token}});
    conn->proxy_asked = 1;
    conn->connect_timeout = std::chrono::seconds(5);
    conn->low_speed_time = std::chrono::seconds(10);
    // Short pauses keep tests that provoke token renewals or failures from waiting.
    conn->auth_retry_step = std::chrono::milliseconds(10);
    conn->first_auth_pause = std::chrono::milliseconds(0);
    conn->finish_setup();
    return conn;
}

}  // namespace orvo::test
