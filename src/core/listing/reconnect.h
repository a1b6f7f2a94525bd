// Reconnector: brings a drive that went offline back by itself.
//
// While the process-wide online flag is 0, it tries the server again with a back-off that starts at
// first_wait and doubles up to longest_wait. A request that finds the drive offline (a read of uncached data,
// a listing) asks for a try: the next one then runs first_wait after the last, whatever the back-off has
// grown to. Once a try brings the flag back to 1, back_online runs (the owner refreshes what is in view).
//
// One thread of its own; mutex_ guards the wake-up state only and is never held during a try.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "common/thread_annotations.h"

namespace orvo {

struct ReconnectOptions {
    std::chrono::milliseconds first_wait{2000};
    std::chrono::milliseconds longest_wait{60000};
    std::chrono::milliseconds tick{250};  // how often the thread looks at the online flag
};

class Reconnector {
  public:
    // try_server sends one request to the server (its transport sets the online flag); back_online runs on
    // the reconnector's thread once the flag is 1 again after a try.
    Reconnector(std::function<void()> try_server, std::function<void()> back_online,
                ReconnectOptions options = {});
    ~Reconnector();
    Reconnector(const Reconnector&) = delete;
    Reconnector& operator=(const Reconnector&) = delete;

    // A request found the drive offline: try again soon.
    void ask();
    // Tries made since the start (for tests).
    int tries() const;

  private:
    void run();

    std::function<void()> try_server_;
    std::function<void()> back_online_;
    ReconnectOptions options_;
    mutable Mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ GUARDED_BY(mutex_) = false;
    bool asked_ GUARDED_BY(mutex_) = false;
    int tries_ GUARDED_BY(mutex_) = 0;
    std::thread thread_;
};

// Asks the daemon's reconnector (the one made first and still alive) for a try; nothing when there is none.
void ask_for_reconnect();

}  // namespace orvo
