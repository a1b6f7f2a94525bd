// The in-memory share table (see netshare.h).
#include "platform/network/netshare.h"

#include <algorithm>
#include <mutex>

#include "platform/wide_text.h"
#include "platform/win_error.h"

namespace orvo::platform {

namespace {
// Holds published shares in one process-wide list where a name, as same_name compares it, occurs
// at most once. Callers of net_shares get a copy.
std::mutex g_netshare_mutex;  // guards g_shares
std::vector<NetShare> g_shares;

bool same_name(const std::u16string& a, const std::u16string& b) { return equal_ascii_ci(a, b); }
}  // namespace

uint32_t net_share_add(const NetShare& share) {
    std::lock_guard lock(g_netshare_mutex);
    // Search and insertion happen under one lock, so two threads cannot both add the same name.
    for (auto& s : g_shares)
        if (same_name(s.name, share.name)) return win::NERR_DuplicateShare;
    g_shares.push_back(share);
    return 0;
}

uint32_t net_share_del(const std::u16string& name) {
    std::lock_guard lock(g_netshare_mutex);
    // erase_if returns how many entries went; zero means the name was not published.
    auto n = std::erase_if(g_shares, [&](const NetShare& s) { return same_name(s.name, name); });
    return n ? 0 : win::NERR_NetNameNotFound;
}

std::vector<NetShare> net_shares() {
    std::lock_guard lock(g_netshare_mutex);
    return g_shares;
}

}  // namespace orvo::platform
