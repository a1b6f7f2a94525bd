// Module images as text, their exports and the registration tool (see module_image.h).
#include "platform/module_image.h"

#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <fstream>

#include "platform/host_files.h"
#include "platform/registry.h"
#include "platform/wide_text.h"
#include "platform/win_error.h"

namespace orvo::platform {

namespace {

// Plays out loading, calling and registering modules from text files that describe them. Each call
// reads the file again through read_module_image, so an edited file counts from the next call on.
// call_module_export looks up the export, logs the call and, when a registration export answers 0,
// changes the class's registry key. run_regsvr32 turns a command line into one such call and its
// outcome into an exit code. Reads and calls that fail return nullopt after setting the thread's
// last error.
constexpr uint32_t E_ACCESSDENIED = 0x80070005;

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    return s.substr(i);
}

// Takes decimal or "0x" text and must use up all of it, so "0x80004005" parses while "0x", "12 a"
// and values above 32 bits give nullopt.
std::optional<uint32_t> parse_hresult(std::string_view text) {
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        // from_chars does not accept a "0x" prefix even in base 16, so it is cut off first.
        text.remove_prefix(2);
        base = 16;
    }
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

void log_call(const std::string& path, const std::string& export_name, std::u16string_view argument) {
    const std::u16string windows = windows_path_of(path);
    std::error_code ec;
    // With the error code overload a folder that cannot be made does not throw; logging never
    // changes the result of the call.
    std::filesystem::create_directories(std::filesystem::path(module_log_file()).parent_path(), ec);
    std::ofstream(module_log_file(), std::ios::app)
        << export_name << " " << (windows.empty() ? path : utf16_to_utf8(windows)) << " "
        << utf16_to_utf8(argument) << "\n";
}

// What the registration exports do on this machine: the class's InprocServer32 names the module.
uint32_t apply_registration(const ModuleImage& image, const std::string& path, bool unregister) {
    // A module without a CLSID has nothing to register, which counts as success.
    if (image.clsid.empty()) return 0;
    const std::u16string key = u"SOFTWARE\\Classes\\CLSID\\" + utf8_to_utf16(image.clsid);
    if (unregister) {
        win::LastErrorKeeper keep;
        reg_delete_key(Hive::LocalMachine, key);
        // The result of the deletion is not looked at, so unregistering reports success even when
        // the key was not there.
        return 0;
    }
    std::u16string windows = windows_path_of(path);
    // A module outside the drive letters has no Windows path and is registered under its Linux
    // path.
    if (windows.empty()) windows = utf8_to_utf16(path);
    return reg_set_value(Hive::LocalMachine, key + u"\\InprocServer32", u"", RegValue::string(windows))
               ? 0
               : E_ACCESSDENIED;
}

}  // namespace

std::optional<FileVersion> parse_file_version(std::string_view text) {
    uint32_t parts[4] = {};
    for (int i = 0; i < 4; ++i) {
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parts[i]);
        // Each part gets 16 bits; a larger one would spill into its neighbour in the packed value.
        if (ec != std::errc() || parts[i] > 0xFFFF) return std::nullopt;
        text.remove_prefix(end - text.data());
        if (i < 3) {
            if (text.empty() || text[0] != '.') return std::nullopt;
            text.remove_prefix(1);
        }
    }
    if (!text.empty()) return std::nullopt;
    return FileVersion{parts[0] << 16 | parts[1], parts[2] << 16 | parts[3]};
}

std::optional<ModuleImage> read_module_image(const std::string& path) {
    struct stat st {};
    // The empty path is what host_path returns for a name it cannot translate, so such names end
    // here as a missing module.
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        win::set_last_error(ERROR_MOD_NOT_FOUND);
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    ModuleImage image;
    bool any = false;
    std::string line;
    // Looks at no more than 1000 lines; keys further down are not seen.
    for (int n = 0; n < 1000 && std::getline(in, line); ++n) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        if (key == "FileVersion") {
            // A malformed version leaves the field empty, yet the line still marks the file as a
            // module image. If the key is repeated, the last line counts.
            image.version = parse_file_version(value);
            any = true;
        } else if (key == "CLSID") {
            image.clsid = value;
            any = true;
        } else if (key.starts_with("Dll")) {
            // An unreadable HRESULT adds no export, so a later call of it ends in
            // ERROR_PROC_NOT_FOUND unless another line for the same key supplied a value.
            if (auto hr = parse_hresult(value)) image.exports[key] = *hr;
            any = true;
        }
    }
    if (!any) {
        win::set_last_error(ERROR_BAD_EXE_FORMAT);
        return std::nullopt;
    }
    return image;
}

std::optional<FileVersion> read_version_resource(const std::string& path) {
    auto image = read_module_image(path);
    if (!image || !image->version) {
        // Replaces the error that read_module_image set, so callers see this one code for a
        // missing file as well as for a missing version.
        win::set_last_error(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return std::nullopt;
    }
    return image->version;
}

std::optional<uint32_t> call_module_export(const std::string& path, const std::string& export_name,
                                           std::u16string_view argument) {
    auto image = read_module_image(path);
    if (!image) return std::nullopt;
    auto it = image->exports.find(export_name);
    if (it == image->exports.end()) {
        win::set_last_error(ERROR_PROC_NOT_FOUND);
        return std::nullopt;
    }
    // Logged after the lookup and before the result is used: an export that returns an error
    // leaves a line, a missing one does not.
    log_call(path, export_name, argument);
    uint32_t hr = it->second;
    // The registry is touched only when the file's own HRESULT is 0, and the outcome of that
    // change then becomes the result.
    if (hr == 0 && (export_name == "DllRegisterServer" || export_name == "DllUnregisterServer"))
        hr = apply_registration(*image, path, export_name == "DllUnregisterServer");
    return hr;
}

int run_regsvr32(const std::vector<std::string>& arguments) {
    bool unregister = false;
    std::vector<std::string> modules;
    for (const auto& a : arguments) {
        // Only two-character arguments are switches, so an absolute Linux path such as
        // "/tmp/a.dll" is taken as the module.
        if (a.size() == 2 && (a[0] == '/' || a[0] == '-')) {
            // Setting bit 0x20 lower-cases an ASCII letter: 'U' (0x55) becomes 'u' (0x75).
            const char c = static_cast<char>(a[1] | 0x20);
            if (c == 'u') {
                unregister = true;
            } else if (c != 's') {
                return 1;
            }
        } else {
            modules.push_back(a);
        }
    }
    if (modules.size() != 1) return 1;
    const std::string path = host_path(utf8_to_utf16(modules[0]));
    // This extra read separates exit code 3 from 4; without it a missing module and a missing
    // export would both arrive as nullopt from the call below.
    if (!read_module_image(path)) return 3;
    auto hr = call_module_export(path, unregister ? "DllUnregisterServer" : "DllRegisterServer");
    if (!hr) return 4;
    return *hr == 0 ? 0 : 5;
}

std::string module_log_file() { return linux_path(system_directory() + u"\\config\\module-calls.log"); }

}  // namespace orvo::platform
