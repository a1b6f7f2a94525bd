// The service control manager as the driver library and the installer see it: a service exists when its
// key "SYSTEM\CurrentControlSet\Services\<name>" exists in the local-machine registry (registry.h), its
// binary path is that key's "ImagePath", and its running state is kept here (stopped until a test or the
// installer starts it). A test can make the manager itself fail.
//
// Error contract: nullopt with the thread's last error: ERROR_SERVICE_DOES_NOT_EXIST for a missing
// service, the configured error when the manager fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/scm.h"

namespace orvo::platform {

constexpr uint32_t SERVICE_KERNEL_DRIVER = 1;  // ServiceStatus, SERVICE_RUNNING and the others: scm.h

inline constexpr char16_t kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services";

std::optional<ServiceStatus> scm_query_status(std::u16string_view service);
std::optional<std::u16string> scm_binary_path(std::u16string_view service);
void scm_set_state(std::u16string_view service, uint32_t state);
// 0: the manager works; otherwise every call fails with this error.
void scm_set_failure(uint32_t error);

}  // namespace orvo::platform
