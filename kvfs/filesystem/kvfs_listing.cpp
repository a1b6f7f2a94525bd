// Directory (type 5) and named-stream (type 14) listing requests; see kvfs_listing.h. The listing state of a
// scan lives in the handle context: the mask, the dot flags, the last entry returned and a deferred status.
#include "kvfs/filesystem/kvfs_listing.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/win_error.h"

namespace kvfs {

using namespace orvo::win;
using orvo::driver::FILE_ATTRIBUTE_DIRECTORY;
using orvo::driver::REQ_LIST_DIRECTORY;
using orvo::driver::REQ_LIST_HARD_LINKS;
using orvo::driver::REQ_LIST_STREAMS;

namespace {

template <class T>
void put(uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

struct Record {
    const char16_t* name;
    uint32_t name_bytes;
    const char16_t* short_name;
    uint32_t short_bytes;
    kvfs_dir_entry entry;
};

// Writes one record's fixed part and name (the caller checked the room); returns the name's offset.
void write_record(uint8_t* out, uint32_t info_class, const Record& r, uint32_t name_room) {
    const uint32_t fixed = directory_record_fixed_size(info_class);
    std::memset(out, 0, fixed);
    const kvfs_dir_entry& e = r.entry;
    if (info_class == 12) {
        put<uint32_t>(out + 8, r.name_bytes);
    } else {
        put(out + 8, e.creation_time);
        put(out + 16, e.last_access_time);
        put(out + 24, e.last_write_time);
        put(out + 32, e.change_time);
        put(out + 40, e.end_of_file);
        put(out + 48, e.allocation_size);
        put(out + 56, e.attributes);
        put<uint32_t>(out + 60, r.name_bytes);
        if (info_class == 3 || info_class == 37) {
            uint32_t sb = std::min<uint32_t>(r.short_bytes, 24);
            out[68] = static_cast<uint8_t>(sb);
            if (sb) std::memcpy(out + 70, r.short_name, sb);
        }
        if (info_class == 37) put(out + 96, e.file_id);
        if (info_class == 38) put(out + 72, e.file_id);
    }
    std::memcpy(out + fixed, r.name, std::min(r.name_bytes, name_room));
}

// Orders names as the daemon lists a folder: by code point, case counting ("B" before "a"), which is the
// byte order of the names in UTF-8. In UTF-16 a surrogate (a code point above U+FFFF) sorts after every unit
// from U+E000 on.
bool sorts_after(const std::u16string& a, const std::u16string& b) {
    auto order = [](char16_t c) -> uint32_t {
        if (c < 0xD800) return c;
        return c >= 0xE000 ? c - 0x800u : c + 0x2000u;
    };
    return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(),
                                        [&](char16_t x, char16_t y) { return order(x) < order(y); });
}

bool dots_allowed(const std::u16string& mask) {
    return std::all_of(mask.begin(), mask.end(),
                       [](char16_t c) { return c == u'*' || c == u'.' || c == u'?'; });
}

}  // namespace

void convert_dos_wildcards(std::u16string* mask) {
    for (char16_t& c : *mask) {
        if (c == u'"')
            c = u'.';
        else if (c == u'<')
            c = u'*';
        else if (c == u'>')
            c = u'?';
    }
}

uint32_t directory_record_fixed_size(uint32_t info_class) {
    switch (info_class) {
        case 1:
            return 64;
        case 2:
            return 68;
        case 3:
            return 94;
        case 12:
            return 12;
        case 37:
            return 104;
        case 38:
            return 80;
        default:
            return 0;
    }
}

uint32_t kvfs_list_directory(kvfs_volume_context* v, const kvfs_request_frame& fr) {
    orvo::driver::ListingRequest& r = fr.request->listing;
    const uint32_t room_total = r.buffer_bytes;
    r.buffer_bytes = 0;
    kvfs_handle_context* h = kvfs_lookup_handle(v, r.handle_context);
    if (!h || !h->file) return ERROR_FILE_INVALID;
    const uint32_t fixed = directory_record_fixed_size(r.info_class);
    if (!fixed) return ERROR_INVALID_PARAMETER;
    if (room_total && (!r.buffer || !fr.fits(r.buffer, room_total))) return ERROR_INVALID_PARAMETER;
    std::u16string name;
    if (r.version >= 2 && r.name_bytes) {
        if (!r.name || r.name_bytes % 2 || r.name_bytes > v->max_path_bytes || !fr.fits(r.name, r.name_bytes))
            return ERROR_INVALID_PARAMETER;
        name.assign(reinterpret_cast<const char16_t*>(r.name), r.name_bytes / 2);
    }
    bool restart = r.flags & 0x1;
    const bool single = r.flags & 0x2;
    const bool index_given = r.flags & 0x4;
    const bool mask_set = h->flags & HANDLE_MASK_SET;

    if (!restart && !index_given && mask_set && h->deferred_status) {
        uint32_t st = h->deferred_status;
        h->deferred_status = 0;
        return st;
    }
    // Resume after a named entry: right after the last one returned, or by passing over entries until it is
    // seen. A name the scan no longer holds (deleted meanwhile) resumes where it would sort: the scan starts
    // once more and passes over the entries that sort at or before it. When the first entry after it does
    // not fit, the scan starts a third time and stops passing over at the entry before it, so that the entry
    // is asked for with the room there is (and kept for the next request).
    enum class Resume { by_name, by_order, to_entry_before };
    std::u16string resume;
    Resume resume_pass = Resume::by_name;
    std::u16string passed_over;  // the last entry passed over by order
    uint32_t skip = 0;
    if (index_given && mask_set && !name.empty()) {
        skip = r.skip_count;
        if (name != h->kept_entry) {
            resume = name;
            restart = true;
        }
    }
    if (restart || !mask_set) {
        if (resume.empty() || !mask_set) {
            std::u16string mask = (resume.empty() && !name.empty()) ? name : u"*";
            convert_dos_wildcards(&mask);
            h->mask = mask;
            h->flags |= HANDLE_MASK_SET | HANDLE_MASK_OWNED;
        }
        h->flags |= HANDLE_DOT_DUE | HANDLE_DOTDOT_DUE;
        if (!dots_allowed(h->mask) || (h->file->flags & FILE_CTX_ROOT) || index_given)
            h->flags &= ~(HANDLE_DOT_DUE | HANDLE_DOTDOT_DUE);
        h->deferred_status = 0;
        restart = true;
    }

    auto* out = reinterpret_cast<uint8_t*>(r.buffer);
    uint32_t used = 0, last = 0, written = 0;
    bool first_call = restart;
    std::vector<char16_t> scratch(v->max_name_bytes / 2 + 1);
    uint32_t status = 0;
    auto add = [&](const Record& rec) {
        uint32_t room = room_total - used;
        uint32_t size = std::min((fixed + rec.name_bytes + 7) & ~7u, room);
        write_record(out + used, r.info_class, rec, room - fixed);
        if (written) put<uint32_t>(out + last, used - last);
        last = used;
        used += size;
        ++written;
    };
    while (room_total - used >= fixed) {
        if (h->flags & (HANDLE_DOT_DUE | HANDLE_DOTDOT_DUE)) {
            const bool dot = h->flags & HANDLE_DOT_DUE;
            static const char16_t dots[] = u"..";
            Record rec{dots, dot ? 2u : 4u, nullptr, 0, kvfs_dir_entry{}};
            rec.entry.attributes = FILE_ATTRIBUTE_DIRECTORY;
            if (room_total - used < fixed + rec.name_bytes) {
                if (!written) status = ERROR_MORE_DATA;
                break;
            }
            h->flags &= dot ? ~HANDLE_DOT_DUE : ~HANDLE_DOTDOT_DUE;
            add(rec);
            if (single) break;
            continue;
        }
        if (!v->callbacks.enumerate_directory) return ERROR_INVALID_FUNCTION;
        kvfs_enum_query q{h->mask.c_str(), static_cast<uint32_t>(h->mask.size()),
                          ENUM_TIMES | ENUM_SIZES | ENUM_ATTRIBUTES | ENUM_FILE_ID | ENUM_NAME, 0, 0};
        if (first_call) q.flags |= ENUM_RESTART;
        const uint32_t room_for_name = room_total - used - fixed;
        q.name_room_bytes = resume.empty() && skip == 0 ? std::min<uint32_t>(room_for_name, v->max_name_bytes)
                                                        : v->max_name_bytes;
        kvfs_enum_result res{};
        res.name = scratch.data();
        uint32_t st = v->callbacks.enumerate_directory(v->app_word, h->file, h, &q, &res);
        first_call = false;
        if (st == ERROR_FILE_NOT_FOUND || st == ERROR_NO_MORE_FILES) {
            if (!resume.empty() && resume_pass == Resume::by_name) {
                resume_pass = Resume::by_order;
                first_call = true;
                continue;
            }
            if (written) {
                h->deferred_status = ERROR_NO_MORE_FILES;
                status = 0;
            } else {
                status = restart ? ERROR_FILE_NOT_FOUND : ERROR_NO_MORE_FILES;
            }
            break;
        }
        if (st == ERROR_MORE_DATA) {  // the entry is kept for the next request
            if (!written) {
                std::memset(out + used, 0, fixed);
                put<uint32_t>(out + used + (r.info_class == 12 ? 8 : 60), res.name_bytes);
                used = fixed;
                status = ERROR_MORE_DATA;
            }
            break;
        }
        if (st != 0) {
            status = st;
            break;
        }
        std::u16string entry_name(res.name, res.name_bytes / 2);
        if (entry_name == u"." || entry_name == u"..") continue;
        if (!resume.empty()) {
            if (resume_pass != Resume::by_order) {
                if (entry_name == resume) resume.clear();
                continue;
            }
            if (!sorts_after(entry_name, resume)) {
                passed_over = entry_name;
                continue;
            }
            resume.clear();
            if (skip == 0 && res.name_bytes > room_for_name) {
                resume = passed_over;
                resume_pass = Resume::to_entry_before;
                first_call = true;
                continue;
            }
        }
        if (skip > 0) {
            --skip;
            continue;
        }
        h->kept_entry = entry_name;
        add(Record{res.name, res.name_bytes, res.short_name, res.short_name_bytes, res.entry});
        if (single) break;
    }
    r.buffer_bytes = used;
    return status;
}

uint32_t start_buffer_listing(kvfs_volume_context* v, const kvfs_request_frame& fr, BufferListing* out) {
    orvo::driver::BufferRequest& r = fr.request->buffer;
    out->room = r.buffer_bytes;
    r.buffer_bytes = 0;
    out->handle = kvfs_lookup_handle(v, r.handle_context);
    out->file = kvfs_lookup_file(v, r.file_context);
    if (!out->handle || !out->file) return ERROR_FILE_INVALID;
    if (out->room && (!r.buffer || !fr.fits(r.buffer, out->room))) return ERROR_INVALID_PARAMETER;
    out->buffer = reinterpret_cast<uint8_t*>(r.buffer);
    return 0;
}

uint32_t kvfs_list_streams(kvfs_volume_context* v, const kvfs_request_frame& fr) {
    orvo::driver::BufferRequest& r = fr.request->buffer;
    BufferListing l;
    if (uint32_t st = start_buffer_listing(v, fr, &l)) return st;
    kvfs_handle_context* h = l.handle;
    kvfs_file_context* f = l.file;
    const uint32_t room_total = l.room;
    if (!v->callbacks.enumerate_streams) return ERROR_INVALID_FUNCTION;
    uint8_t* out = l.buffer;
    uint32_t used = 0, last = 0;
    bool any = false;
    char16_t none[1];
    for (;;) {
        uint32_t room = room_total - used;
        uint32_t name_room = room >= 24 ? room - 24 : 0;
        char16_t* name = room >= 24 ? reinterpret_cast<char16_t*>(out + used + 24) : none;
        uint32_t name_bytes = 0;
        int64_t size = 0, allocation = 0;
        uint32_t st = v->callbacks.enumerate_streams(v->app_word, f, h, name, name_room, &name_bytes, &size,
                                                     &allocation);
        if (st == ERROR_FILE_NOT_FOUND || st == ERROR_NO_MORE_FILES) break;
        if (st != 0) return st;
        // Another stream, and no room left for its record's header: the list does not fit.
        if (room < 24) return ERROR_INSUFFICIENT_BUFFER;
        put<uint32_t>(out + used, 0);
        put<uint32_t>(out + used + 4, name_bytes);
        put(out + used + 8, size);
        put(out + used + 16, allocation);
        if (any) put<uint32_t>(out + last, used - last);
        last = used;
        any = true;
        // A full buffer ends the list only when the callback has no stream left: the next round asks with
        // no room, and another stream then fails the request instead of being left out.
        used += std::min((name_bytes + 31) & ~7u, room);
    }
    r.buffer_bytes = used;
    return 0;
}

void install_listing_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        kvfs_set_listing_handler(REQ_LIST_DIRECTORY, kvfs_list_directory);
        kvfs_set_listing_handler(REQ_LIST_STREAMS, kvfs_list_streams);
        kvfs_set_listing_handler(REQ_LIST_HARD_LINKS, kvfs_list_hard_links);
        kvfs_set_listing_handler(orvo::driver::REQ_QUOTA_QUERY, kvfs_quota_query);
        kvfs_set_listing_handler(orvo::driver::REQ_QUOTA_SET, kvfs_quota_set);
    });
}

}  // namespace kvfs
