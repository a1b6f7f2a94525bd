// Drive-change announcements (the WM_DEVICECHANGE broadcast that tells running applications a drive
// letter came or went). On Linux there is nobody to tell: each announcement is recorded, and tests read
// the record. Thread-safe; nothing fails.
#pragma once

#include <cstdint>
#include <vector>

namespace orvo::platform {

constexpr uint32_t DBT_DEVICEARRIVAL = 0x8000;
constexpr uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr uint32_t DBT_DEVTYP_VOLUME = 2;
constexpr uint16_t DBTF_NET = 2;

struct DeviceBroadcast {
    uint32_t event;      // DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE
    uint32_t unit_mask;  // 1 << drive index
    uint16_t flags;      // DBTF_NET
};

void broadcast_device_change(const DeviceBroadcast& b);
std::vector<DeviceBroadcast> recorded_broadcasts();
void clear_recorded_broadcasts();

}  // namespace orvo::platform
