// The drive manager's access token: a secret from the OS's random source kept in "webui.token" in the
// configuration folder (mode 0600, the folder 0700), so only the account that runs the manager can read it.
// Every API and sign-in request must present it as "Authorization: Bearer <token>"; the address the manager
// prints and opens carries it after "#token=", where the page takes it from (a fragment never reaches a
// server, a log or a Referer) and keeps it for its own origin.
#pragma once

#include <optional>
#include <string>

namespace orvo {

inline constexpr const char* kWebTokenFile = "webui.token";
// Hex characters of a token: 256 bits.
inline constexpr size_t kWebTokenLength = 64;

// The token of the configuration folder: the one stored there when it is a valid one in a file of this
// account that no one else can read, else a new one written there (0600, atomically). Throws
// std::runtime_error naming the file when it cannot be written.
std::string web_token();
// The stored token as it is, without making one; nullopt when there is none this account can read.
std::optional<std::string> stored_web_token();

// The page's address with the token: "http://127.0.0.1:<port>/#token=<token>" ("" token: without it).
std::string web_ui_address(int port, const std::string& token);

// Whether the Authorization header value presents the token ("Bearer <token>"); compared in constant time.
bool presents_web_token(const std::string& authorization, const std::string& token);

// Writes a page (0600, in the configuration folder) that leads the browser to url, and returns its path:
// opened with it, the browser is given the token without it showing on a command line. Throws
// std::runtime_error naming the file when it cannot be written.
std::string write_launch_page(const std::string& url);

// What a request without the token is told.
std::string missing_token_text();

}  // namespace orvo
