// The OS random source of os_random.h.
#include "common/os_random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace orvo {

std::string os_random_hex_string(size_t n) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Two digits come from each byte, so an odd n rounds up: n = 5 draws 3 bytes and leaves the
    // last low half unused.
    std::vector<unsigned char> bytes((n + 1) / 2);
    size_t got = 0;
    // getrandom may return fewer bytes than requested, so each pass continues after those already
    // received.
    while (got < bytes.size()) {
        const ssize_t r = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
        got += static_cast<size_t>(r);
    }
    std::string out(n, '0');
    for (size_t i = 0; i < n; ++i) out[i] = kHex[(bytes[i / 2] >> (i % 2 ? 0 : 4)) & 15];
    return out;
}

}  // namespace orvo
