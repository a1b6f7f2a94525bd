// The access token of web_token.h: stored, made and checked.
#include "frontend/web_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/os_random.h"
#include "frontend/drives_file.h"

namespace orvo {

namespace {

// Only upper-case hex passes: a lower-case digit or a space inside makes the stored token invalid,
// and web_token then replaces it.
bool valid_token(const std::string& text) {
    return text.size() == kWebTokenLength && text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// The token file's content when it is a regular file of this account that only it can read.
std::optional<std::string> read_private(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link at the end of the path. The checks below go through the
    // descriptor, so they judge the same file that is read, even if the path is replaced
    // meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // Room for the 64 characters and a "\r\n" after them; of a longer file only the first 66 bytes
    // are looked at.
    std::string text(kWebTokenLength + 2, '\0');
    ssize_t n = -1;
    // Mode 0600 or 0400 leaves nothing under the mask 077; 0640 leaves 040 and is refused. A
    // refused file keeps n at -1 and ends like a failed read.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
        n = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (n < 0) return std::nullopt;
    // Cut to the bytes read first: the string's unused null bytes would otherwise stop the
    // trimming of line ends.
    text.resize(static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!valid_token(text)) return std::nullopt;
    return text;
}

// Writes text to path through a new 0600 file renamed over it.
void write_private(const std::string& path, const std::string& text) {
    // The temporary file is in the same folder, so the rename stays within one file system. A
    // leftover one is removed first, as O_EXCL fails on an existing file.
    const std::string temp = path + ".new";
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A short write counts as a failure, and fsync comes before the rename so that the final name
    // is not given to data still waiting to reach the disk.
    const bool wrote = fd >= 0 && ::fchmod(fd, 0600) == 0 &&
                       ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
    // Saved at once, because close and unlink may change errno.
    int cause = wrote ? 0 : errno;
    if (fd >= 0) ::close(fd);
    if (wrote && ::rename(temp.c_str(), path.c_str()) != 0) cause = errno;
    if (!wrote || cause != 0) {
        ::unlink(temp.c_str());
        throw std::runtime_error("the file " + path + " cannot be written: " + std::strerror(cause));
    }
}

}  // namespace

std::optional<std::string> stored_web_token() {
    try {
        return read_private(config_file_path(kWebTokenFile));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string web_token() {
    const std::string path = config_file_path(kWebTokenFile);
    // A file that read_private refuses is treated like a missing one: a new token takes its place
    // and the old one stops matching.
    if (auto kept = read_private(path)) return *kept;
    const std::string token = os_random_hex_string(kWebTokenLength);
    write_private(path, token + "\n");
    return token;
}

std::string write_launch_page(const std::string& url) {
    const std::string path = config_file_path("webui-open.html");
    write_private(
        path,
        "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
        "<meta http-equiv=\"refresh\" content=\"0;url=" +
            url +
            "\">\n<title>orvo</title>\n"
            "<a href=\"" +
            url + "\">Open the drive manager</a>\n");
    return path;
}

std::string web_ui_address(int port, const std::string& token) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
    return token.empty() ? base : base + "#token=" + token;
}

bool presents_web_token(const std::string& authorization, const std::string& token) {
    static constexpr const char kScheme[] = "Bearer ";
    // rfind from position 0 is a "starts with" test. An empty token is refused first, since
    // "Bearer " with nothing after it would equal it.
    if (token.empty() || authorization.rfind(kScheme, 0) != 0) return false;
    const std::string given = authorization.substr(sizeof kScheme - 1);
    if (given.size() != token.size()) return false;
    // Gathers the differing bits of all pairs without leaving early, so the time does not show
    // where the first difference is.
    unsigned char diff = 0;
    for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
    return diff == 0;
}

std::string missing_token_text() {
    return "this request needs the drive manager's token: open the web UI from the address orvo --config "
           "printed (it ends with #token=...) or from the tray's Open; the token is in the file " +
           std::string(kWebTokenFile) +
           " of the configuration folder, readable by the account that runs "
           "the manager only";
}

}  // namespace orvo
