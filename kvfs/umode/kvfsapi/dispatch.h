// The request dispatcher: turns each request the driver places in a worker's exchange record into calls of
// the callback record, keeps the volume, file and handle contexts the driver refers to, splits long
// transfers into chunks, fills the driver's output fields, and answers a Windows status (0 for success).
//
// Every request is checked before use: its type (1 to 27, else ERROR_INVALID_FUNCTION), every context
// pointer against the volume's tables (ERROR_INVALID_HANDLE for one the library did not give out;
// ERROR_FILE_INVALID for a missing file context of a read or write), every name length against the
// mount's limits (ERROR_FILENAME_EXCED_RANGE) and its terminator, and every buffer that lies in the
// worker's data page against the page's end (ERROR_INVALID_PARAMETER).
//
// The directory, stream, hard-link and quota listings (types 5, 14, 21, 24, 25) are served by listing
// handlers registered with kvfs_set_listing_handler; without one such a request is ERROR_INVALID_FUNCTION.
#pragma once

#include <cstdint>

#include "kvfs/umode/kvfsapi/channel.h"
#include "kvfs/umode/kvfsapi/kvfs_types.h"

namespace kvfs {

// The worker's data page, for the bounds checks of the handlers.
struct kvfs_request_frame {
    Request* request;
    const uint8_t* page;
    uint32_t page_size;
    // True when [address, address + bytes) does not run past the page's end (addresses outside the page
    // are the caller's memory and are not checked here).
    bool fits(uint64_t address, uint64_t bytes) const;
};

uint32_t kvfs_dispatch(kvfs_worker_pool* pool, kvfs_volume_context* volume,
                       orvo::driver::ExchangeRecord* exchange);

// The pool-ended callback: closes what is still open, stops the pool and releases the volume context.
void kvfs_pool_ended(kvfs_worker_pool* pool, kvfs_volume_context* volume);

using kvfs_listing_handler = uint32_t (*)(kvfs_volume_context* volume, const kvfs_request_frame& frame);
// Registers the handler of one listing request type (5, 14, 21, 24 or 25); returns false for another type.
bool kvfs_set_listing_handler(uint16_t type, kvfs_listing_handler handler);

// Context lookups for the handlers: null when the value is not a live context of the volume.
kvfs_file_context* kvfs_lookup_file(kvfs_volume_context* volume, uint64_t value);
kvfs_handle_context* kvfs_lookup_handle(kvfs_volume_context* volume, uint64_t value);

// The volume context: made by the mount with one reference; the last release calls the storage-closed
// callback (when storage-opened ran) and frees it with its pool.
kvfs_volume_context* kvfs_volume_create(const kvfs_callback_table& callbacks);
void kvfs_volume_add_ref(kvfs_volume_context* volume);
void kvfs_volume_release(kvfs_volume_context* volume);

// The handle being served by the calling worker (null outside a request).
kvfs_handle_context* kvfs_current_handle();

// The current system time as a FILETIME value (100 ns since 1601).
int64_t kvfs_now_filetime();

}  // namespace kvfs
