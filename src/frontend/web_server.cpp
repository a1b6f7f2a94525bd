// The web server of the "--config" mode: loopback binding, the Host and Origin checks, the page, the
// settings, the sign-in endpoints and the JSON error replies; the drives API is in web_api.cpp. Also the
// mode's entry, run_config_server: single-manager lock, tray, browser, serve.
#include "frontend/web_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "frontend/drives_file.h"
#include "frontend/tray.h"
#include "frontend/web_api.h"
#include "frontend/web_page.h"

namespace orvo {

namespace {

constexpr size_t kMaxBodyBytes = 1 << 20;

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Paths whose requests read or change drives or carry tokens.
bool is_protected(const std::string& path) {
    return starts_with(path, "/api/") || starts_with(path, "/oauth/");
}

}  // namespace

WebServer::WebServer(WebServerOptions options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
    const int workers = options_.workers;
    server_->new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<size_t>(workers)); };
    server_->set_payload_max_length(kMaxBodyBytes);
    // An idle browser connection holds a worker until it times out, and stop() waits for it.
    server_->set_keep_alive_timeout(1);
    // SO_REUSEADDR only: the library's default SO_REUSEPORT would let another process listen on the same
    // port beside this one and receive some of the page's requests.
    server_->set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    register_routes();
}

WebServer::~WebServer() { stop(); }

std::string WebServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

bool WebServer::bind() {
    if (options_.port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        return port_ > 0;
    }
    if (!server_->bind_to_port("127.0.0.1", options_.port)) return false;
    port_ = options_.port;
    return true;
}

void WebServer::serve() { server_->listen_after_bind(); }

void WebServer::stop() {
    if (server_) server_->stop();
}

void WebServer::register_routes() {
    httplib::Server& s = *server_;

    // Requests that do not come from the UI itself are refused before any route runs.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        const std::string port = std::to_string(port_);
        const std::string host = req.get_header_value("Host");
        if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
            reply_error(res, 403, "this server answers only requests for 127.0.0.1:" + port);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!is_protected(req.path)) return httplib::Server::HandlerResponse::Unhandled;
        if (req.has_header("Origin")) {
            const std::string origin = req.get_header_value("Origin");
            if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port) {
                reply_error(res, 403, "requests from other web pages are refused");
                return httplib::Server::HandlerResponse::Handled;
            }
            res.set_header("Access-Control-Allow-Origin", origin);
            res.set_header("Vary", "Origin");
        }
        const std::string site = req.get_header_value("Sec-Fetch-Site");
        if (!site.empty() && site != "same-origin" && site != "none") {
            reply_error(res, 403, "requests from other web pages are refused");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Every failure of the API carries a JSON error; the library's own (404, 413, 400) get one here.
    s.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            std::string text = "the request failed (status " + std::to_string(res.status) + ")";
            if (res.status == 400) text = "the request is malformed";
            if (res.status == 404) text = "nothing at " + req.method + " " + req.path;
            if (res.status == 413) text = "the request body is too large";
            reply_error(res, res.status, text);
            return httplib::Server::HandlerResponse::Handled;
        }));
    s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string text = "internal error";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            text += std::string(": ") + e.what();
        } catch (...) {
        }
        LOG_INFO_(ERROR) << "web API: " << text;
        reply_error(res, 500, text);
    });

    s.Get("/oauth", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("All set, please return to Corvimount.", "text/plain");
    });
    for (const std::string& type : oauth_types()) {
        s.Post("/oauth/authorize/" + type, [this, type](const httplib::Request& req, httplib::Response& res) {
            const OAuthReply reply = relay_token_request(type, req.body, options_.oauth_backends);
            res.status = reply.status;
            res.set_content(reply.body, "application/json");
        });
    }

    const auto page = [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(web_page()), "text/html; charset=utf-8");
        res.set_header("Cache-Control", "no-store");
        // The page is the UI itself: no other site may frame it.
        res.set_header("X-Frame-Options", "DENY");
        res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
    };
    s.Get("/", page);
    s.Get("/drives", page);

    // Preflights: only the UI's own origin passes the checks above, so these answer only it.
    const auto options_cors = [](const httplib::Request& req, httplib::Response& res) {
        if (!req.has_header("Origin")) return reply_error(res, 400, "a preflight needs an Origin");
        res.status = 204;
        res.set_header("Access-Control-Allow-Methods", "GET,POST,PATCH,DELETE,PUT");
        res.set_header("Access-Control-Allow-Headers", "Content-Type");
    };
    s.Options("/api/drives(.*)", options_cors);
    s.Options("/api/settings", options_cors);
    s.Options("/oauth/authorize/(.*)", options_cors);

    s.Get("/api/settings", [](const httplib::Request&, httplib::Response& res) {
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
        reply_json(res, 200, {{"hostname", std::string(host)}, {"version", kWebUiVersion}}, 2);
    });

    register_drives_api(s, *options_.services);
}

int run_config_server(const ConfigServerOptions& options) {
    const auto open_browser = options.open_browser ? options.open_browser : [](const std::string& url) {
        const std::string command = "xdg-open '" + url + "' >/dev/null 2>&1 &";
        if (std::system(command.c_str()) != 0)
            std::fprintf(stderr, "open %s in a web browser\n", url.c_str());
    };
    const std::string url = "http://127.0.0.1:" + std::to_string(options.port) + "/";

    // One manager per machine: a second one only shows the first one's page.
    const std::string lock_path = config_file_path("webui.lock");
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (lock_fd >= 0) ::close(lock_fd);
        open_browser(url);
        return 0;
    }

    platform::ServiceManager manager;
    DriveServices services(manager);
    WebServerOptions server_options;
    server_options.port = options.port;
    server_options.services = &services;
    WebServer server(server_options);
    if (!server.bind()) {
        std::fprintf(stderr, "orvo: the web UI cannot listen on 127.0.0.1:%d (is the port in use?)\n",
                     options.port);
        ::close(lock_fd);
        return 1;
    }

    std::unique_ptr<TrayIcon> tray;
    if (options.tray) {
        TrayActions actions;
        actions.open = [&] { open_browser(server.url()); };
        // Quit stops the server first, so no request is cut off halfway; the drives file is written
        // atomically anyway.
        actions.quit = [&server] { server.stop(); };
        tray = std::make_unique<TrayIcon>(platform::notify_icon(), std::move(actions));
        tray->start();
    }
    open_browser(server.url());
    LOG_INFO_(INFO) << "web UI at " << server.url();
    server.serve();
    tray.reset();
    ::close(lock_fd);
    return 0;
}

}  // namespace orvo
