// The queue handlers' part in the service rules of Features (see files_db_rules.h).
#include "core/queue/files_db_rules.h"

#include <algorithm>
#include <set>
#include <vector>

#include "common/case_fold.h"
#include "common/helpers.h"
#include "common/log.h"
#include "core/queue/files_db_queue.h"

namespace orvo {

namespace {

// The form under which two names of the service compare.
std::string name_key(const Connection& conn, const std::string& name) {
    return conn.features().case_insensitive ? fold_case(name) : name;
}

}  // namespace

bool same_name(const Connection& conn, const std::string& a, const std::string& b) {
    return name_key(conn, a) == name_key(conn, b);
}

namespace queue {

FolderContent folder_content(FilesDB& db, Connection& conn, const std::string& path, const std::string& id,
                             int32_t* code, std::vector<RepoObject>* seen, bool deleted_here) {
    // Service paths the drive knows: every row's (a deletion not sent yet, a rename's placeholder, an entry
    // that took the path of a deleted one) and the paths deletions set aside still have to delete.
    std::set<std::string> known;
    const std::string below = path + "/";
    for (const auto& [p, row] : db.snapshot()) {
        // The folder was empty here when it was deleted: a row below it without a change of its own came
        // with a listing since, and stands for an entry the deletion never covered.
        if (deleted_here && p.compare(0, below.size(), below) == 0 && row.deleted == 0 &&
            row.operation.empty())
            continue;
        known.insert(name_key(conn, p));
        if (FilesDB::is_unlink_op(row.operation)) known.insert(name_key(conn, db.deletion_target(p, row)));
    }
    std::vector<std::pair<std::string, std::string>> folders{{path, id}};
    for (size_t i = 0; i < folders.size(); ++i) {
        const auto [folder, folder_id] = folders[i];
        std::vector<RepoObject> entries;
        conn.sleep_for_rate();
        // Raw: an entry whose name the drive cannot show is one it never listed, another client's.
        ConnectionResult listed = conn.listdir(folder, folder_id, entries);
        if (listed.code == ConnectionResult::NOT_FOUND) continue;  // gone already
        if (!listed.ok()) {
            *code = listed.code;
            return FolderContent::unknown;
        }
        for (const auto& e : entries) {
            const std::string child = folder + "/" + e.name;
            if (db.rename_leaves(child)) return FolderContent::waits;
            if (!known.count(name_key(conn, child))) {
                LOG_HTTP(WARNING) << child << " is on the service but the drive never listed it";
                return FolderContent::foreign;
            }
            if (e.isdir) folders.emplace_back(child, e.id);
            if (seen) {
                seen->push_back(e);
                seen->back().path = child;
            }
        }
    }
    return FolderContent::ours;
}

ConnectionResult remove_contents(Connection& conn, const std::vector<RepoObject>& seen) {
    const bool conditional = conn.features().conditional_replace;
    // Each folder was seen before what it holds: backwards, what a folder holds goes before it.
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
        conn.sleep_for_rate();
        // A file goes only as the version the check listed: another client's rewrite since stays.
        ConnectionResult r = conditional && !it->isdir ? conn.remove_unchanged(it->path, *it)
                                                       : conn.remove(it->path, it->id, it->isdir != 0);
        if (!r.ok() && r.code != ConnectionResult::NOT_FOUND) return r;
    }
    return ConnectionResult(ConnectionResult::SUCCESS);
}

namespace {

constexpr const char* kAsideKey = "aside:";

// "<isdir> <id>\n<path>": what recover_cleared_names needs of an entry moved aside from path.
std::string aside_record(const RepoObject& entry, const std::string& path) {
    return std::string(entry.isdir ? "1 " : "0 ") + entry.id + "\n" + path;
}

}  // namespace

ClearedName::ClearedName(FilesDB& db, Connection& conn, const std::string& src_path,
                         const std::string& src_id, const std::string& path, const std::string& parent_id,
                         bool isdir)
    : db_(db), conn_(conn), path_(path), parent_id_(parent_id) {
    if (conn.features().rename_over == RenameOver::replaces) return;
    const std::string folder = parent_of(path);
    const bool by_id = conn.uses_ids.load() != 0;
    std::vector<RepoObject> entries;
    conn.sleep_for_rate();
    ConnectionResult listed = conn.list_named(folder, parent_id, name_of(path), entries);
    if (listed.code == ConnectionResult::NOT_FOUND) return;  // the rename itself says what is wrong
    if (!listed.ok()) {
        ready_ = false;
        code_ = listed.code;
        return;
    }
    const RepoObject* there = nullptr;
    for (const auto& e : entries) {
        if (!same_name(conn, e.name, name_of(path))) continue;
        // A rename that changes only the case of the name finds its own entry there.
        const bool source = by_id ? e.id == src_id : same_name(conn, folder + "/" + e.name, src_path);
        if (!source) there = &e;
    }
    if (!there || (there->isdir != 0) != isdir) return;
    if (there->isdir) {
        std::vector<RepoObject> inside;
        conn.sleep_for_rate();
        // Raw: an entry whose name the drive cannot show still makes the folder not empty.
        ConnectionResult r = conn.listdir(folder + "/" + there->name, there->id, inside);
        if (!r.ok()) {
            ready_ = false;
            code_ = r.code;
            return;
        }
        if (!inside.empty()) return;  // never replaced: what it holds would go with it
    }
    const std::string taken = folder + "/" + there->name;
    const std::string aside = folder + "/." + there->name + ".orvo-" + to_lower(random_hex_string(8));
    // Recorded before the service sees it, as a staged file is.
    RepoObject recorded = *there;
    if (!by_id) recorded.id = aside;
    if (!db_.put_setting(kAsideKey + aside, aside_record(recorded, taken))) {
        ready_ = false;
        code_ = ConnectionResult::FAILED;
        return;
    }
    conn.sleep_for_rate();
    ConnectionResult moved =
        conn.rename(taken, by_id ? there->id : taken, parent_id, aside, parent_id, isdir);
    if (!moved.ok()) {
        db_.put_setting(kAsideKey + aside, "");
        LOG_HTTP(WARNING) << "Cannot move " << taken
                          << " aside for the rename onto its name: " << describe(moved.code);
        ready_ = false;
        code_ = moved.code;
        return;
    }
    conn.reset_sleep();
    entry_ = *there;
    if (!by_id) entry_.id = aside;
    path_ = taken;
    aside_ = aside;
}

std::optional<RepoObject> ClearedName::commit() {
    if (aside_.empty()) return std::nullopt;
    conn_.sleep_for_rate();
    ConnectionResult r = conn_.remove(aside_, entry_.id, entry_.isdir != 0);
    std::optional<RepoObject> left;
    if (!r.ok() && r.code != ConnectionResult::NOT_FOUND) {
        LOG_HTTP(WARNING) << "The replaced " << path_ << " stays on the service as " << aside_ << ": "
                          << describe(r.code);
        left = entry_;
        left->path = aside_;
        left->name = name_of(aside_);
    }
    forget();
    aside_.clear();
    return left;
}

void ClearedName::forget() {
    if (!db_.put_setting(kAsideKey + aside_, ""))
        LOG_HTTP(WARNING) << "The record of " << aside_ << " stays: the next start looks at it again";
}

ClearedName::~ClearedName() {
    if (aside_.empty()) return;
    conn_.sleep_for_rate();
    const std::string id = conn_.uses_ids.load() ? entry_.id : aside_;
    ConnectionResult r = conn_.rename(aside_, id, parent_id_, path_, parent_id_, entry_.isdir != 0);
    if (!r.ok()) {
        LOG_HTTP(ERROR) << "The rename onto " << path_ << " failed and the entry there stays at " << aside_
                        << ": " << describe(r.code);
        return;  // recorded: the next start puts it back
    }
    forget();
}

void recover_cleared_names(FilesDB& db, Connection& conn) {
    for (const auto& [key, value] : db.settings_with_prefix(kAsideKey)) {
        const std::string aside = key.substr(std::string(kAsideKey).size());
        const size_t space = value.find(' '), newline = value.find('\n');
        if (space == std::string::npos || newline == std::string::npos || newline < space) {
            db.put_setting(key, "");
            continue;
        }
        const bool isdir = value.substr(0, space) == "1";
        const std::string id = value.substr(space + 1, newline - space - 1);
        const std::string path = value.substr(newline + 1);
        const std::string folder = parent_of(path);
        const std::string parent_id = folder_id(db, folder);
        std::vector<RepoObject> named;
        conn.sleep_for_rate();
        const ConnectionResult at_name = conn.list_named(folder, parent_id, name_of(path), named);
        if (!at_name.ok() && at_name.code != ConnectionResult::NOT_FOUND) continue;  // asked again later
        const bool taken = std::any_of(named.begin(), named.end(), [&](const RepoObject& e) {
            return same_name(conn, e.name, name_of(path));
        });
        conn.sleep_for_rate();
        const ConnectionResult r =
            taken ? conn.remove(aside, id, isdir)
                  : conn.rename(aside, conn.uses_ids.load() ? id : aside, parent_id, path, parent_id, isdir);
        if (!r.ok() && r.code != ConnectionResult::NOT_FOUND) {
            LOG_HTTP(WARNING) << aside << ", moved aside by the last run, stays: " << describe(r.code);
            continue;
        }
        LOG_HTTP(WARNING) << aside << ", moved aside by the last run, "
                          << (taken ? "was deleted" : "is back at ") << (taken ? "" : path);
        db.put_setting(key, "");
    }
}

}  // namespace queue
}  // namespace orvo
