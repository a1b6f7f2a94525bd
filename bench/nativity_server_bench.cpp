// Benchmark of the shell-integration server, run by hand:
//   nativity_server_bench [directory]
// A FILES table of 10,000 rows; a companion on loopback asks "getFileIconId" 50,000 times, one request at a
// time (round trips) and then in batches of 100 lines per segment (throughput), and reads every reply.
// Last, with 100 idle connections open and a process reconnecting all the time, a new companion connects,
// presents the token and asks once, 20 times over: the time to its first answer.
// The directory defaults to a new one under /tmp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/nativity.h"
#include "core/database/files_db.h"
#include "core/shell_server/nativity_server.h"

using namespace orvo;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the shell server on a thread of this process and measures it from the main thread over
// loopback sockets. The table is filled before the server starts, the server's port and token come
// back through a pipe, and each measured connection sends the token line ahead of its requests.
// The measurements share one request builder and one reply counter, which works by counting line
// ends. The server thread uses objects on main's stack, so it is joined before they go away.
int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Reads until count replies ("\r\n"-ended) have arrived.
bool read_replies(int fd, int count) {
    // The bytes are counted and dropped, so a reply may arrive split over several reads. Newlines
    // past count are lost too, so a caller must not have more than count replies outstanding.
    char buf[65536];
    int seen = 0;
    while (seen < count) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        for (ssize_t i = 0; i < n; ++i) seen += buf[i] == '\n';
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    init_logging(LogOutput::warnings_only);
    std::string dir = argc > 1 ? argv[1] : "";
    if (dir.empty()) {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/orvo-shell-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) return 1;
        dir = tmpl;
    }
    FilesDBOptions o;
    o.start_monitor = false;
    FilesDB db(dir + "/drive", dir + "/drive/", "/mnt", nullptr, {}, o);
    // Row 42 is stored as "/d/f42" and later asked for as "/mnt/d/f42", under the mount root. The
    // sync states cycle through 0, 1 and 2.
    for (int i = 0; i < 10000; ++i) {
        RepoObject r;
        r.name = "f" + std::to_string(i);
        r.id = "id" + std::to_string(i);
        r.path = "/d/" + r.name;
        r.sync_state = i % 3;
        (void)db.put(r.path, r, i % 100 == 0);
    }

    // The channel writes to the pipe's write end through ui_out, and main reads the announcement
    // from ui[0].
    int ui[2];
    if (::pipe(ui) != 0) return 1;
    FILE* ui_out = ::fdopen(ui[1], "w");
    ui_disabled.store(0);
    Nativity channel("/mnt", "B", &db, "", stdin, ui_out);
    std::atomic<bool> stop{false};
    ShellServerOptions options;
    options.stop = &stop;
    options.first_port = 45000;
    options.last_port = 45999;
    std::thread server([&] { run_shell_server(channel, options); });

    // This blocks until the server has announced itself, so no connection is tried before the port
    // is known.
    std::string line;
    char c;
    while (::read(ui[0], &c, 1) == 1 && c != '\n') line += c;
    // A line "X:45000:abc" leaves "45000:abc", then port 45000 and token "abc". Further colons
    // would stay in the token.
    const std::string rest = line.substr(line.find(':') + 1);
    const int port = std::stoi(rest.substr(0, rest.find(':')));
    const std::string token = rest.substr(rest.find(':') + 1);

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    const std::string hello = token + "\n";
    ::send(fd, hello.data(), hello.size(), 0);

    constexpr int kRequests = 50000;
    // The modulo keeps each path within the filled rows, so 50,000 requests ask for each row five
    // times.
    auto request = [](int i) {
        return "{\"command\":\"getFileIconId\",\"value\":\"/mnt/d/f" + std::to_string(i % 10000) + "\"}\n";
    };
    auto t = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
        const std::string r = request(i);
        ::send(fd, r.data(), r.size(), 0);
        if (!read_replies(fd, 1)) return 1;
    }
    const double one_ms = ms_since(t);
    std::printf("round trips: %d in %.0f ms, %.1f us each\n", kRequests, one_ms, one_ms * 1000 / kRequests);

    t = Clock::now();
    // The step of 100 divides kRequests exactly, and each batch is fully answered before the next
    // is sent.
    for (int i = 0; i < kRequests; i += 100) {
        std::string batch;
        for (int j = 0; j < 100; ++j) batch += request(i + j);
        ::send(fd, batch.data(), batch.size(), 0);
        if (!read_replies(fd, 100)) return 1;
    }
    const double batch_ms = ms_since(t);
    std::printf("batches of 100: %d in %.0f ms, %.0f requests/s\n", kRequests, batch_ms,
                kRequests / batch_ms * 1000);

    ::close(fd);

    std::vector<int> idle;
    for (int i = 0; i < 100; ++i) idle.push_back(connect_to(port));
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        // Lingering for zero seconds makes close reset the connection, which leaves no TIME_WAIT
        // entries to use up local ports during the loop.
        const linger reset{1, 0};
        while (flooding) {
            const int f = connect_to(port);
            if (f < 0) continue;
            ::setsockopt(f, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(f);
        }
    });
    std::vector<double> firsts;
    for (int i = 0; i < 20; ++i) {
        // The clock starts before connecting, so the sample includes the wait to be accepted and
        // the token check.
        t = Clock::now();
        const int c = connect_to(port);
        const std::string ask = token + "\n" + request(i) + "\n";
        ::send(c, ask.data(), ask.size(), 0);
        if (c < 0 || !read_replies(c, 1)) return 1;
        firsts.push_back(ms_since(t));
        ::close(c);
    }
    flooding = false;
    flood.join();
    for (int f : idle) ::close(f);
    std::sort(firsts.begin(), firsts.end());
    // With 20 sorted samples, index 10 is the upper of the two middle values.
    std::printf(
        "first answer beside 100 idle connections and a reconnecting process: median %.2f ms, max %.2f ms\n",
        firsts[firsts.size() / 2], firsts.back());

    // The stop flag must be set before the join, and ui_out is closed only once the server thread
    // can no longer write to it.
    stop = true;
    server.join();
    std::fclose(ui_out);
    ::close(ui[0]);
    // Only a directory made here is deleted; one named by the caller is kept.
    if (argc <= 1) std::filesystem::remove_all(dir);
    return 0;
}
