// The Google Drive change feed (a start token, then pages of changes after a cursor) and the listing of the
// whole account in one go.
#include <algorithm>
#include <map>

#include "common/helpers.h"
#include "common/log.h"
#include "connections/formats/rest_json.h"
#include "connections/gdrive/gdrive_connection.h"
#include "connections/gdrive/gdrive_json.h"

namespace orvo {

namespace {

using nlohmann::json;
using namespace gdrive;  // the reply readers of gdrive_json.h

// With 1000 items asked for per page in listdirfull(), the bound leaves room for 100 million items
// before a listing is given up.
constexpr int kMaxChangePages = 100'000;  // a service that never stops paging fails the listing

}  // namespace

// Gives "" for a failed request, a reply that parse_object() does not accept and a reply without
// the token alike; list_changes() turns that "" into an error.
std::string GDriveConnection::get_start_page_token() {
    HTTPConnectionResponse resp;
    if (!send(
             [] {
                 return HTTPConnectionRequest(std::string(kApi) + "/drive/v2/changes/startPageToken",
                                              QueryMap{{"fields", "*"}});
             },
             resp)
             .ok())
        return "";
    auto reply = parse_object(resp.body);
    return reply ? string_member(*reply, "startPageToken") : "";
}

// Works in two stages: the whole page is read into a local vector and the next cursor is settled,
// and only then are out and *cursor changed. Each early return before that point leaves both as
// the caller had them, so the same cursor can be tried again.
ConnectionResult GDriveConnection::list_changes(std::vector<RepoObject>& out, std::string* cursor) {
    if (!cursor) return ConnectionResultError();
    std::string from = *cursor;
    // "latest" is traded for a real start token and one page is still read from it, so a
    // successful call always leaves a cursor that came from the service.
    if (from == "latest") {
        from = get_start_page_token();
        if (from.empty()) {
            LOG_HTTP(WARNING) << "change feed: the service gave no start token";
            return ConnectionResultError();
        }
    }
    if (from.empty()) return ConnectionResultError();
    HTTPConnectionResponse resp;
    if (ConnectionResult r = send(
            [&] {
                return HTTPConnectionRequest(std::string(kApi) + "/drive/v3/changes",
                                             QueryMap{{"fields", "*"}, {"pageToken", from}});
            },
            resp);
        !r.ok())
        return r;
    auto reply = parse_object(resp.body);
    if (!reply) return ConnectionResultError();
    std::vector<RepoObject> page;
    // A reply without "changes" counts as an empty page and still moves the cursor on; a "changes"
    // of another type fails the page.
    if (auto changes = reply->find("changes"); changes != reply->end()) {
        if (!changes->is_array()) return ConnectionResultError();
        for (const auto& change : *changes) {
            if (!change.is_object()) return ConnectionResultError();
            if (change.contains("drive")) continue;  // a shared drive itself, not an item
            auto removed = change.find("removed");
            // This is looked at before "file", so an item gone for good needs no file resource:
            // its record carries the id and the deleted flag and nothing else.
            if (removed != change.end() && removed->is_boolean() && removed->get<bool>()) {
                const std::string id = string_member(change, "fileId");
                // A removal without an id fails the page instead of being skipped: skipping would
                // move the cursor past it, and the deletion would never be reported.
                if (id.empty()) return ConnectionResultError();
                RepoObject o;
                o.id = id;
                o.deleted = 1;
                page.push_back(std::move(o));
                continue;
            }
            auto file = change.find("file");
            if (file == change.end()) continue;  // nothing said of an item
            auto o = ro_from_json(*file);
            if (!o) {
                LOG_HTTP(WARNING) << "change feed: a file resource that is not well formed";
                return ConnectionResultError();
            }
            // Here the item is skipped and the page goes on. A failure would leave the cursor in
            // place, and each later call would meet the same item again.
            if (!showable_name(o->name)) {
                LOG_HTTP(WARNING) << "change feed: left out the item " << o->id
                                  << ", whose name cannot be a file name";
                continue;
            }
            page.push_back(std::move(*o));
        }
    }
    std::string next = string_member(*reply, "nextPageToken");
    // The new start token wins over a next page token when a reply holds both. With neither of
    // them there is nowhere to go on from, so the page fails and its changes are not handed out.
    if (const std::string start = string_member(*reply, "newStartPageToken"); !start.empty()) next = start;
    if (next.empty()) {
        LOG_HTTP(WARNING) << "change feed: the page names no next cursor";
        return ConnectionResultError();
    }
    // Nothing below can return a failure, so the changes and the cursor that follows them are
    // handed over together.
    for (auto& o : page) out.push_back(std::move(o));
    *cursor = next;
    return ConnectionResultSuccess();
}

// Collects every page grouped by parent folder, names duplicates apart within each group, then
// flattens and sorts the result. out is touched only after the last page, so a failure midway adds
// nothing to it.
ConnectionResult GDriveConnection::listdirfull(std::vector<RepoObject>& out, std::string& cursor) {
    (void)cursor;
    // Held for the whole listing, requests included, so root_id() and drive_root_id() on other
    // threads wait until it ends.
    std::lock_guard lock(root_lock_);
    // Keyed by the parent id, so "a.txt" in two folders keeps its name in both. Items that name no
    // parent share one group, the one of the record's default parent id.
    std::map<std::string, std::vector<RepoObject>> by_folder;  // Drive's duplicates live within a folder
    std::string token;
    for (int page = 0;; ++page) {
        // Catches a service that goes round several tokens in turn, which the comparison with the
        // previous token alone would not notice.
        if (page == kMaxChangePages) return ConnectionResultError();
        QueryMap query{{"q", "trashed = false"},
                       {"pageSize", "1000"},
                       {"fields",
                        "files(name,size,mimeType,modifiedTime,id,capabilities,parents,trashed,webViewLink),"
                        "nextPageToken,incompleteSearch"}};
        if (!token.empty()) query["pageToken"] = token;
        HTTPConnectionResponse resp;
        if (ConnectionResult r = send(
                [&] { return HTTPConnectionRequest(std::string(kApi) + "/drive/v3/files", query); }, resp);
            !r.ok())
            return r;
        auto reply = parse_object(resp.body);
        if (!reply) return ConnectionResultError();
        // A search that Drive itself calls incomplete fails the listing, since a caller could
        // otherwise take the items left out for deleted ones.
        if (incomplete_search(*reply)) {
            LOG_HTTP(WARNING) << "full listing: Drive says the search is incomplete";
            return ConnectionResult(ConnectionResult::FAILED, "Drive says its listing is incomplete");
        }
        if (auto files = reply->find("files"); files != reply->end()) {
            if (!files->is_array()) return ConnectionResultError();
            for (const auto& file : *files) {
                auto o = ro_from_json(file);
                if (!o) {
                    LOG_HTTP(WARNING) << "full listing: a file resource that is not well formed";
                    return ConnectionResultError();
                }
                // Dropped before the grouping, so such an item takes no part in naming duplicates
                // apart.
                if (!showable_name(o->name)) continue;
                by_folder[o->parent_id].push_back(std::move(*o));
            }
        }
        const std::string next = string_member(*reply, "nextPageToken");
        if (next.empty()) break;
        // A page that names itself as the next one would be read over and over, so it fails at
        // once.
        if (next == token) return ConnectionResultError();
        token = next;
    }
    std::vector<RepoObject> items;
    for (auto& [folder, children] : by_folder) {
        // Has to wait until all pages are read: two items of one name in one folder may arrive on
        // different pages.
        name_duplicates_apart(children);
        for (auto& o : children) items.push_back(std::move(o));
    }
    // Sorted after the renaming, so the order goes by the names as shown. Being stable, the sort
    // keeps items of equal names from different folders in the order of their parent ids.
    std::stable_sort(items.begin(), items.end(),
                     [](const RepoObject& a, const RepoObject& b) { return a.name < b.name; });
    for (auto& o : items) out.push_back(std::move(o));
    return ConnectionResultSuccess();
}

}  // namespace orvo
