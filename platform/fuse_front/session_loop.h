// SessionLoop: serves a FUSE session's requests on a small pool of threads, with request buffers shared by
// those threads.
//
// libfuse's own multi-threaded loop gives each of its threads a request buffer of a megabyte and a page, and
// keeps every thread waiting in a read of the device; the kernel hands a request to the thread that has
// waited longest, so one program writing a file sequentially fills, in turn, the buffer of every thread the
// session ever started: ten megabytes resident for one writer. Here one thread at a time reads the device,
// into a buffer taken from a pool (the one given back last, whose pages are the ones still resident); once it
// has a request it lets the next waiting thread read, and serves the request itself. So the buffers a session
// keeps are what its busiest moment had in flight, plus the one being read into, not one per thread.
//
// A new thread is started, up to max_threads, when a request arrives and no other thread is free to read the
// next one: a request that waits (on the network, say) never keeps the others from being read.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fuse_front/read_buffers.h"

struct fuse_session;

namespace orvo::fuse_front {

class SessionLoop {
  public:
    struct Limits {
        int max_threads = 10;
        size_t idle_buffers = 2;  // request buffers kept when no request needs them
    };

    SessionLoop(fuse_session* se, Limits limits);
    SessionLoop(const SessionLoop&) = delete;
    SessionLoop& operator=(const SessionLoop&) = delete;

    // Serves requests until the session ends (unmounted, or told to exit and woken by the unmount); returns
    // 0, or the negative errno of a failed read of the device. The calling thread only waits, as in libfuse's
    // loop: no request is served on it. Every thread started here has ended when it returns.
    int run();

    // The request buffers in existence, lent or idle, and the threads serving.
    size_t buffers_mapped() const { return buffers_.mapped(); }
    int threads() const;

  private:
    void serve();
    bool start_thread();  // with mutex_ held

    fuse_session* const se_;
    const Limits limits_;
    ReadBuffers buffers_;
    mutable std::mutex mutex_;
    std::condition_variable turn_;      // the device is free to read, or the session ended
    std::condition_variable ended_cv_;  // the session ended (run() waits on it)
    bool reading_ = false;              // a thread reads the device
    bool ended_ = false;
    int error_ = 0;
    int waiting_ = 0;  // threads waiting for their turn to read
    int threads_ = 0;
    std::vector<std::thread> started_;
};

}  // namespace orvo::fuse_front
