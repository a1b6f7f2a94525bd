// Module images (drivers and DLLs) of the stand-in machine. Linux cannot load a Windows image, so a module
// here is a text file of "key=value" lines that says what the image would hold:
//   FileVersion=6.1.0.0                 its version resource (the fixed file version; none without the line)
//   DllInstall=0x00000000               an export and the HRESULT it returns (no line: no such export);
//   DllRegisterServer=0, DllUnregisterServer=0 likewise
//   CLSID={...}                         the COM class that registration writes under HKLM\SOFTWARE\Classes
// Other lines are ignored. Loading a module and calling an export appends one line to the machine's module
// log ("<export> <path> <argument>"), so what was loaded from where can be checked afterwards. The
// registration tool "regsvr32.exe" is here too (run_regsvr32): "/s" silent, "/u" unregister, then the
// module's path; its exit code is 0, or 1 bad arguments, 3 module not loadable, 4 export missing, 5 the
// export failed.
//
// Error contract: nullopt with the thread's last error: ERROR_MOD_NOT_FOUND (no such file),
// ERROR_BAD_EXE_FORMAT (not a module image), ERROR_PROC_NOT_FOUND (no such export),
// ERROR_RESOURCE_TYPE_NOT_FOUND (no version).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/driver/system_files.h"

namespace orvo::platform {

constexpr uint32_t ERROR_MOD_NOT_FOUND = 126, ERROR_PROC_NOT_FOUND = 127, ERROR_BAD_EXE_FORMAT = 193;
constexpr uint32_t ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;

struct ModuleImage {
    std::optional<FileVersion> version;
    std::map<std::string, uint32_t> exports;  // name -> the HRESULT it returns
    std::string clsid;
};

std::optional<ModuleImage> read_module_image(const std::string& linux_path);
std::optional<FileVersion> read_version_resource(const std::string& linux_path);
// Loads the module, calls the export with the argument and unloads it: the export's HRESULT.
std::optional<uint32_t> call_module_export(const std::string& linux_path, const std::string& export_name,
                                           std::u16string_view argument = u"");
int run_regsvr32(const std::vector<std::string>& arguments);
// The module log: "module-calls.log" in the system folder's "config" folder.
std::string module_log_file();
// "6.1.0.0" as a fixed file version; nullopt for any other text.
std::optional<FileVersion> parse_file_version(std::string_view text);

}  // namespace orvo::platform
