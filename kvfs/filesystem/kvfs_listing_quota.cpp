// The quota requests: a query (type 24) answers FILE_QUOTA_INFORMATION records (next-entry offset, SID
// length, change time, quota used, threshold and limit, the SID at 40, each record 8-byte aligned) for the
// SIDs the request lists (FILE_GET_QUOTA_INFORMATION records) or, without a list, for the entries the quota
// callback gives by position; a set (type 25) hands each record of the request to the quota-set callback.
#include <cstring>
#include <vector>

#include "kvfs/filesystem/kvfs_listing.h"
#include "platform/win_error.h"

namespace kvfs {

using namespace orvo::win;

namespace {

constexpr uint32_t kQuotaFixed = 40;    // FILE_QUOTA_INFORMATION up to its SID
constexpr uint32_t kGetQuotaFixed = 8;  // FILE_GET_QUOTA_INFORMATION up to its SID

template <class T>
T get(const uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

template <class T>
void put_quota_field(uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

// A SID as the system stores it: revision 1, at most 15 sub-authorities, 8 bytes and 4 per sub-authority.
bool valid_sid(const uint8_t* sid, uint32_t bytes) {
    return bytes >= 8 && bytes <= sizeof(kvfs_quota_entry::sid) && sid[0] == 1 && sid[1] <= 15 &&
           bytes == 8u + 4u * sid[1];
}

// The records of a chain (each found by the one before's next-entry offset) within length bytes: where each
// begins and its SID's length; false when one runs past the end or holds no valid SID.
bool walk_chain(const uint8_t* data, uint32_t length, uint32_t fixed,
                std::vector<std::pair<uint32_t, uint32_t>>* out) {
    for (uint32_t pos = 0; pos < length;) {
        if (length - pos < fixed) return false;
        const uint32_t next = get<uint32_t>(data + pos), sid_bytes = get<uint32_t>(data + pos + 4);
        if (sid_bytes > length - pos - fixed || !valid_sid(data + pos + fixed, sid_bytes)) return false;
        out->emplace_back(pos, sid_bytes);
        if (next == 0) break;
        if (next > length - pos) return false;
        pos += next;
    }
    return true;
}

}  // namespace

uint32_t kvfs_quota_query(kvfs_volume_context* v, const kvfs_request_frame& fr) {
    orvo::driver::QuotaRequest& q = fr.request->quota;
    BufferListing l;
    if (uint32_t st = start_buffer_listing(v, fr, &l)) return st;
    if (!v->callbacks.quota_query) return ERROR_INVALID_FUNCTION;
    std::vector<std::pair<uint32_t, uint32_t>> asked;
    const auto* list = reinterpret_cast<const uint8_t*>(q.sid_list);
    if (q.sid_list_bytes) {
        if (!list || !fr.fits(q.sid_list, q.sid_list_bytes) ||
            !walk_chain(list, q.sid_list_bytes, kGetQuotaFixed, &asked))
            return ERROR_INVALID_PARAMETER;
    }
    const bool restart = q.flags & 0x1, single = q.flags & 0x2;
    uint32_t used = 0, last = 0, written = 0;
    for (size_t i = 0;; ++i) {
        kvfs_quota_entry e{};
        uint32_t st;
        if (q.sid_list_bytes) {
            if (i == asked.size()) break;
            st = v->callbacks.quota_query(v->app_word, l.file, l.handle,
                                          list + asked[i].first + kGetQuotaFixed, asked[i].second, 0, &e);
        } else {
            l.handle->quota_position = (restart && i == 0) ? 0 : l.handle->quota_position + 1;
            st = v->callbacks.quota_query(v->app_word, l.file, l.handle, nullptr, 0,
                                          static_cast<uint32_t>(l.handle->quota_position), &e);
        }
        if (st == ERROR_NO_MORE_FILES || st == ERROR_FILE_NOT_FOUND) break;
        if (st != 0) return st;
        if (!valid_sid(e.sid, e.sid_bytes)) return ERROR_INVALID_PARAMETER;
        const uint32_t size = (kQuotaFixed + e.sid_bytes + 7) & ~7u;
        if (l.room - used < kQuotaFixed + e.sid_bytes) {
            // Not written: the next request of the scan asks for the same entry again.
            if (!q.sid_list_bytes) --l.handle->quota_position;
            if (!written) return ERROR_NO_MORE_FILES;
            break;
        }
        uint8_t* rec = l.buffer + used;
        std::memset(rec, 0, std::min(size, l.room - used));
        put_quota_field<uint32_t>(rec + 4, e.sid_bytes);
        put_quota_field(rec + 8, e.change_time);
        put_quota_field(rec + 16, e.used);
        put_quota_field(rec + 24, e.threshold);
        put_quota_field(rec + 32, e.limit);
        std::memcpy(rec + kQuotaFixed, e.sid, e.sid_bytes);
        if (written) put_quota_field<uint32_t>(l.buffer + last, used - last);
        last = used;
        used += std::min(size, l.room - used);
        ++written;
        if (single) break;
    }
    q.buffer_bytes = used;
    return 0;
}

uint32_t kvfs_quota_set(kvfs_volume_context* v, const kvfs_request_frame& fr) {
    BufferListing l;
    if (uint32_t st = start_buffer_listing(v, fr, &l)) return st;
    if (!v->callbacks.quota_set) return ERROR_INVALID_FUNCTION;
    std::vector<std::pair<uint32_t, uint32_t>> records;
    if (!walk_chain(l.buffer, l.room, kQuotaFixed, &records)) return ERROR_INVALID_PARAMETER;
    for (const auto& [pos, sid_bytes] : records) {
        kvfs_quota_entry e{};
        const uint8_t* rec = l.buffer + pos;
        e.sid_bytes = sid_bytes;
        std::memcpy(e.sid, rec + kQuotaFixed, sid_bytes);
        e.change_time = get<int64_t>(rec + 8);
        e.used = get<int64_t>(rec + 16);
        e.threshold = get<int64_t>(rec + 24);
        e.limit = get<int64_t>(rec + 32);
        if (uint32_t st = v->callbacks.quota_set(v->app_word, l.file, l.handle, &e)) return st;
    }
    return 0;
}

}  // namespace kvfs
