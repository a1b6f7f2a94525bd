// How the web server hands its connections to workers: a connection is first read up to the end of its
// request head on one thread that waits for every such connection at once, each with a short deadline, and
// only a connection whose head has arrived takes a worker. A connection that sends nothing, or half a head,
// holds no worker and is closed at its deadline; when too many wait, the oldest is closed. So idle or slow
// connections, however many, never keep the page waiting.
//
// It is the server library's task queue: the library's accept loop runs each accepted connection's job
// inline, which hands the socket to admit().
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"

namespace orvo {

struct DispatchOptions {
    size_t workers = 8;
    std::chrono::milliseconds head_deadline{5000};  // from the accept to the end of the head
    size_t max_waiting = 512;                       // connections waiting for their head
    size_t max_head_bytes = 64 * 1024;              // a longer head goes to a worker as it is (refused there)
};

class ConnectionDispatcher : public httplib::TaskQueue {
  public:
    // serve(socket, bytes read so far): answers the connection and closes the socket.
    using Serve = std::function<void(int sock, std::string head)>;
    ConnectionDispatcher(DispatchOptions options, Serve serve);
    ~ConnectionDispatcher() override;
    ConnectionDispatcher(const ConnectionDispatcher&) = delete;
    ConnectionDispatcher& operator=(const ConnectionDispatcher&) = delete;

    // The library's job for an accepted connection: run at once (it only admits the socket).
    void enqueue(std::function<void()> fn) override { fn(); }
    // Closes the connections still waiting for their head, lets the workers answer those that have theirs,
    // and ends the threads.
    void shutdown() override;

    // Takes the socket: it waits for its head, then a worker serves it.
    void admit(int sock);

  private:
    struct Waiting {
        int sock;
        std::string head;
        std::chrono::steady_clock::time_point deadline;
    };
    struct Job {
        int sock;
        std::string head;
    };
    void wait_for_heads();
    void work();
    enum class HeadState { waiting, complete, closed };
    HeadState read_head(Waiting& w) const;  // closed: the socket was closed here

    const DispatchOptions options_;
    const Serve serve_;
    int wake_[2] = {-1, -1};  // a pipe that wakes the waiting thread
    Mutex mutex_;
    std::condition_variable_any work_ready_;
    std::deque<Waiting> admitted_ GUARDED_BY(mutex_);  // not yet taken by the waiting thread
    std::deque<Job> jobs_ GUARDED_BY(mutex_);
    bool stop_waiting_ GUARDED_BY(mutex_) = false;
    bool stop_working_ GUARDED_BY(mutex_) = false;
    bool shut_down_ = false;  // only the library's accept thread calls shutdown()
    std::thread waiter_;
    std::vector<std::thread> workers_;
};

}  // namespace orvo
