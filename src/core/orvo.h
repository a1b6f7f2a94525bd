// Orvo: the daemon object. One per process: it holds the drive settings and the drive's long-lived parts
// (FilesDB, Repo, the backend Connection, the UI channel, WorkingCopy), brings them up in a fixed order in
// init(), and answers the operation table's requests (fuse_ops.h) through the working copy.
//
// Error contract: init() throws StartupError, with a message for the user, for every condition the drive
// cannot start from (a data directory that cannot be used or a drive id that would leave it, a database that
// cannot be opened, an unknown drive type or one this build has no backend for, a failed authorisation, a
// remote root that does not exist); the program entry prints it and ends with a non-zero status. The wrappers
// return what the working copy returns: 0 or a byte count, or a negative errno value.
//
// Threads: init() runs once on the main thread before any request; the wrappers run on the mount's worker
// threads, several at a time. last_listing_time and connected_announced are atomics; the component pointers
// are written only by init().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/fuse_types.h"
#include "core/database/files_db.h"
#include "core/listing/repo.h"
#include "core/working_copy/working_copy.h"

namespace orvo {

class Connection;
class Nativity;

class StartupError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The folder that holds every drive's data directory: ORVO_DATA_DIR when set and not empty, else
// "$XDG_DATA_HOME/Corvimount" or "$HOME/.local/share/Corvimount" (the account's local application data).
inline constexpr const char* kDataDirVariable = "ORVO_DATA_DIR";
std::string data_root();
// Whether a drive type or id can name a data directory: not empty, no '/', no NUL, not "." or "..", and no
// ".." anywhere.
bool safe_path_word(const std::string& word);

// Things tests replace; the defaults are the daemon's.
struct OrvoOptions {
    std::string data_root;         // "" : data_root()
    std::function<int64_t()> now;  // seconds since 1970
    FilesDBOptions files_db;
    QueueOptions queue;
    WorkingCopyOptions working_copy;
    RepoOptions repo;
    // The UI channel's streams (not owned); null: standard input and output.
    FILE* ui_input = nullptr;
    FILE* ui_output = nullptr;
    // Start the operation worker at once instead of 2 s after start-up; or not at all (the test starts it).
    bool start_worker_now = false;
    bool start_no_worker = false;
    // How long after start-up the operation worker starts.
    std::chrono::milliseconds worker_start_pause{2000};
    // Called with the backend after its setup, before its first authorisation (tests point its browser
    // sign-in at themselves).
    std::function<void(Connection&)> prepare_connection;
};

class Orvo {
  public:
    explicit Orvo(OrvoOptions options = {});
    ~Orvo();
    Orvo(const Orvo&) = delete;
    Orvo& operator=(const Orvo&) = delete;

    // Turns the key=value words of options into settings (a later key wins); each word is echoed to
    // standard error with its secret values masked.
    void parse_options();
    // Brings the drive up; 0, or throws StartupError.
    [[nodiscard]] int init();
    // Writes every pending row to the database (before the process ends).
    void persist();
    // Lets the worker and the threads of the parts end (tests; the daemon ends with them alive).
    void shutdown();

    // ---- wrappers of the operation table
    int getattr(const std::string& path, fuse_stat& st);
    int mkdir(const std::string& path, uint16_t mode);
    int readdir(const std::string& path, void* buf, fuse_fill_dir_t filler, int64_t offset,
                fuse_file_info& fi);
    int opendir(const std::string& path, fuse_file_info& fi);
    int statfs(const std::string& path, fuse_statvfs& st);
    static int noop_op() { return 0; }

    // The parts (owned here; set by init()).
    WorkingCopy* working_copy = nullptr;
    Repo* repo = nullptr;
    Connection* connection = nullptr;
    std::atomic<int64_t> last_listing_time{0};
    FilesDB* files_db = nullptr;
    std::atomic<int32_t> connected_announced{0};
    // The changes the last run left queued, counted when the database was opened (before anything is sent).
    int32_t queued_at_start = 0;
    int32_t quillsync_mode = 0;
    std::vector<std::string> options;
    std::map<std::string, std::string> settings;
    std::string data_dir;  // set by init()

  private:
    int64_t now() const;
    void announce_connected();

    OrvoOptions options_;
    // Declared in the order they are made; destroyed in reverse by shutdown().
    std::unique_ptr<FilesDB> files_db_;
    std::unique_ptr<Repo> repo_;
    std::unique_ptr<Connection> connection_;
    std::unique_ptr<Nativity> nativity_;
    std::unique_ptr<WorkingCopy> working_copy_;
};

}  // namespace orvo
