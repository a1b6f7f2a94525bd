// The open file infos of a file system (see kvfs_open_files.h).
#include "kvfs/filesystem/kvfs_open_files.h"

#include <string>

#include "kvfs/filesystem/kvfs_info.h"
#include "platform/wide_text.h"

namespace kvfs {

void KvFsOpenFiles::add(KvFsFileInfoImpl* file) {
    std::lock_guard lock(mutex_);
    files_.insert(file);
}

void KvFsOpenFiles::remove(KvFsFileInfoImpl* file) {
    std::lock_guard lock(mutex_);
    files_.erase(file);
}

int KvFsOpenFiles::rename_below(std::u16string_view from, std::u16string_view to) {
    if (from.empty()) return 0;
    std::u16string prefix = orvo::platform::fold_ascii(from);
    // The closing backslash keeps "\d" from matching "\d2\log", while the size test in the loop
    // leaves out the folder itself.
    if (prefix.back() != u'\\') prefix += u'\\';
    std::lock_guard lock(mutex_);
    int renamed = 0;
    for (KvFsFileInfoImpl* file : files_) {
        const std::u16string name = file->CurrentName();
        if (name.size() <= prefix.size() ||
            orvo::platform::fold_ascii(name).compare(0, prefix.size(), prefix) != 0)
            continue;
        std::u16string moved(to);
        if (moved.empty() || moved.back() != u'\\') moved += u'\\';
        // Folding serves the comparison alone, so the tail keeps its own case: with from "\D" and
        // to "\e" the prefix "\d\" is 3 characters long, and "\d\Log" becomes "\e\Log".
        moved.append(name, prefix.size());
        file->SetFileName(moved);
        ++renamed;
    }
    return renamed;
}

}  // namespace kvfs
