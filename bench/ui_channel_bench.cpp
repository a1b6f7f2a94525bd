// Benchmarks of the UI channel and the drives file, run by hand:
//   ui_channel_bench [directory]
// 1. 200 refresh-token updates of a 100-entry drives file (locked re-read, change, atomic write with fsync);
// 2. 100,000 UI status lines written to /dev/null;
// 3. 100,000 "progressFileUpload" messages to a shell companion on loopback that reads them all.
// The directory defaults to a new one under /tmp (use a real disk: the fsync is the cost of step 1).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "common/drives_store.h"
#include "common/log.h"
#include "common/nativity.h"

using namespace orvo;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    init_logging(LogOutput::warnings_only);
    std::string dir;
    if (argc > 1) {
        dir = argv[1];
    } else {
        char tmpl[] = "/tmp/orvo-ui-bench-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    const std::string drives = dir + "/favorites.json";
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < 100; ++i)
        list.push_back({{"id", "D" + std::to_string(i)},
                        {"name", "drive " + std::to_string(i)},
                        {"type", "gdrive"},
                        {"server", "example.com"},
                        {"username", "oauth"},
                        {"password", "x"}});
    write_drives_file(drives, list);

    FILE* sink = std::fopen("/dev/null", "w");
    Nativity ui("/mnt/d", "D50", nullptr, drives, stdin, sink);
    ui_disabled.store(0);

    auto t = Clock::now();
    constexpr int kUpdates = 200;
    for (int i = 0; i < kUpdates; ++i)
        ui.tell_ui("CORVIMOUNT_UPDATE_REFRESH_TOKEN:token-" + std::to_string(i));
    std::printf("refresh-token update, 100 entries: %.3f ms each\n", ms_since(t) / kUpdates);

    constexpr int kLines = 100000;
    t = Clock::now();
    for (int i = 0; i < kLines; ++i) ui.tell_ui("CORVIMOUNT_STATUS:Uploading a.txt (3 items remaining)");
    std::printf("UI lines: %.0f per second\n", kLines / (ms_since(t) / 1000));

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener, 1);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int companion = socket(AF_INET, SOCK_STREAM, 0);
    connect(companion, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int accepted = accept(listener, nullptr, nullptr);
    ui.attach_client(accepted);
    ui.set_item_notifier(nullptr);
    std::thread reader([companion] {
        char buf[65536];
        while (recv(companion, buf, sizeof buf, 0) > 0) {
        }
    });
    constexpr int kMessages = 100000;
    t = Clock::now();
    int failed = 0;
    for (int i = 0; i < kMessages; ++i)
        failed += ui.send_upload_progress(i, kMessages, 0, 0, "/folder/file.bin") != 0;
    std::printf("shell messages: %.0f per second (%d failed)\n", kMessages / (ms_since(t) / 1000), failed);
    ui.detach_client(accepted);
    reader.join();
    close(companion);
    close(listener);
    std::fclose(sink);
    if (argc <= 1) std::filesystem::remove_all(dir);
    return 0;
}
