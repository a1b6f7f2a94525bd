// Every drive this test binary mounts goes through the driver the installer leaves on the machine.
#include <gtest/gtest.h>

#include <memory>

#include "support/installed_driver.h"

namespace {

class InstalledDriver : public testing::Environment {
  public:
    void SetUp() override { orvo::test::install_driver(); }
};

// GoogleTest takes the environment over.
[[maybe_unused]] testing::Environment* const g_driver =
    testing::AddGlobalTestEnvironment(std::make_unique<InstalledDriver>().release());

}  // namespace
