// The drives configuration file "favorites.json" in the machine's configuration folder (see
// platform/desktop/known_folders.h: ORVO_CONFIG_DIR, or /var/lib/orvo), as the command line, the web API and
// the service management use it. The format, the checks and the locking are those of common/drives_store.h.
//
// Errors: load_favorites throws DrivesFileError (naming the file and the problem) for a file that is not a
// drives list, and never creates or rewrites the file; save_favorites and update_favorites return -1 with
// errno set when the file cannot be written, and the old content stays.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "common/drives_store.h"

namespace orvo {

// "favorites.json".
extern const std::string favorites_path;
// The drives file of the sync-only mode.
extern const std::string quillsync_favorites_path;

// Makes sure the configuration folder exists (created 0700) and returns the folder path followed by name.
// With "" it only makes sure the folder exists and returns the folder path.
std::string config_file_path(const std::string& name);
// The drives list of the named file in the configuration folder ("" means favorites.json); an empty array
// when the file does not exist or holds null.
nlohmann::json load_favorites(const std::string& name = favorites_path);
// 0 when the value was written, -1 (errno set) when it could not be; the file is mode 0600.
int save_favorites(const std::string& name, const nlohmann::json& value);
// Re-reads the list, applies change and writes it back when change returns true, all under the file's lock,
// so concurrent writers (other API requests, a mounted drive's token refresh) keep each other's changes.
// 0 on success, -1 (errno set) when the write failed; throws DrivesFileError on a bad read.
int update_favorites(const std::string& name, const std::function<bool(nlohmann::json& list)>& change);

}  // namespace orvo
