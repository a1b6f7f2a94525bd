// Program entry of orvo: the service entry first, then the command line (frontend/service_entry.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/service_entry.h"
#include "platform/registry.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("orvo 2021.7.2");
        return 0;
    }
    orvo::platform::reg_use_machine_file();  // the registry of this machine, shared with the installer
    const int code = orvo::process_main(argc, argv);
    // A drive's threads (its queue, fetches and the mount's request threads) may still run here: the
    // process ends with its objects alive, never destroying static objects under those threads.
    std::fflush(nullptr);
    std::_Exit(code);
}
