#include "common/resident_pages.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace orvo {
namespace {

struct Range {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};

struct Mapping {
    Range range;
    bool read_only_private_file = false;
    long own_pages_kib = -1;  // "Anonymous:", the pages written since it was mapped; -1 until read
};

using File = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

long field_value(const char* line, std::string_view name) {
    return std::strncmp(line, name.data(), name.size()) == 0 ? std::strtol(line + name.size(), nullptr, 10)
                                                             : -1;
}

int thread_count() {
    File status(std::fopen("/proc/self/status", "re"), &std::fclose);
    if (!status) return -1;
    char line[256];
    while (std::fgets(line, sizeof line, status.get()))
        if (const long n = field_value(line, "Threads:"); n >= 0) return static_cast<int>(n);
    return -1;
}

std::vector<Mapping> mappings() {
    std::vector<Mapping> out;
    File smaps(std::fopen("/proc/self/smaps", "re"), &std::fclose);
    if (!smaps) return out;
    char line[4096];
    while (std::fgets(line, sizeof line, smaps.get())) {
        unsigned long begin = 0, end = 0;
        char perms[5] = {};
        int path_at = 0;
        // A mapping's first line is "begin-end perms offset device inode path"; its fields follow, one a
        // line.
        if (std::sscanf(line, "%lx-%lx %4s %*s %*s %*s %n", &begin, &end, perms, &path_at) == 3 &&
            path_at > 0) {
            Mapping m;
            m.range = {begin, end};
            m.read_only_private_file =
                perms[0] == 'r' && perms[1] != 'w' && perms[3] == 'p' && line[path_at] == '/';
            out.push_back(m);
        } else if (!out.empty()) {
            if (const long kib = field_value(line, "Anonymous:"); kib >= 0) out.back().own_pages_kib = kib;
        }
    }
    return out;
}

// The segments that the program and its libraries load read-only (code, constants, symbol tables).
std::vector<Range> read_only_segments() {
    std::vector<Range> out;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto& segments = *static_cast<std::vector<Range>*>(data);
            const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& h = info->dlpi_phdr[i];
                if (h.p_type != PT_LOAD || (h.p_flags & PF_W) != 0) continue;
                const std::uintptr_t begin = info->dlpi_addr + h.p_vaddr;
                segments.push_back({begin & ~(page - 1), (begin + h.p_memsz + page - 1) & ~(page - 1)});
            }
            return 0;
        },
        &out);
    return out;
}

// Constant-initialised: the first release may run before the program's static objects are made.
constinit std::mutex noted_lock;
constinit std::vector<Range> noted;  // guarded by noted_lock; written once, while the process has one thread

std::size_t release(const std::vector<Range>& ranges) {
    std::size_t released = 0;
    for (const Range& r : ranges)
        if (madvise(reinterpret_cast<void*>(r.begin), r.end - r.begin, MADV_DONTNEED) == 0)
            released += r.end - r.begin;
    return released;
}

}  // namespace

std::size_t release_start_up_file_pages() {
    // With one thread nothing maps, unmaps or writes between the reading of the mappings and their release.
    if (thread_count() != 1) return 0;
    const std::vector<Range> segments = read_only_segments();
    std::vector<Range> found;
    for (const Mapping& m : mappings()) {
        if (!m.read_only_private_file || m.own_pages_kib != 0) continue;
        for (const Range& s : segments)
            if (m.range.begin >= s.begin && m.range.end <= s.end) {
                found.push_back(m.range);
                break;
            }
    }
    const std::lock_guard hold(noted_lock);
    noted = std::move(found);
    return release(noted);
}

std::size_t release_noted_file_pages() {
    const std::lock_guard hold(noted_lock);
    return release(noted);
}

}  // namespace orvo
