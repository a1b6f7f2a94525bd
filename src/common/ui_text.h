// Text that goes into a UI line or a log: outside text made one line, and the secrets a line carries masked
// where the line lands in a file instead of a UI.
//
// A UI line is one line by construction: a server's reply, an error message, a file name or a token that
// holds a line end would otherwise make the UI read a second line of the sender's choosing. one_line turns
// every line end and other control character into a blank. The lines that carry a token (a new access or
// refresh token, the shell companion's port and token) keep it for a UI on a pipe; in a file (a service's
// log, standard output sent to a file) the token is masked.
#pragma once

#include <string>
#include <string_view>

namespace orvo {

// True when the text holds a control character (0x00-0x1f or 0x7f): line ends, tabs, escapes.
bool has_control_character(std::string_view text);
// The text with every control character replaced by a blank.
std::string one_line(std::string_view text);

// What a masked secret shows instead.
inline constexpr std::string_view kMaskedSecret = "********";
// The line with the secret it carries masked ("CORVIMOUNT_UPDATE_ACCESS_TOKEN:********",
// "CORVIMOUNT_START_ORVOSHELL:<port>:********"); every other line unchanged.
std::string mask_line_secrets(std::string_view line);
// True when lines written to this descriptor reach a reader (a pipe or a socket) rather than a file or a
// terminal, so that they may carry secrets.
bool carries_secrets(int fd);

}  // namespace orvo
