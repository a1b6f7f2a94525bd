// Services over the registry's service keys and its volatile part (see registry_services.h).
#include "platform/services/registry_services.h"

#include <unistd.h>

#include <mutex>

#include "platform/driver/system_files.h"
#include "platform/host_files.h"
#include "platform/registry.h"
#include "platform/services/scm_services.h"
#include "platform/wide_text.h"
#include "platform/win_error.h"

namespace orvo::platform {

namespace {

// Runs driver services entirely on registry data, so their state is shared by whichever processes
// use the same registry. Lasting configuration lives under the services key; the running state and
// the refusal to stop live under this volatile key, which a restart wipes. Create, start, stop and
// delete return an error code, while the queries and scm_driver_prepare_stop report through the
// last error. Deleting a running service only sets DeleteFlag, and the later stop or restart
// removes the key.
constexpr char16_t kVolatileKey[] = u"HARDWARE\\StandIn\\Services";

std::mutex g_services_mutex;  // guards g_failure
uint32_t g_failure = 0;

std::u16string key_of(std::u16string_view service) {
    return std::u16string(kServicesKey) + u"\\" + std::u16string(service);
}

std::u16string volatile_key_of(std::u16string_view service) {
    return std::u16string(kVolatileKey) + u"\\" + fold_ascii(service);
}

// Besides answering, this stores the configured error as the last error, which callers returning a
// code then read back.
bool manager_fails() {
    std::lock_guard lock(g_services_mutex);
    if (g_failure) win::set_last_error(g_failure);
    return g_failure != 0;
}

// A missing key, a missing value and a value of another type all give the fallback, so callers
// cannot tell them apart.
uint32_t dword_of(std::u16string_view key, std::u16string_view name, uint32_t otherwise) {
    win::LastErrorKeeper keep;
    auto v = reg_get_value(Hive::LocalMachine, key, name);
    auto d = v ? v->as_dword() : std::nullopt;
    return d ? *d : otherwise;
}

uint32_t state_of(std::u16string_view service) {
    // No stored state means stopped, which is why stopping deletes data instead of writing it.
    return dword_of(volatile_key_of(service), u"State", SERVICE_STOPPED);
}

bool exists(std::u16string_view service) {
    win::LastErrorKeeper keep;
    return !service.empty() && reg_key_exists(Hive::LocalMachine, key_of(service));
}

// Call this straight after the failed registry change, before another call can replace the last
// error. A last error of 0 becomes access denied, so a failure is not returned as success.
uint32_t registry_error() {
    const uint32_t e = win::get_last_error();
    return e ? e : win::ERROR_ACCESS_DENIED;
}

}  // namespace

std::optional<ServiceStatus> scm_query_status(std::u16string_view service) {
    if (manager_fails()) return std::nullopt;
    if (!exists(service)) {
        win::set_last_error(win::ERROR_SERVICE_DOES_NOT_EXIST);
        return std::nullopt;
    }
    ServiceStatus st;
    st.service_type = SERVICE_KERNEL_DRIVER;
    st.controls_accepted = 0;
    st.current_state = state_of(service);
    return st;
}

std::optional<std::u16string> scm_binary_path(std::u16string_view service) {
    if (manager_fails()) return std::nullopt;
    if (!exists(service)) {
        win::set_last_error(win::ERROR_SERVICE_DOES_NOT_EXIST);
        return std::nullopt;
    }
    auto v = reg_get_value(Hive::LocalMachine, key_of(service), u"ImagePath");
    auto s = v ? v->as_string() : std::nullopt;
    if (!s) win::set_last_error(win::ERROR_FILE_NOT_FOUND);
    return s;
}

void scm_set_state(std::u16string_view service, uint32_t state) {
    if (state == SERVICE_STOPPED) {
        // Removes just the State value, so a RefusesStop mark beside it survives; scm_stop_service
        // drops the whole key.
        reg_delete_value(Hive::LocalMachine, volatile_key_of(service), u"State");
    } else {
        reg_set_value(Hive::LocalMachine, volatile_key_of(service), u"State", RegValue::dword(state));
    }
}

void scm_set_failure(uint32_t error) {
    std::lock_guard lock(g_services_mutex);
    g_failure = error;
}

uint32_t scm_create_service(std::u16string_view service, const DriverServiceConfig& config) {
    if (manager_fails()) return win::get_last_error();
    // A separator would turn the name into a nested path: a\b would become key b below key a.
    // Names of 256 characters are still accepted.
    if (service.empty() || service.size() > 256 || service.find_first_of(u"/\\") != std::u16string_view::npos)
        return win::ERROR_INVALID_NAME;
    if (exists(service))
        return dword_of(key_of(service), u"DeleteFlag", 0) ? ERROR_SERVICE_MARKED_FOR_DELETE
                                                           : ERROR_SERVICE_EXISTS;
    const std::u16string key = key_of(service);
    RegValue image = RegValue::string(config.binary_path);
    // RegValue::string produces REG_SZ, so the type is changed while the data stays as it is.
    image.type = REG_EXPAND_SZ;
    // The chain stops at the first failed write, and an empty load order group is skipped without
    // counting as a failure.
    const bool written =
        reg_create_key(Hive::LocalMachine, key) &&
        reg_set_value(Hive::LocalMachine, key, u"Type", RegValue::dword(config.type)) &&
        reg_set_value(Hive::LocalMachine, key, u"Start", RegValue::dword(config.start_type)) &&
        reg_set_value(Hive::LocalMachine, key, u"ErrorControl", RegValue::dword(config.error_control)) &&
        reg_set_value(Hive::LocalMachine, key, u"ImagePath", image) &&
        reg_set_value(Hive::LocalMachine, key, u"DisplayName", RegValue::string(config.display_name)) &&
        (config.load_order_group.empty() ||
         reg_set_value(Hive::LocalMachine, key, u"Group", RegValue::string(config.load_order_group)));
    if (written) return 0;
    // Saved before the cleanup, which may change the last error. Deleting the whole key is
    // acceptable because the check above found no such service.
    const uint32_t error = registry_error();
    reg_delete_key(Hive::LocalMachine, key);
    return error;
}

uint32_t scm_start_service(std::u16string_view service) {
    if (manager_fails()) return win::get_last_error();
    if (!exists(service)) return win::ERROR_SERVICE_DOES_NOT_EXIST;
    if (dword_of(key_of(service), u"DeleteFlag", 0)) return ERROR_SERVICE_MARKED_FOR_DELETE;
    if (state_of(service) != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
    auto image = scm_binary_path(service);
    std::u16string path = image ? *image : std::u16string();
    // The prefix is 11 characters long, so \SystemRoot\system32\a.sys becomes the Windows
    // directory followed by \system32\a.sys.
    if (starts_with_ascii_ci(path, u"\\SystemRoot")) path = windows_directory() + path.substr(11);
    if (path.rfind(u"\\??\\", 0) == 0) path = path.substr(4);
    const std::string file = host_path(path);
    if (file.empty() || ::access(file.c_str(), F_OK) != 0) return win::ERROR_FILE_NOT_FOUND;
    // Starting means just recording the state: the image file has to exist, but nothing is loaded
    // from it.
    if (!reg_set_value(Hive::LocalMachine, volatile_key_of(service), u"State",
                       RegValue::dword(SERVICE_RUNNING)))
        return registry_error();
    return 0;
}

uint32_t scm_stop_service(std::u16string_view service) {
    if (manager_fails()) return win::get_last_error();
    if (!exists(service)) return win::ERROR_SERVICE_DOES_NOT_EXIST;
    if (state_of(service) == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    // Takes State and RefusesStop away together, so the next start begins without a refusal.
    // RefusesStop is not consulted here; scm_driver_prepare_stop does that.
    reg_delete_key(Hive::LocalMachine, volatile_key_of(service));
    // Completes a deletion that was requested while the service was running.
    if (dword_of(key_of(service), u"DeleteFlag", 0)) reg_delete_key(Hive::LocalMachine, key_of(service));
    return 0;
}

uint32_t scm_delete_service(std::u16string_view service) {
    if (manager_fails()) return win::get_last_error();
    if (!exists(service)) return win::ERROR_SERVICE_DOES_NOT_EXIST;
    if (dword_of(key_of(service), u"DeleteFlag", 0)) return ERROR_SERVICE_MARKED_FOR_DELETE;
    // The key must outlive the running service, since every later call, including the stop, first
    // checks that it exists.
    if (state_of(service) != SERVICE_STOPPED)
        return reg_set_value(Hive::LocalMachine, key_of(service), u"DeleteFlag", RegValue::dword(1))
                   ? 0
                   : registry_error();
    return reg_delete_key(Hive::LocalMachine, key_of(service)) ? 0 : registry_error();
}

// Changes nothing: it only tells whether the driver is running and would agree to stop. A service
// that is missing and one that is not running give the same error.
bool scm_driver_prepare_stop(std::u16string_view service) {
    if (!exists(service) || state_of(service) != SERVICE_RUNNING) return win::fail(win::ERROR_FILE_NOT_FOUND);
    if (dword_of(volatile_key_of(service), u"RefusesStop", 0)) return win::fail(win::ERROR_ACCESS_DENIED);
    return true;
}

void scm_set_refuses_stop(std::u16string_view service, bool refuses) {
    reg_set_value(Hive::LocalMachine, volatile_key_of(service), u"RefusesStop", RegValue::dword(refuses));
}

void restart_driver_services() {
    // Must come first: a leftover running state would make scm_start_service answer that the
    // service is already running.
    reg_delete_key(Hive::LocalMachine, kVolatileKey);
    auto names = reg_subkeys(Hive::LocalMachine, kServicesKey);
    if (!names) return;
    // The names are a separate list, so keys can be deleted during the loop.
    for (auto& name : *names) {
        if (dword_of(key_of(name), u"DeleteFlag", 0)) {
            reg_delete_key(Hive::LocalMachine, key_of(name));
            continue;
        }
        // Start values 0 to 2 are started, and a missing value counts as 3 and is not. The result
        // is ignored, so one service that fails to start does not hold up the rest.
        if (dword_of(key_of(name), u"Start", 3) <= 2) scm_start_service(name);
    }
}

}  // namespace orvo::platform
