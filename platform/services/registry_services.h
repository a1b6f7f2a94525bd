// The service control manager as the driver library and the installer see it: a service exists when its
// key "SYSTEM\CurrentControlSet\Services\<name>" exists in the local-machine registry (registry.h), its
// binary path is that key's "ImagePath", and its running state lives in the registry's volatile part
// (HKLM "HARDWARE\StandIn\Services\<name>", which a machine start clears), so every process of one stand-in
// machine sees it. Kernel-driver services are created, started, stopped and deleted here as the manager
// does: a service deleted while it runs is marked ("DeleteFlag") and goes when it stops or at the next
// start. The running driver is asked before a stop whether it lets itself be stopped (the installer's
// prepare-to-stop control); a test can make it refuse. A test can make the manager itself fail.
//
// Error contract: nullopt / false with the thread's last error, or a Windows error code returned:
// ERROR_SERVICE_DOES_NOT_EXIST for a missing service, ERROR_SERVICE_EXISTS, ERROR_SERVICE_MARKED_FOR_DELETE,
// ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_NOT_ACTIVE, ERROR_FILE_NOT_FOUND (a start without its binary),
// the registry's errors, and the configured error when the manager fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/services/scm.h"

namespace orvo::platform {

constexpr uint32_t SERVICE_KERNEL_DRIVER = 1;  // ServiceStatus, SERVICE_RUNNING and the others: scm.h
constexpr uint32_t SERVICE_SYSTEM_START = 1, SERVICE_DEMAND_START = 3, SERVICE_ERROR_NORMAL = 1;
constexpr uint32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;

inline constexpr char16_t kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services";

std::optional<ServiceStatus> scm_query_status(std::u16string_view service);
std::optional<std::u16string> scm_binary_path(std::u16string_view service);
void scm_set_state(std::u16string_view service, uint32_t state);
// 0: the manager works; otherwise every call fails with this error.
void scm_set_failure(uint32_t error);

struct DriverServiceConfig {
    std::u16string display_name;
    uint32_t type = SERVICE_KERNEL_DRIVER;
    uint32_t start_type = SERVICE_SYSTEM_START;
    uint32_t error_control = SERVICE_ERROR_NORMAL;
    std::u16string binary_path;  // a Windows path
    std::u16string load_order_group;
};

// Each returns 0 or the error.
uint32_t scm_create_service(std::u16string_view service, const DriverServiceConfig& config);
uint32_t scm_start_service(std::u16string_view service);  // the binary must exist
uint32_t scm_stop_service(std::u16string_view service);
uint32_t scm_delete_service(std::u16string_view service);
// The driver's answer to the prepare-to-stop control: false with ERROR_FILE_NOT_FOUND when it does not
// run (its device cannot be opened), with ERROR_ACCESS_DENIED when it refuses.
bool scm_driver_prepare_stop(std::u16string_view service);
// Test hook: the running driver of this service refuses (or accepts again) to be stopped.
void scm_set_refuses_stop(std::u16string_view service, bool refuses);
// What a machine start does to the services: the volatile states are cleared, services marked for
// deletion go, and services of start type 0 to 2 whose binary exists run.
void restart_driver_services();

}  // namespace orvo::platform
