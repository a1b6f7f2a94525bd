// The file-system driver as the installer leaves it on a machine: its kernel driver service with the
// product's value and the bus GUID, started. A mount entry run in the test process then loads it.
#pragma once

#include "platform/driver/stand_in_driver.h"
#include "platform/services/registry_services.h"

namespace orvo::test {

inline void install_driver() {
    const driver::Guid bus{0x6f72766f, 0x7465, 0x7374, {0x62, 0x75, 0x73, 0, 0, 0, 0, 2}};
    driver::StandInDriver::install_service(u"kvfs6", "kvfs6-Corvimount5", bus);
    platform::scm_set_state(u"kvfs6", platform::SERVICE_RUNNING);
}

}  // namespace orvo::test
