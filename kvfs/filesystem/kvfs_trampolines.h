// The trampolines between the request layer's callback record and the events of KvfsFileSystem: each
// wraps the file and handle contexts into KvFsFileInfo / KvFsHandleInfo objects, calls the installed
// handler and turns every exception into a Windows status (EKVFSError: its code; anything else:
// ERROR_INTERNAL_ERROR), so that no exception crosses into the request layer.
#pragma once

#include "kvfs/filesystem/kvfs_filesystem.h"
#include "kvfs/umode/kvfsapi/kvfs_types.h"

namespace kvfs {

// The callback record for a set of events: the trampolines of the set events, null for the others.
kvfs_callback_table make_callback_table(const KvFsEvents& events);

}  // namespace kvfs
