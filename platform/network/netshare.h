// Network shares (NetShareAdd / NetShareDel at level 502) as an in-memory table: what was published, with
// which path and rights, for tests to read. Results are the NetApi codes: 0, NERR_DuplicateShare,
// NERR_NetNameNotFound. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvo::platform {

constexpr uint32_t GENERIC_READ = 0x80000000u, GENERIC_EXECUTE = 0x20000000u, GENERIC_ALL = 0x10000000u;
constexpr uint32_t STYPE_TEMPORARY = 0x40000000u;

struct NetShare {
    std::u16string name;
    std::u16string path;
    uint32_t type;
    uint32_t permissions;
    uint32_t everyone_rights;  // the one DACL entry: rights of the group Everyone (S-1-1-0)
};

uint32_t net_share_add(const NetShare& share);
uint32_t net_share_del(const std::u16string& name);
std::vector<NetShare> net_shares();

}  // namespace orvo::platform
