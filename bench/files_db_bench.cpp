// Benchmarks of the metadata database, run by hand:
//   files_db_bench [directory] [pragmas]
// 1. start-up load of a database of 100,000 entries, against a bare sqlite3 SELECT of the same table;
// 2. 10,000 lookups by path, against bare sqlite3 SELECTs by primary key;
// 3. a listing of 10,000 entries applied to a new folder, then applied again unchanged, and 200 listings of
//    one entry each in folders four levels down (the first lookup in a folder lists it);
// 4. 2,000 files created one by one as a copy does (create, write 4 KiB, flush the row, release);
// 5. those 2,000 files taken from the queue one by one among the 110,000 rows, each marked sent after its
//    pick as an upload does (the pick and the count of the rows left, as the worker makes them);
// 6. 60 picks of the idle queue a second apart, as the worker makes them when nothing is to be sent.
// The directory defaults to a new one under /tmp (use a real disk: flush costs are the point); pragmas
// replace the ones the daemon runs after opening the database.
// Measured apart: a folder of 2,000 files renamed through the mount spends 4.5-6.2 ms in FilesDB::rename_dir
// (uprobes). Its update statement alone, on the same schema with the same pragmas (SQLite 3.40.1), takes
// 2.9-3.1 ms and the commit 0.3-0.5 ms; without "or replace" the same, as a table without row ids 6.9-8.9 ms.
// Each moved row changes its key, the path.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/log.h"
#include "core/database/files_db.h"

using namespace orvo;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// CPU time of this thread in milliseconds: steadier than wall time on a busy machine.
double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string path_of(int i) { return "/dir" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".txt"; }

// The clock of the database: moved on past the quiet time before the picks.
std::atomic<int64_t> clock_ms{1'700'000'000'000};

FilesDBOptions options(const char* pragmas) {
    FilesDBOptions o;
    o.start_monitor = false;
    o.now_ms = [] { return clock_ms.load(); };
    if (pragmas) o.pragmas = pragmas;
    return o;
}

void fill(const std::string& db_path, int rows) {
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        db,
        "insert into FILES (path, size, mtime, isdir, dirty, id, last_poll, operation, cached_size, "
        "cache_file, permissions, sync_state, symlink, deleted, parent_id, etag) values "
        "(?, ?, 1700000000, 0, 0, ?, 0, '', 0, '', 493, 0, 0, 0, ?, ?)",
        -1, &st, nullptr);
    for (int i = 0; i < rows; ++i) {
        std::string p = path_of(i), id = "ID" + std::to_string(i), parent = "DIR" + std::to_string(i % 100);
        std::string etag = "\"etag-" + std::to_string(i) + "\"";
        sqlite3_bind_text(st, 1, p.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, i * 17);
        sqlite3_bind_text(st, 3, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 4, parent.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 5, etag.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// The bare reference: every row and every column read once, as a load must.
double bare_select(const std::string& db_path, double* cpu) {
    auto t = Clock::now();
    double c = cpu_ms();
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "select * from FILES", -1, &st, nullptr);
    size_t bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW)
        for (int c = 0; c < 16; ++c) bytes += static_cast<size_t>(sqlite3_column_bytes(st, c));
    sqlite3_finalize(st);
    sqlite3_close(db);
    if (bytes == 0) std::printf("(no rows)\n");
    *cpu = cpu_ms() - c;
    return ms_since(t);
}

double bare_lookups(const std::string& db_path, int n) {
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "select * from FILES where path = ?", -1, &st, nullptr);
    auto t = Clock::now();
    int found = 0;
    for (int i = 0; i < n; ++i) {
        std::string p = path_of((i * 7919) % 100000);
        sqlite3_bind_text(st, 1, p.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) ++found;
        sqlite3_reset(st);
    }
    double ms = ms_since(t);
    sqlite3_finalize(st);
    sqlite3_close(db);
    if (found != n) std::printf("(bare lookups found %d of %d)\n", found, n);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    init_logging(LogOutput::warnings_only);
    std::string base = argc > 1 ? argv[1] : "/tmp";
    const char* pragmas = argc > 2 ? argv[2] : nullptr;
    std::string dir = base + "/files_db_bench." + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    std::string db_path = dir + "/orvo_files.db";
    std::printf("pragmas: %s\n", pragmas ? pragmas : options(nullptr).pragmas.c_str());
    std::fflush(stdout);

    { FilesDB create(dir, dir + "/", "/mnt", nullptr, {}, options(pragmas)); }
    fill(db_path, 100000);
    // The best of five of each: the page cache is warm for both, and scheduling noise is left out.
    double bare = 1e9, load = 1e9, bare_cpu = 1e9, load_cpu = 1e9;
    std::unique_ptr<FilesDB> db;
    for (int i = 0; i < 5; ++i) {
        double c = 0;
        bare = std::min(bare, bare_select(db_path, &c));
        bare_cpu = std::min(bare_cpu, c);
        db.reset();
        auto t = Clock::now();
        c = cpu_ms();
        db = std::make_unique<FilesDB>(dir, dir + "/", "/mnt", nullptr, std::map<std::string, std::string>{},
                                       options(pragmas));
        load_cpu = std::min(load_cpu, cpu_ms() - c);
        load = std::min(load, ms_since(t));
    }
    std::printf(
        "start-up load of 100,000 rows: %.1f ms, cpu %.1f ms (bare sqlite3 SELECT: %.1f ms, cpu %.1f ms); "
        "ratio %.2f, cpu ratio %.2f\n",
        load, load_cpu, bare, bare_cpu, load / bare, load_cpu / bare_cpu);

    auto t = Clock::now();
    int found = 0;
    for (int i = 0; i < 10000; ++i) found += db->get(path_of((i * 7919) % 100000)).found;
    double lookups = ms_since(t);
    double bare_l = bare_lookups(db_path, 10000);
    std::printf("10,000 lookups by path: %.2f ms (bare sqlite3 SELECT by key: %.2f ms), found %d\n", lookups,
                bare_l, found);

    std::vector<RepoObject> listing;
    for (int i = 0; i < 10000; ++i) {
        RepoObject r;
        r.name = "entry" + std::to_string(i);
        r.id = "L" + std::to_string(i);
        r.size = i;
        r.mtime = 1700000000;
        r.permissions = 0755;
        listing.push_back(r);
    }
    t = Clock::now();
    db->put_listing("/big", listing);
    double first = ms_since(t);
    t = Clock::now();
    db->put_listing("/big", listing);
    double again = ms_since(t);
    std::printf("listing of 10,000 entries: new %.1f ms, applied again %.1f ms\n", first, again);
    {
        std::vector<RepoObject> one(1);
        one[0].name = "f";
        one[0].id = "F";
        one[0].size = 1;
        one[0].mtime = 1700000000;
        one[0].permissions = 0644;
        auto t1 = Clock::now();
        for (int i = 0; i < 200; ++i) db->put_listing("/deep/a/b/s" + std::to_string(i), one);
        std::printf("200 listings of one entry four levels down: %.3f ms each\n", ms_since(t1) / 200);
    }

    (void)db->put(
        "/copy",
        [] {
            RepoObject d;
            d.isdir = 1;
            d.id = "COPY";
            return d;
        }(),
        true);
    std::string block(4096, 'c');
    t = Clock::now();
    for (int i = 0; i < 2000; ++i) {
        std::string p = "/copy/f" + std::to_string(i);
        int64_t h = db->create_fd(p, false).handle;
        auto fd = db->get_fd(h);
        fd->pwrite(block.data(), block.size(), 0);
        RepoObject row = db->get(p).object;
        row.size = row.cached_size = 4096;
        (void)db->put(p, row, false);  // the write
        (void)db->put(p, row, true);   // the flush at close
        db->release_fd(h);
    }
    double creates = ms_since(t);
    std::printf("2,000 files created one by one: %.1f ms (%.3f ms each)\n", creates, creates / 2000);

    clock_ms += 10'000;
    int picked = 0;
    t = Clock::now();
    double c = cpu_ms();
    for (;;) {
        auto [path, row] = db->next_op();
        if (path.empty()) break;
        (void)db->pending_count();
        row.dirty = 0;
        row.operation.clear();
        (void)db->put(path, row, false);
        db->op_processed(path);
        ++picked;
    }
    double picks = ms_since(t), picks_cpu = cpu_ms() - c;
    std::printf("%d files picked from the queue: %.1f ms, cpu %.1f ms (%.3f ms each)\n", picked, picks,
                picks_cpu, picks / std::max(picked, 1));

    // The idle queue: nothing to send, a pick a second as the worker makes them.
    constexpr int kIdlePicks = 60;
    t = Clock::now();
    c = cpu_ms();
    for (int i = 0; i < kIdlePicks; ++i) {
        clock_ms += 1000;
        (void)db->next_op();
    }
    double idle = ms_since(t), idle_cpu = cpu_ms() - c;
    std::printf("%d idle picks a second apart: %.1f ms, cpu %.1f ms (%.3f ms each)\n", kIdlePicks, idle,
                idle_cpu, idle / kIdlePicks);
    db.reset();
    std::filesystem::remove_all(dir);
    return 0;
}
