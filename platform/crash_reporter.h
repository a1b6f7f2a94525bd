// The crash reporter: the program's stand-in for the vendor's minidump sender (MiniDmpSender), which
// cannot reach its service here. Created once, first thing in the process, and never destroyed, it catches
// the signals of a crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS) on a stack of its own and:
// - writes "orvo: crashed with signal <NAME> (<description>) ..." and a symbolised backtrace (function,
//   source file and line of each frame, read from the program's symbols and line tables with elfutils'
//   libdw) to standard error, which is the drive's log;
// - keeps the same, with the fault address, the program's version, the process id and its memory map (the
//   minidump-like part), in a record "crash-<start time>-<pid>.txt" (mode 0600) in the records folder;
// - ends the process with the signal, as the crash would have.
//
// The handler itself keeps to async-signal-safe calls; the symbols are read in a child process that it
// forks, which it waits for at most a few seconds (a crash inside the allocator cannot hang the process's
// end). Under the address or thread sanitizer the sanitizer keeps its own handlers and none is installed.
#pragma once

#include <cstdint>
#include <string>

namespace orvo::platform {

class MiniDmpSender {
  public:
    // Installs the handlers; crash records go to records_dir (created 0700 when missing, at the crash).
    // Flags are kept for the caller (getFlags/setFlags); none changes what is recorded.
    MiniDmpSender(std::string database, std::string application, std::string version, uint32_t flags,
                  std::string records_dir);
    MiniDmpSender(const MiniDmpSender&) = delete;
    MiniDmpSender& operator=(const MiniDmpSender&) = delete;

    uint32_t getFlags() const { return flags_; }
    void setFlags(uint32_t flags) { flags_ = flags; }
    // The record a crash of this process writes.
    const std::string& record_path() const { return record_path_; }
    // Whether the handlers are installed (false under a sanitizer).
    bool installed() const { return installed_; }
    // Whether this build installs them at all (not under the address or thread sanitizer).
    static bool available();

  private:
    uint32_t flags_;
    std::string record_path_;
    bool installed_ = false;
};

}  // namespace orvo::platform
