// Program entry of orvoinstall: the machine's registry, then the installer run (installer/installer.h).
#include "installer/installer.h"
#include "platform/registry.h"

int main() {
    orvo::platform::reg_use_machine_file();
    return orvo::installer::run_installer();
}
