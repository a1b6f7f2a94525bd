// Benchmark of a WebDAV drive through the operation table against the loopback Apache of
// tests/servers/apache_dav.start.sh (run by hand as a user who can write the server's data folder, with the
// variables of $ORVO_TEST_TMP/servers.env exported):
//   1. cold sequential read of a 256 MiB file through the table (open, 128 KiB reads, release), against
//      `curl -o /dev/null` of the same URL;
//   2. cold listing of a folder of 2,000 entries through the table (opendir + readdir, which pulls it), and
//      the backend's PROPFIND and parse alone;
//   3. 2,000 files of 4 KiB written through the table and uploaded by the queue, until the queue is empty.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/drives_store.h"
#include "common/log.h"
#include "connections/webdav/webdav_connection.h"
#include "core/fuse_ops.h"
#include "core/orvo.h"

using namespace orvo;
using Clock = std::chrono::steady_clock;

namespace {

// An unset variable and an empty one are treated alike: both end the program with exit code 2, so
// callers get a non-empty string and need no check of their own.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) {
        std::fprintf(stderr,
                     "%s is not set: start tests/servers/apache_dav.start.sh and export servers.env\n", name);
        std::exit(2);
    }
    return v;
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Writes whole 1 MiB chunks until at least size bytes are out, so a size that is no multiple of 1
// MiB is rounded up. The 256 MiB asked for below is exactly 256 passes of the same chunk.
void make_file(const std::string& path, int64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    // The product is taken before the shift and the cast keeps the low byte, which varies the
    // content cheaply: i = 1 gives 7919 >> 5 = 247, and i = 2 gives 494, kept as 238.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7919 >> 5);
    for (int64_t done = 0; done < size; done += static_cast<int64_t>(chunk.size()))
        out.write(chunk.data(), chunk.size());
}

// Files made here must be readable and removable by the server's own user.
void hand_to_server(const std::string& path) {
    // The owner of the data folder is taken as the server's user. If the folder cannot be read,
    // ownership stays as it was.
    struct stat st {};
    if (::stat(env("ORVO_DAV_APACHE_DATA").c_str(), &st) == 0) {
        std::error_code ec;
        // The first refused chown ends the walk, since a user without the right to give files away
        // would be refused for the others too.
        for (auto& e : std::filesystem::recursive_directory_iterator(path, ec))
            if (::chown(e.path().c_str(), st.st_uid, st.st_gid) != 0) break;
        // The walk yields only what lies below path, so the folder itself needs its own call.
        if (::chown(path.c_str(), st.st_uid, st.st_gid) != 0) return;
    }
}

// The queue counts as empty only when no row is dirty and queue_active is zero. One dirty row is
// enough to answer false without looking at the counter.
bool settled(Orvo& o) {
    for (const auto& [path, row] : o.files_db->snapshot())
        if (row.dirty > 0) return false;
    return o.files_db->queue_active.load() == 0;
}

// A failed create returns its error at once, with no release, because no handle was opened.
// Otherwise the result is that of release.
int write_file(const std::string& path, const std::string& content) {
    fuse_file_info fi{};
    fi.flags = 2;
    if (int r = orvo_operations.create(path.c_str(), 0644, &fi)) return r;
    orvo_operations.write(path.c_str(), content.data(), content.size(), 0, &fi);
    return orvo_operations.release(path.c_str(), &fi);
}

}  // namespace

int main() {
    init_logging(LogOutput::warnings_only);
    const std::string url = env("ORVO_DAV_APACHE_URL");
    const std::string user = env("ORVO_DAV_USER"), pass = env("ORVO_DAV_PASS");
    // The process id keeps the folders of two runs at the same time apart, on the server and in
    // the local temporary directory.
    const std::string root_name = "bench-" + std::to_string(getpid());
    // The same folder is reached in two ways: here as a path on disk, to prepare and count files,
    // and through the drive as /basic/ plus root_name under the server's URL.
    const std::string remote = env("ORVO_DAV_APACHE_DATA") + "/" + root_name;
    const std::string local =
        std::filesystem::temp_directory_path().string() + "/orvo-webdav-bench-" + std::to_string(getpid());
    constexpr int64_t kBig = 256ll << 20;
    std::filesystem::create_directories(remote + "/list");
    std::filesystem::create_directories(remote + "/up");
    std::filesystem::create_directories(local);
    make_file(remote + "/big.bin", kBig);
    for (int i = 0; i < 2000; ++i) std::ofstream(remote + "/list/entry " + std::to_string(i) + ".txt") << i;
    // This has to follow the creation of the files, as it changes only what exists already. It
    // also covers the empty "up" folder, into which the server must write the uploads.
    hand_to_server(remote);

    // The password goes into this file only. The settings given to the drive below carry the same
    // id and the path of this file instead.
    const std::string favorites = local + "/favorites.json";
    nlohmann::json entry = {{"name", "bench"},
                            {"id", "bench"},
                            {"type", "webdav"},
                            {"host", url},
                            {"username", user},
                            {"password", pass},
                            {"remotePath", "/basic/" + root_name}};
    write_drives_file(favorites, nlohmann::json::array({entry}));
    OrvoOptions options;
    options.data_root = local + "/data";
    options.start_worker_now = true;
    FILE* ui_in = std::fopen("/dev/null", "r");
    FILE* ui_out = std::fopen("/dev/null", "w");
    options.ui_input = ui_in;
    options.ui_output = ui_out;
    Orvo o(options);
    o.settings = {{"type", "webdav"},
                  {"id", "bench"},
                  {"host", url},
                  {"username", user},
                  {"remotePath", "/basic/" + root_name},
                  {"favoritesFile", favorites}};
    if (o.init() != 0) {
        std::fprintf(stderr, "the drive did not start\n");
        std::exit(1);
    }
    // The table's functions take no drive argument, so the drive has to be installed before the
    // first call through orvo_operations.
    install_fuse_operations(&o);

    // 1. cold sequential read
    {
        fuse_stat st{};
        // Asked before the clock starts, so that looking up the path is not counted as reading.
        orvo_operations.getattr("/big.bin", &st);
        fuse_file_info fi{};
        const auto t0 = Clock::now();
        orvo_operations.open("/big.bin", &fi);
        std::string buf(128 << 10, '\0');
        int64_t total = 0;
        // The running total is also the next offset, so a short read simply continues where it
        // stopped. Full reads make 2,048 calls for 256 MiB, then one that returns 0; an error ends
        // the loop too, which the printed byte count reveals.
        for (;;) {
            int n = orvo_operations.read("/big.bin", buf.data(), buf.size(), total, &fi);
            if (n <= 0) break;
            total += n;
        }
        orvo_operations.release("/big.bin", &fi);
        const double table_s = seconds_since(t0);
        const std::string cmd = "curl -s -o /dev/null --basic -u '" + user + ":" + pass + "' '" + url +
                                "/basic/" + root_name + "/big.bin'";
        const auto t1 = Clock::now();
        const int rc = std::system(cmd.c_str());
        const double curl_s = seconds_since(t1);
        std::printf(
            "read 256 MiB cold through the table: %.2f s (%.0f MiB/s, %lld bytes); curl: %.2f s (%.0f MiB/s, "
            "rc %d)\n",
            table_s, 256 / table_s, static_cast<long long>(total), curl_s, 256 / curl_s, rc);
    }

    // 2. cold listing of 2,000 entries
    {
        fuse_file_info fi{};
        int count = 0;
        // The counter travels through the buf pointer, as a lambda used as a plain callback cannot
        // capture. Returning 0 tells readdir to go on with the next name.
        auto filler = [](void* buf, const char*, const fuse_stat*, int64_t) {
            ++*static_cast<int*>(buf);
            return 0;
        };
        const auto t0 = Clock::now();
        orvo_operations.opendir("/list", &fi);
        orvo_operations.readdir("/list", &count, filler, 0, &fi);
        orvo_operations.releasedir("/list", &fi);
        const double table_s = seconds_since(t0);
        std::vector<RepoObject> entries;
        const auto t1 = Clock::now();
        // Calls the connection directly, so the listing the table has just pulled plays no part in
        // this time.
        o.connection->listdir("/list", "", entries);
        const double backend_s = seconds_since(t1);
        std::printf(
            "list 2,000 entries cold through the table: %.3f s (%d names); PROPFIND + parse alone: %.3f s "
            "(%zu)\n",
            table_s, count, backend_s, entries.size());
    }

    // 3. 2,000 uploads of 4 KiB through the queue
    {
        const std::string content(4096, 'u');
        fuse_stat st{};
        orvo_operations.getattr("/up", &st);
        const auto t0 = Clock::now();
        for (int i = 0; i < 2000; ++i) write_file("/up/f" + std::to_string(i) + ".bin", content);
        // Taken before the wait: this is what the writing program itself would notice, while
        // total_s, from the same start, also covers the uploads still queued.
        const double written_s = seconds_since(t0);
        while (!settled(o)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The wait polls every 20 ms, so the total can run over by about that much.
        const double total_s = seconds_since(t0);
        int on_server = 0;
        // Counted on the server's disk, not from the drive's own records: only complete files of
        // 4,096 bytes whose names start with f. It runs before the direct uploads add their files
        // to the same folder.
        for (auto& e : std::filesystem::directory_iterator(remote + "/up"))
            on_server += e.file_size() == 4096 && e.path().filename().string()[0] == 'f';
        // The backend alone, for comparison: the same PUTs one after another.
        const std::string tmp = local + "/put.bin";
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before fopen reads it.
        std::ofstream(tmp) << content;
        FILE* f = std::fopen(tmp.c_str(), "r");
        const auto t1 = Clock::now();
        int ok = 0;
        for (int i = 0; i < 2000; ++i) {
            std::shared_ptr<CacheFD> fd = CacheFD::create();
            fd->set_fd(::fileno(f));
            fd->set_size(4096);
            std::atomic<bool> cancel{false};
            ok += o.connection->upload("/up/direct" + std::to_string(i) + ".bin", "", "", fd, &cancel).ok();
        }
        const double direct_s = seconds_since(t1);
        std::fclose(f);
        std::printf(
            "upload 2,000 x 4 KiB with the backend alone, one after another: %.2f s, %.0f files/s (%d ok)\n",
            direct_s, 2000 / direct_s, ok);
        std::printf(
            "upload 2,000 x 4 KiB through the queue: %.2f s in all (writes %.2f s), %.0f files/s; %d on the "
            "server\n",
            total_s, written_s, 2000 / total_s, on_server);
    }

    // The drive is stopped first, because it was given both streams and keeps its data below the
    // local folder removed afterwards.
    o.shutdown();
    std::fclose(ui_in);
    std::fclose(ui_out);
    std::error_code ec;
    std::filesystem::remove_all(remote, ec);
    std::filesystem::remove_all(local, ec);
    return 0;
}
