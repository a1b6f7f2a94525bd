// Service status over the registry's service keys (see registry_services.h).
#include "platform/registry_services.h"

#include <map>
#include <mutex>

#include "platform/registry.h"
#include "platform/wide_text.h"
#include "platform/win_error.h"

namespace orvo::platform {

namespace {

// Answers service queries from two sources: the registry decides whether a service exists and
// where its binary lies, while an in-process map holds its running state. Both queries ask
// manager_fails first, so a configured error wins over whatever the registry holds. States set
// here last only as long as the process and are not written to the registry.
std::mutex g_mutex;                           // guards g_states and g_failure
std::map<std::u16string, uint32_t> g_states;  // by lower-case name
uint32_t g_failure = 0;

std::u16string key_of(std::u16string_view service) {
    return std::u16string(kServicesKey) + u"\\" + std::u16string(service);
}

bool manager_fails() {
    std::lock_guard lock(g_mutex);
    if (g_failure) win::set_last_error(g_failure);
    return g_failure != 0;
}

}  // namespace

std::optional<ServiceStatus> scm_query_status(std::u16string_view service) {
    if (manager_fails()) return std::nullopt;
    if (service.empty() || !reg_key_exists(Hive::LocalMachine, key_of(service))) {
        win::set_last_error(win::ERROR_SERVICE_DOES_NOT_EXIST);
        return std::nullopt;
    }
    ServiceStatus st;
    st.service_type = SERVICE_KERNEL_DRIVER;
    st.controls_accepted = 0;
    std::lock_guard lock(g_mutex);
    // Folding lets "Foo" and "foo" share one entry, matching the registry's case-blind keys. A
    // service without an entry keeps the default current_state of ServiceStatus.
    auto it = g_states.find(fold_ascii(service));
    if (it != g_states.end()) st.current_state = it->second;
    return st;
}

std::optional<std::u16string> scm_binary_path(std::u16string_view service) {
    if (manager_fails()) return std::nullopt;
    if (!reg_key_exists(Hive::LocalMachine, key_of(service))) {
        win::set_last_error(win::ERROR_SERVICE_DOES_NOT_EXIST);
        return std::nullopt;
    }
    auto v = reg_get_value(Hive::LocalMachine, key_of(service), u"ImagePath");
    auto s = v ? v->as_string() : std::nullopt;
    // The key exists at this point, so a missing or non-text ImagePath gets a different error from
    // a missing service.
    if (!s) win::set_last_error(win::ERROR_FILE_NOT_FOUND);
    return s;
}

void scm_set_state(std::u16string_view service, uint32_t state) {
    std::lock_guard lock(g_mutex);
    g_states[fold_ascii(service)] = state;
}

void scm_set_failure(uint32_t error) {
    std::lock_guard lock(g_mutex);
    g_failure = error;
}

}  // namespace orvo::platform
