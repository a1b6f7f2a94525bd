// The shell-integration server (see nativity_server.h): listening socket, token check, line framing with a
// length cap, and the companion's commands answered from FILES. Nativity::start_server runs it on a thread
// of the channel, once per channel, when a UI is attached; the channel stops and joins it when it goes. The
// accept loop multiplexes the connections that have not presented the token; each authenticated companion
// is served on a thread of its own, which the loop joins.
//
// Locks: each session's fd_mutex_ (its descriptor against a kick from the accept loop), taken before the
// channel's companion lock inside detach_client. Nativity::mutex is taken only to mark the server as started;
// replies go through Nativity::send_to_shell, which takes the companion lock itself; the FILES lookups take
// the table locks.
#include "core/shell_server/nativity_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/helpers.h"
#include "common/log.h"
#include "common/nativity.h"
#include "common/os_random.h"
#include "connections/http/http_connection.h"
#include "core/database/files_db.h"

namespace orvo {

namespace {

constexpr size_t kTokenLength = 16;
constexpr size_t kReceiveBytes = 4096;
// Room for a burst of connections, so the companion's is not dropped (and retried a second later) while the
// loop catches up with a process that keeps connecting.
constexpr int kBacklog = SOMAXCONN;

// Why a connection is closed; the text goes to the companion in the error message.
struct Refusal {
    std::string reason;
};

// Sends one message straight to a descriptor that is not (yet) the channel's companion.
void send_direct(int fd, const std::string& command, const nlohmann::json& value) {
    std::string text = nlohmann::json{{"command", command}, {"value", value}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += "\r\n";
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a peer that does not read gets what fitted; it is closed next anyway
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

// Constant-time comparison, so the token cannot be guessed byte by byte from timing.
bool same_token(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

int icon_state_of(const FileLookup& row) {
    if (!row.found) return ICON_NORMAL;
    if (row.object.sync_state == 2) return ICON_OFFLINE;
    if (row.object.sync_state == 1) return ICON_TRANSFER;
    return ICON_NORMAL;
}

// Binds the first free port of the range on 127.0.0.1; the port, or 0 when none could be bound.
uint16_t bind_first_free(int fd, uint16_t first, uint16_t last) {
    for (uint32_t port = first; port <= last; ++port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            return static_cast<uint16_t>(port);
    }
    return 0;
}

bool stop_requested(const ShellServerOptions& options) { return options.stop && options.stop->load(); }

// One authenticated companion connection on a thread of its own: framing and the commands. The token was
// checked by the accept loop, which hands over the bytes that came after it.
class ShellSession {
  public:
    ShellSession(Nativity& channel, const ShellServerOptions& options, int fd, std::string pending)
        : channel_(channel), options_(options), fd_(fd), pending_(std::move(pending)) {}
    ShellSession(const ShellSession&) = delete;
    ShellSession& operator=(const ShellSession&) = delete;

    // Serves until the peer leaves, a refusal, kick() or a stop request; detaches and closes the descriptor,
    // which the caller has attached to the channel.
    void serve() {
        std::string buffer = std::move(pending_);
        char chunk[kReceiveBytes];
        bool open = consume_lines(buffer);
        while (open && !stop_requested(options_)) {
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(options_.poll_interval.count()));
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The companion left: a last line without '\n' still counts.
                if (!buffer.empty()) handle_or_refuse(buffer);
                break;
            }
            buffer.append(chunk, static_cast<size_t>(n));
            open = consume_lines(buffer);
        }
        finish();
    }

    // Ends the session from another thread (a newer companion took over, or the server stops).
    void kick() {
        std::lock_guard lock(fd_mutex_);
        if (!closed_) ::shutdown(fd_, SHUT_RDWR);
    }
    bool done() const { return done_.load(); }

  private:
    size_t line_cap() const { return options_.max_line_bytes; }

    // Handles every complete line of the buffer and keeps the unfinished rest. False once the connection
    // was refused.
    bool consume_lines(std::string& buffer) {
        size_t start = 0;
        for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
            if (!handle_or_refuse(buffer.substr(start, nl - start))) return false;
        }
        buffer.erase(0, start);
        if (buffer.size() > line_cap()) {
            refuse({"line too long"});
            return false;
        }
        return true;
    }

    bool handle_or_refuse(const std::string& line) {
        if (line.size() > line_cap()) {
            refuse({"line too long"});
            return false;
        }
        try {
            handle_line(line);
            return true;
        } catch (const Refusal& r) {
            refuse(r);
        } catch (const nlohmann::json::exception& e) {
            refuse({std::string("malformed message: ") + e.what()});
        }
        return false;
    }

    void handle_line(const std::string& line) {
        const nlohmann::json message = nlohmann::json::parse(line);
        if (!message.is_object() || !message.contains("command") || !message["command"].is_string())
            throw Refusal{"a message must be an object with a string \"command\""};
        const std::string& command = message["command"].get_ref<const std::string&>();
        const nlohmann::json value = message.value("value", nlohmann::json());

        if (command == "getFileIconId") {
            const std::string& full = string_value(value, command);
            const std::string drive = drive_path(full);
            if (drive.empty() || drive == "/") return;  // the mount root itself has no icon
            channel_.send_file_icon(full, icon_state_of(lookup(drive)));
        } else if (command == "getFileId") {
            const std::string& full = string_value(value, command);
            send_file_id(full, drive_path(full));
        } else if (command == "setOnlineStatus") {
            const std::string& state = string_value(value, command);
            if (state == "offline") online.store(0);
            if (state == "online") online.store(1);
            LOG_HTTP(INFO) << "Setting online mode: " << state;
        } else if (command == "setSyncStateOffline" || command == "setSyncStateOnline") {
            const bool offline = command == "setSyncStateOffline";
            if (!value.is_object() || !value.contains("files") || !value["files"].is_array())
                throw Refusal{command + ": \"value\" must be an object with a \"files\" array"};
            const nlohmann::json& files = value["files"];
            if (files.empty()) return;  // nothing named, nothing marked
            if (!files[0].is_string()) throw Refusal{command + ": \"files\" must hold paths"};
            const std::string drive = drive_path(files[0].get_ref<const std::string&>());
            if (channel_.files_db) channel_.files_db->set_sync_state(drive, offline ? 1 : 0);
            LOG_HTTP(INFO) << (offline ? "Marking for offline: " : "Marking for on: ") << drive;
        }
        // "promptReply", "startObservingFolder", "endObservingFolder" and unknown commands: nothing.
    }

    static const std::string& string_value(const nlohmann::json& value, const std::string& command) {
        if (!value.is_string()) throw Refusal{command + ": \"value\" must be a string"};
        return value.get_ref<const std::string&>();
    }

    // The drive path of a full local path: the mount root dropped, '\' turned into '/'. A path that is not
    // the mount root or below it is refused.
    std::string drive_path(const std::string& full) const {
        const std::string& root = channel_.mount_path;
        if (full.compare(0, root.size(), root) != 0) throw Refusal{"path outside the drive"};
        std::string rest = replace_all(full.substr(root.size()), "\\", "/");
        if (!rest.empty() && rest.front() != '/') throw Refusal{"path outside the drive"};
        if (rest.find("/../") != std::string::npos || rest.ends_with("/.."))
            throw Refusal{"path outside the drive"};
        return rest;
    }

    FileLookup lookup(const std::string& drive) const {
        if (!channel_.files_db) return {};
        return channel_.files_db->get(drive);
    }

    // "setFileId" once the row has a server id; an error message when there is no row or its upload has
    // not given it one within the wait limit. The connection stays open either way.
    void send_file_id(const std::string& full, const std::string& drive) {
        const auto deadline = std::chrono::steady_clock::now() + options_.id_wait_limit;
        FileLookup row = lookup(drive);
        while (row.found && is_temp_upload_name(row.object.id)) {
            if (std::chrono::steady_clock::now() >= deadline || stop_requested(options_)) {
                channel_.send_to_shell("error", "getFileId: " + full + " has no server id yet");
                return;
            }
            std::this_thread::sleep_for(options_.id_wait_step);
            row = lookup(drive);
        }
        if (!row.found) {
            channel_.send_to_shell("error", "getFileId: " + full + " is not on the drive");
            return;
        }
        channel_.send_file_id(full, row.object.id, row.object.isdir ? 1 : 0);
    }

    void refuse(const Refusal& r) {
        LOG_HTTP(WARNING) << "shell companion refused: " << r.reason;
        channel_.send_to_shell("error", r.reason);
    }

    void finish() {
        {
            std::lock_guard lock(fd_mutex_);
            closed_ = true;
            channel_.detach_client(fd_);
        }
        done_.store(true);
    }

    Nativity& channel_;
    const ShellServerOptions& options_;
    const int fd_;
    std::string pending_;
    std::mutex fd_mutex_;  // guards closed_: kick() never touches a descriptor that finish() has closed
    bool closed_ = false;
    std::atomic<bool> done_{false};
};

// A connection that has not presented the token yet. The accept loop reads these without blocking.
struct PendingConnection {
    int fd;
    std::chrono::steady_clock::time_point deadline;
    std::string buffer;
};

// Closes a connection that is refused before the token, saying why.
void refuse_pending(const PendingConnection& c, const std::string& reason) {
    LOG_HTTP(WARNING) << "shell companion refused: " << reason;
    send_direct(c.fd, "error", reason);
    ::close(c.fd);
}

// What a pending connection's received bytes decide.
enum class TokenCheck { kWaiting, kAccepted, kRefused };

// Reads what the connection has and checks its first line against the token. On kAccepted the buffer holds
// the bytes after the token line; on kRefused the connection has been refused and closed.
TokenCheck read_token(PendingConnection& c, const std::string& token, const ShellServerOptions& options) {
    char chunk[kReceiveBytes];
    for (;;) {
        const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            ::close(c.fd);  // gone before a whole line
            return TokenCheck::kRefused;
        }
        c.buffer.append(chunk, static_cast<size_t>(n));
        if (c.buffer.find('\n') != std::string::npos || c.buffer.size() > options.max_token_line_bytes) break;
    }
    const size_t nl = c.buffer.find('\n');
    if (nl == std::string::npos) {
        if (c.buffer.size() <= options.max_token_line_bytes) return TokenCheck::kWaiting;
        refuse_pending(c, "line too long");
        return TokenCheck::kRefused;
    }
    if (nl > options.max_token_line_bytes) {
        refuse_pending(c, "line too long");
        return TokenCheck::kRefused;
    }
    if (!same_token(std::string_view(c.buffer).substr(0, nl), token)) {
        refuse_pending(c, "wrong token");
        return TokenCheck::kRefused;
    }
    c.buffer.erase(0, nl + 1);
    return TokenCheck::kAccepted;
}

// The companion sessions and their threads. Accept-loop thread only.
class Sessions {
  public:
    Sessions(Nativity& channel, const ShellServerOptions& options) : channel_(channel), options_(options) {}
    Sessions(const Sessions&) = delete;
    Sessions& operator=(const Sessions&) = delete;
    ~Sessions() { end_all(); }

    // Serves an authenticated connection on a thread of its own; an older companion is sent away, since
    // only the newest one receives the daemon's messages.
    void start(int fd, std::string pending) {
        reap();
        for (auto& r : running_) r.session->kick();
        Running r;
        r.session = std::make_unique<ShellSession>(channel_, options_, fd, std::move(pending));
        ShellSession* session = r.session.get();
        channel_.attach_client(fd);  // before the thread runs, so the newest companion is the one attached
        r.thread = std::thread([session] { session->serve(); });
        running_.push_back(std::move(r));
        channel_.shell_authenticated = true;
    }
    // Joins the sessions that have ended.
    void reap() {
        for (auto it = running_.begin(); it != running_.end();) {
            if (!it->session->done()) {
                ++it;
                continue;
            }
            it->thread.join();
            it = running_.erase(it);
        }
        channel_.shell_authenticated = !running_.empty();
    }
    void end_all() {
        for (auto& r : running_) r.session->kick();
        for (auto& r : running_) r.thread.join();
        running_.clear();
        channel_.shell_authenticated = false;
    }

  private:
    struct Running {
        std::unique_ptr<ShellSession> session;
        std::thread thread;
    };
    Nativity& channel_;
    const ShellServerOptions& options_;
    std::vector<Running> running_;
};

}  // namespace

int run_shell_server(Nativity& channel, const ShellServerOptions& options) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) {
        LOG_INFO_(ERROR) << "ERROR opening socket: " << std::strerror(errno);
        return -1;
    }
    // Linux binds exclusively unless SO_REUSEADDR/SO_REUSEPORT is set, which is never done here.
    channel.listen_socket = listener;
    const uint16_t port = bind_first_free(listener, options.first_port, options.last_port);
    if (port == 0 || ::listen(listener, kBacklog) != 0) {
        // Announcing a port nobody listens on would send the companion nowhere.
        LOG_INFO_(ERROR) << "shell-integration server: no port from " << options.first_port << " to "
                         << options.last_port << " could be bound; the shell companion is not started";
        ::close(listener);
        channel.listen_socket = -1;
        return -1;
    }
    channel.shell_token = os_random_hex_string(kTokenLength);
    channel.tell_ui("CORVIMOUNT_START_ORVOSHELL:" + std::to_string(port) + ":" + channel.shell_token);
    LOG_HTTP(INFO) << "In nativity server";

    // One thread multiplexes the listening socket and the connections that have not presented the token
    // (each with a short deadline, at most max_pending of them: a new one sends the oldest away). A
    // connection that presents it is served on a thread of its own, so neither idle connections nor a
    // companion's long request hold up anybody else.
    Sessions sessions(channel, options);
    std::deque<PendingConnection> pending;
    bool failed = false;
    while (!stop_requested(options) && !failed) {
        sessions.reap();
        const auto now = std::chrono::steady_clock::now();
        while (!pending.empty() && pending.front().deadline <= now) {
            refuse_pending(pending.front(), "no token presented in time");
            pending.pop_front();
        }
        std::vector<pollfd> polled{{listener, POLLIN, 0}};
        for (const auto& c : pending) polled.push_back({c.fd, POLLIN, 0});
        int wait_ms = static_cast<int>(options.poll_interval.count());
        if (!pending.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(pending.front().deadline - now);
            wait_ms = std::clamp(static_cast<int>(left.count()), 0, wait_ms);
        }
        const int ready = ::poll(polled.data(), polled.size(), wait_ms);
        if (ready <= 0) continue;

        // The waiting connections first, so a flood of new ones cannot push out one whose token is here.
        std::deque<PendingConnection> still;
        for (size_t i = 0; i < pending.size(); ++i) {
            PendingConnection& c = pending[i];
            if (polled[i + 1].revents == 0) {
                still.push_back(std::move(c));
                continue;
            }
            switch (read_token(c, channel.shell_token, options)) {
                case TokenCheck::kWaiting:
                    still.push_back(std::move(c));
                    break;
                case TokenCheck::kAccepted:
                    sessions.start(c.fd, std::move(c.buffer));
                    break;
                case TokenCheck::kRefused:
                    break;
            }
        }
        pending = std::move(still);

        // A burst of new connections is taken in a few rounds, at most half the bound at a time, so one
        // accepted in this round has its token read before enough newer ones could send it away.
        for (size_t taken = 0; polled[0].revents != 0 && taken < std::max<size_t>(1, options.max_pending / 2);
             ++taken) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors or memory for now: try again later rather than end for good.
                    LOG_HTTP(ERROR) << "shell-integration server: accept: " << std::strerror(errno);
                    std::this_thread::sleep_for(options.poll_interval);
                    break;
                }
                LOG_HTTP(ERROR) << "ERROR on accept: " << std::strerror(errno);
                failed = true;
                break;
            }
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (pending.size() >= std::max<size_t>(1, options.max_pending)) {
                refuse_pending(pending.front(), "too many connections waiting to present the token");
                pending.pop_front();
            }
            pending.push_back({fd, std::chrono::steady_clock::now() + options.auth_timeout, {}});
        }
    }
    for (const auto& c : pending) ::close(c.fd);
    sessions.end_all();
    ::close(listener);
    channel.listen_socket = -1;
    return stop_requested(options) ? 0 : -1;
}

void Nativity::start_server() {
    if (ui_disabled.load() == 1) return;
    std::lock_guard lock(mutex);
    if (server_started) return;
    server_started = true;
    server_thread = std::thread([this] { nativity_server(); });
}

int Nativity::nativity_server() {
    ShellServerOptions options;
    options.stop = &server_stop;
    return run_shell_server(*this, options);
}

}  // namespace orvo
