// Bounds of one folder listing: pages, entries, body bytes and total time, so that a server whose answers
// never end (markers that cycle or are new on every page, a listing that trickles a line at a time, pages
// that stall and are tried again) fails the listing with a message instead of holding the caller and its
// memory for ever.
//
// A ListingScope is opened on the thread that lists (Repo around a pull, a test around a call); scopes nest
// and the innermost one is the thread's current one. While one is current, the transport (_perform) bounds
// every synchronous request by the time the listing has left and the bytes it may still read, and counts
// each request as a page; a paging loop also reports its cursors (a cursor seen before fails the listing)
// and its entry count. Without a scope nothing is bounded here (the transport's own limits still hold).
//
// Why these defaults: a folder of 1,000,000 entries is about 1,000 object-store pages (or 5,000 of a
// cloud drive's smaller pages) and some 50-300 MB of answers, and lists in well under two minutes on a
// reachable service; the bounds leave room above that and still end a hostile listing within minutes and
// a few hundred MB. ORVO_LISTING_MAX_PAGES, _ENTRIES, _BYTES and _MS override them (end-to-end tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "common/records.h"

namespace orvo {

struct ListingLimits {
    size_t pages = 20000;
    size_t entries = 2000000;
    uint64_t bytes = uint64_t{1} << 30;
    std::chrono::milliseconds time{std::chrono::minutes(3)};
};

// The defaults above with the environment's overrides.
ListingLimits default_listing_limits();

// The longest name a listing keeps, in bytes (a longer one cannot be a local file name).
inline constexpr size_t kMaxNameBytes = 255;

class ListingScope {
  public:
    explicit ListingScope(std::string what, ListingLimits limits = default_listing_limits());
    ~ListingScope();
    ListingScope(const ListingScope&) = delete;
    ListingScope& operator=(const ListingScope&) = delete;

    // The thread's innermost open scope, or null.
    static ListingScope* current();

    // A new try of the same listing: pages, bytes, entries and cursors start again; the time does not.
    void new_attempt();

    // Each returns the failure once a bound is passed (and keeps returning it), nullopt within bounds.
    std::optional<ConnectionResult> check_time() const;
    std::optional<ConnectionResult> add_page(uint64_t body_bytes);
    // The entries the attempt holds so far (a running total).
    std::optional<ConnectionResult> set_entries(size_t total);
    // A paging cursor (a marker, a continuation token): one seen before in this attempt is a cycle.
    std::optional<ConnectionResult> add_cursor(const std::string& cursor);

    // What the transport may still spend on one request: time left (at least 1 ms), bytes left.
    std::chrono::milliseconds time_left() const;
    uint64_t bytes_left() const;

    const ListingLimits& limits() const { return limits_; }
    // A request given the listing's time left ran out of it.
    ConnectionResult out_of_time() const;
    // True once a bound has been passed (trying the listing again would pass it again), and which one: a
    // backend may report the failed request in its own words.
    bool passed() const { return passed_; }
    const std::string& why() const { return why_; }

  private:
    ConnectionResult failure(const std::string& why) const;

    std::string what_;
    ListingLimits limits_;
    std::chrono::steady_clock::time_point deadline_;
    size_t pages_ = 0;
    size_t entries_ = 0;
    uint64_t bytes_ = 0;
    std::set<std::string> cursors_;
    mutable bool passed_ = false;
    mutable std::string why_;
    ListingScope* outer_;
};

// The cursors of one paging loop (markers, page tokens): one that comes back fails the listing, with or
// without a scope (a service that pages in a circle would page for ever); each also goes to the current
// scope.
class CursorTrail {
  public:
    explicit CursorTrail(std::string what) : what_(std::move(what)) {}
    // The failure when the cursor came before in this loop or a bound of the scope is passed.
    std::optional<ConnectionResult> next(const std::string& cursor);

  private:
    std::string what_;
    std::set<std::string> seen_;
};

// Checks a page's cursor against the current scope (no scope: nothing to check).
std::optional<ConnectionResult> listing_cursor(const std::string& cursor);
// Checks a running total of entries against the current scope.
std::optional<ConnectionResult> listing_entries(size_t total);

}  // namespace orvo
