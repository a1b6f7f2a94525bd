// The S3 backend: setup and credentials, request targets and bucket regions, listings (buckets, folders with
// paging, the ".versions" tree), ranged reads, folder creation, renames (copy, then delete), deletions and
// uploads (one PUT, or a multipart upload), and its registration for the drive type "s3".
#include "connections/s3/s3_connection.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "common/helpers.h"
#include "common/http_date.h"
#include "common/log.h"
#include "common/mime_types.h"
#include "common/nativity.h"
#include "connections/auth/authorization.h"
#include "connections/formats/decimal.h"
#include "connections/formats/listing_bounds.h"
#include "connections/formats/xml_helpers.h"
#include "connections/registry.h"
#include "connections/stored_version.h"

namespace orvo {

namespace {

// Serves a drive from S3-compatible storage by turning drive paths into bucket and key.
// finish_setup has to run first: it settles the endpoint, the signature version and the keys.
// After that each operation builds an S3Target, makes a request from it with request_for and sends
// it through _perform; failures go through failed, which may fetch new credentials. Regions learnt
// from 301 answers are shared by all connections of the process, and listings, folder creation and
// file renames start over once with the new region. Replacing writes look at the stored version
// first and add If-Match until the service turns it down.
const BackendRegistration kS3Registration("S3Connection", [](const BackendContext&) {
    return std::unique_ptr<Connection>(std::make_unique<S3Connection>());
});

// These labels are searched for anywhere in the endpoint. The first two decide how S3Target builds
// its URL; finish_setup picks the signature version by the others and by a looser "amazonaws" of
// its own.
constexpr const char* kAmazonLabel = ".amazonaws.com";
constexpr const char* kWasabiLabel = "wasabisys.com";
constexpr const char* kOracleLabel = "oraclecloud.com";
constexpr const char* kSeagateDomain = "seagate.com";
constexpr const char* kB2Domain = "backblazeb2.com";
constexpr const char* kDefaultRegion = "us-east-1";
// Put in front of the ids of files listed in the ".versions" tree, so that listfolder_once knows
// to list versions instead of a folder. It cuts the marker off with substr(3), so the length here
// and that number belong together.
constexpr const char* kVersionsMarker = "!!!";

// The bucket regions learnt so far, by bucket name. The table belongs to the process and not to a
// connection, so a region one drive learns spares the others the 301.
struct RegionTable {
    std::mutex mutex;  // guards regions
    std::map<std::string, std::string> regions;
};
RegionTable& region_table() {
    static RegionTable t;
    return t;
}

bool contains(std::string_view text, std::string_view what) {
    return text.find(what) != std::string_view::npos;
}

// A null parent gives null, so lookups can be chained: first(first(&doc, "A"), "B") ends in null
// when either level is absent, and text_of then turns that into an empty string.
const tinyxml2::XMLElement* first(const tinyxml2::XMLNode* parent, const char* name) {
    return parent ? parent->FirstChildElement(name) : nullptr;
}

std::string text_of(const tinyxml2::XMLElement* e) { return e && e->GetText() ? e->GetText() : ""; }

// A Size that is not a decimal count is taken for 0.
int64_t parse_size(const std::string& s) { return parse_decimal(s).value_or(0); }

int32_t now32() { return static_cast<int32_t>(now_seconds()); }

// An entry's LastModified: a listing that leaves it out (or writes no time there) gets the time of the
// listing, as a file of unknown time does everywhere, never the earliest time an entry can hold.
int32_t listed_time(const tinyxml2::XMLElement* entry, const std::string& key) {
    const std::string text = text_of(first(entry, "LastModified"));
    // An absent text and an unreadable one both become kBadTime, but only the second is logged
    // below: leaving the element out is ordinary, a text that cannot be parsed is worth a line.
    const int32_t t = text.empty() ? kBadTime : parse_iso8601_time(text);
    if (t != kBadTime) return t;
    if (!text.empty())
        LOG_HTTP(WARNING) << "listing: " << key << " has no time the listing can read: " << text;
    return now32();
}

// Whether a listing page says more pages follow: its IsTruncated as XML Schema writes a boolean; nullopt
// when the page has none or something else there (the listing cannot tell whether it is whole).
std::optional<bool> page_truncated(const tinyxml2::XMLElement* result) {
    const tinyxml2::XMLElement* truncated = first(result, "IsTruncated");
    if (!truncated) return std::nullopt;
    return xml_boolean(text_of(truncated));
}

// The common shape of everything shown as a folder: buckets, key prefixes, the ".versions" entry
// and results of folder operations. S3 holds no time for a prefix, so the time of the call stands
// in for it.
RepoObject folder_entry(const std::string& name) {
    RepoObject o;
    o.name = name;
    o.isdir = 1;
    o.mtime = now32();
    o.permissions = 0755;
    return o;
}

bool versions_enabled() { return ui_disabled.load() == 0; }

// An element anywhere in the document named Error: an S3 error document.
bool holds_error(const tinyxml2::XMLDocument& doc) {
    const tinyxml2::XMLElement* root = doc.RootElement();
    if (!root) return false;
    if (std::string_view(root->Name()) == "Error") return true;
    // Only the root and its direct children are looked at, which covers a bare error document and
    // one wrapped in a single result element.
    return root->FirstChildElement("Error") != nullptr;
}

}  // namespace

std::string s3_bucket_region(const std::string& bucket) {
    RegionTable& t = region_table();
    std::lock_guard lock(t.mutex);
    auto it = t.regions.find(bucket);
    // A bucket not learnt yet is taken to be in the default region. If that is wrong the service
    // answers 301, and learn_region stores the right one for the next S3Target.
    return it == t.regions.end() ? kDefaultRegion : it->second;
}

void s3_set_bucket_region(const std::string& bucket, const std::string& region) {
    RegionTable& t = region_table();
    std::lock_guard lock(t.mutex);
    t.regions[bucket] = region;
}

// ---- targets

S3Connection::S3Target::S3Target(const std::string& endpoint, const std::string& base,
                                 const std::string& path)
    : url(endpoint), base_path(base) {
    // With a base path "/b/home", the drive's root "/" becomes "/b/home" and not "/b/home/", so
    // the root's key carries no stray slash; "/a.txt" becomes "/b/home/a.txt".
    std::string full;
    if (base_path.empty())
        full = path;
    else if (path == "/")
        full = base_path;
    else
        full = base_path + path;
    bucket = bucket_from_path(full);
    // The key keeps its leading slash. "/photos/a/b.jpg" has the bucket "photos", so after is 7
    // and the key "/a/b.jpg"; "/photos" gives an empty key and "/photos/" gives "/". That is why
    // the rest of the code tests key.size() < 2 for "no object named" and uses key.substr(1) for
    // the name S3 knows.
    const size_t after = full.empty() || full.front() != '/' ? bucket.size() : bucket.size() + 1;
    key = after < full.size() ? full.substr(after) : std::string();
    is_amazon = contains(endpoint, kAmazonLabel) ? 1 : 0;
    const bool wasabi = !is_amazon && contains(endpoint, kWasabiLabel);
    if (is_amazon || wasabi) region = s3_bucket_region(bucket);
    if (is_amazon) {
        url = region == kDefaultRegion ? std::string("https://s3.amazonaws.com")
                                       : "https://s3-" + region + ".amazonaws.com";
        url += "/" + bucket;
    } else if (wasabi) {
        url = region == kDefaultRegion ? std::string("https://s3.wasabisys.com")
                                       : "https://s3." + region + ".wasabisys.com";
        url += "/" + bucket;
    } else {
        // Bucket and endpoint are simply joined, which relies on the "/" finish_setup puts at the
        // endpoint's end.
        url = endpoint + bucket;
    }
}

// The key brings its own leading slash, so nothing is put between it and the bucket URL. With an
// empty key this is the bucket's URL itself.
std::string S3Connection::S3Target::object_url() const { return url + url_escape_path(key); }

// ---- setup and credentials

S3Connection::S3Connection() {
    Features f;
    f.rename_failure_waits = true;  // a rename is a copy and a deletion
    f.conditional_replace = true;   // If-Match, and a look at the stored object just before the write
    set_features(f);
    // A copy replaces the object of that name; a folder's deletion takes only its marker object.
    set_rules(
        {.case_insensitive = false, .rename_over = RenameOver::replaces, .recursive_folder_delete = false});
    uses_ids = 0;
    preserves_mtime = 0;  // LastModified is when the object was stored
    // A first scheme for the time before finish_setup, which chooses again once the endpoint is
    // known.
    set_auth_type(AUTH_AWS_V4);
}

std::string S3Connection::endpoint() const {
    std::lock_guard lock(setup_mutex_);
    return endpoint_;
}

// Settles the endpoint before anything that is derived from it: the signature version depends on
// the address, and the keys have to go into the scheme that version selects.
void S3Connection::finish_setup() {
    uses_ids = 0;
    std::string ep = endpoint();
    if (std::string host = setting("host"); !host.empty()) ep = host;
    // An address that does not begin with http:// or https:// is a host name (one that names another
    // scheme is refused before the drive starts).
    if (const std::string scheme = to_lower(ep.substr(0, 8));
        !starts_with(scheme, "http://") && scheme != "https://")
        ep = "https://" + ep;
    if (ep.back() != '/') ep += '/';
    {
        std::lock_guard lock(setup_mutex_);
        endpoint_ = ep;
    }
    if (has_setting("remotePath")) {
        std::string base = setting("remotePath");
        // Paths are joined as base_path + path, and bucket_from_path gets the result, so "b/home"
        // is stored as "/b/home". An empty setting leaves the drive showing the list of buckets at
        // its root.
        if (!base.empty() && base.front() != '/') base = "/" + base;
        base_path = base;
    }
    if (contains(ep, "amazonaws") || contains(ep, kOracleLabel) || contains(ep, kSeagateDomain) ||
        contains(ep, kB2Domain)) {
        set_auth_type(starts_with(ep, "https://kms.") ? AUTH_AWS_V4_US_EAST_1 : AUTH_AWS_V4);
    } else {
        // Services not recognised above, Wasabi among them, are signed with version 2. The choice
        // also matters in initiate_multipart_upload, which writes its query differently for this
        // version.
        set_auth_type(AUTH_AWS_V2);
    }
    // The keys go into the scheme chosen above (a new scheme starts without them).
    get_temporary_credentials();
    LOG_HTTP(INFO) << "S3 endpoint " << ep << ", signature version " << (auth_type() == AUTH_AWS_V2 ? 2 : 4);
}

S3Connection::Keys S3Connection::keys() const {
    std::lock_guard lock(keys_mutex_);
    return keys_;
}

void S3Connection::store_keys(Keys k) {
    {
        std::lock_guard lock(keys_mutex_);
        // The connection keeps its own copy beside the one in the signing scheme, so
        // get_temporary_credentials can start from the old values and replace only what the new
        // answer brings.
        keys_ = k;
    }
    if (auto aws = auth_as<AwsAuth>()) aws->set_keys(k.access, k.secret, k.session);
}

// Gets keys from the user interface when the setting "requireMFA" asks for it, otherwise from the
// stored credentials, and puts them into the signing scheme. It runs at setup and again from
// failed, so any request that is refused for its credentials may wait here for an answer.
void S3Connection::get_temporary_credentials() {
    Keys k = keys();
    if (setting("requireMFA") == "true") {
        Nativity* ui = ui_channel.load();
        // Without a user interface there is nobody to ask, and the keys in use stay as they are.
        if (!ui) return;
        std::string answer = ui->ask("CORVIMOUNT_TEMPORARY_CREDENTIALS").value_or(std::string());
        trim(answer);
        const std::vector<std::string> fields = split(answer, '|');
        // The answer is "id|secret|session". Keys are replaced all together or not at all, so a
        // cut-off answer cannot mix a new id with an old secret. Further fields are ignored.
        if (fields.size() < 3) {
            LOG_HTTP(ERROR) << "temporary credentials: the answer has " << fields.size()
                            << " fields, not 3; the old ones stay";
            return;
        }
        store_keys({fields[0], fields[1], fields[2]});
        return;
    }
    const std::string user = setting("username");
    const std::string secret = ask_credentials();
    // The user name is the key id unless the password holds both parts: "id|secret" in the
    // password overrides it. An empty password keeps the old secret, and the session token is
    // carried over unchanged.
    k.access = user;
    if (!secret.empty()) {
        if (secret.find('|') != std::string::npos) {
            const std::vector<std::string> fields = split(secret, '|');
            if (fields.size() < 2 || fields[0].empty() || fields[1].empty()) {
                LOG_HTTP(ERROR)
                    << "the stored password holds \"|\" but no key id and secret; the old ones stay";
            } else {
                k.access = fields[0];
                k.secret = fields[1];
            }
        } else {
            k.secret = secret;
        }
    }
    store_keys(k);
}

// ---- requests

HTTPConnectionRequest S3Connection::request_for(const S3Target& t, const std::string& method,
                                                bool with_key) const {
    // with_key false addresses the bucket itself, as listings and bucket deletion need; true adds
    // the escaped key. The caller fills in query, headers and body afterwards.
    HTTPConnectionRequest req(with_key ? t.object_url() : t.url);
    req.method = method;
    if (t.region != kDefaultRegion) req.headers["x-amz-bucket-region"] = t.region;
    return req;
}

// Handles the 301 of a bucket that lives elsewhere by storing the region the answer names. The
// request at hand still has the old host, so callers start their operation over with may_redirect
// false, which limits them to one such restart. False means no region was named and a second try
// would go to the same place.
bool S3Connection::learn_region(const S3Target& t, const HTTPConnectionResponse& r) {
    const std::string region = r.header("x-amz-bucket-region");
    if (region.empty()) {
        LOG_HTTP(ERROR) << "301 for bucket " << t.bucket << " without x-amz-bucket-region";
        return false;
    }
    LOG_HTTP(INFO) << "bucket " << t.bucket << " is in " << region;
    s3_set_bucket_region(t.bucket, region);
    return true;
}

bool S3Connection::is_auth_failure(const HTTPConnectionResponse& r) {
    if (r.code == 401 || r.code == 403) return true;
    if (r.code != 400) return false;
    // A 400 stands for many errors, so its body decides. The codes are searched for as plain text,
    // which also works on a body that would not parse as XML.
    for (const char* code : {"<Code>ExpiredToken</Code>", "<Code>InvalidToken</Code>",
                             "<Code>TokenRefreshRequired</Code>", "<Code>InvalidAccessKeyId</Code>"})
        if (r.body.find(code) != std::string::npos) return true;
    return false;
}

// Turns a failed answer into a result. It has a side effect some callers use it for alone: after a
// refusal of the credentials it fetches new ones, so that the caller's next attempt is signed with
// them.
ConnectionResult S3Connection::failed(const HTTPConnectionResponse& r) {
    // New credentials are asked for only when the service refused the ones it got: a missing key or a
    // conflict is no reason to stop the worker on a question.
    if (is_auth_failure(r)) get_temporary_credentials();
    ConnectionResult result = r.result();
    // Some callers clear success themselves, as rename_folder does for an error document inside a
    // 200 answer. Such an answer may still read as ok here and must not be reported as a success.
    if (result.ok())
        result = ConnectionResult(ConnectionResult::FAILED, "unexpected answer " + std::to_string(r.code));
    return result;
}

std::string S3Connection::content_type_for(const std::string& path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) return "application/octet-stream";
    // The lookup key includes the dot, as in ".jpg". The dot is searched for in the whole path, so
    // for "/b/v1.2/readme" the key is ".2/readme", which matches no extension and ends in the
    // general type.
    auto it = mime_types.find(std::string_view(path).substr(dot));
    return it == mime_types.end() ? std::string("application/octet-stream") : it->second;
}

// ---- listings

ConnectionResult S3Connection::listdir(std::string path, std::string id, std::vector<RepoObject>& out) {
    return listdir_once(path, id, out, true);
}

ConnectionResult S3Connection::listdir_pages(const std::string& path, const std::string& id,
                                             const ListingSink& sink) {
    // Every page but the last goes to sink as it comes; the last one (and any listing that is not paged)
    // is what listdir_once leaves.
    std::vector<RepoObject> rest;
    ConnectionResult r = listdir_once(path, id, rest, true, &sink);
    // The sink gets the last page only after the listing succeeded; earlier pages have already
    // gone out by then. A caller must therefore drop what it collected when the result is not a
    // success.
    if (r.ok() && !sink(rest)) return ConnectionResult(ConnectionResult::CANCELLED);
    return r;
}

ConnectionResult S3Connection::listdir_once(const std::string& path, const std::string& id,
                                            std::vector<RepoObject>& out, bool may_redirect,
                                            const ListingSink* sink) {
    std::string full = base_path + path;
    if (full.empty()) full = "/";
    // A full path of "/" names no bucket, so the drive's root is the list of buckets. With a base
    // path the string is longer and the root is listed as a folder inside the bucket.
    if (full.size() < 2) return list_buckets(out);
    return listfolder_once(path, id, out, may_redirect, sink);
}

ConnectionResult S3Connection::list_buckets(std::vector<RepoObject>& out) {
    HTTPConnectionRequest req(endpoint());
    HTTPConnectionResponse r = _perform(std::move(req), 1, 0);
    if (!r.success) return failed(r);
    tinyxml2::XMLDocument doc;
    if (doc.Parse(r.body.data(), r.body.size()) != tinyxml2::XML_SUCCESS) {
        LOG_HTTP(ERROR) << "bucket list: the answer does not parse";
        return ConnectionResult(ConnectionResult::FAILED);
    }
    const tinyxml2::XMLElement* buckets = first(first(&doc, "ListAllMyBucketsResult"), "Buckets");
    // Each bucket appears as a top-level folder. If the answer lacks the elements looked for,
    // first gives null and the loop does not run.
    for (auto* b = first(buckets, "Bucket"); b; b = b->NextSiblingElement("Bucket")) {
        const std::string name = text_of(first(b, "Name"));
        if (!name.empty()) out.push_back(folder_entry(name));
    }
    return ConnectionResultSuccess();
}

ConnectionResult S3Connection::listfolder(const std::string& path, const std::string& id,
                                          std::vector<RepoObject>& out) {
    return listfolder_once(path, id, out, true);
}

// Lists one folder level by asking for keys under "folder/" with the delimiter "/", page after
// page. Files come as Contents and subfolders as CommonPrefixes. The same function serves the
// ".versions" tree: there the path is mapped to the real folder and its files are shown as
// folders, whose ids lead to listRevisions.
ConnectionResult S3Connection::listfolder_once(const std::string& given_path, const std::string& id,
                                               std::vector<RepoObject>& out, bool may_redirect,
                                               const ListingSink* sink) {
    // Tested before the path, because such an id already holds the real path: "!!!/b/docs/a.txt"
    // lists the versions of "/b/docs/a.txt".
    if (starts_with(id, kVersionsMarker) && versions_enabled()) return listRevisions(id.substr(3), out);
    std::string path = given_path;
    bool versions_mode = false;
    if (path.size() > 1 && versions_enabled() && base_path.empty()) {
        const std::string b = bucket_from_path(path);
        const std::string tree = "/" + b + "/.versions";
        // The character after the tree's name has to be "/" or the end, so a real folder
        // "/b/.versions2" is not taken for the tree. "/b/.versions/docs" is listed as "/b/docs".
        if (starts_with(path, tree) && (path.size() == tree.size() || path[tree.size()] == '/')) {
            versions_mode = true;
            path = "/" + b + path.substr(tree.size());
            LOG_HTTP(INFO) << "Revisions mode is 1";
        }
    }
    const S3Target t = target(path);
    if (t.bucket.empty()) return ConnectionResult(ConnectionResult::FAILED);
    // "/b/docs" has the key "/docs" and the prefix "docs/". The closing slash keeps "docs2/x" out;
    // at the bucket's top the prefix is empty and the query leaves it out.
    const std::string prefix = t.key.size() < 2 ? std::string() : t.key.substr(1) + "/";
    std::string marker;
    std::set<std::string> markers;  // every marker of this listing: one that comes again is a cycle
    std::vector<RepoObject> found;
    size_t handed = 0;  // entries already given to sink
    for (;;) {
        HTTPConnectionRequest req = request_for(t, "GET", false);
        req.query["delimiter"] = "/";
        if (!marker.empty()) req.query["marker"] = marker;
        if (!prefix.empty()) req.query["prefix"] = prefix;
        HTTPConnectionResponse r = _perform(std::move(req), 1, 0);
        if (!r.success) {
            if (r.code == 301 && may_redirect) {
                if (!learn_region(t, r)) return ConnectionResult(ConnectionResult::FAILED);
                // Starts again from given_path, not from the rewritten path, because the
                // ".versions" mapping has to be done anew. A 301 on the second run falls through
                // to failed.
                return listdir_once(given_path, id, out, false, sink);
            }
            return failed(r);
        }
        tinyxml2::XMLDocument doc;
        const tinyxml2::XMLElement* result = nullptr;
        if (doc.Parse(r.body.data(), r.body.size()) == tinyxml2::XML_SUCCESS)
            result = first(&doc, "ListBucketResult");
        if (!result) {
            LOG_HTTP(ERROR) << "listing of " << given_path << ": the answer is no bucket listing";
            return ConnectionResult(ConnectionResult::FAILED);
        }
        std::string last_key;
        for (auto* c = first(result, "Contents"); c; c = c->NextSiblingElement("Contents")) {
            const std::string key = text_of(first(c, "Key"));
            // Noted before the filters below, since the next page has to continue after the last
            // key the service sent, even when that key is not shown.
            last_key = key;
            if (key.size() <= prefix.size() || !starts_with(key, prefix)) continue;  // the folder's marker
            std::string name = key.substr(prefix.size());
            RepoObject o;
            if (name.back() == '/') {  // a server that ignored the delimiter
                name.pop_back();
                if (name.empty() || contains(name, "/")) continue;
                found.push_back(folder_entry(name));
                continue;
            }
            // Deeper keys turn up when a server ignores the delimiter; they belong to a
            // subfolder's listing and not to this one.
            if (contains(name, "/")) continue;
            o.name = name;
            o.size = parse_size(text_of(first(c, "Size")));
            o.mtime = listed_time(c, key);
            o.etag = text_of(first(c, "ETag"));
            o.permissions = 0755;
            if (versions_mode) {
                // In the ".versions" tree a file is shown as a folder holding its versions. The id
                // carries the real path, so opening that folder comes back here and goes on to
                // listRevisions.
                o.isdir = 1;
                o.id = kVersionsMarker + path + "/" + name;
            }
            found.push_back(std::move(o));
        }
        for (auto* p = first(result, "CommonPrefixes"); p; p = p->NextSiblingElement("CommonPrefixes")) {
            std::string name = text_of(first(p, "Prefix"));
            // Only a prefix one level below the folder's own names a subfolder: one outside the folder
            // or the folder's own prefix would show a folder where there is none.
            if (name.size() <= prefix.size() || !starts_with(name, prefix)) continue;
            name = name.substr(prefix.size());
            // With the prefix "docs/", a common prefix "docs/sub/" becomes "sub/" and then "sub".
            // The emptiness test after it catches "docs//", which has no name left.
            if (name.back() == '/') name.pop_back();
            if (name.empty() || contains(name, "/")) continue;
            found.push_back(folder_entry(name));
        }
        // Counts the entries already handed to the sink too, so the bound applies to the whole
        // listing and not to a single page.
        if (auto over = listing_entries(handed + found.size())) return *over;
        const std::optional<bool> truncated = page_truncated(result);
        if (!truncated) {
            LOG_HTTP(ERROR) << "listing of " << given_path << ": a page without a readable IsTruncated";
            return ConnectionResult(ConnectionResult::FAILED,
                                    "a listing page that does not say whether it is whole");
        }
        if (*truncated) {
            std::string next = text_of(first(result, "NextMarker"));
            // Services may leave NextMarker out; the page's last key then serves as the marker. If
            // there is neither, or the marker was used before, the loop could run forever, so the
            // listing fails instead.
            if (next.empty()) next = last_key;
            if (next.empty() || !markers.insert(next).second) {
                LOG_HTTP(ERROR) << "listing of " << given_path
                                << ": a truncated page that does not move on (marker " << next
                                << " seen before)";
                return ConnectionResult(ConnectionResult::FAILED);
            }
            if (auto cycle = listing_cursor(next)) return *cycle;
            marker = next;
            if (sink) {
                // The count is taken before the page is cleared. With a sink the memory in use
                // stays at about one page, while without one found grows until the end.
                handed += found.size();
                if (!(*sink)(found)) return ConnectionResult(ConnectionResult::CANCELLED);
                found.clear();
            }
            continue;
        }
        break;
    }
    // One slash in the path means the bucket's own top, as in "/b"; "/b/docs" has two and gets no
    // such entry. The base path has to be empty because the tree is recognised only then.
    if (!versions_mode && versions_enabled() && base_path.empty() &&
        std::count(path.begin(), path.end(), '/') == 1) {
        RepoObject v = folder_entry(".versions");
        v.permissions = 0550;
        found.push_back(std::move(v));
    }
    // The usual case hands the entries over whole: a copy would hold a second vector of every entry.
    if (out.empty())
        out.swap(found);
    else
        out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    return ConnectionResultSuccess();
}

// Lists the versions of one file as entries named "a.txt - <version id>". Both halves matter:
// version_object_path takes the name apart again to find the object, and open sends the id as the
// version to read.
ConnectionResult S3Connection::listRevisions(const std::string& path, std::vector<RepoObject>& out) {
    LOG_HTTP(INFO) << "in list revisions";
    const std::string b = bucket_from_path(path);
    const std::string head = "/" + b + "/";
    // The path needs a bucket and a non-empty key after it. An empty key would ask for the
    // versions of every object in the bucket.
    if (b.empty() || !starts_with(path, head) || path.size() == head.size())
        return ConnectionResult(ConnectionResult::FAILED);
    // For "/b/docs/a.txt" the head is "/b/" and the key "docs/a.txt", without the leading slash
    // S3Target keeps in its own key.
    const std::string key = path.substr(head.size());
    const S3Target t = target("/" + b);
    // Every page, from the key and version-id markers of the one before; nothing is handed out unless all
    // of them were read.
    std::vector<RepoObject> found;
    std::string key_marker, version_marker;
    for (;;) {
        HTTPConnectionRequest req = request_for(t, "GET", true);
        // The target has no key, so this goes to the bucket's URL. The service matches by prefix:
        // asking for "docs/a.txt" also brings "docs/a.txt.bak", which the comparison in the loop
        // drops.
        req.query["versions"] = "";
        req.query["prefix"] = key;
        if (!key_marker.empty()) req.query["key-marker"] = key_marker;
        if (!version_marker.empty()) req.query["version-id-marker"] = version_marker;
        HTTPConnectionResponse r = _perform(std::move(req), 1, 0);
        if (!r.success) return failed(r);
        tinyxml2::XMLDocument doc;
        const tinyxml2::XMLElement* result = nullptr;
        if (doc.Parse(r.body.data(), r.body.size()) == tinyxml2::XML_SUCCESS)
            result = first(&doc, "ListVersionsResult");
        if (!result) {
            LOG_HTTP(ERROR) << "versions of " << path << ": the answer is no version listing";
            return ConnectionResult(ConnectionResult::FAILED, "no version listing");
        }
        for (auto* v = first(result, "Version"); v; v = v->NextSiblingElement("Version")) {
            const std::string k = text_of(first(v, "Key"));
            if (k != key) continue;  // another key that begins with this one
            const std::string version = text_of(first(v, "VersionId"));
            if (version.empty()) continue;
            RepoObject o;
            o.name = basename(k) + " - " + version;
            o.id = version;
            o.size = parse_size(text_of(first(v, "Size")));
            o.mtime = listed_time(v, k);
            o.permissions = 0755;
            found.push_back(std::move(o));
        }
        const std::optional<bool> truncated = page_truncated(result);
        if (!truncated) {
            LOG_HTTP(ERROR) << "versions of " << path << ": a page without a readable IsTruncated";
            return ConnectionResult(ConnectionResult::FAILED,
                                    "a version listing page that does not say whether it is whole");
        }
        if (!*truncated) break;
        std::string next_key = text_of(first(result, "NextKeyMarker"));
        std::string next_version = text_of(first(result, "NextVersionIdMarker"));
        // Two equal keys are fine here, since one file's versions may fill several pages; only
        // when neither marker changes would the same page come again.
        if ((next_key.empty() && next_version.empty()) ||
            (next_key == key_marker && next_version == version_marker)) {
            LOG_HTTP(ERROR) << "versions of " << path << ": a truncated page without new markers";
            return ConnectionResult(ConnectionResult::FAILED, "version listing does not move on");
        }
        key_marker = std::move(next_key);
        version_marker = std::move(next_version);
    }
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    return ConnectionResultSuccess();
}

// ---- reads

std::optional<std::string> S3Connection::version_object_path(const std::string& path) {
    // Maps an entry of the versions tree back to its object. "/b/.versions/docs/a.txt/a.txt - v1"
    // becomes "/b/docs/a.txt/a.txt - v1", loses " - v1" and then the last "/a.txt", which leaves
    // "/b/docs/a.txt".
    const std::string b = bucket_from_path(path);
    const std::string tree = "/" + b + "/.versions/";
    if (b.empty() || !starts_with(path, tree)) return std::nullopt;
    std::string rest = "/" + b + "/" + path.substr(tree.size());
    // The last " - " is the one listRevisions added; a file called "x - y.txt" has another of its
    // own further left.
    const size_t dash = rest.rfind(" - ");
    if (dash == std::string::npos) return std::nullopt;
    rest.erase(dash);
    const size_t slash = rest.rfind('/');
    // The slash right after the bucket is at b.size() + 1. Finding no later one means the path had
    // no folder for the file, as in "/b/.versions/a.txt - v1", so it is no version entry.
    if (slash == std::string::npos || slash <= b.size() + 1) return std::nullopt;
    rest.erase(slash);
    return rest;
}

std::shared_ptr<HTTPDownloadHandle> S3Connection::open(std::string path, std::string id, uint64_t start) {
    std::string object = path;
    std::string version;
    // Only entries of the ".versions" tree carry a version id; other entries' ids (an upload answers with
    // the path) are never sent as one.
    if (!id.empty() && base_path.empty()) {
        if (auto o = version_object_path(path)) {
            object = *o;
            version = id;
        }
    }
    const S3Target t = target(object);
    HTTPConnectionRequest req = request_for(t, "GET", true);
    if (!version.empty()) req.query["versionId"] = version;
    // The download carries the drive's path, which in the versions tree differs from the object
    // that is read.
    return start_download(path, std::move(req), start);
}

// ---- writes

ConnectionResult S3Connection::mkdir(std::string name, std::string parent, int32_t mtime) {
    (void)mtime;
    return mkdir_once(name, parent, true);
}

// A folder is an empty object whose key ends in "/". In "/b" the name "new" gives the key "/new/".
// At the root of a drive without base path the name becomes the bucket and the key is just "/", so
// the request creates a bucket.
ConnectionResult S3Connection::mkdir_once(const std::string& name, const std::string& parent,
                                          bool may_redirect) {
    // A slash in the name would create a folder several levels down, while the result claims one
    // directly below parent.
    if (name.empty() || contains(name, "/")) return ConnectionResult(ConnectionResult::FAILED);
    const std::string folder = (parent.empty() || parent == "/" ? std::string() : parent) + "/" + name + "/";
    const S3Target t = target(folder);
    if (t.bucket.empty()) return ConnectionResult(ConnectionResult::FAILED);
    if (t.key.size() > 1) {
        // A folder beside a file of its name would list the name twice.
        S3Target file = t;
        // Takes the closing slash off, so "/docs/new/" is looked up as "/docs/new", the key a file
        // of that name would have.
        file.key.pop_back();
        HTTPConnectionResponse head = _perform(request_for(file, "HEAD", true), 1, 0);
        if (head.success) return ConnectionResult(ConnectionResult::CONFLICT);
    }
    HTTPConnectionRequest req = request_for(t, "PUT", true);
    req.content_type = "application/directory";
    req.content_length = 0;
    HTTPConnectionResponse r = _perform(std::move(req), 1, 0);
    if (!r.success) {
        if (r.code == 301 && may_redirect) {
            if (!learn_region(t, r)) return ConnectionResult(ConnectionResult::FAILED);
            return mkdir_once(name, parent, false);
        }
        return failed(r);
    }
    RepoObject o = folder_entry(name);
    o.permissions = 0;
    // The path is the new folder's id: the queue replaces the folder's temporary id by it, and its
    // children wait until it has.
    o.id = (parent.empty() || parent == "/" ? std::string() : parent) + "/" + name;
    return ConnectionResult(o);
}

// Collects the keys and sizes below a prefix at all depths, since no delimiter is sent. Any
// failure gives nullopt and not a shorter list: callers take an empty list as proof that nothing
// is there, and a partial one would make a folder rename leave objects behind.
std::optional<std::vector<std::pair<std::string, int64_t>>> S3Connection::list_keys(
    const S3Target& t, const std::string& prefix) {
    std::vector<std::pair<std::string, int64_t>> keys;
    std::string marker;
    for (;;) {
        HTTPConnectionRequest req = request_for(t, "GET", false);
        if (!marker.empty()) req.query["marker"] = marker;
        if (!prefix.empty()) req.query["prefix"] = prefix;
        HTTPConnectionResponse r = _perform(std::move(req), 1, 0);
        if (!r.success) {
            // Called for its side effect of renewing refused credentials; the result itself is not
            // passed on.
            failed(r);
            return std::nullopt;
        }
        tinyxml2::XMLDocument doc;
        const tinyxml2::XMLElement* result = nullptr;
        if (doc.Parse(r.body.data(), r.body.size()) == tinyxml2::XML_SUCCESS)
            result = first(&doc, "ListBucketResult");
        if (!result) return std::nullopt;
        std::string last;
        for (auto* c = first(result, "Contents"); c; c = c->NextSiblingElement("Contents")) {
            last = text_of(first(c, "Key"));
            if (starts_with(last, prefix)) keys.emplace_back(last, parse_size(text_of(first(c, "Size"))));
        }
        const std::optional<bool> truncated = page_truncated(result);
        if (!truncated) return std::nullopt;
        if (!*truncated) return keys;
        std::string next = text_of(first(result, "NextMarker"));
        if (next.empty()) next = last;
        // A marker equal to the one just sent would bring the same page again, so the listing
        // counts as failed.
        if (next.empty() || next == marker) return std::nullopt;
        marker = next;
    }
}

ConnectionResult S3Connection::rename(std::string from, std::string id, std::string from_parent_id,
                                      std::string to, std::string to_parent_id, bool isdir) {
    (void)id;
    (void)from_parent_id;
    (void)to_parent_id;
    if (isdir) return rename_folder(from, to);
    return rename_once(from, to, false, true);
}

// Renames a file by letting the service copy the object and deleting the source afterwards. The
// order keeps the data: when the copy fails, nothing has been deleted.
ConnectionResult S3Connection::rename_once(const std::string& from, const std::string& to, bool isdir,
                                           bool may_redirect) {
    const S3Target dst = target(to);
    const S3Target src_target = target(from);
    // Both names need a key beyond "/", so neither a bucket nor the drive's root can be source or
    // target.
    if (dst.key.size() < 2 || src_target.key.size() < 2) return ConnectionResult(ConnectionResult::FAILED);
    if (!isdir) {
        // A file never replaces a folder: the keys under "to/" would be hidden behind it.
        auto below = list_keys(S3Target(endpoint(), base_path, "/" + dst.bucket), dst.key.substr(1) + "/");
        if (!below) return ConnectionResult(ConnectionResult::FAILED);
        if (!below->empty()) return ConnectionResult(ConnectionResult::CONFLICT);
    }
    const std::string source = full_path(from) + (isdir ? "/" : "");
    S3Target copy_target = dst;
    if (isdir) copy_target.key += "/";
    HTTPConnectionRequest req = request_for(copy_target, "PUT", true);
    // The header holds bucket and key in one path, and it has to be escaped, because names with
    // spaces or characters beyond ASCII are not fit for a header as they are.
    req.headers["x-amz-copy-source"] = url_escape_path(source);
    req.content_type = "application/octet-stream";
    req.content_length = 0;
    HTTPConnectionResponse r = _perform(std::move(req), 1, 0);
    if (r.success) {
        // A copy answered 200 may still have failed: S3 then sends an error document.
        tinyxml2::XMLDocument doc;
        if (doc.Parse(r.body.data(), r.body.size()) == tinyxml2::XML_SUCCESS && holds_error(doc)) {
            LOG_HTTP(ERROR) << "copy of " << source << ": error document in a 200 answer";
            r.success = 0;
            // The answer came as 200. The code is changed along with success, so that failed
            // reports a server error.
            r.code = 500;
        }
    }
    if (!r.success) {
        if (r.code == 301 && may_redirect) {
            if (!learn_region(dst, r)) return ConnectionResult(ConnectionResult::FAILED);
            return rename_once(from, to, isdir, false);
        }
        return failed(r);
    }
    if (!isdir) {
        // A source that cannot be deleted does not fail the rename: the target is complete by
        // then, and the object exists under both names until it is removed.
        ConnectionResult removed = remove(from, "", false);
        if (!removed.ok()) LOG_HTTP(ERROR) << "rename: the copy is made but " << from << " stays";
    }
    RepoObject o;
    o.name = basename(to);
    o.id = to;
    o.isdir = isdir ? 1 : 0;
    o.mtime = now32();
    return ConnectionResult(o);
}

// Moves every object below the folder in three phases: checks, copies, deletions. No source is
// deleted before all copies are made, so a failure halfway leaves the old folder whole, and the
// copies made so far are taken back.
ConnectionResult S3Connection::rename_folder(const std::string& from, const std::string& to) {
    const S3Target src = target(from);
    const S3Target dst = target(to);
    // Buckets are not renamed.
    if (src.key.size() < 2 || dst.key.size() < 2) return ConnectionResult(ConnectionResult::FAILED);
    const std::string src_prefix = src.key.substr(1) + "/";
    const std::string dst_prefix = dst.key.substr(1) + "/";
    // The closing slashes make this exact: "docs/" to "docs/old/" is refused, "docs/" to "docs2/"
    // is not. The folder's own name as target is refused as well.
    if (src.bucket == dst.bucket && starts_with(dst_prefix, src_prefix))
        return ConnectionResult(ConnectionResult::FAILED);  // into itself
    // list_keys uses only the bucket's URL and the prefix given to it, so a key that arises here
    // from the base path has no effect. For the base "/b/home" the full path is "/b/home/b", and
    // its bucket is still "b".
    const S3Target src_bucket(endpoint(), base_path, "/" + src.bucket);
    const S3Target dst_bucket(endpoint(), base_path, "/" + dst.bucket);
    auto keys = list_keys(src_bucket, src_prefix);
    if (!keys) return ConnectionResult(ConnectionResult::FAILED);
    // S3 has no folders apart from their keys, so a folder without a marker and without entries
    // does not exist.
    if (keys->empty()) return ConnectionResult(ConnectionResult::NOT_FOUND);
    auto existing = list_keys(dst_bucket, dst_prefix);
    if (!existing) return ConnectionResult(ConnectionResult::FAILED);
    // An empty folder (its marker alone) may be replaced; one that holds entries may not.
    for (const auto& [key, size] : *existing)
        if (key != dst_prefix) return ConnectionResult(ConnectionResult::CONFLICT);
    // A file of the folder's name would hide it.
    {
        HTTPConnectionRequest head = request_for(dst, "HEAD", true);
        HTTPConnectionResponse r = _perform(std::move(head), 1, 0);
        if (r.success) return ConnectionResult(ConnectionResult::CONFLICT);
    }
    std::vector<std::string> copied;
    for (const auto& [key, size] : *keys) {
        // "docs/a/b.txt" leaves "a/b.txt" to be put behind the new name. The folder's own marker
        // "docs/" leaves an empty rest and becomes the new marker "new/".
        const std::string rest = key.substr(src_prefix.size());
        S3Target copy = dst;
        copy.key = dst.key + "/" + rest;
        HTTPConnectionRequest req = request_for(copy, "PUT", true);
        req.headers["x-amz-copy-source"] = url_escape_path("/" + src.bucket + "/" + key);
        req.content_type = "application/octet-stream";
        req.content_length = 0;
        HTTPConnectionResponse r = _perform(std::move(req), 1, 0);
        tinyxml2::XMLDocument doc;
        if (r.success && doc.Parse(r.body.data(), r.body.size()) == tinyxml2::XML_SUCCESS && holds_error(doc))
            r.success = 0;
        if (!r.success) {
            LOG_HTTP(ERROR) << "folder rename " << from << " -> " << to << ": the copy of " << key
                            << " failed (" << r.code << "); the copies made are taken back";
            // Taking back is best effort: the answers are not looked at, and the caller gets the
            // error of the copy that failed.
            for (const auto& made : copied) {
                S3Target m = dst;
                m.key = dst.key + "/" + made;
                HTTPConnectionRequest del = request_for(m, "DELETE", true);
                (void)_perform(std::move(del), 1, 0);
            }
            return failed(r);
        }
        // Recorded only after the copy succeeded, so the list holds what has to be taken back and
        // nothing more.
        copied.push_back(rest);
    }
    // All copies exist now, so a key that cannot be deleted is logged and the rename still counts
    // as done.
    for (const auto& [key, size] : *keys) {
        S3Target old = src;
        old.key = "/" + key;
        HTTPConnectionRequest del = request_for(old, "DELETE", true);
        HTTPConnectionResponse r = _perform(std::move(del), 1, 0);
        if (!r.success)
            LOG_HTTP(ERROR) << "folder rename: " << key << " could not be deleted (" << r.code << ")";
    }
    RepoObject o = folder_entry(basename(to));
    o.id = to;
    o.permissions = 0;
    return ConnectionResult(o);
}

ConnectionResult S3Connection::remove(std::string path, std::string id, bool isdir) {
    (void)id;
    if (path.empty() || path == "/") return ConnectionResult(ConnectionResult::FAILED);
    // The slash makes a folder's deletion aim at its marker object "docs/". Without it the request
    // would name a file "docs".
    const S3Target t = target(isdir ? path + "/" : path);
    // A bucket goes only as a top-level folder of a drive without base path (S3 keeps one that holds
    // objects); the drive's root is never deleted.
    const bool bucket = isdir && base_path.empty() && !t.bucket.empty() && path == "/" + t.bucket;
    if (t.key.size() < 2 && !bucket) return ConnectionResult(ConnectionResult::FAILED);
    // A bucket is addressed without a key, since its key here is the bare "/" that came from the
    // added slash.
    HTTPConnectionRequest req = request_for(t, "DELETE", !bucket);
    req.content_type = "application/octet-stream";
    HTTPConnectionResponse r = _perform(std::move(req), 1, 0);
    if (r.success) return ConnectionResultSuccess();  // 204 from most services, 200 from some
    return failed(r);
}

ConnectionResult S3Connection::upload(std::string path, std::string id, std::string parent_id,
                                      std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) {
    (void)id;
    (void)parent_id;
    return put_object(path, fd, cancel, nullptr);
}

// Looks an object up with HEAD and keeps three outcomes apart: the object; nullopt with a
// successful lookup, which means it is not there; nullopt with a failed lookup, which means
// nothing is known. Callers must read lookup before they take nullopt for an absent object.
std::optional<RepoObject> S3Connection::stored_object(const std::string& path, ConnectionResult* lookup) {
    HTTPConnectionResponse r = _perform(request_for(target(path), "HEAD", true), 1, 0);
    *lookup = ConnectionResultSuccess();
    // Tested before success, so that a missing object is an answer and does not go through failed.
    if (r.code == 404) return std::nullopt;
    if (!r.success) {
        *lookup = failed(r);
        return std::nullopt;
    }
    RepoObject o;
    o.name = basename(path);
    o.size = parse_size(r.header("content-length"));
    o.mtime = static_cast<int32_t>(parse_http_date(r.header("last-modified")).value_or(0));
    o.etag = r.header("etag");
    return o;
}

ConnectionResult S3Connection::check_version(const std::string& path, const RepoObject& base) {
    ConnectionResult lookup;
    // The lookup result goes along with the object, because an empty now alone would not tell a
    // deleted file from a failed request.
    const std::optional<RepoObject> now = stored_object(path, &lookup);
    return stored_version_result(path, base, lookup, now);
}

ConnectionResult S3Connection::upload_replacing(const std::string& path, const RepoObject& base,
                                                const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                                std::atomic<bool>* cancel) {
    (void)parent_id;
    const ConnectionResult held = check_version(path, base);
    if (!held.ok()) return held;
    return put_object(path, fd, cancel, &base);
}

ConnectionResult S3Connection::remove_unchanged(const std::string& path, const RepoObject& base) {
    // Folders have no version to compare; the deletion takes the marker object only.
    if (base.isdir) return remove(path, base.id, true);
    const ConnectionResult held = check_version(path, base);
    if (!held.ok()) return held;
    const S3Target t = target(path);
    if (t.key.size() < 2) return ConnectionResult(ConnectionResult::FAILED);
    HTTPConnectionRequest req = request_for(t, "DELETE", true);
    req.content_type = "application/octet-stream";
    // Kept for the answers below: a 412 means "another version" only if this request carried the
    // condition.
    const bool conditional = !base.etag.empty() && !if_match_refused_.load();
    if (conditional) req.headers["If-Match"] = base.etag;
    HTTPConnectionResponse r = _perform(std::move(req), 1, 0);
    if (r.success) return ConnectionResultSuccess();
    if (r.code == 412 && conditional) {
        // Swift's S3 API compares If-Match with a multipart object's manifest, not with the "-N" ETag it
        // reports itself, and refuses every such deletion. A refusal right after a look that found the
        // version the drive saw is looked at once more: only a version that changed meanwhile stays.
        const ConnectionResult again = check_version(path, base);
        if (!again.ok()) return again;
        LOG_HTTP(WARNING) << "deleting " << path
                          << ": the service refused its own ETag; deleted after a look";
        return remove(path, base.id, false);
    }
    if (r.code == 412) return version_refused(path);
    // A 501 stored nothing and deleted nothing, so the same deletion goes again without the
    // header. refuses_if_match has also set the flag that spares later writes the attempt.
    if (refuses_if_match(r, base.etag)) return remove(path, base.id, false);  // after the look above
    return failed(r);
}

bool S3Connection::refuses_if_match(const HTTPConnectionResponse& r, const std::string& if_match) {
    // A 501 to a request without If-Match is an ordinary failure. Returning false for an empty
    // condition also stops callers from repeating a request that carried none.
    if (if_match.empty() || r.code != 501) return false;
    // Swift's S3 API and other stores: "Conditional object PUTs are not supported". From then on the look
    // just before the write is the whole condition.
    if (!if_match_refused_.exchange(true))
        LOG_HTTP(WARNING) << "the service takes no If-Match on writes; they go after a look at the object";
    return true;
}

ConnectionResult S3Connection::version_refused(const std::string& path) {
    return ConnectionResult(ConnectionResult::CHANGED_ON_SERVER,
                            path + " is no longer the version the drive saw on the server (412)");
}

// Stores a file by one PUT or in parts. base is null for a plain upload; otherwise it is the
// version that may be replaced, and CHANGED_ON_SERVER is returned when another is found. For one
// PUT the caller has already looked; for parts the look is repeated here, since sending them can
// take long.
ConnectionResult S3Connection::put_object(const std::string& path, const std::shared_ptr<CacheFD>& fd,
                                          std::atomic<bool>* cancel, const RepoObject* base) {
    // Services that take conditional writes refuse the write with 412 once another version is there; the
    // look just before it stands in for those that ignore If-Match.
    const std::string if_match = base && !if_match_refused_.load() ? base->etag : std::string();
    const S3Target t = target(path);
    if (!fd || t.key.size() < 2) return ConnectionResult(ConnectionResult::FAILED);
    const int64_t size = fd->get_size();
    RepoObject o;
    o.name = basename(path);
    o.id = path;
    o.path = path;
    o.parent_id = dirname(path);
    o.permissions = 0;
    // One PUT needs its length in advance, so a file that is still being filled goes in parts
    // whatever its present size.
    if (!fd->has_transfer() && size < multipart_threshold) {
        // The request holds only a pointer to this stream, which therefore has to live until
        // _perform returns.
        HTTPUploadStream stream(path, cancel);
        stream.file = fd;
        HTTPConnectionRequest req = request_for(t, "PUT", true);
        req.upload = &stream;
        req.content_length = size;
        req.content_type = content_type_for(path);
        if (!if_match.empty()) req.headers["If-Match"] = if_match;
        HTTPConnectionResponse r = _perform(std::move(req), 1, 0);
        if (!r.success) {  // the answer decides: a cancelled upload the server stored is stored
            if (cancel && cancel->load()) return ConnectionResult(ConnectionResult::CANCELLED);
            if (r.code == 412 && !if_match.empty()) return version_refused(path);
            if (refuses_if_match(r, if_match)) {
                std::lock_guard fd_lock(fd->mutex());
                fd->set_uploaded_bytes(0);  // the body goes again from its start
            }
            // Asked a second time so that the lock on the file is released before the call. The
            // flag is set by now, so the repeated call sends no If-Match and cannot come back to
            // this point.
            if (refuses_if_match(r, if_match)) return put_object(path, fd, cancel, base);
            return failed(r);
        }
        o.size = size;
        o.mtime = now32();
        o.etag = r.header("etag");
        return ConnectionResult(o);
    }
    S3UploadHandle handle;
    handle.if_match = if_match;
    // From here on the file is marked as uploading, and each way out below has to clear the mark.
    fd->set_uploading(1);
    int failures = 0;
    for (;;) {
        // The step is 1 when more parts follow, 0 when the file is complete and -1 when this
        // attempt failed. What was stored stays in handle, so the next call repeats only the
        // failed part.
        const int step = upload_chunk(path, handle, fd, cancel);
        if (step == 1) {
            failures = 0;
            continue;
        }
        if (step == 0) break;
        // Counts failures in a row, as each stored part sets the count back to 0: a long upload
        // survives scattered errors but not a service that keeps refusing.
        if ((cancel && cancel->load()) || ++failures >= max_part_failures) {
            fd->set_uploading(0);
            if (cancel && cancel->load()) return ConnectionResult(ConnectionResult::CANCELLED);
            LOG_HTTP(ERROR) << "multipart upload of " << path << " given up after " << failures
                            << " failures";
            return ConnectionResult(ConnectionResult::FAILED);
        }
    }
    // The parts are all stored: the completion is the write that replaces the version there.
    if (base) {
        const ConnectionResult held = check_version(path, *base);
        if (!held.ok()) {
            fd->set_uploading(0);
            // The parts already stored are of no use once another version is there, so the service
            // is told to drop them.
            abort_multipart_upload(path, handle);
            return held;
        }
    }
    int completed = complete_multipart_upload(path, handle);
    if (completed == 412 && base) {
        // As with a deletion: Swift's S3 API refuses a multipart object's own "-N" ETag. Looked at again,
        // the version the drive saw is replaced; a newer one stays.
        const ConnectionResult again = check_version(path, *base);
        if (!again.ok()) {
            fd->set_uploading(0);
            abort_multipart_upload(path, handle);
            return again;
        }
        LOG_HTTP(WARNING) << "replacing " << path
                          << ": the service refused its own ETag; replaced after a look";
        // Without this the second completion would carry the same ETag and be refused again.
        handle.if_match.clear();
        completed = complete_multipart_upload(path, handle);
    }
    fd->set_uploading(0);
    if (completed == 412) return version_refused(path);
    if (completed != 0) return ConnectionResult(ConnectionResult::FAILED);
    o.size = fd->get_size();
    o.mtime = now32();
    o.etag = handle.etag;
    return ConnectionResult(o);
}

int S3Connection::initiate_multipart_upload(const std::string& path, S3UploadHandle& handle) {
    const S3Target t = target(path);
    HTTPConnectionRequest req = request_for(t, "POST", true);
    if (auth_type() == AUTH_AWS_V2)
        req.url += "?uploads";
    else
        req.query["uploads"] = "";
    req.content_type = content_type_for(full_path(path));
    HTTPConnectionResponse r = _perform(std::move(req), 1, 0);
    if (!r.success) {
        failed(r);
        return -1;
    }
    tinyxml2::XMLDocument doc;
    if (doc.Parse(r.body.data(), r.body.size()) == tinyxml2::XML_SUCCESS)
        handle.upload_id = text_of(first(first(&doc, "InitiateMultipartUploadResult"), "UploadId"));
    if (handle.upload_id.empty()) {
        LOG_HTTP(ERROR) << "multipart upload of " << path << ": the initiation gave no UploadId";
        return -1;
    }
    return 0;
}

// Sends the next part and tells put_object how to go on: 1 for more, 0 for done, -1 for failed. A
// part is sent from the cache file when that is complete, and otherwise from a spool holding
// exactly the bytes of this part.
int S3Connection::upload_chunk(const std::string& path, S3UploadHandle& handle,
                               const std::shared_ptr<CacheFD>& fd, std::atomic<bool>* cancel) {
    // Both are empty only before the upload has been opened. A failed initiation leaves them so,
    // and the next call tries it again.
    if (handle.etags.empty() && handle.upload_id.empty() && initiate_multipart_upload(path, handle) != 0)
        return -1;
    const S3Target t = target(path);
    const std::string named = full_path(path);
    // A spool left in the handle is a part whose sending failed. It goes again as it is, before
    // any new bytes are looked at.
    if (handle.spool)
        return send_part(t, named, handle, view_of(handle.spool->fd(), handle.spooled), fd, cancel);
    // Wait until a whole part is there, or the file is complete.
    int64_t length = part_size;
    for (;;) {
        if (cancel && cancel->load()) return -1;
        const int64_t size = fd->get_size();
        // With parts of 5 MiB, a finished file of 12 MiB goes as 5, 5 and 2: the first two pass
        // this test, and the last takes the 2 MiB computed below.
        if (size >= handle.bytes_sent + part_size) break;
        if (fd->done_writing() != 0 || !fd->has_transfer()) {
            length = size - handle.bytes_sent;
            break;
        }
        std::this_thread::sleep_for(fill_wait);
        LOG_HTTP(INFO) << "Sleeping while cache buffer fills";
    }
    // Happens when the writer finished without adding bytes after the last part was sent. With no
    // part stored yet the upload goes on, so an empty file is stored as one empty part.
    if (length <= 0 && !handle.etags.empty()) return 0;  // the file ended on a part boundary
    if (!fd->has_transfer()) return send_part(t, named, handle, fd, fd, cancel);  // the cache file replays
    // A still-written file: the part is spooled first, then sent (and sent again) from the spool.
    auto spool = std::make_shared<SpoolFile>();
    if (spool->fd() < 0) {
        LOG_HTTP(ERROR) << "multipart upload of " << path << ": no spool file";
        return -1;
    }
    HTTPUploadStream source(named, cancel);
    source.file = fd;
    source.limit = length;
    // The buffer is at most 1 MiB, whatever the part size, and at least 1 byte, so data() is
    // usable for an empty part too.
    std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(length, 1), 1 << 20)));
    int64_t got = 0;
    while (got < length) {
        const size_t n =
            source.read(buf.data(), static_cast<size_t>(std::min<int64_t>(length - got, buf.size())));
        // Three things end the loop early: no more bytes, an abort from the stream, and a spool
        // that cannot be written. The length check after the loop catches them all.
        if (n == 0 || n == CURL_READFUNC_ABORT || !spool->write_at(buf.data(), static_cast<int64_t>(n), got))
            break;
        got += static_cast<int64_t>(n);
    }
    if (got != length) {
        LOG_HTTP(ERROR) << "multipart upload of " << path << ": " << got << " of the part's " << length
                        << " bytes could be spooled";
        return -1;
    }
    // Stored in the handle only when the part is complete, because the next call sends whatever
    // spool it finds there.
    handle.spool = std::move(spool);
    handle.spooled = length;
    return send_part(t, named, handle, view_of(handle.spool->fd(), length), fd, cancel);
}

// Sends one part and moves the handle on. source is where the bytes come from, the cache file or a
// view of the spool; fd is always the file itself, whose size and writer decide whether more parts
// follow.
int S3Connection::send_part(const S3Target& t, const std::string& named, S3UploadHandle& handle,
                            const std::shared_ptr<CacheFD>& source, const std::shared_ptr<CacheFD>& fd,
                            std::atomic<bool>* cancel) {
    const int64_t length =
        handle.spool ? handle.spooled : std::min(part_size, fd->get_size() - handle.bytes_sent);
    HTTPUploadStream stream(named, cancel);
    stream.file = source;
    stream.limit = length;
    // The read position before sending. A failed attempt may have consumed part of the body, and
    // going back to this point lets the retry send the same bytes.
    const int64_t before = source->uploaded_bytes();
    HTTPConnectionRequest req = request_for(t, "PUT", true);
    req.upload = &stream;
    req.content_length = length;
    req.content_type = content_type_for(named);
    req.query["partNumber"] = std::to_string(handle.part_number);
    req.query["uploadId"] = handle.upload_id;
    HTTPConnectionResponse r = _perform(std::move(req), 1, 0);
    // A success with fewer bytes sent than announced counts as a failure too, since the sum in
    // bytes_sent would no longer match the file.
    if (!r.success || stream.sent != length) {
        LOG_HTTP(ERROR) << "multipart upload of " << named << ": part " << handle.part_number << " failed ("
                        << failed(r).describe() << "); it is sent again";
        source->set_uploaded_bytes(before);
        return -1;
    }
    handle.bytes_sent += stream.sent;
    // The spool goes only after the part was accepted; a leftover one would make the next call
    // send this part again under the next number.
    handle.spool.reset();
    handle.spooled = 0;
    std::string etag = r.header("etag");
    // The tags are kept in the order of the parts: the completion numbers them by position, so
    // part_number has to stay one ahead of the count of tags.
    handle.etags.push_back(etag);
    ++handle.part_number;
    const bool writer_done = fd->done_writing() != 0 || !fd->has_transfer();
    // Having sent all present bytes is not enough, because a writer still at work may add more.
    // The result is then 1, and the next call waits for them.
    return handle.bytes_sent >= fd->get_size() && writer_done ? 0 : 1;
}

// Asks the service to join the parts into the object. The result is 0 when that is done, 412 when
// the condition sent along was refused, and -1 for any other failure.
int S3Connection::complete_multipart_upload(const std::string& path, S3UploadHandle& handle) {
    const S3Target t = target(path);
    std::string body = "<CompleteMultipartUpload>\n";
    for (size_t i = 0; i < handle.etags.size(); ++i) {
        // Part numbers start at 1, so the first tag belongs to part 1.
        body += "<Part>\n<PartNumber>" + std::to_string(i + 1) + "</PartNumber>\n<ETag>" + handle.etags[i] +
                "</ETag>\n</Part>\n";
    }
    body += "</CompleteMultipartUpload>\n";
    const auto completion = [&](const std::string& if_match) {
        HTTPConnectionRequest req = request_for(t, "POST", true);
        req.query["uploadId"] = handle.upload_id;
        req.content_type = content_type_for(full_path(path));
        req.body = body;
        if (!if_match.empty()) req.headers["If-Match"] = if_match;
        return _perform(std::move(req), 1, 0);
    };
    // The flag is read again here, since another write may have learnt during the upload that the
    // service takes no If-Match.
    const std::string if_match = if_match_refused_.load() ? std::string() : handle.if_match;
    HTTPConnectionResponse r = completion(if_match);
    if (refuses_if_match(r, if_match)) r = completion({});
    if (!r.success) {
        failed(r);
        // 412 is passed on only if this request carried a condition, because put_object answers it
        // with a new look at the stored version.
        return r.code == 412 && !if_match.empty() ? 412 : -1;
    }
    // The service may answer 200 at once and report the outcome in the body: an error document fails.
    tinyxml2::XMLDocument doc;
    if (doc.Parse(r.body.data(), r.body.size()) != tinyxml2::XML_SUCCESS || holds_error(doc) ||
        !first(&doc, "CompleteMultipartUploadResult")) {
        LOG_HTTP(ERROR) << "multipart upload of " << path
                        << ": the completion failed: " << r.body.substr(0, 300);
        return -1;
    }
    // The tag of the joined object, not of a part; put_object returns it as the file's version.
    handle.etag = text_of(first(first(&doc, "CompleteMultipartUploadResult"), "ETag"));
    return 0;
}

void S3Connection::abort_multipart_upload(const std::string& path, const S3UploadHandle& handle) {
    // This check matters: without an uploadId the same DELETE would not drop an upload but delete
    // the object at that path.
    if (handle.upload_id.empty()) return;
    HTTPConnectionRequest req = request_for(target(path), "DELETE", true);
    req.query["uploadId"] = handle.upload_id;
    HTTPConnectionResponse r = _perform(std::move(req), 1, 0);
    // Only logged, since the caller has already settled on the result it returns.
    if (!r.success) LOG_HTTP(WARNING) << "multipart upload of " << path << " not aborted (" << r.code << ")";
}

}  // namespace orvo
