// Windows error codes and the per-thread "last error" slot used by the Linux stand-ins of the Windows
// interfaces and by the driver library's flat layer, which reports failure as a false result plus the
// thread's last error. Only the codes these stand-ins and their callers use are listed.
#pragma once

#include <cstdint>

namespace orvo::win {

constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_INVALID_DATA = 13;
constexpr uint32_t ERROR_OUTOFMEMORY = 14;
constexpr uint32_t ERROR_NO_MORE_FILES = 18;
constexpr uint32_t ERROR_NOT_READY = 21;
constexpr uint32_t ERROR_BAD_COMMAND = 22;
constexpr uint32_t ERROR_GEN_FAILURE = 31;
constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
constexpr uint32_t ERROR_HANDLE_EOF = 38;
constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
constexpr uint32_t ERROR_BUSY = 170;
constexpr uint32_t ERROR_FILE_EXISTS = 80;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_INVALID_NAME = 123;
constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;
constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
constexpr uint32_t ERROR_MORE_DATA = 234;
constexpr uint32_t WAIT_TIMEOUT = 258;
constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;
constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
constexpr uint32_t ERROR_FILE_INVALID = 1006;
constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr uint32_t ERROR_NO_MATCH = 1169;
constexpr uint32_t ERROR_NOT_FOUND = 1168;
constexpr uint32_t ERROR_RETRY = 1237;
constexpr uint32_t ERROR_REQUEST_ABORTED = 1235;
constexpr uint32_t ERROR_INTERNAL_ERROR = 1359;
constexpr uint32_t ERROR_NO_SYSTEM_RESOURCES = 1450;
constexpr uint32_t ERROR_APP_INIT_FAILURE = 575;
constexpr uint32_t ERROR_UNKNOWN_FEATURE = 1606;  // answered for a storage type the API cannot map back
constexpr uint32_t ERROR_FS_DRIVER_REQUIRED = 588;
constexpr uint32_t NERR_DuplicateShare = 2118;
constexpr uint32_t NERR_NetNameNotFound = 2310;

// The calling thread's last error (0 at thread start).
uint32_t get_last_error();
void set_last_error(uint32_t code);

// Saves the thread's last error and puts it back at scope exit: for clean-up after a failing call.
class LastErrorKeeper {
  public:
    LastErrorKeeper() : saved_(get_last_error()) {}
    ~LastErrorKeeper() { set_last_error(saved_); }
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

  private:
    uint32_t saved_;
};

// Sets the last error and returns false: `return fail(ERROR_INVALID_PARAMETER);`.
inline bool fail(uint32_t code) {
    set_last_error(code);
    return false;
}

}  // namespace orvo::win
