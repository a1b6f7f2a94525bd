// The pages of the program's own code and constants, and its libraries', that the daemon read once and
// does not use again: the loader's and the start-up's.
#pragma once

#include <cstddef>

namespace orvo {

// Notes the read-only parts of the program and of the libraries it was started with, the ones no page of
// which was written (the loader's relocations write the others), and unmaps their resident pages from this
// process: the loader reads every library's symbol tables and start-up code, the kernel maps whole runs of
// pages around each page read, and those pages would stay in the process's resident set for its whole life.
// A page used later is mapped again from the file, with the same contents. Call it first thing (the daemon
// does from a constructor that runs before its own static objects are made), while the process has one
// thread: with more it does nothing. Returns the size of the parts released.
std::size_t release_start_up_file_pages();

// Unmaps again the resident pages of the parts noted by release_start_up_file_pages(), from any thread:
// once the daemon has started, the code that only starting uses goes. The program and the libraries it was
// started with are never unloaded, so those parts stay where they were noted.
std::size_t release_noted_file_pages();

}  // namespace orvo
