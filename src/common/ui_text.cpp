// One-line UI text and masked secrets (see ui_text.h).
#include "common/ui_text.h"

#include <sys/stat.h>

namespace orvo {

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The kinds whose whole argument is a secret, and the one whose last field is.
constexpr std::string_view kSecretKinds[] = {"CORVIMOUNT_UPDATE_ACCESS_TOKEN:",
                                             "CORVIMOUNT_UPDATE_REFRESH_TOKEN:"};
constexpr std::string_view kShellStart = "CORVIMOUNT_START_ORVOSHELL:";

}  // namespace

bool has_control_character(std::string_view text) {
    for (const unsigned char c : text)
        if (is_control(c)) return true;
    return false;
}

std::string one_line(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (is_control(static_cast<unsigned char>(c))) c = ' ';
    return out;
}

std::string mask_line_secrets(std::string_view line) {
    for (const std::string_view kind : kSecretKinds)
        if (line.starts_with(kind)) return std::string(kind) + std::string(kMaskedSecret);
    if (line.starts_with(kShellStart)) {
        // "<port>:<token>": the port stays, the token goes.
        const std::string_view rest = line.substr(kShellStart.size());
        const size_t colon = rest.find(':');
        if (colon == std::string_view::npos) return std::string(kShellStart) + std::string(kMaskedSecret);
        return std::string(line.substr(0, kShellStart.size() + colon + 1)) + std::string(kMaskedSecret);
    }
    return std::string(line);
}

bool carries_secrets(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace orvo
