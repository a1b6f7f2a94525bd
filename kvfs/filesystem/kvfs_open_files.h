// The file infos of one file system that are open right now, so that a folder's rename can carry the open
// files below it to their new names: a program that holds "d\log" open and writes after "d" became "d2"
// writes to "d2\log", as on any local disk. The trampolines add a file info at its first open and take it
// out when its last handle closes; names are compared with ASCII case folded, as the driver compares them.
#pragma once

#include <mutex>
#include <set>
#include <string_view>

namespace kvfs {

class KvFsFileInfoImpl;

class KvFsOpenFiles {
  public:
    void add(KvFsFileInfoImpl* file);
    void remove(KvFsFileInfoImpl* file);
    // Every open file strictly below the folder from now carries the same name below to; the folder's own
    // file info is renamed by its caller. Returns how many were renamed.
    int rename_below(std::u16string_view from, std::u16string_view to);

  private:
    std::mutex mutex_;                   // guards files_
    std::set<KvFsFileInfoImpl*> files_;  // not owned: each is deleted by its last close, after remove
};

}  // namespace kvfs
