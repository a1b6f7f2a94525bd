// A desktop UI played by a test: the process's UI channel (ui_channel) on a pair of pipes, with a thread
// that reads every line the daemon writes, keeps it, and answers the questions it was given answers for
// (matched by the line's beginning; several answers to one question are given in turn, the last one
// again when they run out). Lines without an answer (status and failure lines) get none, as from a UI.
// While it lives, prompts to the UI are not muted (ui_disabled is 0).
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/nativity.h"

namespace orvo::test {

class ScriptedUi {
  public:
    explicit ScriptedUi(std::map<std::string, std::vector<std::string>> answers)
        : answers_(std::move(answers)) {
        int to_daemon[2], from_daemon[2];
        if (::pipe(to_daemon) != 0 || ::pipe(from_daemon) != 0) return;
        daemon_in_ = ::fdopen(to_daemon[0], "r");
        answer_out_ = ::fdopen(to_daemon[1], "w");
        daemon_out_ = ::fdopen(from_daemon[1], "w");
        lines_in_ = ::fdopen(from_daemon[0], "r");
        channel_ = std::make_unique<Nativity>("/mnt", "test-drive", nullptr, "", daemon_in_, daemon_out_);
        previous_disabled_ = ui_disabled.exchange(0);
        ui_channel = channel_.get();
        reader_ = std::thread([this] { read_lines(); });
    }
    ~ScriptedUi() {
        if (ui_channel.load() == channel_.get()) ui_channel = nullptr;
        ui_disabled = previous_disabled_;
        channel_.reset();
        if (daemon_out_) std::fclose(daemon_out_);  // the reader sees the end of the lines
        if (reader_.joinable()) reader_.join();
        for (FILE* f : {daemon_in_, answer_out_, lines_in_})
            if (f) std::fclose(f);
    }
    ScriptedUi(const ScriptedUi&) = delete;
    ScriptedUi& operator=(const ScriptedUi&) = delete;

    // Every line written so far.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines that begin with prefix.
    std::vector<std::string> lines_with(const std::string& prefix) const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
    // Waits up to the time-out for a line that begins with prefix.
    bool wait_for(const std::string& prefix, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            for (auto& l : lines_)
                if (l.rfind(prefix, 0) == 0) return true;
            return false;
        });
    }

  private:
    void read_lines() {
        char* line = nullptr;
        size_t cap = 0;
        ssize_t n;
        while ((n = ::getline(&line, &cap, lines_in_)) > 0) {
            std::string text(line, static_cast<size_t>(n));
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            std::string answer;
            bool answered = false;
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(text);
                for (auto& [prefix, list] : answers_) {
                    if (text.rfind(prefix, 0) != 0 || list.empty()) continue;
                    size_t& next = given_[prefix];
                    answer = list[std::min(next, list.size() - 1)];
                    ++next;
                    answered = true;
                    break;
                }
            }
            cv_.notify_all();
            if (answered) {
                std::fprintf(answer_out_, "%s\n", answer.c_str());
                std::fflush(answer_out_);
            }
        }
        std::free(line);
    }

    std::map<std::string, std::vector<std::string>> answers_;
    std::map<std::string, size_t> given_;  // guarded by mutex_
    FILE* daemon_in_ = nullptr;
    FILE* answer_out_ = nullptr;
    FILE* daemon_out_ = nullptr;
    FILE* lines_in_ = nullptr;
    std::unique_ptr<Nativity> channel_;
    int previous_disabled_ = 1;
    mutable std::mutex mutex_;  // guards lines_ and given_
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::thread reader_;
};

}  // namespace orvo::test
