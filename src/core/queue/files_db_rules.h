// The queue handlers' part in the service rules of Features: what a rename onto a taken name and a folder's
// deletion need on a service that does not behave like a local disk, and names compared without regard to
// case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connections/connection.h"
#include "core/database/files_db.h"

namespace orvo {

// Whether two names (or paths) name the same entry on the connection's service.
bool same_name(const Connection& conn, const std::string& a, const std::string& b);

namespace queue {

// What a folder about to be deleted holds on the service.
enum class FolderContent {
    ours,     // nothing, or only entries the drive knows (deleted here, their deletion maybe not sent yet)
    foreign,  // an entry the drive never listed (put there by another client since the drive's listing)
    waits,    // an entry that a pending rename still has to move out first
    unknown,  // it could not be listed (code says why)
};

// Lists the folder, and the folders in it, on the service. A folder is deleted here only once it is empty
// here, so whatever the service's folder holds that the drive has no row for is another client's, which a
// recursive deletion would take along.
// seen: when given, receives every entry the listings found below the folder (path set to the service's
// path), each folder before what it holds.
// deleted_here: the folder is deleted at its own path (rmdir): the entries below it the deletion covers are
// the ones deleted here; a row a listing put below it since (no change of its own) is another client's.
FolderContent folder_content(FilesDB& db, Connection& conn, const std::string& path, const std::string& id,
                             int32_t* code, std::vector<RepoObject>* seen = nullptr,
                             bool deleted_here = false);

// A service that deletes only empty folders refused the folder's deletion: deletes, deepest first, the
// entries folder_content saw in it (and said are all ours), and nothing it did not see: an entry another
// client adds in between stays, and the folder's deletion is then refused again. Where the service can tell
// versions apart (Features::conditional_replace), a file goes only as the version the check saw: one
// rewritten since stays (CHANGED_ON_SERVER). The first failure, or success.
ConnectionResult remove_contents(Connection& conn, const std::vector<RepoObject>& seen);

// On a service whose rename does not replace the entry that has the new name (it refuses the rename, or
// keeps both entries), the rename handler clears the name: the service's entry there moves aside to a
// hidden name beside it, and is deleted once the rename is done (commit). When the rename is not done, the
// entry goes back to its name as the object ends. A folder that holds entries, or an entry of the other
// kind, is left where it is (the service then refuses, or keeps both).
class ClearedName {
  public:
    // db: where the move aside is recorded before it is made, until it is undone or its entry deleted, so
    // that a run that ends in between leaves it to the next one (recover_cleared_names).
    ClearedName(FilesDB& db, Connection& conn, const std::string& src_path, const std::string& src_id,
                const std::string& path, const std::string& parent_id, bool isdir);
    ~ClearedName();
    ClearedName(const ClearedName&) = delete;
    ClearedName& operator=(const ClearedName&) = delete;

    // false: the service could not be asked or refused the move aside; nothing changed, the rename waits.
    bool ready() const { return ready_; }
    int32_t code() const { return code_; }
    // An entry was moved aside.
    bool moved() const { return !aside_.empty(); }
    // The rename is done: the entry moved aside is deleted. The entry, at the path it was moved aside to,
    // when the service did not delete it.
    std::optional<RepoObject> commit();

  private:
    void forget();  // the record of the move aside goes

    FilesDB& db_;
    Connection& conn_;
    std::string path_;       // the name as the service spells it
    std::string aside_;      // "" when nothing was moved
    std::string parent_id_;  // of both
    RepoObject entry_;       // the service's entry moved aside
    bool ready_ = true;
    int32_t code_ = ConnectionResult::SUCCESS;
};

// Entries a run moved aside for a rename and left there when it ended (a kill between the move and the
// rename's outcome): each goes back to its name when that is still free on the service (the rename did not
// happen; it clears the name again when it is sent), and is deleted when the name holds the renamed entry.
// A record whose entry is gone is dropped; one the service could not be asked about stays for the next start.
void recover_cleared_names(FilesDB& db, Connection& conn);

}  // namespace queue
}  // namespace orvo
