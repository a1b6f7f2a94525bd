// Cabinet iteration over libmspack (see cabinet.h).
#include "platform/cabinet.h"

#include <mspack.h>
#include <sys/stat.h>

#include <memory>

#include "platform/wide_text.h"
#include "platform/win_error.h"

namespace orvo::platform {

namespace {

// Walks a cabinet's file list with libmspack, asks the caller about each entry, extracts the
// accepted ones and reports each result back. The decompressor outlives the opened cabinet, and
// library error codes are mapped to Windows ones.
struct Decompressor {
    mscab_decompressor* d = mspack_create_cab_decompressor(nullptr);
    ~Decompressor() {
        if (d) mspack_destroy_cab_decompressor(d);
    }
};

std::u16string entry_name(const mscabd_file& f) {
    if (f.attribs & MSCAB_ATTRIB_UTF_NAME) return utf8_to_utf16(f.filename);
    return widen_ascii(f.filename);  // ISO-8859-1
}

// Only open, write and memory failures have their own mapping; the rest, such as checksum or read
// errors, count as damaged data.
uint32_t extraction_error(int code) {
    switch (code) {
        case MSPACK_ERR_OK:
            return 0;
        case MSPACK_ERR_OPEN:
        case MSPACK_ERR_WRITE:
            return win::ERROR_ACCESS_DENIED;
        case MSPACK_ERR_NOMEMORY:
            return win::ERROR_NOT_ENOUGH_MEMORY;
        default:
            return win::ERROR_INVALID_DATA;
    }
}

}  // namespace

bool iterate_cabinet(const std::string& cabinet, const CabinetCallbacks& callbacks) {
    struct stat st {};
    if (::stat(cabinet.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return win::fail(win::ERROR_FILE_NOT_FOUND);
    Decompressor cabd;
    if (!cabd.d) return win::fail(win::ERROR_NOT_ENOUGH_MEMORY);
    mscabd_cabinet* cab = cabd.d->open(cabd.d, cabinet.c_str());
    if (!cab)
        return win::fail(cabd.d->last_error(cabd.d) == MSPACK_ERR_OPEN ? win::ERROR_FILE_NOT_FOUND
                                                                       : win::ERROR_INVALID_DATA);
    // Declared after cabd, so it is destroyed first: the cabinet must be closed while its
    // decompressor still exists.
    std::unique_ptr<mscabd_cabinet, std::function<void(mscabd_cabinet*)>> closer(
        cab, [&](mscabd_cabinet* c) { cabd.d->close(cabd.d, c); });
    for (mscabd_file* f = cab->files; f; f = f->next) {
        const CabinetEntry entry{entry_name(*f), f->length};
        std::string target;
        // Cleared so that an error found after an abort is the callback's own, not a stale one.
        win::set_last_error(0);
        const uint32_t op = callbacks.file_in_cabinet(entry, &target);
        if (op == FILEOP_SKIP) continue;
        // An answer other than skip or extract counts as an abort.
        if (op != FILEOP_DOIT) {
            const uint32_t error = win::get_last_error();
            return win::fail(error ? error : win::ERROR_OPERATION_ABORTED);
        }
        const uint32_t error = extraction_error(cabd.d->extract(cabd.d, f, target.c_str()));
        // A failed extraction does not end the loop by itself; it goes on if the callback answers
        // 0.
        if (const uint32_t stop = callbacks.file_extracted(entry, target, error)) return win::fail(stop);
    }
    win::set_last_error(0);
    return true;
}

}  // namespace orvo::platform
