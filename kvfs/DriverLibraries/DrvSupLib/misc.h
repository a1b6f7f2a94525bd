// The driver library's support layer: its event-log records and their texts, the ntdll entry points
// resolved at run time, file existence and version, the operating system's version, service status and
// configuration, and the lookup that ties a product to its installed driver service through the service's
// registry key ("Guid-<product id>"). Used by the driver control API, the storage-bus library, the buffer
// cache and the installer.
//
// Flat-layer contract: boolean results (true for success) with the Windows error of a failure left as the
// thread's last error; helpers that clean up after a failing call put that error back afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/driver/ntdll.h"
#include "platform/driver/protocol.h"
#include "platform/services/registry_services.h"

namespace kvfs {

// ---- event log
inline constexpr char kBuildDate[] = "Sep 21 2016";
inline constexpr char kSourceKvfsapi[] = "..\\umode\\kvfsapi\\kvfsapi";
inline constexpr char kSourceMisc[] = "..\\..\\DriverLibraries\\DrvSupLib\\misc";
inline constexpr char kSourceInstall[] = "..\\..\\DriverLibraries\\DrvSupLib\\install";
inline constexpr char kSourceZaridar[] = "..\\..\\DriverLibraries\\ZariDar\\umode\\zaridar";
inline constexpr char kSourceMcache[] = "..\\umode\\kvfsapi\\icache\\mcache";
constexpr uint16_t kEventError = 1, kEventInformation = 4;

using WideText = std::unique_ptr<char16_t[]>;

// Writes one record under the source "kvfs6" when the event-log switch is on. The text (may be null) is
// freed in any case. The caller's last error is kept.
void report_event_log(uint16_t type, const char* build_date, const char* source, uint32_t point,
                      WideText text);
// A printf-style text of at most 1024 wide characters (%d %u %x %08x %s %ws %%; %s and %ws take a
// char16_t*); null when the format is null. The caller's last error is kept.
WideText format_message_w(const char16_t* format, ...);
// "Enabled" under HKLM "SOFTWARE\Halvard\EventLog", read once per process; reset_event_log_switch reads it
// again at the next use (tests).
bool event_log_enabled();
void reset_event_log_switch();
// An error record of this library's sources with the last error formatted with "%d".
void report_last_error(const char* source, uint32_t point);

// ---- ntdll
using orvo::driver::NTSTATUS;
using orvo::driver::RTL_BITMAP;
using orvo::driver::UNICODE_STRING;
void load_ntdll_entry_points();
NTSTATUS nt_close(orvo::win::Handle h);
NTSTATUS nt_create_file(orvo::win::Handle* out, uint32_t access, const UNICODE_STRING* name,
                        uint32_t attributes, uint32_t share, uint32_t disposition, uint32_t options);
NTSTATUS nt_query_system_time(int64_t* time);
void rtl_clear_bits(RTL_BITMAP* map, uint32_t start, uint32_t count);
int32_t rtl_compare_unicode_string(const UNICODE_STRING* a, const UNICODE_STRING* b, bool case_insensitive);
uint32_t rtl_find_clear_bits_and_set(RTL_BITMAP* map, uint32_t count, uint32_t hint);
void rtl_init_unicode_string(UNICODE_STRING* s, const char16_t* text);
void rtl_initialize_bitmap(RTL_BITMAP* map, uint32_t* buffer, uint32_t bits);
uint32_t lsa_status_to_win_error(NTSTATUS status);

// ---- files and system
bool file_exists(std::u16string_view path);
bool get_file_version(std::u16string_view path, uint32_t* most_significant, uint32_t* least_significant);
bool get_os_version(uint32_t* major, uint32_t* minor);
bool is_windows_2000();

// ---- services
using orvo::platform::ServiceStatus;
std::u16string make_service_key(std::u16string_view service);
std::u16string make_service_parameters_key(std::u16string_view service);
std::u16string make_product_guid_value_name(std::string_view product_id);  // "Guid-" + the id
std::u16string make_termination_event_name(std::u16string_view service, uint32_t storage_id);
bool open_service_key(std::u16string_view service);  // whether the key can be opened
bool query_service_status(std::u16string_view service, bool* exists, ServiceStatus* status);
std::optional<std::u16string> get_service_binary_path(std::u16string_view service);
// in: *length the room in characters; out: the length needed, terminator included.
bool get_driver_directory(std::u16string_view service, char16_t* buffer, uint32_t* length);
// in: *size the room in bytes; out: the data's size (ERROR_MORE_DATA when it does not fit).
bool query_service_parameter(std::u16string_view service, std::u16string_view value, uint32_t* type,
                             void* data, uint32_t* size);
bool get_installation_counter(std::u16string_view service, uint32_t* count);
bool service_has_product_guid(std::u16string_view service, const char* product_id, bool other_product);
// The name of match number `index` among the services whose name begins with `prefix` and whose key has
// the product value (any "Guid" value without a product id). in: *length the room in characters; out:
// the length needed with its terminator.
bool find_product_service(std::u16string_view prefix, const char* product_id, uint32_t index,
                          char16_t* buffer, uint32_t length, uint32_t* needed);
bool query_module_file(std::u16string_view path, bool* exists, uint32_t* version_ms, uint32_t* version_ls);
struct DriverModuleState {
    bool installed = false;
    uint32_t version_ms = 0, version_ls = 0;
    uint32_t installation_counter = 0;
    ServiceStatus status{};
};
bool query_driver_service(std::u16string_view module, const char* product_id, DriverModuleState* state);
bool query_driver_module(std::u16string_view module, const char* product_id, DriverModuleState* state);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", hexadecimal digits in either case.
bool parse_guid_string(std::u16string_view text, orvo::driver::Guid* guid);

// ---- installation helpers (the installer's file changes)
int compare_file_versions(std::u16string_view first, std::u16string_view second);  // 1 newer, -1 older, 0
bool copy_file_over(std::u16string_view from, std::u16string_view to);
bool delete_file_or_mark(std::u16string_view path);
bool move_file_ex(std::u16string_view from, std::u16string_view to, uint32_t flags);

}  // namespace kvfs
