// The ntdll entry points the driver library resolves by name at run time (GetModuleHandleW("ntdll.dll") and
// GetProcAddress), as Linux stand-ins: the bitmap routines the buffer cache uses, the string helpers, the
// system time, and NtCreateFile / NtClose over the device namespace (device.h). ntdll_proc answers null
// for the names it does not provide, as GetProcAddress does for a missing export.
#pragma once

#include <cstdint>

#include "platform/handles.h"

namespace orvo::driver {

using NTSTATUS = int32_t;
constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003A);

struct UNICODE_STRING {
    uint16_t Length;         // bytes, without terminator
    uint16_t MaximumLength;  // bytes
    char16_t* Buffer;
};

struct RTL_BITMAP {
    uint32_t SizeOfBitMap;  // bits
    uint32_t* Buffer;
};

// The signatures of the entry points provided.
using NtClose_t = NTSTATUS (*)(win::Handle);
// Opens an NT object name through the device namespace (access, share and options are recorded only).
using NtCreateFile_t = NTSTATUS (*)(win::Handle* out, uint32_t access, const UNICODE_STRING* name,
                                    uint32_t attributes, uint32_t share, uint32_t disposition,
                                    uint32_t options);
using NtQuerySystemTime_t = NTSTATUS (*)(int64_t* time);
using RtlInitUnicodeString_t = void (*)(UNICODE_STRING*, const char16_t*);
using RtlCompareUnicodeString_t = int32_t (*)(const UNICODE_STRING*, const UNICODE_STRING*,
                                              uint8_t case_insensitive);
using RtlInitializeBitMap_t = void (*)(RTL_BITMAP*, uint32_t* buffer, uint32_t bits);
using RtlClearAllBits_t = void (*)(RTL_BITMAP*);
using RtlFindClearBits_t = uint32_t (*)(RTL_BITMAP*, uint32_t count, uint32_t hint);  // 0xFFFFFFFF: none
using RtlFindClearBitsAndSet_t = uint32_t (*)(RTL_BITMAP*, uint32_t count, uint32_t hint);
using RtlClearBits_t = void (*)(RTL_BITMAP*, uint32_t start, uint32_t count);
using RtlNtStatusToDosError_t = uint32_t (*)(NTSTATUS);

void* ntdll_proc(const char* name);
// LsaNtStatusToWinError.
uint32_t nt_status_to_win_error(NTSTATUS status);

}  // namespace orvo::driver
