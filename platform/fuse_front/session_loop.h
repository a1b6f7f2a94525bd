// SessionLoop: serves a FUSE session's requests on a small pool of threads, with request buffers shared by
// those threads.
//
// libfuse's own multi-threaded loop gives each of its threads a request buffer of a megabyte and a page, and
// keeps every idle thread waiting in a read of the device; the kernel hands a request to the thread that has
// waited longest, so one program writing a file sequentially fills, in turn, the buffer of every thread the
// session ever started: ten megabytes resident for one writer. Here at most `readers` threads (two) read the
// device at once, each into a buffer taken from a pool (the one given back last, whose pages are the ones
// still resident); the other threads wait for a place. So the buffers a session keeps are what its busiest
// moment had in flight, plus the ones being read into, not one per thread.
//
// A thread that has a request serves it, then reads again if there is a place. When the last reader takes a
// request, a waiting thread, or a new one (up to max_threads), reads in its place: a request that waits (on
// the network, say) never keeps the others from being read. Two readers let a program's requests one after
// another go to the two in turn, with no wake-up but the kernel's.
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
        int readers = 2;          // threads reading the device at once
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
    std::condition_variable turn_;      // a place to read the device is free, or the session ended
    std::condition_variable ended_cv_;  // the session ended (run() waits on it)
    int readers_ = 0;                   // threads reading the device
    bool ended_ = false;
    int error_ = 0;
    int waiting_ = 0;  // threads waiting for their turn to read
    int threads_ = 0;
    std::vector<std::thread> started_;
};

}  // namespace orvo::fuse_front
