// The browser sign-in catcher: opens the provider's authorisation page for a drive type and waits, for a
// bounded time, on the loopback port of the redirect address for the redirect that carries this sign-in's
// random state; returns its authorisation code. Other requests (another path, a wrong or missing state)
// get an answer and do not end the wait. The code is never logged.
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdlib>
#include <random>
#include <thread>

#include "common/aws_signing.h"
#include "common/log.h"
#include "connections/http/http_connection.h"
#include "connections/registry.h"

extern char** environ;

namespace orvo {

namespace {

std::string random_state() {
    std::random_device rd;  // the system's entropy source
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 32; ++i) out += hex[rd() & 15];
    return out;
}

int redirect_port(const std::string& redirect_uri) {
    URLParts url(redirect_uri);
    size_t colon = url.host.rfind(':');
    if (colon == std::string::npos) return url.scheme == "https" ? 443 : 80;
    return std::atoi(url.host.c_str() + colon + 1);
}

void open_with_xdg(const std::string& address) {
    std::string program = "/usr/bin/xdg-open";
    std::vector<char*> argv{program.data(), const_cast<char*>(address.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        LOG_HTTP(ERROR) << "could not start " << program << " to open the sign-in page";
        return;
    }
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace

std::string sign_in_address(const std::string& type, const std::string& redirect, const std::string& state) {
    const DrivePreset* preset = find_drive_preset(type);
    if (!preset || preset->sign_in_page.empty()) return {};
    return preset->sign_in_page + redirect + "&state=" + state;
}

std::string browser_sign_in(const SignInOptions& options) {
    const std::string state = random_state();
    const std::string address = sign_in_address(options.drive_type, options.redirect_uri, state);
    if (address.empty()) {
        LOG_HTTP(ERROR) << "no browser sign-in for drive type \"" << options.drive_type << "\"";
        return {};
    }

    std::mutex mutex;  // guards code and done
    std::condition_variable arrived;
    std::string code;
    bool done = false;

    httplib::Server server;
    // No SO_REUSEPORT: a port another server holds must make the bind fail, not share the redirects.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.Get("/oauth", [&](const httplib::Request& req, httplib::Response& res) {
        if (!req.has_param("state") || req.get_param_value("state") != state) {
            res.status = 400;
            res.set_content("This sign-in was not started here.", "text/plain");
            return;
        }
        {
            std::lock_guard lock(mutex);
            if (done) return;
            code = req.get_param_value("code");  // "" for an error redirect: the sign-in ends without one
            done = true;
        }
        LOG_HTTP(INFO) << "indoors";
        res.set_content("All set, please return to Corvimount.", "text/plain");
        arrived.notify_all();
    });
    if (!server.is_valid() || !server.bind_to_port("127.0.0.1", redirect_port(options.redirect_uri))) {
        LOG_HTTP(ERROR) << "sign-in port " << redirect_port(options.redirect_uri) << " is taken";
        return {};
    }
    std::thread serving([&server] { server.listen_after_bind(); });

    if (options.open_browser)
        options.open_browser(address);
    else
        open_with_xdg(address);
    if (options.on_listening) options.on_listening(address);

    {
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, options.timeout, [&] { return done; }))
            LOG_HTTP(ERROR) << "sign-in timed out after " << options.timeout.count() << " s";
    }
    server.stop();
    serving.join();
    std::lock_guard lock(mutex);
    LOG_HTTP(INFO) << "passing back code: " << (code.empty() ? "none" : "***");
    return code;
}

}  // namespace orvo
