// Mount points of a storage and the drive-letter announcements (see zaridar.h): symbolic links, drive
// letters assigned by the driver, network mount points with their published shares.
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "kvfs/DriverLibraries/DrvSupLib/misc.h"
#include "kvfs/DriverLibraries/ZariDar/umode/zaridar.h"
#include "platform/desktop/notify.h"
#include "platform/mountpoints.h"
#include "platform/network/netshare.h"
#include "platform/services/logon.h"
#include "platform/wide_text.h"
#include "platform/win_error.h"

namespace kvfs {

using namespace orvo::win;
namespace drv = orvo::driver;
namespace plat = orvo::platform;

namespace {

// Both name tests use this one comparison: the mount field in find_mount_point and the server
// field in add_mount_point.
const auto& same_mount_point_name = plat::equal_ascii_ci;

// The request body shared by adding and deleting: a fixed header with the name directly behind it,
// its length in bytes and no terminator, so "Z:" gives a name length of 4. The caller's logon id
// travels next to the id the mount point belongs to; the two differ when one session acts for
// another.
std::vector<uint8_t> mount_point_record(uint32_t word, std::u16string_view name, uint64_t caller,
                                        uint64_t logon) {
    drv::MountPointRecord rec{word, static_cast<uint32_t>(name.size() * 2), caller, logon};
    std::vector<uint8_t> buffer(sizeof rec + name.size() * 2);
    std::memcpy(buffer.data(), &rec, sizeof rec);
    std::memcpy(buffer.data() + sizeof rec, name.data(), name.size() * 2);
    return buffer;
}

// One mount point through control 0x242040 for a logon id (0: all sessions), with its driver word.
bool query_mount_point(uint32_t storage_id, uint64_t logon, uint32_t index, uint32_t* word,
                       uint64_t* mp_logon, std::u16string* name) {
    // Two attempts at most: the first with a buffer that fits usual names, the second with the
    // length the driver reported. If the name has grown again in between, the call fails with the
    // driver's error.
    drv::MountPointQuery q{logon, index};
    std::vector<uint8_t> out(510);
    for (int attempt = 0; attempt < 2; ++attempt) {
        uint32_t returned = 0;
        if (storage_device_ioctl(storage_id, drv::IOCTL_STORAGE_GET_MOUNT_POINT, &q,
                                 drv::kMountPointQueryBytes, out.data(), static_cast<uint32_t>(out.size()),
                                 &returned)) {
            drv::MountPointReply reply;
            std::memcpy(&reply, out.data(), sizeof reply);
            if (reply.name_bytes > returned - sizeof reply) return fail(ERROR_INVALID_DATA);
            *word = reply.flags;
            *mp_logon = reply.logon_id;
            // The length is in bytes and counts no terminator, so it is halved and passed
            // explicitly: 4 bytes become the two characters of "Z:".
            name->assign(reinterpret_cast<const char16_t*>(out.data() + sizeof reply), reply.name_bytes / 2);
            return true;
        }
        // A reply that did not fit still carries its header, and with it the full name length,
        // provided at least the header came back. Other failures end the query at once.
        if (get_last_error() != ERROR_MORE_DATA || returned < sizeof(drv::MountPointReply)) return false;
        drv::MountPointReply reply;
        std::memcpy(&reply, out.data(), sizeof reply);
        out.resize(sizeof reply + reply.name_bytes);  // the size the driver reported
    }
    return false;
}

// The length test matters because is_drive_letter_name also accepts longer text; a folder such as
// "D:\data" must not be announced as drive D.
void announce_if_letter(std::u16string_view name, bool arrival, bool no_wait) {
    if (name.size() == 2 && is_drive_letter_name(name)) broadcast_drive_change(name[0], arrival, no_wait);
}

}  // namespace

bool is_drive_letter_name(std::u16string_view name) {
    if (name.empty()) return false;
    if (name[0] >= u'a' && name[0] <= u'z') return name.size() == 2;
    // An upper-case letter with its colon may be followed by more text, so "C:\data" passes too.
    // Callers that need a bare letter check for a length of two themselves.
    return name.size() >= 2 && name[0] >= u'A' && name[0] <= u'Z' && name[1] == u':';
}

// Turns the driver's word into the flags callers know. The network bit wins over the letter bits,
// and with neither the mount point is a plain link. The four option bits move down by two places,
// undoing the shift in add_mount_point: a word with 0x14 gives options 5.
uint32_t caller_mount_flags(uint32_t w) {
    uint32_t flags = (w & drv::MP_NETWORK)                                    ? MOUNT_KIND_NETWORK
                     : (w & (drv::MP_DRIVER_LETTER | drv::MP_DRIVER_LETTER2)) ? MOUNT_KIND_LETTER
                                                                              : MOUNT_KIND_LINK;
    if (w & drv::MP_GLOBAL) flags |= MOUNT_GLOBAL;
    if (w & 0x4) flags |= 1;
    if (w & 0x8) flags |= 2;
    if (w & 0x10) flags |= 4;
    if (w & 0x20) flags |= 8;
    return flags;
}

// Has no failing path, which is why get_mount_point_count and enum_mount_point can ignore the
// result.
bool get_caller_logon_id(uint64_t* logon_id) {
    *logon_id = plat::caller_logon_id();
    return true;
}

// Bit 0 of the mask stands for A, and the search starts at D, so A to C are not handed out. With
// C, D and E in use (mask 0x1C) the result is "F:". The letter is not reserved here; only the
// driver request that follows claims it.
bool find_free_drive_letter(std::u16string* name) {
    uint32_t used = plat::logical_drives();
    for (char16_t c = u'D'; c <= u'Z'; ++c) {
        if (!(used & (1u << (c - u'A')))) {
            *name = std::u16string{c, u':'};
            return true;
        }
    }
    return fail(ERROR_NO_SYSTEM_RESOURCES);
}

// Cuts at the first two semicolons, so further ones stay in the third field: "Z:;HOST;docs" gives
// "Z:", "HOST" and "docs". Fields may be empty. They are views into the caller's text, which must
// neither change nor go away while they are used.
bool split_mount_point_name(std::u16string_view name, std::u16string_view fields[3]) {
    size_t a = name.find(u';');
    if (a == std::u16string_view::npos) return false;
    size_t b = name.find(u';', a + 1);
    if (b == std::u16string_view::npos) return false;
    fields[0] = name.substr(0, a);
    fields[1] = name.substr(a + 1, b - a - 1);
    fields[2] = name.substr(b + 1);
    return true;
}

// Publishing and removal both derive the link's name here, so a share's link can be found again
// from the share name alone.
std::u16string make_share_name(std::u16string_view share) { return std::u16string(share) + kShareLinkSuffix; }

// The share's path leads through the link, so add_mount_point creates the link before it calls
// this.
bool create_network_share(std::u16string_view share, std::u16string_view link_name, bool read_only) {
    plat::NetShare s;
    s.name = share;
    s.path = u"\\\\.\\" + std::u16string(link_name) + u"\\";
    s.type = plat::STYPE_TEMPORARY;
    s.permissions = 0x7f;
    s.everyone_rights = read_only ? (plat::GENERIC_READ | plat::GENERIC_EXECUTE) : plat::GENERIC_ALL;
    uint32_t result = plat::net_share_add(s);
    // A share of that name already there is replaced, with one more try. If it cannot be deleted,
    // the duplicate error remains the result.
    if (result == NERR_DuplicateShare && plat::net_share_del(s.name) == 0) result = plat::net_share_add(s);
    if (result != 0) return fail(result);
    return true;
}

bool delete_network_share(std::u16string_view share) {
    uint32_t result = plat::net_share_del(std::u16string(share));
    return result == 0 || fail(result);
}

// Sets one bit per letter, so E becomes 1 << 4. Characters that are not letters are ignored
// silently, which lets callers pass the first character of a name unchecked.
void broadcast_drive_change(char16_t letter, bool arrival, bool no_wait) {
    int index;
    if (letter >= u'A' && letter <= u'Z') {
        index = letter - u'A';
    } else if (letter >= u'a' && letter <= u'z') {
        index = letter - u'a';
    } else {
        return;
    }
    plat::DeviceBroadcast b{arrival ? plat::DBT_DEVICEARRIVAL : plat::DBT_DEVICEREMOVECOMPLETE, 1u << index,
                            plat::DBTF_NET};
    try {
        // The promise is shared because the detached thread may still be broadcasting after this
        // function has stopped waiting and returned; a promise on this stack would be gone by
        // then.
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        std::thread([b, done] {
            plat::broadcast_device_change(b);
            done->set_value();
        }).detach();
        // The wait is bounded at 12 seconds, and running out of time is not reported as a failure.
        // With no_wait the broadcast simply goes on in the background.
        if (!no_wait) finished.wait_for(std::chrono::milliseconds(12000));
    } catch (const std::system_error&) {
        // no thread: nothing is announced
    }
}

// Adds links and network mount points alike; the word tells the driver which. Without a logon id
// the mount point belongs to the caller's session.
bool create_symbolic_link(uint32_t storage_id, std::u16string_view name, bool no_wait,
                          const uint64_t* logon_id, uint32_t word) {
    if (name.empty()) return fail(ERROR_INVALID_PARAMETER);
    uint64_t caller = 0;
    if (!get_caller_logon_id(&caller)) return false;
    uint64_t logon = logon_id ? *logon_id : caller;
    auto rec = mount_point_record(word, name, caller, logon);
    uint32_t returned = 0;
    if (!storage_device_ioctl(storage_id, drv::IOCTL_STORAGE_ADD_MOUNT_POINT, rec.data(),
                              static_cast<uint32_t>(rec.size()), nullptr, 0, &returned)) {
        // An existing mount point is an outcome the caller can handle, so it is returned without
        // an event record.
        if (get_last_error() != ERROR_ALREADY_EXISTS) {
            // The view need not end in a terminator, which "%ws" relies on, hence the copy. The
            // 64-bit logon id is printed as two halves: 0x12345ABCD appears as 000000012345abcd.
            std::u16string n(name);
            LastErrorKeeper keep;
            report_event_log(
                kEventError, kBuildDate, kSourceZaridar, 40,
                format_message_w(u"LinkName - %ws, AuthenticationId - %08x%08x, Flags - %08x", n.c_str(),
                                 static_cast<uint32_t>(logon >> 32), static_cast<uint32_t>(logon), word));
        }
        return false;
    }
    if (name.size() >= 2) {
        // Either a bare letter such as "Z:", or a network name whose mount field is two characters
        // long, as in "Z:;HOST;docs".
        bool letter_like = (name.size() == 2 && is_drive_letter_name(name)) ||
                           ((word & drv::MP_NETWORK) && name.size() > 2 && name[2] == u';');
        // The announcement is left out only for a global mount point made under a logon id other
        // than the caller's.
        bool ours = !(word & drv::MP_GLOBAL) || !logon_id || *logon_id == caller;
        if (letter_like && ours) broadcast_drive_change(name[0], true, no_wait);
    }
    return true;
}

// Resolves the mount field alone to the full stored name, so "z:" can find "Z:;HOST;docs". Only
// network mount points with the same global setting count, and the first match wins. An index that
// cannot be read is skipped instead of ending the search.
bool find_mount_point(uint32_t storage_id, std::u16string_view mount_name, bool global, uint64_t logon_id,
                      std::u16string* full_name) {
    uint32_t count = 0;
    if (!query_mount_point_count(storage_id, &count)) return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t word;
        uint64_t mp_logon;
        std::u16string name;
        if (!query_mount_point(storage_id, logon_id, i, &word, &mp_logon, &name)) continue;
        std::u16string_view fields[3];
        if ((word & drv::MP_NETWORK) && bool(word & drv::MP_GLOBAL) == global &&
            split_mount_point_name(name, fields) && same_mount_point_name(fields[0], mount_name)) {
            *full_name = name;
            return true;
        }
    }
    return fail(ERROR_FILE_NOT_FOUND);
}

bool delete_mount_point(uint32_t storage_id, std::u16string_view name_in, bool global, bool no_wait,
                        const uint64_t* logon_id) {
    // Read before the removal and needed only for the announcement at the end. A failed query
    // gives 0xffff, which counts as a type other than 5 and does not stop the deletion.
    uint16_t type = get_storage_type(storage_id);
    uint64_t caller = 0;
    if (!get_caller_logon_id(&caller)) return false;
    std::u16string name(name_in);
    // A name without fields may be the mount part of a network mount point, so that is looked up
    // first. When nothing matches, the name goes to the driver as it is, for a link or a letter,
    // and the lookup's error is dropped.
    if (name.find(u';') == std::u16string::npos) {
        std::u16string full;
        LastErrorKeeper keep;
        if (find_mount_point(storage_id, name, global, logon_id ? *logon_id : caller, &full)) name = full;
    }
    std::u16string share;
    if (name.find(u';') != std::u16string::npos) {
        std::u16string_view f[3];
        if (!split_mount_point_name(name, f)) {
            set_last_error(ERROR_INVALID_PARAMETER);
            report_event_log(kEventError, kBuildDate, kSourceZaridar, 41,
                             format_message_w(u"\"%ws\", %d", name.c_str(), ERROR_INVALID_PARAMETER));
            return false;
        }
        // Taken out before the name is rebuilt, because the fields are views into the old text.
        share = f[2];
        // An empty server means this computer, the same filling-in add_mount_point does before
        // storing, so that the names agree: on HOST, "Z:;;docs" becomes "Z:;HOST;docs".
        if (f[1].empty())
            name = std::u16string(f[0]) + u";" + plat::computer_name() + u";" + std::u16string(f[2]);
    }
    // Only the global bit is sent. The driver answers with the word of the mount point it removed,
    // and the steps below depend on that answer.
    auto rec = mount_point_record(global ? drv::MP_GLOBAL : 0, name, caller, logon_id ? *logon_id : caller);
    uint32_t word = 0, returned = 0;
    if (!storage_device_ioctl(storage_id, drv::IOCTL_STORAGE_DELETE_MOUNT_POINT, rec.data(),
                              static_cast<uint32_t>(rec.size()), &word, 4, &returned))
        return false;
    if (word & (0x10 | 0x20)) {  // a published share goes with its mount point
        // The bits 0x10 and 0x20 are options 4 and 8 after add_mount_point's shift by two. The
        // share goes before the link its path leads through. Failures here are ignored, since the
        // mount point itself is already gone.
        LastErrorKeeper keep;
        delete_network_share(share);
        delete_mount_point(storage_id, make_share_name(share), false, true, nullptr);
    }
    std::u16string first = name.substr(0, name.find(u';'));
    std::u16string letter = first.size() == 2 ? first : (name.size() == 2 ? name : std::u16string());
    if (!letter.empty()) {
        // A letter assigned by the driver is announced except for storage type 5, matching the
        // letter case of add_mount_point. Other names follow the session rule of
        // create_symbolic_link.
        if (word == drv::MP_DRIVER_LETTER) {
            if (type != 5) announce_if_letter(letter, false, no_wait);
        } else if (!global || !logon_id || *logon_id == caller) {
            announce_if_letter(letter, false, no_wait);
        }
    }
    // The lookups above may have left an error behind although the deletion succeeded.
    set_last_error(0);
    return true;
}

// Finds the storage by opening the first field as a path, then tries the session's mount point
// before the global one. Only "not found" leads to the second try; another error is returned as it
// is.
bool delete_network_mount_point(std::u16string_view name) {
    std::u16string first(name.substr(0, name.find(u';')));
    uint32_t storage_id = 0;
    if (!find_storage_by_path(first, &storage_id)) return false;
    if (delete_mount_point(storage_id, name, false, true, nullptr)) return true;
    if (get_last_error() != ERROR_FILE_NOT_FOUND) return false;
    return delete_mount_point(storage_id, name, true, true, nullptr);
}

// Dispatches on the kind bits: links and letters need one driver request, while a network mount
// point may first need a link and a share. A missing name is allowed for the first two, which then
// take a free letter; a network name must have its three fields.
bool add_mount_point(uint32_t storage_id, uint32_t flags, const uint64_t* logon_id,
                     const char16_t* name_ptr) {
    if (logon_id && *logon_id == 0) logon_id = nullptr;  // an all-zero logon id counts as absent
    std::u16string name = name_ptr ? std::u16string(name_ptr) : std::u16string();
    const bool global = flags & MOUNT_GLOBAL;
    const bool no_wait = flags & MOUNT_NO_WAIT;
    switch (flags & MOUNT_KIND_MASK) {
        case 0:
        case MOUNT_KIND_LINK:
            if (name.empty() && !find_free_drive_letter(&name)) return false;
            return create_symbolic_link(storage_id, name, no_wait, logon_id, global ? drv::MP_GLOBAL : 0);
        case MOUNT_KIND_LETTER: {
            uint16_t type = get_storage_type(storage_id);
            if (type == 0xffff) {
                // A driver that does not know the type request is treated as having type 5, so the
                // letter is assigned but not announced. Other failures end the call.
                if (get_last_error() != ERROR_INVALID_FUNCTION) return false;
                type = 5;
            }
            if (name.empty() && !find_free_drive_letter(&name)) return false;
            uint32_t returned = 0;
            if (!storage_device_ioctl(storage_id, drv::IOCTL_STORAGE_ASSIGN_LETTER, name.data(),
                                      static_cast<uint32_t>(name.size() * 2), nullptr, 0, &returned)) {
                report_last_error(kSourceZaridar, 42);
                return false;
            }
            if (type != 5) announce_if_letter(name, true, no_wait);
            return true;
        }
        case MOUNT_KIND_NETWORK:
            break;
        default:
            return fail(ERROR_INVALID_PARAMETER);
    }
    // A network mount point.
    uint32_t options = flags & 0xFFFF;
    std::u16string_view f[3];
    // The limit of 15 keeps the options within four bits, which the shift by two places at 0x4 to
    // 0x20 of the driver's word; a 16 would land outside them. Mount and server may be empty, the
    // share may not.
    if (options > 15 || !split_mount_point_name(name, f) || f[2].empty())
        return fail(ERROR_INVALID_PARAMETER);
    std::u16string mount(f[0]), server(f[1]), share(f[2]);
    const std::u16string computer = plat::computer_name();
    const bool publish = options & (NETWORK_SHARE_READ | NETWORK_SHARE_FULL);
    std::u16string link_name;
    bool published = false;
    if (publish) {
        // Only this computer can publish a share, so a named server must be this one.
        if (!server.empty() && !same_mount_point_name(server, computer)) return fail(ERROR_INVALID_PARAMETER);
        link_name = make_share_name(share);
        {
            LastErrorKeeper keep;
            // Removes a link left under the same name, whichever storage it leads to. Usually
            // there is none, so the result is ignored.
            delete_network_mount_point(link_name);
        }
        if (!create_symbolic_link(storage_id, link_name, no_wait, nullptr, drv::MP_SHARE_LINK)) return false;
        // The share is read-only unless full access is asked for; with both options set, full
        // access wins. On failure the link just made is taken back.
        if (!create_network_share(share, link_name, !(options & NETWORK_SHARE_FULL))) {
            LastErrorKeeper keep;
            delete_mount_point(storage_id, link_name, false, true, nullptr);
            return false;
        }
        published = true;
    }
    if (server.empty()) server = computer;
    uint32_t word = (global ? drv::MP_GLOBAL : 0) | drv::MP_NETWORK | (options << 2);
    std::u16string full = mount + u";" + server + u";" + share;
    {
        LastErrorKeeper keep;
        delete_mount_point(storage_id, full, global, true, logon_id);  // the same mount point is replaced
    }
    if (!create_symbolic_link(storage_id, full, no_wait, logon_id, word)) {
        // Undoes only what this call published, share first and link second, and keeps the error
        // of the failed mount point for the caller.
        if (published) {
            LastErrorKeeper keep;
            delete_network_share(share);
            delete_mount_point(storage_id, link_name, false, true, nullptr);
        }
        return false;
    }
    return true;
}

// Of the flags only the global and no-wait bits matter; the kind is not needed, because
// delete_mount_point works from the name and the driver's answer.
bool remove_mount_point(uint32_t storage_id, uint32_t flags, const uint64_t* logon_id, const char16_t* name) {
    if (logon_id && *logon_id == 0) logon_id = nullptr;
    if (!name || !*name) return fail(ERROR_INVALID_PARAMETER);
    return delete_mount_point(storage_id, name, flags & MOUNT_GLOBAL, flags & MOUNT_NO_WAIT, logon_id);
}

// On entry *name_bytes is the room in bytes, read only when a name buffer is given; on return it
// is the size needed with the terminator. Calling with a null name therefore asks for the size:
// "Z:" reports 6 and fails with ERROR_MORE_DATA.
bool get_mount_point(uint32_t storage_id, uint32_t index, uint32_t* flags, uint64_t* logon_id, char16_t* name,
                     uint32_t* name_bytes) {
    uint32_t room = name ? *name_bytes : 0;
    // The room includes two bytes for the terminator, which is added here and not asked of the
    // driver: a room of 6 gives 28 bytes, no room gives 24.
    std::vector<uint8_t> out(room < 2 ? room + 24 : room + 22);
    // Logon id 0 addresses all sessions, so an index here need not mean the same mount point as in
    // enum_mount_point, which asks with the caller's id.
    drv::MountPointQuery q{0, index};
    uint32_t returned = 0;
    bool ok =
        storage_device_ioctl(storage_id, drv::IOCTL_STORAGE_GET_MOUNT_POINT, &q, drv::kMountPointQueryBytes,
                             out.data(), static_cast<uint32_t>(out.size()), &returned);
    // When just the name did not fit, the header is still good, so flags, logon id and needed size
    // are filled in before the call fails.
    if (!ok && (get_last_error() != ERROR_MORE_DATA || returned < sizeof(drv::MountPointReply))) return false;
    drv::MountPointReply reply;
    std::memcpy(&reply, out.data(), sizeof reply);
    if (flags) *flags = caller_mount_flags(reply.flags);
    if (logon_id) *logon_id = reply.logon_id;
    *name_bytes = reply.name_bytes + 2;
    if (!ok || !name || room < reply.name_bytes + 2) return fail(ERROR_MORE_DATA);
    std::memcpy(name, out.data() + sizeof reply, reply.name_bytes);
    name[reply.name_bytes / 2] = 0;
    return true;
}

// Counts for the caller's logon id, the same id enum_mount_point sends, so the two are used
// together.
bool get_mount_point_count(uint32_t storage_id, uint32_t* count) {
    uint64_t logon = 0;
    get_caller_logon_id(&logon);
    uint32_t returned = 0;
    return storage_device_ioctl(storage_id, drv::IOCTL_STORAGE_MOUNT_POINT_COUNT, &logon, 8, count, 4,
                                &returned);
}

// Sends no logon id, unlike get_mount_point_count; find_mount_point takes its upper limit from
// here.
bool query_mount_point_count(uint32_t storage_id, uint32_t* count) {
    uint32_t returned = 0;
    return storage_device_ioctl(storage_id, drv::IOCTL_STORAGE_MOUNT_POINT_COUNT, nullptr, 0, count, 4,
                                &returned);
}

// Gives the stored name whole, with its server and share fields if it has them. Mount points can
// change between counting and reading, so callers skip an index that fails.
bool enum_mount_point(uint32_t storage_id, uint32_t index, std::u16string* name, bool* global) {
    uint64_t caller = 0, mp_logon = 0;
    get_caller_logon_id(&caller);
    uint32_t word = 0;
    if (!query_mount_point(storage_id, caller, index, &word, &mp_logon, name)) return false;
    *global = word & drv::MP_GLOBAL;
    return true;
}

}  // namespace kvfs
