// Google Drive folder listings: the folder that a path and id stand for (a folder of the account, "Shared
// with Me", the shared drives and the folders inside them, the revisions tree), its items handed over a page
// at a time with items of one name named apart, and the virtual folders of the account's root.
//
// Drive allows several items of one name in a folder, and which of them keeps the name depends on all of
// them, so an item can be handed over only once no item still to come can share its name. The listing is
// asked for in name order, most recent first, and the items at a page's end whose names could go on into
// the next page wait for it. Drive's name order is its own (case is not told apart, and other differences
// may not be either): what waits is decided by a key coarser than the names. Where Drive does not keep the
// order at all (it ignores it in accounts of about a million files), an item whose name was handed over
// already is not handed over again at once: once the pages end, every item of such a name is listed again
// with a query by name and handed over under the names a whole listing gives. Memory held per item is the
// 8-byte hash of each name handed over, plus the items that wait.
#include <algorithm>
#include <cctype>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string_view>

#include "common/helpers.h"
#include "common/log.h"
#include "common/nativity.h"
#include "connections/formats/listing_bounds.h"
#include "connections/gdrive/gdrive_connection.h"
#include "connections/gdrive/gdrive_json.h"

namespace orvo {

namespace {

using nlohmann::json;
using namespace gdrive;  // the reply readers of gdrive_json.h

constexpr int kMaxListingPages = 100'000;  // a service that never stops paging fails the listing
// The order asked for: items of one name side by side, the most recent first.
constexpr const char* kOrder = "name,modifiedTime desc";
// Names listed again in one request: at most this many, and this many bytes of names in all.
constexpr size_t kNamesPerQuery = 50;
constexpr size_t kNameBytesPerQuery = 2000;

uint64_t name_hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

// What decides which items at a page's end wait for the next page: names that Drive's order may put side by
// side as equal share it. ASCII letters are folded and other ASCII that is no letter or digit is left out
// (orders that set case and punctuation aside are common). An order finer than this key that still splits a
// name costs a query by that name at the end, never a wrong name.
std::string hold_key(const std::string& name) {
    std::string key;
    for (unsigned char c : name)
        if (c >= 0x80 || std::isalnum(c)) key += static_cast<char>(std::tolower(c));
    return key;
}

// The hashes of the names handed over: sorted runs, each at least twice the size of the one after it,
// merged as they grow (n log n in all), each searched by halves.
class HandedNames {
  public:
    bool contains(uint64_t hash) const {
        return std::any_of(runs_.begin(), runs_.end(), [&](const std::vector<uint64_t>& run) {
            return std::binary_search(run.begin(), run.end(), hash);
        });
    }
    void add(std::vector<uint64_t> hashes) {
        std::sort(hashes.begin(), hashes.end());
        runs_.push_back(std::move(hashes));
        while (runs_.size() > 1 && runs_[runs_.size() - 2].size() <= 2 * runs_.back().size()) {
            std::vector<uint64_t> merged;
            const auto& a = runs_[runs_.size() - 2];
            const auto& b = runs_.back();
            merged.reserve(a.size() + b.size());
            std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(merged));
            runs_.pop_back();
            runs_.back() = std::move(merged);
        }
    }

  private:
    std::vector<std::vector<uint64_t>> runs_;
};

// Takes out of waiting the items that no item still to come can share a name with: every one after the last
// page; else all but those sharing a name with the run of items at the end whose key the next page may
// continue.
std::vector<RepoObject> take_ready(std::vector<RepoObject>& waiting, bool last) {
    size_t cut = waiting.size();
    if (!last && !waiting.empty()) {
        const std::string key = hold_key(waiting.back().name);
        std::set<std::string> open;  // the names of that run
        for (size_t i = waiting.size(); i > 0 && hold_key(waiting[i - 1].name) == key; --i)
            open.insert(waiting[i - 1].name);
        auto ready_end = std::stable_partition(waiting.begin(), waiting.end(),
                                               [&](const RepoObject& o) { return !open.count(o.name); });
        cut = static_cast<size_t>(ready_end - waiting.begin());
    }
    std::vector<RepoObject> ready(std::make_move_iterator(waiting.begin()),
                                  std::make_move_iterator(waiting.begin() + static_cast<ptrdiff_t>(cut)));
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<ptrdiff_t>(cut));
    return ready;
}

// The query's condition for the Drive items shown under these names: a Google-apps document is shown with
// ".url" after its name.
std::string names_condition(const std::vector<std::string>& names) {
    std::string cond;
    auto add = [&](const std::string& name) {
        cond += (cond.empty() ? "name = '" : " or name = '") + GDriveConnection::query_quoted(name) + "'";
    };
    for (const auto& name : names) {
        add(name);
        if (name.size() > 4 && ends_with(name, ".url")) add(name.substr(0, name.size() - 4));
    }
    return "(" + cond + ")";
}

}  // namespace

std::string GDriveConnection::query_quoted(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out;
}

ConnectionResult GDriveConnection::listdir(std::string path, std::string id, std::vector<RepoObject>& out) {
    std::vector<RepoObject> items, after;
    ConnectionResult r = list_folder(
        std::move(path), std::move(id),
        [&](std::vector<RepoObject>& page) {
            for (auto& o : page) items.push_back(std::move(o));
            return true;
        },
        after);
    if (!r.ok()) return r;
    // A name handed over again replaces what came under it before.
    std::stable_sort(items.begin(), items.end(),
                     [](const RepoObject& a, const RepoObject& b) { return a.name < b.name; });
    for (size_t i = 0; i < items.size(); ++i)
        if (i + 1 == items.size() || items[i + 1].name != items[i].name) out.push_back(std::move(items[i]));
    for (auto& o : after) out.push_back(std::move(o));
    return ConnectionResultSuccess();
}

ConnectionResult GDriveConnection::listdir_pages(const std::string& path, const std::string& id,
                                                 const ListingSink& sink) {
    bool handed = false;
    auto counted = [&](std::vector<RepoObject>& page) {
        handed = true;
        return sink(page);
    };
    std::vector<RepoObject> after;
    ConnectionResult r = list_folder(path, id, counted, after);
    // The sink hears of every listing, an empty one too.
    if (r.ok() && (!after.empty() || !handed) && !sink(after))
        return ConnectionResult(ConnectionResult::CANCELLED);
    return r;
}

ConnectionResult GDriveConnection::list_folder(std::string path, std::string id, const ListingSink& sink,
                                               std::vector<RepoObject>& after) {
    const bool ui = ui_disabled.load() == 0;
    if (path == "/") path.clear();
    if (ui && starts_with(id, "!!!")) return listRevisions(id.substr(3), basename(path), after);
    bool revisions = false;
    if (ui && (path == "/.corvimount" || starts_with(path, "/.corvimount/"))) {
        path.erase(0, 12);
        revisions = true;
    }

    // The shared-drive context: the drive is rooted in a shared drive, or the path lies in one. Until the
    // root is resolved, paths are the account's (the root walk goes through "/Shared Drives" itself).
    const std::string base = base_path;
    const std::string S = kSharedDrives;
    const bool rooted_shared = (base == S || starts_with(base, S + "/")) && root_resolved.load();
    std::string drive;   // the shared drive's id
    std::string folder;  // the folder listed for the empty path, when it is not the account's root
    if (rooted_shared && base.size() > S.size() + 1) {
        // Rooted at a shared drive or a folder inside one: the paths are the root's own.
        const std::string name = path_first_component(base.substr(S.size()));
        auto found = shared_drive_id(name);
        if (!found) {
            LOG_HTTP(WARNING) << "listing of " << path << ": no shared drive named " << name;
            return ConnectionResultError();
        }
        drive = *found;
        if (path.empty()) folder = root_folder_id();
    } else if ((rooted_shared && path.size() > 1) || (!rooted_shared && starts_with(path, S + "/"))) {
        const std::string rest = rooted_shared ? path : path.substr(S.size());
        const std::string name = path_first_component(rest);
        auto found = shared_drive_id(name);
        if (!found) {
            LOG_HTTP(WARNING) << "listing of " << path << ": no shared drive named " << name;
            return ConnectionResultError();
        }
        drive = *found;
        path = rest.substr(1 + name.size());
        if (path.empty()) folder = drive;
    }

    std::string q;
    if (!folder.empty()) {
        id = folder;
        q = "'" + folder + "' in parents and trashed = false";
    } else {
        if (path.empty()) id = root_id();
        if (id == "sharedWithMe") {
            q = "sharedWithMe = true and trashed = false and not '" + drive_root_id() + "' in parents";
        } else if (id == "teamDrives") {
            return list_team_drives(after);
        } else {
            q = "'" + id + "' in parents and trashed = false";
        }
    }
    if (!quotable(drive) || !quotable(id) || id.empty()) return ConnectionResultError();

    // Every page of one query: each item that can be shown to take, then page_done (told whether that was
    // the last page), whose failure ends the listing. what names the query in cursor checks.
    auto read_pages =
        [&](const std::string& query, const std::string& what, const std::function<void(RepoObject &&)>& take,
            const std::function<std::optional<ConnectionResult>(bool last)>& page_done) -> ConnectionResult {
        std::string token;
        CursorTrail trail(path);
        for (int page = 0;; ++page) {
            if (page == kMaxListingPages) return ConnectionResultError();
            QueryMap params{{"q", query},
                            {"orderBy", kOrder},
                            {"pageSize", "1000"},
                            {"supportsTeamDrives", "true"},
                            {"fields", "*"}};
            if (!drive.empty()) {
                params["teamDriveId"] = drive;
                params["includeTeamDriveItems"] = "true";
                params["corpora"] = "teamDrive";
            }
            if (!token.empty()) params["pageToken"] = token;
            HTTPConnectionResponse resp;
            if (ConnectionResult r =
                    send([&] { return HTTPConnectionRequest(std::string(kApi) + "/drive/v3/files", params); },
                         resp);
                !r.ok())
                return r;
            auto reply = parse_object(resp.body);
            if (!reply) return ConnectionResultError();
            if (incomplete_search(*reply)) {
                LOG_HTTP(WARNING) << "listing of " << path << ": Drive says the search is incomplete";
                return ConnectionResult(ConnectionResult::FAILED, "Drive says its listing is incomplete");
            }
            if (auto files = reply->find("files"); files != reply->end()) {
                if (!files->is_array()) return ConnectionResultError();
                for (const auto& file : *files) {
                    auto o = ro_from_json(file);
                    if (!o) {
                        LOG_HTTP(WARNING)
                            << "listing of " << path << ": a file resource that is not well formed";
                        return ConnectionResultError();
                    }
                    if (!showable_name(
                            o->name)) {  // "a/b", "..": that item cannot be shown, its siblings can
                        LOG_HTTP(WARNING) << "listing of " << path << ": left out the item " << o->id
                                          << ", whose name cannot be a file name";
                        continue;
                    }
                    if (revisions && !o->isdir) {
                        o->id = "!!!" + o->id;
                        o->isdir = 1;
                        o->cache_file.clear();
                    }
                    take(std::move(*o));
                }
            }
            const std::string next = string_member(*reply, "nextPageToken");
            if (auto stop = page_done(next.empty())) return *stop;
            if (next.empty()) return ConnectionResultSuccess();
            if (auto cycle = trail.next(what + next)) return *cycle;
            token = next;
        }
    };

    std::vector<RepoObject> waiting;  // items whose names an item still to come may share
    HandedNames handed;
    std::set<std::string> again;  // names that came again after they were handed over
    size_t total = 0;
    ConnectionResult r = read_pages(
        q, "",
        [&](RepoObject&& o) {
            ++total;
            if (handed.contains(name_hash(o.name)))
                again.insert(o.name);
            else
                waiting.push_back(std::move(o));
        },
        [&](bool last) -> std::optional<ConnectionResult> {
            if (auto over = listing_entries(total)) return over;
            std::vector<RepoObject> ready = take_ready(waiting, last);
            if (ready.empty()) return std::nullopt;
            std::vector<uint64_t> hashes;
            hashes.reserve(ready.size());
            for (const auto& o : ready) hashes.push_back(name_hash(o.name));
            handed.add(std::move(hashes));
            // A name given to a duplicate is none the folder holds: not one handed over, nor one waiting.
            std::set<std::string> held;
            for (const auto& o : waiting) held.insert(o.name);
            name_duplicates_apart(ready, [&](const std::string& name) {
                return held.count(name) > 0 || handed.contains(name_hash(name));
            });
            if (!sink(ready)) return ConnectionResult(ConnectionResult::CANCELLED);
            return std::nullopt;
        });
    if (!r.ok()) return r;

    // The names Drive's order split: every item of each, named as a whole listing names them (the items
    // handed over before take their names again).
    if (!again.empty())
        LOG_HTTP(INFO) << "listing of " << path << ": " << again.size()
                       << " names came again out of order; listing their items again";
    std::vector<std::string> names(again.begin(), again.end());
    for (size_t i = 0, query_no = 0; i < names.size(); ++query_no) {
        std::vector<std::string> some;
        size_t bytes = 0;
        for (; i < names.size() && some.size() < kNamesPerQuery &&
               (some.empty() || bytes + names[i].size() <= kNameBytesPerQuery);
             ++i) {
            bytes += names[i].size();
            some.push_back(names[i]);
        }
        std::map<std::string, std::vector<RepoObject>> by_name;
        r = read_pages(
            q + " and " + names_condition(some), "again " + std::to_string(query_no) + ": ",
            [&](RepoObject&& o) {
                if (std::binary_search(some.begin(), some.end(), o.name))
                    by_name[o.name].push_back(std::move(o));
            },
            [](bool) -> std::optional<ConnectionResult> { return std::nullopt; });
        if (!r.ok()) return r;
        std::vector<RepoObject> page;
        for (auto& [name, items] : by_name) {
            name_duplicates_apart(items);
            for (auto& o : items) page.push_back(std::move(o));
        }
        if (!page.empty() && !sink(page)) return ConnectionResult(ConnectionResult::CANCELLED);
    }

    if (path.empty() && drive.empty() && root_id() == drive_root_id()) {
        if (!revisions && ui) after.push_back(virtual_folder(".corvimount", "corvimount", 0550));
        after.push_back(virtual_folder("Shared with Me", "sharedWithMe", 0550));
        after.push_back(virtual_folder("Shared Drives", "teamDrives", 0550));
    }
    return ConnectionResultSuccess();
}

}  // namespace orvo
