// The replacing rename of an upload's swap. libssh2 sends SFTP version 3 renames, which an OpenSSH server
// refuses onto an existing file; OpenSSH offers the replacing rename as the extension
// "posix-rename@openssh.com" (rename(2) on the server: the name holds the old file or the new one, never
// neither). libssh2 has no call for it, so it is asked on an SFTP channel of its own, opened at its first
// use in a session: SSH_FXP_INIT, the server's SSH_FXP_VERSION (which lists its extensions), then one
// SSH_FXP_EXTENDED request and its SSH_FXP_STATUS answer per rename.
#include <cstdint>
#include <string_view>

#include "common/log.h"
#include "connections/sftp/ssh_connection.h"

namespace orvo {

namespace {

constexpr uint8_t kFxpInit = 1;
constexpr uint8_t kFxpVersion = 2;
constexpr uint8_t kFxpStatus = 101;
constexpr uint8_t kFxpExtended = 200;
constexpr std::string_view kPosixRename = "posix-rename@openssh.com";
constexpr uint32_t kLongestReply = 256 * 1024;

void put_u32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void put_text(std::string& out, std::string_view s) {
    put_u32(out, static_cast<uint32_t>(s.size()));
    out += s;
}

uint32_t get_u32(std::string_view in, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(in[at + i]);
    return v;
}

// 0 or the libssh2 error.
int send_all(LIBSSH2_CHANNEL* channel, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t w = libssh2_channel_write(channel, bytes.data() + done, bytes.size() - done);
        if (w < 0) return static_cast<int>(w);
        done += static_cast<size_t>(w);
    }
    return 0;
}

int receive_exact(LIBSSH2_CHANNEL* channel, std::string& out, size_t n) {
    out.resize(n);
    for (size_t done = 0; done < n;) {
        const ssize_t r = libssh2_channel_read(channel, out.data() + done, n - done);
        if (r < 0) return static_cast<int>(r);
        if (r == 0) return LIBSSH2_ERROR_CHANNEL_CLOSED;
        done += static_cast<size_t>(r);
    }
    return 0;
}

// One SFTP packet (its type and the bytes after it); 0 or the libssh2 error.
int receive_packet(LIBSSH2_CHANNEL* channel, uint8_t& type, std::string& body) {
    std::string head;
    if (const int rc = receive_exact(channel, head, 4)) return rc;
    const uint32_t length = get_u32(head, 0);
    if (length == 0 || length > kLongestReply) return LIBSSH2_ERROR_PROTO;
    if (const int rc = receive_exact(channel, body, length)) return rc;
    type = static_cast<uint8_t>(body[0]);
    body.erase(0, 1);
    return 0;
}

// Whether a version answer lists the extension.
bool offers(std::string_view body, std::string_view extension) {
    size_t at = 4;  // the version
    while (at + 4 <= body.size()) {
        const uint32_t name_length = get_u32(body, at);
        if (at + 4 + name_length + 4 > body.size()) return false;
        const std::string_view name = body.substr(at + 4, name_length);
        at += 4 + name_length;
        const uint32_t data_length = get_u32(body, at);
        at += 4 + data_length;
        if (name == extension) return true;
    }
    return false;
}

}  // namespace

int SSHConnection::replacing_rename_locked(const std::string& from, const std::string& to) {
    if (!session_) return LIBSSH2_ERROR_SOCKET_NONE;
    if (!use_replacing_rename || replacing_rename_ == 0) return kNoReplacingRename;
    if (!rename_channel_) {
        replacing_rename_ = 0;
        rename_channel_ = libssh2_channel_open_session(session_);
        if (!rename_channel_) {
            LOG_HTTP(INFO) << "SFTP: no channel for renames that replace ("
                           << libssh2_session_last_errno(session_)
                           << "): a replaced file is moved aside for the swap";
            return kNoReplacingRename;
        }
        std::string init;
        put_u32(init, 5);
        init += static_cast<char>(kFxpInit);
        put_u32(init, 3);
        uint8_t type = 0;
        std::string body;
        int rc = libssh2_channel_subsystem(rename_channel_, "sftp");
        if (rc == 0) rc = send_all(rename_channel_, init);
        if (rc == 0) rc = receive_packet(rename_channel_, type, body);
        if (rc != 0 || type != kFxpVersion || !offers(body, kPosixRename)) {
            LOG_HTTP(INFO) << "SFTP: the server offers no rename that replaces (" << rc
                           << "): a replaced file is moved aside for the swap";
            libssh2_channel_free(rename_channel_);
            rename_channel_ = nullptr;
            return rc < 0 ? rc : kNoReplacingRename;
        }
        replacing_rename_ = 1;
    }
    const uint32_t id = ++rename_request_;
    std::string request;
    put_u32(request, 0);  // the length, set below
    request += static_cast<char>(kFxpExtended);
    put_u32(request, id);
    put_text(request, kPosixRename);
    put_text(request, from);
    put_text(request, to);
    const std::string length = [&] {
        std::string l;
        put_u32(l, static_cast<uint32_t>(request.size() - 4));
        return l;
    }();
    request.replace(0, 4, length);
    if (const int rc = send_all(rename_channel_, request)) return rc;
    uint8_t type = 0;
    std::string body;
    if (const int rc = receive_packet(rename_channel_, type, body)) return rc;
    if (type != kFxpStatus || body.size() < 8 || get_u32(body, 0) != id) return LIBSSH2_ERROR_PROTO;
    return static_cast<int>(get_u32(body, 4));
}

void SSHConnection::forget_rename_channel_locked() {
    if (rename_channel_) libssh2_channel_free(rename_channel_);
    rename_channel_ = nullptr;
    replacing_rename_ = -1;
}

}  // namespace orvo
