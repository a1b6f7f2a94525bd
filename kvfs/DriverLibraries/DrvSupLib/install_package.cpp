// The driver package installation: elevation check, the cabinet unpacked into a private folder, the
// event-log source, the driver service and the user-mode modules, rolled back through the run's journal
// when any step fails (see install.h).
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "kvfs/DriverLibraries/DrvSupLib/install.h"
#include "kvfs/DriverLibraries/DrvSupLib/misc.h"
#include "platform/cabinet.h"
#include "platform/driver/system_files.h"
#include "platform/host_files.h"
#include "platform/module_image.h"
#include "platform/registry.h"
#include "platform/services/elevation.h"
#include "platform/wide_text.h"
#include "platform/win_error.h"

namespace kvfs {

using namespace orvo::win;
namespace pf = orvo::platform;

namespace {

constexpr uint32_t ERROR_SUCCESS_REBOOT_REQUIRED = 3010;

// Logs the failure under its point number and returns false, so a failing step can return this
// call directly. It reads the last error, so it has to run before anything else can overwrite that
// value.
bool record_install_failure(uint32_t point) {
    report_last_error(kSourceInstall, point);
    return false;
}

std::u16string wide(const std::string& s) { return pf::utf8_to_utf16(s); }

bool ends_with_ci(std::u16string_view s, std::u16string_view suffix) {
    return s.size() >= suffix.size() && pf::equal_ascii_ci(s.substr(s.size() - suffix.size()), suffix);
}

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The unpacked package: a new folder only this process can write, removed with everything in it at the end.
class PackageFolder {
  public:
    // mkdtemp replaces the six X characters in place. If it fails, path_ stays empty, which
    // install_modules tests and which makes the destructor do nothing.
    explicit PackageFolder(const char* product_id) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + product_id + ".XXXXXX";
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~PackageFolder() {
        if (path_.empty()) return;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    PackageFolder(const PackageFolder&) = delete;
    PackageFolder& operator=(const PackageFolder&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// On removal the 64-bit DLL is asked to unregister before its file is deleted, and a step that
// fails just sets the restart flag. On installation both files are put in place first and then the
// 64-bit one is called; the first failure returns false and leaves the undoing to the owner of the
// journal.
bool install_dll_module(InstallMode mode, const char* product_id, std::u16string_view name,
                        std::u16string_view source64, std::u16string_view source32, bool* restart,
                        InstallJournal* journal) {
    *restart = false;
    const std::u16string target64 = make_module_target_path(name, false);
    const std::u16string target32 = make_module_target_path(name, true);
    if (target64.empty() || target32.empty()) return false;
    if (mode == InstallMode::remove) {
        bool r = false;
        if (!call_dll_install(InstallMode::remove, target64, product_id, &r) || r) *restart = true;
        if (!remove_module_file(target64, &r) || r) *restart = true;
        if (!remove_module_file(target32, &r) || r) *restart = true;
        return true;
    }
    const bool existed = file_exists(target64);
    bool r64 = false, r32 = false, rcall = false;
    if (!install_module_file(source64, target64, &r64, journal)) return false;
    if (!install_module_file(source32, target32, &r32, journal)) return false;
    // The installed copy registers itself; one waiting for the next start does so from its place beside
    // the old one, never from the unpacked package.
    const std::u16string loaded = r64 ? target64.substr(0, target64.size() - 4) + u".tmp" : target64;
    if (!call_dll_install(InstallMode::install, loaded, product_id, &rcall)) return false;
    // An update keeps its registration on rollback; a new one is taken back. The step is added
    // after the file steps, so the reverse order runs it first, while the new DLL is still there
    // to be called.
    if (!existed) {
        std::string product(product_id);
        journal->add([target64, product] {
            bool r = false;
            call_dll_install(InstallMode::remove, target64, product.c_str(), &r);
        });
    }
    *restart = r64 || r32 || rcall;
    return true;
}

bool package_has_sha1_folder(const std::string& folder, bool* has) {
    *has = false;
    if (!is_folder(folder + "/i386")) return fail(ERROR_PATH_NOT_FOUND);
    *has = is_folder(folder + "/i386/SHA1");
    return true;
}

bool install_modules(const char* product_id, const std::vector<std::u16string>& modules,
                     std::u16string_view cabinet, std::u16string_view installation_path, bool message_dll,
                     uint32_t* reboot_mask, InstallJournal* journal) {
    if (!is_elevated_administrator()) {
        set_last_error(ERROR_ACCESS_DENIED);
        return record_install_failure(201);
    }
    *reboot_mask = 0;
    // Destroyed when this function returns, which is before the caller rolls back, so undo steps
    // must not read from the unpacked package.
    PackageFolder folder(product_id);
    if (folder.path().empty()) {
        set_last_error(ERROR_ACCESS_DENIED);
        return record_install_failure(202);
    }
    if (!extract_cabinet(cabinet, folder.path())) return record_install_failure(203);
    bool sha1 = false;
    if (!package_has_sha1_folder(folder.path(), &sha1)) return record_install_failure(204);
    if (message_dll) {
        copy_file_over(wide(folder.path() + "/") + kMessageDll, pf::system_directory() + u"\\" + kMessageDll);
        if (!register_event_source(kMessageDll)) return record_install_failure(205);
    }
    uint32_t major = 0, minor = 0;
    get_os_version(&major, &minor);
    // Version 6.1 counts as old and 6.2 does not. The SHA1 copy of a driver is chosen if the
    // package has one as well.
    const bool old_windows = major < 6 || (major == 6 && minor <= 1);
    uint32_t bit = 1;
    for (const auto& name : modules) {
        bool restart = false;
        if (ends_with_ci(name, u".sys")) {
            const std::u16string source =
                wide(folder.path()) + (sha1 && old_windows ? u"/x64/SHA1/" : u"/x64/") + name;
            if (!install_driver_module(InstallMode::install, product_id, source, installation_path,
                                       driver_prepare_stop, &restart, journal))
                return record_install_failure(206);
        } else {
            const std::u16string source64 = wide(folder.path()) + u"/x64/" + name;
            const std::u16string source32 = wide(folder.path()) + u"/i386/" + name;
            if (!install_dll_module(InstallMode::install, product_id, name, source64, source32, &restart,
                                    journal)) {
                const uint32_t error = get_last_error();
                report_event_log(kEventError, kBuildDate, kSourceInstall, 207,
                                 format_message_w(u"\"%ws\", %d", source64.c_str(), error));
                return false;
            }
        }
        if (restart) *reboot_mask |= bit;
        // The bit also moves on for modules that need no restart, so bit n stands for position n
        // of the list. If the first and third modules wait, the mask is 1 | 4 = 5.
        bit <<= 1;
    }
    return true;
}

}  // namespace

bool is_elevated_administrator() { return pf::process_is_elevated(); }

// The driver file is in the list whatever the flags say. The order matters to
// kvfs_install_package, which matches bit i of the restart mask with entry i.
std::vector<std::u16string> make_module_list(uint32_t modules) {
    std::vector<std::u16string> list{kDriverFile};
    if (modules & kModuleRedirector) list.emplace_back(kRedirectorFile);
    if (modules & kModuleMountNotifier) list.emplace_back(kMountNotifierFile);
    return list;
}

// Both kinds of slash separate parts, and an empty, "." or ".." part refuses the whole name:
// "docs\a.sys" passes, "docs\..\a.sys" fails at its second part.
bool safe_cabinet_name(std::u16string_view name) {
    if (name.empty() || name[0] == u'\\' || name[0] == u'/') return false;
    size_t start = 0;
    // The bound is <= so that a trailing separator is noticed: for "a\" the second round starts at
    // 2, equal to the size, and finds an empty part.
    while (start <= name.size()) {
        size_t end = name.find_first_of(u"\\/", start);
        if (end == std::u16string_view::npos) end = name.size();
        const std::u16string_view part = name.substr(start, end - start);
        if (part.empty() || part == u"." || part == u"..") return false;
        start = end + 1;
    }
    for (char16_t c : name)
        if (c < 0x20 || c == u':') return false;
    return true;
}

bool extract_cabinet(std::u16string_view cabinet, const std::string& folder) {
    pf::CabinetCallbacks callbacks;
    callbacks.file_in_cabinet = [&](const pf::CabinetEntry& entry, std::string* target) -> uint32_t {
        if (!safe_cabinet_name(entry.name)) {
            set_last_error(ERROR_INVALID_DATA);
            report_event_log(kEventError, kBuildDate, kSourceInstall, 220,
                             format_message_w(u"\"%ws\"", entry.name.c_str()));
            return pf::FILEOP_ABORT;
        }
        // An entry whose path gets too long is left out without failing the cabinet. With a folder
        // of 30 characters, a name of 227 is still written (259) and one of 228 is skipped (260).
        if (folder.size() + entry.name.size() + 2 >= 260) return pf::FILEOP_SKIP;
        std::string relative = pf::utf16_to_utf8(entry.name);
        for (auto& c : relative)
            if (c == '\\') c = '/';
        *target = folder + "/" + relative;
        // Creates the parent folders from the outside in: for "x64/SHA1/a.sys" first x64, then
        // x64/SHA1. The result of mkdir is not checked here, since an earlier entry may have
        // created the folder.
        for (size_t slash = relative.find('/'); slash != std::string::npos;
             slash = relative.find('/', slash + 1))
            ::mkdir((folder + "/" + relative.substr(0, slash)).c_str(), 0700);
        return pf::FILEOP_DOIT;
    };
    callbacks.file_extracted = [](const pf::CabinetEntry&, const std::string&, uint32_t error) {
        return error;
    };
    const std::string path = pf::host_path(cabinet);
    if (path.empty()) return fail(ERROR_FILE_NOT_FOUND);
    return pf::iterate_cabinet(path, callbacks);
}

// Five characters is the shortest name, as in "a.dll". install_dll_module and install_module_file
// rely on the four-character extension when they cut it off to build the .tmp name.
std::u16string make_module_target_path(std::u16string_view name, bool wow64) {
    if (name.size() < 5 || !ends_with_ci(name, u".dll") || name.find(u'\\') != std::u16string_view::npos) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return {};
    }
    if (wow64) return pf::windows_directory() + u"\\SysWOW64\\" + std::u16string(name);
    return pf::system_directory() + u"\\" + std::u16string(name);
}

bool install_module_file(std::u16string_view source, std::u16string_view target, bool* restart,
                         InstallJournal* journal) {
    *restart = false;
    uint32_t a = 0, b = 0;
    // The copy is skipped when both versions can be read and the source is the same or older;
    // nothing is journaled then, so a rollback leaves the file alone. If either version cannot be
    // read, the source is installed.
    if (file_exists(target) && get_file_version(target, &a, &b) && get_file_version(source, &a, &b) &&
        compare_file_versions(source, target) <= 0) {
        set_last_error(0);
        return true;  // the installed one is not older
    }
    const std::u16string to(target);
    if (!pf::file_in_use(pf::host_path(target))) {
        // The journal comes first: it saves the old file, or notes that there was none, before the
        // copy touches the target, so a copy that breaks off can be undone. A null journal lets
        // the copy go ahead without a backup.
        return journal_replacement(journal, to) && copy_file_over(source, target);
    }
    // In use: the new file waits beside the old one for the next start.
    const std::u16string tmp = to.substr(0, to.size() - 4) + u".tmp";
    if (!copy_file_over(source, tmp)) return false;
    if (!move_file_ex(tmp, target, pf::MOVEFILE_REPLACE_EXISTING | pf::MOVEFILE_DELAY_UNTIL_REBOOT)) {
        LastErrorKeeper keep;
        delete_file_or_mark(tmp);
        return false;
    }
    // On rollback the move is still pending, so it has to be cancelled as well as the waiting file
    // deleted. The target itself has not been touched yet.
    if (journal)
        journal->add([tmp] {
            pf::cancel_move_at_restart(tmp);
            delete_file_or_mark(tmp);
        });
    *restart = true;
    return true;
}

// Returns true even if the file cannot be deleted now; restart tells that case apart. The rename
// frees the old name at once, and the renamed file is left for the next start.
bool remove_module_file(std::u16string_view target, bool* restart) {
    *restart = false;
    if (!file_exists(target) || delete_file_or_mark(target)) return true;
    *restart = true;
    const std::u16string renamed = std::u16string(target) + u"_";
    if (move_file_ex(target, renamed, 0)) move_file_ex(renamed, u"", pf::MOVEFILE_DELAY_UNTIL_REBOOT);
    return true;
}

bool call_dll_install(InstallMode mode, std::u16string_view dll, const char* product_id, bool* restart) {
    *restart = false;
    if (!is_elevated_administrator()) {
        set_last_error(ERROR_ACCESS_DENIED);
        return record_install_failure(230);
    }
    std::u16string product = pf::widen_ascii(product_id);
    if (product.size() > 255) product.resize(255);
    auto hr = pf::call_module_export(pf::host_path(dll), "DllInstall",
                                     (mode == InstallMode::install ? u"install " : u"remove ") + product);
    if (!hr) return record_install_failure(231);
    // An HRESULT that wraps a Win32 error starts with 0x8007: 0x80070BC2 becomes 0x0BC2, which is
    // 3010 and so a success with restart, and 0x80070005 becomes 5. Other values, such as
    // 0x80004005, are kept whole.
    const uint32_t code = (*hr & 0xFFFF0000u) == 0x80070000u ? (*hr & 0xFFFF) : *hr;
    if (code == ERROR_SUCCESS_REBOOT_REQUIRED) {
        *restart = true;
        set_last_error(0);
        return true;
    }
    if (code != 0) {
        set_last_error(code);
        return record_install_failure(232);
    }
    set_last_error(0);
    return true;
}

bool register_event_source(std::u16string_view message_dll) {
    pf::RegValue file = pf::RegValue::string(u"%SystemRoot%\\System32\\" + std::u16string(message_dll));
    file.type = pf::REG_EXPAND_SZ;
    return pf::reg_create_key(pf::Hive::LocalMachine, kEventLogSourceKey) &&
           pf::reg_set_value(pf::Hive::LocalMachine, kEventLogSourceKey, u"EventMessageFile", file) &&
           pf::reg_set_value(pf::Hive::LocalMachine, kEventLogSourceKey, u"TypesSupported",
                             pf::RegValue::dword(7));
}

bool kvfs_install_package(std::u16string_view cabinet, const char* product_name,
                          std::u16string_view installation_path, bool pnp_bus, uint32_t modules,
                          uint32_t* reboot_needed) {
    (void)pnp_bus;  // the bus driver package is not installed by this system
    *reboot_needed = 0;
    if (!is_elevated_administrator()) return fail(ERROR_ACCESS_DENIED);
    const std::string name = product_name ? product_name : "";
    if (name.size() >= 194) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return record_install_failure(240);
    }
    const std::string product_id = "kvfs6-" + name;
    const std::vector<std::u16string> list = make_module_list(modules);
    // The journal's destructor removes the backup folder but runs no undo steps, so returning
    // without a rollback keeps the installation.
    InstallJournal journal;
    uint32_t mask = 0;
    if (!install_modules(product_id.c_str(), list, cabinet, installation_path, true, &mask, &journal)) {
        // Saved before the rollback and set again after it, so that the caller gets the reason the
        // installation failed.
        const uint32_t error = get_last_error();
        journal.rollback();
        set_last_error(error);
        report_event_log(kEventError, kBuildDate, kSourceInstall, 241,
                         format_message_w(u"%x, %d", modules, error));
        return false;
    }
    // Turns list positions back into module flags. If just the mount notifier was asked for, the
    // list is driver, notifier; a mask of 2 then means entry 1 and yields kModuleMountNotifier.
    for (size_t i = 0; i < list.size(); ++i) {
        if (!(mask & (1u << i))) continue;
        if (list[i] == kDriverFile) *reboot_needed |= kModuleDriver;
        if (list[i] == kRedirectorFile) *reboot_needed |= kModuleRedirector;
        if (list[i] == kMountNotifierFile) *reboot_needed |= kModuleMountNotifier;
    }
    set_last_error(0);
    return true;
}

}  // namespace kvfs
