// Program entry of orvoinstall: the machine's registry and system folders, then the installer run
// (installer/installer.h).
#include "installer/installer.h"
#include "platform/driver/system_files.h"
#include "platform/registry.h"

int main() {
    orvo::platform::reg_use_machine_file();
    orvo::platform::create_system_folders();  // a fresh stand-in machine has none yet
    return orvo::installer::run_installer();
}
