// The names a folder listing may hand to the drive (see listed_names.h).
#include "connections/formats/listed_names.h"

#include "common/helpers.h"
#include "common/log.h"

namespace orvo {

// Filters a folder's entries by name in place, and tells from a key's text whether it lies
// immediately under a prefix.
bool showable_name(const std::string& name) { return is_valid_name(name); }

size_t leave_out_unshowable(const std::string& folder, std::vector<RepoObject>& entries) {
    const bool root = folder.empty() || folder == "/";
    return std::erase_if(entries, [&](const RepoObject& e) {
        if (showable_name(e.name)) return false;
        // The warning comes before the entry is erased, as its id and name are gone afterwards.
        LOG_HTTP(WARNING) << "Listing of '" << (root ? "/" : folder) << "' leaves out "
                          << (e.isdir ? "a folder" : "a file") << (e.id.empty() ? "" : " of id " + e.id)
                          << " whose name cannot be a file name here: '"
                          << replace_all(e.name, std::string(1, '\0'), "\\0") << "'";
        return true;
    });
}

bool directly_in(const std::string& key, const std::string& prefix) {
    if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) return false;
    const size_t slash = key.find('/', prefix.size());
    // Under "dir/", the keys "dir/a" and "dir/b/" pass, while "dir/b/c" has a slash before its end
    // and fails.
    return slash == std::string::npos || slash == key.size() - 1;
}

}  // namespace orvo
