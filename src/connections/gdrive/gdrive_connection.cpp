// The Google Drive backend's reading side: setup, item conversion, the root id, shared drives, revisions,
// downloads, and its registration for the drive type "gdrive". Folder listings are in gdrive_listing.cpp,
// the writes and the quota in gdrive_writes.cpp.
#include "connections/gdrive/gdrive_connection.h"

#include <algorithm>
#include <climits>
#include <set>

#include "common/helpers.h"
#include "common/log.h"
#include "connections/formats/decimal.h"
#include "connections/formats/listed_names.h"
#include "connections/formats/listing_bounds.h"
#include "connections/formats/rest_json.h"
#include "connections/gdrive/gdrive_json.h"
#include "connections/registry.h"

namespace orvo {

namespace {

// A namespace-scope object whose constructor registers the type during static initialisation, so
// no setup call is needed here. The factory ignores the context it is given; the connection reads
// its settings in finish_setup().
const BackendRegistration kGDriveRegistration("GDriveConnection", [](const BackendContext&) {
    return std::unique_ptr<Connection>(std::make_unique<GDriveConnection>());
});

using nlohmann::json;
using namespace gdrive;  // the reply readers of gdrive_json.h

constexpr int kMaxPages = 100'000;  // a service that never stops paging fails the listing

// Reads a size that may come as a JSON number or as a string of digits. Negative numbers,
// fractions, signs, blanks and numbers beyond INT64_MAX give nullopt, which the callers treat as
// an element that is not well formed.
std::optional<int64_t> decimal(const json& v) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<uint64_t>();
        return n > static_cast<uint64_t>(INT64_MAX) ? std::nullopt : std::optional<int64_t>(n);
    }
    if (v.is_number_integer()) {
        const auto n = v.get<int64_t>();
        return n < 0 ? std::nullopt : std::optional<int64_t>(n);
    }
    if (!v.is_string()) return std::nullopt;
    const std::string s = v.get<std::string>();
    // Eighteen digits are at most 999,999,999,999,999,999, below INT64_MAX (about 9.22e18), so the
    // multiplication below cannot overflow and needs no check of its own.
    if (s.empty() || s.size() > 18) return std::nullopt;
    int64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

}  // namespace

GDriveConnection::GDriveConnection() {
    // Names need not be unique: a renamed item sits beside the one of that name; a trashed folder takes its
    // content along.
    Features f = features();
    // Added to the features the base class has set already, which stay as they are.
    f.conditional_replace = true;  // the file's head revision is looked up just before the write
    set_features(f);
    set_rules(
        {.case_insensitive = false, .rename_over = RenameOver::duplicates, .recursive_folder_delete = true});
    set_auth_type(AUTH_OAUTH);
    uses_ids = 1;
    // "root" is a placeholder that root_id() exchanges for the real id; as long as it stands, the
    // id counts as unresolved.
    set_root_folder_id("root");
}

// Brings the path to a form with a leading slash: "docs" becomes "/docs", while "/docs" and an
// empty setting stay as they are. Without the setting base_path is not touched.
void GDriveConnection::finish_setup() {
    if (!has_setting("remotePath")) return;
    std::string base = setting("remotePath");
    if (!base.empty() && base.front() != '/') base.insert(0, "/");
    base_path = base;
}

ConnectionResult GDriveConnection::send(const std::function<HTTPConnectionRequest()>& make,
                                        HTTPConnectionResponse& resp) {
    // make() runs inside the call, so each try sends a newly built request, and resp is
    // overwritten each time. The result judged by json_result() is what the pacer sees when it
    // decides on another try.
    return pacer().call([&] {
        resp = _perform(make(), 1, 0);
        return json_result(resp);
    });
}

// The qualifier is needed: a plain showable_name(name) would find this member first and call
// itself without end.
bool GDriveConnection::showable_name(const std::string& name) { return orvo::showable_name(name); }

std::string GDriveConnection::drive_root_id() const {
    // The method is const but the mutex is not declared mutable, hence the cast. The lock keeps
    // this read from meeting the write in root_id().
    std::lock_guard lock(const_cast<std::recursive_mutex&>(root_lock_));
    return drive_root_id_;
}

// Asks the service once: a success stores the real id, and later calls return it at the first
// test. A failure stores nothing and returns "root", so the next call asks again. The lock is held
// during the request, so threads arriving together send one request between them when it succeeds.
std::string GDriveConnection::root_id() {
    std::lock_guard lock(root_lock_);
    if (root_folder_id() != "root") return root_folder_id();
    HTTPConnectionResponse resp;
    if (!send([] { return HTTPConnectionRequest(std::string(kApi) + "/drive/v3/files/root"); }, resp).ok())
        return root_folder_id();
    auto reply = parse_object(resp.body);
    if (!reply) return root_folder_id();
    const std::string id = string_member(*reply, "id");
    // An id that quotable() refuses is treated like a failed lookup and never becomes the root.
    if (id.empty() || !quotable(id)) return root_folder_id();
    set_root_folder_id(id);
    // Set only here, so it stays "root" when another root folder was configured from the start.
    drive_root_id_ = id;
    return id;
}

// Only a missing or wrongly typed name or id, an empty id, or an unreadable size rejects the
// resource. Other members are optional and leave the record's default, or the value set here, when
// they are absent or of the wrong type.
std::optional<RepoObject> GDriveConnection::ro_from_json(const json& file) {
    if (!file.is_object()) return std::nullopt;
    auto name = file.find("name");
    auto id = file.find("id");
    if (name == file.end() || !name->is_string() || id == file.end() || !id->is_string()) return std::nullopt;
    RepoObject o;
    o.name = name->get<std::string>();
    o.id = id->get<std::string>();
    if (o.id.empty()) return std::nullopt;
    const std::string mime = string_member(file, "mimeType");
    o.isdir = mime == kFolderType ? 1 : 0;
    // The folder type contains "vnd.google-apps" as well, so folders have to be ruled out first,
    // or each would become a shortcut file.
    if (!o.isdir && mime.find("vnd.google-apps") != std::string::npos) {
        // The text is built from the listing alone, so showing the shortcut needs no further
        // request. The ".url" is added before any naming of duplicates, so a document "plan" and a
        // file "plan.url" count as having one name.
        o.cache_file = "[InternetShortcut]\nURL=" + string_member(file, "webViewLink") + "\n";
        o.size = static_cast<int64_t>(o.cache_file.size());
        o.name += ".url";
    }
    if (auto t = file.find("modifiedTime"); t != file.end() && t->is_string()) {
        const int32_t seconds = parse_iso8601_time(t->get<std::string>());
        if (seconds != kBadTime) o.mtime = seconds;
    }
    if (auto size = file.find("size"); size != file.end()) {
        auto n = decimal(*size);
        if (!n) return std::nullopt;
        o.size = *n;
    }
    // The content's revision names a file's version (a rename or a new parent leaves it as it is).
    if (!o.isdir) o.etag = string_member(file, "headRevisionId");
    // Only the first parent is taken, so an item appears in one folder even if the service lists
    // several parents.
    if (auto parents = file.find("parents");
        parents != file.end() && parents->is_array() && !parents->empty() && (*parents)[0].is_string())
        o.parent_id = (*parents)[0].get<std::string>();
    o.permissions = 0755;
    if (auto caps = file.find("capabilities"); caps != file.end() && caps->is_object()) {
        // Only an explicit false takes the write permission away. A capability that is missing, as
        // when the query did not ask for it, leaves 0755.
        auto is_false = [&](const char* key) {
            auto it = caps->find(key);
            return it != caps->end() && it->is_boolean() && !it->get<bool>();
        };
        if (o.isdir && is_false("canAddChildren")) o.permissions = 0555;
        if (!o.isdir && is_false("canModifyContent")) o.permissions = 0444;
    }
    // The record is still returned, only marked as deleted; list_changes() relies on this to
    // report an item moved to the trash.
    if (auto trashed = file.find("trashed");
        trashed != file.end() && trashed->is_boolean() && trashed->get<bool>())
        o.deleted = 1;
    return o;
}

// Groups the items by name, sorts each group and renames all but its first. The map holds pointers
// into items, so the vector must not grow or shrink while this runs; the names are map keys of
// their own, so renaming an item does not disturb the grouping.
void GDriveConnection::name_duplicates_apart(std::vector<RepoObject>& items,
                                             const std::function<bool(const std::string&)>& taken) {
    std::map<std::string, std::vector<RepoObject*>> by_name;
    for (auto& o : items) by_name[o.name].push_back(&o);
    std::set<std::string> used;  // every name the items have, and the names given so far
    // All original names are entered before any new one is made, so a made-up name cannot collide
    // with an item whose group comes later.
    for (const auto& entry : by_name) used.insert(entry.first);
    const auto is_free = [&](const std::string& name) {
        return !used.count(name) && !(taken && taken(name));
    };
    for (auto& [name, same] : by_name) {
        if (same.size() < 2) continue;
        // The id breaks ties between equal times, so the order does not depend on how the service
        // sorted its reply.
        std::sort(same.begin(), same.end(), [](const RepoObject* a, const RepoObject* b) {
            return a->mtime != b->mtime ? a->mtime > b->mtime : a->id < b->id;
        });
        const size_t dot = name.rfind('.');
        for (size_t i = 1; i < same.size(); ++i) {
            // A file keeps its extension last (programs go by it); a folder's name has none.
            const size_t cut = !same[i]->isdir && dot != std::string::npos && dot > 0 ? dot : name.size();
            // For the file "a.txt" with id "X7" the cut is at 1, giving "a (X7).txt", and if that
            // is in use "a (X7 2).txt". A folder "v1.2" becomes "v1.2 (X7)", and a file
            // ".profile", whose only dot comes first, becomes ".profile (X7)".
            const std::string stem = name.substr(0, cut) + " (" + same[i]->id;
            std::string given = stem + ")" + name.substr(cut);
            for (int n = 2; !is_free(given); ++n)
                given = stem + " " + std::to_string(n) + ")" + name.substr(cut);
            // Entered at once, so the next item of the group cannot be given the same name.
            used.insert(given);
            same[i]->name = std::move(given);
        }
    }
}

// Answers from the names seen last, and lists the drives only when the name is not among them.
// nullopt stands both for a failed listing and for a name no drive has.
std::optional<std::string> GDriveConnection::shared_drive_id(const std::string& name) {
    {
        std::lock_guard lock(drives_mutex_);
        if (auto it = drive_ids_.find(name); it != drive_ids_.end()) return it->second;
    }
    std::vector<RepoObject> drives;
    // The lock above has been released by now: list_team_drives() takes drives_mutex_ itself, and
    // a std::mutex locked twice by one thread is undefined behaviour.
    if (!list_team_drives(drives).ok()) return std::nullopt;
    for (const auto& d : drives)
        if (d.name == name) return d.id;
    return std::nullopt;
}

// Gathers all pages in a local vector, then replaces the remembered names and appends to out. A
// failure on any page leaves both as they were.
ConnectionResult GDriveConnection::list_team_drives(std::vector<RepoObject>& out) {
    std::vector<RepoObject> drives;
    std::string token;
    CursorTrail pages("shared drives");
    for (int page = 0;; ++page) {
        if (page == kMaxPages) return ConnectionResultError();
        QueryMap query{{"pageSize", "100"}, {"fields", "*"}};
        if (!token.empty()) query["pageToken"] = token;
        HTTPConnectionResponse resp;
        if (ConnectionResult r =
                send([&] { return HTTPConnectionRequest(std::string(kApi) + "/drive/v3/teamdrives", query); },
                     resp);
            !r.ok())
            return r;
        auto reply = parse_object(resp.body);
        if (!reply) return ConnectionResultError();
        if (auto list = reply->find("teamDrives"); list != reply->end()) {
            if (!list->is_array()) return ConnectionResultError();
            for (const auto& d : *list) {
                if (!d.is_object()) return ConnectionResultError();
                const std::string name = string_member(d, "name"), id = string_member(d, "id");
                // Tested before the name, so a drive with an unusable id fails the listing even if
                // its name would have it left out.
                if (id.empty() || !quotable(id)) return ConnectionResultError();
                if (!showable_name(name)) continue;  // a drive whose name cannot be a folder name here
                drives.push_back(virtual_folder(name, id, 0775));
            }
        }
        const std::string next = string_member(*reply, "nextPageToken");
        if (next.empty()) break;
        // Each token is passed to the trail, and a result from it ends the listing before the page
        // is asked for.
        if (auto cycle = pages.next(next)) return *cycle;
        token = next;
    }
    {
        std::lock_guard lock(drives_mutex_);
        // Cleared first, so drives that are gone or renamed lose their old entries. Where two
        // drives share a name, emplace() keeps the first, the same one the search in
        // shared_drive_id() picks.
        drive_ids_.clear();
        for (const auto& d : drives) drive_ids_.emplace(d.name, d.id);
    }
    for (auto& d : drives) out.push_back(std::move(d));
    return ConnectionResultSuccess();
}

// Turns each revision into a read-only file whose name carries its time. As with the shared
// drives, out is filled only once the last page has been read.
ConnectionResult GDriveConnection::listRevisions(const std::string& file_id, const std::string& name,
                                                 std::vector<RepoObject>& out) {
    if (file_id.empty()) return ConnectionResultError();
    std::vector<RepoObject> revisions;
    std::string token;
    CursorTrail pages("revisions of " + file_id);
    // The id is escaped because it becomes a segment of the URL path; the address stays the same
    // for each page and only the query changes.
    const std::string url = std::string(kApi) + "/drive/v3/files/" + url_escape(file_id) + "/revisions";
    for (int page = 0;; ++page) {
        if (page == kMaxPages) return ConnectionResultError();
        QueryMap query{{"fields", "kind,nextPageToken,revisions(id,modifiedTime,originalFilename,size)"}};
        if (!token.empty()) query["pageToken"] = token;
        HTTPConnectionResponse resp;
        if (ConnectionResult r = send([&] { return HTTPConnectionRequest(url, query); }, resp); !r.ok())
            return r;
        auto reply = parse_object(resp.body);
        if (!reply) return ConnectionResultError();
        if (auto list = reply->find("revisions"); list != reply->end()) {
            if (!list->is_array()) return ConnectionResultError();
            for (const auto& r : *list) {
                if (!r.is_object()) return ConnectionResultError();
                const std::string rev = string_member(r, "id"), when = string_member(r, "modifiedTime");
                const int32_t seconds = parse_iso8601_time(when);
                // Both are required: the revision id becomes part of the record's id, and the time
                // part of its name.
                if (rev.empty() || seconds == kBadTime) return ConnectionResultError();
                // A revision of a Google-apps document has no file name of its own: it takes the file's.
                std::string original = string_member(r, "originalFilename");
                if (original.empty()) original = name;
                RepoObject o;
                // The dot is looked for before the time is added, so a dot within the time is not
                // taken for the start of the extension.
                const size_t dot = original.rfind('.');
                o.name = dot == std::string::npos
                             ? original + " - " + when
                             : original.substr(0, dot) + " - " + when + "." + original.substr(dot + 1);
                // For "report.txt" at 2024-01-02T03:04:05.000Z this gives "report -
                // 2024-01-02T03-04-05.000Z.txt". Colons in the original name are replaced too.
                o.name =
                    replace_all(o.name, ":", "-");  // one that cannot be a file name is left out by the drive
                o.mtime = seconds;
                if (auto size = r.find("size"); size != r.end()) {
                    auto n = decimal(*size);
                    if (!n) return ConnectionResultError();
                    o.size = *n;
                }
                o.permissions = 0550;
                // The form open() takes apart again; the bar also makes virtual_id() count the
                // record among the ids no write may name.
                o.id = file_id + "|" + rev;
                revisions.push_back(std::move(o));
            }
        }
        const std::string next = string_member(*reply, "nextPageToken");
        if (next.empty()) break;
        if (auto cycle = pages.next(next)) return *cycle;
        token = next;
    }
    for (auto& r : revisions) out.push_back(std::move(r));
    return ConnectionResultSuccess();
}

// An id "F|R" leads to "/files/F/revisions/R", any other to "/files/" and the id. The two parts
// are escaped separately, so the slashes between them stay separators. "alt=media" asks for the
// content instead of the metadata.
std::shared_ptr<HTTPDownloadHandle> GDriveConnection::open(std::string path, std::string id, uint64_t start) {
    std::string url = std::string(kApi) + "/drive/v3/files/";
    if (size_t bar = id.find('|'); bar != std::string::npos)
        url += url_escape(id.substr(0, bar)) + "/revisions/" + url_escape(id.substr(bar + 1));
    else
        url += url_escape(id);
    return start_download(
        path, HTTPConnectionRequest(url, QueryMap{{"supportsTeamDrives", "true"}, {"alt", "media"}}), start);
}

// The empty id counts as virtual too, so a write without a target is refused with the others. The
// bar covers the revision ids made in listRevisions(), and the "!!!" prefix the folders that stand
// for files in the revisions tree.
bool GDriveConnection::virtual_id(const std::string& id) {
    return id.empty() || id == "sharedWithMe" || id == "teamDrives" || id == "corvimount" ||
           starts_with(id, "!!!") || id.find('|') != std::string::npos || is_temp_upload_name(id);
}

}  // namespace orvo
