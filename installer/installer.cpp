// The installer helper's run (see installer.h).
#include "installer/installer.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kvfs/DriverLibraries/DrvSupLib/misc.h"
#include "kvfs/filesystem/kvfs_filesystem.h"
#include "platform/desktop/known_folders.h"
#include "platform/host_files.h"
#include "platform/services/elevation.h"
#include "platform/wide_text.h"
#include "platform/win_error.h"

namespace orvo::installer {

namespace {

using platform::utf16_to_utf8;
using platform::utf8_to_utf16;

// Hands the code back after printing, so a caller can report and leave in one return statement.
int failed(int code, const std::string& what) {
    std::fprintf(stderr, "orvoinstall: %s\n", what.c_str());
    return code;
}

// regsvr32 with the module's path quoted, so a folder with spaces stays one argument.
bool run_regsvr32(const std::u16string& prefix, const std::u16string& module, int* exit_code) {
    *exit_code = -1;
    // The returned bool tells only whether the elevated run itself worked. regsvr32's own result
    // arrives in exit_code, so a caller has to test both.
    return platform::run_elevated_and_wait("regsvr32.exe", prefix + u"\"" + module + u"\"", exit_code) == 0;
}

// The session is filled first, then asked for reboot reasons, and only then used to close and
// start Explorer again. Any reason other than none ends the function before the shutdown, so
// Explorer keeps running.
void restart_explorer() {
    platform::RestartSession session;  // RmStartSession
    const platform::UniqueProcess explorer = find_explorer_process();
    session.register_process(explorer);
    std::vector<platform::UniqueProcess> affected;
    uint32_t reasons = 0;
    session.get_list(&affected, &reasons);
    if (reasons != platform::RmRebootReasonNone) return;
    session.shutdown(true);
    session.restart();
}

}  // namespace

// Several Explorer processes can run at once, and the earliest start time decides between them:
// with times 500 and 300 the second wins, and on a tie the first one listed stays.
platform::UniqueProcess find_explorer_process() {
    platform::UniqueProcess best;
    bool found = false;
    for (uint32_t pid : platform::enumerate_processes()) {
        auto image = platform::process_image_name(pid);
        // A process can end between the listing and this question, so one without an image name or
        // a start time is passed over.
        if (!image) continue;
        const size_t sep = image->find_last_of(u"\\/");
        // Compares only the part after the last separator: in "C:\Windows\explorer.exe" that
        // separator is at index 10, so the name starts at 11. A path without a separator is
        // compared whole.
        if (image->substr(sep == std::u16string::npos ? 0 : sep + 1) != u"explorer.exe") continue;
        auto started = platform::process_start_time(pid);
        if (!started) continue;
        if (!found || *started < best.start_time) {
            best = {pid, *started};
            found = true;
        }
    }
    return best;
}

int run_installer() {
    std::error_code ec;
    const std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec || program.empty()) return -1;
    // The slash stays at the end, so file names can be appended directly: "/opt/x/orvoinstall"
    // gives "/opt/x/".
    const std::u16string program_folder = utf8_to_utf16(program.substr(0, program.rfind('/') + 1));

    uint32_t reboot_needed = 0;
    try {
        // The driver package comes before every copy and registration, because its failure ends
        // the run and must leave the data folder untouched.
        kvfs::KvfsFileSystem::InstallDriverPackage(program_folder + utf8_to_utf16(kCabinetFile), kProductName,
                                                   u"", false, kModules, &reboot_needed);
    } catch (const kvfs::EKVFSError& e) {
        return failed(1, "the driver package was not installed: " + e.what_utf8() + " (error " +
                             std::to_string(e.Code()) + ")");
    }

    const std::u16string data_folder = platform::common_app_data_folder() + u"\\" + kDataFolderName;
    // An existing folder is the normal case; a fresh machine lacks its parent too.
    std::filesystem::create_directories(platform::host_path(data_folder), ec);
    // A module that cannot be copied or registered (in use, a locked folder) does not stop the others: every
    // failure is reported at the end, and the run fails.
    std::vector<std::string> failures;
    // All three modules are copied, but only the context menus and the overlays are registered
    // further down.
    for (const char16_t* name : {kOverlays, kContextMenus, kShellIcons}) {
        if (!kvfs::copy_file_over(program_folder + name, data_folder + u"\\" + name))
            failures.push_back("cannot copy " + utf16_to_utf8(name) + " to " + utf16_to_utf8(data_folder) +
                               " (error " + std::to_string(win::get_last_error()) + ")");
    }

    int code = 0;
    const std::u16string context_menus = data_folder + u"\\" + kContextMenus;
    if (!run_regsvr32(u"/S ", context_menus, &code) || code != 0)
        failures.push_back("regsvr32 could not register " + utf16_to_utf8(context_menus) + " (exit code " +
                           std::to_string(code) + ")");
    // The older overlay module is unregistered before the new one is registered. A failure here is
    // printed at once and stays out of the failures list, so it does not change the exit code.
    const std::u16string old_overlays = data_folder + u"\\" + kOldOverlays;
    if (kvfs::file_exists(old_overlays) && (!run_regsvr32(u"/S /U ", old_overlays, &code) || code != 0))
        std::fprintf(stderr, "orvoinstall: the older %s could not be unregistered (exit code %d)\n",
                     utf16_to_utf8(old_overlays).c_str(), code);
    const std::u16string overlays = data_folder + u"\\" + kOverlays;
    if (!run_regsvr32(u"/S ", overlays, &code) || code != 0)
        failures.push_back("regsvr32 could not register " + utf16_to_utf8(overlays) + " (exit code " +
                           std::to_string(code) + ")");

    if (kvfs::file_exists(data_folder + u"\\" + kOldShellIcons)) restart_explorer();
    // A driver or module in use is replaced at the next start of the machine: say so.
    if (reboot_needed)
        std::fprintf(stderr, "orvoinstall: restart the computer to finish the installation (flags 0x%x)\n",
                     reboot_needed);
    for (const std::string& f : failures) std::fprintf(stderr, "orvoinstall: %s\n", f.c_str());
    // A failure outranks a needed restart: with one failed copy and reboot_needed at 2, the run
    // prints both but exits with 2, not 3.
    if (!failures.empty()) return 2;
    return reboot_needed ? kExitRestartNeeded : 0;
}

}  // namespace orvo::installer
