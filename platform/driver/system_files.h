// Windows file paths on Linux, for the driver library's file and version queries: the Windows and system
// folders ("C:\Windows", "C:\Windows\system32" unless a test sets others), the mapping of a path with a
// drive letter to a file under the drives root (mountpoints.h: "C:\x\y" is "<root>/C/x/y"), and the
// version resources, which Linux files do not have: a table of fixed versions by path, filled by tests and
// by the installer. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvo::platform {

std::u16string windows_directory();
std::u16string system_directory();
void set_windows_directory(std::u16string path);  // the system folder follows as "<path>\system32"
// The folders a Windows installation brings, which a fresh stand-in machine lacks: the system folder with
// its "drivers" folder, and "SysWOW64" beside it. False when one cannot be made.
bool create_system_folders();

// The Linux path of a Windows path with a drive letter ("" for any other path).
std::string linux_path(std::u16string_view windows_path);
// GetFileAttributesW: nullopt (ERROR_FILE_NOT_FOUND) when missing; 0x10 for a folder, 0x80 otherwise.
std::optional<uint32_t> file_attributes(std::u16string_view windows_path);

struct FileVersion {
    uint32_t most_significant;
    uint32_t least_significant;
};
void set_file_version(std::u16string_view windows_path, FileVersion version);
// nullopt with ERROR_RESOURCE_TYPE_NOT_FOUND (1813) when the file has no version.
std::optional<FileVersion> file_version(std::u16string_view windows_path);

}  // namespace orvo::platform
