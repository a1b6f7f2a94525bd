// The UI line channel (lines out, one-line answers in, the drives-file handling of three kinds) and the
// sending side of the shell-companion protocol. Lock order and the rules for the companion descriptor are
// in nativity.h.
#include "common/nativity.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "common/drives_store.h"
#include "common/helpers.h"
#include "common/log.h"
#include "common/ui_text.h"
#include "platform/desktop/shell_notify.h"

namespace orvo {

std::atomic<Nativity*> ui_channel{nullptr};
std::atomic<int> ui_disabled{1};

namespace {

constexpr std::string_view kRefreshToken = "CORVIMOUNT_UPDATE_REFRESH_TOKEN";
constexpr std::string_view kAuthPassword = "CORVIMOUNT_AUTH_PASSWORD";
constexpr std::string_view kOAuthFailure = "CORVIMOUNT_CONNECT_OAUTHFAILURE";
constexpr size_t kNotifyPathLimit = 260;  // the shell's item notification takes shorter paths only

// The kind of a line: the text before its first ':', or the whole line.
std::string_view line_kind(std::string_view message) { return message.substr(0, message.find(':')); }
// The arguments of a line: everything after its first ':' ("" when it has none).
std::string line_arguments(std::string_view message) {
    const size_t colon = message.find(':');
    return colon == std::string_view::npos ? std::string() : std::string(message.substr(colon + 1));
}

bool entry_has_id(const nlohmann::json& entry, const std::string& id) {
    if (!entry.is_object()) return false;
    auto it = entry.find("id");
    return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// The first entry of the drive, or null.
const nlohmann::json* find_drive(const nlohmann::json& list, const std::string& id) {
    for (const auto& entry : list)
        if (entry_has_id(entry, id)) return &entry;
    return nullptr;
}

// Sends all of data before the deadline; false (errno set, ETIMEDOUT for the deadline) otherwise.
bool send_all_until(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno != EINTR) return false;
    }
    return true;
}

}  // namespace

Nativity::Nativity(std::string mount_path, std::string drive_id, FilesDB* files_db, std::string drives_file)
    : Nativity(std::move(mount_path), std::move(drive_id), files_db, std::move(drives_file), stdin, stdout) {}

Nativity::Nativity(std::string mount_path_, std::string drive_id_, FilesDB* files_db_,
                   std::string drives_file_, FILE* input, FILE* output)
    : mount_path(std::move(mount_path_)),
      drives_file(std::move(drives_file_)),
      drive_id(std::move(drive_id_)),
      files_db(files_db_),
      input_(input),
      output_(output),
      item_notifier_([](const std::string& path) {
          // The key is UTF-8 text on every side: no code-page conversion.
          platform::shell_change_notify(platform::SHCNE_UPDATEITEM,
                                        platform::SHCNF_PATHW | platform::SHCNF_FLUSH,
                                        utf8_to_wide_path(path));
      }) {
    // A UI that has gone away must not kill the daemon through a write to its pipe; write errors are ignored.
    std::signal(SIGPIPE, SIG_IGN);
}

Nativity::~Nativity() {
    server_stop = true;
    if (server_thread.joinable()) server_thread.join();
}

// ---- UI lines

void Nativity::write_line(const std::string& line) {
    // Outside text in the line (a reply, a name, a token) cannot start a line of its own; a token goes only
    // to a reader on a pipe, never into a file.
    std::string out = one_line(line);
    if (!carries_secrets(::fileno(output_))) out = mask_line_secrets(out);
    out += '\n';
    if (std::fwrite(out.data(), 1, out.size(), output_) != out.size() || std::fflush(output_) != 0)
        std::clearerr(output_);  // the UI may have gone; the daemon goes on
}

std::optional<nlohmann::json> Nativity::own_drive_entry(const char* purpose) const {
    if (drives_file.empty()) return std::nullopt;
    try {
        const nlohmann::json list = read_drives_file(drives_file);
        if (const nlohmann::json* entry = find_drive(list, drive_id)) return *entry;
    } catch (const DrivesFileError& e) {
        LOG_HTTP(ERROR) << purpose << ": " << e.what();
    }
    return std::nullopt;
}

std::string Nativity::handle_line(const std::string& message) {
    const std::string_view kind = line_kind(message);
    if (kind == kRefreshToken) {
        // The whole token: it may itself hold ':'.
        const std::string token = line_arguments(message);
        if (token.empty()) {
            LOG_HTTP(WARNING) << "empty refresh token not stored";
            return {};
        }
        if (has_control_character(token)) {
            LOG_HTTP(WARNING) << "a refresh token holding a control character is not stored";
            return {};
        }
        if (drives_file.empty()) {
            LOG_HTTP(ERROR) << "no drives file to store the new refresh token in";
            return {};
        }
        try {
            const bool written = update_drives_file(drives_file, [&](nlohmann::json& list) {
                bool changed = false;
                for (auto& entry : list) {
                    if (!entry_has_id(entry, drive_id)) continue;
                    entry["password"] = token;
                    changed = true;
                }
                return changed;
            });
            if (!written)
                LOG_HTTP(ERROR) << "could not store the new refresh token in " << drives_file << ": "
                                << std::strerror(errno);
        } catch (const DrivesFileError& e) {
            LOG_HTTP(ERROR) << "refresh token not stored: " << e.what();
        }
        return {};
    }
    if (kind == kAuthPassword) {
        const std::optional<nlohmann::json> entry = own_drive_entry("stored password not read");
        if (!entry) return {};
        auto password = entry->find("password");
        if (password == entry->end()) return "invalid";
        if (password->is_string()) return password->get<std::string>();
        LOG_HTTP(ERROR) << drives_file << ": the \"password\" of drive " << drive_id << " is not a string";
        return {};
    }
    if (kind == kOAuthFailure) {
        // Answers the drive's type; tell_ui runs the sign-in for it outside the lock.
        const std::optional<nlohmann::json> entry = own_drive_entry("sign-in not started");
        if (!entry) return {};
        auto type = entry->find("type");
        if (type != entry->end() && type->is_string()) return type->get<std::string>();
        LOG_HTTP(ERROR) << drives_file << ": drive " << drive_id << " has no string \"type\"";
        return {};
    }
    return {};
}

std::string Nativity::tell_ui(std::string message) {
    std::string answer;
    {
        std::lock_guard lock(mutex);
        write_line(message);
        answer = handle_line(message);
    }
    if (line_kind(message) != kOAuthFailure || answer.empty()) return answer;

    // The browser sign-in waits for the user: no lock of the channel is held meanwhile, so UI lines and
    // shell messages go on; one sign-in at a time.
    std::lock_guard lock(sign_in_mutex_);
    if (!sign_in_) {
        LOG_HTTP(ERROR) << "no browser sign-in available for a drive of type " << answer;
        return {};
    }
    return sign_in_(answer);
}

std::optional<std::string> Nativity::read_answer_line() {
    if (input_closed_.load()) return std::nullopt;
    char* buf = nullptr;
    size_t cap = 0;
    for (;;) {
        errno = 0;
        const ssize_t n = ::getline(&buf, &cap, input_);
        if (n >= 0) {
            std::string line(buf, static_cast<size_t>(n));
            std::free(buf);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            return line;
        }
        if (errno == EINTR && !std::feof(input_)) {
            std::clearerr(input_);
            continue;
        }
        std::free(buf);
        input_closed_.store(true);
        LOG_HTTP(ERROR) << "the UI's input has closed; questions fail from now on";
        return std::nullopt;
    }
}

std::optional<std::string> Nativity::ask(std::string question) {
    std::lock_guard lock(ask_mutex_);
    const bool signs_in = line_kind(question) == kOAuthFailure;
    std::string answer = tell_ui(std::move(question));
    // The sign-in's code arrives from the browser, never on the input stream.
    if (!answer.empty() || signs_in) return answer;
    return read_answer_line();
}

std::string Nativity::prompt_password(const std::string& text) {
    if (ui_disabled.load() == 1) return {};
    return ask("CORVIMOUNT_PROMPT_PASSWORD:" + text).value_or(std::string());
}

std::string Nativity::prompt(const std::string& text) {
    if (ui_disabled.load() == 1) return {};
    return ask("CORVIMOUNT_PROMPT:" + text).value_or(std::string());
}

void Nativity::set_sign_in_runner(SignInRunner runner) {
    std::lock_guard lock(sign_in_mutex_);
    sign_in_ = std::move(runner);
}

// ---- shell companion

void Nativity::set_item_notifier(ItemNotifier notifier) {
    std::lock_guard lock(shell_mutex);
    item_notifier_ = std::move(notifier);
}

void Nativity::attach_client(int fd) {
    std::lock_guard lock(shell_mutex);
    client_socket = fd;
}

void Nativity::detach_client(int fd) {
    {
        std::lock_guard lock(shell_mutex);
        if (client_socket == fd) client_socket = -1;
    }
    if (fd >= 0) ::close(fd);
}

bool Nativity::has_client() const {
    std::lock_guard lock(shell_mutex);
    return client_socket >= 0;
}

int Nativity::send_to_shell(const std::string& command, const nlohmann::json& value) {
    if (ui_disabled.load() == 1) return 0;
    nlohmann::json message = {{"command", command}, {"value", value}};
    std::string text =
        message.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
    text += "\r\n";

    int result = 0;
    std::string notify_path;
    ItemNotifier notifier;
    {
        std::lock_guard lock(shell_mutex);
        if (client_socket < 0) return -1;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(shell_send_timeout_ms.load());
        if (!send_all_until(client_socket, text, deadline)) {
            // A companion that does not read would hold up every sender: drop it. The server thread sees
            // the shut-down connection end and closes the descriptor.
            LOG_HTTP(WARNING) << "dropping the shell companion: " << std::strerror(errno);
            ::shutdown(client_socket, SHUT_RDWR);
            client_socket = -1;
            result = -1;
        }
        if (command == "setFileIcons" && value.is_object() && !value.empty() &&
            value.begin().key().size() < kNotifyPathLimit) {
            notify_path = value.begin().key();
            notifier = item_notifier_;
        }
    }
    if (notifier) notifier(notify_path);
    return result;
}

int Nativity::send_file_icon(const std::string& path, int icon_state) {
    return send_to_shell("setFileIcons", nlohmann::json{{path, icon_state}});
}

int Nativity::send_file_id(const std::string& path, const std::string& id, int isdir) {
    return send_to_shell("setFileId", nlohmann::json{{path, id}, {"isdir", isdir}});
}

int Nativity::send_upload_progress(int64_t up, int64_t up_total, int64_t down, int64_t down_total,
                                   const std::string& drive_path) {
    return send_to_shell("progressFileUpload", nlohmann::json{{"up", up},
                                                              {"upTotal", up_total},
                                                              {"down", down},
                                                              {"downTotal", down_total},
                                                              {"path", drive_path}});
}

int Nativity::send_processing(const std::string& drive_path, const std::string& operation) {
    return send_to_shell("progressProcessing",
                         nlohmann::json{{"path", drive_path}, {"operation", operation}});
}

int Nativity::send_items_remaining(int64_t items) {
    return send_to_shell("progressItemsRemaining", nlohmann::json{{"itemsRemaining", items}});
}

int Nativity::send_processed(const std::string& drive_path) {
    return send_to_shell("progressProcessed", nlohmann::json{{"path", drive_path}});
}

}  // namespace orvo
