// The removal of an entry through the driver as unlink and rmdir do it on a local disk: the entry goes at
// once, also while programs still hold it open (they keep it under no name) or open it while it goes.
#pragma once

#include <functional>
#include <string>

#include "platform/driver/kernel_volume.h"

namespace orvo::fuse_front {

// Removes the file (or, with folder, the empty folder) at path: open for delete, can-delete, emptiness,
// close; the answer is an errno value. unname runs before the path stops naming an entry that other handles
// hold (the front keeps what their inode answers). before_close runs between the delete mark and the close,
// where another program's open of the entry may come (a seam for tests).
int remove_entry(driver::KernelVolume& volume, const std::u16string& path, bool folder,
                 const std::function<void()>& unname, const std::function<void()>& before_close = {});

}  // namespace orvo::fuse_front
