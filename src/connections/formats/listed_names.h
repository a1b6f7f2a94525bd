// The names a folder listing may hand to the drive. A service may hold an item whose name cannot be a file
// name here ("a/b", "..", a NUL): that one item cannot be shown, its siblings can. Every listing passes this
// one check where its entries enter the drive (Connection::list_entries, Connection::list_entries_pages), so
// a backend parses what its service says and leaves the names to it.
#pragma once

#include <string>
#include <vector>

#include "common/records.h"

namespace orvo {

// Whether an entry of that name can be shown in a folder: not "", ".", "..", and without '/' or NUL.
bool showable_name(const std::string& name);

// Whether a key an object store listed under prefix ("dir/", "" for the top) is directly in that folder:
// it begins with the prefix and what follows is one name, with at most a "/" after it (a folder). A server
// that ignores the prefix or the delimiter lists keys elsewhere or deeper; their last name alone would show
// them in this folder.
bool directly_in(const std::string& key, const std::string& prefix);

// Takes out of the listing of folder every entry whose name cannot be shown, logging a warning that names
// each one left out. Returns the count. An entry named "" is left out in every folder, the root's too:
// stored, it would take the place of the folder's own row.
size_t leave_out_unshowable(const std::string& folder, std::vector<RepoObject>& entries);

}  // namespace orvo
