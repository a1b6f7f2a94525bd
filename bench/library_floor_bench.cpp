// What the daemon's shared libraries cost in resident memory before any of the daemon's own work: a
// program linked to the same libraries (it links the drive core, which links them all) that only starts
// them, as the daemon does at start (libcurl, libssh2, SQLite, OpenSSL, an ICU case fold), then prints its
// peak and which mappings hold it. Like the daemon, it first gives back the pages that only the loader read
// (common/resident_pages.h). The daemon's peak on a workload is this floor plus its own code, heap and
// threads.
//
//   build/bench/library_floor_bench
#include <curl/curl.h>
#include <libssh2.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sqlite3.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/resident_pages.h"

namespace {

long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Resident KiB by mapped file ("[anon]" for memory of no file), largest first.
std::vector<std::pair<long, std::string>> resident_by_mapping() {
    std::ifstream in("/proc/self/smaps");
    std::map<std::string, long> by_name;
    std::string name;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first == "Rss:") {
            long kib = 0;
            fields >> kib;
            by_name[name] += kib;
        } else if (first.find('-') != std::string::npos && first.back() != ':') {
            std::string perms, offset, dev, inode;
            name.clear();
            fields >> perms >> offset >> dev >> inode >> name;
            if (name.empty()) name = "[anon]";
        }
    }
    std::vector<std::pair<long, std::string>> out;
    for (auto& [n, kib] : by_name) out.emplace_back(kib, n);
    std::sort(out.rbegin(), out.rend());
    return out;
}

}  // namespace

int main() {
    const long linked = status_kib("VmHWM");
    const long linked_resident = status_kib("VmRSS");
    orvo::release_start_up_file_pages();  // as the daemon does first
    const long released_resident = status_kib("VmRSS");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    curl_easy_cleanup(curl_easy_init());
    libssh2_init(0);
    sqlite3_initialize();
    OPENSSL_init_ssl(0, nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    EVP_Digest("x", 1, digest, &digest_size, EVP_sha256(), nullptr);
    UErrorCode error = U_ZERO_ERROR;
    if (UCaseMap* fold = ucasemap_open("", 0, &error)) {
        char folded[16];
        ucasemap_utf8FoldCase(fold, folded, sizeof folded, "Ab", 2, &error);
        ucasemap_close(fold);
    }
    std::printf(
        "peak when main() starts: %ld KiB (resident %ld KiB, %ld once the start-up pages are released)\n"
        "resident once the libraries are started: %ld KiB\n",
        linked, linked_resident, released_resident, status_kib("VmRSS"));
    long shown = 0;
    for (const auto& [kib, name] : resident_by_mapping()) {
        if (shown++ == 15) break;
        std::printf("%8ld KiB  %s\n", kib, name.c_str());
    }
    curl_global_cleanup();
    libssh2_exit();
    return 0;
}
