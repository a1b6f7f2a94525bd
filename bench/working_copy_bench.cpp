// Benchmarks of the working copy, run by hand:
//   working_copy_bench [directory]
// 1. a cached 256 MiB file read through WorkingCopy::read_ in 128 KiB calls, against pread of the cache file
//    itself (both warm in the page cache; best of three);
// 2. readdir of a folder of 10,000 entries (opendir, readdir from offset 0, releasedir);
// 3. 2,000 files of 4 KiB made one by one (create, write, release).
// The directory defaults to a new one under /tmp.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/log.h"
#include "connections/connection.h"
#include "core/database/files_db.h"
#include "core/working_copy/working_copy.h"

// The in-memory backend of the core tests, compiled into this program: every file here is local, so it is
// never asked for content.
#include "../tests/core/memory_backend.cpp"  // NOLINT(bugprone-suspicious-include)

using namespace orvo;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int count_entries(void* buf, const char*, const fuse_stat*, int64_t) {
    ++*static_cast<int64_t*>(buf);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    init_logging(LogOutput::warnings_only);
    std::string dir = argc > 1 ? argv[1] : std::string();
    if (dir.empty()) {
        char tmpl[] = "/tmp/working_copy_bench.XXXXXX";
        if (!mkdtemp(tmpl)) return 1;
        dir = tmpl;
    }
    orvo::test::MemoryBackend conn;
    conn.cache_filesize = int64_t{1} << 40;
    conn.cache_size = int64_t{1} << 40;
    FilesDBOptions db_options;
    db_options.start_monitor = false;
    FilesDB db(dir + "/drive", dir + "/drive/", "/mnt", &conn, {}, db_options);
    WorkingCopyOptions wc_options;
    wc_options.tell_ui = [](const std::string&) {};
    WorkingCopy wc(dir + "/drive", u"", &db, {}, wc_options);
    wc.set_connection(&conn);

    // 1. a cached 256 MiB file
    constexpr int64_t kFile = int64_t{256} << 20;
    constexpr uint64_t kChunk = 128 * 1024;
    std::vector<char> buf(kChunk, 'x');
    fuse_file_info fi{};
    if (wc.create_("/big.bin", 0644, fi) != 0) return 1;
    for (int64_t off = 0; off < kFile; off += kChunk)
        if (wc.write_("/big.bin", buf.data(), kChunk, static_cast<uint64_t>(off), fi) !=
            static_cast<int>(kChunk))
            return 1;
    wc.release_("/big.bin", fi);
    RepoObject big = db.get("/big.bin").object;
    big.operation.clear();  // as after its upload: clean and complete in the cache
    big.dirty = 0;
    (void)db.put("/big.bin", big, true);
    std::string cache = db.full_cache_path(big.cache_file);
    double best_wc = 1e18, best_pread = 1e18;
    for (int round = 0; round < 3; ++round) {
        fuse_file_info rfi{};
        wc.open_("/big.bin", rfi);
        auto t = Clock::now();
        for (uint64_t off = 0; off < static_cast<uint64_t>(kFile); off += kChunk)
            if (wc.read_("/big.bin", buf.data(), kChunk, off, rfi) != static_cast<int>(kChunk)) return 1;
        best_wc = std::min(best_wc, ms_since(t));
        wc.release_("/big.bin", rfi);
        int fd = ::open(cache.c_str(), O_RDONLY);
        t = Clock::now();
        for (off_t off = 0; off < kFile; off += kChunk)
            if (::pread(fd, buf.data(), kChunk, off) != static_cast<ssize_t>(kChunk)) return 1;
        best_pread = std::min(best_pread, ms_since(t));
        ::close(fd);
    }
    const double mib = static_cast<double>(kFile) / (1 << 20);
    std::printf(
        "cached 256 MiB read, 128 KiB calls: read_ %.1f ms (%.0f MiB/s), pread %.1f ms (%.0f MiB/s): "
        "%.0f%%\n",
        best_wc, mib / best_wc * 1e3, best_pread, mib / best_pread * 1e3, best_pread / best_wc * 100);

    // 2. readdir of 10,000 entries
    FilesDB::Listing listing;
    for (int i = 0; i < 10000; ++i) {
        RepoObject e;
        e.name = "entry" + std::to_string(i) + ".txt";
        e.id = "id" + std::to_string(i);
        e.size = i;
        e.mtime = 1'600'000'000;
        e.permissions = 0755;
        listing.push_back(e);
    }
    RepoObject folder;
    folder.isdir = 1;
    folder.permissions = 0755;
    folder.id = "folder";
    (void)db.put("/Big", folder, true);
    db.put_listing("/Big", listing);
    double best_dir = 1e18;
    int64_t entries = 0;
    for (int round = 0; round < 3; ++round) {
        auto t = Clock::now();
        fuse_file_info dfi{};
        wc.opendir_("/Big", dfi);
        entries = 0;
        wc.readdir_("/Big", &entries, count_entries, 0, dfi);
        wc.releasedir_("/Big", dfi);
        best_dir = std::min(best_dir, ms_since(t));
    }
    std::printf("readdir of 10,000 entries: %.1f ms (%lld entries with . and ..)\n", best_dir,
                static_cast<long long>(entries));

    // 3. 2,000 files of 4 KiB
    std::vector<char> page(4096, 'p');
    auto t = Clock::now();
    for (int i = 0; i < 2000; ++i) {
        std::string path = "/Big/new" + std::to_string(i);
        fuse_file_info cfi{};
        if (wc.create_(path, 0644, cfi) != 0) return 1;
        if (wc.write_(path, page.data(), page.size(), 0, cfi) != 4096) return 1;
        wc.release_(path, cfi);
    }
    double made = ms_since(t);
    std::printf("2,000 create+write 4 KiB+release: %.1f ms (%.0f files/s)\n", made, 2000 / made * 1e3);
    if (argc <= 1) std::filesystem::remove_all(dir);
    return 0;
}
