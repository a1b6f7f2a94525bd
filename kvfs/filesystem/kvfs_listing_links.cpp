// The hard-link listing request (type 21): the callback's items (an 8-byte parent file id and a terminated
// UTF-16 name each) become FILE_LINKS_INFORMATION: BytesNeeded and EntriesReturned, then one
// FILE_LINK_ENTRY_INFORMATION per link that fits (next-entry offset, parent file id at 8, name length in
// characters at 16, the name with its terminator at 20).
#include <cstring>
#include <vector>

#include "kvfs/filesystem/kvfs_listing.h"
#include "platform/win_error.h"

namespace kvfs {

using namespace orvo::win;

namespace {

constexpr uint32_t kHeaderBytes = 8;      // BytesNeeded, EntriesReturned
constexpr uint32_t kFirstScratch = 4096;  // the callback's first buffer

template <class T>
void put_link_field(uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

struct Link {
    int64_t parent_id;
    std::u16string name;
};

// The callback's items; false when one runs past the end of what it filled.
bool parse_links(const std::vector<uint8_t>& scratch, uint32_t used, std::vector<Link>* out) {
    for (uint32_t pos = 0; pos < used;) {
        if (used - pos < 8 + 2) return false;
        Link link{};
        std::memcpy(&link.parent_id, scratch.data() + pos, 8);
        pos += 8;
        for (;;) {
            if (used - pos < 2) return false;
            char16_t c;
            std::memcpy(&c, scratch.data() + pos, 2);
            pos += 2;
            if (c == 0) break;
            link.name.push_back(c);
        }
        out->push_back(std::move(link));
    }
    return true;
}

}  // namespace

uint32_t kvfs_list_hard_links(kvfs_volume_context* v, const kvfs_request_frame& fr) {
    orvo::driver::BufferRequest& r = fr.request->buffer;
    BufferListing l;
    if (uint32_t st = start_buffer_listing(v, fr, &l)) return st;
    if (!v->callbacks.enumerate_hard_links) return ERROR_INVALID_FUNCTION;
    const uint32_t room = l.room;
    if (room < kHeaderBytes) return ERROR_INSUFFICIENT_BUFFER;

    // Asked with 4096 bytes first, then once more with the size the callback says it needs.
    std::vector<uint8_t> scratch(kFirstScratch);
    uint32_t needed = 0;
    uint32_t st = v->callbacks.enumerate_hard_links(v->app_word, l.file, l.handle, scratch.data(),
                                                    static_cast<uint32_t>(scratch.size()), &needed);
    if (st == ERROR_INSUFFICIENT_BUFFER || st == ERROR_MORE_DATA) {
        if (needed <= scratch.size()) return ERROR_INVALID_DATA;
        scratch.assign(needed, 0);
        st = v->callbacks.enumerate_hard_links(v->app_word, l.file, l.handle, scratch.data(),
                                               static_cast<uint32_t>(scratch.size()), &needed);
    }
    if (st != 0) return st;
    std::vector<Link> links;
    if (needed > scratch.size() || !parse_links(scratch, needed, &links)) return ERROR_INVALID_DATA;

    uint8_t* out = l.buffer;
    uint32_t bytes_needed = kHeaderBytes, returned = 0, used = kHeaderBytes, last = 0;
    bool full = false;
    for (const Link& link : links) {
        const uint32_t size = 22 + 2 * static_cast<uint32_t>(link.name.size());
        bytes_needed += size;
        full = full || room - used < size;
        if (full) continue;  // counted in BytesNeeded, not written
        uint8_t* rec = out + used;
        std::memset(rec, 0, size);
        put_link_field(rec + 8, link.parent_id);
        put_link_field<uint32_t>(rec + 16, static_cast<uint32_t>(link.name.size()));
        std::memcpy(rec + 20, link.name.data(), link.name.size() * 2);
        if (returned) put_link_field<uint32_t>(out + last, used - last);
        last = used;
        used += size;
        ++returned;
    }
    put_link_field<uint32_t>(out, bytes_needed);
    put_link_field<uint32_t>(out + 4, returned);
    r.buffer_bytes = used;
    return 0;
}

}  // namespace kvfs
