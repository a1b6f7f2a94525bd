// The errno / Windows error code table (see errno_win32.h). Windows names are given where the code is not
// self-evident; the errno side uses the Linux values.
#include "platform/errno_win32.h"

#include <array>
#include <cerrno>

namespace orvo {

namespace {

using Way = ErrnoWin32Row::Way;

// The answer for an errno without a row towards Windows. Its own row leads back to EIO, so an
// unlisted errno such as EBADMSG returns from the round trip as EIO.
constexpr uint32_t kGenFailure = 31;  // ERROR_GEN_FAILURE
// EMEDIUMTYPE, the largest errno in the rows. It sizes kForward and bounds errno_to_win32; a row
// towards Windows with a larger errno needs it raised, or make_forward indexes past its array and
// does not compile.
constexpr int kLargestErrno = 124;    // the table covers 0..124

// Two values without an errno of their own on Linux that the bridge still maps.
constexpr int kUnused41 = 41;
// Both go towards Windows only, so neither number comes back: 41 becomes 1237 and returns as
// EAGAIN, 58 becomes 1131 and returns as EDEADLK.
constexpr int kUnused58 = 58;

// When several errnos share a code, only one row may lead back from it: EPERM and EACCES both go
// out as 5, and 5 returns as EACCES because the EPERM row is to_windows. Likewise several codes
// may fold into one errno: 2, 3 and 1168 all answer ENOENT, which goes out as 2. The {0, 0} row
// keeps success as success; without it 0 would become 31 one way and EIO the other. Before adding
// a row, check both columns for one that already serves the same direction.
constexpr ErrnoWin32Row kRows[] = {
    {0, 0, Way::both},
    {EPERM, 5, Way::to_windows},    // ERROR_ACCESS_DENIED
    {ENOENT, 2, Way::both},         // ERROR_FILE_NOT_FOUND
    {ENOENT, 3, Way::to_errno},     // ERROR_PATH_NOT_FOUND
    {ENOENT, 1168, Way::to_errno},  // ERROR_NOT_FOUND
    {ESRCH, 1168, Way::to_windows},
    {EINTR, 995, Way::both},  // ERROR_OPERATION_ABORTED
    {EIO, 1117, Way::both},   // ERROR_IO_DEVICE
    {EIO, kGenFailure, Way::to_errno},
    {ENXIO, 20, Way::both},          // ERROR_BAD_UNIT
    {E2BIG, 160, Way::both},         // ERROR_BAD_ARGUMENTS
    {ENOEXEC, 11, Way::both},        // ERROR_BAD_FORMAT
    {EBADF, 6, Way::both},           // ERROR_INVALID_HANDLE
    {ECHILD, 128, Way::both},        // ERROR_WAIT_NO_CHILDREN
    {EAGAIN, 1237, Way::both},       // ERROR_RETRY
    {ENOMEM, 14, Way::both},         // ERROR_OUTOFMEMORY
    {ENOMEM, 8, Way::to_errno},      // ERROR_NOT_ENOUGH_MEMORY
    {EACCES, 5, Way::both},          // ERROR_ACCESS_DENIED
    {EFAULT, 487, Way::both},        // ERROR_INVALID_ADDRESS
    {ENOTBLK, 50, Way::to_windows},  // ERROR_NOT_SUPPORTED
    {EBUSY, 170, Way::both},         // ERROR_BUSY
    {EBUSY, 32, Way::to_errno},      // ERROR_SHARING_VIOLATION
    {EEXIST, 183, Way::both},        // ERROR_ALREADY_EXISTS
    {EEXIST, 80, Way::to_errno},     // ERROR_FILE_EXISTS
    {EXDEV, 17, Way::both},          // ERROR_NOT_SAME_DEVICE
    {ENODEV, 1168, Way::to_windows},
    {ENODEV, 21, Way::to_errno},  // ERROR_NOT_READY
    {ENOTDIR, 267, Way::both},    // ERROR_DIRECTORY
    {EISDIR, 267, Way::to_windows},
    {EINVAL, 87, Way::both},       // ERROR_INVALID_PARAMETER
    {EINVAL, 123, Way::to_errno},  // ERROR_INVALID_NAME
    {ENFILE, 84, Way::both},       // ERROR_OUT_OF_STRUCTURES
    {EMFILE, 4, Way::both},        // ERROR_TOO_MANY_OPEN_FILES
    {ENOTTY, 1, Way::to_windows},  // ERROR_INVALID_FUNCTION
    {ETXTBSY, 170, Way::to_windows},
    {EFBIG, 223, Way::both},       // ERROR_FILE_TOO_LARGE
    {ENOSPC, 112, Way::both},      // ERROR_DISK_FULL
    {ESPIPE, 25, Way::both},       // ERROR_SEEK
    {EROFS, 19, Way::both},        // ERROR_WRITE_PROTECT
    {EMLINK, 1142, Way::both},     // ERROR_TOO_MANY_LINKS
    {EPIPE, 109, Way::both},       // ERROR_BROKEN_PIPE
    {EDOM, 534, Way::to_windows},  // ERROR_ARITHMETIC_OVERFLOW
    {ERANGE, 534, Way::both},
    {EDEADLK, 1131, Way::both},      // ERROR_POSSIBLE_DEADLOCK
    {ENAMETOOLONG, 206, Way::both},  // ERROR_FILENAME_EXCED_RANGE
    {ENOLCK, 174, Way::both},        // ERROR_ATOMIC_LOCKS_NOT_SUPPORTED
    {ENOSYS, 1, Way::both},          // ERROR_INVALID_FUNCTION
    {ENOSYS, 50, Way::to_errno},     // ERROR_NOT_SUPPORTED
    {ENOTEMPTY, 145, Way::both},     // ERROR_DIR_NOT_EMPTY
    {ELOOP, 161, Way::both},         // ERROR_BAD_PATHNAME
    {kUnused41, 1237, Way::to_windows},
    {ENOMSG, 117, Way::both},  // ERROR_INVALID_CATEGORY
    {EIDRM, 1168, Way::to_windows},
    {ELNRNG, 1142, Way::to_windows},
    {EUNATCH, 21, Way::to_windows},
    {EBADRQC, 1, Way::to_windows},
    {EBADSLT, 20, Way::to_windows},
    {kUnused58, 1131, Way::to_windows},
    {EBFONT, 11, Way::to_windows},
    {ENOSTR, 50, Way::to_windows},
    {ENODATA, 4306, Way::both},
    {ETIME, 1460, Way::to_windows},  // ERROR_TIMEOUT
    {ETIMEDOUT, 1460, Way::to_errno},
    {ENOSR, 1450, Way::both},  // ERROR_NO_SYSTEM_RESOURCES
    {ENONET, 55, Way::both},   // ERROR_DEV_NOT_EXIST
    {ENOPKG, 1168, Way::to_windows},
    {EREMOTE, 50, Way::to_windows},
    {ENOLINK, 1231, Way::both},   // ERROR_NETWORK_UNREACHABLE
    {ECOMM, 88, Way::both},       // ERROR_NET_WRITE_FAULT
    {EOVERFLOW, 111, Way::both},  // ERROR_BUFFER_OVERFLOW
    {ENOTUNIQ, 52, Way::both},    // ERROR_DUP_NAME
    {EBADFD, 6, Way::to_windows},
    {ELIBACC, 1157, Way::both},  // ERROR_DLL_NOT_FOUND
    {ELIBBAD, 1154, Way::both},
    {ELIBSCN, 4301, Way::both},
    {ELIBMAX, 4322, Way::both},
    {ELIBEXEC, 5, Way::to_windows},
    {EILSEQ, 191, Way::both},
    {ERESTART, 1246, Way::both},   // ERROR_CONTINUE
    {EUSERS, 10068, Way::both},    // WSAEUSERS
    {ENOTSOCK, 10038, Way::both},  // WSAENOTSOCK ...
    {EDESTADDRREQ, 10039, Way::both},
    {EMSGSIZE, 10040, Way::both},
    {EPROTOTYPE, 10041, Way::both},
    {ENOPROTOOPT, 10042, Way::both},
    {EPROTONOSUPPORT, 10043, Way::both},
    {ESOCKTNOSUPPORT, 10044, Way::both},
    {EOPNOTSUPP, 10045, Way::both},
    {EPFNOSUPPORT, 10046, Way::both},
    {EAFNOSUPPORT, 10047, Way::both},
    {EADDRINUSE, 10048, Way::both},
    {EADDRNOTAVAIL, 10049, Way::both},
    {ENETDOWN, 10050, Way::both},
    {ENETUNREACH, 10051, Way::both},
    {ENETRESET, 10052, Way::both},
    {ECONNABORTED, 10053, Way::both},
    {ECONNRESET, 10054, Way::both},
    {ENOBUFS, 10055, Way::both},
    {EISCONN, 10056, Way::both},
    {ENOTCONN, 10057, Way::both},
    {ESHUTDOWN, 10058, Way::both},
    {ETOOMANYREFS, 10059, Way::both},
    {ETIMEDOUT, 10060, Way::both},
    {ECONNREFUSED, 10061, Way::both},
    {EHOSTDOWN, 10064, Way::both},
    {EHOSTUNREACH, 10065, Way::both},
    {EALREADY, 10037, Way::both},
    {EINPROGRESS, 10036, Way::both},
    {ESTALE, 10070, Way::both},       // ... WSAESTALE
    {ENOTNAM, 123, Way::to_windows},  // ERROR_INVALID_NAME
    {ENAVAIL, 187, Way::both},
    {EISNAM, 123, Way::to_windows},
    {EDQUOT, 1816, Way::both},  // ERROR_NOT_ENOUGH_QUOTA
    {ENOMEDIUM, 4300, Way::both},
    {EMEDIUMTYPE, 4303, Way::both},
};

// True for both as well as to_windows; to_errno below mirrors it, so a row marked both passes each
// test.
constexpr bool to_windows(Way way) { return way != Way::to_errno; }
constexpr bool to_errno(Way way) { return way != Way::to_windows; }

// Index by errno, built once from the rows.
constexpr std::array<uint32_t, kLargestErrno + 1> make_forward() {
    std::array<uint32_t, kLargestErrno + 1> forward{};
    // Filled first, so that a gap in the rows answers 31 and not 0, which callers take for
    // success.
    forward.fill(kGenFailure);
    // If an errno had two rows towards Windows, the later would win here, whereas win32_to_errno
    // takes the earlier of two rows for a code.
    for (const auto& row : kRows)
        if (to_windows(row.way)) forward[static_cast<size_t>(row.error)] = row.code;
    return forward;
}
// Computed at compile time, so it is ready before any static object's constructor runs.
constexpr auto kForward = make_forward();

}  // namespace

// A view of the static array, valid for the life of the process.
std::span<const ErrnoWin32Row> errno_win32_table() { return kRows; }

uint32_t errno_to_win32(int error) {
    // Checked before the cast, which would turn a negative value into a huge index. Both -2 and
    // 125 answer 31.
    if (error < 0 || error > kLargestErrno) return kGenFailure;
    return kForward[static_cast<size_t>(error)];
}

int win32_to_errno(uint32_t code) {
    // Rows that only go towards Windows are passed over: 1460 skips the ETIME row and stops at
    // ETIMEDOUT.
    for (const auto& row : kRows)
        if (row.code == code && to_errno(row.way)) return row.error;
    // ERROR_HANDLE_EOF (38) has no row and would end here as a failure; op_read answers it as an
    // empty read before converting.
    return EIO;
}

}  // namespace orvo
