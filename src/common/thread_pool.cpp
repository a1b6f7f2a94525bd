// ThreadPool workers and the process-wide pool.
#include "common/thread_pool.h"

namespace orvo {

ThreadPool::ThreadPool(size_t threads) {
    workers_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { worker_loop(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(queue_mutex_);
        stop_ = true;
    }
    condition_.notify_all();
    for (auto& w : workers_) w.join();
}

void ThreadPool::worker_loop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(queue_mutex_);
            queue_mutex_.assert_held();
            condition_.wait(lock, [this]() REQUIRES(queue_mutex_) { return stop_ || !tasks_.empty(); });
            if (stop_ && tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop();
        }
        task();  // packaged_task stores any exception in the future
    }
}

ThreadPool& global_pool() {
    // Deliberately leaked: workers may still be blocked in a transfer when the process exits.
    static ThreadPool* pool = new ThreadPool(4);  // NOLINT(cppcoreguidelines-owning-memory)
    return *pool;
}

}  // namespace orvo
