// Names on a service that compares them without regard to case (see case_names.h).
#include "core/working_copy/case_names.h"

#include "common/case_fold.h"
#include "common/helpers.h"
#include "connections/connection.h"

namespace orvo {

namespace {

// Resolves a path to the spelling the FILES rows hold, working from the root down so that each
// folder is listed under its already corrected name. An exact, undeleted match wins; only on a
// miss are the folder's children compared case-folded. The check for a clash is built on that
// result.
bool shown(FilesDB& db, const std::string& path) {
    FileLookup r = db.get(path);
    return r.found && !r.object.deleted;
}

}  // namespace

std::string stored_spelling(FilesDB& db, const std::string& path) {
    Connection* conn = db.connection();
    if (!conn || !conn->features().case_insensitive || path.empty() || path == "/" || shown(db, path))
        return path;
    std::string out;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(start, end - start);
        std::string next = out + "/" + name;
        if (!shown(db, next)) {
            const std::string folded = fold_case(name);
            const auto [any, children] = db.load_dir(out.empty() ? "/" : out);
            (void)any;
            bool found = false;
            for (const auto& c : children)
                if (c.name != "." && c.name != ".." && fold_case(c.name) == folded) {
                    next = out + "/" + c.name;
                    found = true;
                    break;
                }
            // With only "/docs" held, "/Docs/New/x" gives "/docs/New/x": corrected parents stay,
            // the rest is kept as given.
            if (!found) return next + path.substr(end);
        }
        out = next;
        start = end + 1;
    }
    return out;
}

bool taken_in_other_case(FilesDB& db, const std::string& path) {
    const std::string held = stored_spelling(db, path);
    // A changed parent alone already makes held differ, so the entry itself must also be shown.
    return held != path && shown(db, held);
}

}  // namespace orvo
