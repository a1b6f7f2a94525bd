// The listing requests of the request layer: directory listings (type 5) packed into the NT directory
// information records with '.' and '..', DOS wildcards, resume after a named entry and a kept entry that
// did not fit; named-stream listings (type 14) as FILE_STREAM_INFORMATION records. Both ask the
// enumeration callbacks of the callback record for one item at a time. Hard-link listings (type 21) become
// FILE_LINKS_INFORMATION from what the hard-link callback gives at once (kvfs_listing_links.cpp), quota
// queries and sets (24, 25) FILE_QUOTA_INFORMATION records (kvfs_listing_quota.cpp). No event of this system
// answers those, so on a mounted drive they stay ERROR_INVALID_FUNCTION.
#pragma once

#include <cstdint>
#include <string>

#include "kvfs/umode/kvfsapi/dispatch.h"

namespace kvfs {

// Registers the listing handlers with the dispatcher (idempotent).
void install_listing_handlers();

uint32_t kvfs_list_directory(kvfs_volume_context* volume, const kvfs_request_frame& frame);
uint32_t kvfs_list_streams(kvfs_volume_context* volume, const kvfs_request_frame& frame);
uint32_t kvfs_list_hard_links(kvfs_volume_context* volume, const kvfs_request_frame& frame);
uint32_t kvfs_quota_query(kvfs_volume_context* volume, const kvfs_request_frame& frame);
uint32_t kvfs_quota_set(kvfs_volume_context* volume, const kvfs_request_frame& frame);

// The start of a stream or hard-link listing request: its file and handle, and its buffer with the room in it
// (the bytes-written field is set to 0). 0, or the status that ends the request.
struct BufferListing {
    kvfs_file_context* file = nullptr;
    kvfs_handle_context* handle = nullptr;
    uint8_t* buffer = nullptr;
    uint32_t room = 0;
};
uint32_t start_buffer_listing(kvfs_volume_context* volume, const kvfs_request_frame& frame,
                              BufferListing* out);

// DOS wildcards of a listing mask become ordinary ones: '"' -> '.', '<' -> '*', '>' -> '?'.
void convert_dos_wildcards(std::u16string* mask);
// Fixed part of a directory information record of the class; 0 for a class not offered.
uint32_t directory_record_fixed_size(uint32_t info_class);

}  // namespace kvfs
