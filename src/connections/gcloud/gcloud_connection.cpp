// The Google Cloud Storage backend: bucket and object listings page by page, folder markers, multipart
// uploads (streamed while the file is written), ranged reads, rewrites for renames, deletions, and its
// registration for the drive type "gcloud".
#include "connections/gcloud/gcloud_connection.h"

#include <climits>

#include "common/helpers.h"
#include "common/log.h"
#include "common/mime_types.h"
#include "connections/formats/decimal.h"
#include "connections/formats/listed_names.h"
#include "connections/formats/listing_bounds.h"
#include "connections/formats/rest_json.h"
#include "connections/http/multipart_related.h"
#include "connections/registry.h"

namespace orvo {

namespace {

// A namespace-scope constant, so its constructor runs during static initialization and registers
// the backend without a call from this file. The lambda ignores its context and builds a new
// connection each time it is called.
const BackendRegistration kGCloudRegistration("GCloudConnection", [](const BackendContext&) {
    return std::unique_ptr<Connection>(std::make_unique<GCloudConnection>());
});

using nlohmann::json;

constexpr int kMaxPages = 100'000;  // a service that never stops paging fails the listing
// Bounds the loop in rename: a rewrite that still is not done after 1000 replies fails instead of
// running on.
constexpr int kMaxRewriteRounds = 1000;

// Reads a size given either as a JSON number or as a decimal string, the form the JSON API uses
// for 64-bit values. Fractions, booleans and null are refused with nullopt.
std::optional<int64_t> decimal(const json& v) {
    // Tested before is_number_integer, which is true for unsigned values as well. Without this
    // order a number above INT64_MAX would be converted to int64_t unchecked and could come out
    // negative.
    if (v.is_number_unsigned()) {
        const auto n = v.get<uint64_t>();
        if (n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(n);
    }
    if (v.is_number_integer()) {
        const auto n = v.get<int64_t>();
        // The parser stores non-negative integers as unsigned, so a parsed value that gets here is
        // negative, such as -5, and is refused.
        return n < 0 ? std::nullopt : std::optional<int64_t>(n);
    }
    if (!v.is_string()) return std::nullopt;
    return parse_decimal(v.get<std::string>());
}

// Parses with exceptions turned off: bad JSON comes back as a discarded value, not as a throw.
// Valid JSON of another kind, such as an array, is refused too, so callers may use find() on the
// result at once.
std::optional<json> parse_gcs_object(const std::string& body) {
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

// Where the HTTP exchange itself succeeded there is no status to report, so a fixed text stands
// for a body that could not be used.
ConnectionResult failure_of(const HTTPConnectionResponse& resp) {
    if (resp.success) return ConnectionResult(ConnectionResult::FAILED, "a reply that could not be read");
    return resp.result();  // the status, the transport's code and the service's message
}

// A handle that has already failed, for a path no request is sent for.
std::shared_ptr<HTTPDownloadHandle> failed_handle(const std::string& path, uint64_t start) {
    // There is no response to fill this handle in, so its outcome is written by hand, with the 404
    // a missing object would give.
    auto handle = std::make_shared<HTTPDownloadHandle>(static_cast<int64_t>(start), nullptr, path);
    handle->code = 404;
    handle->state = 2;
    handle->finished = 1;
    return handle;
}

}  // namespace

GCloudConnection::GCloudConnection() {
    // A rewrite replaces the object of that name; a folder's deletion deletes every object under it.
    set_rules(
        {.case_insensitive = false, .rename_over = RenameOver::replaces, .recursive_folder_delete = false});
    // The current features are read, one flag is changed and the whole set is written back, so the
    // other flags keep their values.
    Features f = features();
    f.conditional_replace = true;  // ifGenerationMatch on a replacement and a deletion
    set_features(f);
    set_auth_type(AUTH_OAUTH);
    // Records made here carry the drive path as their id, and the operations work from paths and
    // leave the id arguments unused.
    uses_ids = 0;
    preserves_mtime = 0;  // listings show "updated", the time the object was stored
}

// For "/photos/2020/a.jpg" the bucket is "photos", skip is 1 + 6 + 1 = 8, and the object is the
// rest from index 8, "2020/a.jpg".
GCloudConnection::Location GCloudConnection::locate(const std::string& path) {
    Location at;
    at.bucket = bucket_from_path(path);
    const size_t skip = 1 + at.bucket.size() + 1;  // "/" + bucket + "/"
    // "/photos" has 7 characters and "/photos/" has 8, so neither exceeds the skip of 8 and the
    // object stays empty. The test also keeps substr from throwing on the shorter one, where 8
    // lies past the end.
    if (path.size() > skip) at.object = path.substr(skip);
    return at;
}

// The object name has to fit into a single URL path segment, so its own slashes must go out
// escaped. An unescaped "2020/a.jpg" would be read as further path parts.
std::string GCloudConnection::object_url(const Location& at) const {
    return std::string(kApi) + "/storage/v1/b/" + url_escape(at.bucket) + "/o/" + url_escape(at.object);
}

// Decides by the element's JSON type: a string is a common prefix and becomes a folder, an object
// is a resource. Time starts as now and is replaced when the element holds a readable one. Callers
// overwrite the name where the last path part is not what they need.
std::optional<RepoObject> GCloudConnection::ro_from_json(const json& element, int64_t now) {
    RepoObject o;
    o.permissions = 0755;
    o.mtime = clamp_time(now);
    if (element.is_string()) {  // a prefix: "2020/raw/"
        std::string p = element.get<std::string>();
        // The slash must be there before it is cut off: "2020/raw/" becomes "2020/raw", whose last
        // part is "raw". Without the cut the last part would be empty.
        if (p.empty() || p.back() != '/') return std::nullopt;
        p.pop_back();
        o.name = basename(p);
        o.isdir = 1;
        return o;
    }
    if (!element.is_object()) return std::nullopt;
    auto name = element.find("name");
    if (name == element.end() || !name->is_string()) return std::nullopt;
    const std::string full = name->get<std::string>();
    o.name = basename(full);  // "" for a folder marker ("2020/")
    auto kind = element.find("kind");
    // Buckets alone become folders here. A marker object such as "2020/" comes out as a file with
    // an empty name, which list_folder skips and mkdir corrects.
    o.isdir = kind != element.end() && kind->is_string() && *kind == "storage#bucket" ? 1 : 0;
    // A missing size is accepted, since bucket resources have none, but a size that is present and
    // unreadable makes the whole element malformed.
    if (auto size = element.find("size"); size != element.end()) {
        auto n = decimal(*size);
        if (!n) return std::nullopt;
        o.size = *n;
    }
    // The generation names the object's version: a write or deletion can be made conditional on it.
    if (auto g = element.find("generation"); !o.isdir && g != element.end() && g->is_string())
        o.etag = g->get<std::string>();
    // A key that is missing or does not parse leaves the earlier value in place, so the time falls
    // back from "updated" to "timeCreated" and then to now.
    for (const char* key : {"timeCreated", "updated"}) {  // "updated" wins
        auto t = element.find(key);
        if (t == element.end() || !t->is_string()) continue;
        const int32_t seconds = parse_iso8601_time(t->get<std::string>());
        if (seconds != kBadTime) o.mtime = seconds;
    }
    return o;
}

ConnectionResult GCloudConnection::listdir(std::string path, std::string id, std::vector<RepoObject>& out) {
    (void)id;
    return list_folder(path, out, nullptr);
}

// list_folder gives the sink each page that has a successor and leaves the last one in rest, so a
// listing of one page never reaches the sink from inside list_folder.
ConnectionResult GCloudConnection::listdir_pages(const std::string& path, const std::string&,
                                                 const ListingSink& sink) {
    return list_then_hand_rest(sink,
                               [&](std::vector<RepoObject>& rest) { return list_folder(path, rest, &sink); });
}

// Root lists buckets; other paths list one level of objects and prefixes. Entries gather locally
// and move to out after the last page, so out is untouched on failure. With a sink, earlier pages
// have already been handed over by then, and the returned result is what tells the caller that the
// listing was not completed.
ConnectionResult GCloudConnection::list_folder(const std::string& path, std::vector<RepoObject>& out,
                                               const ListingSink* sink) {
    const bool root = path.empty() || path == "/";
    const Location at = locate(path);
    // Checked before any request, so a path whose first part cannot be a shown name ends here as
    // not found.
    if (!root && !showable_name(at.bucket)) return ConnectionResult(ConnectionResult::NOT_FOUND);
    // The closing slash keeps neighbours out: the prefix "2020" would also match "2020-old/a.jpg",
    // while "2020/" does not. At the top of a bucket the prefix is empty and no filter is sent.
    const std::string prefix = at.object.empty() ? std::string() : at.object + "/";
    std::vector<RepoObject> entries;
    bool anything = false;  // the folder's marker or anything below it was listed
    std::string token;
    // Remembers the page tokens followed, so a service that sends one again ends the listing with
    // a result and not in a loop.
    CursorTrail pages(path);
    size_t handed = 0;  // entries given to the sink
    // Taken once, so all entries without a time of their own get the same one, whichever page they
    // came on.
    const int64_t now = now_seconds();
    for (int page = 0;; ++page) {
        if (page == kMaxPages) return ConnectionResultError();
        QueryMap query;
        std::string url;
        if (root) {
            url = std::string(kApi) + "/storage/v1/b";
            query["project"] = setting("host");
        } else {
            url = std::string(kApi) + "/storage/v1/b/" + url_escape(at.bucket) + "/o";
            // With the delimiter, objects further down are folded into "prefixes":
            // "2020/raw/b.jpg" shows up under "2020/" as "2020/raw/" and not as an item.
            query["delimiter"] = "/";
            if (!prefix.empty()) query["prefix"] = prefix;
        }
        if (!token.empty()) query["pageToken"] = token;
        HTTPConnectionResponse resp = _perform(HTTPConnectionRequest(url, query), 1, 0);
        if (!resp.success) return failure_of(resp);
        auto reply = parse_gcs_object(resp.body);
        if (!reply) {
            LOG_HTTP(WARNING) << "listing of " << path << ": the reply is not a JSON object";
            return ConnectionResultError();
        }
        // No "items" at all is a normal reply for an empty page; a value of another type is an
        // error.
        if (auto items = reply->find("items"); items != reply->end()) {
            if (!items->is_array()) return ConnectionResultError();
            for (const auto& item : *items) {
                auto o = ro_from_json(item, now);
                // ro_from_json also accepts a string, which has no place among items, hence the
                // second test. Once both hold, "name" is known to be a string, which the lookup on
                // the const item below depends on.
                if (!o || !item.is_object()) return ConnectionResultError();
                const std::string full = item["name"].get<std::string>();
                // A name that cannot be a file name here is kept as the service gives it: the drive leaves
                // that entry out and lists the rest (Connection::list_entries).
                if (root) {
                    o->name = full;  // a bucket's whole name
                    o->isdir = 1;
                    o->size = 0;
                } else if (!starts_with(full, prefix)) {
                    LOG_HTTP(WARNING) << "listing of " << path << ": an object outside the folder";
                    return ConnectionResultError();
                } else {
                    // Set before the marker is skipped, so a folder that holds nothing but its
                    // marker lists as empty and not as missing.
                    anything = true;
                    const std::string leaf = full.substr(prefix.size());
                    if (leaf.empty()) continue;  // the folder's own marker
                    o->name = leaf;
                }
                entries.push_back(std::move(*o));
            }
        }
        // Bucket listings send no delimiter, so prefixes are read for object listings alone.
        if (auto prefixes = reply->find("prefixes"); prefixes != reply->end() && !root) {
            if (!prefixes->is_array()) return ConnectionResultError();
            for (const auto& p : *prefixes) {
                if (!p.is_string()) return ConnectionResultError();
                const std::string full = p.get<std::string>();
                // The + 2 asks for at least one character and the closing slash after the prefix.
                // With "2020/" (5) and "2020/raw/" (9) the leaf is 9 - 5 - 1 = 3 characters from
                // index 5, "raw". "2020//" has 6 characters, fewer than 7, and fails the listing.
                if (!starts_with(full, prefix) || full.size() < prefix.size() + 2 || full.back() != '/')
                    return ConnectionResultError();
                const std::string leaf = full.substr(prefix.size(), full.size() - prefix.size() - 1);
                anything = true;
                auto o = ro_from_json(p, now);
                if (!o) return ConnectionResultError();
                o->name = leaf;
                entries.push_back(std::move(*o));
            }
        }
        // Counts pages already handed over along with those still held, so the bound applies to
        // the whole folder even though the vector is cleared between pages.
        if (auto over = listing_entries(handed + entries.size())) return *over;
        auto next = reply->find("nextPageToken");
        // A missing or empty token marks the last page. Leaving here keeps that page in entries,
        // for the move into out.
        if (next == reply->end() || !next->is_string() || next->get<std::string>().empty()) break;
        if (auto cycle = pages.next(next->get<std::string>())) return *cycle;
        // Copied out before the reset below, since next points into reply.
        token = next->get<std::string>();
        if (sink) {  // every page but the last goes to the sink as soon as it is read
            // The parsed reply and its raw body are released before the sink runs, so a slow sink
            // does not hold them in memory beside the entries.
            reply.reset();
            resp = HTTPConnectionResponse();
            handed += entries.size();
            // A sink that returns false stops the listing before another page is asked for.
            if (!(*sink)(entries)) return ConnectionResult(ConnectionResult::CANCELLED);
            entries.clear();
        }
    }
    // An empty prefix means the bucket itself, which may well hold nothing; below it a folder
    // exists only through its marker or the objects under it.
    if (!root && !prefix.empty() && !anything) return ConnectionResult(ConnectionResult::NOT_FOUND);
    for (auto& e : entries) out.push_back(std::move(e));
    return ConnectionResultSuccess();
}

// No delimiter is sent, so the marker or an object at any depth counts, and one result is enough
// for the answer. Callers pass the closing slash, or a file "2020-old" would pass for the folder
// "2020".
std::optional<bool> GCloudConnection::prefix_exists(const std::string& bucket, const std::string& prefix) {
    QueryMap query{{"prefix", prefix}, {"maxResults", "1"}};
    HTTPConnectionResponse resp = _perform(
        HTTPConnectionRequest(std::string(kApi) + "/storage/v1/b/" + url_escape(bucket) + "/o", query), 1, 0);
    if (!resp.success) return std::nullopt;
    auto reply = parse_gcs_object(resp.body);
    if (!reply) return std::nullopt;
    auto items = reply->find("items");
    return items != reply->end() && items->is_array() && !items->empty();
}

// Asks for the object's metadata, not its content. A 404 alone means absent; other failures, such
// as a 403 or a lost connection, stay undecided so callers do not act on a guess.
std::optional<bool> GCloudConnection::object_exists(const Location& at) {
    HTTPConnectionResponse resp = _perform(HTTPConnectionRequest(object_url(at)), 1, 0);
    if (resp.success) return true;
    if (resp.code == 404) return false;
    return std::nullopt;
}

// An empty folder name stands for the bucket and succeeds without a request, so a missing bucket
// shows up in the operation that follows.
ConnectionResult GCloudConnection::require_folder(const std::string& bucket,
                                                  const std::string& folder_object) {
    if (folder_object.empty()) return ConnectionResultSuccess();
    auto exists = prefix_exists(bucket, folder_object + "/");
    if (!exists) return ConnectionResultError();
    return *exists ? ConnectionResult(ConnectionResultSuccess())
                   : ConnectionResult(ConnectionResult::NOT_FOUND);
}

// Nothing is written until a file of that name has been ruled out and the parent found. The checks
// and the upload are separate requests, so another client can still act between them.
ConnectionResult GCloudConnection::mkdir(std::string name, std::string parent, int32_t mtime) {
    (void)mtime;
    if (!showable_name(name)) return ConnectionResult(ConnectionResult::FAILED);
    // A parent of "/" is dropped to avoid a double slash: "/" and "photos" give "/photos". That
    // path has no object part and is refused below as an attempt to make a bucket.
    const std::string path = (parent == "/" ? std::string() : parent) + "/" + name;
    const Location at = locate(path);
    if (at.object.empty()) {
        LOG_HTTP(WARNING) << "mkdir " << path << ": buckets are not made from the drive";
        return ConnectionResult(ConnectionResult::FORBIDDEN);
    }
    // Asked without the closing slash: on the service the file "2020/raw" and the marker
    // "2020/raw/" are separate objects and could exist side by side.
    auto file = object_exists(at);
    if (!file) return ConnectionResultError();
    if (*file) return ConnectionResult(ConnectionResult::CONFLICT);
    // A name without a slash sits directly in the bucket, so its parent is empty; "2020/raw" has
    // the parent "2020".
    const std::string parent_object =
        at.object.find('/') == std::string::npos ? std::string() : dirname(at.object);
    if (ConnectionResult r = require_folder(at.bucket, parent_object); !r.ok()) return r;
    // A simple media upload takes the object's name from the query, and with no body set the
    // marker is stored empty.
    HTTPConnectionRequest req(std::string(kApi) + "/upload/storage/v1/b/" + url_escape(at.bucket) + "/o",
                              QueryMap{{"uploadType", "media"}, {"name", at.object + "/"}});
    req.method = "POST";
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    if (!resp.success) return failure_of(resp);
    RepoObject o;
    // The marker is stored by now, so an unreadable reply is no failure: the record is then built
    // from what is known here.
    if (auto reply = parse_gcs_object(resp.body)) {
        if (auto r = ro_from_json(*reply, now_seconds())) o = *r;
    }
    // The marker's own resource reads as a file with an empty name, so these fields are set over
    // it.
    o.name = name;
    o.isdir = 1;
    o.size = 0;
    o.permissions = 0755;
    o.id = path;
    if (o.mtime == 0) o.mtime = clamp_time(now_seconds());
    return ConnectionResult(o);
}

// The empty generation makes the write unconditional: an object already at that path is replaced
// whatever its version.
ConnectionResult GCloudConnection::upload(std::string path, std::string id, std::string parent_id,
                                          std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) {
    (void)id;
    (void)parent_id;
    return send_object(path, fd, cancel, {});
}

// A base that is a folder or has no etag gives an empty generation, and the upload then goes out
// without a condition.
ConnectionResult GCloudConnection::upload_replacing(const std::string& path, const RepoObject& base,
                                                    const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                                    std::atomic<bool>* cancel) {
    (void)parent_id;
    return send_object(path, fd, cancel, base.isdir ? std::string() : base.etag);
}

ConnectionResult GCloudConnection::remove_unchanged(const std::string& path, const RepoObject& base) {
    const Location at = locate(path);
    // Without a generation there is nothing to compare, so these cases go through remove and its
    // own rules, including the refusal for buckets and the emptiness test for folders.
    if (base.isdir || base.etag.empty() || at.object.empty()) return remove(path, base.id, base.isdir != 0);
    HTTPConnectionRequest req(object_url(at), QueryMap{{"ifGenerationMatch", base.etag}});
    req.method = "DELETE";
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    if (resp.success) return ConnectionResultSuccess();
    // 412 is the answer to the condition sent above; other codes are ordinary failures.
    if (resp.code == 412) return generation_refused(path, at);
    return failure_of(resp);
}

// A second request tells the two cases apart. Anything but a 404, a failed request included, is
// reported as changed, so the caller is not told that the object is gone without the service
// saying so.
ConnectionResult GCloudConnection::generation_refused(const std::string& path, const Location& at) {
    // 412: another generation is live, or none is (a write conditional on a generation fails on a deleted
    // object too).
    HTTPConnectionResponse now = _perform(HTTPConnectionRequest(object_url(at)), 1, 0);
    if (now.code == 404)
        return ConnectionResult(ConnectionResult::NOT_FOUND, path + " is no longer on the server");
    return ConnectionResult(ConnectionResult::CHANGED_ON_SERVER,
                            path + " is no longer the generation the drive saw on the server");
}

ConnectionResult GCloudConnection::send_object(const std::string& path, const std::shared_ptr<CacheFD>& fd,
                                               std::atomic<bool>* cancel, const std::string& generation) {
    // Comes before refuse, which dereferences fd.
    if (!fd) return ConnectionResult(ConnectionResult::FAILED);
    const Location at = locate(path);
    // Early returns from here on go through this, so that the file is marked as failed along with
    // the result; a plain return would leave its writer unaware.
    auto refuse = [&](ConnectionResult r) {
        fd->set_upload_failed(1);
        return r;
    };
    if (at.object.empty() || !showable_name(basename(at.object))) {
        LOG_HTTP(WARNING) << "upload " << path << ": not an object inside a bucket";
        return refuse(ConnectionResult(ConnectionResult::FORBIDDEN));
    }
    const std::string parent_object =
        at.object.find('/') == std::string::npos ? std::string() : dirname(at.object);
    // Done before any data is sent, so a missing parent does not cost a whole transfer.
    if (ConnectionResult r = require_folder(at.bucket, parent_object); !r.ok()) return refuse(r);

    // The multipart upload carries the object's name in this metadata part and not in the query,
    // as mkdir's media upload does.
    json metadata = json::object();
    metadata["name"] = at.object;
    if (auto mime = mime_type_for(basename(at.object))) metadata["contentType"] = *mime;
    // The request holds a plain pointer to this local, which must therefore live until _perform
    // has returned.
    HTTPUploadStream stream(path, cancel);
    stream.file = fd;
    try {
        stream.head = multipart_related_head(kBoundary, metadata);
    } catch (const json::exception& e) {  // a name that is not UTF-8
        LOG_HTTP(WARNING) << "upload " << path << ": " << e.what();
        return refuse(ConnectionResult(ConnectionResult::FAILED));
    }
    stream.tail = multipart_related_tail(kBoundary);
    HTTPConnectionRequest req(std::string(kApi) + "/upload/storage/v1/b/" + url_escape(at.bucket) + "/o",
                              QueryMap{{"uploadType", "multipart"}});
    // The service then stores the upload only while this generation is live; otherwise it answers
    // 412 and leaves the object as it is.
    if (!generation.empty()) req.query["ifGenerationMatch"] = generation;
    req.method = "POST";
    req.upload = &stream;
    req.content_type = std::string("multipart/related;boundary=\"") + kBoundary + "\"";
    req.content_length = -1;
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    if (!resp.success) {  // the answer decides: a cancelled upload the server stored is stored
        // Tested ahead of the status, since a cancelled transfer also ends as a failed request and
        // would otherwise be reported as an upload error.
        if (cancel && cancel->load()) return refuse(ConnectionResult(ConnectionResult::CANCELLED));
        // Read as a changed object only when a condition was sent; without one, a 412 is reported
        // like any other failure.
        if (resp.code == 412 && !generation.empty()) return refuse(generation_refused(path, at));
        LOG_HTTP(WARNING) << "Upload error: " << resp.code << " " << resp.body.substr(0, 512);
        return refuse(failure_of(resp));
    }
    fd->set_uploading(0);
    RepoObject o;
    // The object is stored at this point, so a reply that cannot be read still ends in success,
    // with the fields below filled in locally.
    if (auto reply = parse_gcs_object(resp.body)) {
        if (auto r = ro_from_json(*reply, now_seconds())) o = *r;
    }
    o.name = basename(path);
    o.isdir = 0;
    o.permissions = 0755;
    o.id = path;
    // A zero can mean that the reply gave no size, so the local file's size is used; for a file
    // that really is empty the two agree.
    if (o.size == 0) o.size = fd->get_size();
    if (o.mtime == 0) o.mtime = clamp_time(now_seconds());
    return ConnectionResult(o);
}

// Checks the target, copies by rewrite, then deletes the source. The two steps are not atomic: if
// the deletion fails, the object is there under both names and the result is a failure.
ConnectionResult GCloudConnection::rename(std::string from, std::string id, std::string from_parent_id,
                                          std::string to, std::string to_parent_id, bool isdir) {
    (void)id;
    (void)from_parent_id;
    (void)to_parent_id;
    const Location src = locate(from), dst = locate(to);
    // An empty object part means a bucket, which can be neither the source nor the target.
    if (src.object.empty() || dst.object.empty()) return ConnectionResult(ConnectionResult::FORBIDDEN);
    if (isdir) {
        // The service has no folders to rename: refused as a conflict, so the core puts the folder back
        // under its old name and tells the user, instead of keeping a rename the service never saw.
        LOG_HTTP(WARNING) << "rename " << from << ": folders cannot be renamed on this service";
        return ConnectionResult(ConnectionResult::CONFLICT);
    }
    if (!showable_name(basename(dst.object))) return ConnectionResultError();
    // Objects and folders share no namespace on the service, so it would accept a file "2020"
    // beside "2020/a.jpg"; the drive cannot show both under one name.
    if (auto folder = prefix_exists(dst.bucket, dst.object + "/"); !folder) {
        return ConnectionResultError();
    } else if (*folder) {
        return ConnectionResult(ConnectionResult::CONFLICT);  // a file cannot replace a folder
    }
    const std::string parent_object =
        dst.object.find('/') == std::string::npos ? std::string() : dirname(dst.object);
    if (ConnectionResult r = require_folder(dst.bucket, parent_object); !r.ok()) return r;

    const std::string url =
        object_url(src) + "/rewriteTo/b/" + url_escape(dst.bucket) + "/o/" + url_escape(dst.object);
    std::string token;
    json resource;
    // A large object may need several calls. Each unfinished reply brings a token that the next
    // request sends back to carry on the same copy; the first request has none.
    for (int round = 0;; ++round) {
        if (round == kMaxRewriteRounds) return ConnectionResultError();
        QueryMap query;
        if (!token.empty()) query["rewriteToken"] = token;
        HTTPConnectionRequest req(url, query);
        req.method = "POST";
        req.content_type = "application/json";
        req.body = "{}";
        HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
        if (!resp.success) return failure_of(resp);
        auto reply = parse_gcs_object(resp.body);
        if (!reply) return ConnectionResultError();
        auto done = reply->find("done");
        if (done != reply->end() && done->is_boolean() && done->get<bool>()) {
            // The new object's record comes with the final reply. If it is absent, resource stays
            // null, ro_from_json gives nullopt and the fields set at the end still apply.
            if (auto r = reply->find("resource"); r != reply->end()) resource = *r;
            break;
        }
        auto next = reply->find("rewriteToken");
        // Neither done nor resumable: asking again without a token would start the copy over, so
        // this is an error.
        if (next == reply->end() || !next->is_string() || next->get<std::string>().empty())
            return ConnectionResultError();
        token = next->get<std::string>();
    }
    // Reached only after a reply with "done" true, so the source is not deleted while the copy is
    // incomplete. A 404 means the old name is already gone, which is the state wanted.
    HTTPConnectionResponse gone = delete_object(src);
    if (!gone.success && gone.code != 404) return failure_of(gone);
    RepoObject o;
    if (auto r = ro_from_json(resource, now_seconds())) o = *r;
    o.name = basename(to);
    o.isdir = 0;
    o.permissions = 0755;
    o.id = to;
    return ConnectionResult(o);
}

// Returns the raw response because callers judge a 404 differently: rename and the folder case of
// remove accept it, while removing a file reports it.
HTTPConnectionResponse GCloudConnection::delete_object(const Location& at) {
    HTTPConnectionRequest req(object_url(at));
    req.method = "DELETE";
    return _perform(std::move(req), 1, 0);
}

// Reads a single page and follows no token, so the result is a sample from the start of the range
// and not a full listing.
std::optional<std::vector<std::string>> GCloudConnection::first_objects(const std::string& bucket,
                                                                        const std::string& prefix, int limit,
                                                                        ConnectionResult& failure) {
    QueryMap query{{"prefix", prefix}, {"maxResults", std::to_string(limit)}};
    HTTPConnectionResponse resp = _perform(
        HTTPConnectionRequest(std::string(kApi) + "/storage/v1/b/" + url_escape(bucket) + "/o", query), 1, 0);
    if (!resp.success) {
        failure = failure_of(resp);
        return std::nullopt;
    }
    // An answer that cannot be read whole tells nothing: never act on the part before a bad item.
    failure = ConnectionResult(ConnectionResult::FAILED, "malformed object listing of " + prefix);
    auto reply = parse_gcs_object(resp.body);
    if (!reply) return std::nullopt;
    std::vector<std::string> names;
    // Without "items" the result is an empty vector, which means nothing is there; nullopt is kept
    // for answers that could not be obtained or read.
    if (auto items = reply->find("items"); items != reply->end()) {
        if (!items->is_array()) return std::nullopt;
        for (const auto& item : *items) {
            // The type is tested before find, and end() stands in for an item that is not an
            // object. The condition below tests the type first as well, so n is dereferenced only
            // for a real entry.
            auto n = item.is_object() ? item.find("name") : item.end();
            if (!item.is_object() || n == item.end() || !n->is_string() ||
                !starts_with(n->get<std::string>(), prefix))
                return std::nullopt;
            names.push_back(n->get<std::string>());
        }
    }
    return names;
}

ConnectionResult GCloudConnection::remove(std::string path, std::string id, bool isdir) {
    (void)id;
    const Location at = locate(path);
    if (at.object.empty()) {
        LOG_HTTP(WARNING) << "remove " << path << ": buckets are not deleted from the drive";
        return ConnectionResult(ConnectionResult::FORBIDDEN);
    }
    if (!isdir) {
        HTTPConnectionResponse resp = delete_object(at);
        return resp.success ? ConnectionResult(ConnectionResultSuccess()) : failure_of(resp);
    }
    // A folder goes only when it is empty, as the service shows it now: an object below it that the drive
    // never listed (another client's) keeps it, and the core lists it again.
    const std::string prefix = at.object + "/";
    ConnectionResult failure;
    // Two names settle it, because the marker sorts ahead of anything below it. "2020/" alone
    // means empty; "2020/" with "2020/a.jpg", or "2020/a.jpg" without a marker, means something is
    // left.
    auto names = first_objects(at.bucket, prefix, 2, failure);
    if (!names) return failure;
    // No marker and nothing below it: to this backend such a folder does not exist.
    if (names->empty()) return ConnectionResult(ConnectionResult::NOT_FOUND);
    for (const auto& name : *names)
        if (name != prefix) return ConnectionResult(ConnectionResult::CONFLICT, prefix + " is not empty");
    HTTPConnectionResponse resp = delete_object({at.bucket, prefix});
    // A 404 means the marker went away after the listing, so the folder is gone as asked.
    if (!resp.success && resp.code != 404) return failure_of(resp);
    return ConnectionResultSuccess();
}

std::shared_ptr<HTTPDownloadHandle> GCloudConnection::open(std::string path, std::string id, uint64_t start) {
    (void)id;
    const Location at = locate(path);
    if (at.object.empty()) return failed_handle(path, start);
    // "alt=media" asks for the object's content; the same URL without it returns the metadata that
    // object_exists relies on.
    return start_download(path, HTTPConnectionRequest(object_url(at), QueryMap{{"alt", "media"}}), start);
}

}  // namespace orvo
