// The drives file on disk: one JSON array, one object per configured drive ("favorites.json").
//
// Reading checks the shape (valid JSON, an array or null, every entry an object with a string "name") and
// reports a problem as a DrivesFileError naming the file, so no caller ever writes back less than the file
// held because of a bad read. Writing is atomic (a temporary file beside it, fsync, rename; mode 0600) and
// serialised across threads and processes by an advisory lock on "<file>.lock": the web API's handlers
// and a mounted drive's token refresh change one entry each through update_drives_file (re-read, change,
// write under the lock) and never lose each other's changes.
//
// Layout of a written file: one space of indent per level, keys in lexicographic order, non-ASCII text as
// UTF-8, no line end after the closing bracket.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace orvo {

class DrivesFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The drives list held by the file: a missing file or JSON null gives an empty array. Throws DrivesFileError
// when the file cannot be read or its content is not a drives list.
nlohmann::json read_drives_file(const std::string& path);
// Throws DrivesFileError when the value is not a drives list (the message names `origin`).
void check_drives_list(const nlohmann::json& list, const std::string& origin);
// The text of a drives file for the value.
std::string serialize_drives(const nlohmann::json& value);
// Replaces the file's content with the value, atomically and under the lock. False (errno set) on failure;
// the old content then stays.
bool write_drives_file(const std::string& path, const nlohmann::json& value);
// Under the lock: reads the list, calls change on it and, when change returns true, writes it back. True
// when nothing needed writing or the write succeeded; false (errno set) when the write failed. Throws
// DrivesFileError on a bad read (nothing is written then).
bool update_drives_file(const std::string& path, const std::function<bool(nlohmann::json& list)>& change);

}  // namespace orvo
