// Entries of a listing read one at a time, handed to the listing's receiver in pages of a thousand: the
// receiver stores a page while the next is read, and never holds the whole folder.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "common/records.h"

namespace orvo {

class ListingPages {
  public:
    using Sink = std::function<bool(std::vector<RepoObject>& page)>;
    static constexpr size_t kPageSize = 1000;

    explicit ListingPages(const Sink& sink) : sink_(sink) {}

    // Adds an entry; a full page goes to the receiver. False once the receiver stopped the listing.
    bool add(RepoObject entry) {
        page_.push_back(std::move(entry));
        return page_.size() < kPageSize || hand_over();
    }
    // Hands over the last page (an empty one when nothing went at all, so that the receiver hears of an
    // empty folder). False when the receiver stopped the listing.
    bool finish() {
        if (!stopped_ && (!page_.empty() || !handed_)) hand_over();
        return !stopped_;
    }
    bool stopped() const { return stopped_; }

  private:
    bool hand_over() {
        handed_ = true;
        stopped_ = !sink_(page_);
        page_.clear();
        return !stopped_;
    }

    const Sink& sink_;
    std::vector<RepoObject> page_;
    bool handed_ = false;
    bool stopped_ = false;
};

}  // namespace orvo
