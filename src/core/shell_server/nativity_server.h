// The shell-integration server: the daemon's end of the loopback connection to the shell companion. It
// binds the first free port of a range on 127.0.0.1, announces "CORVIMOUNT_START_ORVOSHELL:<port>:<token>"
// to the UI. The first line of a connection must be the token; later lines are JSON commands answered from
// the drive's FILES table. Connections are served side by side: those still to present the token are
// multiplexed by the accept loop (at most max_pending of them, each closed after auth_timeout), and an
// authenticated companion gets a thread of its own, so idle or hostile connections never hold it up. A newer
// authenticated companion replaces the older one, which is closed.
//
// What it guarantees (and tests check with a real socket client):
//   - a line split over several receives is handled once its '\n' arrives, also when its start came with an
//     earlier line;
//   - a line longer than the cap (a few bytes before the token is accepted) closes that connection;
//   - a wrong token, a line that is not a JSON command object, a value of the wrong type or a path outside
//     the drive gets an {"command":"error","value":<text>} message and the connection is closed; the server
//     then accepts the next companion, and so it does after any connection ends;
//   - a connection that has not presented the token within auth_timeout is closed, and so is the oldest
//     such connection when a new one would make more than max_pending;
//   - when no port of the range can be bound nothing is announced and the server ends with -1;
//   - "getFileId" waits a bounded time for a temporary id to be replaced.
// The companion descriptor is published to the UI channel (for the daemon's own pushes) only once it has
// presented the token.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orvo {

class Nativity;

struct ShellServerOptions {
    uint16_t first_port = 34001;
    uint16_t last_port = 35000;
    size_t max_line_bytes = 64 * 1024;                // a longer line closes the connection
    size_t max_token_line_bytes = 64;                 // the same before the token was accepted
    std::chrono::milliseconds auth_timeout{2'000};    // to present the token after connecting
    size_t max_pending = 16;                          // connections waiting to present the token
    std::chrono::milliseconds id_wait_step{500};      // "getFileId": pause between two lookups
    std::chrono::milliseconds id_wait_limit{30'000};  // "getFileId": longest wait for a server id
    std::chrono::milliseconds poll_interval{200};     // how often a stop request is noticed
    const std::atomic<bool>* stop = nullptr;          // set: the server closes its sockets and returns 0
};

// Runs the server on the channel's fields (mount_path, files_db, shell_token, listen_socket, the companion
// descriptor). Returns -1 when no socket or no port could be had, 0 after a stop request.
int run_shell_server(Nativity& channel, const ShellServerOptions& options);

}  // namespace orvo
