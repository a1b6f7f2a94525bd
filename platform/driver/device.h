// The narrow device interface through which the driver library reaches kernel devices: open a device by
// name, send it a device I/O control, close the handle (CreateFile, DeviceIoControl, CloseHandle). The
// driver stand-in registers its devices here; the library never sees more than these three calls.
//
// Names: Win32 device names ("\\.\{GUID}") and NT names ("\??\Z:", "\Device\..."). A name that is not
// registered is offered to the registered resolvers in order (the driver resolves volume names such as
// "\??\Z:" to the storage mounted there).
//
// Error contract: false or kInvalidHandle with the thread's last error (ERROR_FILE_NOT_FOUND for an unknown
// name, ERROR_INVALID_HANDLE for a handle that is not a device, the device's own error otherwise).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/handles.h"

namespace orvo::driver {

using win::Handle;

// What a handle to a device refers to: one per open (a Windows file object).
class DeviceFile : public win::KernelObject {
  public:
    // One control request. `returned` receives the bytes written to `out`. On failure: false with the
    // last error set (the bytes returned may still be set, as for ERROR_MORE_DATA).
    virtual bool ioctl(uint32_t code, void* in, uint32_t in_len, void* out, uint32_t out_len,
                       uint32_t* returned) = 0;
};

// Creates the file object of one open; null with the last error set to refuse the open.
using DeviceOpener = std::function<std::shared_ptr<DeviceFile>(uint32_t access)>;
// Resolves an unregistered name; returns null with the last error when it does not know the name.
using DeviceResolver = std::function<std::shared_ptr<DeviceFile>(std::u16string_view name, uint32_t access)>;

void register_device(std::u16string name, DeviceOpener opener);
void unregister_device(const std::u16string& name);
// Returns a token for unregister_resolver.
int register_resolver(DeviceResolver resolver);
void unregister_resolver(int token);

Handle open_device(std::u16string_view name, uint32_t access);
bool device_io_control(Handle h, uint32_t code, void* in, uint32_t in_len, void* out, uint32_t out_len,
                       uint32_t* returned);
inline bool close_device(Handle h) { return win::close_handle(h); }

}  // namespace orvo::driver
