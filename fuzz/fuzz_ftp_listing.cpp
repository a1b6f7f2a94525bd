// libFuzzer target: FTP listings, MLSD and LIST (Unix, DOS, VMS, EPLF lines), read whole as a listing
// reply is. Every line is read or left out without a fault; an entry has a name and no negative size.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connections/ftp/ftp_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    for (const bool mlsd : {true, false})
        for (const auto& e : orvo::FTPConnection::parse_listing(body, mlsd, 1'700'000'000))
            if (e.name.empty() || e.size < 0) std::abort();
    return 0;
}
