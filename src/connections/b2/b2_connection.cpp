// The B2 backend's native calls: setup, the process-wide bucket table, bucket and file-name listings,
// folder markers, the single-request upload with its SHA-1, downloads by id or by name, deletions, and its
// registration for the drive type "b2". The upload in parts lives in b2_large_file.cpp.
#include "connections/b2/b2_connection.h"

#include <climits>
#include <cstring>
#include <map>
#include <mutex>

#include "common/helpers.h"
#include "common/log.h"
#include "connections/formats/decimal.h"
#include "connections/formats/json_numbers.h"
#include "connections/formats/listed_names.h"
#include "connections/formats/listing_bounds.h"
#include "connections/formats/rest_json.h"
#include "connections/registry.h"

namespace orvo {

namespace {

// The object sits at namespace scope, so it is constructed during static initialisation and
// nothing in this code has to call it. The context goes unused because finish_setup reads what it
// needs from the connection's settings.
const BackendRegistration kB2Registration("B2Connection", [](const BackendContext&) {
    return std::unique_ptr<Connection>(std::make_unique<B2Connection>());
});

// The SHA-1 of zero bytes. Empty files and folder markers send it, so neither needs a source to
// hash.
constexpr const char* kEmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

std::mutex buckets_mutex;                                                      // guards buckets
// Shared by every B2 connection in the process and keyed by account, so two drives on one account
// reuse one listing. It stays null until the first non-empty replace, hence the null check in each
// reader.
std::map<std::string, std::map<std::string, std::string>>* buckets = nullptr;  // account -> name -> id

// A decimal count of milliseconds as whole seconds; nullopt when the text is not one.
std::optional<int64_t> millis_to_seconds(const std::string& text) {
    // The division drops the fraction: "1700000000999" gives 1700000000. Text that is no number
    // stays nullopt, so the caller can fall back to another time.
    const auto millis = parse_decimal(text);
    return millis ? std::optional<int64_t>(*millis / 1000) : std::nullopt;
}

// B2 stores no folders, so none has an id of its own: a folder's id is its full remote path ("/bucket/a/b"),
// which no request ever sends but which tells a folder the service has from one still to be made.
std::string folder_id(const std::string& bucket, std::string name) {
    while (!name.empty() && name.back() == '/') name.pop_back();
    // For bucket "b" and name "photos/2024/" this gives "/b/photos/2024". Listings and mkdir both
    // build the id here, so a folder just made and the same folder listed later carry equal ids.
    return "/" + bucket + "/" + name;
}

// A value that is no object, a missing member and a member of another type all give "", so callers
// test for emptiness alone. A null account is covered by the same rule.
std::string string_member(const nlohmann::json& j, const char* name) {
    if (!j.is_object()) return {};
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// ---- the bucket table

namespace b2_buckets {

// The id is returned as a copy, so it stays valid after the lock is released and another thread
// replaces the table.
std::optional<std::string> find(const std::string& account, const std::string& bucket) {
    std::lock_guard lock(buckets_mutex);
    if (!buckets) return std::nullopt;
    auto a = buckets->find(account);
    if (a == buckets->end()) return std::nullopt;
    auto b = a->second.find(bucket);
    if (b == a->second.end()) return std::nullopt;
    return b->second;
}

// The account's entries are swapped as a whole, so a bucket that is gone from the service also
// leaves the table. An empty list changes nothing: the earlier entries stay. If a name occurs
// twice, the later id wins.
void replace(const std::string& account, const std::vector<std::pair<std::string, std::string>>& list) {
    if (list.empty()) return;
    std::lock_guard lock(buckets_mutex);
    if (!buckets) buckets = new std::map<std::string, std::map<std::string, std::string>>();
    auto& mine = (*buckets)[account];
    mine.clear();
    for (const auto& [name, id] : list) mine[name] = id;
}

// An account that was never listed counts 0.
size_t count(const std::string& account) {
    std::lock_guard lock(buckets_mutex);
    if (!buckets) return 0;
    auto a = buckets->find(account);
    return a == buckets->end() ? 0 : a->second.size();
}

}  // namespace b2_buckets

// ---- setup and account

B2Connection::B2Connection() {
    // A copy under a taken name is the name's new version; a folder's deletion takes only its marker.
    set_rules(
        {.case_insensitive = false, .rename_over = RenameOver::replaces, .recursive_folder_delete = false});
    // Starts from the features already set, so only the one flag below differs from them.
    Features f = features();
    f.conditional_replace = true;  // the name's newest version is looked up just before the write
    set_features(f);
    uses_ids = 0;
    set_auth_type(AUTH_B2);
}

// Gives null JSON when the connection's scheme is not a B2 one; string_member turns that into
// empty strings further on.
nlohmann::json B2Connection::b2_account() const {
    auto b2 = auth_as<B2Auth>();
    return b2 ? b2->account() : nlohmann::json();
}

// Hands the key to the scheme and normalises the base path. The key has to be in place before the
// first request, because api_url and its siblings run the scheme through ensure_authorization.
void B2Connection::finish_setup() {
    const std::string user = setting("username");
    std::string password = ask_credentials();
    auto b2 = auth_as<B2Auth>();
    // The connection may hold another scheme, or none. Without a B2 scheme b2_account would stay
    // null and every address would be empty.
    if (!b2) {
        b2 = std::make_shared<B2Auth>();
        set_authorization(b2);
    }
    b2->set_key(user, std::move(password));
    if (has_setting("remotePath")) {
        std::string base = setting("remotePath");
        // Together with the trimming below, "photos/" becomes "/photos" and "/photos//" becomes
        // "/photos".
        if (!base.empty() && base.front() != '/') base = "/" + base;
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        // A bare root is held as an empty base, the same as having no base at all.
        if (base == "/") base.clear();
        base_path = base;
    }
}

// The address is part of the account data held by the scheme, so authorisation has to come first.
// ensure_authorization throws once its attempts are used up; an empty string here means that the
// account data names no address.
std::string B2Connection::api_url() {
    ensure_authorization();
    return string_member(b2_account(), "apiUrl");
}

// This id is also the key of the account's entries in the bucket table.
std::string B2Connection::account_id() {
    ensure_authorization();
    return string_member(b2_account(), "accountId");
}

// Falls back to the API address when the account data names no separate one for downloads. The
// account is copied once, so both members come from the same state.
std::string B2Connection::download_url() {
    ensure_authorization();
    const nlohmann::json account = b2_account();
    std::string url = string_member(account, "downloadUrl");
    return url.empty() ? string_member(account, "apiUrl") : url;
}

// Splits a drive path into bucket and file name, after the base path is put in front. nullopt
// means that the path names no file or folder inside a bucket, as with the account's root or a
// bucket itself; callers use that to refuse such targets.
std::optional<B2Connection::Location> B2Connection::locate(const std::string& drive_path) const {
    std::string full = replace_all(full_path(drive_path.empty() ? "/" : drive_path), "//", "/");
    if (full.empty() || full.front() != '/') full = "/" + full;
    const std::string bucket = bucket_from_path(full);
    // The 2 stands for the slashes on either side of the bucket. For "/b/a/c.txt" the bucket "b"
    // gives 1 + 2 = 3, so the name starts at index 3: "a/c.txt", without a leading slash. "/b" and
    // "/b/" are no longer than 3 and have no name.
    if (bucket.empty() || full.size() <= bucket.size() + 2) return std::nullopt;
    Location where{bucket, full.substr(bucket.size() + 2)};
    while (!where.name.empty() && where.name.back() == '/') where.name.pop_back();
    // A remainder made of slashes alone is trimmed away to nothing and counts as no name.
    if (where.name.empty()) return std::nullopt;
    return where;
}

// The common path of the JSON calls. A null body leaves the request's method as it is and sends
// only the query, as list_buckets does; any other body makes it a POST.
HTTPConnectionResponse B2Connection::call(const std::string& api, const nlohmann::json& body, QueryMap query,
                                          const char* version) {
    const std::string base = api_url();
    // Without an address there is nowhere to send the call. The 401 lets callers handle this like
    // a refused authorisation.
    if (base.empty()) {
        HTTPConnectionResponse r;
        r.code = 401;
        return r;
    }
    HTTPConnectionRequest req(base + "/b2api/" + version + "/" + api, std::move(query));
    if (!body.is_null()) {
        req.method = "POST";
        req.json = body;
    }
    return _perform(std::move(req), 1, 0);
}

// Parses without exceptions, so a broken reply becomes nullopt and not a throw. The text in what
// serves only the log line, and the body itself is not logged.
std::optional<nlohmann::json> B2Connection::parse_reply(const HTTPConnectionResponse& r, const char* what) {
    nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        LOG_HTTP(ERROR) << "B2 " << what << ": the reply is not a JSON object";
        return std::nullopt;
    }
    return j;
}

ConnectionResult B2Connection::failure(const HTTPConnectionResponse& r) {
    ConnectionResult result = r.result();  // the status, the transport's code and the service's message
    // Callers come here because the request did not succeed. A result that still read as ok would
    // be passed up as a success, so it is turned into FAILED.
    if (result.ok()) result = ConnectionResult(ConnectionResult::FAILED, "status " + std::to_string(r.code));
    return result;
}

std::optional<std::string> B2Connection::bucket_id(const std::string& bucket) {
    const std::string account = account_id();
    if (account.empty()) return std::nullopt;
    // The shared table answers first. On a miss the buckets are listed once, only for
    // list_buckets' side effect of refilling the table, and the table is asked again; nullopt
    // means that the name is still not in it.
    if (auto id = b2_buckets::find(account, bucket)) return id;
    std::vector<RepoObject> ignored;
    (void)list_buckets(ignored);
    return b2_buckets::find(account, bucket);
}

// ---- listings

ConnectionResult B2Connection::listdir(std::string path, std::string id, std::vector<RepoObject>& out) {
    (void)id;
    if (path.empty()) path = "/";
    const std::string full = full_path(path);
    // A full path of "" or "/" is the account's root, whose entries are the buckets. With a base
    // path such as "/b" even the drive's root is longer than that and lists file names.
    if (full.size() < 2) return list_buckets(out);
    return list_file_names(full, out);
}

ConnectionResult B2Connection::listdir_pages(const std::string& path, const std::string& id,
                                             const ListingSink& sink) {
    const std::string full = full_path(path.empty() ? std::string("/") : path);
    if (full.size() < 2) return Connection::listdir_pages(path, id, sink);  // the buckets: a few
    // list_file_names hands every page but the last to the sink itself and leaves the last one in
    // rest, for the helper to pass on.
    return list_then_hand_rest(
        sink, [&](std::vector<RepoObject>& rest) { return list_file_names(full, rest, &sink); });
}

// Buckets show as folders. Their id is the service's own, unlike the path ids of the folders below
// them, and their time is that of the listing.
RepoObject B2Connection::ro_from_bucket_json(const nlohmann::json& bucket, int64_t now) {
    RepoObject o;
    o.name = string_member(bucket, "bucketName");
    o.id = string_member(bucket, "bucketId");
    o.isdir = 1;
    o.permissions = 0755;
    o.size = 0;
    o.mtime = clamp_time(now);
    return o;
}

// Turns a service entry into a drive entry. One with a string fileId is a file; any other is taken
// for a folder. For folders the id stays empty, since the bucket is not known here:
// list_file_names fills it in.
RepoObject B2Connection::ro_from_json(const nlohmann::json& file, int64_t now) {
    RepoObject o;
    o.name = string_member(file, "fileName");
    auto id = file.find("fileId");
    if (id != file.end() && id->is_string()) {
        o.id = id->get<std::string>();
        auto length = file.find("contentLength");
        // A length that is no valid count would read as 0 here. list_file_names therefore drops
        // such files before it calls this method.
        if (length != file.end()) o.size = json_count(*length).value_or(0);
    } else {
        // This has to happen before the last part of the name is cut out below: "a/b/" becomes
        // "a/b" and then "b". With the slash left on, the cut would leave an empty name.
        if (!o.name.empty()) o.name.pop_back();  // the trailing "/" of a folder
        o.isdir = 1;
    }
    o.permissions = 0755;
    // The time the file was stored, when nothing better is known: a listing made later gives the same.
    int64_t mtime = now;
    auto uploaded = file.find("uploadTimestamp");
    // The service counts in milliseconds. A zero, negative or non-integer timestamp is passed over
    // and leaves the listing's time.
    if (uploaded != file.end() && uploaded->is_number_integer() && uploaded->get<int64_t>() > 0)
        mtime = uploaded->get<int64_t>() / 1000;
    auto info = file.find("fileInfo");
    if (info != file.end() && info->is_object()) {
        // The client's own modification time, sent by upload_whole, wins over the upload time.
        if (auto t = millis_to_seconds(string_member(*info, "src_last_modified_millis"))) mtime = *t;
    }
    o.mtime = clamp_time(mtime);
    const size_t slash = o.name.rfind('/');
    if (slash != std::string::npos && slash > 0) o.name = o.name.substr(slash + 1);
    return o;
}

ConnectionResult B2Connection::list_buckets(std::vector<RepoObject>& out) {
    const std::string account = account_id();
    if (account.empty()) return ConnectionResult(401);
    HTTPConnectionResponse r = call("b2_list_buckets", nullptr, {{"accountId", account}});
    if (!r.success) return failure(r);
    auto reply = parse_reply(r, "bucket listing");
    // contains is asked before the member is read, because operator[] on a non-const object would
    // insert a null for a missing key.
    if (!reply || !reply->contains("buckets") || !(*reply)["buckets"].is_array())
        return ConnectionResult(ConnectionResult::FAILED);
    const int64_t now = now_seconds();
    std::vector<RepoObject> found;
    std::vector<std::pair<std::string, std::string>> table;
    for (const auto& b : (*reply)["buckets"]) {
        RepoObject o = ro_from_bucket_json(b, now);
        // A bucket without a name or an id could neither be shown nor resolved later, so it enters
        // neither the table nor the result.
        if (o.name.empty() || o.id.empty()) continue;
        table.emplace_back(o.name, o.id);
        found.push_back(std::move(o));
    }
    // The table is filled before the entries are returned, so a caller that sees a bucket can also
    // resolve its id.
    b2_buckets::replace(account, table);
    out.insert(out.end(), found.begin(), found.end());
    return ConnectionResultSuccess();
}

// Lists one folder level, page by page. With a sink, out is emptied back to its earlier length
// after each full page; without one, all pages gather in out.
ConnectionResult B2Connection::list_file_names(const std::string& full, std::vector<RepoObject>& out,
                                               const ListingSink* sink) {
    const std::string bucket = bucket_from_path(full);
    if (bucket.empty()) return ConnectionResult(ConnectionResult::FAILED);
    const auto id = bucket_id(bucket);
    if (!id) {
        LOG_HTTP(ERROR) << "B2: the account has no bucket \"" << bucket << "\"";
        return ConnectionResult(ConnectionResult::NOT_FOUND);
    }
    // The delimiter makes the service fold everything below a subfolder into one entry ending in
    // "/", so a deep tree does not come back name by name.
    nlohmann::json body = {{"bucketId", *id}, {"delimiter", "/"}, {"maxFileCount", list_page_size}};
    std::string prefix;
    if (full.size() > bucket.size() + 2) {
        prefix = full.substr(bucket.size() + 2);
        while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
        if (!prefix.empty()) {
            // The slash keeps siblings out: the prefix "a/c" would also match "a/cd/x", while
            // "a/c/" does not. At the bucket's root the prefix stays empty and is not sent.
            prefix += "/";
            body["prefix"] = prefix;
        }
    }
    const int64_t now = now_seconds();
    // Remembers the cursors of this listing, so that one which leads back cannot keep the loop
    // running for ever.
    CursorTrail pages(full);
    // The caller's vector may already hold entries. Only those from here on are counted and cut
    // off again.
    const size_t start = out.size();
    size_t handed = 0;  // entries given to the sink
    for (int page = 0;; ++page) {
        HTTPConnectionResponse r = call("b2_list_file_names", body);
        if (!r.success) return failure(r);
        auto reply = parse_reply(r, "file-name listing");
        if (!reply || !reply->contains("files") || !(*reply)["files"].is_array())
            return ConnectionResult(ConnectionResult::FAILED);
        for (const auto& f : (*reply)["files"]) {
            // A name no longer than the prefix has nothing left to show in this folder, such as an
            // object named "a/c/" itself.
            if (!f.is_object() || string_member(f, "fileName").size() <= prefix.size()) continue;
            if (const std::string listed = string_member(f, "fileName"); !directly_in(listed, prefix)) {
                // A server that ignored the prefix or the delimiter: under its last name here, a read or a
                // deletion of that entry would reach another file.
                LOG_HTTP(WARNING) << "B2 listing of " << full << ": left out " << listed
                                  << ", which is not in the folder";
                continue;
            }
            // Only entries with a fileId are checked, as folders have no size to verify. This runs
            // before ro_from_json, which would show the file as empty.
            if (auto length = f.find("contentLength");
                f.contains("fileId") && length != f.end() && !json_count(*length)) {
                LOG_HTTP(WARNING) << "B2 listing of " << full << ": left out " << string_member(f, "fileName")
                                  << ", whose contentLength is no size: " << length->dump();
                continue;
            }
            RepoObject o = ro_from_json(f, now);
            // The marker exists only to keep a folder alive and is hidden. A real folder that
            // happens to bear the marker's name is still listed.
            if (o.name.empty() || (o.name == kFolderMarker && !o.isdir)) continue;
            // Built from the full name in the reply, since o.name has already been cut to its last
            // part: "a/c/" in bucket "b" gives "/b/a/c".
            if (o.isdir) o.id = folder_id(bucket, string_member(f, "fileName"));
            out.push_back(std::move(o));
        }
        // The limit applies to the whole listing, not to one page: with 1000 entries handed on and
        // 500 new ones in out, 1500 are checked.
        if (auto over = listing_entries(handed + out.size() - start)) return *over;
        auto next = reply->find("nextFileName");
        if (next == reply->end() || !next->is_string()) break;
        if (auto cycle = pages.next(next->get<std::string>())) return *cycle;
        // next points into reply, so the cursor is copied into the body before reply is dropped
        // below. The other fields of the body stay the same for every page.
        body["startFileName"] = *next;
        if (sink) {  // every page but the last goes to the sink as soon as it is read
            reply.reset();
            r = HTTPConnectionResponse();
            handed += out.size() - start;
            // A sink that returns false ends the listing as cancelled, and no further page is
            // asked for.
            if (!(*sink)(out)) return ConnectionResult(ConnectionResult::CANCELLED);
            out.resize(start);
        }
    }
    return ConnectionResultSuccess();
}

// ---- uploads

std::optional<B2Connection::UploadTarget> B2Connection::upload_target(const std::string& bucket,
                                                                      HTTPConnectionResponse* failed) {
    // Asks for a new upload address and token on each call; nothing is kept between uploads.
    HTTPConnectionResponse r = call("b2_get_upload_url", {{"bucketId", bucket}});
    if (!r.success) {
        // Filled only when the call itself fails. After an unreadable or incomplete reply the
        // caller's own value stays, which is why upload_whole sets one beforehand.
        if (failed) *failed = r;
        return std::nullopt;
    }
    auto reply = parse_reply(r, "upload address");
    if (!reply) return std::nullopt;
    UploadTarget t{string_member(*reply, "uploadUrl"), string_member(*reply, "authorizationToken")};
    if (t.url.empty() || t.token.empty()) return std::nullopt;
    return t;
}

// Sends the content in one request. source may be null only when size is 0, as for a folder
// marker, because it is used without a check once there are bytes to send.
ConnectionResult B2Connection::upload_whole(const Location& where, const std::string& bucket,
                                            std::shared_ptr<CacheFD> source, int64_t size,
                                            const std::string& sha1, int64_t mtime,
                                            const std::string& progress_path, std::atomic<bool>* cancel) {
    // The progress count before the first attempt. Each attempt is set back to it, so a repeated
    // upload does not count its bytes twice.
    const int64_t start = source ? source->uploaded_bytes() : 0;
    HTTPConnectionResponse r;
    // An upload address whose token has expired is replaced once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        HTTPConnectionResponse refused;
        // Stands for a reply that could not be read, when upload_target leaves refused untouched,
        // so the result is still a failure.
        refused.code = ConnectionResult::FAILED;
        auto target = upload_target(bucket, &refused);
        if (!target) return refused.code == 0 ? ConnectionResult(ConnectionResult::FAILED) : failure(refused);
        // The request holds only a pointer to the stream, so the stream has to live until _perform
        // returns. Each attempt gets a fresh one.
        HTTPUploadStream stream(progress_path, cancel);
        HTTPConnectionRequest req(target->url);
        req.method = "POST";
        req.no_authorization = true;  // the upload address carries its own token
        req.headers["Authorization"] = target->token;
        req.headers["X-Bz-File-Name"] = url_escape_path(where.name);
        req.headers["X-Bz-Content-Sha1"] = sha1;
        // Seconds become milliseconds by appending three zeros: 1700000000 is sent as
        // "1700000000000", which ro_from_json divides back. An unknown time, 0 or less, sends no
        // header.
        if (mtime > 0) req.headers["X-Bz-Info-src_last_modified_millis"] = std::to_string(mtime) + "000";
        req.content_type = "b2/x-auto";
        req.content_length = size;
        if (size > 0) {
            source->set_uploaded_bytes(start);
            stream.file = source;
            stream.limit = size;
            req.upload = &stream;
        }
        r = _perform(std::move(req), 1, 0);
        if (r.success) break;  // the answer decides: a cancelled upload the server stored is stored
        if (cancel && cancel->load()) return ConnectionResult(ConnectionResult::CANCELLED);
        // Only a 401 is worth a second round with a new address. Any other failure leaves the loop
        // and is reported below.
        if (r.code != 401) break;
        LOG_HTTP(INFO) << "B2 upload address refused (401): asking for a new one";
    }
    if (!r.success) return failure(r);
    auto reply = parse_reply(r, "upload");
    RepoObject o;
    o.name = basename(where.name);
    // The content is stored even if the reply cannot be read, so this is still a success, only
    // with an empty id. check_version has nothing to compare for such an entry and lets it pass.
    o.id = reply ? string_member(*reply, "fileId") : std::string();
    o.size = size;
    o.permissions = 0755;
    o.mtime = clamp_time(now_seconds());
    return ConnectionResult(o);
}

ConnectionResult B2Connection::upload(std::string path, std::string id, std::string parent_id,
                                      std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) {
    (void)id;
    (void)parent_id;
    const auto where = locate(path);
    if (!where || !fd) {
        LOG_HTTP(ERROR) << "B2: no file can be stored at " << path;
        return ConnectionResult(ConnectionResult::FAILED);
    }
    const auto bucket = bucket_id(where->bucket);
    if (!bucket) return ConnectionResult(ConnectionResult::FAILED);
    const int64_t size = fd->get_size();
    // A source that already has a transfer goes on in parts whatever its size; otherwise the
    // threshold decides, and a file of exactly that size is sent in parts.
    if (fd->has_transfer() || size >= large_file_threshold)
        return upload_large(path, *where, *bucket, fd, cancel);
    // The hash travels in a header ahead of the content, so the whole file is read for it before
    // the upload starts.
    const std::string sha1 = size > 0 ? fd->sha1() : kEmptySha1;
    // Has to come before upload_whole, which takes the present count as its starting point.
    fd->set_uploaded_bytes(0);
    return upload_whole(*where, *bucket, fd, size, sha1, fd->get_mtime(), full_path(path), cancel);
}

ConnectionResult B2Connection::mkdir(std::string name, std::string parent, int32_t mtime) {
    (void)mtime;
    // A slash in the name would silently create more than one level.
    if (!is_valid_name(name) || name.find('/') != std::string::npos)
        return ConnectionResult(ConnectionResult::FAILED);
    const std::string folder = path_join(parent.empty() ? "/" : parent, name);
    // A folder comes into being through an empty marker file inside it, so the target is the
    // marker's path and not the folder's.
    const auto where = locate(folder + "/" + kFolderMarker);
    // A folder at the account's top level would be a bucket: not made here.
    if (!where || !locate(folder)) return ConnectionResult(ConnectionResult::FAILED);
    const auto bucket = bucket_id(where->bucket);
    if (!bucket) return ConnectionResult(ConnectionResult::FAILED);
    ConnectionResult r = upload_whole(*where, *bucket, nullptr, 0, kEmptySha1, 0, full_path(folder), nullptr);
    if (!r.ok()) return r;
    RepoObject o;
    o.name = name;
    // Cutting the marker off "a/new/" plus marker leaves "a/new/", and folder_id makes "/b/a/new"
    // of it: the id a later listing gives.
    o.id = folder_id(where->bucket, where->name.substr(0, where->name.size() - std::strlen(kFolderMarker)));
    o.isdir = 1;
    o.permissions = 0755;
    o.mtime = clamp_time(now_seconds());
    return ConnectionResult(o);
}

// ---- downloads

std::shared_ptr<HTTPDownloadHandle> B2Connection::open(std::string path, std::string id, uint64_t start) {
    const std::string base = download_url();
    std::string url;
    QueryMap query;
    // A stored file is fetched by its id, which pins the exact version. A temporary upload name is
    // no id of the service, so such a file is looked up by path.
    if (!base.empty() && !id.empty() && !is_temp_upload_name(id)) {
        url = base + "/b2api/v1/b2_download_file_by_id";
        query["fileId"] = id;
    } else if (auto where = locate(path); where && !base.empty()) {
        // The file's id is not known yet: its newest version by name.
        url = base + "/file/" + url_escape(where->bucket) + "/" + url_escape_path(where->name);
    }
    // The caller gets a handle here too, already finished and without a request: 401 when there is
    // no download address, 404 when the path names no file.
    if (url.empty()) {
        auto handle = std::make_shared<HTTPDownloadHandle>(static_cast<int64_t>(start), nullptr, path);
        handle->code = base.empty() ? 401 : 404;
        handle->state = 2;
        handle->finished = 1;
        return handle;
    }
    return start_download(path, HTTPConnectionRequest(url, std::move(query)), start);
}

// ---- deletions

std::optional<std::string> B2Connection::newest_version(const std::string& bucket, const std::string& name,
                                                        ConnectionResult* error) {
    // The listing begins at the name or, if it is gone, at the next one in order: asking for
    // "a.txt" may bring "b.txt". That is why the names are compared below before an id is
    // returned.
    HTTPConnectionResponse r =
        call("b2_list_file_names", {{"bucketId", bucket}, {"startFileName", name}, {"maxFileCount", 1}});
    if (!r.success) {
        *error = failure(r);
        return std::nullopt;
    }
    auto reply = parse_reply(r, "file lookup");
    if (!reply || !reply->contains("files") || !(*reply)["files"].is_array()) {
        *error = ConnectionResult(ConnectionResult::FAILED);
        return std::nullopt;
    }
    *error = ConnectionResultSuccess();
    for (const auto& f : (*reply)["files"])
        if (string_member(f, "fileName") == name && !string_member(f, "fileId").empty())
            return string_member(f, "fileId");
    // nullopt with an ok error means that the name does not exist, while a failed lookup sets
    // error. Callers have to check error first, or a network failure would look like a missing
    // file.
    return std::nullopt;
}

// The service identifies a version by its id and name together, so both have to belong to the same
// file.
ConnectionResult B2Connection::delete_version(const std::string& id, const std::string& name) {
    HTTPConnectionResponse r = call("b2_delete_file_version", {{"fileId", id}, {"fileName", name}});
    if (r.success) return ConnectionResultSuccess();
    return failure(r);
}

// Deletes the known version first and then whatever still shows under the name. With versions v3,
// v2, v1 and the id of v3, it deletes v3, finds and deletes v2, then v1, and the next lookup finds
// nothing.
ConnectionResult B2Connection::remove_name(const Location& where, const std::string& id, bool missing_is_ok) {
    const auto bucket = bucket_id(where.bucket);
    if (!bucket) return ConnectionResult(ConnectionResult::FAILED);
    bool deleted = false;
    if (!id.empty() && !is_temp_upload_name(id)) {
        ConnectionResult r = delete_version(id, where.name);
        if (r.ok()) {
            deleted = true;
        } else if (r.code != ConnectionResult::FAILED && r.code != ConnectionResult::NOT_FOUND) {
            // FAILED and NOT_FOUND do not end the removal, as the id may be out of date: the
            // lookup by name below decides.
            return r;  // a transient failure: the core tries again
        }
    }
    // Older versions of the name would show again: they go too (a bounded number of them).
    for (int i = 0; i < 1000; ++i) {
        ConnectionResult error;
        auto version = newest_version(*bucket, where.name, &error);
        if (!error.ok()) return error;
        if (!version) break;
        ConnectionResult r = delete_version(*version, where.name);
        if (!r.ok()) return r;
        deleted = true;
    }
    // Reached without a deletion only if the name had no version at all. For a folder's marker
    // that is fine, for a file it is reported.
    if (!deleted && !missing_is_ok) return ConnectionResult(ConnectionResult::NOT_FOUND);
    return ConnectionResultSuccess();
}

// ---- changes on the version the drive saw
//
// B2 has no conditional upload or deletion, but every upload is a version of its own with a new file id: the
// newest version of the name is looked up just before the write and must be the one the drive saw (the id of
// its row). Left open: another client's upload between that look and the write (one call's time, or the
// whole upload's); B2 keeps that version in the name's history, under the one sent here.

ConnectionResult B2Connection::check_version(const std::string& path, const RepoObject& base) {
    const auto where = locate(path);
    if (!where) return ConnectionResult(ConnectionResult::FAILED);
    // Without an id of the service there is no version to compare, so the write goes ahead.
    if (base.id.empty() || is_temp_upload_name(base.id)) return ConnectionResultSuccess();
    const auto bucket = bucket_id(where->bucket);
    if (!bucket) return ConnectionResult(ConnectionResult::FAILED);
    ConnectionResult error;
    const auto newest = newest_version(*bucket, where->name, &error);
    if (!error.ok()) return error;
    // A vanished file is told apart from a changed one, so the caller can treat the two
    // differently.
    if (!newest) return ConnectionResult(ConnectionResult::NOT_FOUND, path + " is no longer on the server");
    if (*newest == base.id) return ConnectionResultSuccess();
    LOG_HTTP(WARNING) << path << " changed on the server: version " << base.id << " seen, " << *newest
                      << " is the newest";
    return ConnectionResult(ConnectionResult::CHANGED_ON_SERVER,
                            path + " is no longer the version the drive saw on the server");
}

ConnectionResult B2Connection::upload_replacing(const std::string& path, const RepoObject& base,
                                                const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                                std::atomic<bool>* cancel) {
    // The check comes right before the upload, to keep the time between the two short. Its result
    // is returned as it is, and nothing is sent unless it is ok.
    const ConnectionResult held = check_version(path, base);
    if (!held.ok()) return held;
    return upload(path, base.id, parent_id, std::move(fd), cancel);
}

ConnectionResult B2Connection::remove_unchanged(const std::string& path, const RepoObject& base) {
    // Folders have no version on the service, their id being only a path, so there is nothing to
    // check for them.
    if (!base.isdir) {
        const ConnectionResult held = check_version(path, base);
        if (!held.ok()) return held;
    }
    return remove(path, base.id, base.isdir != 0);
}

ConnectionResult B2Connection::remove(std::string path, std::string id, bool isdir) {
    if (isdir) {
        const auto marker = locate(path + "/" + kFolderMarker);
        // For a bucket such as "/b" the marker's path would still resolve to a name, but the path
        // itself does not; the second test keeps a bucket from being treated as a folder.
        if (!marker || !locate(path)) return ConnectionResult(ConnectionResult::FAILED);
        // A folder may exist only through the files below it and have no marker, so a missing one
        // counts as success.
        return remove_name(*marker, {}, true);
    }
    const auto where = locate(path);
    if (!where) return ConnectionResult(ConnectionResult::FAILED);
    return remove_name(*where, id, false);
}

ConnectionResult B2Connection::rename(std::string from, std::string id, std::string from_parent_id,
                                      std::string to, std::string to_parent_id, bool isdir) {
    (void)from_parent_id;
    (void)to_parent_id;
    // The core asks can_rename() first and never comes here. A file is copied on the service and its source
    // deleted; folders (every name below them) are not moved.
    const auto src = locate(from);
    const auto dst = locate(to);
    if (isdir || !src || !dst) return ConnectionResult(ConnectionResult::FAILED);
    const auto src_bucket = bucket_id(src->bucket);
    const auto dst_bucket = bucket_id(dst->bucket);
    if (!src_bucket || !dst_bucket) return ConnectionResult(ConnectionResult::FAILED);
    std::string source = is_temp_upload_name(id) ? std::string() : id;
    // Without a usable id the newest version of the source is looked up and copied.
    if (source.empty()) {
        ConnectionResult error;
        auto found = newest_version(*src_bucket, src->name, &error);
        if (!error.ok()) return error;
        if (!found) return ConnectionResult(ConnectionResult::NOT_FOUND);
        source = *found;
    }
    nlohmann::json body = {{"sourceFileId", source}, {"fileName", dst->name}};
    // Named only when the file changes buckets; otherwise the copy stays in the source's bucket.
    if (*dst_bucket != *src_bucket) body["destinationBucketId"] = *dst_bucket;
    // The copy comes before the deletion, so a failure here leaves the source untouched.
    HTTPConnectionResponse r = call("b2_copy_file", body, {}, "v2");
    if (!r.success) return failure(r);
    auto reply = parse_reply(r, "copy");
    if (!reply) return ConnectionResult(ConnectionResult::FAILED);
    // Removes the copied version and the older ones under the old name, which would otherwise show
    // again. If this fails, the error is returned and the copy stays.
    ConnectionResult removed = remove_name(*src, source, false);
    if (!removed.ok()) return removed;
    RepoObject o = ro_from_json(*reply, now_seconds());
    // Set from the requested target, so the entry's name does not depend on what the reply holds.
    o.name = basename(dst->name);
    return ConnectionResult(o);
}

}  // namespace orvo
