// A small FTP server on loopback with one folder of files held in memory, for the ways some servers refuse
// what the loopback ProFTPD, vsftpd and Pure-FTPd take: refuse_rename_over answers RNTO onto a name in use
// with "550 file exists" (as several Windows and embedded servers do), refuse_dot_names answers STOR, RNFR
// and RNTO of a name that starts with a dot with "553" (as servers that hide such names do), and
// refuse_store names one file whose STOR the server refuses ("550 permission denied"). It answers MLSD,
// SIZE, RETR, STOR, RNFR/RNTO and DELE as a server does; paths name files in its one folder ("./a", "/a"
// and "a" alike).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "connections/ftp/loopback_ftp_server.h"

namespace orvo::test {

class FakeFtpStore {
  public:
    FakeFtpStore()
        : server_("220 fake store", [this](LoopbackFtpServer::Session& s, const std::string& verb,
                                           const std::string& line) { return answer(s, verb, line); }),
          port(server_.port) {}

    std::atomic<bool> refuse_rename_over{false};
    std::atomic<bool> refuse_dot_names{false};
    std::string refuse_store;  // set before the first request

    std::map<std::string, std::string> files() {
        std::lock_guard lock(mutex_);
        return files_;
    }
    void put(const std::string& name, const std::string& bytes) {
        std::lock_guard lock(mutex_);
        files_[name] = bytes;
        times_[name] = ++clock_;
    }

  private:
    static std::string name_of(const std::string& line) {
        std::string arg = line.substr(std::min(line.size(), line.find(' ') + 1));
        while (arg.starts_with("./") || arg.starts_with("/")) arg.erase(0, arg.starts_with("./") ? 2 : 1);
        return arg;
    }
    // A listing time that changes at every store, as the version the drive compares.
    static std::string modify(int64_t t) {
        char text[32];
        std::snprintf(text, sizeof text, "20200101%02d%02d%02d", static_cast<int>(t / 3600 % 24),
                      static_cast<int>(t / 60 % 60), static_cast<int>(t % 60));
        return text;
    }

    bool answer(LoopbackFtpServer::Session& s, const std::string& verb, const std::string& line) {
        const std::string name = name_of(line);
        const bool dot_refused = refuse_dot_names && !name.empty() && name.front() == '.';
        std::lock_guard lock(mutex_);
        if (verb == "mlsd") {
            s.say("150 here it comes");
            const int data = s.accept_data();
            std::string text;
            for (const auto& [n, bytes] : files_)
                text += "type=file;size=" + std::to_string(bytes.size()) + ";modify=" + modify(times_[n]) +
                        "; " + n + "\r\n";
            if (data >= 0) {
                LoopbackFtpServer::send_all(data, text);
                ::close(data);
            }
            s.say("226 done");
        } else if (verb == "size") {
            const auto it = files_.find(name);
            s.say(it == files_.end() ? "550 no such file" : "213 " + std::to_string(it->second.size()));
        } else if (verb == "rest") {
            s.say("350 restarting at 0");
        } else if (verb == "retr") {
            const auto it = files_.find(name);
            if (it == files_.end()) {
                s.say("550 no such file");
                return true;
            }
            s.say("150 here it comes");
            const int data = s.accept_data();
            if (data >= 0) {
                LoopbackFtpServer::send_all(data, it->second);
                ::close(data);
            }
            s.say("226 done");
        } else if (verb == "stor") {
            if (dot_refused || name == refuse_store) {
                s.say(dot_refused ? "553 file name not allowed" : "550 permission denied");
                return true;
            }
            s.say("150 send it");
            const int data = s.accept_data();
            std::string got;
            char buf[65536];
            for (ssize_t n; data >= 0 && (n = ::recv(data, buf, sizeof buf, 0)) > 0;)
                got.append(buf, static_cast<size_t>(n));
            if (data >= 0) ::close(data);
            files_[name] = std::move(got);
            times_[name] = ++clock_;
            s.say("226 stored");
        } else if (verb == "rnfr") {
            if (dot_refused) {
                s.say("553 file name not allowed");
            } else if (!files_.count(name)) {
                s.say("550 no such file");
            } else {
                rename_from_ = name;
                s.say("350 ready for the new name");
            }
        } else if (verb == "rnto") {
            const auto it = files_.find(rename_from_);
            if (dot_refused) {
                s.say("553 file name not allowed");
            } else if (it == files_.end()) {
                s.say("503 RNFR first");
            } else if (refuse_rename_over && files_.count(name)) {
                s.say("550 file exists");
            } else {
                std::string bytes = std::move(it->second);
                files_.erase(it);
                times_.erase(rename_from_);
                files_[name] = std::move(bytes);
                times_[name] = ++clock_;
                s.say("250 renamed");
            }
            rename_from_.clear();
        } else if (verb == "dele") {
            if (files_.erase(name) == 0) {
                s.say("550 no such file");
            } else {
                times_.erase(name);
                s.say("250 deleted");
            }
        } else {
            return false;
        }
        return true;
    }

    std::mutex mutex_;  // guards everything below
    std::map<std::string, std::string> files_;
    std::map<std::string, int64_t> times_;
    int64_t clock_ = 0;
    std::string rename_from_;
    LoopbackFtpServer server_;

  public:
    const int port;
};

}  // namespace orvo::test
