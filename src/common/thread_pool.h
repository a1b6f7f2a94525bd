// A fixed set of worker threads that run queued tasks in order and hand each caller a future. The daemon has
// one global pool of four workers (global_pool()), made by the drive start-up and never stopped; tests make
// their own pools, which drain their queue and join on destruction.
#pragma once

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/thread_annotations.h"

namespace orvo {

class ThreadPool {
  public:
    explicit ThreadPool(size_t threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues f(args...); its result or exception reaches the caller through the future.
    // Throws std::runtime_error("enqueue on stopped ThreadPool") once the pool is stopping.
    // A caller that inspects a task's exception does so while it still holds the task's state (a
    // std::shared_future, or the caught exception copied out): otherwise the worker may free the exception
    // object, which is sound but invisible to TSan (the C++ runtime's exception counts are uninstrumented).
    template <class F, class... Args>
    auto enqueue(F&& f, Args&&... args) -> std::future<std::invoke_result_t<F, Args...>> {
        using R = std::invoke_result_t<F, Args...>;
        auto task = std::make_shared<std::packaged_task<R()>>(
            std::bind(std::forward<F>(f), std::forward<Args>(args)...));
        std::future<R> result = task->get_future();
        {
            std::lock_guard lock(queue_mutex_);
            if (stop_) throw std::runtime_error("enqueue on stopped ThreadPool");
            tasks_.emplace([task] { (*task)(); });
        }
        condition_.notify_one();
        return result;
    }

    size_t size() const { return workers_.size(); }

  private:
    void worker_loop();

    std::vector<std::thread> workers_;
    Mutex queue_mutex_;
    std::queue<std::function<void()>> tasks_ GUARDED_BY(queue_mutex_);
    std::condition_variable condition_;
    bool stop_ GUARDED_BY(queue_mutex_) = false;
};

// The process-wide pool of four workers, created on first use.
ThreadPool& global_pool();

}  // namespace orvo
