// Lock annotations that clang's thread-safety analysis checks (-Wthread-safety): a field says which mutex
// guards it (GUARDED_BY), a function which mutex its caller must hold (REQUIRES). Other compilers see
// nothing: the macros are empty and the mutex types behave exactly like the standard ones they extend.
//
// The analysis knows only mutex types marked as capabilities, so guarded fields name an orvo::Mutex or
// orvo::RecursiveMutex; std::lock_guard over them is the scoped lock it understands. std::unique_lock is not
// annotated: a function that waits on a condition variable with one is either given the lock's facts with
// assert_held() after taking it, or left out of the analysis (NO_THREAD_SAFETY_ANALYSIS) with the reason.
#pragma once

#include <mutex>

#if defined(__clang__)
#define ORVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ORVO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ORVO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ORVO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ORVO_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) ORVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ORVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ORVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ORVO_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS ORVO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace orvo {

// std::mutex known to the analysis.
class CAPABILITY("mutex") Mutex : public std::mutex {
  public:
    void lock() ACQUIRE() { std::mutex::lock(); }
    void unlock() RELEASE() { std::mutex::unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return std::mutex::try_lock(); }
    // Tells the analysis that the caller holds the mutex (after a std::unique_lock took it).
    void assert_held() const ASSERT_CAPABILITY(this) {}
};

// std::recursive_mutex known to the analysis. Taking it again where it is held is fine at run time; the
// analysis sees each function on its own, so a callee that locks it again is never reported.
class CAPABILITY("mutex") RecursiveMutex : public std::recursive_mutex {
  public:
    void lock() ACQUIRE() { std::recursive_mutex::lock(); }
    void unlock() RELEASE() { std::recursive_mutex::unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return std::recursive_mutex::try_lock(); }
    void assert_held() const ASSERT_CAPABILITY(this) {}
};

}  // namespace orvo

// std::lock_guard over the annotated mutexes is an annotated scoped lock, so every `std::lock_guard lock(m)`
// is checked without being written differently.
#define ORVO_ANNOTATED_LOCK_GUARD(M)                                \
    template <>                                                     \
    class SCOPED_CAPABILITY std::lock_guard<M> {                    \
      public:                                                       \
        using mutex_type = M;                                       \
        explicit lock_guard(M& m) ACQUIRE(m) : m_(m) { m_.lock(); } \
        lock_guard(M& m, std::adopt_lock_t) REQUIRES(m) : m_(m) {}  \
        ~lock_guard() RELEASE() { m_.unlock(); }                    \
        lock_guard(const lock_guard&) = delete;                     \
        lock_guard& operator=(const lock_guard&) = delete;          \
                                                                    \
      private:                                                      \
        M& m_;                                                      \
    }
ORVO_ANNOTATED_LOCK_GUARD(orvo::Mutex);
ORVO_ANNOTATED_LOCK_GUARD(orvo::RecursiveMutex);
#undef ORVO_ANNOTATED_LOCK_GUARD
