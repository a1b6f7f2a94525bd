// The installation's journal: undo steps run in reverse order, and the private folder that keeps the
// files a run replaced until it has succeeded or been rolled back (see install.h).
#include <stdlib.h>

#include <filesystem>

#include "kvfs/DriverLibraries/DrvSupLib/install.h"
#include "kvfs/DriverLibraries/DrvSupLib/misc.h"
#include "platform/host_files.h"
#include "platform/wide_text.h"
#include "platform/win_error.h"

namespace kvfs {

using namespace orvo::win;
namespace pf = orvo::platform;

void InstallJournal::rollback() {
    LastErrorKeeper keep;
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
    undo_.clear();
}

const std::string& InstallJournal::backup_folder() {
    if (backup_folder_.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvfs6-backup.XXXXXX";
        if (::mkdtemp(pattern.data())) backup_folder_ = pattern;  // mode 0700
    }
    return backup_folder_;
}

InstallJournal::~InstallJournal() {
    if (backup_folder_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(backup_folder_, ec);
}

bool journal_replacement(InstallJournal* journal, const std::u16string& target) {
    if (!journal) return true;
    if (!file_exists(target)) {
        journal->add([target] {
            if (delete_file_or_mark(target)) return;
            const std::u16string renamed = target + u"_";
            if (move_file_ex(target, renamed, 0)) move_file_ex(renamed, u"", pf::MOVEFILE_DELAY_UNTIL_REBOOT);
        });
        return true;
    }
    const std::string& folder = journal->backup_folder();
    if (folder.empty()) return fail(ERROR_ACCESS_DENIED);
    static int counter = 0;
    const std::u16string backup = pf::utf8_to_utf16(folder + "/" + std::to_string(++counter));
    if (!copy_file_over(target, backup)) return false;
    journal->add([target, backup] {
        if (copy_file_over(backup, target)) return;
        // In use: the old file comes back at the next start, from a copy beside it.
        const std::u16string beside = target + u".old";
        if (copy_file_over(backup, beside))
            move_file_ex(beside, target, pf::MOVEFILE_REPLACE_EXISTING | pf::MOVEFILE_DELAY_UNTIL_REBOOT);
    });
    return true;
}

}  // namespace kvfs
