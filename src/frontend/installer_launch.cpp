// The installer launch of installer_launch.h and its real system: the driver library's module query, the
// application-data folders and the elevation stand-in.
#include "frontend/installer_launch.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/helpers.h"
#include "kvfs/umode/kvfsapi/kvfsapi.h"
#include "platform/desktop/known_folders.h"
#include "platform/host_files.h"
#include "platform/services/elevation.h"

namespace orvo {

namespace {

// Decides whether the machine lacks what a mount needs and, if so, runs the installer helper.
// run_upgrade reads the settings words first, then asks machine_ready, and only on a false answer
// finds the program's own path, starts the helper beside it and perhaps opens the desktop
// application. Both functions reach the system through the InstallerSystem they are given; the
// class here answers from the real machine and keeps no state between calls.
class RealInstallerSystem : public InstallerSystem {
  public:
    std::optional<DriverState> query_driver() override {
        int installed = 0;
        uint32_t ms = 0, ls = 0;
        platform::ServiceStatus status;
        if (!kvfs::kvfs_query_module_state("Corvimount5", kvfs::MODULE_FS_DRIVER, &installed, &ms, &ls,
                                           &status))
            return std::nullopt;
        // The high 16 bits of ms are the major version and the low 16 bits the minor: 0x00060001
        // gives 6 and 1.
        return DriverState{installed != 0, ms >> 16, ms & 0xFFFF};
    }
    bool file_exists(const std::string& path) override {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    }
    std::optional<std::string> program_path() override {
        std::error_code ec;
        const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return std::nullopt;
        return path.string();
    }
    std::string local_app_data() override {
        // An empty XDG_DATA_HOME counts as unset; otherwise the paths built on it would start at
        // the root folder.
        if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return xdg;
        const std::string home = home_dir();
        return (home.empty() ? std::string("/root") : home) + "/.local/share";
    }
    std::string common_app_data() override { return platform::host_path(platform::common_app_data_folder()); }
    uint32_t run_elevated(const std::string& program) override {
        return platform::run_elevated_and_wait(program);
    }
    bool parent_alive() override { return get_parent_pid() != 1; }
    void open_app(const std::string& path) override { platform::shell_open(path); }
};

}  // namespace

std::unique_ptr<InstallerSystem> default_installer_system() {
    return std::make_unique<RealInstallerSystem>();
}

bool machine_ready(InstallerSystem& system) {
    const std::optional<DriverState> driver = system.query_driver();
    if (!driver || !driver->installed) return false;
    // Pairs compare the major number first, so 7.0 passes against 6.1 although its minor number is
    // lower, while 6.0 fails.
    if (std::pair(driver->major, driver->minor) < std::pair(kMinDriverMajor, kMinDriverMinor)) return false;
    const std::string icons = std::string("/Corvimount/") + kShellIconsFile;
    return system.file_exists(system.local_app_data() + icons) ||
           system.file_exists(system.common_app_data() + icons);
}

int run_upgrade(const std::map<std::string, std::string>& settings, InstallerSystem& system) {
    const bool orvo = settings.count("orvo") > 0;
    // The orvoupgrade word wins over orvoinstall: with both present nothing is checked or started.
    if (orvo && settings.count("orvoupgrade")) return 0;
    if (!orvo || !settings.count("orvoinstall")) return 0;
    if (machine_ready(system)) return 0;

    const std::optional<std::string> program = system.program_path();
    if (!program) {
        std::fprintf(stderr, "orvo: cannot find this program's own path to start the installer\n");
        return -1;
    }
    // Keeps the path up to and including its last slash: /opt/orvo/orvo gives
    // /opt/orvo/orvoinstall.
    const std::string helper = program->substr(0, program->rfind('/') + 1) + kInstallerProgram;
    if (const uint32_t error = system.run_elevated(helper)) {
        std::fprintf(stderr, "orvo: the installer %s could not be started (error %u)\n", helper.c_str(),
                     error);
        return -1;
    }
    const std::string app = system.local_app_data() + "/CorvimountApp/Corvimount";
    // Reached only after run_elevated returned 0, so a machine that was ready from the start does
    // not open the application here.
    if (!system.parent_alive() && system.file_exists(app)) system.open_app(app);
    return 0;
}

}  // namespace orvo
