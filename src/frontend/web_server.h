// The drive manager of the "--config" mode: a web server on the loopback interface that serves the
// single-page web UI (webui/), the JSON API over the drives file and the per-drive services, and the OAuth
// sign-in endpoints the page uses to trade a code for tokens.
//
// Security: the server binds 127.0.0.1 only. Every API and sign-in request must present the manager's token
// (web_token.h) as "Authorization: Bearer <token>", else 401: no other local account can reach the drives.
// Every request body counts against one cap while it is read (web_api.h), and the drives file has a size
// limit of its own (common/drives_store.h). Every request must name the server itself in its Host header
// (127.0.0.1:<port> or localhost:<port>), which defeats DNS rebinding; an API or sign-in request that comes
// from a browser must come from the UI's own origin (Origin / Sec-Fetch-Site), so no other web page can add,
// change or remove a drive or read the list; request bodies of the drives API must be JSON (a form post
// cannot be one without a preflight, which is refused). Stored passwords and tokens are never sent back: the
// API shows a fixed mask in their place and keeps the stored value when the page sends the mask back, for the
// server it was given for only (drive_guards.h).
//
// Errors: every API failure answers a proper status (400 bad request, 401 no token, 403 refused origin, 404
// unknown drive, 409 conflict, 413 too large, 415 not JSON, 500 drives file or service failure, 502 token
// request failed) with a JSON body {"error": "<text>"} and, for a field of the page's form, "field": "<key>".
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "frontend/oauth_endpoints.h"
#include "frontend/services.h"

namespace httplib {
class Server;
}

namespace orvo {

inline constexpr int kWebUiPort = 28080;
inline constexpr const char* kWebUiVersion = "2021.7.2";

struct WebServerOptions {
    int port = kWebUiPort;  // 0: any free port (tests)
    int workers = 8;
    DriveServices* services = nullptr;   // required: the per-drive services
    OAuthBackendFactory oauth_backends;  // empty: the built-in token clients
    std::string token;                   // "": web_token(), the configuration folder's
};

class WebServer {
  public:
    explicit WebServer(WebServerOptions options);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds 127.0.0.1 and the port; false when it cannot be bound.
    bool bind();
    // Serves until stop(); returns once every request in flight has been answered. Returns at once when
    // stop() came first.
    void serve();
    // Stops accepting and makes serve() return after the requests in flight; safe from any thread, also
    // before or while serve() starts.
    void stop();
    int port() const { return port_; }
    // "http://127.0.0.1:<port>/#token=<token>": the page's address, which gives the page the token.
    std::string url() const;
    const std::string& token() const { return token_; }

  private:
    void register_routes();
    WebServerOptions options_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::string token_;
    std::mutex state_mutex_;  // guards serving_ and stopping_
    bool serving_ = false;
    bool stopping_ = false;
};

// Things run_config_server does outside the server, replaceable by tests.
struct ConfigServerOptions {
    int port = kWebUiPort;
    std::function<void(const std::string& url)> open_browser;  // empty: xdg-open
    bool tray = true;
};

// The "--config" mode: takes the single-manager lock (another manager running: only opens the browser on
// its page and returns 0), starts the tray icon, binds the server (failure: a message on standard error,
// returns 1), prints the page's address with its token on standard output ("orvo: the web UI is at ..."),
// opens the UI in the browser (through a 0600 page in the configuration folder, so the token is on no
// command line) and serves until the tray's Quit, SIGTERM, SIGINT or the
// service's stop, which stop the server (letting the requests in flight finish) before the process ends.
// Returns 0.
int run_config_server(const ConfigServerOptions& options = {});

}  // namespace orvo
