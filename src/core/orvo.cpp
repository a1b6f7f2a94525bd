// Orvo: drive settings from the command-line words, the start-up of the drive's parts in their fixed order,
// and the wrappers of the operation table that add behaviour of their own (getattr, mkdir, readdir, opendir,
// statfs).
#include "core/orvo.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "common/helpers.h"
#include "common/log.h"
#include "common/nativity.h"
#include "common/thread_pool.h"
#include "connections/connection.h"
#include "connections/http/http_connection.h"  // online
#include "connections/registry.h"

namespace orvo {

// A variable set to the empty string counts as unset. With only HOME=/home/u the result is
// /home/u/.local/share/Corvimount, and with no home folder either it is
// /tmp/.local/share/Corvimount. Nothing is created here; init() makes the folder.
std::string data_root() {
    const char* dir = std::getenv(kDataDirVariable);
    if (dir && *dir) return dir;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg) return std::string(xdg) + "/Corvimount";
    const std::string home = home_dir();
    return (home.empty() ? std::string("/tmp") : home) + "/.local/share/Corvimount";
}

bool safe_path_word(const std::string& word) {
    // The test for ".." is a plain substring search, so a harmless-looking word such as "a..b" is
    // refused too.
    return !word.empty() && word.find('/') == std::string::npos && word.find('\0') == std::string::npos &&
           word.find("..") == std::string::npos && word != ".";
}

Orvo::Orvo(OrvoOptions options) : options_(std::move(options)) {
    // now() calls this without a test, and calling an empty std::function throws.
    if (!options_.now) options_.now = [] { return now_seconds(); };
}

// After an explicit shutdown() the second run finds the pointers already null and has nothing left
// to destroy.
Orvo::~Orvo() { shutdown(); }

int64_t Orvo::now() const { return options_.now(); }

void Orvo::parse_options() {
    for (const auto& word : options) {
        // The split is at the first '=', so a value may hold more of them: "remotePath=/a=b"
        // stores "/a=b" under remotePath. A word without '=' is skipped without an echo.
        auto eq = word.find('=');
        if (word.empty() || eq == std::string::npos) continue;
        settings[word.substr(0, eq)] = word.substr(eq + 1);
        std::cerr << mask_secrets(word) << "\n";
    }
}

int Orvo::init() {
    global_pool();

    const std::string type = settings.count("type") ? settings.at("type") : std::string();
    const std::string id = settings.count("id") ? settings.at("id") : std::string();
    if (!find_drive_preset(type)) {
        LOG_HTTP(ERROR) << "No connection type specified";
        throw StartupError(type.empty()
                               ? "No connection type specified"
                               : "No connection type specified: unknown drive type \"" + type + "\"");
    }
    // Both words become part of one folder name below, so they are checked before anything is
    // created. A missing id arrives here as an empty string and ends the start.
    if (!safe_path_word(type) || !safe_path_word(id))
        throw StartupError("The drive id \"" + id +
                           "\" cannot name a data folder (empty, or holding '/' or '..')");
    // The preset is known to exist since the check above, so the pointer can be followed.
    // create_backend is called without a database just for its error text, and an unsupported type
    // leaves no data folder behind.
    if (!backend_registered(find_drive_preset(type)->backend))
        throw StartupError(create_backend(type, nullptr).error);

    const std::string root = options_.data_root.empty() ? data_root() : options_.data_root;
    mkdir_p(root);
    data_dir = root + "/" + type + "-" + id;
    // EEXIST is the usual answer from the second start on. mkdir does not change the mode of a
    // folder that exists, which is why chmod follows.
    if (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw StartupError("Can't create the data folder " + data_dir + ": " + std::strerror(errno));
    // The drive's database and cached contents are its owner's alone, whatever the umask or an earlier
    // version left.
    if (::chmod(data_dir.c_str(), 0700) != 0)
        throw StartupError("Can't protect the data folder " + data_dir + ": " + std::strerror(errno));
    const std::u16string data_dir_wide = utf8_to_wide_path(data_dir);
    last_listing_time = now();
    curl_global_init(CURL_GLOBAL_ALL);

    const std::string mount_path = settings.count("mountPath") ? settings.at("mountPath") : std::string();
    const std::string cache_base = quillsync_mode ? mount_path : data_dir + "/";
    FilesDBOptions db_options = options_.files_db;
    // The channel is looked up at each call because the database is made before the Nativity
    // object. Lines sent while ui_channel is null are dropped.
    if (!db_options.tell_ui)
        db_options.tell_ui = [](const std::string& line) {
            if (Nativity* ui = ui_channel.load()) ui->tell_ui(line);
        };
    try {
        files_db_ =
            std::make_unique<FilesDB>(data_dir, cache_base, mount_path, nullptr, settings, db_options);
    } catch (const FilesDBError& e) {
        throw StartupError(e.what());
    }
    files_db = files_db_.get();
    files_db->set_queue_options(options_.queue);
    queued_at_start = files_db->queued_count();

    repo_ = std::make_unique<Repo>(data_dir, data_dir_wide, mount_path, files_db, options_.repo);
    repo = repo_.get();

    BackendChoice backend = create_backend(type, files_db);
    if (!backend.connection) {
        LOG_HTTP(ERROR) << backend.error;
        throw StartupError(backend.error);
    }
    connection_ = std::move(backend.connection);
    connection = connection_.get();
    // The backend is created with the database, so the database has to exist first and learns of
    // its connection only here.
    files_db->set_connection(connection);

    const std::string favorites =
        settings.count("favoritesFile") ? settings.at("favoritesFile") : std::string();
    std::cout << "creating nativity with FF: " << favorites << std::endl;
    // Both streams must be given; with just one of them the channel is made without either.
    if (options_.ui_input && options_.ui_output)
        nativity_ = std::make_unique<Nativity>(mount_path, id, files_db, favorites, options_.ui_input,
                                               options_.ui_output);
    else
        nativity_ = std::make_unique<Nativity>(mount_path, id, files_db, favorites);
    ui_channel = nativity_.get();

    working_copy_ =
        std::make_unique<WorkingCopy>(data_dir, data_dir_wide, files_db, settings, options_.working_copy);
    working_copy = working_copy_.get();

    connection->set_settings(settings);
    connection->set_data_dir(data_dir);
    try {
        // The settings and data folder are handed over before finish_setup, the remote root is set
        // after it, and authorisation comes last so that it sees all of them.
        connection->finish_setup();
        if (settings.count("remotePath") && !settings.at("remotePath").empty())
            connection->set_root(settings.at("remotePath"));
        if (options_.prepare_connection) options_.prepare_connection(*connection);
        // Only the presence of the key counts: "deferAuthorization=false" defers as well. The
        // first readdir then asks for the authorisation.
        if (!settings.count("deferAuthorization")) {
            connection->ensure_authorization();
            if (connection->authorized.load() == 0) {
                // A server that could not be reached at all says nothing about the credentials.
                if (online.load() == 0)
                    throw StartupError("The drive did not start: the server " +
                                       (settings.count("host") ? settings.at("host") : std::string()) +
                                       " cannot be reached");
                throw StartupError(
                    "The drive could not sign in to its service (credentials, certificate or "
                    "connection refused)");
            }
        }
    } catch (const StartupError&) {
        // StartupError is itself a std::exception, so without this handler the next one would wrap
        // its message in a second prefix.
        throw;
    } catch (const std::exception& e) {
        throw StartupError(std::string("The drive could not be set up: ") + e.what());
    }
    LOG_INFO_(INFO) << "Max cache filesize [bytes]: " << connection->max_cache_filesize();
    LOG_INFO_(INFO) << "Max cache size [bytes]: " << connection->max_cache_size();

    // The parts get the connection only once setup has succeeded, and before start_reconnecting
    // starts a thread that lists through it.
    working_copy->set_connection(connection);
    repo->set_working_copy(working_copy);
    repo->set_connection(connection);
    repo->start_reconnecting();
    connected_announced = 0;

    // start_worker_now wins when both switches are set.
    if (options_.start_worker_now)
        files_db->start_worker();
    else if (!options_.start_no_worker)
        working_copy->start_sync(options_.worker_start_pause);

    // The result is dropped on purpose of control flow: a root that cannot be listed does not stop
    // the start, and the next request for it asks again.
    if (!settings.count("deferAuthorization") && quillsync_mode == 0) repo->pull_if_stale("/");
    return 0;
}

void Orvo::persist() {
    if (files_db) files_db->persist_pending();
}

void Orvo::shutdown() {
    // The worker stops first because its handlers use the connection and the database. Repo holds
    // plain pointers to both and its destructor waits for running pulls, so it goes before them.
    // The checks for null let this run after an init() that threw halfway.
    if (files_db) files_db->stop_worker();
    // Cleared before the Nativity object is destroyed, so that later status lines find no channel;
    // a channel belonging to another object is left alone.
    if (ui_channel.load() == nativity_.get()) ui_channel = nullptr;
    working_copy_.reset();
    working_copy = nullptr;
    repo_.reset();
    repo = nullptr;
    nativity_.reset();
    if (files_db) files_db->set_connection(nullptr);
    files_db_.reset();
    files_db = nullptr;
    connection_.reset();
    connection = nullptr;
}

// ---- wrappers

int Orvo::getattr(const std::string& path, fuse_stat& st) {
    if (path == "/.Trashes") return -2;
    int result = working_copy->getattr_(path, st);
    // -2 is -ENOENT. The parent may not have been listed yet, so it is pulled and the lookup
    // repeated; the second lookup alone decides the result. For "/a/b" the parent is "/a", for
    // "/b" it is the empty string, meaning the root.
    if (result == -2) {
        auto slash = path.rfind('/');
        std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
        repo->pull_if_stale(parent.c_str());
        result = working_copy->getattr_(path, st);
    }
    // Only the reported time changes, nothing is stored. last_listing_time is shared by all
    // folders: after a listing at 100, a query at 103 keeps the real time (100 > 100 is false),
    // while one at 104 reports 104.
    if (result == 0 && (st.mode & kModeDir) && now() - 3 > last_listing_time.load()) st.mtime = now();
    return result;
}

int Orvo::mkdir(const std::string& path, uint16_t mode) {
    // The second test is by prefix, so everything below "/.TemporaryItems" is refused as well.
    if (path == "/.Trashes" || starts_with(path, "/.TemporaryItems")) return -1;
    return working_copy->mkdir_(path, mode);
}

int Orvo::readdir(const std::string& path, void* buf, fuse_fill_dir_t filler, int64_t offset,
                  fuse_file_info& fi) {
    // Calls with a later offset continue a listing already begun, so they neither authorise nor
    // pull again.
    if (offset == 0) {
        try {
            connection->ensure_authorization();
        } catch (const std::exception& e) {
            LOG_HTTP(WARNING) << "authorization before listing " << path << " failed: " << e.what();
        }
        int pulled = repo->pull_if_stale(path.c_str());
        // A result of -1 is only logged, and the working copy still answers from what is known.
        if (pulled != 0) std::cerr << "error pulling " << path << "\n";
        if (pulled == -EIO) return -EIO;  // never listed, and the service refused the listing
        if (path == "/" || path.empty()) announce_connected();  // the root shows what the service holds
    }
    // Stamped on every call, which holds back the replaced folder times in getattr for the next 3
    // seconds.
    last_listing_time = now();
    return working_copy->readdir_(path, buf, filler, offset, fi);
}

void Orvo::announce_connected() {
    // A drive whose root could not be listed is not connected: the UI keeps the status line that says why.
    if (repo && !repo->root_available()) return;
    int32_t expected = 0;
    // Several mount threads can arrive together; the exchange from 0 to 1 succeeds for one of
    // them, so the line is sent at most once per init().
    if (connected_announced.compare_exchange_strong(expected, 1))
        if (Nativity* ui = ui_channel.load()) ui->tell_ui("CORVIMOUNT_CONNECT_PROGRESS:drive_connected");
}

int Orvo::opendir(const std::string& path, fuse_file_info& fi) {
    int result = working_copy->opendir_(path, fi);
    announce_connected();
    return result;
}

int Orvo::statfs(const std::string& path, fuse_statvfs& st) {
    int result = working_copy->statfs_(path, st);
    announce_connected();
    return result;
}

}  // namespace orvo
