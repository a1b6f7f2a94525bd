// The request dispatcher and its handlers (see dispatch.h).
#include "kvfs/umode/kvfsapi/dispatch.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "platform/driver/device.h"
#include "platform/win_error.h"

namespace kvfs {

using namespace orvo::win;
using namespace orvo::driver;

namespace {

// One slot per worker thread, so requests served side by side do not see each other's handle. It
// is null between requests and while serving a request that has no handle.
thread_local kvfs_handle_context* t_handle = nullptr;

// Indexed directly by request type. kvfs_set_listing_handler fills only the slots of the five
// listing and quota types, and kvfs_dispatch reads the table only for those same types. There is
// no lock, which is why the slots must be set before workers run.
kvfs_listing_handler g_listing[28] = {};  // by request type; written before mounts, read by workers

template <class T>
T* at(uint64_t address) {
    return reinterpret_cast<T*>(address);
}

// Publishes the handle being served for the request-context queries.
struct PublishHandle {
    // The destructor clears the slot rather than restoring an earlier value, so two of these must
    // not be nested on one thread: the end of the inner one would blank the outer one's handle.
    // That is why handle_close ends its own block before calling close_handle_of.
    explicit PublishHandle(kvfs_handle_context* h) { t_handle = h; }
    ~PublishHandle() { t_handle = nullptr; }
};

// Sends the timeout on the calling worker's own channel. Outside a pool thread, or on a worker
// whose channel is -1, it does nothing. The result of the I/O control is ignored, so a failed
// keep-alive does not fail the request being served.
void keep_alive(uint32_t timeout_ms) {
    kvfs_worker* w = kvfs_current_worker();
    if (!w || w->channel == -1) return;
    int32_t t = static_cast<int32_t>(timeout_ms);
    device_io_control(w->channel, IOCTL_CHANNEL_KEEP_ALIVE, &t, 4, nullptr, 0, nullptr);
}

// A name whose byte count includes its terminator: checks and copies it. 0 or the status to answer.
uint32_t terminated_name(const kvfs_request_frame& fr, kvfs_volume_context* v, uint64_t address,
                         uint32_t bytes, std::u16string* out) {
    // The lower bound of 2 must be checked first, because the next line subtracts 2 from an
    // unsigned count. A count of exactly 2 is a lone terminator and gives an empty name.
    if (!address || bytes < 2 || bytes % 2) return ERROR_INVALID_PARAMETER;
    if (bytes - 2 > v->max_path_bytes) return ERROR_FILENAME_EXCED_RANGE;
    if (!fr.fits(address, bytes)) return ERROR_INVALID_PARAMETER;
    const auto* p = at<const char16_t>(address);
    // The length limit above leaves the terminator out, and so does the copy. With bytes = 10
    // there are 4 characters, and p[4] must be the zero. p[chars] is read only after fits() has
    // accepted the whole range.
    size_t chars = bytes / 2 - 1;
    if (p[chars] != 0) return ERROR_INVALID_PARAMETER;
    out->assign(p, chars);
    return 0;
}

// A counted name without terminator.
uint32_t counted_name(const kvfs_request_frame& fr, kvfs_volume_context* v, uint64_t address, uint32_t bytes,
                      std::u16string* out) {
    // Unlike terminated_name, a count of zero is accepted here, even with a zero address, and
    // yields an empty name. Otherwise the address must be non-zero and the range must pass fits().
    if (bytes % 2) return ERROR_INVALID_PARAMETER;
    if (bytes > v->max_path_bytes) return ERROR_FILENAME_EXCED_RANGE;
    if (bytes && (!address || !fr.fits(address, bytes))) return ERROR_INVALID_PARAMETER;
    out->assign(bytes ? at<const char16_t>(address) : u"", bytes / 2);
    return 0;
}

void free_handle(kvfs_handle_context* h) { delete h; }

void free_file(kvfs_file_context* f) { delete f; }

// Looks up the file and handle of a request; both must be live, and the handle must belong to the file.
uint32_t contexts(kvfs_volume_context* v, uint64_t file_value, uint64_t handle_value, kvfs_file_context** f,
                  kvfs_handle_context** h, bool handle_required = true) {
    // The context values in a request are raw addresses, so membership in the volume's sets is
    // tested under the mutex before either pointer is dereferenced. On an error after the file
    // matched, *f may already be set, so callers must go by the status.
    std::lock_guard lock(v->mutex);
    *f = nullptr;
    *h = nullptr;
    if (file_value) {
        auto* fp = reinterpret_cast<kvfs_file_context*>(file_value);
        if (!v->files.count(fp)) return ERROR_INVALID_HANDLE;
        *f = fp;
    }
    if (handle_value) {
        auto* hp = reinterpret_cast<kvfs_handle_context*>(handle_value);
        // The set test comes first because hp->file may be read only once hp is known to be live.
        // The owner check applies only when the request names a file too.
        if (!v->handles.count(hp) || (file_value && hp->file != *f)) return ERROR_INVALID_HANDLE;
        *h = hp;
    } else if (handle_required && file_value) {
        return ERROR_INVALID_HANDLE;
    }
    // A request that carries just a handle gets its file from that handle. When both values are
    // zero the function succeeds with both outputs null, so callers that need them must check for
    // null themselves.
    if (!*f && *h) *f = (*h)->file;
    return 0;
}

// The contexts of a request on an open file: both required and matching.
struct FileRequest {
    kvfs_file_context* f = nullptr;
    kvfs_handle_context* h = nullptr;
    uint32_t status = 0;
};

// Closes the gap that contexts() leaves: both values zero, or a handle without a file, would come
// back as success with a null file. Here that becomes ERROR_INVALID_HANDLE, so handlers using this
// function may use f and h once status is zero.
FileRequest file_request(kvfs_volume_context* v, uint64_t file_value, uint64_t handle_value) {
    FileRequest r;
    r.status = contexts(v, file_value, handle_value, &r.f, &r.h);
    if (r.status == 0 && !r.f) r.status = ERROR_INVALID_HANDLE;
    return r;
}

// ------------------------------------------------------------------------- create or open (1/2)

uint32_t security_information(const uint8_t* sd, uint32_t length) {
    // A self-relative security descriptor has a 20-byte header, so anything shorter yields no
    // information bits. The fields are copied with memcpy because the descriptor may sit at an
    // unaligned address.
    if (length < 20) return 0;
    uint16_t control;
    uint32_t owner, group;
    std::memcpy(&control, sd + 2, 2);
    std::memcpy(&owner, sd + 4, 4);
    std::memcpy(&group, sd + 8, 4);
    uint32_t info = 0;
    // Builds the SECURITY_INFORMATION bits from what the descriptor holds. An owner offset of 20,
    // a group offset of 0 and a control word of 0x8004 give 0x1 | 0x4 = 0x5, meaning owner and
    // DACL.
    if (owner) info |= 0x1;
    if (group) info |= 0x2;
    if (control & 0x4) info |= 0x4;   // SE_DACL_PRESENT
    if (control & 0x10) info |= 0x8;  // SE_SACL_PRESENT
    return info;
}

// Runs in stages: check the request, call create_file or open_file, count the open, apply sizes,
// security and attributes, then register the contexts. Until that last stage the new handle is in
// no set, so a failure can drop it without other threads having looked it up.
uint32_t handle_create(kvfs_volume_context* v, const kvfs_request_frame& fr) {
    CreateRequest& c = fr.request->create;
    const kvfs_callback_table& cb = v->callbacks;
    std::u16string name;
    if (uint32_t st = terminated_name(fr, v, c.name, c.name_bytes, &name)) return st;
    const uint16_t disposition = c.disposition;
    if (disposition > FILE_OVERWRITE_IF) return disposition;  // an unknown disposition is its own error
    // The security fields are read from version 2 of the request on and the ids from version 3, so
    // each check is gated by version. For an older record these members must not be interpreted.
    if (c.version >= 2 && c.security_bytes && (!c.security || !fr.fits(c.security, c.security_bytes)))
        return ERROR_INVALID_PARAMETER;
    if (c.version >= 3 && c.ids && !fr.fits(c.ids, 8)) return ERROR_INVALID_PARAMETER;

    kvfs_file_context* f = nullptr;
    bool new_file = false;
    // A non-zero context means a further open of a file the volume already knows. It is looked up
    // without a handle, as this open's handle does not exist yet. Otherwise a new file context is
    // made and stays private to this call until it is inserted below.
    if (c.file_context) {
        kvfs_handle_context* unused;
        if (uint32_t st = contexts(v, c.file_context, 0, &f, &unused, false)) return st;
    } else {
        f = new kvfs_file_context;
        f->volume = v;
        new_file = true;
        if (name == u"\\") f->flags |= FILE_CTX_ROOT;
    }
    // The unique_ptr owns the handle until h.release() near the end, so each return before that
    // frees it. The file context has no such owner and must be freed by hand on the failure paths.
    auto h = std::make_unique<kvfs_handle_context>();
    h->file = f;
    if (c.version >= 3 && c.ids) std::memcpy(h->ids, at<const uint32_t>(c.ids), 8);
    uint32_t attributes = c.attributes;
    uint32_t chars = static_cast<uint32_t>(name.size());
    uint32_t st;
    {
        PublishHandle publish(h.get());
        if (disposition == FILE_CREATE) {
            st = cb.create_file ? cb.create_file(v->app_word, f, h.get(), name.c_str(), chars,
                                                 c.desired_access, attributes, c.share_access)
                                : ERROR_INVALID_FUNCTION;
        } else {
            int32_t open_count;
            {
                // The count is copied out so that f->lock is not held across the callback. It does
                // not yet include this open: the first open of a file passes 0.
                std::lock_guard l(f->lock);
                open_count = f->open_count;
            }
            st = cb.open_file ? cb.open_file(v->app_word, f, h.get(), open_count, name.c_str(), chars,
                                             c.desired_access, attributes, c.share_access, disposition)
                              : ERROR_INVALID_FUNCTION;
        }
    }
    // Nothing has been counted or registered yet, so undoing means freeing the file only if this
    // call made it. A file found through its context belongs to its other opens.
    if (st != 0) {
        if (new_file) free_file(f);
        return st;
    }
    // The volume keeps the kernel handle the callback may have made.
    int64_t kernel = f->kernel_handle;
    // -1 marks "no kernel handle". Resetting the file's field moves the handle to the volume, so a
    // later open of the same file does not take this one for its own.
    v->kernel_handle.store(kernel);
    f->kernel_handle = -1;
    const bool has_kernel = kernel != -1;
    {
        std::lock_guard l(f->lock);
        // Counted before the follow-up callbacks, so the undo path below can call close_file with
        // a count that includes this open and then take both counters back.
        ++f->open_count;
        ++f->uncleaned;
    }
    const bool truncates =
        disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE || disposition == FILE_OVERWRITE_IF;
    {
        PublishHandle publish(h.get());
        // The follow-up steps are skipped when the callback supplied a kernel handle. A truncating
        // open passes an end of file of 0 along with the allocation size; other opens pass -1 for
        // the end of file, and only when an allocation size was requested.
        if (!has_kernel && cb.set_allocation_and_eof) {
            if (truncates) {
                st = cb.set_allocation_and_eof(v->app_word, f, h.get(), c.allocation_size, 0);
            } else if (c.allocation_size != 0) {
                st = cb.set_allocation_and_eof(v->app_word, f, h.get(), c.allocation_size, -1);
            }
        }
        // Each step runs only while st is still zero, so the first failure skips the remaining
        // callbacks and its status is the one returned.
        if (st == 0 && c.version >= 2 && c.security_bytes && cb.set_security && !has_kernel) {
            const auto* sd = at<const uint8_t>(c.security);
            st = cb.set_security(v->app_word, f, h.get(), security_information(sd, c.security_bytes), sd,
                                 c.security_bytes);
        }
        // FILE_ATTRIBUTE_NORMAL (0x80) is valid only on its own. A request of 0 becomes 0x80,
        // while 0xA0 loses the normal bit and becomes 0x20.
        if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
        if (attributes != FILE_ATTRIBUTE_NORMAL) attributes &= ~FILE_ATTRIBUTE_NORMAL;
        f->attributes = attributes;
        if (st == 0 && truncates && !has_kernel && cb.set_file_attributes) {
            int64_t now = kvfs_now_filetime();
            // The time arguments run creation, last access, last write, change. Truncating
            // refreshes access and write, and the null pointers stand for the two times that are
            // not given.
            st = cb.set_file_attributes(v->app_word, f, h.get(), nullptr, &now, &now, nullptr, attributes);
        }
        if (st != 0) {  // undo: close the handle again, deleting a file this request created
            int32_t open_count;
            {
                std::lock_guard l(f->lock);
                open_count = f->open_count;
            }
            // The last argument asks for deletion, which is wanted only for FILE_CREATE. A file
            // that was merely opened or overwritten must survive a failed follow-up step.
            if (cb.close_file) cb.close_file(v->app_word, f, h.get(), open_count, disposition == FILE_CREATE);
            bool last;
            {
                std::lock_guard l(f->lock);
                --f->uncleaned;
                // Last use is decided under f->lock, but the erase and the free come after it is
                // released, because the lock is a member of the object being freed.
                last = --f->open_count == 0;
            }
            if (new_file || last) {
                std::lock_guard lock(v->mutex);
                v->files.erase(f);
            }
            if (new_file || last) free_file(f);
            return st;
        }
    }
    if (has_kernel &&
        !(f->driver_word & 0xEEEEE0)) {  // the driver serves this open by the kernel handle alone
        // This open gets no contexts in the reply, so no close request will come for it. Its
        // counts are therefore taken back here, the file is freed if no other open uses it, and
        // the handle goes with its unique_ptr on return.
        bool last;
        {
            std::lock_guard l(f->lock);
            --f->uncleaned;
            last = --f->open_count == 0;
        }
        if (last) {
            std::lock_guard lock(v->mutex);
            v->files.erase(f);
        }
        if (last) free_file(f);
        fr.request->create_reply.file_context = 0;
        fr.request->create_reply.handle_context = 0;
        fr.request->create_reply.kernel_handle = kernel;
        fr.request->create_reply.kernel_handle_flags = KERNEL_HANDLE_FLAG;
        return 0;
    }
    kvfs_handle_context* hp = h.release();
    {
        // The volume mutex is taken before the file lock, the same order as in unlink_handle and
        // kvfs_pool_ended. Taking them the other way round could deadlock. Inserting a file that
        // is already registered changes nothing.
        std::lock_guard lock(v->mutex);
        v->files.insert(f);
        v->handles.insert(hp);
        std::lock_guard l(f->lock);
        f->handles.push_back(hp);
    }
    CreateReply& out = fr.request->create_reply;
    // The pointers themselves go to the driver as opaque values. Later requests bring them back,
    // and contexts() accepts them only while they are still in the volume's sets, so the insertion
    // above has to come first.
    out.file_context = reinterpret_cast<uint64_t>(f);
    out.handle_context = reinterpret_cast<uint64_t>(hp);
    out.kernel_handle = has_kernel ? kernel : 0;
    out.kernel_handle_flags = has_kernel ? KERNEL_HANDLE_FLAG : 0;
    return 0;
}

// ------------------------------------------------------------------------- close (2/2)

// Unlinks and frees a handle; the file goes with its last handle. Returns the file's open count before.
void unlink_handle(kvfs_volume_context* v, kvfs_file_context* f, kvfs_handle_context* h) {
    bool last;
    {
        // Handle, count and file are removed under both locks in one step, so contexts() cannot
        // find a file whose last handle is gone. Freeing waits until both locks are released,
        // since f->lock lives inside the file.
        std::lock_guard lock(v->mutex);
        v->handles.erase(h);
        std::lock_guard l(f->lock);
        std::erase(f->handles, h);
        last = --f->open_count <= 0;
        if (last) v->files.erase(f);
    }
    free_handle(h);
    if (last) free_file(f);
}

// The callback gets the open count with this handle still included, so 1 means the last close. The
// handle is unlinked and freed whatever status the callback returns; neither f nor h may be used
// by the caller afterwards.
uint32_t close_handle_of(kvfs_volume_context* v, kvfs_file_context* f, kvfs_handle_context* h,
                         bool do_delete) {
    int32_t open_count;
    {
        std::lock_guard l(f->lock);
        open_count = f->open_count;
    }
    PublishHandle publish(h);
    uint32_t st =
        v->callbacks.close_file ? v->callbacks.close_file(v->app_word, f, h, open_count, do_delete) : 0;
    unlink_handle(v, f, h);
    return st;
}

// Applies the pending size, attribute and time updates, then closes. The statuses of those updates
// are dropped, and the driver gets only the status of close_file. With CLOSE_DELETE the updates
// are skipped, because the file is about to go.
uint32_t handle_close(kvfs_volume_context* v, const kvfs_request_frame& fr) {
    CloseRequest& c = fr.request->close;
    kvfs_file_context* f;
    kvfs_handle_context* h;
    if (uint32_t st = contexts(v, c.file_context, c.handle_context, &f, &h)) return st;
    // contexts() reports success when both values are zero, so the null check is needed before the
    // handle is used.
    if (!f || !h) return ERROR_INVALID_HANDLE;
    const bool do_delete = c.flags & CLOSE_DELETE;
    const kvfs_callback_table& cb = v->callbacks;
    if (!do_delete) {
        PublishHandle publish(h);
        // An allocation size of -1 means there is none to apply. The -1 passed as the second size
        // is the end of file, which a close does not set.
        if (c.allocation_size != -1 && cb.set_allocation_and_eof)
            cb.set_allocation_and_eof(v->app_word, f, h, c.allocation_size, -1);
        bool archive_changed = false;
        uint32_t attributes = f->attributes;
        // A modified file gains the archive bit, and the normal bit must go because it cannot be
        // combined with others: 0x80 becomes 0x20. If the bit is already set, nothing is changed
        // or reported.
        if ((c.flags & CLOSE_MODIFIED) && !(attributes & FILE_ATTRIBUTE_ARCHIVE)) {
            attributes = (attributes | FILE_ATTRIBUTE_ARCHIVE) & ~FILE_ATTRIBUTE_NORMAL;
            f->attributes = attributes;
            archive_changed = true;
        }
        bool times = c.flags & (CLOSE_WRITE_TIME | CLOSE_ACCESS_TIME);
        if ((times || archive_changed) && cb.set_file_attributes) {
            CloseTimes t{};
            // Times come from the request only if its version carries them and the record fits;
            // otherwise both are set to the current time. The flags then decide which pointers are
            // passed, so an archive change alone goes out with four null times.
            if (c.version != 0 && c.times && fr.fits(c.times, sizeof t)) {
                std::memcpy(&t, at<const void>(c.times), sizeof t);
            } else {
                t.last_access = t.last_write = kvfs_now_filetime();
            }
            cb.set_file_attributes(
                v->app_word, f, h, nullptr, (c.flags & CLOSE_ACCESS_TIME) ? &t.last_access : nullptr,
                (c.flags & CLOSE_WRITE_TIME) ? &t.last_write : nullptr, nullptr, attributes);
        }
    }
    return close_handle_of(v, f, h, do_delete);
}

// ------------------------------------------------------------------------- volume requests

uint32_t handle_volume_size(kvfs_volume_context* v, const kvfs_request_frame& fr) {
    VolumeSizeRequest& r = fr.request->volume_size;
    // Another sub type is answered with success and leaves the record as it came.
    if (r.sub_type != SUB_VOLUME) return 0;
    if (!v->callbacks.volume_size) return ERROR_INVALID_FUNCTION;
    int64_t total = 0, free = 0;
    uint32_t st = v->callbacks.volume_size(v->app_word, &total, &free);
    if (st) return st;
    // Keeps the pair consistent: at least 16 total sectors, and no more free than total. A
    // callback reporting total 0 and free 100 is answered as 16 and 16.
    total = std::max<int64_t>(total, 16);
    free = std::min(free, total);
    r.total_sectors = total;
    r.free_sectors = free;
    return 0;
}

uint32_t handle_volume_info(kvfs_volume_context* v, const kvfs_request_frame& fr) {
    VolumeInfoRequest& r = fr.request->volume_info;
    const kvfs_callback_table& cb = v->callbacks;
    if (r.want_label && r.label && fr.fits(r.label, 64) && cb.get_volume_label) {
        uint32_t bytes = 0;
        cb.get_volume_label(v->app_word, at<char16_t>(r.label), 64, &bytes);
        // The buffer holds 64 bytes, or 32 UTF-16 units. The reported length is capped to that and
        // rounded down to whole units, so 65 becomes 64 and 7 becomes 6. The callback's own status
        // is not looked at.
        r.label_bytes = std::min<uint32_t>(bytes, 64) & ~1u;
    }
    uint32_t id = 0;
    if (cb.volume_id) cb.volume_id(v->app_word, &id);
    r.volume_id = id;
    return 0;  // always succeeds
}

uint32_t handle_set_label(kvfs_volume_context* v, const kvfs_request_frame& fr) {
    NameRequest& r = fr.request->name;
    std::u16string label;
    // Only the low 16 bits of the count are used. A count of zero passes counted_name, so an empty
    // label reaches the callback.
    if (uint32_t st = counted_name(fr, v, r.name, r.name_bytes & 0xFFFF, &label)) return st;
    if (!v->callbacks.set_volume_label) return ERROR_INVALID_FUNCTION;
    return v->callbacks.set_volume_label(v->app_word, label.c_str(), static_cast<uint32_t>(label.size()));
}

// ------------------------------------------------------------------------- read and write

uint32_t handle_read(kvfs_volume_context* v, const kvfs_request_frame& fr) {
    ReadRequest& r = fr.request->read;
    // Cleared before the checks so that an early error reports zero bytes. The handle is optional
    // for reads, so h, and with it the published handle, may be null.
    r.bytes_read = 0;
    if (!r.file_context) return ERROR_FILE_INVALID;
    kvfs_file_context* f;
    kvfs_handle_context* h;
    if (uint32_t st = contexts(v, r.file_context, r.handle_context, &f, &h, false)) return st;
    if (r.position < 0) return ERROR_INVALID_PARAMETER;
    if (r.length && (!r.buffer || !fr.fits(r.buffer, r.length))) return ERROR_INVALID_PARAMETER;
    if (!v->callbacks.read) return ERROR_INVALID_FUNCTION;
    PublishHandle publish(h);
    // Loaded once per request: a chunk size changed through handle_fs_control takes effect with
    // the next read. Zero or less means no splitting.
    int32_t limit = v->read_chunk.load();
    uint32_t remaining = r.length, total = 0;
    int64_t position = r.position;
    uint32_t st = 0;
    while (remaining > 0) {
        // With length 10000 and limit 4096 the callback is asked for 4096, 4096 and 1808 bytes,
        // each at the advanced position and buffer offset.
        uint32_t chunk = limit > 0 ? std::min<uint32_t>(remaining, static_cast<uint32_t>(limit)) : remaining;
        uint32_t got = 0;
        st = v->callbacks.read(v->app_word, f, h, position, at<uint8_t>(r.buffer) + total, chunk, &got);
        if (st) break;
        if (got > chunk) {  // a callback that claims more than it was given
            st = ERROR_GEN_FAILURE;
            break;
        }
        // The bytes of a short chunk are added before the failure below, so bytes_read tells how
        // much did arrive even when the status is an error.
        total += got;
        position += got;
        remaining -= got;
        if (got < chunk) {  // the driver sends no read past the end: fewer bytes mean the data is not there
            st = ERROR_GEN_FAILURE;
            break;
        }
        keep_alive(v->timeout_ms);
        if (remaining > 0 && v->timeout_ms != 0) keep_alive(v->timeout_ms);
    }
    r.bytes_read = total;
    return st;
}

uint32_t handle_write(kvfs_volume_context* v, const kvfs_request_frame& fr) {
    WriteRequest& r = fr.request->write;
    uint64_t file_value = r.file_context;
    r.bytes_written = 0;
    if (!file_value) return ERROR_FILE_INVALID;
    kvfs_file_context* f;
    kvfs_handle_context* h;
    if (uint32_t st = contexts(v, file_value, r.handle_context, &f, &h, false)) return st;
    // The request holds an unsigned position while the callback takes a signed one, so larger
    // values are refused before the cast could turn them negative.
    if (r.position > static_cast<uint64_t>(INT64_MAX)) return ERROR_INVALID_PARAMETER;
    if (r.length && (!r.buffer || !fr.fits(r.buffer, r.length))) return ERROR_INVALID_PARAMETER;
    if (!v->callbacks.write) return ERROR_INVALID_FUNCTION;
    PublishHandle publish(h);
    int32_t limit = v->write_chunk.load();
    uint32_t remaining = r.length, total = 0;
    int64_t position = static_cast<int64_t>(r.position);
    uint32_t st = 0;
    while (remaining > 0) {
        // Extends the timeout between chunks, before each one but the first. A write that fits in
        // one chunk sends no keep-alive.
        if (total > 0 && v->timeout_ms != 0) keep_alive(v->timeout_ms);
        uint32_t chunk = limit > 0 ? std::min<uint32_t>(remaining, static_cast<uint32_t>(limit)) : remaining;
        uint32_t done = 0;
        st = v->callbacks.write(v->app_word, f, h, position, at<const uint8_t>(r.buffer) + total, chunk,
                                &done);
        if (st) break;
        // Capped at the chunk, so a callback claiming more than it was given cannot inflate
        // bytes_written. Any mismatch, short or long, then ends the request with an error.
        total += std::min(done, chunk);
        if (done != chunk) {  // a short write loses data: fail, reporting what was written
            st = ERROR_GEN_FAILURE;
            break;
        }
        position += done;
        remaining -= done;
    }
    r.bytes_written = total;
    return st;
}

// ------------------------------------------------------------------------- information about a name (8)

uint32_t handle_query_info(kvfs_volume_context* v, const kvfs_request_frame& fr) {
    // Serves two questions: a name of "*" asks whether a directory is empty, and any other name
    // asks for the information record and, on request, the short and long names.
    InfoRequest& r = fr.request->info;
    const kvfs_callback_table& cb = v->callbacks;
    std::u16string name, dir;
    if (uint32_t st = counted_name(fr, v, r.name, r.name_bytes, &name)) return st;
    if (name == u"*") {  // is the directory empty?
        kvfs_file_context* f;
        kvfs_handle_context* h;
        if (!r.directory_context) return ERROR_INVALID_HANDLE;
        if (uint32_t st = contexts(v, r.directory_context, r.handle_context, &f, &h, false)) return st;
        if (!cb.directory_empty) return ERROR_INVALID_FUNCTION;
        PublishHandle publish(h);
        uint32_t st = cb.directory_empty(v->app_word, f, h);
        // The question is put as a search, so "yes, it is empty" is answered with
        // ERROR_FILE_NOT_FOUND. Other statuses from the callback pass through unchanged.
        return st == 0 ? ERROR_FILE_NOT_FOUND : st;
    }
    if (uint32_t st = counted_name(fr, v, r.directory, r.directory_bytes, &dir)) return st;
    std::u16string path = dir;
    // A separator goes in unless the directory already ends with one or the name starts with a
    // colon, as a stream name does. "\a" and "b" give "\a\b", "\" and "b" give "\b", and "\a" and
    // ":s" give "\a:s".
    if (!(!dir.empty() && dir.back() == u'\\') && !(!name.empty() && name[0] == u':')) path += u'\\';
    path += name;
    // Both parts were within the limit alone, but the joined path can exceed it, so it is measured
    // again in bytes.
    if (path.size() * 2 > v->max_path_bytes) return ERROR_FILENAME_EXCED_RANGE;
    if (!r.output || !fr.fits(r.output, sizeof(FileInfoRecord))) return ERROR_INVALID_PARAMETER;
    const bool want_short = r.flags & 0x1;
    kvfs_name_out short_name{nullptr, 24, 0};
    kvfs_name_out long_name{nullptr, v->max_name_bytes, 0};
    // The field that holds the long name's address depends on the flags: with a short name wanted,
    // buffer96 is the short name's and the long name moves to buffer112. The reply lengths at the
    // end follow the same split.
    uint64_t long_buffer = want_short ? r.buffer112 : r.buffer96;
    if (want_short) {
        if (!r.buffer96 || !fr.fits(r.buffer96, 24)) return ERROR_INVALID_PARAMETER;
        short_name.buffer = at<char16_t>(r.buffer96);
    }
    if (r.flags & 0x2) {
        if (!long_buffer || !fr.fits(long_buffer, v->max_name_bytes)) return ERROR_INVALID_PARAMETER;
        long_name.buffer = at<char16_t>(long_buffer);
    }
    if (!cb.get_file_info) return ERROR_INVALID_FUNCTION;
    // The record is filled locally and copied out only after the callback has succeeded and its
    // name lengths have been checked, so a failed query leaves the driver's output record
    // untouched.
    FileInfoRecord info{};
    info.link_count = 1;
    uint32_t st =
        cb.get_file_info(v->app_word, path.c_str(), static_cast<uint32_t>(path.size()), &info,
                         want_short ? &short_name : nullptr, (r.flags & 0x2) ? &long_name : nullptr);
    if (st) return st;
    // The lengths are what the callback claims. They are checked against the capacities, 24 bytes
    // for the short name and max_name_bytes for the long one, before being reported to the driver.
    if (short_name.bytes > 24 || long_name.bytes > v->max_name_bytes) return ERROR_INVALID_DATA;
    std::memcpy(at<void>(r.output), &info, sizeof info);
    r.name_lengths[0] = static_cast<uint16_t>(short_name.bytes);
    r.name_lengths[1] = static_cast<uint16_t>(long_name.bytes);
    if (want_short) {
        r.length92 = short_name.bytes;
        r.length108 = long_name.bytes;
    } else {
        r.length92 = long_name.bytes;
    }
    return 0;
}

// ------------------------------------------------------------------------- per-file requests

uint32_t handle_set_attributes(kvfs_volume_context* v, const kvfs_request_frame& fr) {
    SetAttributesRequest& r = fr.request->set_attributes;
    auto [f, h, status] = file_request(v, r.file_context, r.handle_context);
    if (status) return status;
    if (!r.info || !fr.fits(r.info, sizeof(BasicInfo))) return ERROR_INVALID_PARAMETER;
    BasicInfo info;
    std::memcpy(&info, at<const void>(r.info), sizeof info);
    // Times of 0 and -1 mean "leave alone" and become null. The parameter is a reference so that
    // the returned pointer refers to the field in info, which outlives the callback; by value it
    // would dangle.
    auto given = [](const int64_t& t) { return t != 0 && t != -1 ? &t : nullptr; };
    const int64_t* creation = given(info.creation_time);
    const int64_t* access = given(info.last_access_time);
    const int64_t* write = given(info.last_write_time);
    const int64_t* change = given(info.change_time);
    // Attributes equal to the remembered ones are passed as 0, meaning no change. If no time is
    // given either, the request succeeds without a callback, even where none is installed.
    uint32_t attributes = info.attributes != 0 && info.attributes != f->attributes ? info.attributes : 0;
    uint32_t st = 0;
    if (creation || access || write || change || attributes) {
        if (!v->callbacks.set_file_attributes) return ERROR_INVALID_FUNCTION;
        PublishHandle publish(h);
        st = v->callbacks.set_file_attributes(v->app_word, f, h, creation, access, write, change, attributes);
    }
    // The remembered attributes follow only a successful change, because handle_close and the
    // comparison above rely on them matching what was stored.
    if (st == 0 && info.attributes != 0) f->attributes = info.attributes;
    return st;
}

uint32_t handle_set_size(kvfs_volume_context* v, const kvfs_request_frame& fr) {
    SetSizeRequest& r = fr.request->set_size;
    auto [f, h, status] = file_request(v, r.file_context, r.handle_context);
    if (status) return status;
    // -1 is the one negative value let through, for a size that is not being set. Both values go
    // to the callback in a single call.
    if (r.allocation_size < -1 || r.end_of_file < -1) return ERROR_INVALID_PARAMETER;
    if (!v->callbacks.set_allocation_and_eof) return ERROR_INVALID_FUNCTION;
    PublishHandle publish(h);
    return v->callbacks.set_allocation_and_eof(v->app_word, f, h, r.allocation_size, r.end_of_file);
}

uint32_t handle_rename(kvfs_volume_context* v, const kvfs_request_frame& fr) {
    NameRequest& r = fr.request->name;
    auto [f, h, status] = file_request(v, r.file_context, r.handle_context);
    if (status) return status;
    std::u16string name;
    if (uint32_t st = terminated_name(fr, v, r.name, r.name_bytes, &name)) return st;
    if (!v->callbacks.rename_or_move) return ERROR_INVALID_FUNCTION;
    PublishHandle publish(h);
    return v->callbacks.rename_or_move(v->app_word, f, h, name.c_str(), static_cast<uint32_t>(name.size()));
}

uint32_t handle_can_delete(kvfs_volume_context* v, const kvfs_request_frame& fr) {
    RequestCommon& r = fr.request->common;
    auto [f, h, status] = file_request(v, r.file_context, r.handle_context);
    if (status) return status;
    if (!v->callbacks.can_file_be_deleted) return ERROR_INVALID_FUNCTION;
    PublishHandle publish(h);
    return v->callbacks.can_file_be_deleted(v->app_word, f, h);
}

uint32_t handle_cleanup(kvfs_volume_context* v, const kvfs_request_frame& fr) {
    RequestCommon& r = fr.request->common;
    if (r.sub_type != SUB_FILE) return ERROR_INVALID_FUNCTION;  // the volume-level slot is never filled
    kvfs_file_context* f;
    kvfs_handle_context* h;
    if (uint32_t st = contexts(v, r.file_context, r.handle_context, &f, &h)) return st;
    if (!f || !h) return ERROR_INVALID_HANDLE;
    int32_t uncleaned;
    {
        std::lock_guard l(f->lock);
        // The callback sees the number of handles not yet cleaned up, this one included, so 1
        // marks the last cleanup. The lock is dropped during the callback and taken again for the
        // decrement.
        uncleaned = f->uncleaned;
    }
    uint32_t st = 0;
    if (v->callbacks.cleanup) {
        PublishHandle publish(h);
        st = v->callbacks.cleanup(v->app_word, f, h, uncleaned);
    }
    std::lock_guard l(f->lock);
    // Counted down even when the callback failed, and kept from going below zero. The handle stays
    // registered: cleanup comes ahead of close, which does the freeing.
    if (f->uncleaned > 0) --f->uncleaned;
    return st;
}

// ------------------------------------------------------------------------- optional requests

uint32_t handle_security(kvfs_volume_context* v, const kvfs_request_frame& fr) {
    Request& r = *fr.request;
    uint64_t file_value = r.common.file_context;
    uint32_t information;
    uint64_t handle_value;
    // These two fields are read from fixed offsets in the raw request bytes, the information bits
    // at 16 and the handle at 24. The reply to a too-small buffer uses offset 20 in the same way.
    std::memcpy(&information, r.bytes + 16, 4);
    std::memcpy(&handle_value, r.bytes + 24, 8);
    kvfs_file_context* f;
    kvfs_handle_context* h;
    if (uint32_t st = contexts(v, file_value, handle_value, &f, &h, false)) return st;
    uint32_t length = r.buffer.buffer_bytes;
    if (length && (!r.buffer.buffer || !fr.fits(r.buffer.buffer, length))) return ERROR_INVALID_PARAMETER;
    PublishHandle publish(h);
    if (r.common.type == REQ_SET_SECURITY) {
        if (!v->callbacks.set_security) return ERROR_INVALID_FUNCTION;
        return v->callbacks.set_security(v->app_word, f, h, information, at<const void>(r.buffer.buffer),
                                         length);
    }
    if (!v->callbacks.get_security) return ERROR_INVALID_FUNCTION;
    uint32_t needed = 0;
    uint32_t st =
        v->callbacks.get_security(v->app_word, f, h, information, at<void>(r.buffer.buffer), length, &needed);
    // Both "buffer too small" statuses are folded into ERROR_MORE_DATA, with the required size
    // stored in the request so that the query can be repeated with a larger buffer.
    if (st == ERROR_INSUFFICIENT_BUFFER || st == ERROR_MORE_DATA) {
        std::memcpy(r.bytes + 20, &needed, 4);
        return ERROR_MORE_DATA;
    }
    // The reported size is capped at the buffer the driver gave: with length 100 and needed 120, a
    // successful callback is still answered with 100.
    if (st == 0) r.buffer.buffer_bytes = std::min(needed, length);
    return st;
}

uint32_t handle_fs_control(kvfs_volume_context* v, const kvfs_request_frame& fr) {
    FsControlRequest& r = fr.request->fs_control;
    // The two chunk-size codes are handled here for the whole volume, without a context lookup,
    // and do not reach the fs_control callback.
    if (r.control_code == FSCTL_SET_READ_CHUNK || r.control_code == FSCTL_SET_WRITE_CHUNK) {
        if (r.input_bytes < 4 || !r.input || !fr.fits(r.input, 4)) return ERROR_INVALID_PARAMETER;
        uint32_t value;
        std::memcpy(&value, at<const void>(r.input), 4);
        // 0 and values above INT32_MAX become -1, which the read and write loops take as "no
        // limit". A value of 65536 is stored as it is.
        int32_t limit = value == 0 || value > INT32_MAX ? -1 : static_cast<int32_t>(value);
        (r.control_code == FSCTL_SET_READ_CHUNK ? v->read_chunk : v->write_chunk).store(limit);
        r.output_bytes = 0;
        return 0;
    }
    kvfs_file_context* f;
    kvfs_handle_context* h;
    if (uint32_t st = contexts(v, r.file_context, r.handle_context, &f, &h, false)) return st;
    if (r.input_bytes && (!r.input || !fr.fits(r.input, r.input_bytes))) return ERROR_INVALID_PARAMETER;
    if (r.output_bytes && (!r.output || !fr.fits(r.output, r.output_bytes))) return ERROR_INVALID_PARAMETER;
    if (!v->callbacks.fs_control) return ERROR_INVALID_FUNCTION;
    PublishHandle publish(h);
    uint32_t returned = 0;
    uint32_t st = v->callbacks.fs_control(v->app_word, f, h, fr.request, &returned);
    // ERROR_MORE_DATA still carries partial output, so it goes on to the size check and sets
    // output_bytes like a success. Other errors leave the field alone.
    if (st != 0 && st != ERROR_MORE_DATA) return st;
    if (returned > r.output_bytes) return ERROR_GEN_FAILURE;
    r.output_bytes = returned;
    return st;
}

uint32_t handle_optional(kvfs_volume_context* v, const kvfs_request_frame& fr, kvfs_optional_callback cb) {
    if (!cb) return ERROR_INVALID_FUNCTION;
    kvfs_file_context* f;
    kvfs_handle_context* h;
    RequestCommon& r = fr.request->common;
    // REQ_OPTIONAL_20 is looked up by file alone: its handle field is not read, and its callback
    // gets a null handle. For the other types a handle is optional but must be valid when present.
    if (uint32_t st =
            contexts(v, r.file_context, r.type == REQ_OPTIONAL_20 ? 0 : r.handle_context, &f, &h, false))
        return st;
    uint32_t result = 0;
    return cb(v->app_word, f, h, fr.request, &result);
}

}  // namespace

// ============================================================================ public

bool kvfs_request_frame::fits(uint64_t address, uint64_t bytes) const {
    // Bounds a range that starts inside the exchange page. Comparing with end - address avoids the
    // wrap that address + bytes could suffer. For a page at 0x1000 of size 0x1000, address 0x1FF0
    // leaves room for 16 bytes.
    auto begin = reinterpret_cast<uint64_t>(page), end = begin + page_size;
    if (!page || address < begin || address >= end) return true;
    return bytes <= end - address;
}

int64_t kvfs_now_filetime() {
    using namespace std::chrono;
    // 100 ns units since 1601-01-01.
    constexpr int64_t kEpochDifference = 116444736000000000LL;
    auto t = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    // Nanoseconds are divided into 100 ns units before the shift of epoch: one second after the
    // start of 1970 gives 10,000,000 plus the constant.
    return t / 100 + kEpochDifference;
}

kvfs_file_context* kvfs_lookup_file(kvfs_volume_context* v, uint64_t value) {
    std::lock_guard lock(v->mutex);
    // The value is only compared with the set's members, not dereferenced, so a stale or made-up
    // value gives null.
    auto* f = reinterpret_cast<kvfs_file_context*>(value);
    return v->files.count(f) ? f : nullptr;
}

kvfs_handle_context* kvfs_lookup_handle(kvfs_volume_context* v, uint64_t value) {
    std::lock_guard lock(v->mutex);
    auto* h = reinterpret_cast<kvfs_handle_context*>(value);
    return v->handles.count(h) ? h : nullptr;
}

// Valid only on the thread serving the request and only while a handler has the handle published;
// at other times it returns null.
kvfs_handle_context* kvfs_current_handle() { return t_handle; }

bool kvfs_set_listing_handler(uint16_t type, kvfs_listing_handler handler) {
    // The listed types are the ones for which kvfs_dispatch consults the table. The check also
    // keeps an arbitrary type from indexing past the end of g_listing.
    if (type != REQ_LIST_DIRECTORY && type != REQ_LIST_STREAMS && type != REQ_LIST_HARD_LINKS &&
        type != REQ_QUOTA_QUERY && type != REQ_QUOTA_SET)
        return false;
    g_listing[type] = handler;
    return true;
}

// Runs on a pool worker and returns the status that answers the request. Handlers write their
// reply into the same request record they read from.
uint32_t kvfs_dispatch(kvfs_worker_pool* pool, kvfs_volume_context* v, ExchangeRecord* exchange) {
    if (!v || v->signature != kVolumeSignature || !exchange) return ERROR_INVALID_PARAMETER;
    v->pool.store(pool);
    // Worker threads are reused, so an error left by the previous request is cleared before the
    // callbacks run.
    set_last_error(0);
    kvfs_request_frame fr{&exchange->request, reinterpret_cast<const uint8_t*>(exchange->buffer),
                          exchange->buffer_size};
    const uint16_t type = exchange->request.common.type;
    const uint16_t sub = exchange->request.common.sub_type;
    const kvfs_callback_table& cb = v->callbacks;
    switch (type) {
        case REQ_CREATE:
            return sub == SUB_FILE ? handle_create(v, fr) : ERROR_INVALID_FUNCTION;
        case REQ_CLOSE:
            return sub == SUB_FILE ? handle_close(v, fr) : ERROR_INVALID_FUNCTION;
        case REQ_VOLUME_SIZE:
            return handle_volume_size(v, fr);
        case REQ_VOLUME_INFO:
            return handle_volume_info(v, fr);
        case REQ_READ:
            return handle_read(v, fr);
        case REQ_WRITE:
            return handle_write(v, fr);
        case REQ_QUERY_INFO:
            return handle_query_info(v, fr);
        case REQ_SET_ATTRIBUTES:
            return handle_set_attributes(v, fr);
        case REQ_SET_SIZE:
            return handle_set_size(v, fr);
        case REQ_RENAME:
            return handle_rename(v, fr);
        case REQ_CAN_DELETE:
            return handle_can_delete(v, fr);
        case REQ_SET_LABEL:
            return handle_set_label(v, fr);
        case REQ_CLEANUP:
            return handle_cleanup(v, fr);
        case REQ_GET_SECURITY:
        case REQ_SET_SECURITY:
            return handle_security(v, fr);
        case REQ_FS_CONTROL:
            return handle_fs_control(v, fr);
        case REQ_OPTIONAL_17:
            return handle_optional(v, fr, cb.optional_17);
        case REQ_OPTIONAL_18:
            return handle_optional(v, fr, cb.optional_18);
        case REQ_OPTIONAL_20:
            return handle_optional(v, fr, cb.optional_20);
        case REQ_OPTIONAL_22:
            return handle_optional(v, fr, cb.optional_22);
        case REQ_OPTIONAL_26:
            return handle_optional(v, fr, cb.optional_26);
        case REQ_OPTIONAL_27:
            return handle_optional(v, fr, cb.optional_27);
        case REQ_LIST_DIRECTORY:
        case REQ_LIST_STREAMS:
        case REQ_LIST_HARD_LINKS:
        case REQ_QUOTA_QUERY:
        case REQ_QUOTA_SET: {
            kvfs_listing_handler handler = g_listing[type];
            return handler ? handler(v, fr) : ERROR_INVALID_FUNCTION;
        }
        default:
            return ERROR_INVALID_FUNCTION;  // not a request type of this protocol
    }
}

kvfs_volume_context* kvfs_volume_create(const kvfs_callback_table& callbacks) {
    auto* v = new (std::nothrow) kvfs_volume_context;
    if (!v) {
        set_last_error(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    v->callbacks = callbacks;
    // A table value of 0 stands for "not set" and is stored as -1. Later changes go to these two
    // atomics, not to the copied table.
    v->read_chunk.store(callbacks.read_chunk == 0 ? -1 : callbacks.read_chunk);
    v->write_chunk.store(callbacks.write_chunk == 0 ? -1 : callbacks.write_chunk);
    return v;
}

void kvfs_volume_add_ref(kvfs_volume_context* v) { v->refs.fetch_add(1); }

void kvfs_volume_release(kvfs_volume_context* v) {
    // fetch_sub returns the count before the decrement, so only the caller that sees 1 goes on to
    // tear down. The storage_closed callback comes first, since it needs the application word from
    // the volume that is then deleted.
    if (v->refs.fetch_sub(1) != 1) return;
    if (v->storage_opened && v->callbacks.storage_closed) v->callbacks.storage_closed(v->app_word);
    kvfs_pool_free(v->owned_pool);
    delete v;
}

// Each pass picks one file and its first handle under the locks, then releases them, because
// close_handle_of locks again and runs a callback. Every pass removes a handle or a file, so the
// loop ends when the set is empty.
void kvfs_pool_ended(kvfs_worker_pool* pool, kvfs_volume_context* v) {
    // Close every handle still open, as a close without updates and without delete.
    for (;;) {
        kvfs_file_context* f = nullptr;
        kvfs_handle_context* h = nullptr;
        {
            std::lock_guard lock(v->mutex);
            if (v->files.empty()) break;
            f = *v->files.begin();
            std::lock_guard l(f->lock);
            if (!f->handles.empty()) h = f->handles.front();
        }
        if (h) {
            close_handle_of(v, f, h, false);
        } else {  // a file without handles (cannot normally happen): drop it
            {
                std::lock_guard lock(v->mutex);
                v->files.erase(f);
            }
            free_file(f);
        }
    }
    {
        // These handles belong to the volume and were not reached through a file's list above.
        // They are taken out of the live set before being freed and get no close callback.
        std::lock_guard lock(v->mutex);
        for (auto* h : v->volume_handles) {
            v->handles.erase(h);
            free_handle(h);
        }
        v->volume_handles.clear();
    }
    kvfs_pool_stop(pool);
    // Drops a reference, which may be the last and then frees the volume and its owned pool. It
    // has to stay the final step: neither v nor pool may be touched after it.
    kvfs_volume_release(v);
}

}  // namespace kvfs
