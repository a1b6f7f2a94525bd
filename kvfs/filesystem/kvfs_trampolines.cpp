// The trampolines of the callback record (see kvfs_trampolines.h) and the info objects' own operations.
// The per-file KvFsFileInfoImpl lives in the file context's application slot, the per-handle
// KvFsHandleInfoImpl in the handle context's. The driver library delivers open, close and rename of one
// file one at a time, so a file info's open count and handle list need no lock of their own.
#include "kvfs/filesystem/kvfs_trampolines.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "kvfs/umode/kvfsapi/kvfsapi.h"
#include "platform/win_error.h"

namespace kvfs {

using namespace orvo::win;

// ------------------------------------------------------------------------- info objects

uint32_t KvFsFileInfoImpl::CopyFileName(char16_t* buffer) const {
    // Returns the length in characters without the terminator, while the copy includes it, so a
    // buffer needs room for one more: "\a" returns 2 and writes 3. A null buffer asks for the
    // length alone.
    std::lock_guard lock(names_mutex_);
    const std::u16string& name = names_.back();
    if (buffer) std::copy(name.c_str(), name.c_str() + name.size() + 1, buffer);
    return static_cast<uint32_t>(name.size());
}

const char16_t* KvFsFileInfoImpl::GetFileName() const {
    std::lock_guard lock(names_mutex_);
    return names_.back().c_str();
}

void KvFsFileInfoImpl::SetFileName(std::u16string_view name) {
    std::lock_guard lock(names_mutex_);
    // A new name is appended instead of written over the old one, so the last element is the
    // current name and the earlier ones stay stored. Setting the current name again adds nothing.
    if (names_.back() != name) names_.emplace_back(name);
}

std::u16string KvFsFileInfoImpl::CurrentName() const {
    std::lock_guard lock(names_mutex_);
    return names_.back();
}

bool KvFsHandleInfoImpl::CopyProcessName(char16_t* name, uint32_t* bytes) const {
    return kvfs_copy_request_process_name(RequestProcessId(), name, bytes) != 0;
}

uint32_t KvFsHandleInfoImpl::RequestProcessId() const {
    // Without a request handle the result is 0 and the error is ERROR_INVALID_FUNCTION, so a
    // caller has to treat 0 as a failure. RequestThreadId does the same with the second id.
    if (!request_handle_) return fail(ERROR_INVALID_FUNCTION), 0;
    return request_handle_->ids[0];
}

uint32_t KvFsHandleInfoImpl::RequestThreadId() const {
    if (!request_handle_) return fail(ERROR_INVALID_FUNCTION), 0;
    return request_handle_->ids[1];
}

uint64_t KvFsHandleInfoImpl::RequestToken() const {
    uint64_t token = 0;
    return kvfs_query_request_token(&token) ? token : 0;
}

namespace {

KvfsFileSystem* fs_of(void* app) { return static_cast<KvfsFileSystem*>(app); }
KvFsFileInfoImpl* file_of(kvfs_file_context* f) {
    return f ? static_cast<KvFsFileInfoImpl*>(f->app_slot) : nullptr;
}
KvFsHandleInfoImpl* handle_of(kvfs_handle_context* h) {
    return h ? static_cast<KvFsHandleInfoImpl*>(h->app_slot) : nullptr;
}

// Runs a handler: an EKVFSError gives its code, anything else ERROR_INTERNAL_ERROR.
template <class F>
uint32_t guarded(F&& f) {
    // A handler reports failure by throwing; a normal return counts as 0. Answers such as "not
    // found" therefore travel through its out parameters and are turned into a status by the
    // trampoline.
    try {
        f();
        return 0;
    } catch (const EKVFSError& e) {
        return static_cast<uint32_t>(e.Code());
    } catch (...) {
        return ERROR_INTERNAL_ERROR;
    }
}

// An empty slot counts as closed, so after a false result file_of(f) and handle_of(h) can be used
// without a null test. A rename also sets the closed flag, and it stays set when the handle can't
// be reopened.
bool closed_handle(kvfs_file_context* f, kvfs_handle_context* h) {
    KvFsFileInfoImpl* fi = file_of(f);
    KvFsHandleInfoImpl* hi = handle_of(h);
    return !fi || !hi || hi->closed;
}

// The word is stored before the handler runs. The later trampolines get it back as app and turn it
// into the file system with fs_of.
uint32_t t_storage_opened(void** app_word, void* file_system) {
    *app_word = file_system;
    auto* fs = fs_of(file_system);
    return guarded([&] {
        if (fs->events().OnStorageOpened) fs->events().OnStorageOpened(fs);
    });
}

uint32_t t_storage_closed(void* app) {
    auto* fs = fs_of(app);
    uint32_t st = guarded([&] {
        if (fs->events().OnStorageClosed) fs->events().OnStorageClosed(fs);
    });
    set_last_error(st);
    return st;
}

uint32_t t_volume_size(void* app, int64_t* total, int64_t* free) {
    auto* fs = fs_of(app);
    return guarded([&] { fs->events().OnGetVolumeSize(fs, total, free); });
}

uint32_t t_get_volume_label(void* app, char16_t* label, uint32_t room_bytes, uint32_t* label_bytes) {
    auto* fs = fs_of(app);
    char16_t buffer[33] = {};
    uint32_t st = guarded([&] { fs->events().OnGetVolumeLabel(fs, buffer); });
    // The buffer holds 32 characters and a terminator. Setting the last one again gives the count
    // below an end even if the handler filled the whole buffer.
    buffer[32] = 0;
    uint32_t chars = 0;
    while (buffer[chars]) ++chars;
    // The label goes out without a terminator, cut to the room and to 64 bytes: 5 characters with
    // room for 6 bytes give min(10, 6, 64) = 6, so 3 characters. The copy is made even when the
    // handler failed; the status tells the caller.
    uint32_t bytes = std::min({chars * 2, room_bytes, 64u});
    std::memcpy(label, buffer, bytes);
    *label_bytes = bytes;
    set_last_error(st);
    return st;
}

uint32_t t_set_volume_label(void* app, const char16_t* label, uint32_t chars) {
    auto* fs = fs_of(app);
    // The label comes with a length, while the handler gets terminated text, hence the copy.
    std::u16string copy(label, chars);
    return guarded([&] { fs->events().OnSetVolumeLabel(fs, copy.c_str()); });
}

uint32_t t_volume_id(void* app, uint32_t* id) {
    auto* fs = fs_of(app);
    uint32_t st = guarded([&] { fs->events().OnGetVolumeId(fs, id); });
    set_last_error(st);
    return st;
}

uint32_t t_create_file(void* app, kvfs_file_context* f, kvfs_handle_context* h, const char16_t* name,
                       uint32_t chars, uint32_t access, uint32_t attributes, uint32_t share) {
    auto* fs = fs_of(app);
    KvFsFileInfoImpl* fi = file_of(f);
    const bool new_file = !fi;
    // The handler receives both infos, so they must exist before it runs, but they enter the
    // slots, the handle list and OpenFiles only once it has succeeded. On failure the new ones are
    // deleted, while a file info that an earlier open made is left as it was.
    if (new_file) fi = new KvFsFileInfoImpl(fs, std::u16string_view(name, chars));
    auto* hi = new KvFsHandleInfoImpl(h, access, attributes, share, 2);
    uint32_t st =
        guarded([&] { fs->events().OnCreateFile(fs, fi->GetFileName(), access, attributes, share, fi, hi); });
    if (st != 0) {
        delete hi;
        if (new_file) delete fi;
        return st;
    }
    ++fi->open_count;
    fi->handles.push_back(hi);
    if (new_file) fs->OpenFiles().add(fi);
    f->app_slot = fi;
    h->app_slot = hi;
    return 0;
}

uint32_t t_open_file(void* app, kvfs_file_context* f, kvfs_handle_context* h, int32_t, const char16_t* name,
                     uint32_t chars, uint32_t access, uint32_t attributes, uint32_t share,
                     uint32_t disposition) {
    auto* fs = fs_of(app);
    KvFsFileInfoImpl* fi = file_of(f);
    const bool new_file = !fi;
    if (new_file) fi = new KvFsFileInfoImpl(fs, std::u16string_view(name, chars));
    auto* hi = new KvFsHandleInfoImpl(h, access, attributes, share, static_cast<int32_t>(disposition));
    // Unless CallOnEveryOpen is set, the application hears of the first open only. Two opens of
    // one file then give one OnOpenFile, an open_count of 1 and two entries in handles; with it
    // set, both numbers are 2.
    const bool call = fi->open_count == 0 || fs->CallOnEveryOpen();
    uint32_t st = 0;
    if (call) {
        st = guarded(
            [&] { fs->events().OnOpenFile(fs, fi->GetFileName(), access, attributes, share, fi, hi); });
    }
    if (st != 0) {
        delete hi;
        if (new_file) delete fi;
        return st;
    }
    // This counts the opens the application knows about, not the handles. Reads and writes depend
    // on it being above zero, and t_close_file and t_rename_or_move lower it when they call
    // OnCloseFile.
    if (call) ++fi->open_count;
    fi->handles.push_back(hi);
    if (new_file) fs->OpenFiles().add(fi);
    f->app_slot = fi;
    h->app_slot = hi;
    return 0;
}

uint32_t t_cleanup(void* app, kvfs_file_context* f, kvfs_handle_context* h, int32_t uncleaned) {
    auto* fs = fs_of(app);
    KvFsFileInfoImpl* fi = file_of(f);
    KvFsHandleInfoImpl* hi = handle_of(h);
    if (!fi || !hi || hi->cleaned_up) return 0;
    // Set before the handler test, so a handle is cleaned up once, even if the handler is absent,
    // skipped or fails.
    hi->cleaned_up = true;
    // Without CallOnEveryOpen the application saw a single open, so it gets a single cleanup: with
    // three handles, uncleaned values of 3 and 2 return here and 1 goes on to the handler.
    if (!fs->events().OnCleanupFile || (uncleaned > 1 && !fs->CallOnEveryOpen())) return 0;
    return guarded([&] { fs->events().OnCleanupFile(fs, fi, hi); });
}

// Ends whatever enumerations the handle has begun. The handlers' errors are dropped, and clearing
// the started flags makes a second call harmless: t_enumerate_streams may come here before
// t_close_file does.
void close_enumerations(KvfsFileSystem* fs, KvFsFileInfoImpl* fi, KvFsHandleInfoImpl* hi) {
    auto& ctx = hi->context;
    if (ctx.enumeration_started && fs->events().OnCloseDirectoryEnumeration)
        guarded([&] { fs->events().OnCloseDirectoryEnumeration(fs, fi, &ctx.directory_enumeration); });
    ctx.enumeration_started = false;
    if (ctx.streams_started && fs->events().OnCloseNamedStreamsEnumeration)
        guarded([&] { fs->events().OnCloseNamedStreamsEnumeration(fs, fi, &ctx.streams_enumeration); });
    ctx.streams_started = false;
}

uint32_t t_close_file(void* app, kvfs_file_context* f, kvfs_handle_context* h, int32_t open_count,
                      int32_t delete_on_close) {
    auto* fs = fs_of(app);
    KvFsFileInfoImpl* fi = file_of(f);
    KvFsHandleInfoImpl* hi = handle_of(h);
    if (!fi || !hi) return 0;
    close_enumerations(fs, fi, hi);
    uint32_t st = 0;
    // The open_count parameter comes from the caller and is separate from fi->open_count. The
    // closed test keeps a handle that a rename closed and couldn't reopen from being closed twice,
    // which would also lower the count twice.
    if ((open_count <= 1 || fs->CallOnEveryOpen()) && !hi->closed) {
        fi->delete_on_close_ = delete_on_close;
        --fi->open_count;
        hi->closed = true;
        st = guarded([&] { fs->events().OnCloseFile(fs, fi, hi); });
        if (delete_on_close) {
            // The delete follows the close, so the application has let go of the file by then. If
            // only the close failed, its status is the one returned.
            uint32_t dst = guarded([&] { fs->events().OnDeleteFile(fs, fi); });
            if (dst != 0) st = dst;  // a failed delete is what the caller must hear about
        }
    }
    // From here on the infos are released whatever the handlers answered, since the caller's
    // handle is going away in any case. The slots are emptied so that a late request finds null
    // instead of a freed object.
    fi->handles.remove(hi);
    delete hi;
    h->app_slot = nullptr;
    if (open_count <= 1) {
        // Removal comes before the delete because rename_below follows the pointers in the set.
        fs->OpenFiles().remove(fi);
        delete fi;
        f->app_slot = nullptr;
    }
    set_last_error(st);
    return st;
}

uint32_t t_enumerate_directory(void* app, kvfs_file_context* f, kvfs_handle_context* h,
                               const kvfs_enum_query* q, kvfs_enum_result* r) {
    auto* fs = fs_of(app);
    KvFsFileInfoImpl* fi = file_of(f);
    KvFsHandleInfoImpl* hi = handle_of(h);
    if (!fi || !hi || hi->closed) return ERROR_OPERATION_ABORTED;
    auto& ctx = hi->context;
    std::u16string mask(q->mask ? std::u16string_view(q->mask, q->mask_chars) : std::u16string_view());
    const bool restart = q->flags & ENUM_RESTART;
    const bool index_given = q->flags & ENUM_INDEX_GIVEN;
    KvFsPendingEntry& p = ctx.pending;
    std::u16string name, short_name;
    kvfs_dir_entry entry{};
    // An entry that didn't fit last time is handed out first, without asking the handler, which
    // has already moved past it. It must belong to the same scan: same mask, no restart and, if an
    // index is given, the same index.
    if (p.pending && p.mask == mask && !restart && (!index_given || q->index == p.index) &&
        p.name.size() * 2 <= q->name_room_bytes) {
        name = p.name;
        short_name = p.short_name;
        entry = p.entry;
        p.pending = false;
    } else {
        // After a restart nothing has been produced yet, so a scan that finds nothing answers
        // ERROR_FILE_NOT_FOUND again instead of ERROR_NO_MORE_FILES.
        if (restart) ctx.enumeration_produced = false;
        p.pending = false;
        KvFsDirEntry out;
        uint32_t st = guarded([&] {
            fs->events().OnEnumerateDirectory(fs, fi, hi, &ctx.directory_enumeration, mask.c_str(), q->index,
                                              restart, &out);
        });
        // Set even when the handler failed, because it may have stored something in the
        // enumeration context that OnCloseDirectoryEnumeration has to release.
        ctx.enumeration_started = true;
        if (st != 0) return st;
        if (!out.found) return ctx.enumeration_produced ? ERROR_NO_MORE_FILES : ERROR_FILE_NOT_FOUND;
        ctx.enumeration_produced = true;
        name = std::move(out.name);
        short_name = std::move(out.short_name);
        const KvFsFileDetails& d = out.details;
        entry = kvfs_dir_entry{d.creation_time, d.last_access_time, d.last_write_time, d.change_time,
                               d.end_of_file,   d.allocation_size,  d.file_id,         d.attributes};
    }
    if (q->flags & ENUM_NAME) {
        uint32_t bytes = static_cast<uint32_t>(name.size() * 2);
        if (bytes > q->name_room_bytes) {
            // The entry is kept for a retry and the needed size reported. A name of 20 characters
            // with room for 30 bytes gives ERROR_MORE_DATA and name_bytes 40; the same query with
            // room for 64 then takes it from pending.
            p = KvFsPendingEntry{true, mask, q->flags, q->index, name, short_name, entry};
            r->name_bytes = bytes;
            return ERROR_MORE_DATA;
        }
        bytes = std::min<uint32_t>(bytes, static_cast<uint32_t>(fs->MaxFileNameLength()) * 2);
        std::memcpy(r->name, name.data(), bytes);
        r->name_bytes = bytes;
        // 24 bytes are 12 UTF-16 characters, the length of a full 8.3 name with its dot.
        uint32_t short_bytes = std::min<uint32_t>(static_cast<uint32_t>(short_name.size() * 2), 24);
        std::memcpy(r->short_name, short_name.data(), short_bytes);
        r->short_name_bytes = short_bytes;
    }
    r->entry = entry;
    return 0;
}

uint32_t t_set_allocation_and_eof(void* app, kvfs_file_context* f, kvfs_handle_context* h, int64_t allocation,
                                  int64_t eof) {
    auto* fs = fs_of(app);
    // closed_handle comes first, as it proves that file_of(f) isn't null before open_count is
    // read.
    if (closed_handle(f, h) || file_of(f)->open_count <= 0) return ERROR_REQUEST_ABORTED;
    return guarded([&] {
        // A value of -1 leaves that size alone. Both calls share one guard, so if setting the
        // allocation throws, the end of file isn't touched.
        if (allocation != -1) fs->events().OnSetAllocationSize(fs, file_of(f), handle_of(h), allocation);
        if (eof != -1) fs->events().OnSetEndOfFile(fs, file_of(f), handle_of(h), eof);
    });
}

uint32_t t_set_file_attributes(void* app, kvfs_file_context* f, kvfs_handle_context* h,
                               const int64_t* creation, const int64_t* access, const int64_t* write,
                               const int64_t* change, uint32_t attributes) {
    auto* fs = fs_of(app);
    if (closed_handle(f, h)) return ERROR_REQUEST_ABORTED;
    return guarded([&] {
        fs->events().OnSetFileAttributes(fs, file_of(f), handle_of(h), creation, access, write, change,
                                         attributes);
    });
}

uint32_t t_can_file_be_deleted(void* app, kvfs_file_context* f, kvfs_handle_context* h) {
    auto* fs = fs_of(app);
    if (closed_handle(f, h)) return ERROR_REQUEST_ABORTED;
    // The default allows the delete: a handler that neither throws nor changes the flag agrees. A
    // refusal becomes ERROR_ACCESS_DENIED, while an error of the handler itself is passed on
    // unchanged.
    bool can = true;
    uint32_t st = guarded([&] { fs->events().OnCanFileBeDeleted(fs, file_of(f), handle_of(h), &can); });
    return st != 0 ? st : (can ? 0 : ERROR_ACCESS_DENIED);
}

uint32_t t_rename_or_move(void* app, kvfs_file_context* f, kvfs_handle_context*, const char16_t* new_name,
                          uint32_t chars) {
    auto* fs = fs_of(app);
    KvFsFileInfoImpl* fi = file_of(f);
    if (!fi) return ERROR_REQUEST_ABORTED;
    const bool every = fs->CallOnEveryOpen();
    // 1. Close the handles as far as the application sees them.
    std::vector<KvFsHandleInfoImpl*> touched;
    for (KvFsHandleInfoImpl* hi : fi->handles) {
        // Handles that an earlier rename couldn't reopen are already closed for the application
        // and take no part.
        if (hi->reopen_failed) continue;
        touched.push_back(hi);
        if (fs->events().OnCleanupFile) guarded([&] { fs->events().OnCleanupFile(fs, fi, hi); });
        if (!hi->closed) {
            --fi->open_count;
            hi->closed = true;
            guarded([&] { fs->events().OnCloseFile(fs, fi, hi); });
        }
        hi->SetUserContext(nullptr);
        // Without CallOnEveryOpen one handle stands for the file. With three handles open_count
        // goes from 1 to 0 here and back to 1 in step 3, and the other two handles are not
        // touched.
        if (!every) break;
    }
    // 2. The rename itself.
    fi->SetUserContext(nullptr);
    std::u16string target(new_name, chars);
    // Taken before SetFileName, since afterwards CurrentName gives the target and rename_below
    // would look under the wrong folder.
    const std::u16string source = fi->CurrentName();
    uint32_t st = guarded([&] { fs->events().OnRenameOrMoveFile(fs, fi, target.c_str()); });
    if (st == 0) {
        fi->SetFileName(target);
        fs->OpenFiles().rename_below(source, target);  // a folder's open files move with it
    }
    // 3. Open the same handles again under the current name.
    for (KvFsHandleInfoImpl* hi : touched) {
        // This runs after a failed rename too: the handles were closed in step 1 and must work
        // again, then under the old name, because SetFileName was skipped. The result of a
        // reopening doesn't change the returned status, which is that of the rename.
        uint32_t ost = guarded([&] {
            fs->events().OnOpenFile(fs, fi->GetFileName(), hi->desired_access, hi->attributes, hi->share_mode,
                                    fi, hi);
        });
        if (ost == 0) {
            hi->closed = false;
            ++fi->open_count;
            continue;
        }
        // The handle keeps closed set, so trampolines that test closed_handle refuse it, and
        // t_close_file frees it without calling OnCloseFile.
        hi->reopen_failed = true;
        if (fs->events().OnCleanupFile) guarded([&] { fs->events().OnCleanupFile(fs, fi, hi); });
        if (!every) break;
    }
    return st;
}

uint32_t t_read(void* app, kvfs_file_context* f, kvfs_handle_context*, int64_t position, void* buffer,
                uint32_t length, uint32_t* done) {
    auto* fs = fs_of(app);
    KvFsFileInfoImpl* fi = file_of(f);
    // Reads and writes look at the file, not at the handle, since without CallOnEveryOpen most
    // handles have no open of their own. The count is zero when a rename couldn't reopen the file.
    if (!fi || fi->open_count <= 0) return ERROR_OPERATION_ABORTED;
    return guarded([&] { fs->events().OnReadFile(fs, fi, position, buffer, length, done); });
}

uint32_t t_write(void* app, kvfs_file_context* f, kvfs_handle_context*, int64_t position, const void* buffer,
                 uint32_t length, uint32_t* done) {
    auto* fs = fs_of(app);
    KvFsFileInfoImpl* fi = file_of(f);
    if (!fi || fi->open_count <= 0) return ERROR_OPERATION_ABORTED;
    return guarded([&] { fs->events().OnWriteFile(fs, fi, position, buffer, length, done); });
}

void put_name(const std::u16string& name, kvfs_name_out* out) {
    // A caller that doesn't want the name passes null. A longer name is cut to the room, and no
    // terminator is written.
    if (!out || !out->buffer) return;
    uint32_t bytes = std::min<uint32_t>(static_cast<uint32_t>(name.size() * 2), out->room_bytes);
    std::memcpy(out->buffer, name.data(), bytes);
    out->bytes = bytes;
}

uint32_t t_get_file_info(void* app, const char16_t* path, uint32_t chars, FileInfoRecord* info,
                         kvfs_name_out* short_name, kvfs_name_out* long_name) {
    auto* fs = fs_of(app);
    std::u16string name(path, chars);
    KvFsFileDetails d;
    // Preset for handlers that don't deal with hard links. The query goes by path, so it needs no
    // open file, and info is filled only after the handler has reported that the file exists.
    d.link_count = 1;
    uint32_t st = guarded([&] { fs->events().OnGetFileInfo(fs, name.c_str(), &d); });
    if (st != 0) return st;
    if (!d.exists) return ERROR_FILE_NOT_FOUND;
    info->creation_time = d.creation_time;
    info->last_access_time = d.last_access_time;
    info->last_write_time = d.last_write_time;
    info->change_time = d.change_time;
    info->end_of_file = d.end_of_file;
    info->allocation_size = d.allocation_size;
    info->file_id = d.file_id;
    info->attributes = d.attributes;
    info->link_count = d.link_count;
    put_name(d.short_name, short_name);
    put_name(d.long_name, long_name);
    return 0;
}

uint32_t t_directory_empty(void* app, kvfs_file_context* f, kvfs_handle_context* h) {
    auto* fs = fs_of(app);
    if (closed_handle(f, h)) return ERROR_REQUEST_ABORTED;
    // The default is "not empty", so a handler that leaves the flag alone blocks the request
    // instead of letting a folder with content pass as empty.
    bool empty = false;
    uint32_t st = guarded([&] { fs->events().OnDirectoryEmptyCheck(fs, file_of(f), &empty); });
    return st != 0 ? st : (empty ? 0 : ERROR_DIR_NOT_EMPTY);
}

uint32_t t_enumerate_streams(void* app, kvfs_file_context* f, kvfs_handle_context* h, char16_t* name,
                             uint32_t room_bytes, uint32_t* name_bytes, int64_t* size, int64_t* allocation) {
    auto* fs = fs_of(app);
    if (closed_handle(f, h)) return ERROR_REQUEST_ABORTED;
    KvFsFileInfoImpl* fi = file_of(f);
    KvFsHandleInfoImpl* hi = handle_of(h);
    auto& ctx = hi->context;
    std::u16string stream;
    bool found = false;
    // Set before the call, so close_enumerations also runs the close handler after a failed or
    // empty enumeration.
    ctx.streams_started = true;
    uint32_t st = guarded([&] {
        fs->events().OnEnumerateNamedStreams(fs, fi, &ctx.streams_enumeration, &stream, size, allocation,
                                             &found);
    });
    if (st != 0) return st;
    if (!found) return ctx.streams_produced ? ERROR_NO_MORE_FILES : ERROR_FILE_NOT_FOUND;
    ctx.streams_produced = true;
    uint32_t bytes = static_cast<uint32_t>(stream.size() * 2);
    if (bytes > room_bytes) {
        // Unlike t_enumerate_directory, nothing is kept for a retry here: the enumeration is
        // closed and the caller gets ERROR_INSUFFICIENT_BUFFER.
        close_enumerations(fs, fi, hi);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(name, stream.data(), bytes);
    *name_bytes = bytes;
    return 0;
}

}  // namespace

kvfs_callback_table make_callback_table(const KvFsEvents& e) {
    kvfs_callback_table t;
    t.storage_opened = t_storage_opened;
    t.storage_closed = t_storage_closed;
    t.volume_size = t_volume_size;
    t.get_volume_label = t_get_volume_label;
    t.set_volume_label = t_set_volume_label;
    t.volume_id = t_volume_id;
    t.create_file = t_create_file;
    t.open_file = t_open_file;
    t.cleanup = t_cleanup;
    t.close_file = t_close_file;
    t.enumerate_directory = t_enumerate_directory;
    t.set_allocation_and_eof = t_set_allocation_and_eof;
    t.set_file_attributes = t_set_file_attributes;
    t.can_file_be_deleted = t_can_file_be_deleted;
    t.rename_or_move = t_rename_or_move;
    t.read = t_read;
    t.write = t_write;
    t.get_file_info = t_get_file_info;
    // These two slots are null when their event isn't set. The trampolines for storage and cleanup
    // are always installed and test for their handler themselves.
    t.directory_empty = e.OnDirectoryEmptyCheck ? t_directory_empty : nullptr;
    t.enumerate_streams = e.OnEnumerateNamedStreams ? t_enumerate_streams : nullptr;
    return t;
}

}  // namespace kvfs
