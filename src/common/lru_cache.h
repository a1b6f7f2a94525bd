// A capacity-bounded map that keeps entries in order of last use and drops the least recently used one when
// it grows past its capacity. Every operation holds the cache's recursive mutex; a caller that must test and
// take a key as one step locks the cache (lock()) across exists() and get().
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "common/thread_annotations.h"

namespace orvo {

template <class K, class V>
class LRUCache {
  public:
    explicit LRUCache(size_t capacity) : capacity_(capacity) {}

    void put(const K& key, V value) {
        std::lock_guard lock(mutex_);
        if (auto it = index_.find(key); it != index_.end()) {
            entries_.erase(it->second);
            index_.erase(it);
        }
        entries_.emplace_front(key, std::move(value));
        index_[key] = entries_.begin();
        if (index_.size() > capacity_) {
            index_.erase(entries_.back().first);
            entries_.pop_back();
        }
    }

    // Moves the entry to the front and returns its value; throws std::range_error when absent.
    V get(const K& key) {
        std::lock_guard lock(mutex_);
        auto it = index_.find(key);
        if (it == index_.end()) throw std::range_error("There is no such key in cache");
        entries_.splice(entries_.begin(), entries_, it->second);
        return it->second->second;
    }

    bool exists(const K& key) const {
        std::lock_guard lock(mutex_);
        return index_.count(key) != 0;
    }

    void erase(const K& key) {
        std::lock_guard lock(mutex_);
        if (auto it = index_.find(key); it != index_.end()) {
            entries_.erase(it->second);
            index_.erase(it);
        }
    }

    size_t size() const {
        std::lock_guard lock(mutex_);
        return index_.size();
    }

    std::unique_lock<std::recursive_mutex> lock() const {
        return std::unique_lock<std::recursive_mutex>(mutex_);
    }

  private:
    using Entry = std::pair<K, V>;
    mutable RecursiveMutex mutex_;                 // guards entries_ and index_
    std::list<Entry> entries_ GUARDED_BY(mutex_);  // most recently used first
    std::unordered_map<K, typename std::list<Entry>::iterator> index_ GUARDED_BY(mutex_);
    size_t capacity_;
};

}  // namespace orvo
