// The listing requests of the request layer: directory listings (type 5) packed into the NT directory
// information records with '.' and '..', DOS wildcards, resume after a named entry and a kept entry that
// did not fit; named-stream listings (type 14) as FILE_STREAM_INFORMATION records. Both ask the
// enumeration callbacks of the callback record for one item at a time. Hard-link and quota listings are
// not offered (no event of this system answers them): those requests stay ERROR_INVALID_FUNCTION.
#pragma once

#include <cstdint>
#include <string>

#include "kvfs/umode/kvfsapi/dispatch.h"

namespace kvfs {

// Registers the listing handlers with the dispatcher (idempotent).
void install_listing_handlers();

uint32_t kvfs_list_directory(kvfs_volume_context* volume, const kvfs_request_frame& frame);
uint32_t kvfs_list_streams(kvfs_volume_context* volume, const kvfs_request_frame& frame);

// DOS wildcards of a listing mask become ordinary ones: '"' -> '.', '<' -> '*', '>' -> '?'.
void convert_dos_wildcards(std::u16string* mask);
// Fixed part of a directory information record of the class; 0 for a class not offered.
uint32_t directory_record_fixed_size(uint32_t info_class);

}  // namespace kvfs
