// Program entry of orvo: the service entry first, then the command line (frontend/service_entry.h).
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/resident_pages.h"
#include "core/orvo.h"
#include "frontend/service_entry.h"
#include "platform/crash_reporter.h"
#include "platform/mountpoints.h"
#include "platform/registry.h"

// GnuTLS comes in with libcurl's RTMP and LDAP support, which no drive uses (both start it themselves when
// they run), and with samba's client library, which the "smb" drives load and start GnuTLS for first
// (platform/network/smb_share.cpp). Its start-up at load time (its algorithms, the system's PKCS #11 modules)
// is skipped: 0.6 MiB of its code and data that each drive process would keep resident for nothing. The
// library asks the program through this symbol (GNUTLS_SKIP_GLOBAL_INIT of gnutls.h), exported by the link
// (CMakeLists.txt).
extern "C" __attribute__((visibility("default"))) int _gnutls_global_init_skip() { return 1; }

// Before the program's own static objects are made (the libraries' are, the loader's work is done), while
// the process has one thread: what the loader read of the program and its libraries goes from the resident
// set (common/resident_pages.h).
__attribute__((constructor(101))) static void release_loader_pages() { orvo::release_start_up_file_pages(); }

int main(int argc, char** argv) {
    // The crash reporter comes first: a crash from here on leaves its signal and backtrace in the drive's
    // log and a record in the data folder's "crashes" (platform/crash_reporter.h). It lives as long as the
    // process.
    static orvo::platform::MiniDmpSender crash_reporter("corvimount", "orvo", "2021.7.2", 0x2010,
                                                        orvo::data_root() + "/crashes");
    crash_reporter.setFlags(crash_reporter.getFlags() | 0x1);
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("orvo 2021.7.2");
        return 0;
    }
    // Memory: threads share four malloc arenas instead of one each (every arena keeps what its threads
    // freed); with two, the threads of a cold read (transfer, mount requests) wait for each other's
    // allocations. The program's large buffers (transfer and upload buffers of 1 MiB, libfuse's request
    // buffers of 1 MiB and a page) come from the arenas, not from a mapping of their own that is faulted in
    // page by page at each use; and an arena keeps up to 2 MiB free at its top: a transfer allocates and
    // frees its packets all along, and an arena given back to the system at every lull is faulted in again
    // (libssh2's packets of a 256 MiB read cost some 20,000 page faults that way). glibc only reaches such
    // figures on its own once a block of that size has been mapped and freed, which the mount's read
    // replies no longer are (fuse_front/read_buffers.h).
    mallopt(M_ARENA_MAX, 4);
    mallopt(M_MMAP_THRESHOLD, (1 << 20) + (64 << 10));
    mallopt(M_TRIM_THRESHOLD, 2 << 20);
    // The stand-in machine's files and the drive letters' folders live in the drives root: a root another
    // user could have made first, or linked elsewhere, is never used.
    if (const auto problem = orvo::platform::drives_root_problem()) {
        std::fprintf(stderr, "orvo: %s\n", problem->c_str());
        return 2;
    }
    // The registry of this machine, shared with the installer. A damaged one is kept for repair: starting on
    // it would write an empty registry over every key.
    if (!orvo::platform::reg_use_machine_file()) {
        std::fprintf(stderr,
                     "orvo: the registry file %s is damaged; it is kept as it is: repair or remove it\n",
                     orvo::platform::machine_registry_file().c_str());
        return 1;
    }
    const int code = orvo::process_main(argc, argv);
    // A drive's threads (its queue, fetches and the mount's request threads) may still run here: the
    // process ends with its objects alive, never destroying static objects under those threads.
    std::fflush(nullptr);
    std::_Exit(code);
}
