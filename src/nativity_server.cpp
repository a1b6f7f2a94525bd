// The shell-integration server (see nativity_server.h): listening socket, token check, line framing with a
// length cap, and the companion's commands answered from FILES. Nativity::start_server runs it on a detached
// thread, once per process, when a UI is attached.
//
// Locks: none of its own. Nativity::mutex is taken only to mark the server as started; replies go through
// Nativity::send_to_shell, which takes the companion lock itself; the FILES lookups take the table locks.
#include "nativity_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "common/helpers.h"
#include "common/log.h"
#include "connections/http_connection.h"
#include "files_db.h"
#include "nativity.h"

namespace orvo {

namespace {

constexpr size_t kTokenLength = 16;
constexpr size_t kReceiveBytes = 4096;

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

// One companion connection: framing, the token, and the commands.
class ShellSession {
  public:
    ShellSession(Nativity& channel, const ShellServerOptions& options, int fd)
        : channel_(channel), options_(options), fd_(fd) {}

    // Serves until the peer leaves, a refusal, or a stop request; closes the descriptor.
    void serve() {
        channel_.shell_authenticated = false;
        const auto deadline = std::chrono::steady_clock::now() + options_.auth_timeout;
        std::string buffer;
        char chunk[kReceiveBytes];
        while (!stop_requested(options_)) {
            int wait_ms = static_cast<int>(options_.poll_interval.count());
            if (!channel_.shell_authenticated) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    refuse({"no token presented in time"});
                    break;
                }
                wait_ms = std::min<int>(wait_ms, static_cast<int>(left.count()));
            }
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, wait_ms);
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
            if (!consume_lines(buffer)) break;
        }
        finish();
    }

  private:
    size_t line_cap() const {
        return channel_.shell_authenticated ? options_.max_line_bytes : options_.max_token_line_bytes;
    }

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
        if (!channel_.shell_authenticated) {
            if (!same_token(line, channel_.shell_token)) throw Refusal{"wrong token"};
            channel_.shell_authenticated = true;
            channel_.attach_client(fd_);
            attached_ = true;
            return;
        }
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
        if (attached_)
            channel_.send_to_shell("error", r.reason);
        else
            send_direct(fd_, "error", r.reason);
    }

    void finish() {
        if (attached_)
            channel_.detach_client(fd_);
        else
            ::close(fd_);
        channel_.shell_authenticated = false;
    }

    Nativity& channel_;
    const ShellServerOptions& options_;
    const int fd_;
    bool attached_ = false;
};

}  // namespace

int run_shell_server(Nativity& channel, const ShellServerOptions& options) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        LOG_INFO_(ERROR) << "ERROR opening socket: " << std::strerror(errno);
        return -1;
    }
    // Linux binds exclusively unless SO_REUSEADDR/SO_REUSEPORT is set, which is never done here.
    channel.listen_socket = listener;
    const uint16_t port = bind_first_free(listener, options.first_port, options.last_port);
    if (port == 0 || ::listen(listener, 5) != 0) {
        // Announcing a port nobody listens on would send the companion nowhere.
        LOG_INFO_(ERROR) << "shell-integration server: no port from " << options.first_port << " to "
                         << options.last_port << " could be bound; the shell companion is not started";
        ::close(listener);
        channel.listen_socket = -1;
        return -1;
    }
    channel.shell_token = random_hex_string(kTokenLength);
    channel.tell_ui("CORVIMOUNT_START_ORVOSHELL:" + std::to_string(port) + ":" + channel.shell_token);
    LOG_HTTP(INFO) << "In nativity server";

    while (!stop_requested(options)) {
        pollfd p{listener, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(options.poll_interval.count()));
        if (ready <= 0) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            LOG_HTTP(ERROR) << "ERROR on accept: " << std::strerror(errno);
            break;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ShellSession(channel, options, fd).serve();
    }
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
    server_thread.detach();
}

int Nativity::nativity_server() {
    run_shell_server(*this, ShellServerOptions{});
    return -1;
}

}  // namespace orvo
