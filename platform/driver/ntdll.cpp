// The ntdll entry points of the stand-in (see ntdll.h). The bitmap search wraps around: it looks from the
// hint to the end, then from the start, and never returns a run that would pass the end of the map.
#include "platform/driver/ntdll.h"

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/driver/device.h"
#include "platform/win_error.h"

namespace orvo::driver {

namespace {

// Provides a small set of ntdll routines as plain functions that ntdll_proc hands out by name as
// untyped pointers. File opening and closing go through the device namespace and the handle table,
// with failures translated between Win32 error codes and NT statuses. The bitmap routines work in
// place on a caller-owned array of 32-bit words, bit i being bit i % 32 of word i / 32. The
// functions keep no state of their own, so a caller sharing a bitmap between threads must do its
// own locking.
NTSTATUS nt_close(win::Handle h) { return win::close_handle(h) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE; }

// Codes without a case collapse into STATUS_UNSUCCESSFUL, so the way back through
// nt_status_to_win_error yields ERROR_GEN_FAILURE instead of the first code.
NTSTATUS from_win_error(uint32_t e) {
    switch (e) {
        case win::ERROR_FILE_NOT_FOUND:
            return STATUS_OBJECT_NAME_NOT_FOUND;
        case win::ERROR_PATH_NOT_FOUND:
            return STATUS_OBJECT_PATH_NOT_FOUND;
        case win::ERROR_ACCESS_DENIED:
            return STATUS_ACCESS_DENIED;
        case win::ERROR_INVALID_PARAMETER:
            return STATUS_INVALID_PARAMETER;
        default:
            return STATUS_UNSUCCESSFUL;
    }
}

NTSTATUS nt_create_file(win::Handle* out, uint32_t access, const UNICODE_STRING* name, uint32_t, uint32_t,
                        uint32_t, uint32_t) {
    if (!out || !name || !name->Buffer) return STATUS_INVALID_PARAMETER;
    // Length counts bytes, so half of it is the number of characters; the buffer needs no
    // terminator.
    win::Handle h = open_device(std::u16string_view(name->Buffer, name->Length / 2), access);
    if (h == win::kInvalidHandle) return from_win_error(win::get_last_error());
    *out = h;
    return STATUS_SUCCESS;
}

NTSTATUS nt_query_system_time(int64_t* t) {
    using namespace std::chrono;
    *t = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100 +
         116444736000000000LL;
    return STATUS_SUCCESS;
}

// Buffer points at the caller's text, which must outlive the string. For u"ab" Length is 4 and
// MaximumLength 6; null text gives a null Buffer and zero lengths.
void rtl_init_unicode_string(UNICODE_STRING* s, const char16_t* text) {
    size_t n = text ? std::char_traits<char16_t>::length(text) : 0;
    s->Buffer = const_cast<char16_t*>(text);
    s->Length = static_cast<uint16_t>(n * 2);
    s->MaximumLength = static_cast<uint16_t>(text ? n * 2 + 2 : 0);
}

int32_t rtl_compare_unicode_string(const UNICODE_STRING* a, const UNICODE_STRING* b,
                                   uint8_t case_insensitive) {
    size_t na = a->Length / 2, nb = b->Length / 2;
    for (size_t i = 0; i < na && i < nb; ++i) {
        char16_t x = a->Buffer[i], y = b->Buffer[i];
        // Folding covers the letters a to z; other characters compare by their code unit.
        if (case_insensitive) {
            if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
            if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
        }
        if (x != y) return x < y ? -1 : 1;
    }
    // With a common prefix the shorter string sorts first.
    return na == nb ? 0 : (na < nb ? -1 : 1);
}

bool bit(const RTL_BITMAP* m, uint32_t i) { return (m->Buffer[i / 32] >> (i % 32)) & 1; }

void rtl_initialize_bitmap(RTL_BITMAP* m, uint32_t* buffer, uint32_t bits) {
    m->Buffer = buffer;
    m->SizeOfBitMap = bits;
}

// Rounds up to whole words: 33 bits clear 8 bytes, so the buffer must be sized in full words.
void rtl_clear_all_bits(RTL_BITMAP* m) { std::memset(m->Buffer, 0, (m->SizeOfBitMap + 31) / 32 * 4); }

// Does no range check; the run must lie inside the map, as one found by rtl_find_clear_bits does.
void rtl_set_bits(RTL_BITMAP* m, uint32_t start, uint32_t count) {
    for (uint32_t i = start; i < start + count; ++i) m->Buffer[i / 32] |= 1u << (i % 32);
}

void rtl_clear_bits(RTL_BITMAP* m, uint32_t start, uint32_t count) {
    // The subtraction form cannot wrap as start + count could; a range outside the map is ignored.
    if (start >= m->SizeOfBitMap || count > m->SizeOfBitMap - start) return;
    for (uint32_t i = start; i < start + count; ++i) m->Buffer[i / 32] &= ~(1u << (i % 32));
}

// First clear run of `count` bits in [from, to), or 0xFFFFFFFF.
uint32_t find_run(const RTL_BITMAP* m, uint32_t count, uint32_t from, uint32_t to) {
    uint32_t run = 0;
    for (uint32_t i = from; i < to; ++i) {
        run = bit(m, i) ? 0 : run + 1;
        // With bit 0 set, bits 1 to 3 clear and count 3, the run is complete at i = 3 and the
        // result is 1.
        if (run == count) return i + 1 - count;
    }
    return 0xFFFFFFFF;
}

uint32_t rtl_find_clear_bits(RTL_BITMAP* m, uint32_t count, uint32_t hint) {
    if (count == 0 || count > m->SizeOfBitMap) return 0xFFFFFFFF;
    if (hint >= m->SizeOfBitMap) hint = 0;
    uint32_t at = find_run(m, count, hint, m->SizeOfBitMap);
    // The second pass needs just the runs that start before the hint. With hint 10 and count 4 it
    // stops before bit 13, so the last start tried is 9.
    if (at == 0xFFFFFFFF && hint > 0) at = find_run(m, count, 0, std::min(m->SizeOfBitMap, hint + count - 1));
    return at;
}

uint32_t rtl_find_clear_bits_and_set(RTL_BITMAP* m, uint32_t count, uint32_t hint) {
    uint32_t at = rtl_find_clear_bits(m, count, hint);
    if (at != 0xFFFFFFFF) rtl_set_bits(m, at, count);
    return at;
}

uint32_t rtl_nt_status_to_dos_error(NTSTATUS s) { return nt_status_to_win_error(s); }

// Erases the signature; the caller must cast back to the matching pointer type from ntdll.h before
// calling.
template <class F>
void* as_proc(F f) {
    return reinterpret_cast<void*>(f);
}

}  // namespace

void* ntdll_proc(const char* name) {
    std::string_view n(name ? name : "");
    if (n == "NtClose") return as_proc(&nt_close);
    if (n == "NtCreateFile") return as_proc(&nt_create_file);
    if (n == "NtQuerySystemTime") return as_proc(&nt_query_system_time);
    if (n == "RtlInitUnicodeString") return as_proc(&rtl_init_unicode_string);
    if (n == "RtlCompareUnicodeString") return as_proc(&rtl_compare_unicode_string);
    if (n == "RtlInitializeBitMap") return as_proc(&rtl_initialize_bitmap);
    if (n == "RtlClearAllBits") return as_proc(&rtl_clear_all_bits);
    if (n == "RtlFindClearBits") return as_proc(&rtl_find_clear_bits);
    if (n == "RtlFindClearBitsAndSet") return as_proc(&rtl_find_clear_bits_and_set);
    if (n == "RtlClearBits") return as_proc(&rtl_clear_bits);
    if (n == "RtlNtStatusToDosError") return as_proc(&rtl_nt_status_to_dos_error);
    return nullptr;
}

uint32_t nt_status_to_win_error(NTSTATUS status) {
    switch (status) {
        case STATUS_SUCCESS:
            return 0;
        case STATUS_OBJECT_NAME_NOT_FOUND:
            return win::ERROR_FILE_NOT_FOUND;
        case STATUS_OBJECT_PATH_NOT_FOUND:
            return win::ERROR_PATH_NOT_FOUND;
        case STATUS_ACCESS_DENIED:
            return win::ERROR_ACCESS_DENIED;
        case STATUS_INVALID_HANDLE:
            return win::ERROR_INVALID_HANDLE;
        case STATUS_INVALID_PARAMETER:
            return win::ERROR_INVALID_PARAMETER;
        case STATUS_UNSUCCESSFUL:
            return win::ERROR_GEN_FAILURE;
        default:
            return 317;  // ERROR_MR_MID_NOT_FOUND: no message for this status
    }
}

}  // namespace orvo::driver
