// The record of names a backend has set aside on the server (a staged upload's file, a replaced file moved
// aside for the moment of a swap), kept in a file of the drive's data folder while anything needs them: the
// name is written there before the server sees the first byte, and goes once the operation (or the clean-up
// owed after it) is over. A run that ended half-way leaves its names listed, and the next run finds them.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace orvo {

class SetAsideRecord {
  public:
    // Keeps the record in file from now on ("": in memory only) and returns the names a run before this
    // one left there.
    std::vector<std::string> open(const std::string& file);
    // Counts one more need of name / one less; the file lists every name counted.
    void hold(const std::string& name);
    void release(const std::string& name);
    // The names counted now.
    std::vector<std::string> names() const;

  private:
    void write_locked() const;

    mutable std::mutex mutex_;
    std::string file_;
    std::map<std::string, int> names_;
};

}  // namespace orvo
