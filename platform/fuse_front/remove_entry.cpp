// The removal of an entry through the driver as a local disk's unlink and rmdir do it (see remove_entry.h).
#include "platform/fuse_front/remove_entry.h"

#include "platform/errno_win32.h"
#include "platform/win_error.h"

namespace orvo::fuse_front {

namespace drv = orvo::driver;

namespace {

constexpr uint32_t kDeleteAccess = 0x10000;
// Attributes and synchronize without data access (what a delete asks for besides the delete right).
constexpr uint32_t kAttributesAccess = 0x100080;
// Removals made again after opens that came while the entry went (each one takes a new open of it).
constexpr int kRemovalsAgain = 3;

}  // namespace

// The kernel sends unlink only for a name it holds as a file and rmdir only for a folder; a name whose kind
// changed on the other side since is refused by the kind the open found, so no query of its own goes before.
// The open asks for no data access: the file's content is never opened.
// An entry still open elsewhere goes at once too (the driver would delete it only at its last close): the
// path stops naming it, so that its open handles keep it under no name, and the deletion opens the path
// afresh. The drive then deletes the entry as any other, while the handles go on reading what the drive keeps
// of it. (A folder counts as open while the kernel has not yet handed over the close of a listing: `rm -r`
// lists a folder, closes it and removes it at once.)
// A handle opened on the entry after that check and before the close shares the delete's node: the driver
// leaves the deletion to that handle's last close, and the path would still name the entry after an answer
// that it is gone (the rmdir of its folder that follows would find it). That deletion is taken back and made
// again as for an entry open elsewhere.
int remove_entry(drv::KernelVolume& volume, const std::u16string& path, bool folder,
                 const std::function<void()>& unname, const std::function<void()>& before_close) {
    bool open_elsewhere = volume.known_size(path) >= 0;
    const uint16_t kind = folder ? drv::FILE_ATTRIBUTE_DIRECTORY : 0;
    for (int again = 0;; ++again) {
        drv::KernelFile f;
        uint32_t st = volume.open(path, drv::FILE_OPEN, kDeleteAccess | kAttributesAccess, kind, &f);
        if (st) return win32_to_errno(st);
        int err = 0;
        const bool is_folder = f.attributes & drv::FILE_ATTRIBUTE_DIRECTORY;
        if (folder != is_folder) {
            err = folder ? ENOTDIR : EISDIR;
        } else if (folder) {
            const uint32_t empty = volume.is_directory_empty(f);
            st = empty == win::ERROR_FILE_NOT_FOUND ? 0 : empty;  // 2: empty
        }
        // Checked first (kind, emptiness), so that an entry that stays keeps its open handles' node.
        if (!err && st == 0 && open_elsewhere) {
            volume.cleanup(f);
            volume.close(f);
            f = drv::KernelFile{};
            unname();
            volume.unname_open(path);
            if (uint32_t reopened =
                    volume.open(path, drv::FILE_OPEN, kDeleteAccess | kAttributesAccess, kind, &f))
                return win32_to_errno(reopened);
        }
        if (!err && st == 0) st = volume.set_delete_pending(f);
        if (before_close) before_close();
        volume.cleanup(f);
        const uint32_t cst = volume.close(f);
        if (st == 0) st = cst;
        if (!err && st) err = win32_to_errno(st);
        if (err || again == kRemovalsAgain || !volume.take_back_deferred_delete(path)) return err;
        open_elsewhere = true;
    }
}

}  // namespace orvo::fuse_front
