// A TCP relay on loopback in front of a real server that cuts one request short: the first time the
// client's bytes hold the trigger text (a request line's "partNumber=2&"), it forwards cut_after more bytes
// of that connection and then closes both sides, as a network that drops a connection in the middle of a
// body does. Every other byte goes through unchanged.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvo::test {

class CuttingProxy {
  public:
    CuttingProxy(int target_port, std::string trigger, int64_t cut_after)
        : target_port_(target_port), trigger_(std::move(trigger)), cut_after_(cut_after) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 16) != 0)
            std::abort();
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~CuttingProxy() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        for (auto& t : relays_) t.join();
    }
    CuttingProxy(const CuttingProxy&) = delete;
    CuttingProxy& operator=(const CuttingProxy&) = delete;

    int port = 0;
    std::atomic<int> cuts{0};

  private:
    static sockaddr_in loopback(int p) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(p));
        return a;
    }
    void accept_loop() {
        for (;;) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0 || stopping_) {
                if (client >= 0) ::close(client);
                return;
            }
            const int server = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a = loopback(target_port_);
            if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            relays_.emplace_back([this, client, server] { relay(client, server); });
        }
    }
    void relay(int client, int server) {
        std::string seen;   // the client's last bytes, to find the trigger across reads
        int64_t left = -1;  // bytes still forwarded once this connection was picked to be cut
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        char buf[65536];
        while (!stopping_) {
            if (::poll(fds, 2, 100) < 0) break;
            bool closed = false;
            for (int i = 0; i < 2 && !closed; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    closed = true;
                    break;
                }
                if (i == 0 && left < 0) {
                    seen.append(buf, static_cast<size_t>(n));
                    if (const size_t at = seen.find(trigger_);
                        at != std::string::npos && !fired_.exchange(true))
                        left = cut_after_ + static_cast<int64_t>(seen.size() - at);
                    if (seen.size() > trigger_.size()) seen.erase(0, seen.size() - trigger_.size());
                }
                if (i == 0 && left >= 0) {
                    n = std::min<ssize_t>(n, left);
                    left -= n;
                }
                if (n > 0 && ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) < 0)
                    closed = true;
                if (i == 0 && left == 0) {
                    ++cuts;
                    closed = true;
                }
            }
            if (closed) break;
        }
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
        ::close(client);
        ::close(server);
    }

    int target_port_;
    std::string trigger_;
    int64_t cut_after_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> fired_{false};
    std::thread acceptor_;
    std::vector<std::thread> relays_;  // touched by the acceptor only, joined after it ended
};

}  // namespace orvo::test
