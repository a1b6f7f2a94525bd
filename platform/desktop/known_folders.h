// Known folders: the Linux stand-in for the fixed Windows folder that holds the system-wide configuration
// (the application-data folder of the system profile, where the drives file lives).
//
// The folder is ORVO_CONFIG_DIR when that environment variable is set and not empty, and /var/lib/orvo
// otherwise. The per-drive daemons, the web UI and the command line all use it, so they find the same drives
// file; tests and users point it elsewhere with the variable. The returned path always ends with '/'.
#pragma once

#include <string>

namespace orvo::platform {

inline constexpr const char* kConfigDirVariable = "ORVO_CONFIG_DIR";
inline constexpr const char* kDefaultConfigDir = "/var/lib/orvo/";

// The configuration folder, with a trailing '/'. Does not create it.
std::string config_folder();

// The machine-wide application-data folder (CSIDL_COMMON_APPDATA) as a Windows path of the stand-in machine:
// $ORVO_COMMON_APPDATA when set, else "C:\ProgramData".
std::u16string common_app_data_folder();

// Creates the configuration folder (and its missing ancestors) when it does not exist; the folder itself
// is created with mode 0700, since the drives file holds secrets. An existing folder is left as it is.
// 0 on success (also when it existed), -1 with errno otherwise.
int ensure_config_folder();

}  // namespace orvo::platform
