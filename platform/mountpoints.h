// Where drive letters live on Linux: a configurable drives root in which each drive letter in use is a
// directory named by its upper-case letter ("<root>/Z"). The driver stand-in creates the directory when a
// mount point for the letter appears and removes it when the last one goes; the logical-drives mask (the
// GetLogicalDrives answer) is read from the root, so a test can also take a letter by making its directory.
// The root is $ORVO_DRIVES_ROOT, else <tmp>/orvo-drives-<uid>, unless a test sets another.
#pragma once

#include <cstdint>
#include <string>

namespace orvo::platform {

std::string drives_root();
void set_drives_root(std::string path);
// Bit n set: the letter 'A' + n is in use.
uint32_t logical_drives();
// The directory of a drive letter ('A'-'Z' or 'a'-'z'); "" for another character.
std::string drive_directory(char16_t letter);
// Creates or removes a letter's directory; false when that fails (removal of a directory that is not
// empty fails and leaves it).
bool claim_drive_directory(char16_t letter);
bool release_drive_directory(char16_t letter);
// The drive index of a drive-letter name: a lower-case letter and one more character, or an upper-case
// letter followed by ':'; -1 for anything else.
int drive_index_of(const std::u16string& name);

}  // namespace orvo::platform
