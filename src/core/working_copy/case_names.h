// Names on a service that compares them without regard to case (Features::case_insensitive): the drive
// shows one entry per name, whatever its spelling, as a case-insensitive local disk does. A path a program
// gives is taken, component by component, as the spelling of the entry the drive holds.
#pragma once

#include <string>

#include "core/database/files_db.h"

namespace orvo {

// The path as the drive spells it: each component that names no entry as written but an entry spelled
// otherwise (case aside) takes that entry's spelling. Unchanged on a case-sensitive service, and from the
// first component that names nothing on.
std::string stored_spelling(FilesDB& db, const std::string& path);

// Whether path names an entry the drive shows, under another spelling than the one given (a new entry of
// that name would be a second entry of one name on the service).
bool taken_in_other_case(FilesDB& db, const std::string& path);

}  // namespace orvo
