// A fake Backblaze B2 for the tests: a cpp-httplib TLS server on loopback with the test certificate, reached
// through the transport's connect-to seam for the account-authorisation host and the fake's own API,
// download and upload hosts. It keeps buckets and file versions in memory and answers the native calls as
// the service documents them: b2_authorize_account (basic authentication, account token), b2_list_buckets,
// b2_list_file_names (prefix, "/" delimiter with folder entries, paging by startFileName/nextFileName),
// b2_get_upload_url and b2_upload_file (its own token, the SHA-1 checked), b2_copy_file, downloads by id and
// by name (download host only, with ranges), b2_delete_file_version (the name must match the version), and
// the large-file calls (start, part addresses, parts within the published limits with their SHA-1, finish
// with the parts' SHA-1s in order, cancel). Errors are B2's JSON error bodies. Every request is logged;
// failures can be planned (fake_service.h).
#pragma once

#include <httplib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/hashes.h"
#include "common/helpers.h"
#include "connections/b2/b2_connection.h"
#include "connections/fake_service.h"
#include "connections/http/http_test_support.h"

namespace orvo::test {

// The constructor registers the handlers, and start() then serves them and leads four host names
// to the one port. A request passes through the logging and planned-failure wrapper, then its
// handler takes mutex_ for its whole run, checks the token and the input, changes the maps and
// replies in JSON or file bytes. The test's own calls on buckets, files and tokens take the same
// mutex, because they run beside the server's threads. The mutex is not recursive, so the private
// helpers expect it held and must not call those public methods. Large files wait in a map of
// their own until finishing turns them into ordinary versions.
class FakeB2 {
  public:
    // All four names lead to the same port, so only the Host header tells them apart. The
    // authorisation and download handlers check it, which catches a client that sends those calls
    // to the wrong host.
    static constexpr const char* kAuthHost = "api.backblazeb2.com";
    static constexpr const char* kApiHost = "b2api.orvo.test";
    static constexpr const char* kDownloadHost = "b2files.orvo.test";
    static constexpr const char* kPodHost = "b2pod.orvo.test";

    // One stored version of a file; a name's versions lie oldest first in a vector, so back() is
    // the newest. put() fills this by position, so a reordering of the fields must be matched
    // there.
    struct Version {
        std::string id;
        std::string bytes;
        std::string sha1;  // "none" for files made of parts, as the service reports them
        std::string content_type;
        nlohmann::json info = nlohmann::json::object();
        // Milliseconds since the epoch. store() sets it from the clock in whole seconds, while
        // put() uses a fixed value, so content placed by a test has a predictable time.
        int64_t uploaded_ms = 0;
    };

    explicit FakeB2(const ServersEnv& env) : server_(env) { routes(); }
    // Serving has to end before the members go: the handlers capture this, and the maps and the
    // mutex, declared after server_, are destroyed before it.
    ~FakeB2() { stop(); }
    // The handlers registered by the constructor hold this object's address, so it must stay where
    // it was built.
    FakeB2(const FakeB2&) = delete;
    FakeB2& operator=(const FakeB2&) = delete;

    // Starts serving and routes the fake's hosts to it (with the test CA).
    void start() {
        server_.start();
        route({{kAuthHost, server_.port},
               {kApiHost, server_.port},
               {kDownloadHost, server_.port},
               {kPodHost, server_.port}},
              ca_);
    }
    void stop() { server_.stop(); }
    // Takes effect at the next start(), which is where ca_ is handed to route().
    void set_ca(std::string ca) { ca_ = std::move(ca); }

    // ---- the account
    std::string key_id = "0012ab34cd56";
    // The authorisation handler builds the expected header from key_id and this at each request,
    // so a changed key counts from the next authorisation. These account fields are public and not
    // locked, so set them while no request is running.
    std::string application_key = "K001secretapplicationkey";
    std::string account_id = "acct12ab34cd56";
    // Told to the client at authorisation and enforced in finish_large_file() for all parts but
    // the last. A test can lower it to build large files from little data.
    int64_t minimum_part = 5'000'000;
    // Only reported to the client; no handler holds parts to it.
    int64_t recommended_part = 100'000'000;

    // The id is "b" and the first 24 hex digits of the name's SHA-1, so the same name gives the
    // same id on each run, and adding a bucket twice keeps its files.
    std::string add_bucket(const std::string& name) {
        std::lock_guard lock(mutex_);
        const std::string id = "b" + sha1_hex(name).substr(0, 24);
        buckets_[name] = id;
        files_[id];
        return id;
    }
    // Tokens given so far stop working ("expired_auth_token"); the next authorisation gives a new one.
    void expire_account_tokens() {
        std::lock_guard lock(mutex_);
        // The token text holds the generation: after one call "acct-token-1" no longer matches and
        // "acct-token-2" is the valid one. Upload and part tokens are kept in a separate map and
        // go on working.
        ++token_generation_;
    }
    void expire_upload_tokens() {
        std::lock_guard lock(mutex_);
        // Drops the tokens for whole files and for parts alike, as both live in this map.
        // Unfinished large files keep the parts they have, so an upload can go on once the client
        // has asked for a new address.
        upload_tokens_.clear();
    }

    // ---- what the fake holds
    std::optional<std::string> content(const std::string& bucket, const std::string& name) {
        std::lock_guard lock(mutex_);
        const Version* v = newest(bucket, name);
        // The bytes are copied while the lock is held, since the pointer from newest() leads into
        // the map. An empty file gives an empty string, a missing one nullopt.
        return v ? std::optional<std::string>(v->bytes) : std::nullopt;
    }
    std::optional<Version> version(const std::string& bucket, const std::string& name) {
        std::lock_guard lock(mutex_);
        const Version* v = newest(bucket, name);
        return v ? std::optional<Version>(*v) : std::nullopt;
    }
    size_t versions(const std::string& bucket, const std::string& name) {
        std::lock_guard lock(mutex_);
        auto b = buckets_.find(bucket);
        if (b == buckets_.end()) return 0;
        auto f = files_[b->second].find(name);
        // A name whose versions were all deleted stays in the map with an empty list, so it counts
        // 0 just like an unknown name.
        return f == files_[b->second].end() ? 0 : f->second.size();
    }
    std::vector<std::string> names(const std::string& bucket) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        auto b = buckets_.find(bucket);
        if (b == buckets_.end()) return out;
        for (const auto& [name, list] : files_[b->second])
            if (!list.empty()) out.push_back(name);
        return out;
    }
    // Stores a version directly (the test's own content); its id.
    std::string put(const std::string& bucket, const std::string& name, const std::string& bytes,
                    nlohmann::json info = nlohmann::json::object()) {
        std::lock_guard lock(mutex_);
        // The name is not run through valid_name() and the time is not taken from the clock,
        // unlike in an upload.
        Version v{new_id(),         bytes, sha1_hex(bytes), "application/octet-stream", std::move(info),
                  1'600'000'000'000};
        // Appending makes this the newest version of the name. The bucket must have been added
        // before: at() throws std::out_of_range for an unknown one.
        files_[buckets_.at(bucket)][name].push_back(v);
        return v.id;
    }
    // Removes every version of the names that begin with prefix.
    void drop_prefix(const std::string& bucket, const std::string& prefix) {
        std::lock_guard lock(mutex_);
        auto b = buckets_.find(bucket);
        if (b == buckets_.end()) return;
        auto& names = files_[b->second];
        // The names are sorted, so those with the prefix form one run starting at lower_bound; the
        // first name without it ends the loop. With "a/" the names "a/1" and "a/2" go and "b"
        // stays. An empty prefix clears the bucket.
        for (auto it = names.lower_bound(prefix); it != names.end() && starts_with(it->first, prefix);)
            it = names.erase(it);
    }
    size_t unfinished_large_files() {
        std::lock_guard lock(mutex_);
        return unfinished_.size();
    }
    // The part sizes of the last finished large file, in order.
    std::vector<size_t> last_part_sizes() {
        std::lock_guard lock(mutex_);
        // Replaced at each successful finish, and empty before the first one; a refused finish
        // leaves it as it was.
        return last_parts_;
    }

    RequestLog log;
    FailurePlan failures;

  private:
    struct Part {
        std::string bytes;
        std::string sha1;
    };
    // A large file between start and finish or cancel. It is kept out of files_, so listings and
    // downloads do not show it. The start handler fills it by position, in this field order.
    struct Unfinished {
        std::string bucket_id;
        std::string name;
        std::string content_type;
        nlohmann::json info;
        // Keyed by part number, so parts may arrive in any order and are still joined in the right
        // one; sending a number again replaces the earlier part.
        std::map<int, Part> parts;
    };
    using Req = httplib::Request;
    using Res = httplib::Response;

    // Returns nothing so that a handler can write "return error(...)" and leave at once, with the
    // answer already set.
    static void error(Res& res, int status, const std::string& code, const std::string& message) {
        res.status = status;
        res.set_content(nlohmann::json{{"status", status}, {"code", code}, {"message", message}}.dump(),
                        "application/json");
    }
    static void reply(Res& res, const nlohmann::json& j) { res.set_content(j.dump(), "application/json"); }
    // Cuts the port off, as the client may send one: "b2api.orvo.test:8443" becomes
    // "b2api.orvo.test", which can be compared with the host constants.
    static std::string host_of(const Req& req) {
        std::string host = req.get_header_value("Host");
        if (size_t colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
        return host;
    }

    // The counter alone makes the id unique within one fake. It also numbers the upload addresses,
    // so ids may skip values.
    std::string new_id() { return "4_z" + std::to_string(++next_id_) + "_f" + random_hex_string(12); }
    std::string account_token() const { return "acct-token-" + std::to_string(token_generation_); }

    // The account token check of the API and download calls (mutex_ held).
    bool authorised(const Req& req, Res& res) const {
        const std::string given = req.get_header_value("Authorization");
        if (given == account_token()) return true;
        // Any token of the account form that is not the current one counts as expired; something
        // else, or no header at all, counts as bad. The two codes let a test tell a client that
        // should authorise again from one that sends the wrong token.
        if (starts_with(given, "acct-token-"))
            error(res, 401, "expired_auth_token", "Authorization token has expired");
        else
            error(res, 401, "bad_auth_token", "Invalid authorization token");
        return false;
    }
    // The JSON body of an API call (mutex_ held); null after answering 400.
    static nlohmann::json body_of(const Req& req, Res& res) {
        // With exceptions switched off, the parser returns a discarded value for broken text. An
        // empty body ends here too, so a call without fields still has to send {}.
        nlohmann::json j = nlohmann::json::parse(req.body, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            error(res, 400, "bad_request", "the body is not a JSON object");
            return nullptr;
        }
        // Only objects get this far, so a null result can mean nothing but "already answered", and
        // the callers just return on it. An empty object is not null.
        return j;
    }
    // Also serves as the test for whether a bucket id exists: the handlers take an empty result as
    // "no such bucket".
    std::string bucket_name_of(const std::string& id) const {
        for (const auto& [name, bid] : buckets_)
            if (bid == id) return name;
        return {};
    }
    // The pointer leads into files_, so use it only under the lock and before the name's list
    // changes. It is null for an unknown bucket, an unknown name and a name with no versions left.
    const Version* newest(const std::string& bucket, const std::string& name) {
        auto b = buckets_.find(bucket);
        if (b == buckets_.end()) return nullptr;
        auto f = files_[b->second].find(name);
        if (f == files_[b->second].end() || f->second.empty()) return nullptr;
        return &f->second.back();
    }
    nlohmann::json file_json(const std::string& bucket_id, const std::string& name, const Version& v) const {
        return {{"accountId", account_id}, {"action", "upload"},
                {"bucketId", bucket_id},   {"contentLength", v.bytes.size()},
                {"contentSha1", v.sha1},   {"contentType", v.content_type},
                {"fileId", v.id},          {"fileInfo", v.info},
                {"fileName", name},        {"uploadTimestamp", v.uploaded_ms}};
    }
    // A file name as the service takes it: percent-decoded, not starting with "/", no "//", no control
    // characters, at most 1024 bytes.
    static bool valid_name(const std::string& name) {
        // Refuses "", "/a" and "a//b", while "a/b" and "a/" pass. The limit counts bytes, so names
        // with multi-byte characters reach it with fewer characters.
        if (name.empty() || name.size() > 1024 || name.front() == '/' || name.find("//") != std::string::npos)
            return false;
        for (unsigned char c : name)
            if (c < 32 || c == 127) return false;
        return is_valid_utf8(name);
    }
    void store(const std::string& bucket_id, const std::string& name, Version v) {
        // A preset id is kept, which lets a finished large file retain the id given at its start;
        // uploads and copies come with an empty one and get a new id.
        v.id = v.id.empty() ? new_id() : v.id;
        v.uploaded_ms = now_seconds() * 1000;
        files_[bucket_id][name].push_back(std::move(v));
    }

    // Handlers are registered through this and on_post() rather than on the server directly,
    // because the wrapper is what records the request and applies planned failures.
    void on_get(const std::string& pattern, httplib::Server::Handler h) {
        server_.server.Get(pattern, logged(log, failures, std::move(h)));
    }
    void on_post(const std::string& pattern, httplib::Server::Handler h) {
        server_.server.Post(pattern, logged(log, failures, std::move(h)));
    }

    void routes() {
        on_get("/b2api/v2/b2_authorize_account", [this](const Req& req, Res& res) {
            std::lock_guard lock(mutex_);
            const std::string expected = "Basic " + base64_encode(key_id + ":" + application_key);
            if (host_of(req) != kAuthHost || req.get_header_value("Authorization") != expected)
                return error(res, 401, "unauthorized", "bad key id or application key");
            // The client learns the API and download hosts from this answer. The addresses carry
            // no port; the routing set up in start() leads them to the fake.
            reply(res, {{"accountId", account_id},
                        {"authorizationToken", account_token()},
                        {"apiUrl", std::string("https://") + kApiHost},
                        {"downloadUrl", std::string("https://") + kDownloadHost},
                        {"recommendedPartSize", recommended_part},
                        {"absoluteMinimumPartSize", minimum_part},
                        {"s3ApiUrl", "https://s3.b2.orvo.test"}});
        });
        on_get("/b2api/v1/b2_list_buckets", [this](const Req& req, Res& res) {
            std::lock_guard lock(mutex_);
            if (!authorised(req, res)) return;
            if (req.get_param_value("accountId") != account_id)
                return error(res, 400, "bad_request", "accountId does not match the token");
            nlohmann::json list = nlohmann::json::array();
            for (const auto& [name, id] : buckets_)
                list.push_back({{"accountId", account_id},
                                {"bucketId", id},
                                {"bucketName", name},
                                {"bucketType", "allPrivate"}});
            reply(res, {{"buckets", list}});
        });
        on_post("/b2api/v1/b2_list_file_names",
                [this](const Req& req, Res& res) { list_file_names(req, res); });
        on_post("/b2api/v1/b2_get_upload_url", [this](const Req& req, Res& res) {
            std::lock_guard lock(mutex_);
            if (!authorised(req, res)) return;
            nlohmann::json b = body_of(req, res);
            if (b.is_null()) return;
            const std::string bucket = b.value("bucketId", "");
            if (bucket_name_of(bucket).empty()) return error(res, 400, "bad_request", "no such bucket");
            const std::string token = "upload-token-" + random_hex_string(16);
            // The token is bound to this bucket and is not used up by an upload: it serves until
            // expire_upload_tokens() clears it.
            upload_tokens_[token] = bucket;
            // The counter makes each address differ. On upload only the bucket segment is compared
            // with the token; the last segment just has to be there.
            reply(res, {{"bucketId", bucket},
                        {"uploadUrl", std::string("https://") + kPodHost + "/b2api/v1/b2_upload_file/" +
                                          bucket + "/c001_v0001" + std::to_string(++next_id_)},
                        {"authorizationToken", token}});
        });
        on_post(R"(/b2api/v1/b2_upload_file/([^/]+)/([^/]+))",
                [this](const Req& req, Res& res) { upload_file(req, res); });
        on_get("/b2api/v1/b2_download_file_by_id", [this](const Req& req, Res& res) {
            std::lock_guard lock(mutex_);
            if (host_of(req) != kDownloadHost)
                return error(res, 400, "bad_request", "downloads go to downloadUrl");
            if (!authorised(req, res)) return;
            const std::string id = req.get_param_value("fileId");
            // Looks through all versions in all buckets, so an older version can still be fetched
            // by its id, whereas a download by name gives the newest.
            for (const auto& [bucket, names] : files_)
                for (const auto& [name, list] : names)
                    for (const auto& v : list)
                        if (v.id == id) return serve(res, name, v);
            error(res, 404, "not_found", "file not present: " + id);
        });
        // The first group stops at a slash and the second does not: "/file/photos/a/b.txt" gives
        // bucket "photos" and name "a/b.txt".
        on_get(R"(/file/([^/]+)/(.+))", [this](const Req& req, Res& res) {
            std::lock_guard lock(mutex_);
            if (host_of(req) != kDownloadHost)
                return error(res, 400, "bad_request", "downloads go to downloadUrl");
            if (!authorised(req, res)) return;
            const Version* v = newest(req.matches[1].str(), req.matches[2].str());
            if (!v) return error(res, 404, "not_found", "file not present");
            serve(res, req.matches[2].str(), *v);
        });
        on_post("/b2api/v1/b2_delete_file_version", [this](const Req& req, Res& res) {
            std::lock_guard lock(mutex_);
            if (!authorised(req, res)) return;
            nlohmann::json b = body_of(req, res);
            if (b.is_null()) return;
            const std::string id = b.value("fileId", ""), name = b.value("fileName", "");
            for (auto& [bucket, names] : files_)
                for (auto& [n, list] : names)
                    for (auto it = list.begin(); it != list.end(); ++it) {
                        if (it->id != id) continue;
                        // The id alone finds the version; the name is then compared, and a
                        // mismatch deletes nothing.
                        if (n != name)
                            return error(res, 400, "bad_request", "fileName does not match fileId");
                        // The version before it, if any, becomes the newest again. After the last
                        // one the name stays with an empty list, which is why the readers test for
                        // emptiness. The erase invalidates the iterator, so the handler must
                        // return straight after it.
                        list.erase(it);
                        return reply(res, {{"fileId", id}, {"fileName", name}});
                    }
            error(res, 400, "file_not_present", "File not present: " + name + " " + id);
        });
        on_post("/b2api/v2/b2_copy_file", [this](const Req& req, Res& res) {
            std::lock_guard lock(mutex_);
            if (!authorised(req, res)) return;
            nlohmann::json b = body_of(req, res);
            if (b.is_null()) return;
            const std::string source = b.value("sourceFileId", ""), name = b.value("fileName", "");
            if (!valid_name(name)) return error(res, 400, "bad_request", "bad file name");
            for (const auto& [bucket, names] : files_)
                for (const auto& [n, list] : names)
                    for (const auto& v : list) {
                        if (v.id != source) continue;
                        // Without a destination the copy stays in the bucket of its source.
                        const std::string target = b.value("destinationBucketId", bucket);
                        if (bucket_name_of(target).empty())
                            return error(res, 400, "bad_request", "no such bucket");
                        // The copy is made before store() appends, because that may move the very
                        // vector v refers to when source and target name are the same. Clearing
                        // the id makes store() give a new one; the bytes, SHA-1, type and info are
                        // carried over.
                        Version copy = v;
                        copy.id.clear();
                        store(target, name, copy);
                        return reply(res, file_json(target, name, files_[target][name].back()));
                    }
            error(res, 400, "bad_request", "source file not present: " + source);
        });
        on_post("/b2api/v1/b2_start_large_file", [this](const Req& req, Res& res) {
            std::lock_guard lock(mutex_);
            if (!authorised(req, res)) return;
            nlohmann::json b = body_of(req, res);
            if (b.is_null()) return;
            const std::string bucket = b.value("bucketId", ""), name = b.value("fileName", "");
            if (bucket_name_of(bucket).empty()) return error(res, 400, "bad_request", "no such bucket");
            if (!valid_name(name)) return error(res, 400, "bad_request", "bad file name");
            if (!b.contains("contentType")) return error(res, 400, "bad_request", "contentType missing");
            // This becomes the id of the finished file as well, so the client knows it from the
            // start.
            const std::string id = new_id();
            unfinished_[id] = {bucket,
                               name,
                               b["contentType"].get<std::string>(),
                               b.value("fileInfo", nlohmann::json::object()),
                               {}};
            reply(res, {{"fileId", id}, {"fileName", name}, {"bucketId", bucket}, {"action", "start"}});
        });
        on_post("/b2api/v1/b2_get_upload_part_url", [this](const Req& req, Res& res) {
            std::lock_guard lock(mutex_);
            if (!authorised(req, res)) return;
            nlohmann::json b = body_of(req, res);
            if (b.is_null()) return;
            const std::string id = b.value("fileId", "");
            if (!unfinished_.count(id)) return error(res, 400, "bad_request", "no such unfinished file");
            const std::string token = "part-token-" + random_hex_string(16);
            // Part tokens share the map with upload tokens but point to a large file's id. Bucket
            // ids begin with "b" and file ids with "4_z", so a token of one kind does not fit an
            // address of the other.
            upload_tokens_[token] = id;
            reply(res, {{"fileId", id},
                        {"uploadUrl",
                         std::string("https://") + kPodHost + "/b2api/v1/b2_upload_part/" + id + "/c001"},
                        {"authorizationToken", token}});
        });
        on_post(R"(/b2api/v1/b2_upload_part/([^/]+)/([^/]+))",
                [this](const Req& req, Res& res) { upload_part(req, res); });
        on_post("/b2api/v1/b2_finish_large_file",
                [this](const Req& req, Res& res) { finish_large_file(req, res); });
        on_post("/b2api/v1/b2_cancel_large_file", [this](const Req& req, Res& res) {
            std::lock_guard lock(mutex_);
            if (!authorised(req, res)) return;
            nlohmann::json b = body_of(req, res);
            if (b.is_null()) return;
            const std::string id = b.value("fileId", "");
            // erase() returns the number removed, so 0 means an unknown id or one already finished
            // or cancelled. The parts go with the entry; tokens given for it remain, but
            // upload_part() then finds no file and answers 400.
            if (!unfinished_.erase(id)) return error(res, 400, "bad_request", "no such unfinished file");
            reply(res, {{"fileId", id}});
        });
    }

    void list_file_names(const Req& req, Res& res) {
        std::lock_guard lock(mutex_);
        if (!authorised(req, res)) return;
        nlohmann::json b = body_of(req, res);
        if (b.is_null()) return;
        const std::string bucket = b.value("bucketId", "");
        if (bucket_name_of(bucket).empty()) return error(res, 400, "bad_request", "no such bucket");
        // Checked before the value is read, because the JSON library throws when asked to turn a
        // string into a number.
        if (b.contains("maxFileCount") && !b["maxFileCount"].is_number_integer())
            return error(res, 400, "bad_request", "maxFileCount must be a number");
        const int64_t max = b.value("maxFileCount", 100);
        if (max < 1 || max > 10000) return error(res, 400, "bad_request", "maxFileCount out of range");
        const std::string prefix = b.value("prefix", ""), delimiter = b.value("delimiter", "");
        if (!delimiter.empty() && delimiter != "/") return error(res, 400, "bad_request", "bad delimiter");
        // Starting at the later of the two keeps the walk inside the prefix. With prefix "docs/"
        // and no start name, beginning at "" could meet "a.txt" first, and the loop would end with
        // nothing listed.
        const std::string start = std::max(b.value("startFileName", ""), prefix);
        const auto& names = files_[bucket];
        nlohmann::json files = nlohmann::json::array();
        nlohmann::json next = nullptr;
        for (auto it = names.lower_bound(start); it != names.end() && starts_with(it->first, prefix);) {
            if (it->second.empty()) {
                ++it;
                continue;
            }
            // Tested only when another live name turns up, so nextFileName is set only if there is
            // more. With a maximum of 2, two files give null and three give the third name. Folder
            // entries count towards the maximum, and the next page begins with this name itself.
            if (static_cast<int64_t>(files.size()) == max) {
                next = it->first;
                break;
            }
            const std::string rest = it->first.substr(prefix.size());
            const size_t slash = delimiter.empty() ? std::string::npos : rest.find('/');
            if (slash != std::string::npos) {
                // With prefix "docs/" and name "docs/a/b.txt" the rest is "a/b.txt", the slash is
                // at 1 and the folder is "docs/a/".
                const std::string folder = prefix + rest.substr(0, slash + 1);
                files.push_back({{"action", "folder"},
                                 {"fileId", nullptr},
                                 {"fileName", folder},
                                 {"contentLength", 0},
                                 {"uploadTimestamp", 0}});
                // "0" is the character right after "/", so "docs/a0" sorts behind all names that
                // begin with "docs/a/". The jump makes a folder appear once however many files it
                // holds.
                it = names.lower_bound(folder.substr(0, folder.size() - 1) + "0");  // past the folder
                continue;
            }
            files.push_back(file_json(bucket, it->first, it->second.back()));
            ++it;
        }
        reply(res, {{"files", files}, {"nextFileName", next}});
    }

    void upload_file(const Req& req, Res& res) {
        std::lock_guard lock(mutex_);
        // Uploads are checked against their own token, not the account's, so expiring the account
        // tokens does not stop an upload that already has its address.
        auto token = upload_tokens_.find(req.get_header_value("Authorization"));
        if (token == upload_tokens_.end() || token->second != req.matches[1])
            return error(res, 401, "expired_auth_token", "upload token expired or not for this address");
        // cpp-httplib has percent-decoded the header value already.
        const std::string name = req.get_header_value("X-Bz-File-Name");
        if (!valid_name(name)) return error(res, 400, "bad_request", "bad file name: " + name);
        if (!req.has_header("Content-Length") ||
            std::stoll(req.get_header_value("Content-Length")) != static_cast<long long>(req.body.size()))
            return error(res, 400, "bad_request", "Content-Length missing or wrong");
        if (!req.has_header("Content-Type")) return error(res, 400, "bad_request", "Content-Type missing");
        const std::string sha1 = req.get_header_value("X-Bz-Content-Sha1");
        // A client may decline the check with "do_not_verify"; the stored SHA-1 is computed from
        // the body either way.
        if (sha1 != "do_not_verify" && sha1 != sha1_hex(req.body))
            return error(res, 400, "bad_request", "sha1 did not match data received");
        Version v;
        v.bytes = req.body;
        v.sha1 = sha1_hex(req.body);
        v.content_type = req.get_header_value("Content-Type");
        // The header prefix is matched without regard to case and is 10 characters long, so
        // "X-Bz-Info-color" is stored as "color", with the rest of the name in the case it was
        // sent in.
        for (const auto& [key, value] : req.headers)
            if (starts_with(to_lower(key), "x-bz-info-")) v.info[key.substr(10)] = value;
        const std::string bucket = token->second;
        store(bucket, name, v);
        reply(res, file_json(bucket, name, files_[bucket][name].back()));
    }

    void upload_part(const Req& req, Res& res) {
        std::lock_guard lock(mutex_);
        auto token = upload_tokens_.find(req.get_header_value("Authorization"));
        if (token == upload_tokens_.end() || token->second != req.matches[1])
            return error(res, 401, "expired_auth_token", "part token expired or not for this address");
        // The token can outlive the large file, since finish and cancel leave it in the map, so
        // the file has to be looked up as well.
        auto file = unfinished_.find(req.matches[1]);
        if (file == unfinished_.end()) return error(res, 400, "bad_request", "no such unfinished file");
        // atoi gives 0 for a missing or non-numeric header, which the range check below turns
        // away.
        const int number = std::atoi(req.get_header_value("X-Bz-Part-Number").c_str());
        if (number < 1 || number > 10000) return error(res, 400, "bad_request", "part number out of range");
        if (!req.has_header("Content-Length") ||
            std::stoll(req.get_header_value("Content-Length")) != static_cast<long long>(req.body.size()))
            return error(res, 400, "bad_request", "Content-Length missing or wrong");
        // Only the upper limit can be judged here. Whether a short part is allowed depends on its
        // being the last, which is known at finish.
        if (req.body.size() > 5'000'000'000ull) return error(res, 400, "bad_request", "part too large");
        const std::string sha1 = req.get_header_value("X-Bz-Content-Sha1");
        if (sha1 != sha1_hex(req.body))
            return error(res, 400, "bad_request", "sha1 did not match data received");
        // Parts are always verified, with no opt-out as for whole files, so the SHA-1 kept here is
        // that of the bytes.
        file->second.parts[number] = {req.body, sha1};
        reply(res, {{"fileId", file->first},
                    {"partNumber", number},
                    {"contentLength", req.body.size()},
                    {"contentSha1", sha1}});
    }

    void finish_large_file(const Req& req, Res& res) {
        std::lock_guard lock(mutex_);
        if (!authorised(req, res)) return;
        nlohmann::json b = body_of(req, res);
        if (b.is_null()) return;
        auto file = unfinished_.find(b.value("fileId", ""));
        if (file == unfinished_.end()) return error(res, 400, "bad_request", "no such unfinished file");
        if (!b.contains("partSha1Array") || !b["partSha1Array"].is_array())
            return error(res, 400, "bad_request", "partSha1Array missing");
        const auto& sha1s = b["partSha1Array"];
        const auto& parts = file->second.parts;
        // Equal counts also keep the index n - 1 in the loop below within the array.
        if (parts.empty() || sha1s.size() != parts.size())
            return error(res, 400, "bad_request", "parts missing");
        Version v;
        std::vector<size_t> sizes;
        int number = 0;
        for (const auto& [n, part] : parts) {
            // The map runs in ascending order and number counts along, so a gap shows at once:
            // with parts 1 and 3, the second round compares 3 with 2 and reports part 2 missing.
            if (n != ++number)
                return error(res, 400, "bad_request", "part " + std::to_string(number) + " missing");
            if (sha1s[n - 1] != part.sha1)
                return error(res, 400, "bad_request", "sha1 of part does not match");
            // The last part may be shorter. With a minimum of 5,000,000, sizes of 5,000,000 and 12
            // pass, while 12 and 5,000,000 are refused. A refusal anywhere in this loop leaves the
            // unfinished file and its parts in place, so the client can try again.
            if (n < static_cast<int>(parts.size()) && static_cast<int64_t>(part.bytes.size()) < minimum_part)
                return error(res, 400, "bad_request", "part smaller than the minimum part size");
            v.bytes += part.bytes;
            sizes.push_back(part.bytes.size());
        }
        v.id = file->first;
        v.sha1 = "none";
        v.content_type = file->second.content_type;
        v.info = file->second.info;
        // Copied out because the erase below destroys the entry that file points to; parts is a
        // reference into it and is dead from then on too.
        const std::string bucket = file->second.bucket_id, name = file->second.name;
        unfinished_.erase(file);
        last_parts_ = sizes;
        store(bucket, name, v);
        reply(res, file_json(bucket, name, files_[bucket][name].back()));
    }

    // The version's bytes; cpp-httplib answers a Range header itself (206 with the bytes asked for).
    static void serve(Res& res, const std::string& name, const Version& v) {
        res.set_header("x-bz-file-id", v.id);
        // Escaped because names may hold characters outside ASCII, which do not belong in a header
        // as they are.
        res.set_header("x-bz-file-name", url_escape_path(name));
        res.set_header("x-bz-content-sha1", v.sha1);
        res.set_content(v.bytes, v.content_type.c_str());
    }

    FakeServer server_;
    // The environment gives the default; set_ca() replaces it.
    std::string ca_ = env_or_empty("ORVO_TEST_CA");
    std::mutex mutex_;  // guards everything below
    int token_generation_ = 1;
    int64_t next_id_ = 0;
    std::map<std::string, std::string> buckets_;  // name -> id
    std::map<std::string, std::map<std::string, std::vector<Version>>>
        files_;                                         // bucket id -> name -> versions
    std::map<std::string, std::string> upload_tokens_;  // token -> bucket id (files) or large file id (parts)
    std::map<std::string, Unfinished> unfinished_;
    std::vector<size_t> last_parts_;
};

// A B2 drive on the fake: the account's key id and application key as the drives file would give them,
// remote_path ("/bucket/folder", or "" for the whole account) as its remote root; short waits.
// Its pacing waits are only counted, so back-off costs the tests no time.
class QuickB2Connection : public B2Connection {
  public:
    // Counts only pauses longer than zero, so a test can check that the drive backed off without
    // waiting for it.
    std::atomic<int> pauses{0};

  protected:
    void pause_ms(int32_t ms) override {
        if (ms > 0) ++pauses;
    }
};

// Reads the key from the fake at the time of the call, so change the fake's credentials first. The
// fake must also have been started before the drive sends requests, as start() sets up the
// routing.
inline std::unique_ptr<QuickB2Connection> fake_b2_drive(const FakeB2& fake, const std::string& remote_path) {
    auto conn = std::make_unique<QuickB2Connection>();
    Settings s = {{"type", "b2"}, {"username", fake.key_id}, {"password", fake.application_key}};
    // Left out when empty, so the whole account is the root.
    if (!remote_path.empty()) s["remotePath"] = remote_path;
    conn->set_settings(s);
    conn->proxy_asked = 1;
    conn->connect_timeout = std::chrono::seconds(5);
    conn->low_speed_time = std::chrono::seconds(10);
    conn->auth_retry_step = std::chrono::milliseconds(10);
    conn->first_auth_pause = std::chrono::milliseconds(0);
    conn->finish_setup();
    return conn;
}

}  // namespace orvo::test
