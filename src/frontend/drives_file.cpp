// favorites.json in the configuration folder: location, load, save and locked update.
#include "frontend/drives_file.h"

#include "platform/desktop/known_folders.h"

namespace orvo {

const std::string favorites_path = "favorites.json";
const std::string quillsync_favorites_path = "corvimount.favorites.js";

namespace {

std::string file_in_folder(const std::string& name) {
    return config_file_path(name.empty() ? favorites_path : name);
}

}  // namespace

std::string config_file_path(const std::string& name) {
    platform::ensure_config_folder();  // a failure shows when the file itself is opened
    return platform::config_folder() + name;
}

nlohmann::json load_favorites(const std::string& name) { return read_drives_file(file_in_folder(name)); }

int save_favorites(const std::string& name, const nlohmann::json& value) {
    return write_drives_file(file_in_folder(name), value) ? 0 : -1;
}

int update_favorites(const std::string& name, const std::function<bool(nlohmann::json& list)>& change) {
    return update_drives_file(file_in_folder(name), change) ? 0 : -1;
}

}  // namespace orvo
