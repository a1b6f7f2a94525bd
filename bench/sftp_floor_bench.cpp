// What libssh2 itself does on an SFTP server, with nothing of the drive around it: the least time an SFTP
// drive built on it can take for the mount benchmark's reads. One session, blocking mode, the same library
// the drive links. It times
//   - the first 4 KiB of a file: an OPEN and a READ, as a reader's first read does once the file is known;
//   - random 4 KiB reads at a fixed seed, each a READ of exactly its range, on one open handle;
//   - a sequential read of the whole file through libssh2's own read-ahead (a large buffer per call).
// Medians over the repetitions. CIPHER, when given, is the only cipher offered (libssh2's default order
// otherwise), to compare what each costs.
// Figures of ten alternating runs on the side-by-side harness's sshd (taskset -c 0,1, 8-core machine, 256
// MiB, libssh2 1.10 with hmac-sha2-256): the sequential read's median 1.110 s with aes256-ctr (libssh2's
// first choice), 1.064 s with aes128-ctr, which the drive asks for first; scp took 0.76-1.02 s with its own
// defaults and 0.83-1.09 s with aes128-ctr and hmac-sha2-256. The library, not the algorithm, sets the
// floor: libssh2 ciphers one 16-byte block per call, and a profile splits its time between the MAC's SHA-256
// (16-19% of the samples), a block's AES rounds run one after the other (15-19%) and the calls around each
// block (some 10%).
//
//   build/bench/sftp_floor_bench HOST PORT USER PRIVATE_KEY REMOTE_FILE [REPETITIONS=3] [READS=1000] [CIPHER]
#include <arpa/inet.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "sftp_floor_bench: %s\n", what);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: %s HOST PORT USER PRIVATE_KEY REMOTE_FILE [REPETITIONS] [READS] [CIPHER]\n",
                     argv[0]);
        return 2;
    }
    const char* host = argv[1];
    const int port = std::atoi(argv[2]);
    const char* user = argv[3];
    const char* key = argv[4];
    const std::string file = argv[5];
    const int reps = argc > 6 ? std::max(1, std::atoi(argv[6])) : 3;
    const int reads = argc > 7 ? std::max(1, std::atoi(argv[7])) : 1000;
    const char* cipher = argc > 8 ? argv[8] : nullptr;

    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host, &addr.sin_addr) != 1) fail("HOST must be an IPv4 address");
    if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("cannot connect");
    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    libssh2_init(0);
    LIBSSH2_SESSION* session = libssh2_session_init();
    libssh2_session_set_blocking(session, 1);
    if (cipher && (libssh2_session_method_pref(session, LIBSSH2_METHOD_CRYPT_CS, cipher) != 0 ||
                   libssh2_session_method_pref(session, LIBSSH2_METHOD_CRYPT_SC, cipher) != 0))
        fail("this libssh2 does not offer the cipher");
    if (libssh2_session_handshake(session, sock) != 0) fail("handshake failed");
    if (libssh2_userauth_publickey_fromfile(session, user, nullptr, key, nullptr) != 0)
        fail("public key refused");
    LIBSSH2_SFTP* sftp = libssh2_sftp_init(session);
    if (!sftp) fail("no SFTP session");
    std::printf("cipher %s, MAC %s\n", libssh2_session_methods(session, LIBSSH2_METHOD_CRYPT_SC),
                libssh2_session_methods(session, LIBSSH2_METHOD_MAC_SC));

    auto open_file = [&] {
        LIBSSH2_SFTP_HANDLE* h = libssh2_sftp_open(sftp, file.c_str(), LIBSSH2_FXF_READ, 0);
        if (!h) fail("cannot open the file");
        return h;
    };
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    if (libssh2_sftp_stat(sftp, file.c_str(), &attrs) != 0) fail("cannot stat the file");
    const uint64_t size = attrs.filesize;
    if (size < 4096) fail("the file is shorter than 4 KiB");

    std::vector<char> small(4096);
    std::vector<char> large(4 << 20);
    std::vector<double> first, random, whole;
    for (int rep = 0; rep < reps; ++rep) {
        auto start = Clock::now();
        LIBSSH2_SFTP_HANDLE* h = open_file();
        if (libssh2_sftp_read(h, small.data(), small.size()) <= 0) fail("read failed");
        first.push_back(seconds_since(start));
        libssh2_sftp_close(h);

        std::mt19937_64 pick(static_cast<uint64_t>(rep) + 1);
        h = open_file();
        start = Clock::now();
        for (int i = 0; i < reads; ++i) {
            const uint64_t at = pick() % (size / 4096) * 4096;
            libssh2_sftp_seek64(h, at);
            if (libssh2_sftp_read(h, small.data(), small.size()) <= 0) fail("read failed");
        }
        random.push_back(seconds_since(start));
        libssh2_sftp_close(h);

        h = open_file();
        start = Clock::now();
        uint64_t got = 0;
        for (ssize_t n; (n = libssh2_sftp_read(h, large.data(), large.size())) > 0;)
            got += static_cast<uint64_t>(n);
        whole.push_back(seconds_since(start));
        libssh2_sftp_close(h);
        if (got != size) fail("the sequential read came short");
    }
    std::printf("first 4 KiB (open + read): %.2f ms\n", median(first) * 1e3);
    std::printf("%d random 4 KiB reads: %.3f s (%.0f us a read)\n", reads, median(random),
                median(random) / reads * 1e6);
    std::printf("sequential read of %llu bytes: %.3f s (%.0f MiB/s)\n", static_cast<unsigned long long>(size),
                median(whole), static_cast<double>(size) / median(whole) / (1 << 20));
    libssh2_sftp_shutdown(sftp);
    libssh2_session_disconnect(session, "done");
    libssh2_session_free(session);
    ::close(sock);
    libssh2_exit();
    return 0;
}
