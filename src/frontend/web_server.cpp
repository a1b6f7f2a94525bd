// The web server of the "--config" mode: loopback binding, the Host and Origin checks, the page, the
// settings, the sign-in endpoints and the JSON error replies; the drives API is in web_api.cpp. Also the
// mode's entry, run_config_server: single-manager lock, tray, browser, serve.
#include "frontend/web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/log.h"
#include "frontend/drives_file.h"
#include "frontend/tray.h"
#include "frontend/web_api.h"
#include "frontend/web_dispatch.h"
#include "frontend/web_page.h"
#include "frontend/web_token.h"
#include "mount/mount_seam.h"

namespace orvo {

namespace {

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The methods the server answers; the library would read the body of some others (PRI) with no cap.
bool is_known_method(const std::string& method) {
    for (const char* m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"})
        if (method == m) return true;
    return false;
}

// Paths whose requests read or change drives or carry tokens.
bool is_protected(const std::string& path) {
    return starts_with(path, "/api/") || starts_with(path, "/oauth/");
}

// The connection as the library reads and writes it, with a limit on what it may read: the library keeps
// a request line, a header line or a chunk-size line of any length in memory, so a connection that sends
// more than kMaxConnectionBytes gets an end of input instead. The limit holds the largest body (every byte
// of it sent in a chunk of its own) and its head.
class LimitedStream : public httplib::Stream {
  public:
    static constexpr size_t kMaxConnectionBytes = 64 * 1024 + 8 * kMaxBodyBytes;

    // head: what was read from the socket already (web_dispatch.h); it is read first and counts as taken.
    LimitedStream(socket_t sock, std::string head, std::chrono::microseconds read_timeout,
                  std::chrono::microseconds write_timeout)
        : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout), head_(std::move(head)) {
        taken_ = head_.size();
    }

    bool is_readable() const override {
        return head_at_ < head_.size() || begin_ < end_ || wait(POLLIN, read_timeout_);
    }
    bool is_writable() const override { return wait(POLLOUT, write_timeout_); }

    ssize_t read(char* ptr, size_t size) override {
        if (head_at_ < head_.size()) {
            const size_t n = std::min(size, head_.size() - head_at_);
            std::memcpy(ptr, head_.data() + head_at_, n);
            head_at_ += n;
            return static_cast<ssize_t>(n);
        }
        if (begin_ == end_) {
            if (taken_ >= kMaxConnectionBytes || !wait(POLLIN, read_timeout_)) return -1;
            const size_t room = std::min(buffer_.size(), kMaxConnectionBytes - taken_);
            ssize_t n;
            do n = ::recv(sock_, buffer_.data(), room, 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            taken_ += static_cast<size_t>(n);
            begin_ = 0;
            end_ = static_cast<size_t>(n);
        }
        const size_t n = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_.data() + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address(::getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address(::getsockname, ip, port);
    }
    socket_t socket() const override { return sock_; }

  private:
    bool wait(short events, std::chrono::microseconds timeout) const {
        pollfd p{sock_, events, 0};
        int ready;
        do ready = ::poll(&p, 1, static_cast<int>(timeout.count() / 1000));
        while (ready < 0 && errno == EINTR);
        return ready > 0;
    }
    void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        char text[INET_ADDRSTRLEN] = {};
        if (get(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) return;
        ip = ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) ? text : "";
        port = ntohs(addr.sin_port);
    }

    const socket_t sock_;
    const std::chrono::microseconds read_timeout_, write_timeout_;
    const std::string head_;
    size_t head_at_ = 0;
    std::array<char, 4096> buffer_{};
    size_t begin_ = 0, end_ = 0;
    size_t taken_ = 0;  // bytes received from the socket
};

// A server whose connections carry one request each, read through a LimitedStream: a refused body is never
// read as the next request, and no connection makes the library hold more than the stream's limit. A
// connection takes a worker only once its request head has arrived (web_dispatch.h).
class OneRequestServer : public httplib::Server {
  public:
    explicit OneRequestServer(size_t workers) {
        new_task_queue = [this, workers] {
            DispatchOptions options;
            options.workers = workers;
            auto queue = std::make_unique<ConnectionDispatcher>(
                options, [this](int sock, std::string head) { serve_connection(sock, std::move(head)); });
            dispatcher_ = queue.get();
            return queue.release();  // the library owns its task queue
        };
    }

  private:
    // Run inline by the dispatcher from the accept loop, the one thread that sets and reads dispatcher_.
    bool process_and_close_socket(socket_t sock) override {
        dispatcher_->admit(sock);
        return true;
    }
    void serve_connection(socket_t sock, std::string head) {
        LimitedStream stream(
            sock, std::move(head),
            std::chrono::seconds(read_timeout_sec_) + std::chrono::microseconds(read_timeout_usec_),
            std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_));
        bool closed = false;
        process_request(stream, /*close_connection=*/true, closed, nullptr);
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
    }
    ConnectionDispatcher* dispatcher_ = nullptr;
};

}  // namespace

WebServer::WebServer(WebServerOptions options)
    : options_(std::move(options)),
      server_(std::make_unique<OneRequestServer>(static_cast<size_t>(std::max(1, options_.workers)))) {
    token_ = options_.token.empty() ? web_token() : options_.token;
    server_->set_payload_max_length(kMaxBodyBytes);
    // One request per connection (see OneRequestServer), and a worker only for a connection whose request
    // head has arrived, so no idle connection holds a worker.
    // SO_REUSEADDR only: the library's default SO_REUSEPORT would let another process listen on the same
    // port beside this one and receive some of the page's requests.
    server_->set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    register_routes();
}

WebServer::~WebServer() { stop(); }

std::string WebServer::url() const { return web_ui_address(port_, token_); }

bool WebServer::bind() {
    if (options_.port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        return port_ > 0;
    }
    if (!server_->bind_to_port("127.0.0.1", options_.port)) return false;
    port_ = options_.port;
    return true;
}

void WebServer::serve() {
    {
        std::lock_guard lock(state_mutex_);
        if (stopping_) return;
        serving_ = true;
    }
    server_->listen_after_bind();
    std::lock_guard lock(state_mutex_);
    serving_ = false;
}

void WebServer::stop() {
    {
        std::lock_guard lock(state_mutex_);
        stopping_ = true;
        if (!serving_) return;
    }
    // serve() has begun, but the library ignores a stop until it is listening: wait for that (or for serve()
    // to have returned).
    for (;;) {
        if (server_->is_running()) return server_->stop();
        {
            std::lock_guard lock(state_mutex_);
            if (!serving_) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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
        if (!is_known_method(req.method)) {
            reply_error(res, 405, "the method " + req.method + " is not served here");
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
        // A preflight carries no credentials and does nothing.
        if (req.method != "OPTIONS" && !presents_web_token(req.get_header_value("Authorization"), token_)) {
            res.set_header("WWW-Authenticate", "Bearer");
            reply_error(res, 401, missing_token_text());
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
        s.Post(
            "/oauth/authorize/" + type,
            with_body([this, type](const httplib::Request&, const std::string& body, httplib::Response& res) {
                const OAuthReply reply = relay_token_request(type, body, options_.oauth_backends);
                res.status = reply.status;
                res.set_content(reply.body, "application/json");
            }));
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
        res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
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

    // Bodies sent where no route takes them are read under the same cap before the 404: the library would
    // otherwise read them itself, a chunked one whole.
    const auto nowhere =
        with_body([](const httplib::Request& req, const std::string&, httplib::Response& res) {
            reply_error(res, 404, "nothing at " + req.method + " " + req.path);
        });
    s.Post(".*", nowhere);
    s.Put(".*", nowhere);
    s.Patch(".*", nowhere);
    s.Delete(".*", nowhere);
}

int run_config_server(const ConfigServerOptions& options) {
    // The browser is given a page of the configuration folder that leads to the address: the token never
    // shows on a command line.
    const auto open_browser = options.open_browser ? options.open_browser : [](const std::string& url) {
        std::string page;
        try {
            page = write_launch_page(url);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "orvo: %s\n", e.what());
        }
        std::string quoted;
        for (const char c : page) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        const std::string command = "xdg-open '" + quoted + "' >/dev/null 2>&1 &";
        if (page.empty() || std::system(command.c_str()) != 0)
            std::fprintf(stderr, "open %s in a web browser\n", url.c_str());
    };

    // One manager per machine: a second one only shows the first one's page.
    const std::string lock_path = config_file_path("webui.lock");
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (lock_fd >= 0) ::close(lock_fd);
        open_browser(web_ui_address(options.port, stored_web_token().value_or("")));
        return 0;
    }

    std::string token;
    try {
        token = web_token();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvo: %s\n", e.what());
        ::close(lock_fd);
        return 1;
    }

    platform::ServiceManager manager;
    DriveServices services(manager);
    WebServerOptions server_options;
    server_options.port = options.port;
    server_options.services = &services;
    server_options.token = token;
    // Shared with the stop hook, which may still be running on the signal watcher's thread when this
    // function returns.
    auto shared = std::make_shared<WebServer>(server_options);
    WebServer& server = *shared;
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
    // SIGTERM, SIGINT and the service's stop end the manager as the tray's Quit does.
    watch_unmount_signals();
    set_unmount_hook([weak = std::weak_ptr<WebServer>(shared)] {
        if (auto alive = weak.lock()) alive->stop();
    });
    // The owner's terminal gets the address with the token; the log only the port.
    std::printf("orvo: the web UI is at %s\n", server.url().c_str());
    std::fflush(stdout);
    open_browser(server.url());
    LOG_INFO_(INFO) << "web UI at " << web_ui_address(server.port(), "");
    server.serve();
    set_unmount_hook({});
    LOG_INFO_(INFO) << "web UI stopped";
    tray.reset();
    ::close(lock_fd);
    return 0;
}

}  // namespace orvo
