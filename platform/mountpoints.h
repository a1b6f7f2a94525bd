// Where drive letters live on Linux: a configurable drives root in which each drive letter in use is a
// directory named by its upper-case letter ("<root>/Z"). The driver stand-in creates the directory when a
// mount point for the letter appears and removes it when the last one goes; the logical-drives mask (the
// GetLogicalDrives answer) is read from the root, so a test can also take a letter by making its directory.
// The root is $ORVO_DRIVES_ROOT, else the folder "orvo-drives" in $XDG_RUNTIME_DIR when that is the process's
// own, else the folder "drives" in the configuration folder (known_folders.h), unless a test sets another.
// The root is private: made 0700, owned by the process and not a link (drives_root_problem), since the
// stand-in machine's files live in it and a letter's folder in it becomes a mount point.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace orvo::platform {

std::string drives_root();
void set_drives_root(std::string path);
// Makes the drives root when it is missing (0700) and narrows an own root's mode to 0700; why it cannot be
// used, in words for the user (a link, not a folder, another user's), or nullopt when it can.
std::optional<std::string> drives_root_problem();

// The user a drive mounted at a drive letter is for: the user who started the program, also when started
// with sudo (SUDO_UID and SUDO_GID, read only when the process runs as root).
struct DriveUser {
    uid_t uid = 0;
    gid_t gid = 0;
};
DriveUser drive_user();
// Bit n set: the letter 'A' + n is in use.
uint32_t logical_drives();
// The directory of a drive letter ('A'-'Z' or 'a'-'z'); "" for another character.
std::string drive_directory(char16_t letter);
// Creates or removes a letter's directory; false when that fails (a drives root that cannot be used, a
// link in the letter's place; removal of a directory that is not empty fails and leaves it).
bool claim_drive_directory(char16_t letter);
bool release_drive_directory(char16_t letter);
// The drive index of a drive-letter name: a lower-case letter and one more character, or an upper-case
// letter followed by ':'; -1 for anything else.
int drive_index_of(const std::u16string& name);

}  // namespace orvo::platform
