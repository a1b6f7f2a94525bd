// The driver library's support layer: event log, texts, ntdll entry points, files, services and the
// product's driver-service lookup (see misc.h).
#include "kvfs/DriverLibraries/DrvSupLib/misc.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "platform/driver/system_files.h"
#include "platform/host_files.h"
#include "platform/module_image.h"
#include "platform/registry.h"
#include "platform/services/eventlog.h"
#include "platform/wide_text.h"
#include "platform/win_error.h"

namespace kvfs {

using namespace orvo::win;
using namespace orvo::platform;
namespace drv = orvo::driver;

namespace {

const auto& widen = widen_ascii;
const auto& starts_with_ci = starts_with_ascii_ci;
const auto& equal_ci = equal_ascii_ci;
constexpr auto lower = ascii_lower;

// 0 unknown, 1 off, 2 on
std::atomic<int> g_event_log_switch{0};

}  // namespace

// ============================================================================ event log

bool event_log_enabled() {
    int s = g_event_log_switch.load();
    if (s == 0) {
        LastErrorKeeper keep;
        // A missing value, one that is not a DWORD and a DWORD of 0 all give state 1; another
        // number gives 2. The answer is kept, so a change in the registry goes unnoticed until
        // reset_event_log_switch is called.
        auto v = reg_get_value(Hive::LocalMachine, u"SOFTWARE\\Halvard\\EventLog", u"Enabled");
        auto d = v ? v->as_dword() : std::nullopt;
        s = d && *d ? 2 : 1;
        g_event_log_switch.store(s);
    }
    return s == 2;
}

void reset_event_log_switch() { g_event_log_switch.store(0); }

void report_event_log(uint16_t type, const char* build_date, const char* source, uint32_t point,
                      WideText text) {
    LastErrorKeeper keep;
    if (!event_log_enabled()) return;  // the text goes with its owner
    EventRecord rec;
    rec.source = u"kvfs6";
    rec.type = type;
    rec.category = 0;
    rec.event_id = 1;
    rec.strings.push_back(text ? std::u16string(text.get()) : std::u16string());
    // The binary data is the point as four bytes, then the build date and the source, each with
    // its terminating zero. A 10-character date and a 3-character source make 4 + 11 + 4 = 19
    // bytes; a null text adds a single zero byte.
    rec.data.resize(4);
    std::memcpy(rec.data.data(), &point, 4);
    for (const char* s : {build_date ? build_date : "", source ? source : ""}) {
        rec.data.insert(rec.data.end(), s, s + std::strlen(s) + 1);
    }
    report_event(rec);
}

// Handles %d, %u, %x, %X, %s, %ws and %%, with a zero flag and a width for the numbers. Null comes
// back for a null format or a failed allocation, and report_event_log takes that as an empty text.
// Results are cut to 1023 characters plus the zero.
WideText format_message_w(const char16_t* format, ...) {
    if (!format) return nullptr;
    LastErrorKeeper keep;
    constexpr size_t kChars = 1024;
    WideText out(new (std::nothrow) char16_t[kChars]);
    if (!out) return nullptr;
    std::u16string text;
    va_list args;
    va_start(args, format);
    for (const char16_t* p = format; *p; ++p) {
        if (*p != u'%') {
            text += *p;
            continue;
        }
        ++p;
        if (*p == u'%') {
            text += u'%';
            continue;
        }
        bool zero = false;
        int width = 0;
        // Flag and width reach snprintf through its *: %08x with 255 has zero set and width 8 and
        // gives 000000ff.
        if (*p == u'0') {
            zero = true;
            ++p;
        }
        while (*p >= u'0' && *p <= u'9') width = width * 10 + (*p++ - u'0');
        if (*p == u'w' && p[1] == u's') ++p;
        char buf[32];
        switch (*p) {
            case u'd':
                std::snprintf(buf, sizeof buf, zero ? "%0*d" : "%*d", width, va_arg(args, int));
                break;
            case u'u':
                std::snprintf(buf, sizeof buf, zero ? "%0*u" : "%*u", width, va_arg(args, unsigned));
                break;
            case u'x':
                std::snprintf(buf, sizeof buf, zero ? "%0*x" : "%*x", width, va_arg(args, unsigned));
                break;
            case u'X':
                std::snprintf(buf, sizeof buf, zero ? "%0*X" : "%*X", width, va_arg(args, unsigned));
                break;
            case u's': {
                const char16_t* s = va_arg(args, const char16_t*);
                // Strings go straight into the text, so the 32-byte buffer does not limit them.
                // buf is emptied because it is appended after the switch.
                text += s ? s : u"(null)";
                buf[0] = 0;
                break;
            }
            case 0:
                // The format ended inside a conversion. Stepping back lets the loop's ++p land on
                // the terminating zero again; without it the loop would read past the end.
                --p;
                [[fallthrough]];
            default:
                buf[0] = 0;
                break;
        }
        text += widen(buf);
    }
    va_end(args);
    if (text.size() >= kChars) text.resize(kChars - 1);
    std::memcpy(out.get(), text.c_str(), (text.size() + 1) * 2);
    return out;
}

void report_last_error(const char* source, uint32_t point) {
    report_event_log(kEventError, kBuildDate, source, point, format_message_w(u"%d", get_last_error()));
}

// ============================================================================ ntdll

namespace {

// Slot i belongs to kNtdllNames[i], and null means not loaded yet. The atomics let threads load
// and read the table at the same time. A new name has to raise the 28 here, in the name list and
// in load_ntdll_entry_points.
struct NtdllTable {
    std::atomic<void*> entries[28];
};
NtdllTable g_ntdll;
constexpr const char* kNtdllNames[28] = {"RtlInitUnicodeString",
                                         "RtlInitAnsiString",
                                         "RtlAnsiStringToUnicodeString",
                                         "RtlUnicodeStringToAnsiString",
                                         "RtlFreeUnicodeString",
                                         "RtlCompareUnicodeString",
                                         "NtCreateFile",
                                         "NtOpenFile",
                                         "NtCreateDirectoryObject",
                                         "NtClose",
                                         "NtWriteFile",
                                         "NtReadFile",
                                         "NtOpenSymbolicLinkObject",
                                         "NtQuerySymbolicLinkObject",
                                         "NtQueryVolumeInformationFile",
                                         "NtQueryInformationFile",
                                         "NtSetInformationFile",
                                         "NtQueryDirectoryFile",
                                         "NtQueryObject",
                                         "RtlTimeFieldsToTime",
                                         "RtlTimeToTimeFields",
                                         "NtQuerySystemTime",
                                         "RtlInitializeBitMap",
                                         "RtlClearAllBits",
                                         "RtlFindClearBits",
                                         "RtlFindClearBitsAndSet",
                                         "RtlClearBits",
                                         "RtlNtStatusToDosError"};

// Finds the slot by name and fills the whole table if the slot is null. It can still be null after
// that, so callers check the result, and the next call tries again. The name has to be in
// kNtdllNames, because the search stops only at a match, and F has to be the function's real type,
// as the cast does not check it.
template <class F>
F entry(const char* name) {
    size_t i = 0;
    while (std::strcmp(kNtdllNames[i], name) != 0) ++i;
    void* p = g_ntdll.entries[i].load();
    if (!p) {
        load_ntdll_entry_points();
        p = g_ntdll.entries[i].load();
    }
    return reinterpret_cast<F>(p);
}

}  // namespace

void load_ntdll_entry_points() {
    for (size_t i = 0; i < 28; ++i) g_ntdll.entries[i].store(drv::ntdll_proc(kNtdllNames[i]));
}

// A missing entry point looks like an ordinary failed call. nt_create_file and
// nt_query_system_time do the same and then leave their output as it was.
NTSTATUS nt_close(Handle h) {
    auto f = entry<drv::NtClose_t>("NtClose");
    return f ? f(h) : drv::STATUS_UNSUCCESSFUL;
}

NTSTATUS nt_create_file(Handle* out, uint32_t access, const UNICODE_STRING* name, uint32_t attributes,
                        uint32_t share, uint32_t disposition, uint32_t options) {
    auto f = entry<drv::NtCreateFile_t>("NtCreateFile");
    return f ? f(out, access, name, attributes, share, disposition, options) : drv::STATUS_UNSUCCESSFUL;
}

NTSTATUS nt_query_system_time(int64_t* time) {
    auto f = entry<drv::NtQuerySystemTime_t>("NtQuerySystemTime");
    return f ? f(time) : drv::STATUS_UNSUCCESSFUL;
}

void rtl_clear_bits(RTL_BITMAP* map, uint32_t start, uint32_t count) {
    if (auto f = entry<drv::RtlClearBits_t>("RtlClearBits")) f(map, start, count);
}

// Without the entry point the result is not zero, so it reads as different, but it says nothing
// about the order of the two strings.
int32_t rtl_compare_unicode_string(const UNICODE_STRING* a, const UNICODE_STRING* b, bool case_insensitive) {
    auto f = entry<drv::RtlCompareUnicodeString_t>("RtlCompareUnicodeString");
    return f ? f(a, b, static_cast<uint8_t>(case_insensitive)) : drv::STATUS_UNSUCCESSFUL;
}

uint32_t rtl_find_clear_bits_and_set(RTL_BITMAP* map, uint32_t count, uint32_t hint) {
    auto f = entry<drv::RtlFindClearBitsAndSet_t>("RtlFindClearBitsAndSet");
    // RtlFindClearBitsAndSet also returns 0xFFFFFFFF when no run of clear bits is long enough, so
    // one test covers both cases.
    return f ? f(map, count, hint) : 0xFFFFFFFF;
}

void rtl_init_unicode_string(UNICODE_STRING* s, const char16_t* text) {
    if (auto f = entry<drv::RtlInitUnicodeString_t>("RtlInitUnicodeString")) f(s, text);
}

void rtl_initialize_bitmap(RTL_BITMAP* map, uint32_t* buffer, uint32_t bits) {
    if (auto f = entry<drv::RtlInitializeBitMap_t>("RtlInitializeBitMap")) f(map, buffer, bits);
}

uint32_t lsa_status_to_win_error(NTSTATUS status) { return drv::nt_status_to_win_error(status); }

// ============================================================================ files and system

bool file_exists(std::u16string_view path) {
    const std::string p = host_path(path);
    struct stat st {};
    // A folder does not count as a file. Links are followed, so a link to a missing file is
    // reported as not found. Success sets the last error to 0, so an error that is still needed
    // must be saved before the call.
    if (p.empty() || ::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return fail(ERROR_FILE_NOT_FOUND);
    set_last_error(0);
    return true;
}

bool get_file_version(std::u16string_view path, uint32_t* most_significant, uint32_t* least_significant) {
    auto v = file_version(path);  // a version a test gave the file
    if (!v) v = read_version_resource(host_path(path));
    if (!v) return fail(orvo::platform::ERROR_RESOURCE_TYPE_NOT_FOUND);
    *most_significant = v->most_significant;
    *least_significant = v->least_significant;
    return true;
}

// Fixed at 10.0, so is_windows_2000 gives false and install_modules does not choose the SHA1
// drivers.
bool get_os_version(uint32_t* major, uint32_t* minor) {
    *major = 10;
    *minor = 0;
    return true;
}

bool is_windows_2000() {
    uint32_t major = 0, minor = 0;
    return get_os_version(&major, &minor) && major == 5 && minor == 0;
}

// ============================================================================ services

std::u16string make_service_key(std::u16string_view service) {
    return std::u16string(kServicesKey) + u"\\" + std::u16string(service);
}

std::u16string make_service_parameters_key(std::u16string_view service) {
    return make_service_key(service) + u"\\Parameters";
}

// The prefix leaves 250 characters for the id. The longest id kvfs_install_package builds has 6 +
// 193 = 199 characters and gives a name of 204, which is not cut.
std::u16string make_product_guid_value_name(std::string_view product_id) {
    std::u16string name = u"Guid-" + widen(product_id);
    if (name.size() > 255) name.resize(255);
    return name;
}

std::u16string make_termination_event_name(std::u16string_view service, uint32_t storage_id) {
    return u"Global\\" + std::u16string(service) + u"TerminationEvent" + decimal_u16(storage_id);
}

bool open_service_key(std::u16string_view service) {
    return reg_key_exists(Hive::LocalMachine, make_service_key(service));
}

// A service that does not exist is an answer, not a failure: the result is true with exists false
// and the last error cleared. False means that the query itself failed. status may be null and is
// left alone if there is no service.
bool query_service_status(std::u16string_view service, bool* exists, ServiceStatus* status) {
    *exists = false;
    auto st = scm_query_status(service);
    if (!st) {
        if (get_last_error() != ERROR_SERVICE_DOES_NOT_EXIST) return false;
        set_last_error(0);
        return true;
    }
    *exists = true;
    if (status) *status = *st;
    return true;
}

std::optional<std::u16string> get_service_binary_path(std::u16string_view service) {
    auto path = scm_binary_path(service);
    if (!path) return std::nullopt;
    std::u16string p = *path;
    // "\SystemRoot" has 11 characters, so the rest keeps its backslash: \SystemRoot\System32\a.sys
    // becomes the Windows directory followed by \System32\a.sys.
    if (starts_with_ci(p, u"\\SystemRoot")) return windows_directory() + p.substr(11);
    if ((p.size() > 1 && p[1] == u':') || (p.size() > 5 && p[5] == u':')) {
        if (p.rfind(u"\\??\\", 0) == 0) p = p.substr(4);
        return p;
    }
    return windows_directory() + u"\\" + p;
}

bool get_driver_directory(std::u16string_view service, char16_t* buffer, uint32_t* length) {
    if (service.size() >= 226) return fail(ERROR_INTERNAL_ERROR);
    auto v = reg_get_value(Hive::LocalMachine, make_service_key(service), u"ImagePath");
    auto image = v ? v->as_string() : std::nullopt;
    if (!image) return fail(ERROR_FILE_NOT_FOUND);
    if (image->size() > 260) image->resize(260);
    size_t slash = image->rfind(u'\\');
    std::u16string dir = slash == std::u16string::npos ? std::u16string() : image->substr(0, slash);
    if (dir.rfind(u"\\??\\", 0) == 0) dir = dir.substr(4);
    std::u16string system = system_directory();
    // The spellings of system32 are reduced to the system directory, without subfolders:
    // \SystemRoot\system32\drivers gives system_directory().
    if (starts_with_ci(dir, u"\\SystemRoot\\system32") || starts_with_ci(dir, u"%SystemRoot%\\System32") ||
        starts_with_ci(dir, u"system32") || (dir.size() > system.size() && starts_with_ci(dir, system)))
        dir = system;
    uint32_t needed = static_cast<uint32_t>(dir.size() + 1);
    // length carries the room in and the need out, in characters with the zero, so the room is
    // read before it is overwritten. A call with a null buffer thus fails but tells how much to
    // allocate.
    uint32_t room = *length;
    *length = needed;
    if (!buffer || room < needed) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, dir.c_str(), needed * 2);
    return true;
}

bool query_service_parameter(std::u16string_view service, std::u16string_view value, uint32_t* type,
                             void* data, uint32_t* size) {
    auto v = reg_get_value(Hive::LocalMachine, make_service_parameters_key(service), value);
    if (!v) return false;
    if (type) *type = v->type;
    // Works like the length of get_driver_directory, but counts bytes. Type and size are set even
    // when the data does not fit.
    uint32_t room = *size;
    *size = static_cast<uint32_t>(v->data.size());
    if (!data || room < v->data.size()) return fail(ERROR_MORE_DATA);
    std::memcpy(data, v->data.data(), v->data.size());
    return true;
}

bool get_installation_counter(std::u16string_view service, uint32_t* count) {
    *count = 0;
    auto v = reg_get_value(Hive::LocalMachine, make_service_key(service), u"InstallationCounter");
    if (!v) return false;
    auto d = v->as_dword();
    if (!d) return fail(ERROR_INVALID_DATA);
    *count = *d;
    return true;
}

// Asks one of three questions. With an id and other_product false: is this product's own value
// there? With an id and other_product true: is there a Guid value besides its own? With a null id:
// is there a Guid value at all? If the key holds just Guid-A, id A gives true for the first and
// false for the second. A key that cannot be read gives false.
bool service_has_product_guid(std::u16string_view service, const char* product_id, bool other_product) {
    LastErrorKeeper keep;
    auto values = reg_values(Hive::LocalMachine, make_service_key(service));
    if (!values) return false;
    std::u16string own = product_id ? make_product_guid_value_name(product_id) : std::u16string();
    for (auto& [name, value] : *values) {
        if (product_id && !other_product) {
            if (equal_ci(name, own)) return true;
        } else if (starts_with_ci(name, u"Guid") && !(product_id && equal_ci(name, own))) {
            return true;
        }
    }
    return false;
}

bool find_product_service(std::u16string_view prefix, const char* product_id, uint32_t index,
                          char16_t* buffer, uint32_t length, uint32_t* needed) {
    auto keys = reg_subkeys(Hive::LocalMachine, kServicesKey);
    if (!keys) {
        report_last_error(kSourceMisc, 101);
        return false;
    }
    uint32_t found = 0;
    for (auto& name : *keys) {
        if (name.size() > 59 || !starts_with_ci(name, prefix)) continue;
        if (!service_has_product_guid(name, product_id, false)) continue;
        // index counts matching services from 0. For index 1 the first match compares 0 with 1 and
        // is passed over, and the second compares 1 with 1 and is returned.
        if (found++ != index) continue;
        uint32_t need = static_cast<uint32_t>(name.size() + 1);
        if (needed) *needed = need;
        if (!buffer || length < need) return fail(ERROR_MORE_DATA);
        std::memcpy(buffer, name.c_str(), need * 2);
        return true;
    }
    return fail(ERROR_FILE_NOT_FOUND);
}

// Returns true whatever it finds; the answer is in exists. Versions are filled in if both pointers
// are given, and are 0 for a missing file or one without a version.
bool query_module_file(std::u16string_view path, bool* exists, uint32_t* version_ms, uint32_t* version_ls) {
    LastErrorKeeper keep;
    *exists = file_exists(path);
    if (version_ms && version_ls) {
        *version_ms = *version_ls = 0;
        if (*exists && !get_file_version(path, version_ms, version_ls)) *version_ms = *version_ls = 0;
    }
    return true;
}

bool query_driver_service(std::u16string_view module, const char* product_id, DriverModuleState* state) {
    *state = DriverModuleState{};
    {
        std::u16string name(module);
        uint32_t count = 0;
        LastErrorKeeper keep;
        // The counter is read from the key named after the module itself, even if the search below
        // finds the product's service under a longer name.
        if (get_installation_counter(name, &count)) state->installation_counter = count;
    }
    std::u16string service(module);
    if (product_id) {
        char16_t buf[100];
        uint32_t needed = 0;
        LastErrorKeeper keep;
        // The search passes over names longer than 59 characters, so 100 places are enough. If the
        // product has no service of its own, the plain module name is queried.
        if (find_product_service(module, product_id, 0, buf, 100, &needed)) service = buf;
    }
    bool exists = false;
    ServiceStatus status{};
    if (!query_service_status(service, &exists, &status)) return false;
    if (!exists) return true;
    // This return leaves installed false although the service exists. A service that is not
    // running goes on and counts as installed, whichever product registered it.
    if (status.current_state == orvo::platform::SERVICE_RUNNING &&
        !(product_id && service_has_product_guid(service, product_id, false)))
        return true;  // running for another product: not installed for this one
    state->installed = true;
    state->status = status;
    LastErrorKeeper keep;
    if (auto path = get_service_binary_path(service); path && file_exists(*path)) {
        if (!get_file_version(*path, &state->version_ms, &state->version_ls))
            state->version_ms = state->version_ls = 0;
    }
    return true;
}

bool query_driver_module(std::u16string_view module, const char* product_id, DriverModuleState* state) {
    if (!product_id || !*product_id) return fail(ERROR_INVALID_PARAMETER);
    return query_driver_service(module, product_id, state);
}

// Takes 38 characters, braces included. guid is written after the last check, so a refused text
// leaves it untouched.
bool parse_guid_string(std::u16string_view text, drv::Guid* guid) {
    auto refuse = [&] {
        set_last_error(ERROR_INVALID_PARAMETER);
        report_last_error(kSourceMisc, 102);
        return false;
    };
    if (text.size() != 38 || text.front() != u'{' || text.back() != u'}') return refuse();
    uint8_t bytes[16] = {};  // data1 (4), data2 (2), data3 (2), data4 (8) as hexadecimal digits in order
    int nibble = 0;
    for (size_t pos = 1; pos <= 36; ++pos) {
        char16_t c = text[pos];
        // The opening brace is position 0, so the dashes between the groups of 8, 4, 4, 4 and 12
        // fall on 9, 14, 19 and 24. That leaves 32 of the 36 places for digits.
        bool dash_position = pos == 9 || pos == 14 || pos == 19 || pos == 24;
        int value;
        if (c >= u'0' && c <= u'9') {
            value = c - u'0';
        } else if (lower(c) >= u'a' && lower(c) <= u'f') {
            value = lower(c) - u'a' + 10;
        } else if (c == u'-' && dash_position) {
            continue;
        } else {
            return refuse();
        }
        if (dash_position) continue;  // a digit where the dash belongs is passed over
        if (nibble >= 32) return refuse();
        // The first digit of a pair fills the high half: 1 gives 0x10, and a following 2 makes it
        // 0x12.
        bytes[nibble / 2] = static_cast<uint8_t>(bytes[nibble / 2] | (nibble % 2 ? value : value << 4));
        ++nibble;
    }
    if (nibble != 32) return refuse();
    // The first three fields are numbers, built from the high byte down, so the result does not
    // depend on the host's byte order: a text that begins {12345678-9ABC gives data1 0x12345678
    // and data2 0x9ABC. data4 is copied in text order.
    guid->data1 =
        (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
    guid->data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    guid->data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    std::memcpy(guid->data4, bytes + 8, 8);
    return true;
}

}  // namespace kvfs
