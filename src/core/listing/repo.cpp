// Repo: on-demand and background pulls of remote folder listings, and the Explorer refresh of changed
// folders.
#include "core/listing/repo.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>

#include "common/helpers.h"
#include "common/log.h"
#include "common/nativity.h"
#include "connections/connection.h"
#include "connections/http/http_connection.h"
#include "core/database/files_db.h"
#include "platform/desktop/shell_notify.h"

namespace orvo {

int notify_dir_changed(const std::string& path) {
    std::u16string wide = utf8_to_wide_path(path);
    if (wide.size() < 260)
        platform::shell_change_notify(platform::SHCNE_UPDATEDIR, platform::SHCNF_PATHW, wide);
    return 0;
}

void notify_item_changed(const std::string& path) {
    std::u16string wide = utf8_to_wide_path(path);
    if (wide.size() < 260)
        platform::shell_change_notify(platform::SHCNE_UPDATEITEM, platform::SHCNF_PATHW, wide);
}

namespace {

// A name longer than a local file name may be cannot be shown: it is left out, the rest of the folder
// stays readable.
void drop_long_names(const std::string& path, std::vector<RepoObject>& entries) {
    std::erase_if(entries, [&path](const RepoObject& e) {
        if (e.name.size() <= kMaxNameBytes) return false;
        LOG_HTTP(WARNING) << "listing of " << (path.empty() ? std::string("/") : path) << ": a name of "
                          << e.name.size() << " bytes left out (longer than " << kMaxNameBytes
                          << "): " << e.name.substr(0, 64) << "...";
        return true;
    });
}

// Whether the folder has entries to show: the children of the folder, not the folder's own row (the root's
// empty key names its own row) nor the "." and ".." every listing starts with.
bool has_known_entries(FilesDB& db, const std::string& key) {
    auto listing = db.load_dir(key.empty() ? std::string("/") : key);
    return std::any_of(listing.second.begin(), listing.second.end(), [](const RepoObject& e) {
        return !e.name.empty() && e.name != "." && e.name != "..";
    });
}

}  // namespace

Repo::Repo(std::string data_dir, std::u16string data_dir_wide, std::string mount_path, FilesDB* files_db,
           RepoOptions options)
    : files_db_(files_db), mount_path_(std::move(mount_path)), options_(std::move(options)) {
    (void)data_dir;
    (void)data_dir_wide;
    if (!options_.now) options_.now = [] { return now_seconds(); };
    if (!options_.sleep)
        options_.sleep = [](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    background_ = std::make_unique<ThreadPool>(options_.background_workers ? options_.background_workers : 1);
    notify_thread_ = std::thread([this] { notify_thread(); });
    trigger_thread_ = std::thread([this] { pull_trigger_thread(); });
}

Repo::~Repo() {
    reconnector_.reset();  // its refreshes use the pools below
    {
        std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    if (trigger_thread_.joinable()) trigger_thread_.join();
    if (notify_thread_.joinable()) notify_thread_.join();
    background_.reset();  // running background pulls end first
}

bool Repo::wait_or_stop(std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> lock(stop_mutex_);
    return stop_cv_.wait_for(lock, period, [this]() REQUIRES(stop_mutex_) { return stopping_; });
}

int Repo::pull_if_stale(const char* path_in) {
    const std::string path = path_in ? path_in : "";
    std::string key = path == "/" ? std::string() : path;
    FileLookup row = files_db_->get(key);
    if (!row.found) {
        key = path;
        row = files_db_->get(key);
    }
    Connection* conn = connection_.load();
    if (online.load() == 0) ask_for_reconnect();
    if (!conn || conn->authorized.load() == 0) return -1;
    remember_in_view(key);
    if (retry_behind(key)) return -EIO;
    const int64_t t = now();
    // A folder renamed here and never listed is listed where the service still has it.
    const bool renamed = row.found && row.object.isdir && FilesDB::is_rename_op(row.object.operation);
    // Never listed whole: the stamp of a complete listing is the folder's last_poll, stored once every page
    // is (a process ended half-way through a listing leaves the folder to be listed again).
    const bool never_listed = !row.found || (row.object.last_poll == 0 && (row.object.dirty == 0 || renamed));
    {
        std::unique_lock<std::mutex> first(first_mutex_);
        first_mutex_.assert_held();
        if (never_listed && first_listings_.count(key)) {
            // Its first listing is under way: this look waits for it rather than take its first pages for
            // the folder.
            first_cv_.wait(first, [&]() REQUIRES(first_mutex_) { return !first_listings_.count(key); });
            return 0;
        }
        std::lock_guard lock(pull_mutex_);
        auto cache_lock = pull_times_.lock();
        if (pull_times_.exists(key)) {
            int64_t stamp = pull_times_.get(key);
            if (stamp == -1) {
                pull_times_.put(key, t);  // a pull is running: it starts the window afresh
                return 0;
            }
            if (t < stamp + 5) return 0;
        }
        pull_times_.put(key, t);
        if (never_listed) first_listings_.insert(key);
    }
    if (never_listed) {
        // Never listed: the caller waits for the listing, pulled on its own thread; a look at the folder
        // meanwhile waits for it too.
        struct FirstListing {
            Repo& repo;
            const std::string& key;
            ~FirstListing() {
                {
                    std::lock_guard lock(repo.first_mutex_);
                    repo.first_listings_.erase(key);
                }
                repo.first_cv_.notify_all();
            }
        } listing{*this, key};
        // Rows known from before are the last good listing; the pages of a listing that then fails are not.
        const bool known = has_known_entries(*files_db_, key);
        std::string why;
        bool by_bound = false;
        const bool root = key.empty() || key == "/";
        if (pull_task(key, true, &why, &by_bound) == 0) {
            files_db_->set_last_poll(key);  // listed whole
            if (root) root_failed_ = false;
            return 0;
        }
        const std::string shown = (root ? std::string("/") : key) + (why.empty() ? "" : ": " + why);
        // Rows known from before are the last good listing; with none, an empty folder would be a lie: an
        // error, and the next request lists the folder again.
        if (known) {
            // Shown as they are for the window of a listing; the next look after it lists the folder again.
            pull_times_.put(key, now());
            tell_ui("CORVIMOUNT_STATUS:Cannot refresh " + shown);
            return 0;
        }
        if (root) root_failed_ = true;
        forget_failed_listing(key);
        if (by_bound) {
            std::lock_guard lock(bounded_mutex_);
            bound_failures_.insert(key);
        }
        tell_ui("CORVIMOUNT_STATUS:Cannot list " + shown);
        return -EIO;
    }
    if (row.object.last_poll != 0) {
        std::lock_guard lock(pending_mutex_);
        pending_pull_path_ = key.empty() ? "/" : key;
        pending_pull_time_ = t;
    }
    // last_poll 0 with a dirty mark: a folder made here and not yet on the service; nothing to pull.
    return 0;
}

void Repo::forget_failed_listing(const std::string& key) {
    std::lock_guard lock(files_db_->files_mutex);
    // The pages the failed listing stored are no listing either (changes made here meanwhile stay).
    files_db_->remove_subtree(key, "FILES", true);
    FileLookup again = files_db_->get(key);
    if (again.found && again.object.last_poll != 0) {
        again.object.last_poll = 0;
        files_db_->put(key, again.object, true).ok_or_log(key, "Listing");
    }
}

bool Repo::retry_behind(const std::string& key) {
    {
        std::lock_guard lock(bounded_mutex_);
        if (!bound_failures_.count(key)) return false;
        if (!retrying_.insert(key).second) return true;  // one runs already
    }
    auto retry = [this, key] {
        std::string why;
        bool by_bound = false;
        const int result = pull_task(key, true, &why, &by_bound);
        if (result == 0)
            files_db_->set_last_poll(key);
        else
            forget_failed_listing(key);
        {
            std::lock_guard lock(bounded_mutex_);
            retrying_.erase(key);
            if (result == 0 || !by_bound) bound_failures_.erase(key);
        }
        if (result == 0) {
            if (key.empty()) root_failed_ = false;
            std::lock_guard lock(changed_mutex_);
            changed_paths_.push_back(key);
        }
    };
    try {
        background_->enqueue(retry);
    } catch (const std::exception& e) {
        LOG_HTTP(WARNING) << "Listing of '" << key << "' not tried again: " << e.what();
        std::lock_guard lock(bounded_mutex_);
        retrying_.erase(key);
    }
    return true;
}

int Repo::pull_task(const std::string& key, bool force, std::string* why, bool* by_bound) {
    pull_times_.put(key, -1);
    int result = real_pull(key, force, why, by_bound);
    const int64_t t = now();
    pull_times_.put(key, result != 0 ? 0 : (key.empty() ? t + 10 : t));
    return result;
}

void Repo::tell_ui(const std::string& line) const {
    if (options_.tell_ui) {
        options_.tell_ui(line);
        return;
    }
    if (Nativity* ui = ui_channel.load()) ui->tell_ui(line);
}

void Repo::background_pull(const std::string& key) {
    // A refresh that fails keeps the last listing; the user hears that it may be old.
    std::string why;
    if (pull_task(key, false, &why) < 0)
        tell_ui("CORVIMOUNT_STATUS:Cannot refresh " + (key.empty() ? std::string("/") : key) +
                (why.empty() ? "" : ": " + why));
    std::lock_guard lock(changed_mutex_);
    changed_paths_.push_back(key);
}

int Repo::real_pull(const std::string& path, bool force, std::string* why, bool* by_bound,
                    bool even_offline) {
    Connection* conn = connection_.load();
    if (!conn) return -1;
    FileLookup row = files_db_->get_with_parent(path);
    const std::string id = row.found ? row.object.id : std::string();
    // One bound of time for every attempt together: a caller (start-up among them) never waits longer.
    ListingScope bounds(path, options_.listing_limits);
    std::string last_cause;
    auto failed = [why](const std::string& text) {
        if (why) *why = text;
    };
    for (uint32_t attempt = 0; attempt < 4; ++attempt) {
        try {
            if (online.load() == 0 && !(even_offline && attempt == 0)) {
                failed("offline");
                return -1;
            }
            if (bounds.check_time()) {
                // Out of time after failed tries: the last try's cause says more than the time does.
                failed(bounds.why() + (last_cause.empty() ? "" : " (last try: " + last_cause + ")"));
                if (by_bound) *by_bound = true;
                return -1;
            }
            bounds.new_attempt();
            // Below a folder whose rename is not sent yet (or at it), the service has the entries at the
            // old path. A refresh there has nothing to ask: the rows moved with the folder are what the
            // service will show once the rename is sent. A folder never listed is listed at the old path.
            const std::string at = files_db_->service_folder(path);
            if (!force && at != path) return 0;
            // Nor has a refresh of a folder deleted here since it was asked for.
            if (!force && !path.empty() && path != "/") {
                FileLookup here = files_db_->get(path);
                if (!here.found || here.object.deleted) return 0;
            }
            conn->sleep_for_rate();
            FilesDB::ListingStamp stamp(*files_db_);
            // Each page is stored as it comes; the rows of entries the listing no longer shows go only once
            // the whole listing came (a try that fails keeps them).
            FilesDB::PagedListing applied(*files_db_, path, stamp.value(), at);
            size_t total = 0;
            std::optional<ConnectionResult> over;
            bool held = false;  // the folder's rows stay as they are: the rest of the listing is not needed
            auto sink = [&](std::vector<RepoObject>& page) {
                total += page.size();
                if ((over = bounds.set_entries(total))) return false;
                drop_long_names(path, page);
                held = !applied.add(page);
                return !held;
            };
            ConnectionResult result = conn->list_entries_pages(at, id, sink);
            // The folder's rename is under way: a service that renames entry by entry (an object store
            // copies each one, then deletes the old ones) holds some at the new path already, and the old
            // path may show only what is left. The new path's entries are listed too, so that the folder
            // shows every entry either path holds.
            if (result.ok() && !held && !over && at != path && conn->uses_ids.load() == 0 &&
                files_db_->rename_under_way(path)) {
                ConnectionResult at_new = conn->list_entries_pages(path, std::string(), sink);
                if (!at_new.ok() && at_new.code != ConnectionResult::NOT_FOUND) result = at_new;
            }
            if (over) result = *over;
            if (held) result = ConnectionResultSuccess();
            if (result.ok()) {
                conn->reset_sleep();
                if (!held) applied.finish();
            }
            // A file of another version is read anew, also where its pages are cached for programs (the
            // pages a failed try stored count too).
            for (const std::string& file : files_db_->take_new_versions())
                notify_item_changed(mount_path_ + file);
            if (result.ok()) return 0;
            last_cause = bounds.passed() ? bounds.why() : result.describe();
            failed(last_cause);
            if (result.code == ConnectionResult::RATE_LIMITED && !force) {
                LOG_HTTP(INFO) << "pull of " << path << " rate limited: left for later";
                return 1;
            }
            if (bounds.passed()) {  // another try would pass the same bound
                if (by_bound) *by_bound = true;
                return -1;
            }
            if (result.code == ConnectionResult::RATE_LIMITED)
                conn->backoff(attempt + 1);
            else if (conn->features().listing_retry_pause_ms > 0)
                options_.sleep(conn->features().listing_retry_pause_ms);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Repo::real_pull Real_pull exception: %s\n", e.what());
            failed(e.what());
        } catch (...) {
            std::fprintf(stderr, "Exception while pulling %s\n", path.c_str());
            failed("unknown exception");
        }
    }
    return -1;
}

void Repo::remember_in_view(const std::string& key) {
    std::lock_guard lock(view_mutex_);
    std::erase(in_view_, key);
    in_view_.push_front(key);
    if (in_view_.size() > kFoldersInView) in_view_.pop_back();
}

void Repo::start_reconnecting() {
    if (reconnector_) return;
    reconnector_ = std::make_unique<Reconnector>([this] { try_server(); }, [this] { refresh_in_view(); },
                                                 options_.reconnect);
}

void Repo::try_server() {
    pull_times_.put("", -1);
    std::string why;
    const int result = real_pull("", true, &why, nullptr, true);
    pull_times_.put("", result != 0 ? 0 : now() + 10);
    if (result != 0) {
        LOG_HTTP(INFO) << "Server still unreachable: " << why;
        return;
    }
    root_failed_ = false;
    std::lock_guard lock(changed_mutex_);
    changed_paths_.push_back("");
}

void Repo::refresh_in_view() {
    std::deque<std::string> folders;
    {
        std::lock_guard lock(view_mutex_);
        folders = in_view_;
    }
    for (const std::string& key : folders) {
        if (key.empty() || key == "/") continue;  // the root was listed by the try that found the server
        pull_times_.put(key, 0);
        try {
            background_->enqueue([this, key] { background_pull(key); });
        } catch (const std::exception& e) {
            LOG_HTTP(WARNING) << "Refresh of '" << key << "' not started: " << e.what();
        }
    }
}

void Repo::pull_trigger_thread() {
    while (!wait_or_stop(options_.trigger_tick)) {
        std::string key;
        {
            std::lock_guard lock(pending_mutex_);
            if (!pending_pull_path_.empty() && now() > pending_pull_time_ + 1) key.swap(pending_pull_path_);
        }
        if (key.empty()) continue;
        if (key == "/") key.clear();
        try {
            background_->enqueue([this, key] { background_pull(key); });
        } catch (const std::exception& e) {
            LOG_HTTP(WARNING) << "Background pull of '" << key << "' not started: " << e.what();
        }
    }
}

void Repo::notify_thread() {
    while (!wait_or_stop(options_.notify_tick)) {
        for (;;) {
            std::lock_guard lock(changed_mutex_);
            if (changed_paths_.empty()) break;
            std::string key = std::move(changed_paths_.front());
            changed_paths_.pop_front();
            notify_path(key);
        }
    }
}

void Repo::notify_path(const std::string& key) { notify_dir_changed(mount_path_ + key); }

std::string Repo::pending_pull_path() const {
    std::lock_guard lock(pending_mutex_);
    return pending_pull_path_;
}

std::optional<int64_t> Repo::pull_time(const std::string& key) const {
    auto lock = pull_times_.lock();
    if (!pull_times_.exists(key)) return std::nullopt;
    return pull_times_.get(key);
}

}  // namespace orvo
