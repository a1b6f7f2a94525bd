// The one table between errno values and Windows error codes, read in both directions: the mount bridge
// reports a failing operation's errno to the driver as a Windows code (errno_to_win32), and the FUSE front
// turns the driver's Windows codes back into errno replies (win32_to_errno). A row that goes both ways makes
// an errno survive the trip through the driver unchanged.
//
// Error contract: errno_to_win32 answers ERROR_GEN_FAILURE (31) for an errno the table does not list (and
// for any value outside 0..124); win32_to_errno answers EIO for a code the table does not list.
#pragma once

#include <cstdint>
#include <span>

namespace orvo {

struct ErrnoWin32Row {
    enum class Way {
        both,        // errno -> code and code -> errno
        to_windows,  // errno -> code only: the code stands for another errno on the way back
        to_errno,    // code -> errno only: the errno stands for another code on the way out
    };
    int error;      // positive errno
    uint32_t code;  // Windows error code
    Way way;
};

// Every row; an errno has at most one row towards Windows and a code at most one row towards errno.
std::span<const ErrnoWin32Row> errno_win32_table();

// errno (positive) to Windows error code; 31 for an errno outside the table.
uint32_t errno_to_win32(int error);
// Windows error code to errno (positive); EIO for a code outside the table, 0 for 0.
int win32_to_errno(uint32_t code);

}  // namespace orvo
