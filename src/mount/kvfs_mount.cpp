// The bridge's mount entry (see kvfs_mount.h).
#include "mount/kvfs_mount.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/helpers.h"
#include "common/log.h"
#include "common/nativity.h"
#include "common/ui_text.h"
#include "mount/kvfs_handlers.h"
#include "mount/mount_seam.h"
#include "platform/desktop/message_box.h"
#include "platform/driver/stand_in_driver.h"
#include "platform/fuse_front/fuse_front.h"
#include "platform/mountpoints.h"
#include "platform/registry.h"
#include "platform/services/logon.h"
#include "platform/wide_text.h"
#include "platform/win_error.h"

namespace orvo {

using kvfs::EKVFSError;

namespace {

// Upper bound for the wait in teardown. The timeout warning divides it by 1000, so 30000 is
// reported as 30 s; keep it a whole number of seconds.
constexpr uint32_t kTeardownWaitMs = 30000;

// rfind with position 0 can only match at index 0, so a long argument is not scanned for a later
// occurrence.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The folder of the running mount (mounted_directory), set once its mount points stand.
struct MountedAt {
    // The mount thread writes directory while other threads may ask for it, so both accessors
    // below take this lock.
    std::mutex mutex;  // guards directory
    std::string directory;
};

// A function-local static is built on first use and its initialisation is thread-safe, so the
// setter and the getter share one instance whichever runs first.
MountedAt& mounted_at() {
    static MountedAt m;
    return m;
}

void set_mounted_directory(const std::string& directory) {
    std::lock_guard lock(mounted_at().mutex);
    mounted_at().directory = directory;
}

// Fills the "%s" places in order: each put replaces the first one still left, and does nothing
// when none is left. "%s;;Corvimount - %s" with "Z:" and "Work" becomes "Z:;;Corvimount - Work".
std::u16string format_text(const char* format, const std::u16string& a, const std::u16string& b) {
    std::string out = format;
    auto put = [&](const std::u16string& v) {
        size_t at = out.find("%s");
        if (at != std::string::npos) out.replace(at, 2, utf16_to_utf8(v));
    };
    put(a);
    put(b);
    return utf8_to_utf16(out);
}

// The flush matters when stdout is a pipe: it is block-buffered then, and the line could stay in
// the buffer for as long as the drive is mounted.
void claim_line(const std::string& what) {
    std::printf("CORVIMOUNT_CLAIM_MOUNTPOINT:%d:%s:\n", static_cast<int>(::getpid()), one_line(what).c_str());
    std::fflush(stdout);
}

void error_box(const std::u16string& text, const char* caption) {
    platform::message_box(text, utf8_to_utf16(caption), platform::MB_ICONERROR);
}

// The mount point part of a driver text: "Z:;;Corvimount - Work" gives "Z:". Without a ';' find
// returns npos and the whole text comes back.
std::u16string first_field(const std::u16string& text) { return text.substr(0, text.find(u';')); }

// Whether this storage already shows a mount point of that name in the logon session.
bool holds_mount_point(kvfs::KvfsFileSystem& fs, const std::u16string& text, uint64_t logon_id) {
    // Only the part before the first ';' is compared, with ASCII case folded, so the same letter
    // counts as held even when the label behind it differs.
    const std::u16string name = platform::fold_ascii(first_field(text));
    for (uint32_t i = 0; i < fs.MountPointCount(); ++i) {
        const auto mp = fs.GetMountPoint(i);
        if (mp.logon_id == logon_id && platform::fold_ascii(first_field(mp.text)) == name) return true;
    }
    return false;
}

// Adds the network-style text with 0x10040002 for every logon session of the current user. A session that
// sees this storage under that name already is fine; a name another storage holds there fails the step.
void add_session_mount_points(kvfs::KvfsFileSystem& fs, const std::u16string& text) {
    const std::u16string user = platform::current_user_name();
    for (const auto& s : platform::logon_sessions()) {
        if (s.user_name != user) continue;
        uint64_t id = s.logon_id;
        try {
            fs.AddMountPoint(text, 0x10040002, &id);
        } catch (const EKVFSError& e) {
            // 183 is the Windows code for "already exists". It is forgiven only when this storage
            // itself holds the name in that session; otherwise the original exception goes on to
            // the caller, which treats the whole attempt as failed.
            if (e.Code() != 183 || !holds_mount_point(fs, text, id)) throw;
        }
    }
}

// Removes the mount points from index first on (those one attempt added).
void remove_mount_points_from(kvfs::KvfsFileSystem& fs, uint32_t first) {
    // Deletes from the end, so the indexes still to be visited do not shift. With 5 mount points
    // and first = 2 it deletes 4, 3 and 2 and leaves 0 and 1; first = 0 clears them all.
    for (uint32_t n = fs.MountPointCount(); n > first; --n) fs.DeleteMountPoint(n - 1);
}

// Removes every mount point, unmounts and deletes the storage; waits at most kTeardownWaitMs.
void teardown(kvfs::KvfsFileSystem& fs) {
    // Shared with the worker: after a timeout this function returns, and the worker's copy keeps
    // the promise alive until it has set its value.
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    // The driver calls run on their own thread because a call that blocks cannot be cancelled,
    // only left behind. The worker holds fs by reference, so fs must outlive it even after a
    // timeout.
    std::thread([&fs, done] {
        std::string error;
        try {
            if (fs.HasStorage()) {
                // The order is mount points, then the volume, then the storage. The first step
                // that throws skips the rest, and its text becomes the result.
                for (uint32_t n = fs.MountPointCount(); n > 0; --n) fs.DeleteMountPoint(n - 1);
                if (fs.IsMounted()) fs.Unmount(0);
                fs.DeleteStorage(0);
            }
        } catch (const EKVFSError& e) {
            error = utf16_to_utf8(e.Message());
            // An empty string means success to the waiting side, so a failure without a message
            // needs some text or it would go unreported.
            if (error.empty()) error = "error";
        }
        done->set_value(error);
    }).detach();
    if (result.wait_for(std::chrono::milliseconds(kTeardownWaitMs)) != std::future_status::ready) {
        LOG_INFO_(WARNING) << "The volume did not go away within " << kTeardownWaitMs / 1000 << " s";
        return;
    }
    std::string error = result.get();
    if (!error.empty()) error_box(utf8_to_utf16(error), "Mounter");
}

}  // namespace

// The last argument is the mount point and is not read as an option, because the loop stops one
// short of it. For "orvo -r -id=7 Z:" argc is 4: indexes 1 and 2 are options and index 3 is the
// path. Unknown options are ignored, and a repeated one overwrites the earlier value.
MountArguments parse_mount_arguments(int argc, char** argv) {
    MountArguments a;
    if (argc >= 1 && argv[argc - 1]) a.mount_path = argv[argc - 1];
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string arg = argv[i] ? argv[i] : "";
        if (starts_with(arg, "-volname=")) {
            a.volume_name = utf8_to_utf16(arg.substr(9));
        } else if (starts_with(arg, "volname=")) {
            a.volume_name = utf8_to_utf16(arg.substr(8));
        } else if (starts_with(arg, "-id=")) {
            // Tested before the "orvo=" search below, which matches anywhere in the argument; a
            // volume name or id containing that text is therefore still taken.
            a.drive_id = utf8_to_utf16(arg.substr(4));
        } else if (arg.find("orvo=") != std::string::npos) {
            continue;
        } else if (arg == "-r") {
            a.read_only = true;
        } else if (starts_with(arg, "mountType=removable")) {
            a.removable = true;
        } else if (starts_with(arg, "networkRead=true")) {
            a.network_read = true;
        } else if (starts_with(arg, "networkWrite=true")) {
            a.network_write = true;
        }
    }
    // Reached with "-volname=" and nothing behind it, which overwrites the default with an empty
    // name.
    if (a.volume_name.empty()) a.volume_name = u"Corvimount";
    return a;
}

// Exactly two characters: "Z:/" is treated as a folder path, and so gets no fallback to another
// letter.
bool is_drive_letter(const std::string& p) {
    return p.size() == 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

std::string mounted_directory() {
    std::lock_guard lock(mounted_at().mutex);
    return mounted_at().directory;
}

std::string mount_directory(const std::string& mount_point) {
    if (is_drive_letter(mount_point)) return platform::drive_directory(static_cast<char16_t>(mount_point[0]));
    return mount_point;
}

// Runs the whole life of one mount and blocks until the unmount. Failures before the storage
// exists just return; once it exists, each failure goes through teardown first.
int kvfs_bridge_main(int argc, char** argv, const fuse_operations* ops, size_t op_size, void*) {
    BridgeState& b = bridge();
    kvfs::KvfsFileSystem& fs = file_system();
    if (!ops || op_size != kFuseOperationSlots || argc < 2) return -1;
    b.fuse_ops = ops;
    // Clears a set event left by an earlier run, which would end the wait below at once. A request
    // made before this mount is not lost: the seam remembers it and replays it when the hook is
    // set.
    b.unmount_event.reset();
    const int session_id =
        static_cast<int>(platform::process_session_id(static_cast<uint32_t>(::getpid())).value_or(0));
    b.process_user_sid = platform::user_sid_string();
    if (b.process_user_sid == "error") return -5;

    MountArguments args = parse_mount_arguments(argc, argv);
    // A drive saved with the network-share options mounts as a local drive: new drives cannot ask for them
    // (the web API refuses them), stored ones keep working.
    if (args.network_read || args.network_write) {
        LOG_INFO_(WARNING) << "networkRead/networkWrite are ignored: " << kNoNetworkShare;
        std::fprintf(stderr, "orvo: warning: the drive is mounted as a local drive: %s\n", kNoNetworkShare);
        // Cleared before the options are copied to the bridge state and used for the mount flags,
        // so nothing below sees a network request.
        args.network_read = args.network_write = false;
    }
    b.volume_name = args.volume_name;
    b.drive_id = args.drive_id;
    b.mount_point = utf8_to_wide_path(args.mount_path);
    b.mount_read_only = args.read_only;
    b.mount_removable = args.removable;
    b.mount_network_read = args.network_read;
    b.mount_network_write = args.network_write;
    // A working copy whose letter the fallback may change; args.mount_path keeps what was asked
    // for.
    std::string mount_point = args.mount_path;

    install_bridge_handlers(fs);
    fs.SetMountFlag(1);
    // The FUSE front shows the driver's mount points; the driver runs when the installer has installed it.
    fuse_front::attach();
    driver::StandInDriver::instance().load_installed();
    try {
        kvfs::KvfsFileSystem::Initialize("Corvimount5");
    } catch (const EKVFSError& e) {
        error_box(e.Message(), "Cannot initizialize filesystm driver");
        return -1;
    }
    fs.SetFileSystemName(u"ORVO");
    if (args.read_only) fs.SetStorageFlags(2);
    try {
        fs.CreateStorage();
    } catch (const EKVFSError&) {
        error_box(
            u"Corvimount couldn't create the storage device. Please reboot to finish the upgrade process. "
            u"Sorry!",
            "Cannot mount Corvimount - Sorry!");
        return -1;
    }
    fs.SetStorageSwitch(1);
    fs.SetStorageMode(1);
    try {
        fs.Mount(50000);
    } catch (const EKVFSError& e) {
        error_box(e.Message(),
                  "Incomplete installation - please uninstall Corvimount, reboot, and re-install");
        teardown(fs);
        return -1;
    }

    // Explorer label of the drive.
    const std::u16string label_key =
        u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MountPoints2\\##Corvimount#" + b.drive_id +
        u"-" + utf8_to_utf16(std::to_string(session_id));
    // For drive id 7 in session 2 the key ends in "##Corvimount#7-2", the same id pair that the
    // fallback mount point text carries.
    platform::reg_create_key(platform::Hive::CurrentUser, label_key);
    platform::reg_set_value(platform::Hive::CurrentUser, label_key, u"_LabelFromReg",
                            platform::RegValue::string(b.volume_name));

    bool mounted = false;
    std::string serve_error;
    try {
        std::u16string text = format_text("%s;;Corvimount - %s", b.mount_point, b.volume_name);
        LOG_INFO_(INFO) << "Mount point " << utf16_to_utf8(text);
        if (args.removable) {
            fs.AddMountPoint(b.mount_point, 0x10010000, nullptr);
        } else {
            fs.AddMountPoint(text, 0x40000 | (args.network_read ? 0x4 : 0) | (args.network_write ? 0x8 : 0),
                             nullptr);
        }
        add_session_mount_points(fs, text);
        // Announces "Z" for "Z:", but a folder path in full. It comes after all mount points were
        // added, so a failed attempt claims nothing.
        claim_line(is_drive_letter(mount_point) ? mount_point.substr(0, 1) : mount_point);
        mounted = true;
    } catch (const EKVFSError& e) {
        // In words for the user; the system's text of other codes.
        serve_error = e.Code() == static_cast<int32_t>(win::ERROR_ALREADY_EXISTS)
                          ? "another drive is mounted there already"
                      : e.Code() == 1117
                          ? "the folder cannot be mounted (the system refused it: an I/O error)"
                          : utf16_to_utf8(e.Message());
    }
    // A taken drive letter: the next free one from Z down to D. Each attempt that fails takes back only
    // what it added, so a letter is claimed only while every one of its mount points stands.
    if (!mounted && is_drive_letter(mount_point)) {
        try {
            remove_mount_points_from(fs, 0);
        } catch (const EKVFSError& e) {
            LOG_INFO_(WARNING) << "A mount point stays after a failed mount: " << utf16_to_utf8(e.Message());
        }
        for (char letter = 'Z'; letter >= 'D' && !mounted; --letter) {
            // Taken before the attempt, so the rollback spares any mount point that could not be
            // removed earlier.
            const uint32_t before = fs.MountPointCount();
            try {
                mount_point[0] = letter;
                b.mount_point = utf8_to_wide_path(mount_point);
                // Gives for example "Y:;Corvimount;7-2": here the second and third fields are
                // filled, unlike the first attempt's text with its label.
                std::u16string text =
                    format_text("%s;Corvimount;%s", b.mount_point,
                                b.drive_id + u"-" + utf8_to_utf16(std::to_string(session_id)));
                fs.AddMountPoint(text, 0x10040002, nullptr);
                add_session_mount_points(fs, text);
                claim_line(std::string(1, letter));
                fuse_statvfs scratch;
                if (ops->statfs) ops->statfs(wide_to_utf8_path(b.mount_point).c_str(), &scratch);
                mounted = true;
            } catch (const EKVFSError&) {
                try {
                    remove_mount_points_from(fs, before);
                } catch (const EKVFSError&) {
                }
            }
        }
    }
    if (!mounted) {
        // Decided by the requested path. A folder gets the reason of its single attempt; for a
        // letter that reason is dropped, since the whole range was tried.
        std::string text = is_drive_letter(args.mount_path)
                               ? "No drive letter from Z: to D: is free: the drive cannot be mounted"
                               : "The drive cannot be mounted at " + args.mount_path + ": " + serve_error;
        LOG_INFO_(ERROR) << text;
        if (Nativity* ui = ui_channel.load()) ui->tell_ui("CORVIMOUNT_CONNECT_FAILURE:" + text);
        error_box(utf8_to_utf16(text), "Cannot mount Corvimount - Sorry!");
        teardown(fs);
        return -1;
    }

    // An unmount request ends the wait; the teardown's removal of the mount points ends the FUSE mount.
    set_unmount_hook([] { bridge().unmount_event.set(); });
    // Uses the working copy, so after a fallback this is the directory of the letter actually
    // taken.
    set_mounted_directory(mount_directory(mount_point));
    if (ops->init) ops->init(nullptr);
    b.unmount_event.wait();
    // Unhooked before teardown, so a late request no longer sets the event. An empty hook is not
    // replayed, even with a request pending.
    set_unmount_hook({});
    set_mounted_directory("");
    teardown(fs);
    return 0;
}

}  // namespace orvo
