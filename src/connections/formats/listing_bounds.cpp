// Bounds of one folder listing (see listing_bounds.h).
#include "connections/formats/listing_bounds.h"

#include <algorithm>
#include <cstdlib>

#include "common/log.h"

namespace orvo {

namespace {

// Holds a listing to limits on pages, entries, bytes and time, and stops one whose cursors repeat.
// A ListingScope makes itself the thread's current scope while it lives, and listing_cursor and
// listing_entries find it there without being handed it. Each check returns nullopt to go on, or a
// FAILED result that ends the listing. Without a scope on the thread, those two free functions let
// everything through.
thread_local ListingScope* innermost = nullptr;

uint64_t env_number(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    // Trailing characters ("12x") or a 0 give the fallback, so a limit cannot be set to zero this
    // way.
    return end && *end == '\0' && n > 0 ? static_cast<uint64_t>(n) : fallback;
}

}  // namespace

ListingLimits default_listing_limits() {
    ListingLimits l;
    l.pages = static_cast<size_t>(env_number("ORVO_LISTING_MAX_PAGES", l.pages));
    l.entries = static_cast<size_t>(env_number("ORVO_LISTING_MAX_ENTRIES", l.entries));
    l.bytes = env_number("ORVO_LISTING_MAX_BYTES", l.bytes);
    l.time =
        std::chrono::milliseconds(env_number("ORVO_LISTING_MAX_MS", static_cast<uint64_t>(l.time.count())));
    return l;
}

ListingScope::ListingScope(std::string what, ListingLimits limits)
    : what_(std::move(what)),
      limits_(limits),
      deadline_(std::chrono::steady_clock::now() + limits.time),
      outer_(innermost) {
    // Scopes nest through outer_, so they must end in reverse order, on the thread that made them.
    innermost = this;
}

ListingScope::~ListingScope() { innermost = outer_; }

ListingScope* ListingScope::current() { return innermost; }

// The deadline stays as it was: repeated attempts share one time allowance, while their pages,
// entries, bytes and cursors start afresh.
void ListingScope::new_attempt() {
    pages_ = 0;
    entries_ = 0;
    bytes_ = 0;
    cursors_.clear();
}

ConnectionResult ListingScope::failure(const std::string& why) const {
    passed_ = true;
    why_ = "listing of " + (what_.empty() ? std::string("/") : what_) + " " + why;
    LOG_HTTP(ERROR) << why_;
    return ConnectionResult(ConnectionResult::FAILED, why_);
}

ConnectionResult ListingScope::out_of_time() const {
    return failure("took longer than " + std::to_string(limits_.time.count()) + " ms");
}

std::optional<ConnectionResult> ListingScope::check_time() const {
    if (std::chrono::steady_clock::now() < deadline_) return std::nullopt;
    return out_of_time();
}

std::optional<ConnectionResult> ListingScope::add_page(uint64_t body_bytes) {
    bytes_ += body_bytes;
    // The page is counted before the comparison, so with a limit of 3 the third page passes and
    // the fourth fails.
    if (++pages_ > limits_.pages) return failure("has more than " + std::to_string(limits_.pages) + " pages");
    if (bytes_ > limits_.bytes) return failure("is larger than " + std::to_string(limits_.bytes) + " bytes");
    return check_time();
}

std::optional<ConnectionResult> ListingScope::set_entries(size_t total) {
    // total replaces the count rather than adding to it, so callers pass the running sum and not
    // one page's entries.
    entries_ = total;
    if (entries_ > limits_.entries)
        return failure("has more than " + std::to_string(limits_.entries) + " entries");
    return std::nullopt;
}

std::optional<ConnectionResult> ListingScope::add_cursor(const std::string& cursor) {
    if (!cursors_.insert(cursor).second) return failure("goes round in a circle (cursor " + cursor + ")");
    return check_time();
}

std::chrono::milliseconds ListingScope::time_left() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    // At or past the deadline this still gives 1 ms, never zero or less; check_time is what
    // reports the expiry.
    return std::max(left, std::chrono::milliseconds(1));
}

// Compared first because the unsigned subtraction would wrap to a huge number.
uint64_t ListingScope::bytes_left() const { return bytes_ >= limits_.bytes ? 0 : limits_.bytes - bytes_; }

std::optional<ConnectionResult> listing_cursor(const std::string& cursor) {
    ListingScope* scope = ListingScope::current();
    return scope ? scope->add_cursor(cursor) : std::nullopt;
}

std::optional<ConnectionResult> CursorTrail::next(const std::string& cursor) {
    // The trail has its own set, so a circle is found even on a thread without a scope.
    if (!seen_.insert(cursor).second) {
        const std::string why = "listing of " + (what_.empty() ? std::string("/") : what_) +
                                " goes round in a circle (cursor " + cursor + " came before)";
        LOG_HTTP(ERROR) << why;
        return ConnectionResult(ConnectionResult::FAILED, why);
    }
    return listing_cursor(cursor);
}

std::optional<ConnectionResult> listing_entries(size_t total) {
    ListingScope* scope = ListingScope::current();
    return scope ? scope->set_entries(total) : std::nullopt;
}

}  // namespace orvo
