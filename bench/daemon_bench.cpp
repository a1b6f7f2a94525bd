// Benchmarks of the daemon object and its queue, run by hand:
//   1. start-up (Orvo::init) to the first answered getattr, with a metadata database of 100,000 entries;
//   2. throughput of the operation queue uploading 2,000 small files, written through the operation table,
//      to a backend that takes 5 ms per call.
// The backend is an in-memory one of this file with a fixed delay per call. Usage: daemon_bench [dir]
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "connections/connection.h"
#include "connections/registry.h"
#include "core/database/files_db.h"
#include "core/fuse_ops.h"
#include "core/orvo.h"

namespace {

using namespace orvo;
using Clock = std::chrono::steady_clock;

// Drives an Orvo object by calling its operation table directly, with SlowBackend as the remote
// store. main registers the drive type once; each benchmark then builds an Orvo whose settings
// name that type, calls init and installs the table before using it. The factory leaves a pointer
// to the newest backend in last_backend, which is how queue_bench sees from outside how many
// uploads have arrived. After each measurement the object is shut down and orvo_instance cleared,
// since the object is a local about to be destroyed.
double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Stores uploads by path; every call takes delay_ms first. Counts the calls running at once.
class SlowBackend : public Connection {
  public:
    explicit SlowBackend(int delay_ms) : delay_ms_(delay_ms) {}
    void ensure_authorization() override { authorized = 1; }
    std::string root_id() override { return ""; }
    // Leaves the output vector untouched and reports success, so each folder reads as existing and
    // empty.
    ConnectionResult listdir(std::string, std::string, std::vector<RepoObject>&) override {
        Call c(*this);
        return ConnectionResultSuccess();
    }
    ConnectionResult download(std::string, std::string, char*, uint64_t, uint64_t, uint64_t,
                              int32_t*) override {
        return unsupported();
    }
    void close(std::string) override {}
    // Folders are answered but not kept in files_, so stored() counts uploaded files alone and
    // queue_bench can wait for an exact number.
    ConnectionResult mkdir(std::string name, std::string parent, int32_t) override {
        Call c(*this);
        RepoObject r;
        r.name = name;
        r.isdir = 1;
        r.id = parent + "/" + name;
        return ConnectionResult(r);
    }
    // The delay runs in Call, before mutex_ is taken, so uploads made at the same time overlap in
    // full and the lock covers little more than the map insert. A second upload of the same path
    // replaces the first and does not raise stored().
    ConnectionResult upload(std::string path, std::string, std::string, std::shared_ptr<CacheFD> fd,
                            std::atomic<bool>*) override {
        Call c(*this);
        std::string data(static_cast<size_t>(fd->get_size()), '\0');
        fd->pread(data.data(), data.size(), 0);
        std::lock_guard lock(mutex_);
        files_[path] = data;
        RepoObject r;
        r.id = "id:" + path;
        r.size = static_cast<int64_t>(data.size());
        return ConnectionResult(r);
    }
    ConnectionResult rename(std::string, std::string, std::string, std::string, std::string, bool) override {
        return unsupported();
    }
    ConnectionResult remove(std::string, std::string, bool) override { return unsupported(); }
    std::pair<int64_t, int64_t> quota() override { return {-1, -1}; }
    size_t stored() {
        std::lock_guard lock(mutex_);
        return files_.size();
    }
    int max_at_once() const { return max_at_once_.load(); }

  private:
    // Lives as long as the backend method that declares it first: the constructor counts the call
    // in and sleeps, the destructor counts it out on return. The sleep comes after the count, so
    // calls that overlap during the delay are seen as running at once.
    struct Call {
        explicit Call(SlowBackend& b) : b_(b) {
            int now = ++b_.at_once_;
            int seen = b_.max_at_once_.load();
            // Raises the maximum without a lock. A failed exchange reloads seen, so the test is
            // made again with the newer value: with now 3 and seen 2, if another thread has just
            // stored 4, the exchange fails, seen becomes 4 and the loop ends with 4 kept.
            while (now > seen && !b_.max_at_once_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(b_.delay_ms_));
        }
        ~Call() { --b_.at_once_; }
        SlowBackend& b_;
    };
    int delay_ms_;
    std::atomic<int> at_once_{0};
    std::atomic<int> max_at_once_{0};
    std::mutex mutex_;  // guards files_
    std::map<std::string, std::string> files_;
};

// Does not own the backend: the unique_ptr returned by the factory does. Each new connection
// overwrites it, so use it only while the Orvo that holds that backend is alive.
SlowBackend* last_backend = nullptr;

// Links two names: the settings' type "benchslow" selects the preset, and the preset's backend
// string selects the factory. Both must be registered before an Orvo with that type is
// initialised.
void register_bench_type() {
    register_backend("BenchSlowBackend", [](const BackendContext&) {
        auto b = std::make_unique<SlowBackend>(5);
        last_backend = b.get();
        return std::unique_ptr<Connection>(std::move(b));
    });
    DrivePreset p;
    p.type = "benchslow";
    p.backend = "BenchSlowBackend";
    register_drive_type(p);
}

OrvoOptions bench_options(const std::string& root) {
    OrvoOptions o;
    o.data_root = root;
    o.files_db.start_monitor = false;
    o.start_worker_now = true;  // the start-up's fixed 2 s pause before the worker is left out
    return o;
}

void startup_bench(const std::string& root) {
    // The folder name pairs with the type "benchslow" and id "big" in the settings below; change
    // them together, or the runs will not use the table filled here.
    const std::string data_dir = root + "/benchslow-big";
    {
        // The inner block destroys this FilesDB before the first Orvo starts on the same
        // directory.
        FilesDBOptions o;
        o.start_monitor = false;
        FilesDB db(data_dir, data_dir + "/", "/mnt", nullptr, {}, o);
        for (int folder = 0; folder < 100; ++folder) {
            RepoObject f;
            f.name = "folder" + std::to_string(folder);
            f.id = "f" + std::to_string(folder);
            f.isdir = 1;
            f.permissions = 0755;
            (void)db.put("/" + f.name, f, true);
            FilesDB::Listing listing;
            for (int i = 0; i < 1000; ++i) {
                RepoObject r;
                r.name = "file" + std::to_string(i) + ".txt";
                r.id = f.id + "-" + std::to_string(i);
                // Gives file999.txt the size 1999, which is what the getattr of
                // /folder42/file999.txt should print beside the result 0. Other numbers mean the
                // timing is not that of a found entry.
                r.size = 1000 + i;
                r.mtime = 1'600'000'000;
                r.permissions = 0755;
                listing.push_back(r);
            }
            db.put_listing("/" + f.name, std::move(listing));
        }
    }
    for (int run = 0; run < 3; ++run) {
        // Both times run from here, so they include building the Orvo, and the getattr figure
        // contains the init figure. The three runs share one database and are printed separately,
        // as later ones may gain from files already cached by the system.
        auto t0 = Clock::now();
        Orvo orvo(bench_options(root));
        // No sign-in and no first pull: this backend's root is empty and would empty the table.
        orvo.settings = {{"type", "benchslow"}, {"id", "big"}, {"deferAuthorization", ""}};
        if (orvo.init() != 0) {
            std::fprintf(stderr, "the drive did not start\n");
            std::exit(1);
        }
        double init_ms = ms_since(t0);
        install_fuse_operations(&orvo);
        fuse_stat st{};
        int r = orvo_operations.getattr("/folder42/file999.txt", &st);
        double first_ms = ms_since(t0);
        std::printf(
            "start-up with 100,000 entries: init %.1f ms, first getattr answered (%d, size %lld) at %.1f "
            "ms\n",
            init_ms, r, static_cast<long long>(st.size), first_ms);
        orvo.shutdown();
        orvo_instance = nullptr;
    }
}

void queue_bench(const std::string& root) {
    Orvo orvo(bench_options(root));
    // Another id than in the start-up benchmark, so its 100,000 entries play no part here.
    // Authorization is not deferred this time.
    orvo.settings = {{"type", "benchslow"}, {"id", "queue"}};
    if (orvo.init() != 0) {
        std::fprintf(stderr, "the drive did not start\n");
        std::exit(1);
    }
    install_fuse_operations(&orvo);
    // 20 folders of 100 files make the 2,000 that is written out in the printed text and in the
    // rate below; change all of them together.
    const int kFolders = 20, kFiles = 100;
    auto t0 = Clock::now();
    for (int d = 0; d < kFolders; ++d) {
        std::string folder = "/d" + std::to_string(d);
        orvo_operations.mkdir(folder.c_str(), 0755);
        for (int i = 0; i < kFiles; ++i) {
            std::string path = folder + "/f" + std::to_string(i) + ".txt";
            std::string content = "small file " + path;
            // Carries the open file's handle from create to write and release, so each file starts
            // with a fresh, zeroed one.
            fuse_file_info fi{};
            orvo_operations.create(path.c_str(), 0644, &fi);
            orvo_operations.write(path.c_str(), content.data(), content.size(), 0, &fi);
            orvo_operations.release(path.c_str(), &fi);
        }
    }
    double write_ms = ms_since(t0);
    // Counts from the end of the last release, not from the first upload. The printed rate
    // therefore includes the quiet time: an upload_ms of 12,000 gives 2000 / 12 = 166.7 files/s.
    auto t1 = Clock::now();
    // Ends when 2,000 different paths have arrived. With 5 ms per call, uploads made one at a time
    // need at least 10 s, so the 20 ms between polls hardly shows in the result.
    while (last_backend->stored() < static_cast<size_t>(kFolders * kFiles))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    double upload_ms = ms_since(t1);
    std::printf(
        "queue: 2,000 files written through the table in %.0f ms; uploaded %.0f ms later (the 2 s quiet time "
        "included): %.1f files/s, at most %d backend call(s) at once\n",
        write_ms, upload_ms, 2000.0 / (upload_ms / 1000.0), last_backend->max_at_once());
    orvo.shutdown();
    orvo_instance = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    init_logging(LogOutput::warnings_only);
    std::string root = argc > 1 ? argv[1] : "/tmp/orvo-daemon-bench";
    // The directory given on the command line is deleted with everything in it, here and again at
    // the end, so it must be one that holds nothing else. Starting empty also keeps rows of an
    // earlier run out of the figures.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    register_bench_type();
    startup_bench(root);
    queue_bench(root);
    std::filesystem::remove_all(root);
    return 0;
}
