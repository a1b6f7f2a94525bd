// The drives file on disk: one JSON array, one object per configured drive ("favorites.json").
//
// Reading checks the shape (valid JSON, an array or null) and reports a problem as a DrivesFileError naming
// the file, so no caller ever writes back less than the file held because of a bad read. An element that is
// not a drive (not an object, or without a string "name") is skipped with a warning naming it: readers never
// see it, and update_drives_file writes it back untouched in its place, so one bad entry neither hides the
// other drives nor gets lost. Writing is atomic (a temporary file beside it, fsync, rename; mode 0600) and
// serialised across threads and processes by an advisory lock on "<file>.lock": the web API's handlers
// and a mounted drive's token refresh change one entry each through update_drives_file (re-read, change,
// write under the lock) and never lose each other's changes.
//
// Layout of a written file: one space of indent per level, keys in lexicographic order, non-ASCII text as
// UTF-8, no line end after the closing bracket. A file is never written larger than kMaxDrivesFileBytes:
// such a write fails with EFBIG and the old content stays.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace orvo {

// The largest drives file this program writes (1 MiB: room for a thousand drives of a kilobyte each).
inline constexpr size_t kMaxDrivesFileBytes = 1 << 20;

class DrivesFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The drives held by the file, without the elements that are not drives (each logged): a missing file or
// JSON null gives an empty array. Throws DrivesFileError when the file cannot be read or its content is not
// a drives list.
nlohmann::json read_drives_file(const std::string& path);
// Throws DrivesFileError when the value is neither a JSON array nor null (the message names `origin`).
void check_drives_list(const nlohmann::json& list, const std::string& origin);
// An object with a string "name": an element of the list that readers use.
bool is_drive_entry(const nlohmann::json& entry);
// The text of a drives file for the value.
std::string serialize_drives(const nlohmann::json& value);
// Replaces the file's content with the value, atomically and under the lock. False (errno set; EFBIG past
// kMaxDrivesFileBytes) on failure; the old content then stays.
bool write_drives_file(const std::string& path, const nlohmann::json& value);
// Under the lock: reads the drives, calls change on them and, when change returns true, writes them back
// with the skipped elements where they were. True when nothing needed writing or the write succeeded; false
// (errno set; EFBIG past kMaxDrivesFileBytes) when the write failed. Throws DrivesFileError on a bad read
// (nothing is written then).
bool update_drives_file(const std::string& path, const std::function<bool(nlohmann::json& list)>& change);

}  // namespace orvo
