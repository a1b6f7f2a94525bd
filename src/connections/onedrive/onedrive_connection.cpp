// The OneDrive, OneDrive for Business and SharePoint backend: setup by drive type, item ids and item
// conversion, folder listings with their virtual folders ("Shared with Me", sites, libraries, versions),
// downloads through the content redirect, uploads in one request or through an upload session, folders,
// renames and moves, deletions, the quota, the change feed and the name rules.
#include "connections/onedrive/onedrive_connection.h"

#include <optional>
#include <set>
#include <thread>

#include "common/helpers.h"
#include "common/log.h"
#include "common/nativity.h"
#include "connections/auth/authorization.h"
#include "connections/formats/json_numbers.h"
#include "connections/formats/listing_bounds.h"
#include "connections/formats/rest_json.h"
#include "connections/http/spool_file.h"
#include "connections/registry.h"

namespace orvo {

namespace {

using json = nlohmann::json;

// Built during static initialisation, which enters the class in the registry under this name; the
// string is the lookup key, so changing it changes how the backend is found.
BackendRegistration registration("OneDriveConnection", [](const BackendContext&) {
    return std::unique_ptr<Connection>(std::make_unique<OneDriveConnection>());
});

// An item's time, or now when it has none.
int32_t time_of(const json& item, const char* member) {
    // A member that is there but is not a string counts as missing, so such an item gets the
    // current time instead of an exception.
    if (item.contains(member) && item[member].is_string())
        return parse_iso8601_time(item[member].get<std::string>());
    return static_cast<int32_t>(now_seconds());
}

// A folder that exists in the listing only. Its mode 0550 leaves out writing, and
// is_virtual_folder recognises the ids used with it, so uploads, new folders and deletions on it
// are refused.
RepoObject virtual_folder(const std::string& name, const std::string& id) {
    RepoObject o;
    o.name = name;
    o.id = id;
    o.isdir = 1;
    o.size = 0;
    o.permissions = 0550;
    o.mtime = static_cast<int32_t>(now_seconds());
    return o;
}

// Drive half of an "item|drive" id: "A1|D9" gives "D9". An id without a bar comes back whole, so
// the caller cannot tell the two cases apart from the result.
std::string after_bar(const std::string& id) {
    const size_t bar = id.find('|');
    return bar == std::string::npos ? id : id.substr(bar + 1);
}

// The name with the characters OneDrive does not take left out or (":") made blanks.
std::string replaced_characters(const std::string& name) {
    // "a:b*c?" becomes "a bc": the colon turns into a blank and the star and question mark vanish.
    // The result can therefore gain a blank at an end, which unkept_name and clean_name both deal
    // with.
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == '|' || c == '*' || c == '<' || c == '>' || c == '?') continue;
        out += c == ':' ? ' ' : c;
    }
    return out;
}

// OneDrive takes the blanks off the ends of a name it is given: the item it makes would differ from the
// local one, and the next listing would show both. Such a name is refused before anything is sent.
std::optional<ConnectionResult> unkept_name(const std::string& given) {
    // The test runs on the replaced name, not the given one: "notes:" turns into "notes " and is
    // refused, though it was typed without a blank. std::nullopt means the caller may go on, and
    // an empty name gets that answer too.
    const std::string name = replaced_characters(given);
    if (name.empty() || (name.front() != ' ' && name.back() != ' ')) return std::nullopt;
    LOG_HTTP(WARNING) << "OneDrive does not keep blanks at the ends of a name: \"" << name << "\"";
    return ConnectionResult(ConnectionResult::FORBIDDEN,
                            "OneDrive does not keep blanks at the ends of the name \"" + name + "\"");
}

// Statuses after which send_file tries the same chunk again. Its loop also retries a status of 0
// and 416, which are tested there and not here.
bool transient(int32_t status) { return status == 600 || status == 429 || (status >= 500 && status <= 599); }

}  // namespace

OneDriveConnection::OneDriveConnection() {
    // Names are compared without regard to case; a rename replaces a file (conflictBehavior) or an empty
    // folder; a folder's deletion takes everything in it.
    set_rules(
        {.case_insensitive = true, .rename_over = RenameOver::replaces, .recursive_folder_delete = true});
    // The current set is read, changed and written back, so features that are already set keep
    // their values.
    Features f = features();
    f.conditional_replace = true;  // If-Match on uploads over a file and on deletions
    set_features(f);
    set_auth_type(AUTH_OAUTH);
    uses_ids = 1;
    // "root" is the service's alias for a drive's top folder. list_any and list_children compare
    // against this word to recognise the top level, so a different root id also turns off the site
    // list and "Shared with Me".
    set_root_folder_id("root");
}

bool OneDriveConnection::is_sharepoint() const { return setting("type") == "sharepoint"; }

std::string OneDriveConnection::default_drive_id() const {
    std::lock_guard lock(state_mutex_);
    return default_drive_id_;
}

// "_" stands for a drive that is not known yet. root_id and quota pass true, so their replies fill
// the gap but do not replace a drive already chosen. Test and write share one lock, so two replies
// arriving together cannot both win.
void OneDriveConnection::set_default_drive_id(const std::string& id, bool only_if_unknown) {
    std::lock_guard lock(state_mutex_);
    if (!only_if_unknown || default_drive_id_ == "_") default_drive_id_ = id;
}

// Returns a copy, which lets list_changes send its requests without holding sites_mutex_.
std::vector<RepoObject> OneDriveConnection::site_entries() const {
    std::lock_guard lock(sites_mutex_);
    return site_entries_;
}

// Item half of an id, the counterpart of after_bar: "A1|D9" gives "A1".
std::string OneDriveConnection::strip_id(const std::string& id) {
    const size_t bar = id.find('|');
    return bar == std::string::npos ? id : id.substr(0, bar);
}

// Splits an id for use in an address: "A1|D9" gives drive "D9" and item "A1", and a plain "A1" is
// looked up in the default drive. ItemRef takes the drive first, the reverse of the order in the
// id.
OneDriveConnection::ItemRef OneDriveConnection::ref(const std::string& id) const {
    const size_t bar = id.find('|');
    if (bar == std::string::npos) return {default_drive_id(), id};
    return {id.substr(bar + 1), id.substr(0, bar)};
}

// For drive "D9" and item "A1" the address ends in "/drives/D9/items/A1". Callers append
// "/children", "/content" or a ":/name:" part, so it must not end in a slash.
std::string OneDriveConnection::drive_path(const ItemRef& r) const {
    return api_base + "/drives/" + r.drive + "/items/" + r.item;
}

// ---- setup

void OneDriveConnection::finish_setup() {
    // Uploads and new folders here send no local time, so an item comes back with the time the
    // service gave it.
    preserves_mtime = 0;
    if (has_setting("remotePath")) {
        std::string base = setting("remotePath");
        // "docs" and "/docs" both give the base path "/docs"; an empty setting stays empty and
        // does not become "/".
        if (!base.empty() && base[0] != '/') base = "/" + base;
        base_path = base;
    }
    const std::string type = setting("type");
    OAuthAuth::Client client;
    if (type == "onedrivebusiness" || type == "sharepoint") {
        const std::string user = setting("username");
        // Takes the user name up to the first blank. Without a blank, find returns npos and substr
        // keeps the whole name.
        client.resource = user.substr(0, user.find(' '));
        std::string base = setting("host");
        if (type == "onedrivebusiness") {
            if (base.size() >= 3) base.resize(base.size() - 3);
        } else {
            base += base.find("/_api") != std::string::npos ? "/v2.0" : "/_api/v2.0";
        }
        api_base = base;
        client.token_url = kOnlineTokenUrl;
        client.client_id = type == "sharepoint" ? kSharePointClientId : kBusinessClientId;
    } else {
        api_base = kPersonalApi;
        client.token_url = kLiveTokenUrl;
        client.client_id = kPersonalClientId;
        client.client_secret = kPersonalClientSecret;
    }
    // The client is handed over after all its fields are filled, since the token address, client
    // id and resource depend on the type chosen above.
    if (auto oauth = auth_as<OAuthAuth>()) oauth->set_client(client);
    const std::string endpoint = api_base;
    if (setting("username") != "oauth") update_api_endpoint(endpoint);
}

// ---- root and default drive

std::string OneDriveConnection::root_id() {
    // The request runs without a lock of this class: authorisation calls back here while it holds its own
    // lock, and two threads asking at once only ask twice for the same id.
    if (default_drive_id() == "_") {
        // A failed or unreadable reply leaves "_" in place, so the next call asks again. The parse
        // is the variant that does not throw: bad JSON gives a value that is not an object and is
        // passed over.
        HTTPConnectionResponse r = _perform(HTTPConnectionRequest(api_base + "/me/drive"), 1, 0);
        if (r.success) {
            const json reply = json::parse(r.body, nullptr, false);
            if (reply.is_object() && reply.contains("id") && reply["id"].is_string())
                set_default_drive_id(reply["id"].get<std::string>(), true);
        }
    }
    return root_folder_id();
}

// ---- item conversion

RepoObject OneDriveConnection::ro_from_json(const json& item) {
    // Two shapes arrive here: an ordinary item, and one with a "remoteItem" that lives in another
    // drive. A missing id or driveId throws json::exception, which the listing, upload, folder,
    // rename and change-feed code turns into a failed result.
    RepoObject o;
    if (!item.contains("remoteItem")) {
        if (item.contains("name")) o.name = item.at("name").get<std::string>();
        if (item.contains("@content.downloadUrl"))
            o.download_url = item.at("@content.downloadUrl").get<std::string>();
        o.isdir = item.contains("folder") ? 1 : 0;
        o.size = 0;
        o.mtime = time_of(item, "lastModifiedDateTime");
        if (item.contains("size") && item["size"].is_number())
            o.size = json_count_or_throw(item["size"], "an item's size");
        o.id = item.at("id").get<std::string>();
        // Item "A1" in folder "P2" of drive "D9" gets the id "A1|D9" and the parent "P2|D9", so
        // later requests reach the right drive. A parent without an id leaves parent_id empty, and
        // list_changes relies on that to find a drive's root item.
        if (item.contains("parentReference")) {
            const json& parent = item.at("parentReference");
            const std::string drive = parent.at("driveId").get<std::string>();
            if (parent.contains("id")) o.parent_id = parent.at("id").get<std::string>() + "|" + drive;
            o.id += "|" + drive;
        }
        o.deleted = item.contains("deleted") ? 1 : 0;
        o.permissions = 0755;
        // The file's version: its cTag (a rename leaves it as it is), else its eTag.
        for (const char* tag : {"cTag", "eTag"}) {
            // Folders get no version, so remove_unchanged deletes them without a condition.
            if (o.isdir || !item.contains(tag) || !item[tag].is_string()) continue;
            o.etag = item[tag].get<std::string>();
            break;
        }
        return o;
    }
    // The name comes from the outer item, which is what the user sees, but id and drive come from
    // the remote part, so requests go to the drive that holds the content. No etag is set, which
    // makes a later remove_unchanged unconditional.
    const json& remote = item.at("remoteItem");
    o.id = remote.at("id").get<std::string>();
    if (remote.contains("parentReference"))
        o.id += "|" + remote.at("parentReference").at("driveId").get<std::string>();
    o.name = item.at("name").get<std::string>();
    if (remote.contains("@content.downloadUrl")) {
        o.download_url = remote.at("@content.downloadUrl").get<std::string>();  // never logged: it signs in
    }
    o.isdir = remote.contains("folder") ? 1 : 0;
    o.size = 0;
    o.mtime = static_cast<int32_t>(now_seconds());
    if (remote.contains("fileSystemInfo"))
        o.mtime = time_of(remote.at("fileSystemInfo"), "lastModifiedDateTime");
    if (remote.contains("size") && remote["size"].is_number())
        o.size = json_count_or_throw(remote["size"], "a shared item's size");
    o.deleted = remote.contains("deleted") ? 1 : 0;
    o.permissions = 0755;
    return o;
}

// A document library shown as a folder. Drive "D9" gets the id "root|D9" when the root id is
// "root", so listing it reads the top folder of that drive and ref splits it like other ids.
RepoObject OneDriveConnection::ro_from_drive_json(const json& drive) {
    RepoObject o;
    o.name = drive.at("name").get<std::string>();
    o.isdir = 1;
    o.permissions = 0700;
    o.id = root_id() + "|" + drive.at("id").get<std::string>();
    o.mtime = static_cast<int32_t>(now_seconds());
    o.size = 0;
    return o;
}

// ---- listings

ConnectionResult OneDriveConnection::listdir(std::string path, std::string id, std::vector<RepoObject>& out) {
    return list_any(std::move(path), std::move(id), out, nullptr);
}

ConnectionResult OneDriveConnection::listdir_pages(const std::string& path, const std::string& id,
                                                   const ListingSink& sink) {
    // Pages before the last go to the sink from inside list_any; what is left in rest at the end
    // is the last page, with the virtual folder if there is one.
    return list_then_hand_rest(
        sink, [&](std::vector<RepoObject>& rest) { return list_any(path, id, rest, &sink); });
}

ConnectionResult OneDriveConnection::list_any(std::string path, std::string id, std::vector<RepoObject>& out,
                                              const ListingSink* sink) {
    // The caller's vector may already hold entries; cutting back to this size removes only what
    // this call added.
    const size_t start = out.size();
    try {
        // An empty drive id is not the "_" placeholder, so root_id would not look it up; the drive
        // half of the id being listed at the top is stored instead.
        if (path.empty() && default_drive_id().empty()) set_default_drive_id(after_bar(id), false);
        const bool sp = is_sharepoint();
        if (sp && id.starts_with("site@")) return list_site_drives(path, id, out);
        const bool no_ui = ui_disabled.load() != 0;
        // A lambda because root_id may send a request, and a site id is dealt with above without
        // one. It is tested twice: the path and id can turn into the root's only after the
        // prefixes are cut off below.
        auto sites_root = [&] {
            const std::string r = root_id();
            return sp && ((path.empty() && r == "root") || id == r);
        };
        if (id.find('!') == std::string::npos && sites_root()) return list_sites(path, out);
        if (id.starts_with("!!!") && !no_ui) {
            // The prefix "/.corvimount" has 12 characters. A shorter path would make substr throw
            // std::out_of_range, which the handler below does not catch.
            if (path.size() < 12) return ConnectionResultError();
            return listRevisions(path.substr(12), id.substr(3), out);
        }
        if (path.starts_with("/.corvimount") && !no_ui) {
            // The path "/.corvimount/docs" with the id "___A1|D9" is listed as "/docs" with
            // "A1|D9". The revisions branch has to come first, since it cuts the same path prefix
            // but marks its ids with "!!!".
            if (id.starts_with("___")) id = id.substr(3);
            path = path.substr(12);
        }
        if (sites_root()) return list_sites(path, out);
        return list_children(id, out, sink);
    } catch (const json::exception& e) {
        LOG_HTTP(WARNING) << "listing of " << path << " failed: " << e.what();
        out.resize(start);
        return ConnectionResultError();
    }
}

ConnectionResult OneDriveConnection::list_children(const std::string& given, std::vector<RepoObject>& out,
                                                   const ListingSink* sink) {
    const size_t start = out.size();
    const std::string r = root_id();
    // An empty id stands for the root folder, so the comparisons further down work on the real id.
    const std::string id = given.empty() ? r : given;
    std::string url;
    if (id == "sharedWithMe") {
        url = api_base + "/drive/view.sharedWithMe";
    } else {
        // "P2|D9" is read from "/drives/D9/items/P2/children". An id without a drive half is
        // listed as the root folder.
        url = drive_path(ref(id.find('|') == std::string::npos ? r : id)) + "/children";
    }
    std::set<std::string> seen;
    size_t handed = 0;  // entries given to the sink
    while (!url.empty()) {
        // The next page is asked for with the token: only of the service's own API, and only once (a link
        // back to an earlier page would page for ever).
        if (!own_api_url(url) || !seen.insert(url).second) {
            LOG_HTTP(WARNING) << "listing of " << id
                              << ": the next page's link is not the service's own, or repeats";
            out.resize(start);
            return ConnectionResultError();
        }
        HTTPConnectionResponse resp = _perform(HTTPConnectionRequest(url), 1, 1);
        if (!resp.success) {
            // A listing is whole or it is not: entries of earlier pages are taken back.
            out.resize(start);
            return resp.result();
        }
        std::string next;
        {
            // The reply's text is released once it is parsed, and the parsed tree at the end of
            // this block, so neither takes up memory during the next request. Only the next page's
            // address is carried out of the block.
            const json reply = json::parse(resp.body);
            resp = HTTPConnectionResponse();
            if (reply.is_object() && reply.contains("value")) {
                for (const json& item : reply.at("value")) {
                    RepoObject o = ro_from_json(item);
                    if (o.name != ".DS_Store") out.push_back(std::move(o));
                }
            }
            if (reply.is_object() && reply.contains("@odata.nextLink"))
                next = reply.at("@odata.nextLink").get<std::string>();
        }
        url = next;
        // Counts the pages already handed on as well as the present one: with 400 handed, 5 older
        // entries in out and 200 new ones, the count is 400 + 205 - 5 = 600. Without handed, a
        // paged listing would be measured one page at a time.
        if (auto over = listing_entries(handed + out.size() - start)) {
            out.resize(start);
            return *over;
        }
        // Every page but the last goes to the sink as soon as it is read (its reply freed above).
        if (sink && !url.empty()) {
            // The count is taken before out is cut back, as the size is lost afterwards. A sink
            // that returns false stops the listing, and no further page is requested.
            handed += out.size() - start;
            if (!(*sink)(out)) return ConnectionResult(ConnectionResult::CANCELLED);
            out.resize(start);
        }
    }
    // Added after the last page, so it appears once however many pages there were. SharePoint has
    // no such folder, and the root of another drive has an id like "root|D9", which does not
    // match.
    if (id == r && r == "root" && !is_sharepoint())
        out.push_back(virtual_folder("Shared with Me", "sharedWithMe"));
    return ConnectionResultSuccess();
}

ConnectionResult OneDriveConnection::list_sites(const std::string& path, std::vector<RepoObject>& out) {
    (void)path;
    // For SharePoint the region setting holds the names of the sites, separated by commas.
    if (setting("region").empty()) set_setting("region", "/");
    const std::vector<std::string> sites = split(setting("region"), ',');
    // A single site is skipped as a level and its libraries appear at the top; the "sites@" prefix
    // tells list_site_drives so. The path "/" matters: with an empty one, the nested listdir for a
    // lone library would be taken for the site list again and recurse without end.
    if (sites.size() == 1) return list_site_drives("/", "sites@" + sites[0], out);
    {
        std::lock_guard lock(state_mutex_);
        // With several sites the root is no upload target, so a library remembered from an earlier
        // listing must not be returned by folder_id.
        single_library_.clear();
    }
    for (const std::string& s : sites) {
        // "a,,b" or a trailing comma gives empty pieces, which are no sites.
        if (s.empty()) continue;
        RepoObject o = virtual_folder(s, "site@" + s);
        o.parent_id = "0";
        o.path = "/" + s;
        out.push_back(std::move(o));
    }
    std::lock_guard lock(sites_mutex_);
    site_entries_ = out;
    return ConnectionResultSuccess();
}

ConnectionResult OneDriveConnection::list_site_drives(const std::string& path, const std::string& site_id,
                                                      std::vector<RepoObject>& out) {
    // Both "site@team" and "sites@team" give "team" as the second piece. The prefix before the
    // sign only says whether the listing is for one site's folder or for the top level.
    const std::vector<std::string> pieces = split(site_id, '@');
    const std::string site = pieces.size() > 1 ? pieces[1] : std::string();
    if (site.empty()) return ConnectionResultError();
    HTTPConnectionResponse resp =
        _perform(HTTPConnectionRequest(setting("host") + "/sites/" + site + "/_api/v2.0/drives"), 1, 1);
    if (!resp.success) return resp.result();  // never "empty": the core would drop the site's rows
    const json reply = json::parse(resp.body, nullptr, false);
    if (!reply.is_object() || !reply.contains("value") || !reply["value"].is_array())
        return ConnectionResultError();
    std::vector<RepoObject> drives;
    for (const json& d : reply["value"]) drives.push_back(ro_from_drive_json(d));
    // Decides whether the outcome may be remembered: single_library_ describes the root, so
    // listing one site among several must not change it.
    const bool at_root = site_id.starts_with("sites@");
    if (drives.size() == 1) {
        if (at_root) {
            std::lock_guard lock(state_mutex_);
            // folder_id returns this id for the root, which lets uploads and new folders at the
            // top level land in the library whose contents are shown there.
            single_library_ = drives[0].id;
        }
        // The library's contents take the place of a folder with only one entry. The id has the
        // form "root|drive", so the call goes to that drive's children and not back here.
        return listdir(path, drives[0].id, out);
    }
    if (at_root) {
        std::lock_guard lock(state_mutex_);
        // Several libraries leave no single target for the root, so writes there are refused.
        single_library_.clear();
    }
    for (auto& d : drives) out.push_back(std::move(d));
    return ConnectionResultSuccess();
}

ConnectionResult OneDriveConnection::listRevisions(const std::string& path, const std::string& id,
                                                   std::vector<RepoObject>& out) {
    HTTPConnectionResponse resp = _perform(HTTPConnectionRequest(drive_path(ref(id)) + "/versions"), 1, 0);
    if (!resp.success) return resp.result();
    const json reply = json::parse(resp.body);
    if (reply.is_object() && reply.contains("value")) {
        for (const json& v : reply.at("value")) {
            RepoObject o;
            const std::string when = v.at("lastModifiedDateTime").get<std::string>();
            // Colons are replaced because the time contains them: "a.txt" changed at
            // "2020-01-02T03:04:05Z" is listed as "a.txt2020-01-02T03-04-05Z". The time also keeps
            // versions with different times apart.
            o.name = replace_all(basename(path) + when, ":", "-");
            o.id = v.at("@content.downloadUrl").get<std::string>();
            const std::optional<int64_t> size = json_count(v.at("size"));
            if (!size) {
                LOG_HTTP(WARNING) << "versions of " << path << ": left out a version whose size is no count";
                continue;
            }
            o.size = *size;
            o.mtime = parse_iso8601_time(when);
            o.isdir = 0;
            o.permissions = 0555;
            out.push_back(std::move(o));
        }
    }
    return ConnectionResultSuccess();
}

// ---- downloads

bool OneDriveConnection::own_api_url(const std::string& url) const {
    const std::string base = api_base;
    // The same scheme and host as the API (and the path below it when the API has one).
    const size_t host_end = base.find('/', base.find("://") + 3);
    const std::string origin = base.substr(0, host_end);
    return url.size() > origin.size() && url.compare(0, origin.size(), origin) == 0 &&
           url[origin.size()] == '/';
}

// The content request answers with a redirect whose Location is the address to read from. Other
// answers give an empty string, so the caller needs the status to tell why.
std::string OneDriveConnection::get_download_url(const std::string& id, int32_t* status) {
    HTTPConnectionResponse resp = _perform(HTTPConnectionRequest(drive_path(ref(id)) + "/content"), 1, 1);
    if (status) *status = resp.code;
    if (resp.code >= 301 && resp.code <= 307) return resp.header("Location");
    return {};
}

std::shared_ptr<HTTPDownloadHandle> OneDriveConnection::open(std::string path, std::string id,
                                                             uint64_t start) {
    // A stream already open for this path is shared, which saves a second content request and
    // download.
    if (auto existing = shared_stream(path)) {
        LOG_HTTP(DEBUG) << "Found an open handles for " << path;
        return existing;
    }
    int32_t status = 0;
    // Listed versions bring their download address as the id, so no content request is sent and
    // status stays 0.
    const std::string url = id.starts_with("https://") ? id : get_download_url(id, &status);
    if (url.empty()) {
        // No address to read from: a handle that has already failed with the content request's status.
        auto handle = std::make_shared<HTTPDownloadHandle>(static_cast<int64_t>(start), nullptr, path);
        // A redirect without a Location, or a status below 300, brought no address and is reported
        // as 404. Real errors keep their number: a 403 stays 403.
        handle->code = (status >= 301 && status <= 307) || status < 300 ? 404 : status;
        handle->state = 2;
        handle->finished = 1;
        return handle;
    }
    LOG_HTTP(DEBUG) << "downloading " << path;  // not the address: it is pre-authenticated
    HTTPConnectionRequest req(url);
    // The redirect's address carries its own authorisation; the bearer token stays with the API.
    req.no_authorization = true;
    return start_download(path, std::move(req), start);
}

// ---- uploads

std::string OneDriveConnection::folder_id(const std::string& parent_id) {
    // Turns the parent id into a folder that can take new entries. The SharePoint root becomes its
    // only library when there is one; otherwise it stays the root, which is_virtual_folder then
    // refuses. root_id runs before the lock because it takes state_mutex_ itself.
    std::string id = parent_id.empty() ? root_id() : parent_id;
    if (is_sharepoint() && id == root_id()) {
        std::lock_guard lock(state_mutex_);
        if (!single_library_.empty()) return single_library_;
    }
    return id;
}

bool OneDriveConnection::is_virtual_folder(const std::string& id) {
    // These ids stand for lists or versions, not for folders of a drive. "site@" and "sites@" are
    // tested separately since neither is a prefix of the other.
    if (id == "sharedWithMe" || id.starts_with("site@") || id.starts_with("sites@") ||
        id.starts_with("https://") || id.starts_with("!!!"))
        return true;
    if (is_sharepoint() && id == root_id()) return true;  // several sites or libraries
    return false;
}

ConnectionResult OneDriveConnection::upload(std::string path, std::string id, std::string parent_id,
                                            std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) {
    // An empty if_match means no condition: whatever version the server holds is replaced.
    return send_file(path, id, parent_id, std::move(fd), cancel, {});
}

ConnectionResult OneDriveConnection::upload_replacing(const std::string& path, const RepoObject& base,
                                                      const std::string& parent_id,
                                                      std::shared_ptr<CacheFD> fd,
                                                      std::atomic<bool>* cancel) {
    // The version from base goes out as If-Match. With an empty etag no condition is sent, and the
    // upload behaves like a plain one.
    const ConnectionResult r = send_file(path, base.id, parent_id, std::move(fd), cancel, base.etag);
    if (r.code != ConnectionResult::CONFLICT || r.http_status != 412) return r;
    // 412: another version is there, or none is (a condition on a file that is gone fails too).
    const std::string name = clean_name(basename(path));
    // The lookup goes by name within the folder, not by the old id, so a file that took the same
    // place under a new id counts as a changed one. An answer other than 404, even a failed one,
    // is reported as a change.
    HTTPConnectionResponse now = _perform(
        HTTPConnectionRequest(drive_path(ref(folder_id(parent_id))) + ":/" + url_escape_path(name) + ":"), 1,
        0);
    if (now.code == 404)
        return ConnectionResult(ConnectionResult::NOT_FOUND, path + " is no longer on the server");
    return ConnectionResult(ConnectionResult::CHANGED_ON_SERVER,
                            path + " is no longer the version the drive saw on the server");
}

ConnectionResult OneDriveConnection::remove_unchanged(const std::string& path, const RepoObject& base) {
    // Without a version there is nothing to compare, so folders and items without an etag take the
    // plain deletion.
    if (base.isdir || base.etag.empty()) return remove(path, base.id, base.isdir != 0);
    // The same ids that remove refuses, tested again because the conditional path does not go
    // through remove.
    if (base.id.empty() || is_virtual_folder(base.id) || base.id == root_id())
        return ConnectionResult(ConnectionResult::FORBIDDEN);
    HTTPConnectionRequest req(drive_path(ref(base.id)));
    req.method = "DELETE";
    req.headers["If-Match"] = base.etag;
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    if (resp.success) return ConnectionResultSuccess();
    if (resp.code == 412)
        return ConnectionResult(ConnectionResult::CHANGED_ON_SERVER,
                                path + " is no longer the version the drive saw on the server");
    return resp.result();
}

// Files below kSessionThreshold go up in one PUT, larger ones in chunks through an upload session.
// Both ways clear the file's uploading mark only once the service has the whole file. A reply that
// does not parse is caught at the end and counts as a failure.
ConnectionResult OneDriveConnection::send_file(const std::string& path, const std::string& id,
                                               const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                               std::atomic<bool>* cancel, const std::string& if_match) {
    if (!fd) return ConnectionResultError();
    const std::string folder = folder_id(parent_id);
    if (is_virtual_folder(folder)) return ConnectionResult(ConnectionResult::FORBIDDEN);
    if (auto refused = unkept_name(basename(path))) return *refused;
    try {
        int64_t size = fd->get_size();
        if (size >= kSessionThreshold) {
            // Every chunk names the file's total: a file still being written is spooled whole first, so
            // that its total is known and a chunk can be sent again.
            const std::shared_ptr<CacheFD> written = fd;
            // Declared outside the if so that it outlives the chunk loop that sends the copy.
            SpoolFile spool;
            if (fd->has_transfer()) {
                fd = copy_from_writer(path, written, spool, cancel);
                if (!fd) {
                    // The writer's own file carries the failure mark, because fd is null by now.
                    // Cancelling also ends the copy and is told apart by the flag.
                    written->set_upload_failed(1);
                    if (cancel && cancel->load()) return ConnectionResult(ConnectionResult::CANCELLED);
                    return ConnectionResultError();
                }
                size = fd->get_size();
            }
            // When a copy was sent, upload_chunk cleared the uploading mark on the copy only; the
            // writer's file needs its own cleared. Only successful results do this, so a failed
            // upload stays marked.
            auto done = [&](ConnectionResult r) {
                if (r.ok() && written != fd) {
                    std::lock_guard lock(written->mutex());
                    written->set_uploading(0);
                }
                return r;
            };
            OneDriveUploadHandle handle;
            const int opened = start_chunked_upload(path, id, folder, handle, cancel, if_match);
            // -1 means the reply named no session; other negative values are the HTTP status with
            // its sign turned, so -403 becomes an error with status 403.
            if (opened == -1) return ConnectionResultError();
            if (opened < 0) return ConnectionResultError(-opened);
            int attempt = 0;
            bool started_over = false;
            for (;;) {
                if (cancel && cancel->load()) return ConnectionResult(ConnectionResult::CANCELLED);
                // Kept for comparison after a failure, to see whether the session has moved past
                // this chunk.
                const int64_t at = handle.offset;
                ChunkOutcome c = upload_chunk(handle, fd, cancel);
                if (c.code == 2) return done(ConnectionResult(std::move(c.object)));
                if (c.code == 1) {
                    // The limit counts failures in a row, not over the whole file, so a large file
                    // may meet many short interruptions.
                    attempt = 0;
                    continue;
                }
                if (cancel && cancel->load()) return ConnectionResult(ConnectionResult::CANCELLED);
                // A refusal that sending again cannot change ends the upload at once.
                if (c.status != 0 && c.status != 416 && !transient(c.status))
                    return ConnectionResultError(c.status);
                if (++attempt >= chunk_attempts) {
                    LOG_HTTP(WARNING) << "upload of " << path << " failed: a chunk at " << handle.offset
                                      << " was refused " << attempt << " times";
                    return c.status ? ConnectionResultError(c.status) : ConnectionResultError();
                }
                // The wait grows with the failures: one chunk_retry_pause after the first, two
                // after the second.
                pause_ms(static_cast<int32_t>(chunk_retry_pause.count() * attempt));
                // The chunk may have arrived though its answer did not: the session tells where it stands.
                int32_t status = 0;
                if (auto next = session_offset(handle, &status)) {
                    // A position behind the end of the file cannot belong to this upload.
                    if (*next > size) return ConnectionResultError();
                    // The session got further than the chunk's start, so data did arrive and the
                    // failures are counted afresh. If it still expects the same byte, the count
                    // goes on and the limit is reached in the end.
                    if (*next > at) attempt = 0;
                    handle.offset = *next;
                    continue;
                }
                // Only 404 says that the session is gone. Other failures of the question leave the
                // offset unchanged.
                if (status != 404) continue;    // not known: the same chunk again
                if (at + kChunkSize >= size) {  // the last chunk: its file may be there
                    if (auto item = uploaded_item(folder, clean_name(basename(path)), size)) {
                        // The chunk's answer was lost, so upload_chunk had no chance to clear the
                        // mark.
                        std::lock_guard lock(fd->mutex());
                        fd->set_uploading(0);
                        return done(ConnectionResult(std::move(*item)));
                    }
                }
                // One new session per upload; losing the second one is final, which keeps the loop
                // from sending the file for ever.
                if (started_over) return ConnectionResultError(status);
                LOG_HTTP(WARNING) << "upload of " << path << ": the upload session is gone; starting over";
                started_over = true;
                // A new session sets handle.offset back to 0, so the chunks already sent are sent
                // again.
                const int again = start_chunked_upload(path, id, folder, handle, cancel, if_match);
                if (again == -1) return ConnectionResultError();
                if (again < 0) return ConnectionResultError(-again);
            }
        }
        const std::string name = clean_name(basename(path));
        HTTPUploadStream stream(path, cancel);
        stream.file = fd;
        // The count from an earlier attempt would otherwise carry over into this one.
        fd->set_uploaded_bytes(0);
        HTTPConnectionRequest req(drive_path(ref(folder)) + "/children/" + url_escape_path(name) +
                                  "/content");
        req.method = "PUT";
        req.upload = &stream;
        req.content_type = "application/octet-stream";
        // While the file is still being written its size is not final, so no length is promised.
        req.content_length = fd->has_transfer() ? -1 : size;
        if (!if_match.empty()) req.headers["If-Match"] = if_match;
        HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
        if (!resp.success) {
            // Cancelling makes the transfer fail, so the flag is tested before the failure is
            // reported as the service's.
            if (cancel && cancel->load()) return ConnectionResult(ConnectionResult::CANCELLED);
            return resp.result();
        }
        {
            std::lock_guard lock(fd->mutex());
            fd->set_uploading(0);
        }
        return ConnectionResult(ro_from_json(json::parse(resp.body)));
    } catch (const json::exception& e) {
        LOG_HTTP(WARNING) << "upload of " << path << ": the service's reply is not an item: " << e.what();
        return ConnectionResultError();
    }
}

int OneDriveConnection::start_chunked_upload(const std::string& path, const std::string& id,
                                             const std::string& parent_id, OneDriveUploadHandle& handle,
                                             std::atomic<bool>* cancel, const std::string& if_match) {
    (void)id;
    (void)cancel;
    const std::string name = clean_name(basename(path));
    // The parent may already have gone through folder_id in send_file; a second pass leaves it the
    // same. The ":/name:" form names the target by folder and file name, so the file need not
    // exist yet.
    HTTPConnectionRequest req(drive_path(ref(folder_id(parent_id))) + ":/" + url_escape_path(name) +
                              ":/upload.createSession");
    req.method = "POST";
    // With "replace" an existing file of this name gets the new content, where the service could
    // otherwise refuse or rename.
    req.json = json{{"item", {{"@name.conflictBehavior", "replace"}}}};
    req.content_type = "application/json";
    if (!if_match.empty()) req.headers["If-Match"] = if_match;
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    // The sign lets the caller tell a status from success (0); it turns it back.
    if (!resp.success) return -resp.code;
    const json reply = json::parse(resp.body, nullptr, false);
    if (reply.is_object() && reply.contains("uploadUrl") && reply["uploadUrl"].is_string()) {
        handle.upload_url = reply["uploadUrl"].get<std::string>();
        handle.offset = 0;
        return 0;
    }
    LOG_HTTP(WARNING) << "upload session of " << path << ": the reply names no session";
    return -1;
}

OneDriveConnection::ChunkOutcome OneDriveConnection::upload_chunk(OneDriveUploadHandle& handle,
                                                                  const std::shared_ptr<CacheFD>& fd,
                                                                  std::atomic<bool>* cancel) {
    ChunkOutcome outcome;
    const int64_t offset = handle.offset;
    const int64_t size = fd->get_size();
    // Full chunks as long as they fit, then the rest. With a chunk size C and a file of 2C + 5
    // bytes, the offsets 0 and C give C bytes each, and the offset 2C gives 5.
    const int64_t length = offset + kChunkSize <= size ? kChunkSize : size - offset;
    if (length <= 0) return outcome;
    HTTPUploadStream stream(fd->get_path(), cancel);
    stream.file = fd;
    stream.limit = length;
    // Reading starts at the chunk's offset and the limit above ends it, so sending a chunk again
    // sends the same bytes.
    fd->set_uploaded_bytes(offset);
    HTTPConnectionRequest req(handle.upload_url);
    req.method = "PUT";
    req.upload = &stream;
    req.content_length = length;
    // The range counts from 0 and includes its last byte: offset 10 and length 10 of a 25-byte
    // file give "bytes 10-19/25".
    req.headers["Content-Range"] = "bytes " + std::to_string(offset) + "-" +
                                   std::to_string(offset + length - 1) + "/" + std::to_string(size);
    // The session's address is its own authorisation; the service refuses a bearer token there.
    req.no_authorization = true;
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    if (!resp.success) {
        // The offset is left alone on failure, so send_file can repeat the chunk or ask the
        // session.
        outcome.status = resp.code;
        return outcome;
    }
    const json reply = json::parse(resp.body, nullptr, false);
    if (!reply.is_object()) return outcome;
    // An expiry time means the session is still open and wants more. A reply with a name instead
    // is the finished item. One with neither leaves the outcome as it began, and send_file treats
    // it as a failed chunk.
    if (reply.contains("expirationDateTime")) {
        handle.offset = offset + length;
        outcome.code = 1;
        return outcome;
    }
    if (reply.contains("name")) {
        handle.offset = offset + length;
        {
            std::lock_guard lock(fd->mutex());
            fd->set_uploading(0);
        }
        outcome.object = ro_from_json(reply);
        outcome.code = 2;
    }
    return outcome;
}

// ---- folders, renames, deletions

ConnectionResult OneDriveConnection::mkdir(std::string name, std::string parent, int32_t mtime) {
    (void)mtime;
    // An empty parent means the root, and on SharePoint the root may become its only library, so
    // the test for a virtual folder has to use the resolved id.
    const std::string folder = folder_id(parent);
    if (is_virtual_folder(folder)) return ConnectionResult(ConnectionResult::FORBIDDEN);
    if (auto refused = unkept_name(name)) return *refused;
    HTTPConnectionRequest req(drive_path(ref(folder)) + "/children");
    req.method = "POST";
    // Never "replace": that would put an empty folder in place of one that holds files.
    req.json =
        json{{"name", clean_name(name)}, {"folder", json::object()}, {"@name.conflictBehavior", "fail"}};
    req.content_type = "application/json";
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    if (!resp.success) return resp.result();
    try {
        return ConnectionResult(ro_from_json(json::parse(resp.body)));
    } catch (const json::exception& e) {
        LOG_HTTP(WARNING) << "new folder " << name << ": the service's reply is not an item: " << e.what();
        return ConnectionResultError();
    }
}

ConnectionResult OneDriveConnection::rename(std::string from, std::string id, std::string from_parent_id,
                                            std::string to, std::string to_parent_id, bool isdir) {
    (void)from;
    // The moved item is addressed by its own id, so the old path serves only for the log.
    const ItemRef item = ref(id);
    const std::string source = folder_id(from_parent_id);
    const std::string target = folder_id(to_parent_id);
    if (is_virtual_folder(target)) return ConnectionResult(ConnectionResult::FORBIDDEN);
    if (auto refused = unkept_name(basename(to))) return *refused;
    const ItemRef to_folder = ref(target);
    if (to_folder.drive != item.drive) {
        // The service moves items within their drive only; a rename alone would report a move that did
        // not happen.
        LOG_HTTP(WARNING) << "rename of " << from << " to " << to
                          << ": a move to another drive is not supported";
        return ConnectionResultError();
    }
    // The name is sent even for a pure move, where it is unchanged.
    json body = {{"name", basename(to)}};
    // Folder and drive are compared separately because an id may lack its drive half. Moving from
    // "P2|D9" to "P3|D9" sends the parent "P3"; staying in "P2|D9" sends the name alone.
    if (strip_id(source) != to_folder.item || ref(source).drive != to_folder.drive)
        body["parentReference"] = {{"id", to_folder.item}};
    std::string url = drive_path(item);
    // A file takes the place of a file of that name (editors save by renaming over the old file).
    if (!isdir) url += "?@microsoft.graph.conflictBehavior=replace";
    // Builds a new request each time, as _perform consumes the one it is given and a folder's
    // rename may need a second try.
    auto send = [&] {
        HTTPConnectionRequest req(url);
        req.method = "PATCH";
        req.json = body;
        req.content_type = "application/json";
        return _perform(std::move(req), 1, 0);
    };
    HTTPConnectionResponse resp = send();
    // A folder takes the place of an empty folder of that name; one that holds entries stays (a conflict).
    if (resp.code == 409 && isdir && take_empty_folder(target, basename(to))) resp = send();
    if (!resp.success) return resp.result();
    try {
        return ConnectionResult(ro_from_json(json::parse(resp.body)));
    } catch (const json::exception& e) {
        LOG_HTTP(WARNING) << "rename of " << from << ": the service's reply is not an item: " << e.what();
        return ConnectionResultError();
    }
}

bool OneDriveConnection::take_empty_folder(const std::string& folder, const std::string& name) {
    std::vector<RepoObject> entries;
    try {
        // The service's conflict answer does not say what is in the way, so the target folder is
        // listed to find the entry by its name.
        if (!list_children(folder, entries).ok()) return false;
        const RepoObject* found = nullptr;
        for (const auto& e : entries)
            if (e.name == name && e.id != "sharedWithMe") found = &e;
        // A file in the way is left alone: a folder does not replace it.
        if (!found || !found->isdir) return false;
        std::vector<RepoObject> inside;
        // A failed listing counts as "not empty". The deletion would take everything inside, so it
        // goes ahead only when the folder is known to hold nothing.
        if (!list_children(found->id, inside).ok() || !inside.empty()) return false;
        return remove("", found->id, true).ok();
    } catch (const json::exception&) {
        return false;
    }
}

ConnectionResult OneDriveConnection::remove(std::string path, std::string id, bool isdir) {
    (void)path;
    (void)isdir;
    // Deleting a folder takes its contents with it, so the root is refused, as are ids that name
    // no single item in a drive.
    if (id.empty() || is_virtual_folder(id) || id == root_id())
        return ConnectionResult(ConnectionResult::FORBIDDEN);
    HTTPConnectionRequest req(drive_path(ref(id)));
    req.method = "DELETE";
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    if (!resp.success) return resp.result();
    return ConnectionResultSuccess();
}

// ---- quota

std::pair<int64_t, int64_t> OneDriveConnection::quota() {
    // {-1, -1} stands for an unknown quota throughout. The same reply also names the drive, so
    // this call can fill in the default drive if root_id has not.
    HTTPConnectionResponse resp = _perform(HTTPConnectionRequest(api_base + "/drive"), 1, 0);
    if (!resp.success) return {-1, -1};
    const json reply = json::parse(resp.body, nullptr, false);
    if (!reply.is_object()) return {-1, -1};
    if (reply.contains("id") && reply["id"].is_string())
        set_default_drive_id(reply["id"].get<std::string>(), true);
    if (!reply.contains("quota") || !reply["quota"].is_object()) return {-1, -1};
    const json& q = reply["quota"];
    if (!q.contains("total") || !q.contains("remaining")) return {-1, -1};
    const std::optional<int64_t> total_count = json_count(q["total"]), left = json_count(q["remaining"]);
    if (!total_count || !left) return {-1, -1};
    const int64_t total = *total_count;
    const int64_t remaining = *left;
    // Free space comes first in the pair and the total second, the reverse of the order in which
    // they are read above.
    return {remaining, total};
}

// ---- change feed

ConnectionResult OneDriveConnection::list_changes(std::vector<RepoObject>& out, std::string* cursor) {
    const std::vector<RepoObject> entries = site_entries();
    if (!cursor || entries.empty()) return ConnectionResultError();
    // The cursor holds one piece for each entry, in the order of site_entries, joined by "|". With
    // two pieces and three entries, the third starts with an empty token.
    const std::vector<std::string> tokens = split(*cursor, '|');
    std::vector<std::string> fresh(entries.size());
    std::vector<RepoObject> found;
    try {
        for (size_t i = 0; i < entries.size(); ++i) {
            const std::string drive = after_bar(entries[i].id);
            const std::string token = i < tokens.size() ? tokens[i] : std::string();
            std::string url;
            // A stored link is a complete address and is used as it stands, but only on the
            // service's own host, since the request carries the token.
            if (token.starts_with("https://") && own_api_url(token))
                url = token;
            else if (*cursor == "latest")
                url = api_base + "/drives/" + drive + "/root/oneDrive.delta";
            else
                url = api_base + "/drives/" + drive + "/root/oneDrive.delta?token=" + token;
            HTTPConnectionResponse resp = _perform(HTTPConnectionRequest(url), 1, 1);
            if (!resp.success) continue;
            const json reply = json::parse(resp.body);
            // No parent id equals "-", so nothing matches until the drive's root item has been
            // read.
            std::string root = "-";
            if (reply.is_object() && reply.contains("value")) {
                for (const json& item : reply.at("value")) {
                    RepoObject o = ro_from_json(item);
                    if (o.isdir) o.last_poll = now_seconds();
                    // The feed names the root by its real id, while the listings call it
                    // "root|drive". The parent is rewritten to that form so a change at the top
                    // level finds its folder.
                    if (o.parent_id == root) {
                        o.parent_id = "root|" + drive;
                        found.push_back(std::move(o));
                    } else if (!o.parent_id.empty()) {
                        found.push_back(std::move(o));
                    } else if (o.name == "root") {
                        // The root item has no parent id. It is remembered and not reported, and
                        // entries are matched only if they come after it; other items without a
                        // parent are dropped.
                        root = o.id;
                    }
                }
            }
            if (reply.is_object() && reply.contains("@odata.nextLink"))
                fresh[i] = reply.at("@odata.nextLink").get<std::string>();
            // Read second, so a delta link wins over a next link when a reply has both. One page
            // is read per entry and call, and the link kept here is where the next call goes on.
            if (reply.is_object() && reply.contains("@odata.deltaLink"))
                fresh[i] = reply.at("@odata.deltaLink").get<std::string>();
        }
    } catch (const json::exception& e) {
        LOG_HTTP(WARNING) << "change feed: the service's reply is not a page of changes: " << e.what();
        return ConnectionResultError();
    }
    // Filled only after all replies have been parsed; an exception on the way leaves the caller's
    // list and cursor as they were.
    for (auto& o : found) out.push_back(std::move(o));
    *cursor = join(fresh, "|");
    return ConnectionResultError();
}

// ---- names

bool OneDriveConnection::is_valid_name(std::string name) {
    // Judges the name as given, without cleaning it first: "a:b" is refused here, though
    // clean_name would turn it into "a b". An empty name passes.
    return name.find_first_of("|\\:*?\"<>%") == std::string::npos;
}

std::string OneDriveConnection::clean_name(std::string name) {
    // Trimming has to come second, because a colon at an end becomes a blank: "notes:" gives
    // "notes " and then "notes".
    std::string out = replaced_characters(name);
    trim(out);
    return out;
}

// The whole path is treated as one name. Slashes are kept, and blanks are trimmed only at the two
// ends of the path, not around each folder name.
std::string OneDriveConnection::clean_path(std::string path) { return clean_name(std::move(path)); }

}  // namespace orvo
