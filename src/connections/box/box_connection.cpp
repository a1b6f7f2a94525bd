// The Box backend: item conversion, offset-paged folder listings with the versions tree, version lists,
// downloads through the content redirect, form-data uploads (new files and new versions), folders, renames
// and moves in one request, deletions, the change feed, the quota, and its registration.
#include "connections/box/box_connection.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <set>
#include <stdexcept>

#include "common/helpers.h"
#include "common/log.h"
#include "common/mime_types.h"
#include "common/nativity.h"
#include "connections/formats/json_numbers.h"
#include "connections/formats/listed_names.h"
#include "connections/formats/rest_json.h"
#include "connections/http/multipart_form.h"
#include "connections/http/spool_file.h"
#include "connections/registry.h"

namespace orvo {

namespace {

using nlohmann::json;

// Nothing else here names this object: it exists for what its constructor does with the name and
// the factory at start-up. The factory ignores the context it is given, so a new connection begins
// with just what the constructor below sets.
const BackendRegistration kBoxRegistration("BoxConnection", [](const BackendContext&) {
    return std::unique_ptr<Connection>(std::make_unique<BoxConnection>());
});

// The path prefix that puts list_folder in the versions tree. The entry list_folder adds to the
// root spells the same name without the slash, so the two must change together.
constexpr const char* kVersionsTree = "/.corvimount";

// A missing key and a value that is not a string both come back as an empty string, so callers
// test for empty instead of handling a type error.
std::string box_string(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A byte count of the service (a number, never negative, at most INT64_MAX).
// The record of a write's reply; a reply that is not an item fails the operation.
ConnectionResult item_result(const HTTPConnectionResponse& resp, const std::string& what) {
    // Parsing with exceptions off turns a broken body into a discarded value. That is not an
    // object, so ro_from_json refuses it and the one check below covers both bad JSON and an
    // unusable item.
    const json reply = json::parse(resp.body, nullptr, false);
    auto o = BoxConnection::ro_from_json(reply);
    if (!o) {
        LOG_HTTP(WARNING) << what << ": the service's reply is not an item";
        return ConnectionResultError();
    }
    return ConnectionResult(*o);
}

// Version ids have the form "file|version": listRevisions builds them and get_download_url splits
// them at the bar.
bool is_version_id(const std::string& id) { return id.find('|') != std::string::npos; }

}  // namespace

BoxConnection::BoxConnection() {
    // Names are unique in a folder without regard to case; a move onto a taken name is refused (409).
    set_rules(
        {.case_insensitive = true, .rename_over = RenameOver::refused, .recursive_folder_delete = true});
    // The feature set is read, changed and written back so that the flags already in it are kept.
    Features f = features();
    f.conditional_replace = true;  // a look at the file's SHA-1, then If-Match with its etag
    set_features(f);
    set_auth_type(AUTH_OAUTH);
    if (auto oauth = auth_as<OAuthAuth>()) {
        // The same read, change and write back as with the features: whatever else the OAuth
        // client holds survives the three assignments.
        OAuthAuth::Client c = oauth->client();
        c.token_url = kTokenUrl;
        c.client_id = kClientId;
        c.client_secret = kClientSecret;
        oauth->set_client(std::move(c));
    }
    uses_ids = 1;
    // "0" is the id Box gives the root folder of an account. folder_id puts it in place of an
    // empty parent id, and remove refuses to delete it.
    set_root_folder_id("0");
}

// The one conversion from a service item to a record, shared by listings, the change feed and the
// replies to writes. It gives nothing when the name, the id or a readable modified_at is missing;
// other fields may be absent and leave their defaults. What a refusal means is up to the caller: a
// listing fails as a whole, the change feed skips the entry, a write reports an error.
std::optional<RepoObject> BoxConnection::ro_from_json(const json& item) {
    if (!item.is_object()) return std::nullopt;
    RepoObject o;
    o.name = box_string(item, "name");
    o.id = box_string(item, "id");
    // The name as the service gives it (the drive leaves out one that cannot be a file name here); an item
    // without any is not well formed.
    if (o.name.empty() || o.id.empty()) return std::nullopt;
    o.isdir = box_string(item, "type") == "folder" ? 1 : 0;
    // A size that is no valid count does not cost the item its place: the record keeps its default
    // size.
    if (auto size = item.find("size"); size != item.end())
        if (auto n = json_count(*size)) o.size = *n;
    o.permissions = 0755;
    // Permissions are narrowed just when can_upload is plainly false or 0. If the field is
    // missing, or has another type, the item stays writable, since a request may not have asked
    // for it.
    if (auto perms = item.find("permissions"); perms != item.end() && perms->is_object()) {
        auto up = perms->find("can_upload");
        const bool refused = up != perms->end() && ((up->is_boolean() && !up->get<bool>()) ||
                                                    (up->is_number() && up->get<double>() == 0));
        if (refused) o.permissions = o.isdir ? 0555 : 0444;
    }
    // A trashed item is still converted, with its mark set, so that the change feed can pass on a
    // file or folder that went to the trash.
    if (box_string(item, "item_status") == "trashed") o.deleted = 1;
    // The content's SHA-1 names a file's version (its etag changes with a rename too).
    if (!o.isdir) o.etag = box_string(item, "sha1");
    o.mtime = parse_iso8601_time(box_string(item, "modified_at"));
    if (o.mtime == kBadTime) return std::nullopt;
    // The time the content was changed wins over the time the item was changed on the service: a
    // file edited on Monday and uploaded on Wednesday shows Monday. If it cannot be read,
    // modified_at stands.
    if (auto content = item.find("content_modified_at"); content != item.end() && content->is_string()) {
        const int32_t t = parse_iso8601_time(content->get<std::string>());
        if (t != kBadTime) o.mtime = t;
    }
    return o;
}

// An empty id stands for the root. Writes pass their parent through here before testing it with
// virtual_id.
std::string BoxConnection::folder_id(const std::string& id) { return id.empty() ? root_id() : id; }

// Ids that exist on this side and name no item of the service: "!!!" plus a file id (a file shown
// as a folder of its versions), "file|version" (one old version), and the temporary names of
// uploads. Listings and writes test for them before building an address from an id.
bool BoxConnection::virtual_id(const std::string& id) {
    return starts_with(id, "!!!") || is_version_id(id) || is_temp_upload_name(id);
}

// ---- listings

ConnectionResult BoxConnection::list_offset_pages(
    const std::string& url, QueryMap query, const std::function<bool(const json&, RepoObject&)>& convert,
    std::vector<RepoObject>& out, const ListingSink* sink) {
    // The caller's vector may already hold records; remembering its length lets a failure take
    // back what this call added and nothing before it.
    const size_t start = out.size();
    std::optional<int64_t> total;  // the folder's count of items, from the pages that name it
    // Counts the entries as the service sent them, over all pages so far, to be compared with the
    // total.
    int64_t counted = 0;
    int pages = 0;
    query["limit"] = "1000";
    // The paging position travels as text. It is empty for the first page, which is asked for at
    // offset 0; later it is what read returned for the page before.
    auto request = [&](const std::string& offset) {
        QueryMap q = query;
        q["offset"] = offset.empty() ? "0" : offset;
        return HTTPConnectionRequest(url, q);
    };
    // Converts one page and returns the offset of the next, or an empty string to end the listing.
    // Anything wrong with the page is thrown, so that a damaged page is not taken for the end of
    // the folder.
    auto read = [&](const json& page, std::vector<RepoObject>& into) -> std::string {
        // Bounds a listing whose pages keep naming a next offset: with a max_pages of 3, the
        // fourth page throws.
        if (++pages > max_pages) throw std::runtime_error("the pages do not end");
        if (!page.is_object()) throw std::runtime_error("a page is not an object");
        // Without a total no page can say whether more follow: the next page is asked, and an empty one
        // ends the listing. A total that is no count fails it.
        if (auto t = page.find("total_count"); t != page.end()) {
            total = json_count(*t);
            if (!total) throw std::runtime_error("a page whose total_count is no count: " + t->dump());
        }
        auto entries = page.find("entries");
        if (entries != page.end()) {
            if (!entries->is_array()) throw std::runtime_error("\"entries\" is not a list");
            // An empty page ends the listing even if the total promises more; going on could ask
            // for empty pages until the page limit is reached.
            if (entries->empty()) return {};
            counted += static_cast<int64_t>(entries->size());
            for (const json& e : *entries) {
                RepoObject o;
                // One refused item fails the whole listing. Leaving it out would make an existing
                // file look as if it had been deleted.
                if (!convert(e, o)) throw std::runtime_error("an item that is not well formed");
                into.push_back(std::move(o));
            }
        } else if (!total) {
            throw std::runtime_error("a page with neither entries nor a total");
        }
        // With a total of 2500 and pages of 1000, 1000 and 500 entries, counted goes 1000, 2000,
        // 2500, and the third page ends the listing without a fourth request. The total may come
        // from an earlier page.
        if (total && counted >= *total) return {};
        // The next offset is built from the limit and offset the page itself reports, not from the
        // limit asked for or the number of entries. If the service lowers the limit to 100, the
        // page at offset 200 leads to 300. A limit of 0 is refused because it would ask for the
        // same page again.
        auto limit = json_count(page.value("limit", json()));
        auto offset = json_count(page.value("offset", json()));
        if (!limit || !offset || *limit == 0) throw std::runtime_error("a page names no next offset");
        // Written as a subtraction because adding first could itself overflow, which is undefined
        // for signed numbers.
        if (*limit > INT64_MAX - *offset)
            throw std::runtime_error("a page whose next offset is past 64 bits");
        return std::to_string(*limit + *offset);
    };
    ConnectionResult r = list_json_pages(*this, request, read, out, 1, sink);
    if (!r.ok()) {
        LOG_HTTP(WARNING) << "listing " << url << " failed: " << r.describe();
        out.resize(start);  // a listing is whole or it is not
    }
    return r;
}

// Without a sink the whole folder is gathered in out before the call returns.
ConnectionResult BoxConnection::listdir(std::string path, std::string id, std::vector<RepoObject>& out) {
    return list_folder(path, id, out, nullptr);
}

// The sink is passed down to the folder's pages alone. A file's versions and the root's extra
// entry do not go through it: list_folder leaves them in rest, for list_then_hand_rest to deal
// with.
ConnectionResult BoxConnection::listdir_pages(const std::string& path, const std::string& id,
                                              const ListingSink& sink) {
    return list_then_hand_rest(
        sink, [&](std::vector<RepoObject>& rest) { return list_folder(path, id, rest, &sink); });
}

// Serves three kinds of folder: a real one, the same folder seen in the versions tree, and a file
// in that tree whose contents are its versions. The last is told by its id, the second by its
// path, because folders keep their real ids in both trees. While ui_disabled is not zero the
// versions tree is switched off, and a "!!!" id is answered as not found.
ConnectionResult BoxConnection::list_folder(const std::string& path, const std::string& id,
                                            std::vector<RepoObject>& out, const ListingSink* sink) {
    const bool ui = ui_disabled.load() == 0;
    // For "/.corvimount/docs/a.txt" with id "!!!123" this asks for the versions of file 123 under
    // the path "/docs/a.txt". The min keeps substr from throwing on a path shorter than the
    // prefix. A bare "!!!" has no file id behind it and falls through to the not-found answer
    // below.
    if (ui && id.size() > 3 && starts_with(id, "!!!"))
        return listRevisions(path.substr(std::min(path.size(), std::string(kVersionsTree).size())),
                             id.substr(3), out);
    const bool versions = ui && starts_with(path, kVersionsTree);
    const std::string folder = id.empty() ? root_id() : id;
    // Must stay after the "!!!" case above, which virtual_id would refuse as well.
    if (virtual_id(folder)) return ConnectionResult(ConnectionResult::NOT_FOUND, "not a folder: " + folder);
    ConnectionResult r = list_offset_pages(
        std::string(kApi) + "/2.0/folders/" + url_escape(folder) + "/items",
        QueryMap{{"fields", kListFields}},
        [versions](const json& e, RepoObject& o) {
            auto item = ro_from_json(e);
            if (!item) return false;
            o = std::move(*item);
            // In the versions tree a file becomes a folder. The prefix on its id is what brings a
            // later listing of it to the first case above; real folders keep their id and are
            // walked as usual.
            if (versions && !o.isdir) {
                o.id = "!!!" + o.id;
                o.isdir = 1;
            }
            return true;
        },
        out, sink);
    if (!r.ok()) return r;
    // Added after the pages have succeeded, and just to the real root: in the versions tree the
    // entry would contain itself. Its id stays empty, which means the root folder again, so
    // opening it lists the root's items under the prefixed path.
    if (folder == root_id() && !versions && ui) {
        RepoObject v;
        v.name = ".corvimount";
        v.isdir = 1;
        v.permissions = 0550;
        v.mtime = static_cast<int32_t>(now_seconds());
        out.push_back(std::move(v));
    }
    return ConnectionResultSuccess();
}

ConnectionResult BoxConnection::listRevisions(const std::string& path, const std::string& file_id,
                                              std::vector<RepoObject>& out) {
    // Just the last part of the path matters here: it gives the versions their names.
    const std::string name = basename(path);
    return list_offset_pages(
        std::string(kApi) + "/2.0/files/" + url_escape(file_id) + "/versions",
        QueryMap{{"fields", "id,name,size,modified_at"}},
        [&](const json& v, RepoObject& o) {
            if (!v.is_object()) return false;
            const std::string version = box_string(v, "id");
            const std::string when = box_string(v, "modified_at");
            const int32_t seconds = parse_iso8601_time(when);
            // As in a folder listing, a false return fails the whole list of versions.
            if (version.empty() || seconds == kBadTime) return false;
            // The time goes before the extension, so that a version still opens as its file type:
            // "report.txt" becomes "report - TIME.txt". A name without a dot, or with its last dot
            // at the front like ".profile", has no extension and gets the time at its end.
            const size_t dot = name.rfind('.');
            o.name = dot == std::string::npos || dot == 0
                         ? name + " - " + when
                         : name.substr(0, dot) + " - " + when + name.substr(dot);
            // A time such as 10:20:30 becomes 10-20-30, as a colon cannot stand in a file name on
            // every platform. The replacement covers the whole name, so colons in the file's own
            // name change too.
            o.name = replace_all(o.name, ":", "-");
            if (!showable_name(o.name)) return false;
            // Both ids are needed to fetch an old version: get_download_url puts the first in the
            // path and the second in the query.
            o.id = file_id + "|" + version;
            o.mtime = seconds;
            if (auto size = v.find("size"); size != v.end()) o.size = json_count(*size).value_or(0);
            o.permissions = 0444;
            return true;
        },
        out);
}

// ---- change feed

ConnectionResult BoxConnection::list_changes(std::vector<RepoObject>& out, std::string* cursor) {
    // The cursor is both input and output: the position to read from, and on success the one for
    // the next call. Each call reads one batch of at most 500 events and does not loop, so a
    // caller that is behind catches up over several calls.
    if (!cursor) return ConnectionResultError();
    // "now" is the service's word for the current end of the stream. A first call thus fetches a
    // position to start from, not the account's past events.
    if (*cursor == "latest" || cursor->empty()) *cursor = "now";
    HTTPConnectionResponse resp =
        _perform(HTTPConnectionRequest(
                     std::string(kApi) + "/2.0/events",
                     QueryMap{{"stream_type", "changes"}, {"limit", "500"}, {"stream_position", *cursor}}),
                 1, 0);
    // A failed request leaves the position where it was, so the next call asks for the same events
    // again.
    if (!resp.success) return json_result(resp);
    const json reply = json::parse(resp.body, nullptr, false);
    if (!reply.is_object()) return ConnectionResult(ConnectionResult::FAILED, "the events reply is not JSON");
    LOG_HTTP(DEBUG) << "events: " << resp.body.substr(0, 4096);
    static const std::set<std::string> kinds = {"ITEM_CREATE",
                                                "ITEM_UPLOAD",
                                                "ITEM_MOVE",
                                                "ITEM_COPY",
                                                "ITEM_TRASH",
                                                "ITEM_RENAME",
                                                "ITEM_UNDELETE_VIA_TRASH"};
    if (auto entries = reply.find("entries"); entries != reply.end() && entries->is_array()) {
        for (const json& e : *entries) {
            // Events of other kinds are passed over, as are those with a "drive" field; the
            // position still moves past them.
            if (!e.is_object() || !kinds.count(box_string(e, "event_type")) || e.contains("drive")) continue;
            auto source = e.find("source");
            if (source == e.end()) continue;
            // Unlike in a listing, an item that cannot be converted is dropped and the rest of the
            // batch goes on. Failing here would hold the feed at the same position.
            if (auto o = ro_from_json(*source)) out.push_back(std::move(*o));
        }
    }
    // The position may come as a number or a string and is kept as text. dump suits the number; on
    // a string it would add quotes, which would then be sent back as part of the position. If the
    // reply has none, the old one stays.
    if (auto next = reply.find("next_stream_position"); next != reply.end()) {
        if (next->is_number_integer() || next->is_number_unsigned())
            *cursor = next->dump();
        else if (next->is_string())
            *cursor = next->get<std::string>();
    }
    return ConnectionResultSuccess();
}

// ---- downloads

std::string BoxConnection::get_download_url(const std::string& id, int32_t* status) {
    std::string url = std::string(kApi) + "/2.0/files/";
    QueryMap query;
    // "123|456" asks for the content of file 123 with version=456 in the query; an id without a
    // bar asks for the current content.
    if (size_t bar = id.find('|'); bar != std::string::npos) {
        url += url_escape(id.substr(0, bar)) + "/content";
        query["version"] = id.substr(bar + 1);
    } else {
        url += url_escape(id) + "/content";
    }
    HTTPConnectionResponse resp = _perform(HTTPConnectionRequest(url, query), 1, 0);
    if (status) *status = resp.code;
    // The wanted answer is the redirect itself, whose location header holds the address to read
    // from. With any other status the result is empty, and open tells the cases apart by the
    // status handed back.
    if (resp.code >= 301 && resp.code <= 307) return resp.header("location");
    return {};
}

std::shared_ptr<HTTPDownloadHandle> BoxConnection::open(std::string path, std::string id, uint64_t start) {
    // A stream found for this path is returned before any request is made, and start is not
    // consulted.
    if (auto existing = shared_stream(path)) return existing;
    int32_t status = 0;
    const std::string url = get_download_url(id, &status);
    if (url.empty()) {
        // No address to read from: a handle that failed with the content request's status.
        LOG_HTTP(WARNING) << "download of " << path << ": no content address (status " << status << ")";
        auto failed = std::make_shared<HTTPDownloadHandle>(static_cast<int64_t>(start), nullptr, path);
        // An answer below 400 that brought no address would look like a success in the handle, so
        // it is reported as 404.
        failed->code = status >= 400 ? status : 404;
        failed->state = 2;
        failed->finished = 1;
        return failed;
    }
    HTTPConnectionRequest req(url);
    // The redirect's address is signed for this one download: the bearer token stays with the API's host.
    const std::string api = std::string(kApi) + "/";
    // The slash at the end of the compared prefix matters: without it, a host whose name merely
    // begins with the API host's name would match and be sent the token.
    req.no_authorization = url.compare(0, api.size(), api) != 0;
    return start_download(path, std::move(req), start);
}

// ---- writes

ConnectionResult BoxConnection::upload(std::string path, std::string id, std::string parent_id,
                                       std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) {
    // The empty last argument means no condition: whatever version the server holds is replaced.
    return send_file(path, id, parent_id, std::move(fd), cancel, {});
}

ConnectionResult BoxConnection::version_refused(const std::string& path) {
    return ConnectionResult(ConnectionResult::CHANGED_ON_SERVER,
                            path + " is no longer the version the drive saw on the server");
}

// Turns the version the drive knows, a SHA-1 kept in base.etag, into the etag the service accepts
// in If-Match. Both are read in one reply, so the etag belongs to the content just compared. A
// change made after this look alters the etag, and the write that follows is then refused with
// 412. The result is either the etag or the ConnectionResult the caller should return as it is.
std::variant<std::string, ConnectionResult> BoxConnection::etag_of_version(const std::string& path,
                                                                           const RepoObject& base) {
    HTTPConnectionResponse resp =
        _perform(HTTPConnectionRequest(std::string(kApi) + "/2.0/files/" + url_escape(base.id),
                                       QueryMap{{"fields", "etag,sha1"}}),
                 1, 0);
    if (resp.code == 404)
        return ConnectionResult(ConnectionResult::NOT_FOUND, path + " is no longer on the server");
    if (!resp.success) return json_result(resp);
    const json item = json::parse(resp.body, nullptr, false);
    if (!item.is_object()) return ConnectionResultError();
    if (box_string(item, "sha1") != base.etag) return version_refused(path);
    return box_string(item, "etag");
}

ConnectionResult BoxConnection::upload_replacing(const std::string& path, const RepoObject& base,
                                                 const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                                 std::atomic<bool>* cancel) {
    // With no known version there is nothing to compare, so the plain upload decides: it treats a
    // temporary name as a new file and refuses ids of the versions tree.
    if (base.etag.empty() || base.id.empty() || is_temp_upload_name(base.id) || virtual_id(base.id))
        return upload(path, base.id, parent_id, std::move(fd), cancel);
    auto etag = etag_of_version(path, base);
    if (auto* r = std::get_if<ConnectionResult>(&etag)) return *r;
    return send_file(path, base.id, parent_id, std::move(fd), cancel, std::get<std::string>(etag));
}

ConnectionResult BoxConnection::remove_unchanged(const std::string& path, const RepoObject& base) {
    // A folder has no SHA-1 to compare. The plain remove also does the refusing of empty and
    // virtual ids.
    if (base.isdir || base.etag.empty() || base.id.empty() || virtual_id(base.id))
        return remove(path, base.id, base.isdir != 0);
    auto etag = etag_of_version(path, base);
    if (auto* r = std::get_if<ConnectionResult>(&etag)) return *r;
    HTTPConnectionRequest req(std::string(kApi) + "/2.0/files/" + url_escape(base.id));
    req.method = "DELETE";
    const std::string tag = std::get<std::string>(etag);
    req.headers["if-match"] = tag.empty() ? "*" : tag;
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    if (resp.success) return ConnectionResultSuccess();
    // The file changed between the look at its SHA-1 and this request; it is reported just as if
    // the look itself had found the change.
    if (resp.code == 412) return version_refused(path);
    return json_result(resp);
}

// The common path of plain and conditional uploads. An id that is not a temporary name means a new
// version of that file; otherwise a new file is made in the parent. The content is settled first,
// since its size chooses between a session of parts and one form-data request.
ConnectionResult BoxConnection::send_file(const std::string& path, const std::string& id,
                                          const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                          std::atomic<bool>* cancel, const std::string& if_match) {
    if (!fd) return ConnectionResultError();
    const bool existing = !id.empty() && !is_temp_upload_name(id);
    const std::string parent = folder_id(parent_id);
    // For a new version the file's id is tested, for a new file the parent's. A file id such as
    // "123|456" is thus refused: an old version cannot be written to.
    if (existing ? virtual_id(id) : virtual_id(parent)) {
        LOG_HTTP(WARNING) << "upload " << path << ": nothing is written in the versions tree";
        return ConnectionResult(ConnectionResult::FORBIDDEN);
    }
    const std::string name = basename(path);
    // A file still being written is copied aside from its writer first (its writer gives each byte once): a
    // failed upload can then be sent again, and its size decides how it goes up.
    const std::shared_ptr<CacheFD> written = fd;
    // Declared at this level so that a copy made into it lives until the upload has ended.
    std::optional<SpoolFile> spool;
    if (!(fd = settled_upload_source(path, written, spool, cancel)))
        return cancel && cancel->load() ? ConnectionResult(ConnectionResult::CANCELLED)
                                        : ConnectionResultError();
    // The uploading mark belongs to the file the caller handed in, not to the copy that may be
    // sent in its place, hence written and not fd. It is cleared under that file's own mutex, and
    // the result passes through unchanged.
    auto done = [&](ConnectionResult r) {
        std::lock_guard lock(written->mutex());
        written->set_uploading(0);
        return r;
    };
    // The id is passed on just for an existing file, because upload_in_parts takes an empty id to
    // mean a new one and would put a temporary name into the address.
    if (fd->get_size() >= chunked_threshold)
        return done(upload_in_parts(path, existing ? id : std::string(), parent, name, fd, cancel, if_match));
    const json attributes = {{"parent", {{"id", parent}}},
                             {"name", name},
                             {"content_created_at", format_iso8601(fd->get_mtime())},
                             {"content_modified_at", format_iso8601(fd->get_mtime())}};
    // The request holds a bare pointer to this stream, so it has to outlive the _perform call
    // below.
    HTTPUploadStream stream(path, cancel);
    stream.file = fd;
    // A name that is not valid UTF-8 makes the JSON throw here, before anything is sent.
    try {
        stream.head = form_data_json_then_file("attributes", attributes, "file", name,
                                               mime_type_for(name).value_or("application/octet-stream"));
        stream.tail = form_data_end();
    } catch (const json::exception& e) {
        LOG_HTTP(WARNING) << "upload " << path << ": " << e.what();
        return ConnectionResultError();
    }
    // A new file goes to "/files/content", its folder named in the attributes; a new version goes
    // to "/files/ID/content".
    HTTPConnectionRequest req(std::string(kUpload) + "/api/2.0/files" +
                              (existing ? "/" + url_escape(id) : std::string()) + "/content");
    req.method = "POST";
    req.headers["if-match"] = if_match.empty() ? "*" : if_match;
    req.upload = &stream;
    req.content_type = form_data_content_type();
    req.content_length = -1;
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    // The mark is cleared before the reply is looked at, so a refused upload clears it as well;
    // the value returned is not needed.
    done(ConnectionResultSuccess());
    if (!resp.success) {
        // Cancelling shows up as a failed request, so the flag is asked first; otherwise the
        // user's own cancel would be reported as an error of the service.
        if (cancel && cancel->load()) return ConnectionResult(ConnectionResult::CANCELLED);
        if (resp.code == 412 && !if_match.empty()) return version_refused(path);
        return json_result(resp);
    }
    return stored_file(resp, path);
}

// Reads the reply to a form-data upload and to the commit of a session alike: both give the stored
// file as the first element of "entries". A success status without such an item counts as a
// failure, as there would be no id or SHA-1 to record.
ConnectionResult BoxConnection::stored_file(const HTTPConnectionResponse& resp, const std::string& path) {
    const json reply = json::parse(resp.body, nullptr, false);
    // For a reply that is not an object entries is just a placeholder; the order of the tests
    // below keeps it from being dereferenced.
    auto entries = reply.is_object() ? reply.find("entries") : reply.end();
    if (!reply.is_object() || entries == reply.end() || !entries->is_array() || entries->empty()) {
        LOG_HTTP(WARNING) << "upload " << path << ": the reply names no stored file";
        return ConnectionResultError();
    }
    auto o = ro_from_json(entries->front());
    if (!o) {
        LOG_HTTP(WARNING) << "upload " << path << ": the stored file is not a well-formed item";
        return ConnectionResultError();
    }
    return ConnectionResult(*o);
}

ConnectionResult BoxConnection::mkdir(std::string name, std::string parent, int32_t mtime) {
    (void)mtime;
    // The empty parent is resolved before the test, so a folder made at the top level goes to the
    // root's real id.
    const std::string folder = folder_id(parent);
    if (virtual_id(folder)) return ConnectionResult(ConnectionResult::FORBIDDEN);
    HTTPConnectionRequest req(std::string(kApi) + "/2.0/folders");
    req.method = "POST";
    try {
        req.json = json{{"name", name}, {"parent", {{"id", folder}}}};
        (void)req.json.dump();  // a name that is not UTF-8 fails here, not in the transport
    } catch (const json::exception& e) {
        LOG_HTTP(WARNING) << "mkdir " << name << ": " << e.what();
        return ConnectionResultError();
    }
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    if (!resp.success) return json_result(resp);
    return item_result(resp, "mkdir " + name);
}

ConnectionResult BoxConnection::rename(std::string from, std::string id, std::string from_parent_id,
                                       std::string to, std::string to_parent_id, bool isdir) {
    (void)from_parent_id;
    // The item's id is enough to find it, so the old parent plays no part; an empty new parent
    // means the root.
    const std::string target = folder_id(to_parent_id);
    if (id.empty() || virtual_id(id) || virtual_id(target))
        return ConnectionResult(ConnectionResult::FORBIDDEN);
    HTTPConnectionRequest req(std::string(kApi) + (isdir ? "/2.0/folders/" : "/2.0/files/") + url_escape(id));
    req.method = "PUT";
    try {
        // Name and parent go in one request, so a rename, a move or both succeed or fail together.
        // Moving "/a/x.txt" to "/b/y.txt" sends the name "y.txt" and the id of folder b.
        req.json = json{{"name", basename(to)}, {"parent", {{"id", target}}}};
        (void)req.json.dump();
    } catch (const json::exception& e) {
        LOG_HTTP(WARNING) << "rename to " << to << ": " << e.what();
        return ConnectionResultError();
    }
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    if (!resp.success) return json_result(resp);
    return item_result(resp, "rename of " + from);
}

ConnectionResult BoxConnection::remove(std::string path, std::string id, bool isdir) {
    (void)path;
    // An empty id would leave the address without an item, and the root is refused here before the
    // service is asked.
    if (id.empty() || virtual_id(id) || id == root_id()) return ConnectionResult(ConnectionResult::FORBIDDEN);
    HTTPConnectionRequest req(std::string(kApi) + (isdir ? "/2.0/folders/" : "/2.0/files/") + url_escape(id));
    req.method = "DELETE";
    req.headers["if-match"] = "*";
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    if (!resp.success) return json_result(resp);
    return ConnectionResultSuccess();
}

// ---- quota

std::optional<std::pair<int64_t, int64_t>> BoxConnection::quota_from_json(const json& user) {
    if (!user.is_object()) return std::nullopt;
    auto amount = user.find("space_amount");
    // Without a total there is no quota to report, whereas a missing use counts as 0.
    if (amount == user.end()) return std::nullopt;
    const auto total = json_count(*amount);
    if (!total) return std::nullopt;
    const int64_t used = json_count(user.value("space_used", json(0))).value_or(0);
    // A full account has nothing free, and use beyond the allocation never wraps round.
    return std::pair<int64_t, int64_t>{used >= *total ? 0 : *total - used, *total};
}

std::pair<int64_t, int64_t> BoxConnection::quota() {
    HTTPConnectionResponse resp = _perform(HTTPConnectionRequest(std::string(kApi) + "/2.0/users/me"), 1, 0);
    // A pair of -1 means the quota is unknown, which keeps a failed request apart from a full
    // account, whose free space is 0.
    if (!resp.success) return {-1, -1};
    return quota_from_json(json::parse(resp.body, nullptr, false))
        .value_or(std::pair<int64_t, int64_t>{-1, -1});
}

}  // namespace orvo
