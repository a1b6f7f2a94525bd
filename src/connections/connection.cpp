// The base behaviour of every backend: pacing and back-off, settings access, root choice and root walk, and
// the credential questions to the UI.
//
// Locks: state_mutex_ guards the settings and the root fields; it is never held while a backend is called
// or the UI is asked. The pacing delays are atomics.
#include "connections/connection.h"

#include <chrono>
#include <iostream>
#include <thread>

#include "common/case_fold.h"
#include "common/helpers.h"
#include "common/log.h"
#include "common/nativity.h"
#include "connections/formats/decimal.h"
#include "connections/formats/listed_names.h"

namespace orvo {
// ---- pacing and back-off: the connection's pacer

Connection::Connection() {
    // The pacer waits through the virtual pause_ms, so a subclass that replaces it also replaces
    // the pacer's waits. Holding this is sound because a connection can be neither copied nor
    // moved.
    pacer_.set_pause([this](int32_t ms) { pause_ms(ms); });
}

void Connection::pause_ms(int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// This and the three methods below only forward to pacer_, whose counters are also reachable as
// delay_ms and baseline_ms. They are virtual, so a backend can pace itself differently.
void Connection::sleep_for_rate() { pacer_.before_call(); }

void Connection::backoff(uint32_t attempt) { pacer_.after_failure(attempt); }

void Connection::reset_sleep() { pacer_.after_success(); }

void Connection::bump_sleep_baseline() { pacer_.raise_baseline(); }

// ---- defaults of the optional operations

ConnectionResult Connection::download_to(const std::string&, const std::string&, uint64_t, uint64_t, uint64_t,
                                         const DownloadSink&, int64_t* delivered) {
    *delivered = 0;
    // The count is already zeroed, so a caller that falls back to download() starts from the
    // original offset.
    return ConnectionResultNotSupported();
}

ConnectionResult Connection::listdir_pages(const std::string& path, const std::string& id,
                                           const ListingSink& sink) {
    std::vector<RepoObject> entries;
    ConnectionResult r = listdir(path, id, entries);
    // sink is called once after a success, even for an empty folder, and not at all after a
    // failure, whatever listdir had gathered by then.
    if (r.ok() && !sink(entries)) return ConnectionResult(ConnectionResult::CANCELLED);
    return r;
}

ConnectionResult Connection::list_entries(const std::string& path, const std::string& id,
                                          std::vector<RepoObject>& out) {
    // Listed into a vector of its own, so that the name filter does not touch entries the caller
    // already had in out.
    std::vector<RepoObject> entries;
    ConnectionResult r = listdir(path, id, entries);
    // Filtering and appending happen even when the listing failed; only the returned result says
    // whether the entries are complete.
    leave_out_unshowable(path, entries);
    out.insert(out.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    return r;
}

ConnectionResult Connection::list_entries_pages(const std::string& path, const std::string& id,
                                                const ListingSink& sink) {
    // Each page is filtered in place before sink sees it. A page can become empty that way and is
    // still handed over, since sink's answer decides whether the listing goes on.
    return listdir_pages(path, id, [&](std::vector<RepoObject>& page) {
        leave_out_unshowable(path, page);
        return sink(page);
    });
}

ConnectionResult Connection::listdirfull(std::vector<RepoObject>& out, std::string& cursor) {
    (void)out;
    (void)cursor;
    // Gives the plain error of unsupported(), not the NOT_SUPPORTED of download_to;
    // supports_full_listing() is the way to ask beforehand.
    return unsupported();
}

ConnectionResult Connection::list_changes(std::vector<RepoObject>& out, std::string* cursor) {
    (void)out;
    (void)cursor;
    return unsupported();
}

void Connection::finish_setup() { std::cerr << "finishing setup" << std::endl; }

// ---- settings and root fields

void Connection::set_settings(Settings s) {
    std::lock_guard lock(state_mutex_);
    // Replaces the whole map: keys missing from s are gone afterwards.
    settings_ = std::move(s);
}

Settings Connection::settings() const {
    std::lock_guard lock(state_mutex_);
    // A copy, so the caller can go through it while other threads change settings.
    return settings_;
}

std::string Connection::setting(const std::string& key, const std::string& fallback) const {
    std::lock_guard lock(state_mutex_);
    auto it = settings_.find(key);
    // The fallback applies only to an absent key; a setting stored as "" is returned as "".
    return it == settings_.end() ? fallback : it->second;
}

int64_t Connection::size_setting(const char* key, int64_t backend_default) const {
    // Reads the map directly: setting() would lock state_mutex_ a second time in the same thread,
    // which a std::mutex does not allow.
    std::lock_guard lock(state_mutex_);
    auto it = settings_.find(key);
    if (it == settings_.end()) return backend_default;
    const std::optional<int64_t> size = parse_decimal(it->second);
    // Text that does not parse, "0" and negative numbers all give the backend's default, so
    // callers get a size above 0 whenever their default is.
    return size && *size > 0 ? *size : backend_default;
}

int64_t Connection::streaming_size(int64_t backend_default) const {
    return size_setting("streamingSize", backend_default);
}

int64_t Connection::cache_size(int64_t backend_default) const {
    return size_setting("cacheSize", backend_default);
}

bool Connection::has_setting(const std::string& key) const {
    std::lock_guard lock(state_mutex_);
    // Tells an absent key from an empty value, which setting() with its default fallback cannot.
    return settings_.count(key) != 0;
}

void Connection::set_setting(const std::string& key, std::string value) {
    std::lock_guard lock(state_mutex_);
    settings_[key] = std::move(value);
}

std::string Connection::root_folder_id() const {
    std::lock_guard lock(state_mutex_);
    return root_folder_id_;
}

void Connection::set_root_folder_id(std::string id) {
    std::lock_guard lock(state_mutex_);
    root_folder_id_ = std::move(id);
}

std::string Connection::root_path() const {
    std::lock_guard lock(state_mutex_);
    return root_path_;
}

// ---- root choice and walk

void Connection::set_root(std::string path) {
    if (path == "/Shared Drives") {
        // This name maps to a fixed id, so there is nothing to walk. The id is stored before the
        // flag, so a thread that sees the root as resolved also finds its id.
        set_root_folder_id("teamDrives");
        root_resolved.store(true);
        return;
    }
    // Backends that do not use ids leave root_path_ unchanged here.
    if (uses_ids.load() == 1) {
        std::lock_guard lock(state_mutex_);
        root_path_ = std::move(path);
    }
}

void Connection::resolve_root_path() {
    std::string wanted = root_path();
    // Takes off the leading slash so that the first piece is a folder name: "/Docs/Work" is walked
    // as "Docs", then "Work".
    if (!wanted.empty() && wanted.front() == '/') wanted.erase(0, 1);
    const std::vector<std::string> pieces = split(wanted, '/');

    // Does not return: it tells the UI, logs and throws. The code after the !found test relies on
    // that when it dereferences found.
    const auto fail = [&](const std::string& why) {
        if (Nativity* ui = ui_channel.load()) ui->tell_ui("CORVIMOUNT_CONNECT_FAILURE:" + why);
        LOG_HTTP(ERROR) << why;
        throw RootPathError(why);
    };

    // Called without state_mutex_, which a backend's root_id() takes itself through
    // root_folder_id().
    std::string id = root_id();
    std::string path;  // the remote path of the folder reached so far; "" is the account's root
    for (const auto& piece : pieces) {
        const std::string name = fold_case(piece);
        std::vector<RepoObject> listing;
        const ConnectionResult listed = list_entries(path, id, listing);
        if (!listed.ok())
            fail("Remote path " + root_path() + " could not be listed at " + (path.empty() ? "/" : path));
        const RepoObject* found = nullptr;
        for (const auto& entry : listing) {
            // Both sides are folded, and the first match wins when two entries differ only in
            // case.
            if (fold_case(entry.name) == name) {
                found = &entry;
                break;
            }
        }
        if (!found)
            fail("Remote path " + root_path() + " not found: no \"" + piece + "\" in " +
                 (path.empty() ? "/" : path));
        // found points into this round's listing, so the id and name are copied out before the
        // vector goes away. The path takes the service's spelling: a configured "docs" that
        // matches "Docs" continues as "/Docs".
        id = found->id;
        path += "/" + found->name;
    }
    // Reached only when every component was found; a failed walk leaves root_resolved false. With
    // no components to walk, the root is what root_id() returned.
    set_root_folder_id(id);
    root_resolved.store(true);
}

// ---- credential questions

std::string Connection::ask_credentials() {
    Nativity* ui = ui_channel.load();
    if (!ui) return setting("password");

    // "oauth" as the user name stands for a name not given yet. The answer overwrites it, so these
    // questions are not repeated on the next call.
    if (setting("username") == "oauth") {
        const std::optional<std::string> user = ui->ask("CORVIMOUNT_GET_USERNAME");
        if (!user || user->empty()) return {};
        set_setting("username", *user);
        const std::optional<std::string> host = ui->ask("CORVIMOUNT_GET_SERVER");
        if (!host) return {};
        set_setting("host", *host);
        // Runs after both answers are stored, because the setup reads them from the settings.
        if (features().setup_after_server_question) finish_setup();
    }

    std::string password;
    // With "quillsync" set no password is asked for, and an empty one is stored and returned.
    if (!has_setting("quillsync")) {
        std::optional<std::string> answer = ui->ask("CORVIMOUNT_AUTH_PASSWORD:" + setting("username"));
        // No answer at all leaves the stored password as it was; an empty answer is still an
        // answer and is stored.
        if (!answer) return {};
        password = std::move(*answer);
    }
    set_setting("password", password);
    return password;
}

}  // namespace orvo
