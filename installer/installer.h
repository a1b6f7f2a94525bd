// The installer helper `orvoinstall`: one run installs the file-system driver package from "kvfs.cab"
// beside the program, copies the Explorer shell extensions into the machine's application-data folder
// ("<common app data>\Corvimount"), registers them with regsvr32 (and unregisters the older overlay
// module when it is there), and restarts Explorer through the Restart Manager when the older shell-icons
// module is still present. It reads no command line and no settings.
//
// Exit codes: 0 a completed run; -1 (255) the program's own path cannot be read; 1 the driver package was
// not installed (nothing copied or registered); 2 a copy or a registration failed (the others were still
// made); 3 a completed run whose driver or modules take effect at the next start of the machine. Each
// failure, and the restart needed, writes one line to standard error.
#pragma once

#include <cstdint>
#include <string>

#include "platform/services/restart_manager.h"

namespace orvo::installer {

inline constexpr char kCabinetFile[] = "kvfs.cab";
inline constexpr char kProductName[] = "Corvimount5";
constexpr uint32_t kModules = 0x30002;  // the driver, the network redirector and the mount notifier
inline constexpr char16_t kDataFolderName[] = u"Corvimount";
inline constexpr char16_t kOverlays[] = u"CorvimountOverlays_x64.2.dll";
inline constexpr char16_t kContextMenus[] = u"CorvimountContextMenus_x64.dll";
inline constexpr char16_t kShellIcons[] = u"CorvimountShellIcons.2.dll";
inline constexpr char16_t kOldOverlays[] = u"CorvimountOverlays_x64.dll";
inline constexpr char16_t kOldShellIcons[] = u"CorvimountShellIcons.dll";
constexpr int kExitRestartNeeded = 3;

int run_installer();

// The running "explorer.exe" (image name compared exactly) that started first; process id 0 and time 0
// when there is none.
platform::UniqueProcess find_explorer_process();

}  // namespace orvo::installer
