// The driver side of one mounted storage: the request channel that the library's workers exchange on
// (VolumeChannel) and the driver's own working of a file system above it (KernelVolume), which a request
// source drives. In this tree the sources are the tests; a FUSE front can be another. A source either
// injects raw requests (submit) and reads the reply record field by field, or uses the file operations,
// which build the requests as the driver does:
//   - create and open: the disposition is resolved against an information query first (an existing name
//     with FILE_CREATE is ERROR_FILE_EXISTS; a missing one with FILE_OPEN or FILE_OVERWRITE is
//     ERROR_FILE_NOT_FOUND; a missing one with supersede, open-if or overwrite-if is created);
//   - one file context per open file: later opens of the same path (ASCII case ignored) carry the
//     context the library returned first; it is forgotten when the last handle closes;
//   - requests that change a file's handles (open, cleanup, close, rename) are sent one at a time per file;
//   - a delete is an open, can-be-deleted, then the delete-pending mark, which the last close of the file
//     sends as the delete-on-close flag; a handle keeps its own file through renames and deletes of its path,
//     so a new file at a deleted file's path never takes over its handles or its delete mark;
//   - a rename is open, rename request, close;
//   - reads are clamped to the file size the driver knows (from the open's information query, writes and
//     size changes); a read at or past the end is ERROR_HANDLE_EOF.
//
// Status contract: every operation returns the Windows status of its request (0 for success); a volume
// that is no longer mounted answers ERROR_NOT_READY.
//
// Locks: VolumeChannel::mutex_ guards its queue and worker bookkeeping; KernelVolume::files_mutex_ guards
// the open-file table; each FileNode::order serialises the handle-changing requests of one file. Order:
// FileNode::order, then files_mutex_, then the channel's mutex (never the other way).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/driver/device.h"
#include "platform/driver/protocol.h"

namespace orvo::driver {

// Who made a request: answered to the library's caller queries (token, process name).
struct RequestOrigin {
    uint32_t process_id = 0;
    uint32_t thread_id = 0;
    uint32_t user_id = 0;
    std::u16string process_name;
    static RequestOrigin current();  // this process and thread, the real uid
};

class VolumeChannel : public std::enable_shared_from_this<VolumeChannel> {
  public:
    // Sends one request and waits for the worker's reply: the record then holds the reply, the result is
    // its status. ERROR_NOT_READY once the channel is closed.
    uint32_t submit(Request& request, const RequestOrigin& origin);
    // The same with bytes placed at the start of the worker's data page: each listed offset in the request
    // holds a page-relative address, which becomes the page's address plus that value (for tests of the
    // library's bounds checks). Names are not copied into the page then.
    struct PagePlacement {
        std::vector<uint8_t> bytes;
        std::vector<size_t> pointer_offsets;
    };
    uint32_t submit(Request& request, const RequestOrigin& origin, const PagePlacement* placement);
    // Fails every waiting worker and every queued request. Called at unmount.
    void close();
    bool closed() const;

    // Worker side (the library's exchange, control 0x222007).
    struct Worker;
    std::shared_ptr<DeviceFile> open_worker();  // the file object of one worker channel
    std::shared_ptr<DeviceFile> root_file();    // the file object behind the channel value
    int initial_workers() const { return initial_workers_.load(); }
    int keep_alives() const { return keep_alives_.load(); }
    int open_workers() const;
    // Set by the driver: called once the channel is closed and the last worker channel is gone.
    void on_finished(std::function<void()> callback);

  private:
    // The share of recent waits that ended within their spin window, a moving average that gives the latest
    // wait an eighth of the weight (in 1/1024ths; it starts at all of them). Relaxed loads and stores
    // without a lock: two threads that record at once lose one sample, never more.
    class RecentWaits {
      public:
        // Whether a spin is likely to pay: at least three waits in four lately ended within the window.
        bool worth_spinning() const { return share_.load(std::memory_order_relaxed) >= kOne * 3 / 4; }
        void record(bool within_window) {
            const int s = share_.load(std::memory_order_relaxed);
            share_.store(s + ((within_window ? kOne : 0) - s) / 8, std::memory_order_relaxed);
        }

      private:
        static constexpr int kOne = 1024;
        std::atomic<int> share_{kOne};
    };

    struct Pending;
    friend class WorkerFile;
    friend class ChannelRootFile;
    bool exchange(Worker& w, ExchangeRecord* record);
    void worker_closed(Worker& w);
    void maybe_finished(std::unique_lock<std::mutex>& lock);

    void complete(Pending* p, const Request* reply, uint32_t status);

    mutable std::mutex
        mutex_;  // guards queue_, closed_, sleeping_workers_, open_workers_, finished_, on_finished_
    std::condition_variable work_;
    std::deque<Pending*> queue_;
    std::atomic<int> queued_{0};  // queue_.size(), read without the lock by spinning workers
    bool closed_ = false;
    std::atomic<bool> closed_flag_{false};  // closed_, for spinning workers
    int sleeping_workers_ = 0;
    std::atomic<int> spinning_workers_{0};
    std::atomic<int> spinning_sources_{0};
    // Replies by kind of request (the request type; larger types share the last entry): how soon they came.
    std::array<RecentWaits, 32> replies_;
    int open_workers_ = 0;
    bool finished_ = false;
    std::function<void()> on_finished_;
    std::atomic<int> initial_workers_{0};
    std::atomic<int> keep_alives_{0};
};

// The driver's record of one open file, shared by its handles (see KernelVolume).
struct KernelFileNode {
    std::mutex order;             // serialises open, cleanup, close and rename of this file
    uint64_t file_context = 0;    // guarded by KernelVolume::files_mutex_
    int handles = 0;              // guarded by KernelVolume::files_mutex_
    bool delete_pending = false;  // guarded by KernelVolume::files_mutex_
    std::atomic<int64_t> size{0};
};

// An open handle of the driver's file system (what a source holds between open and close).
struct KernelFile {
    std::u16string path;
    uint64_t file_context = 0;
    uint64_t handle_context = 0;
    bool cleaned_up = false;
    bool closed = false;
    // The file the handle was opened on: after a rename or a delete of its path, the path may name another
    // file (or none), the handle still reaches its own.
    std::shared_ptr<KernelFileNode> node;
    // The file's attributes as the open found them (FILE_ATTRIBUTE_DIRECTORY: a folder); 0 for a new file.
    uint32_t attributes = 0;
};

class KernelVolume {
  public:
    KernelVolume(uint32_t storage_id, const MountRecord& record, std::shared_ptr<VolumeChannel> channel);
    uint32_t storage_id() const { return storage_id_; }
    const MountRecord& mount_record() const { return record_; }
    VolumeChannel& channel() { return *channel_; }
    // Raw injection: one request, as built by the caller.
    uint32_t submit(Request& request, const RequestOrigin& origin = RequestOrigin::current());
    uint32_t submit_in_page(Request& request, const VolumeChannel::PagePlacement& placement);

    // ---- the driver's file operations; paths begin with a backslash ("\" is the root)
    uint32_t open(std::u16string_view path, uint16_t disposition, uint32_t desired_access,
                  uint16_t attributes, KernelFile* out, uint16_t share_access = 7);
    uint32_t read(KernelFile& f, int64_t position, void* buffer, uint32_t length, uint32_t* done);
    uint32_t write(KernelFile& f, int64_t position, const void* buffer, uint32_t length, uint32_t* done);
    uint32_t cleanup(KernelFile& f);
    uint32_t close(KernelFile& f, uint32_t flags = 0, const CloseTimes* times = nullptr);
    uint32_t set_delete_pending(KernelFile& f);  // can-be-deleted, then the mark for the last close
    uint32_t remove(std::u16string_view path);   // open, delete pending, cleanup, close
    uint32_t rename(std::u16string_view path, std::u16string_view new_path);
    uint32_t query_info(std::u16string_view path, FileInfoRecord* out, std::u16string* long_name = nullptr);
    uint32_t is_directory_empty(KernelFile& directory);  // 2 empty, 145 not empty
    uint32_t set_basic_info(KernelFile& f, const BasicInfo& info);
    uint32_t set_size(KernelFile& f, int64_t allocation_size, int64_t end_of_file);
    // One directory-listing request (type 5); the records go to buffer, written gets their length.
    uint32_t list_directory(KernelFile& directory, uint32_t info_class, uint32_t flags,
                            std::u16string_view name, void* buffer, uint32_t length, uint32_t* written,
                            uint32_t skip_count = 0);
    uint32_t volume_size(int64_t* total_sectors, int64_t* free_sectors);
    uint32_t volume_info(uint32_t* volume_id, std::u16string* label);
    uint32_t set_label(std::u16string_view label);
    uint32_t fs_control(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                        uint32_t* returned);
    // Handles the driver's file system has open (a volume lock fails while there are any).
    int open_handle_count() const;
    // The size the driver knows for an open path (-1 when not open).
    int64_t known_size(std::u16string_view path) const;
    // The path no longer names the file open there: its handles keep their node (and reach the file through
    // it), and the next open of the path makes a new one. For an entry deleted while it is open elsewhere.
    void unname_open(std::u16string_view path);
    // A deletion the last close of its marker left to other handles of the file (opened on it meanwhile) is
    // taken back: their node keeps the file under no name, deletes nothing at their close, and the next open
    // of the path makes a new one. False when no deletion waits at path.
    bool take_back_deferred_delete(std::u16string_view path);
    // The size the driver knows for an open handle's file (whatever its path names now).
    int64_t open_size(const KernelFile& f);

  private:
    using FileNode = KernelFileNode;
    std::shared_ptr<FileNode> node(std::u16string_view path, bool create);
    // The handle's own node (an older handle without one: the node of its path).
    std::shared_ptr<FileNode> node_of(const KernelFile& f) { return f.node ? f.node : node(f.path, false); }
    // Forgets the path of a node whose last handle closed (under files_mutex_).
    void forget_node(const std::shared_ptr<FileNode>& n);
    // Every node strictly below the folder from (a folded path) moves below to; files_mutex_ held.
    void rekey_below(const std::u16string& from, const std::u16string& to);
    uint32_t open_locked(const std::shared_ptr<FileNode>& n, std::u16string_view path, uint16_t disposition,
                         uint32_t access, uint16_t attributes, uint16_t share, KernelFile* out);
    void forget_if_unused(std::u16string_view path);

    const uint32_t storage_id_;
    const MountRecord record_;
    std::shared_ptr<VolumeChannel> channel_;
    mutable std::mutex files_mutex_;                             // guards files_
    std::map<std::u16string, std::shared_ptr<FileNode>> files_;  // by folded path
};

}  // namespace orvo::driver
