// Program entry of orvoinstall: the machine's registry and system folders, then the installer run
// (installer/installer.h).
#include <cstdio>

#include "installer/installer.h"
#include "platform/driver/system_files.h"
#include "platform/mountpoints.h"
#include "platform/registry.h"

int main() {
    // The machine's files live in the drives root: one that is not private to this user is not used.
    if (auto problem = orvo::platform::drives_root_problem()) {
        std::fprintf(stderr, "orvoinstall: %s\n", problem->c_str());
        return 1;
    }
    if (!orvo::platform::reg_use_machine_file()) {
        std::fprintf(
            stderr,
            "orvoinstall: the registry file %s is damaged; it is kept as it is: repair or remove it\n",
            orvo::platform::machine_registry_file().c_str());
        return 1;
    }
    orvo::platform::create_system_folders();  // a fresh stand-in machine has none yet
    return orvo::installer::run_installer();
}
