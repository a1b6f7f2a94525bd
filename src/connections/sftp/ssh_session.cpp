// The session side of SSHConnection: setup from the drive settings, the TCP connection, the SSH handshake,
// the host-key check (trust on first use, a changed key refused), authentication in passes over the
// enabled methods, the SFTP subsystem, the keep-alive thread and reconnecting with back-off.
//
// Diagnostics go to standard error and the "http" log; the UI hears about a handshake that fails, a host
// key it must accept or that has changed, a key pass phrase that is wrong and credentials that are refused.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>

#include "common/drives_store.h"
#include "common/hashes.h"
#include "common/helpers.h"
#include "common/log.h"
#include "common/nativity.h"
#include "connections/http/http_connection.h"
#include "connections/sftp/ssh_connection.h"

namespace orvo {

namespace {

constexpr const char* kDefaultMethods = "agent,password,keyboard-interactive";
constexpr int kMaxPasses = 8;  // a server that keeps changing its list cannot hold the drive forever

void libssh2_once() {
    static const int rc = libssh2_init(0);
    if (rc != 0) std::fprintf(stderr, "libssh2 initialization failed (%d)\n", rc);
}

// A TCP connection to host:port within the time-out; -1 when none could be made (the reason printed).
int open_socket(const std::string& host, const std::string& port, std::chrono::milliseconds timeout) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (gai != 0) {
        std::fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(gai));
        return -1;
    }
    int sock = -1;
    for (addrinfo* a = found; a && sock < 0; a = a->ai_next) {
        int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) continue;
        const int flags = ::fcntl(s, F_GETFL);
        ::fcntl(s, F_SETFL, flags | O_NONBLOCK);
        int rc = ::connect(s, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{s, POLLOUT, 0};
            rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
            int err = 0;
            socklen_t len = sizeof err;
            if (rc == 1 && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                rc = 0;
            else
                rc = -1;
        }
        if (rc == 0) {
            ::fcntl(s, F_SETFL, flags);
            const int one = 1;
            ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            sock = s;
        } else {
            ::close(s);
        }
    }
    ::freeaddrinfo(found);
    if (sock < 0) std::fprintf(stderr, "failed to connect\n");
    return sock;
}

// Puts kFastCipher first among the ciphers this libssh2 offers, in both directions; the rest keep their
// order. libssh2 encrypts and decrypts one cipher block per call, so a cipher's rounds are paid one block
// at a time: AES-128's 10 rounds cost about a third less than AES-256's 14 on every byte of a transfer.
// The server still picks from the whole list, and one that refuses AES-128 gets what it accepts.
void prefer_fast_cipher(LIBSSH2_SESSION* session) {
    constexpr std::string_view kFastCipher = "aes128-ctr";
    for (const int method : {LIBSSH2_METHOD_CRYPT_CS, LIBSSH2_METHOD_CRYPT_SC}) {
        const char** algs = nullptr;
        const int count = libssh2_session_supported_algs(session, method, &algs);
        if (count <= 0 || !algs) continue;
        std::string order(kFastCipher);
        bool offered = false;
        for (int i = 0; i < count; ++i) {
            if (algs[i] == kFastCipher) {
                offered = true;
                continue;
            }
            order += ',';
            order += algs[i];
        }
        libssh2_free(session, static_cast<void*>(algs));
        if (offered) libssh2_session_method_pref(session, method, order.c_str());
    }
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// ---- construction and setup

SSHConnection::SSHConnection() {
    uses_ids = 0;
    Features f;
    f.delete_quiet_s = 1;           // a deletion is taken a second after the last change
    f.rename_failure_waits = true;  // a failed rename waits instead of backing the connection off
    f.conditional_replace = true;   // the file is moved aside and compared before it is replaced or deleted
    set_features(f);
    // A rename replaces its target (OVERWRITE, or the target moved aside first); RMD of a folder that is not
    // empty is refused.
    set_rules(
        {.case_insensitive = false, .rename_over = RenameOver::replaces, .recursive_folder_delete = false});
}

SSHConnection::~SSHConnection() {
    {
        std::lock_guard lock(keepalive_mutex_);
        stop_ = true;
    }
    keepalive_cv_.notify_all();
    if (keepalive_thread.joinable()) keepalive_thread.join();
    std::lock_guard lock(session_mutex);
    if (session_ && authorized.load() == 1)
        libssh2_session_disconnect_ex(session_, SSH_DISCONNECT_BY_APPLICATION, "Normal Shutdown", "");
    drop_session_locked();
}

std::string SSHConnection::root_for(const std::optional<std::string>& remote_path) {
    if (!remote_path || remote_path->empty()) return ".";
    std::string root = *remote_path;
    if (root[0] != '/' && root[0] != '~' && root[0] != '.') root = "./" + root;
    return replace_all(root, "~", ".");
}

void SSHConnection::finish_setup() {
    {
        std::lock_guard lock(session_mutex);
        remote_root_ =
            root_for(has_setting("remotePath") ? std::optional(setting("remotePath")) : std::nullopt);
        auth_methods_ = split(has_setting("authMethods") ? setting("authMethods") : kDefaultMethods, ',');
        if (has_setting("port")) {
            port_text_ = setting("port");
            port_ = std::atoi(port_text_.c_str());
        }
    }
    libssh2_once();
    std::lock_guard lock(keepalive_mutex_);
    if (!keepalive_thread.joinable()) keepalive_thread = std::thread([this] { keepalive_loop(); });
}

std::string SSHConnection::remote_root() const {
    std::lock_guard lock(session_mutex);
    return remote_root_;
}

std::string SSHConnection::host_fingerprint() const {
    std::lock_guard lock(session_mutex);
    return fingerprint_;
}

std::string SSHConnection::ciphers() const {
    std::lock_guard lock(session_mutex);
    if (!session_) return "";
    const char* in = libssh2_session_methods(session_, LIBSSH2_METHOD_CRYPT_SC);
    const char* out = libssh2_session_methods(session_, LIBSSH2_METHOD_CRYPT_CS);
    return std::string(in ? in : "?") + "/" + (out ? out : "?");
}

bool SSHConnection::has_session() const {
    std::lock_guard lock(session_mutex);
    return session_ != nullptr;
}

int SSHConnection::local_port() const {
    std::lock_guard lock(session_mutex);
    sockaddr_storage addr{};
    socklen_t size = sizeof addr;
    if (sock_ < 0 || ::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return 0;
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return 0;
}

std::pair<size_t, size_t> SSHConnection::read_handles(const std::string& path) {
    std::lock_guard session(session_mutex);
    std::lock_guard lock(handles_mutex);
    std::pair<size_t, size_t> counts{0, 0};
    if (auto it = handles.find(path); it != handles.end())
        for (const auto& h : it->second)
            ++(h->channel == reader_sftp_ && reader_sftp_ ? counts.first : counts.second);
    return counts;
}

uint64_t SSHConnection::sessions_made() const {
    std::lock_guard lock(session_mutex);
    return generation_;
}

std::string SSHConnection::fingerprint_text(const unsigned char* sha256) {
    std::string text = base64_encode(sha256, 32);
    while (!text.empty() && text.back() == '=') text.pop_back();
    return "SHA256:" + text;
}

// ---- connecting

void SSHConnection::ensure_authorization() {
    std::lock_guard lock(session_mutex);
    if (authorized.load() == 1) return;
    connect_locked();
}

void SSHConnection::tell_failure(const std::string& line) {
    if (line == last_failure_line_) return;  // a retry that fails alike tells the UI nothing new
    last_failure_line_ = line;
    LOG_HTTP(ERROR) << line;
    if (Nativity* ui = ui_channel.load()) ui->tell_ui(line);
}

bool SSHConnection::connect_locked() {
    std::lock_guard connecting(connect_mutex);
    if (authorized.load() == 1) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_attempt_) return false;  // the last attempt failed a moment ago
    drop_session_locked();

    const std::string host = setting("host");
    const auto give_up = [&](bool offline) {
        drop_session_locked();
        authorized = 0;
        if (offline) online = 0;
        backoff_ = backoff_.count() == 0 ? reconnect_min : std::min(backoff_ * 2, reconnect_max);
        next_attempt_ = std::chrono::steady_clock::now() + backoff_;
        return false;
    };

    sock_ = open_socket(host, port_text_, connect_timeout);
    if (sock_ < 0) return give_up(true);

    session_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
    if (!session_) return give_up(false);
    libssh2_session_set_blocking(session_, 1);
    libssh2_session_set_timeout(session_, static_cast<long>(io_timeout.count()));
    prefer_fast_cipher(session_);
    if (libssh2_session_handshake(session_, sock_) != 0) {
        tell_failure("CORVIMOUNT_CONNECT_FAILURE:SFTP server wouldn't handshake");
        return give_up(true);
    }
    if (const char* mac = libssh2_session_methods(session_, LIBSSH2_METHOD_MAC_SC))
        LOG_HTTP(INFO) << "SSH session with " << host << ": ciphers " << ciphers() << ", MAC " << mac;
    if (!check_host_key_locked()) return give_up(false);

    const std::string user = setting("username");
    auth_refused_ = false;
    if (!authenticate_locked(user)) {
        // A server that refused a sign-in and then hung up (after too many tries) refused it all the same.
        if (!auth_refused_ &&
            (!session_ || libssh2_session_last_errno(session_) == LIBSSH2_ERROR_SOCKET_DISCONNECT ||
             libssh2_session_last_errno(session_) == LIBSSH2_ERROR_SOCKET_RECV ||
             libssh2_session_last_errno(session_) == LIBSSH2_ERROR_SOCKET_SEND))
            return give_up(true);  // the connection died on the way: not a refusal
        tell_failure("CORVIMOUNT_CONNECT_FAILURE:Could not authenticate to " + host + " as " + user +
                     ": check the user name, and the password or the key file and its pass phrase");
        if (session_)
            libssh2_session_disconnect_ex(session_, SSH_DISCONNECT_BY_APPLICATION,
                                          "Normal Shutdown, Thank you for playing", "");
        std::fprintf(stderr, "all done\n");
        return give_up(false);
    }

    std::fprintf(stderr, "libssh2_sftp_init()!\n");
    sftp_ = libssh2_sftp_init(session_);
    if (!sftp_) {
        std::fprintf(stderr, "Unable to init SFTP session\n");
        tell_failure("CORVIMOUNT_CONNECT_FAILURE:Could not authenticate to " + host);
        return give_up(false);
    }
    // The readers' channel: a server that allows one channel per session leaves them on the main one.
    reader_sftp_ = libssh2_sftp_init(session_);
    if (!reader_sftp_)
        LOG_HTTP(INFO) << "SFTP: no second channel (" << libssh2_session_last_errno(session_)
                       << "): reads share the main one";
    libssh2_keepalive_config(session_, 1, 10);
    authorized = 1;
    online = 1;
    ever_connected_ = true;
    ++generation_;
    backoff_ = std::chrono::milliseconds(0);
    next_attempt_ = {};
    last_failure_line_.clear();
    restore_backups_locked();
    return true;
}

void SSHConnection::drop_session_locked() {
    {
        // The handles belong to the session going away. While it still works they are closed; a lost
        // session's handles are forgotten without a request to the server.
        std::lock_guard lock(handles_mutex);
        if (authorized.load() == 1 && sftp_)
            for (auto& [path, list] : handles)
                for (auto& h : list) libssh2_sftp_close_handle(h->handle);
        handles.clear();
    }
    // Whatever libssh2 still sends while it frees (channel close) must fail at once, not wait.
    if (sock_ >= 0) ::shutdown(sock_, SHUT_RDWR);
    forget_rename_channel_locked();
    if (reader_sftp_) libssh2_sftp_shutdown(reader_sftp_);
    reader_sftp_ = nullptr;
    if (sftp_) libssh2_sftp_shutdown(sftp_);
    sftp_ = nullptr;
    if (session_) libssh2_session_free(session_);
    session_ = nullptr;
    if (sock_ >= 0) ::close(sock_);
    sock_ = -1;
}

void SSHConnection::mark_lost_locked(const char* where) {
    if (authorized.load() == 0 && !session_) return;
    LOG_HTTP(WARNING) << "SFTP session lost (" << where << "); reconnecting";
    authorized = 0;
    online = 0;
    drop_session_locked();
}

// ---- host key

int SSHConnection::known_hosts_verdict_locked() {
    std::string path = known_hosts_file;
    if (path.empty()) {
        const std::string home = home_dir();
        if (home.empty()) return LIBSSH2_KNOWNHOST_CHECK_NOTFOUND;
        path = home + "/.ssh/known_hosts";
    }
    size_t key_len = 0;
    int key_type = 0;
    const char* key = libssh2_session_hostkey(session_, &key_len, &key_type);
    int key_bits = 0;
    switch (key_type) {
        case LIBSSH2_HOSTKEY_TYPE_RSA:
            key_bits = LIBSSH2_KNOWNHOST_KEY_SSHRSA;
            break;
        case LIBSSH2_HOSTKEY_TYPE_DSS:
            key_bits = LIBSSH2_KNOWNHOST_KEY_SSHDSS;
            break;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
            key_bits = LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
            break;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
            key_bits = LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
            break;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
            key_bits = LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
            break;
        case LIBSSH2_HOSTKEY_TYPE_ED25519:
            key_bits = LIBSSH2_KNOWNHOST_KEY_ED25519;
            break;
        default:
            return LIBSSH2_KNOWNHOST_CHECK_NOTFOUND;  // a kind known_hosts cannot tell apart
    }
    if (!key) return LIBSSH2_KNOWNHOST_CHECK_NOTFOUND;
    LIBSSH2_KNOWNHOSTS* hosts = libssh2_knownhost_init(session_);
    if (!hosts) return LIBSSH2_KNOWNHOST_CHECK_NOTFOUND;
    int verdict = LIBSSH2_KNOWNHOST_CHECK_NOTFOUND;
    if (libssh2_knownhost_readfile(hosts, path.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) >= 0) {
        libssh2_knownhost* found = nullptr;
        verdict = libssh2_knownhost_checkp(
            hosts, setting("host").c_str(), port_ > 0 ? port_ : 22, key, key_len,
            LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | key_bits, &found);
        if (verdict == LIBSSH2_KNOWNHOST_CHECK_FAILURE) verdict = LIBSSH2_KNOWNHOST_CHECK_NOTFOUND;
    }
    libssh2_knownhost_free(hosts);
    return verdict;
}

bool SSHConnection::check_host_key_locked() {
    const char* sha1 = libssh2_hostkey_hash(session_, LIBSSH2_HOSTKEY_HASH_SHA1);
    if (sha1) {
        std::fprintf(stderr, "Fingerprint: ");
        for (int i = 0; i < 20; ++i) std::fprintf(stderr, "%02X ", static_cast<unsigned char>(sha1[i]));
        std::fprintf(stderr, "\n");
    }
    const char* sha256 = libssh2_hostkey_hash(session_, LIBSSH2_HOSTKEY_HASH_SHA256);
    if (!sha256) {
        tell_failure("CORVIMOUNT_CONNECT_FAILURE:The host key of " + setting("host") + " cannot be read");
        return false;
    }
    fingerprint_ = fingerprint_text(reinterpret_cast<const unsigned char*>(sha256));
    const std::string host = setting("host");
    // The user's known_hosts first: a key listed there is trusted, a different one is refused as a changed
    // stored key is.
    const int known = known_hosts_verdict_locked();
    if (known == LIBSSH2_KNOWNHOST_CHECK_MISMATCH) {
        tell_failure("CORVIMOUNT_CONNECT_FAILURE:The host key of " + host + " has changed (" + fingerprint_ +
                     ", another key is in known_hosts): not connecting");
        return false;
    }
    if (known == LIBSSH2_KNOWNHOST_CHECK_MATCH) return true;
    const std::string stored = setting("hostKeyFingerprint");
    if (!stored.empty()) {
        if (stored == fingerprint_) return true;
        tell_failure("CORVIMOUNT_CONNECT_FAILURE:The host key of " + host + " has changed (" + fingerprint_ +
                     ", " + stored + " expected): not connecting");
        return false;
    }

    // First use: the UI, when there is one, decides; without one the key is trusted from now on.
    Nativity* ui = ui_channel.load();
    if (ui && ui_disabled.load() == 0) {
        std::string answer = ui->prompt("The host key of " + host + " port " + port_text_ + " is " +
                                        fingerprint_ + ". Trust it? (yes/no)");
        trim(answer);
        answer = to_lower(answer);
        if (answer != "yes" && answer != "y") {
            tell_failure("CORVIMOUNT_CONNECT_FAILURE:The host key of " + host + " was not accepted");
            return false;
        }
    }
    LOG_HTTP(WARNING) << "Host key of " << host << " trusted on first use and stored: " << fingerprint_;
    set_setting("hostKeyFingerprint", fingerprint_);
    const std::string drives = setting("favoritesFile");
    const std::string id = setting("id");
    if (!drives.empty() && !id.empty()) {
        try {
            const std::string fp = fingerprint_;
            if (!update_drives_file(drives, [&](nlohmann::json& list) {
                    for (auto& entry : list)
                        if (entry.is_object() && entry.value("id", std::string()) == id) {
                            entry["hostKeyFingerprint"] = fp;
                            return true;
                        }
                    return false;
                }))
                LOG_HTTP(ERROR) << "the host key could not be stored in " << drives << ": "
                                << std::strerror(errno);
        } catch (const std::exception& e) {
            LOG_HTTP(ERROR) << "the host key could not be stored in " << drives << ": " << e.what();
        }
    }
    return true;
}

// ---- authentication

std::string SSHConnection::kbd_answer(const std::string& prompt) {
    if (starts_with(prompt, "Password") || starts_with(prompt, "password")) return ask_credentials();
    Nativity* ui = ui_channel.load();
    return ui ? ui->prompt(prompt) : std::string();
}

void SSHConnection::kbd_callback(const char* name, int name_len, const char* instruction, int instruction_len,
                                 int num_prompts, const LIBSSH2_USERAUTH_KBDINT_PROMPT* prompts,
                                 LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract) {
    auto* self = static_cast<SSHConnection*>(*abstract);
    std::fprintf(stderr, "Performing keyboard-interactive authentication.\n");
    std::fprintf(stderr, "Authentication name: '%.*s'\n", name_len, name ? name : "");
    std::fprintf(stderr, "Authentication instruction: '%.*s'\n", instruction_len,
                 instruction ? instruction : "");
    std::fprintf(stderr, "Number of prompts: %d\n\n", num_prompts);
    for (int i = 0; i < num_prompts; ++i) {
        const std::string text(prompts[i].text ? prompts[i].text : "", prompts[i].length);
        const std::string answer = self->kbd_answer(text);
        // libssh2 frees the response with the C library's free (the default allocators).
        char* copy = static_cast<char*>(std::malloc(answer.size() + 1));
        if (copy) std::memcpy(copy, answer.c_str(), answer.size() + 1);
        responses[i].text = copy;
        responses[i].length = copy ? static_cast<unsigned int>(answer.size()) : 0;
    }
    std::fprintf(stderr, "Done. Sending keyboard-interactive responses to server now.\n");
}

bool SSHConnection::authenticate_locked(const std::string& user) {
    const auto unsigned_len = [](const std::string& s) { return static_cast<unsigned int>(s.size()); };
    // The server's list of methods for the user; nullopt when it sends none.
    const auto ask_list = [&]() -> std::optional<std::string> {
        const char* list = libssh2_userauth_list(session_, user.c_str(), unsigned_len(user));
        if (!list) return std::nullopt;
        return std::string(list);
    };
    const auto dead = [&] {
        const int e = libssh2_session_last_errno(session_);
        return e == LIBSSH2_ERROR_SOCKET_DISCONNECT || e == LIBSSH2_ERROR_SOCKET_RECV ||
               e == LIBSSH2_ERROR_SOCKET_SEND || e == LIBSSH2_ERROR_TIMEOUT;
    };

    std::optional<std::string> first = ask_list();
    if (!first) {
        // No list: the server let the user in without authentication, or the request failed.
        return libssh2_userauth_authenticated(session_) != 0;
    }
    userauth_list_ = *first;

    static const std::pair<const char*, const char*> kOrder[] = {
        {"agent", "publickey"},
        {"publickey", "publickey"},
        {"keyboard-interactive", "keyboard-interactive"},
        {"password", "password"}};

    for (int pass = 0; pass < kMaxPasses; ++pass) {
        const std::string pass_list = userauth_list_;
        const std::vector<std::string> offered = split(pass_list, ',');
        // After a failed method: true when the server's list changed (a new pass begins with it).
        const auto list_changed = [&] {
            std::optional<std::string> now = ask_list();
            if (!now) return false;
            userauth_list_ = *now;
            return *now != pass_list;
        };
        bool new_pass = false;
        for (const auto& [method, token] : kOrder) {
            if (!contains(auth_methods_, method) || !contains(offered, token)) continue;
            const std::string m = method;
            if (m == "agent") {
                LIBSSH2_AGENT* agent = libssh2_agent_init(session_);
                if (!agent) continue;
                bool done = false;
                if (libssh2_agent_connect(agent) == 0 && libssh2_agent_list_identities(agent) == 0) {
                    libssh2_agent_publickey* prev = nullptr;
                    libssh2_agent_publickey* identity = nullptr;
                    for (;;) {
                        const int rc = libssh2_agent_get_identity(agent, &identity, prev);
                        if (rc == 1) break;
                        if (rc < 0) {
                            std::fprintf(stderr, "Failure obtaining identity from ssh-agent support\n");
                            break;
                        }
                        if (libssh2_agent_userauth(agent, user.c_str(), identity) == 0) {
                            std::fprintf(stderr,
                                         "\tAuthentication with username %s and public key %s succeeded!\n",
                                         user.c_str(), identity->comment);
                            done = true;
                            break;
                        }
                        std::fprintf(stderr, "\tAuthentication with username %s and public key %s failed!\n",
                                     user.c_str(), identity->comment);
                        auth_refused_ = true;
                        if (dead()) break;
                        prev = identity;
                    }
                    libssh2_agent_disconnect(agent);
                }
                libssh2_agent_free(agent);
                if (done) return true;
                if (dead()) return false;
                if (list_changed()) {
                    new_pass = true;
                    break;
                }
            } else if (m == "publickey") {
                // The key file: the one that worked, else the drive entry's, else the UI's answer; its pass
                // phrase is the stored credential (or asked of the UI), so a drive without a UI can use a
                // key.
                std::string key = remembered_key_file_;
                if (key.empty()) key = setting("keyFile");
                Nativity* ui = ui_channel.load();
                if (key.empty() && ui) key = ui->ask("CORVIMOUNT_AUTH_PRIVATEKEY").value_or("");
                trim(key);
                if (key.empty()) continue;  // no key file given: the method is skipped
                const auto try_key = [&](const std::string& phrase) {
                    return libssh2_userauth_publickey_fromfile_ex(session_, user.c_str(), unsigned_len(user),
                                                                  nullptr, key.c_str(), phrase.c_str());
                };
                std::string phrase = key == remembered_key_file_ ? remembered_key_phrase_ : std::string();
                int rc = try_key(phrase);
                if (rc == LIBSSH2_ERROR_FILE) {
                    phrase = ask_credentials();
                    rc = try_key(phrase);
                }
                if (rc == LIBSSH2_ERROR_FILE) {
                    phrase = ui ? ui->prompt("Enter password for key") : std::string();
                    rc = try_key(phrase);
                }
                if (rc == LIBSSH2_ERROR_FILE)
                    tell_failure("CORVIMOUNT_CONNECT_FAILURE:Incorrect SSH Key Password for " +
                                 setting("host"));
                if (rc == 0) {
                    std::fprintf(stderr, "\tAuthentication by public key succeeded.\n");
                    remembered_key_file_ = key;
                    remembered_key_phrase_ = phrase;
                    return true;
                }
                if (dead()) return false;
                if (list_changed()) {
                    new_pass = true;
                    break;
                }
                std::fprintf(stderr, "\tAuthentication by public key failed!\n");
                auth_refused_ = true;
            } else if (m == "keyboard-interactive") {
                if (libssh2_userauth_keyboard_interactive_ex(session_, user.c_str(), unsigned_len(user),
                                                             &SSHConnection::kbd_callback) == 0) {
                    std::fprintf(stderr, "\tAuthentication by keyboard-interactive succeeded.\n");
                    return true;
                }
                std::fprintf(stderr, "\tAuthentication by keyboard-interactive failed!\n");
                auth_refused_ = true;
                if (dead()) return false;
                if (list_changed()) {
                    new_pass = true;
                    break;
                }
            } else {  // password
                const std::string stored = ask_credentials();
                const std::string prompt_text = user + "@" + setting("host");
                Nativity* ui = ui_channel.load();
                for (int attempt = 0; attempt < 3 && !new_pass; ++attempt) {
                    std::string password = attempt == 0 && !stored.empty()
                                               ? stored
                                               : (ui ? ui->prompt_password(prompt_text) : std::string());
                    if (!password.empty() && libssh2_userauth_password_ex(
                                                 session_, user.c_str(), unsigned_len(user), password.c_str(),
                                                 unsigned_len(password), nullptr) == 0) {
                        if (password != stored) set_setting("password", password);
                        return true;
                    }
                    std::fprintf(stderr, "Authentication by password failed.\n");
                    if (!password.empty()) auth_refused_ = true;
                    if (dead()) return false;
                    if (list_changed()) new_pass = true;
                }
                if (!new_pass) {
                    std::fprintf(stderr, "No supported authentication methods found!\n");
                    return false;
                }
            }
            if (new_pass) break;
        }
        if (!new_pass) break;
    }
    std::fprintf(stderr, "No supported authentication methods found!\n");
    return false;
}

// ---- keep-alive

void SSHConnection::keepalive_loop() {
    for (;;) {
        {
            std::unique_lock lock(keepalive_mutex_);
            if (keepalive_cv_.wait_for(lock, keepalive_interval, [this] { return stop_; })) return;
        }
        std::lock_guard lock(session_mutex);
        if (session_ && authorized.load() == 1) {
            int next = 0;
            bool alive = libssh2_keepalive_send(session_, &next) >= 0;
            if (alive && sftp_) {
                // The SSH ping's answer is never read: a round trip of the SFTP session shows whether the
                // server is still there (a peer that has gone fails it at once, a silent network after
                // io_timeout).
                LIBSSH2_SFTP_ATTRIBUTES attrs{};
                const int rc = libssh2_sftp_stat_ex(sftp_, remote_root_.c_str(),
                                                    static_cast<unsigned int>(remote_root_.size()),
                                                    LIBSSH2_SFTP_STAT, &attrs);
                alive = rc == 0 || rc == LIBSSH2_ERROR_SFTP_PROTOCOL;
            }
            if (alive) continue;
            LOG_HTTP(INFO) << "Reconnecting ";
            mark_lost_locked("keep-alive");
            connect_locked();
        } else if (ever_connected_ && authorized.load() == 0) {
            connect_locked();  // the drive is offline: try again once the back-off has passed
        }
        // Never connected yet (authorisation deferred): there is no session to keep alive.
    }
}

}  // namespace orvo
