// Cabinet (.cab) extraction as SetupIterateCabinetW offers it, over libmspack: the cabinet's files are
// reported one by one; for each, the caller answers whether to extract it and to which file, and is told
// the extraction's result. Names inside the cabinet are given as stored (backslash-separated, UTF-16),
// untouched: checking them is the caller's job. Paths on this side are Linux paths.
//
// Error contract: false with the thread's last error: ERROR_FILE_NOT_FOUND (no cabinet), ERROR_INVALID_DATA
// (not a cabinet, or a damaged one), ERROR_OPERATION_ABORTED (the caller answered FILEOP_ABORT), or the
// caller's own error when it answered a failed extraction with one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace orvo::platform {

constexpr uint32_t FILEOP_ABORT = 0, FILEOP_DOIT = 1, FILEOP_SKIP = 2;

struct CabinetEntry {
    std::u16string name;  // as stored in the cabinet
    uint64_t size = 0;
};

struct CabinetCallbacks {
    // FILEOP_DOIT with *target set (the Linux path to write), FILEOP_SKIP or FILEOP_ABORT. The caller may
    // set the last error before it aborts; ERROR_OPERATION_ABORTED is used when it did not.
    std::function<uint32_t(const CabinetEntry& entry, std::string* target)> file_in_cabinet;
    // The extraction's result (0 or a Windows error) in, 0 to go on or the error that ends the iteration out.
    std::function<uint32_t(const CabinetEntry& entry, const std::string& target, uint32_t error)>
        file_extracted;
};

bool iterate_cabinet(const std::string& cabinet, const CabinetCallbacks& callbacks);

}  // namespace orvo::platform
