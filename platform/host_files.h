// Files of the stand-in Windows machine on Linux, for the installer and the driver library: Windows paths
// with a drive letter live under the drives root (mountpoints.h, system_files.h), and absolute Linux paths
// are taken as they are (a program started from a Linux folder names its own files so). On top of that:
// files in use, as Windows shares them, and the moves that Windows makes at its next start.
//
// In use: a file that some process holds open with a shared advisory lock (flock) is in use, as a loaded
// image is on Windows: it cannot be overwritten or deleted (ERROR_SHARING_VIOLATION) but can be renamed.
//
// Moves at the next start: kept in the registry as Windows keeps them (the REG_MULTI_SZ
// "PendingFileRenameOperations" of the Session Manager key: pairs of "\??\<source>" and "\??\<target>",
// "!" before a target that may be replaced, an empty target for a deletion). restart_machine applies them
// in order and then brings the driver services to their state after a start (registry_services.h).
#pragma once

#include <cstdint>
#include <string>

namespace orvo::platform {

constexpr uint32_t MOVEFILE_REPLACE_EXISTING = 1, MOVEFILE_DELAY_UNTIL_REBOOT = 4;
inline constexpr char16_t kSessionManagerKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
inline constexpr char16_t kPendingRenamesValue[] = u"PendingFileRenameOperations";

// The Linux path of a Windows path with a drive letter, or of an absolute Linux path; "" for anything else.
std::string host_path(std::u16string_view path);
// The Windows path ("X:\...") of a Linux path under a drive letter's folder; "" for any other path.
std::u16string windows_path_of(const std::string& linux_path);

bool file_in_use(const std::string& linux_path);

// Records a move (or, with an empty target, a deletion) for the next start. False with the registry's
// error when it cannot be recorded.
bool schedule_move_at_restart(std::u16string_view from, std::u16string_view to, bool replace);
// Takes back the recorded moves of this source; false when there was none.
bool cancel_move_at_restart(std::u16string_view from);
// The machine's start: applies and clears the recorded moves; a move that fails is dropped. The number of
// moves that failed.
int restart_machine();

}  // namespace orvo::platform
