// The driver package installation of the driver library: the kernel driver as a kernel-driver service
// shared by several products (each leaves its value "Guid-<product id>" in the service key), and the
// package as a whole: the cabinet unpacked into a private folder, the event-log source, the driver, and
// the user-mode modules copied into the system folders and registered through their DllInstall export.
//
// A run keeps a journal of what it changed; when the run fails, exactly those changes are undone in reverse
// order (files it replaced are restored from copies kept for the run, files it added are removed, a
// service it created is removed unless another product uses it, a product value it added is deleted), so a
// failed upgrade leaves the earlier installation working. Files in use are replaced at the next start of
// the machine, and the module's id is then reported in the reboot-needed flags.
//
// Flat-layer contract: true for success, false with the thread's last error; every failure point writes an
// event-log record (misc.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kvfs {

constexpr uint32_t kModuleDriver = 2, kModuleRedirector = 0x10000, kModuleMountNotifier = 0x20000;
inline constexpr char16_t kDriverFile[] = u"kvfs6.sys";
inline constexpr char16_t kRedirectorFile[] = u"zozoZovOze6.dll";
inline constexpr char16_t kMountNotifierFile[] = u"devaZodOre6.dll";
inline constexpr char16_t kMessageDll[] = u"elevtmsg.dll";
inline constexpr char16_t kEventLogSourceKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\kvfs6";

enum class InstallMode { install, remove };

// Undo steps of one run, run in reverse order by rollback().
class InstallJournal {
  public:
    void add(std::function<void()> undo) { undo_.push_back(std::move(undo)); }
    void rollback();
    // A private folder for the copies of replaced files ("" until first asked for); removed at destruction.
    const std::string& backup_folder();
    ~InstallJournal();

  private:
    std::vector<std::function<void()>> undo_;
    std::string backup_folder_;
};

// Enters a file that is about to be written: a copy of it when it exists (restored on rollback), else its
// removal on rollback. False when the copy cannot be made.
bool journal_replacement(InstallJournal* journal, const std::u16string& target);

using PrepareStopCallback = bool (*)(std::u16string_view service);

// ---- the kernel driver service
bool install_driver_module(InstallMode mode, const char* product_id, std::u16string_view source,
                           std::u16string_view installation_path, PrepareStopCallback prepare_stop,
                           bool* restart, InstallJournal* journal);
bool install_driver_service(std::u16string_view service, const char* product_id, std::u16string_view source,
                            uint32_t start_type, uint32_t error_control, PrepareStopCallback prepare_stop,
                            bool* restart, InstallJournal* journal);
bool remove_driver_service(std::u16string_view service, const char* product_id,
                           PrepareStopCallback prepare_stop, bool* restart);
bool create_driver_service(std::u16string_view service, std::u16string_view display_name, uint32_t type,
                           uint32_t start_type, uint32_t error_control, std::u16string_view source,
                           std::u16string_view load_order_group);
bool start_service_and_wait(std::u16string_view service);
bool stop_service_if_allowed(std::u16string_view service, PrepareStopCallback prepare_stop);
bool delete_service(std::u16string_view service);
bool driver_prepare_stop(std::u16string_view service);
std::u16string make_device_path(std::u16string_view service);
std::u16string driver_target_path();
bool register_product_guid(std::u16string_view service, const char* product_id, bool* added);
bool remove_product_guid(std::u16string_view service, const char* product_id);
bool decrement_installation_counter(std::u16string_view service, uint32_t* count);

// ---- the package
// modules: kModuleDriver is always installed; kModuleRedirector and kModuleMountNotifier when their bit is
// set. reboot_needed gets the ids of the modules that are only replaced at the next start.
bool kvfs_install_package(std::u16string_view cabinet, const char* product_name,
                          std::u16string_view installation_path, bool pnp_bus, uint32_t modules,
                          uint32_t* reboot_needed);
bool is_elevated_administrator();
std::vector<std::u16string> make_module_list(uint32_t modules);
// The unpacking callback's check of a name inside the cabinet: relative, backslash- or slash-separated,
// without "." or ".." parts, drive letters, colons or control characters.
bool safe_cabinet_name(std::u16string_view name);
bool extract_cabinet(std::u16string_view cabinet, const std::string& folder);
bool install_module_file(std::u16string_view source, std::u16string_view target, bool* restart,
                         InstallJournal* journal);
bool remove_module_file(std::u16string_view target, bool* restart);
bool call_dll_install(InstallMode mode, std::u16string_view dll, const char* product_id, bool* restart);
std::u16string make_module_target_path(std::u16string_view name, bool wow64);
bool register_event_source(std::u16string_view message_dll);

}  // namespace kvfs
