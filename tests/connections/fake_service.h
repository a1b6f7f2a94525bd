// Pieces every fake service of the tests can share (the TLS server itself is FakeServer of
// http_test_support.h): a log of the requests the fake received, so tests assert what was sent, and a plan of
// failures, so a test makes the n-th matching request fail with a status of its choice. Both wrap a
// cpp-httplib route handler (logged()).
#pragma once

#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvo::test {

struct RecordedRequest {
    std::string method;
    std::string host;  // the Host header without its port
    std::string path;  // decoded
    httplib::Params query;
    httplib::Headers headers;
    std::string body;  // bodies up to RequestLog::kKeptBody bytes; larger ones are left out
    size_t body_size = 0;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    std::string param(const std::string& name) const {
        auto it = query.find(name);
        return it == query.end() ? std::string() : it->second;
    }
};

class RequestLog {
  public:
    static constexpr size_t kKeptBody = 64 * 1024;

    void add(const httplib::Request& req) {
        RecordedRequest r;
        r.method = req.method;
        r.host = req.get_header_value("Host");
        if (size_t colon = r.host.rfind(':'); colon != std::string::npos) r.host.resize(colon);
        r.path = req.path;
        r.query = req.params;
        r.headers = req.headers;
        r.body_size = req.body.size();
        if (req.body.size() <= kKeptBody) r.body = req.body;
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(r));
    }
    std::vector<RecordedRequest> all() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The requests whose path ends with the text ("b2_list_file_names"), in order.
    std::vector<RecordedRequest> to(const std::string& path_end) const {
        std::vector<RecordedRequest> out;
        std::lock_guard lock(mutex_);
        for (const auto& r : requests_)
            if (r.path.size() >= path_end.size() &&
                r.path.compare(r.path.size() - path_end.size(), path_end.size(), path_end) == 0)
                out.push_back(r);
        return out;
    }
    // Requests whose path contains the text.
    size_t count(const std::string& path_part) const {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const auto& r : requests_) n += r.path.find(path_part) != std::string::npos;
        return n;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }

  private:
    mutable std::mutex mutex_;  // guards requests_
    std::vector<RecordedRequest> requests_;
};

// A failure to inject: requests whose path contains path_part skip `skip` matches, then the next `times`
// get status and body instead of the fake's answer.
struct FailRule {
    std::string path_part;
    int status = 500;
    std::string body = "{}";
    int skip = 0;
    int times = 1;
};

class FailurePlan {
  public:
    void add(FailRule rule) {
        std::lock_guard lock(mutex_);
        rules_.push_back(std::move(rule));
        headers_.emplace_back();
    }
    // A failure answered with these headers too ("Retry-After").
    void add(FailRule rule, httplib::Headers headers) {
        std::lock_guard lock(mutex_);
        rules_.push_back(std::move(rule));
        headers_.push_back(std::move(headers));
    }
    void clear() {
        std::lock_guard lock(mutex_);
        rules_.clear();
        headers_.clear();
    }
    // The failure this request gets, if any (consumes a match), with the headers to send.
    std::optional<std::pair<FailRule, httplib::Headers>> take(const std::string& path) {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < rules_.size(); ++i) {
            FailRule& rule = rules_[i];
            if (rule.times <= 0 || path.find(rule.path_part) == std::string::npos) continue;
            if (rule.skip > 0) {
                --rule.skip;
                continue;
            }
            --rule.times;
            return std::pair{rule, headers_[i]};
        }
        return std::nullopt;
    }

  private:
    std::mutex mutex_;  // guards rules_ and headers_
    std::vector<FailRule> rules_;
    std::vector<httplib::Headers> headers_;  // one per rule
};

// Drops the connection that carried req, as a network that fails does: the client never gets the answer
// (the socket is found by its two loopback ports and shut down both ways; TLS or not).
inline void cut_connection(const httplib::Request& req) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    while (dirent* e = readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        if (fd <= 2) continue;
        sockaddr_in local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
            continue;
        if (ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port)
            ::shutdown(fd, SHUT_RDWR);
    }
    closedir(dir);
}

// Dropped connections a test plans: from plan() on, the pieces of uploads numbered from to from + times - 1
// (counted from 0) keep the first keep bytes of what they bring (-1: all of it) and get no answer.
class CutPlan {
  public:
    void plan(int from, int times, int64_t keep) {
        std::lock_guard lock(mutex_);
        seen_ = 0;
        from_ = from;
        times_ = times;
        keep_ = keep;
        made = 0;
    }
    // For the next piece: nullopt when it is answered, else the bytes of it the service keeps.
    std::optional<std::string> next(const std::string& body) {
        std::lock_guard lock(mutex_);
        const int n = seen_++;
        if (n < from_ || n >= from_ + times_) return std::nullopt;
        ++made;
        return keep_ < 0 ? body : body.substr(0, static_cast<size_t>(keep_));
    }
    std::atomic<int> made{0};  // connections dropped since plan()

  private:
    std::mutex mutex_;  // guards the fields below
    int seen_ = 0, from_ = -1, times_ = 0;
    int64_t keep_ = 0;
};

// A route handler that logs the request into log and answers a planned failure before the handler runs
// (the request's body is read by then, unlike in a pre-routing handler).
inline httplib::Server::Handler logged(RequestLog& log, FailurePlan& failures,
                                       httplib::Server::Handler handler) {
    return
        [&log, &failures, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
            log.add(req);
            if (auto planned = failures.take(req.path)) {
                const auto& [rule, headers] = *planned;
                res.status = rule.status;
                for (const auto& [name, value] : headers) res.set_header(name, value);
                res.set_content(rule.body, "application/json");
                return;
            }
            handler(req, res);
        };
}

}  // namespace orvo::test
