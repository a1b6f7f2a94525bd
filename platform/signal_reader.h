// Stop signals read on a thread of their own: a handler that only writes the signal's number to a pipe, and
// one reader per call that turns each number read into a call of its function. The reader outlives
// interrupted reads (EINTR) and keeps reading for the life of the process, so the second, third, ... signal
// is handled like the first.
#pragma once

#include <functional>
#include <vector>

namespace orvo::platform {

// Installs the handler for each of signals (replacing any earlier one) and starts the reader, which calls
// on_signal(signal number) for every signal that arrives from now on. False when the pipe or a handler could
// not be set up.
bool read_signals(const std::vector<int>& signals, std::function<void(int)> on_signal);

}  // namespace orvo::platform
