// A small FTP server on loopback for tests that need a server to answer in ways real ones do not (odd
// listing formats, hostile answers). Passive mode only: USER, PASS, PWD, CWD, TYPE, EPSV and QUIT are
// answered as a server would; every other command goes to the test's answer, and "502 not here" when it
// does not take it. One thread per control connection; the destructor ends them all.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/helpers.h"

namespace orvo::test {

class LoopbackFtpServer {
  public:
    struct Session {
        int control = -1;
        int data_listener = -1;
        void say(const std::string& line) const { send_all(control, line + "\r\n"); }
        // The data connection the client opens after EPSV (-1 when none was offered).
        int accept_data() const {
            return data_listener >= 0 ? ::accept(data_listener, nullptr, nullptr) : -1;
        }
    };
    // Takes a command (verb in lower case, the whole line) and answers it; false: not taken.
    using Answer = std::function<bool(Session& session, const std::string& verb, const std::string& line)>;

    LoopbackFtpServer(std::string greeting, Answer answer)
        : greeting_(std::move(greeting)), answer_(std::move(answer)) {
        listener_ = listen_any(&port);
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~LoopbackFtpServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
        std::lock_guard lock(mutex_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        for (auto& t : sessions_) t.join();
    }
    LoopbackFtpServer(const LoopbackFtpServer&) = delete;
    LoopbackFtpServer& operator=(const LoopbackFtpServer&) = delete;

    bool stopping() const { return stopping_; }
    static bool send_all(int fd, std::string_view data) {
        return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }

    int port = 0;

  private:
    static int listen_any(int* port) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) std::abort();
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        *port = ntohs(a.sin_port);
        return fd;
    }
    static bool read_line(int fd, std::string& line) {
        line.clear();
        char ch;
        while (::recv(fd, &ch, 1, 0) == 1) {
            if (ch == '\n') return true;
            if (ch != '\r') line += ch;
        }
        return false;
    }
    void accept_loop() {
        for (;;) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0 || stopping_) {
                if (fd >= 0) ::close(fd);
                return;
            }
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
            sessions_.emplace_back([this, fd] { session(fd); });
        }
    }
    void session(int fd) {
        Session s{fd};
        s.say(greeting_);
        std::string line;
        while (!stopping_ && read_line(fd, line)) {
            const std::string verb = to_lower(line.substr(0, line.find(' ')));
            if (answer_(s, verb, line)) continue;  // the test's own answer comes first
            if (verb == "user") {
                s.say("331 password please");
            } else if (verb == "pass") {
                s.say("230 in");
            } else if (verb == "pwd") {
                s.say("257 \"/\"");
            } else if (verb == "cwd" || verb == "type") {
                s.say("250 ok");
            } else if (verb == "epsv") {
                int data_port = 0;
                if (s.data_listener >= 0) ::close(s.data_listener);
                s.data_listener = listen_any(&data_port);
                s.say("229 Entering Extended Passive Mode (|||" + std::to_string(data_port) + "|)");
            } else if (verb == "quit") {
                s.say("221 bye");
                break;
            } else {
                s.say("502 not here");
            }
        }
        if (s.data_listener >= 0) ::close(s.data_listener);
    }

    std::string greeting_;
    Answer answer_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;  // guards open_ and sessions_
    std::vector<int> open_;
    std::vector<std::thread> sessions_;
};

}  // namespace orvo::test
