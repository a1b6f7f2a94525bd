// Benchmark of the driver request channel and dispatcher: requests per second with a callback that does
// nothing, from 1, 4 and 16 concurrent request sources, and the round-trip latency one request sees; once
// with volume-size requests (no contexts) and once with 4 KiB reads of an open file (context lookups).
// Runs against the in-process driver stand-in; run by hand: kvfs_channel_bench [seconds per case].
// Measured on the mount and left out (platform/driver/kernel_volume.cpp): a source that spins for its reply
// can keep the worker it just woke off that processor for the spin's 200 us (a scheduler trace of an open on
// two processors). A sched_yield in every spin took the first byte of a fresh mount from 3.31 to 2.99 ms on
// SFTP and from 3.47 to 2.86 ms on WebDAV, but rm -rf of 2,000 files from 0.34-0.54 to 0.55-0.68 s; no spin
// after waking a worker gave a like first byte and rm -rf 0.78-1.2 s against 0.35-0.47 s; one sched_yield
// right after the wake-up made no difference over fourteen mounts.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "kvfs/umode/kvfsapi/kvfsapi.h"
#include "platform/driver/stand_in_driver.h"
#include "platform/registry.h"

using namespace orvo::driver;
using Clock = std::chrono::steady_clock;

namespace {

const Guid kBus{0xbe7c4a11, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

uint32_t noop() { return 0; }

kvfs::kvfs_callback_table noop_callbacks() {
    kvfs::kvfs_callback_table t;
    t.volume_size = [](void*, int64_t* total, int64_t* free) -> uint32_t {
        *total = 100;
        *free = 50;
        return noop();
    };
    t.get_volume_label = [](void*, char16_t*, uint32_t, uint32_t* n) -> uint32_t { return *n = 0; };
    t.set_volume_label = [](void*, const char16_t*, uint32_t) -> uint32_t { return 0; };
    t.volume_id = [](void*, uint32_t* id) -> uint32_t { return *id = 0; };
    t.create_file = [](void*, kvfs::kvfs_file_context*, kvfs::kvfs_handle_context*, const char16_t*, uint32_t,
                       uint32_t, uint32_t, uint32_t) -> uint32_t { return 0; };
    t.open_file = [](void*, kvfs::kvfs_file_context*, kvfs::kvfs_handle_context*, int32_t, const char16_t*,
                     uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) -> uint32_t { return 0; };
    t.close_file = [](void*, kvfs::kvfs_file_context*, kvfs::kvfs_handle_context*, int32_t,
                      int32_t) -> uint32_t { return 0; };
    t.enumerate_directory = [](void*, kvfs::kvfs_file_context*, kvfs::kvfs_handle_context*,
                               const kvfs::kvfs_enum_query*,
                               kvfs::kvfs_enum_result*) -> uint32_t { return 18; };
    t.set_allocation_and_eof = [](void*, kvfs::kvfs_file_context*, kvfs::kvfs_handle_context*, int64_t,
                                  int64_t) -> uint32_t { return 0; };
    t.set_file_attributes = [](void*, kvfs::kvfs_file_context*, kvfs::kvfs_handle_context*, const int64_t*,
                               const int64_t*, const int64_t*, const int64_t*,
                               uint32_t) -> uint32_t { return 0; };
    t.can_file_be_deleted = [](void*, kvfs::kvfs_file_context*, kvfs::kvfs_handle_context*) -> uint32_t {
        return 0;
    };
    t.rename_or_move = [](void*, kvfs::kvfs_file_context*, kvfs::kvfs_handle_context*, const char16_t*,
                          uint32_t) -> uint32_t { return 0; };
    t.read = [](void*, kvfs::kvfs_file_context*, kvfs::kvfs_handle_context*, int64_t, void*, uint32_t len,
                uint32_t* done) -> uint32_t { return *done = len, 0; };
    t.write = [](void*, kvfs::kvfs_file_context*, kvfs::kvfs_handle_context*, int64_t, const void*,
                 uint32_t len, uint32_t* done) -> uint32_t { return *done = len, 0; };
    t.get_file_info = [](void*, const char16_t*, uint32_t, FileInfoRecord*, kvfs::kvfs_name_out*,
                         kvfs::kvfs_name_out*) -> uint32_t { return 0; };
    t.directory_empty = [](void*, kvfs::kvfs_file_context*, kvfs::kvfs_handle_context*) -> uint32_t {
        return 0;
    };
    return t;
}

struct Result {
    double per_second;
    double mean_us, p50_us, p99_us;
};

// `sources` threads each send requests for `seconds`: volume-size requests, or 4 KiB reads of a file each
// source opened.
Result run(KernelVolume& kv, int sources, double seconds, bool reads) {
    std::atomic<bool> go{false}, stop{false};
    std::vector<std::vector<double>> latencies(sources);
    std::vector<std::thread> threads;
    for (int s = 0; s < sources; ++s) {
        threads.emplace_back([&, s] {
            RequestOrigin origin = RequestOrigin::current();
            auto& lat = latencies[s];
            lat.reserve(1 << 20);
            uint64_t file = 0, handle = 0;
            std::vector<char> buffer(4096);
            if (reads) {
                std::u16string name = u"\\file" + std::u16string(1, static_cast<char16_t>(u'a' + s));
                Request open{};
                open.create.type = REQ_CREATE;
                open.create.sub_type = SUB_FILE;
                open.create.disposition = FILE_OPEN;
                open.create.name_bytes = static_cast<uint32_t>(name.size() * 2 + 2);
                open.create.name = reinterpret_cast<uint64_t>(name.c_str());
                if (kv.submit(open, origin) != 0) std::abort();
                file = open.create_reply.file_context;
                handle = open.create_reply.handle_context;
            }
            while (!go.load()) std::this_thread::yield();
            while (!stop.load()) {
                Request r{};
                if (reads) {
                    r.read.type = REQ_READ;
                    r.read.file_context = file;
                    r.read.handle_context = handle;
                    r.read.length = 4096;
                    r.read.buffer = reinterpret_cast<uint64_t>(buffer.data());
                } else {
                    r.common.type = REQ_VOLUME_SIZE;
                    r.common.sub_type = SUB_VOLUME;
                }
                auto t0 = Clock::now();
                if (kv.submit(r, origin) != 0) std::abort();
                lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        });
    }
    auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    double sum = 0;
    for (double v : all) sum += v;
    return {all.size() / elapsed, sum / all.size(), all[all.size() / 2], all[all.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    StandInDriver::install_service(u"kvfs6", "kvfs6-Bench", kBus);
    StandInDriver::instance().start(kBus, u"kvfs6");
    if (!kvfs::kvfs_initialize("Bench")) return 1;
    uint32_t id = 0;
    if (!kvfs::kvfs_create_storage(0, 16, 512, nullptr, &id)) return 1;
    auto callbacks = noop_callbacks();
    int processors = static_cast<int>(std::thread::hardware_concurrency());
    if (!kvfs::kvfs_mount(&id, &callbacks, 1, 0, 0, 50000, 520, 0xFFFE, u"ORVO", 4, nullptr)) return 1;
    auto kv = StandInDriver::instance().volume(id);
    std::printf("processors %d; no-op callbacks\n", processors);
    for (bool reads : {false, true}) {
        std::printf("%s\n%8s %14s %10s %10s %10s\n", reads ? "4 KiB reads" : "volume-size requests",
                    "sources", "requests/s", "mean us", "p50 us", "p99 us");
        for (int sources : {1, 4, 16}) {
            Result r = run(*kv, sources, seconds, reads);
            std::printf("%8d %14.0f %10.1f %10.1f %10.1f\n", sources, r.per_second, r.mean_us, r.p50_us,
                        r.p99_us);
        }
    }
    kv.reset();
    kvfs::kvfs_unmount(id, 1);
    kvfs::kvfs_delete_storage(id);
    StandInDriver::instance().stop();
    return 0;
}
