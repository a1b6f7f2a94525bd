// The process's table of kernel-object handles, as the Windows stand-ins see it: every object that a
// Windows program would reach through a HANDLE (events, devices, driver file objects) is registered here and
// reached by a 64-bit handle value. Events have the Windows semantics (manual or auto reset, optional
// name in one process-wide namespace) and can be waited for one at a time or several at once.
//
// Error contract: functions that fail return false, kInvalidHandle or a null pointer and set the thread's
// last error (ERROR_INVALID_HANDLE for a value not in the table).
//
// Locks: the handle table has one mutex (table_mutex); events share one mutex and one condition variable
// (event_mutex). Never both at once: the table lock is released before an object is used.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/win_error.h"

namespace orvo::win {

using Handle = int64_t;
constexpr Handle kInvalidHandle = -1;
constexpr Handle kNullHandle = 0;
constexpr uint32_t INFINITE = 0xFFFFFFFF;
constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;

// An object that handles refer to. close() runs when a handle to it is closed (the object may have other
// handles and owners; it is freed when the last shared_ptr goes).
class KernelObject {
  public:
    virtual ~KernelObject() = default;
    virtual void on_handle_closed() {}
};

// Registers an object and returns a new handle to it (never 0 or -1).
Handle add_handle(std::shared_ptr<KernelObject> object);
// The object behind a handle, or null with ERROR_INVALID_HANDLE.
std::shared_ptr<KernelObject> object_of(Handle h);
// The object behind a handle when it has type T, else null with ERROR_INVALID_HANDLE.
template <class T>
std::shared_ptr<T> object_as(Handle h) {
    auto obj = std::dynamic_pointer_cast<T>(object_of(h));
    if (!obj) set_last_error(ERROR_INVALID_HANDLE);
    return obj;
}
// A second handle to the object behind h (kInvalidHandle with ERROR_INVALID_HANDLE).
Handle duplicate_handle(Handle h);
// Removes the handle and tells the object; false with ERROR_INVALID_HANDLE for an unknown handle.
bool close_handle(Handle h);
// Number of handles in the table (for tests that check nothing leaks).
size_t open_handle_count();

// ---- events
// Creates an event; a non-empty name that already exists opens the existing event (last error then
// ERROR_ALREADY_EXISTS, as on Windows).
Handle create_event(bool manual_reset, bool initially_set, std::u16string_view name = {});
// Opens a named event; kInvalidHandle with ERROR_FILE_NOT_FOUND when no event has that name.
Handle open_event(std::u16string_view name);
bool set_event(Handle h);
bool reset_event(Handle h);
// WAIT_OBJECT_0 + index of the first set event (an auto-reset event is reset by the wait), WAIT_TIMEOUT,
// or WAIT_FAILED for an invalid handle. timeout_ms INFINITE waits for ever.
uint32_t wait_for_single(Handle h, uint32_t timeout_ms);
uint32_t wait_for_any(std::span<const Handle> handles, uint32_t timeout_ms);

}  // namespace orvo::win
