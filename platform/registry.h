// The registry as an in-memory tree: two hives (local machine and current user), keys named by
// backslash-separated paths compared without regard to ASCII case, and typed values. Only what the
// daemon, the driver library and the installer use: create, open (exists), read, write, delete, and
// enumerate subkeys and values in their order of creation. Thread-safe (one mutex guards the tree).
//
// The machine's registry persists in a file once a program asks for it (reg_use_file; the programs call
// reg_use_machine_file at start, test binaries keep the tree in memory unless they ask): every call then
// works on the file's content, read again whenever another process has replaced the file, and every change is
// written back at once (a new file renamed over the old one) under an advisory lock of "<file>.lock" that
// orders the processes of one stand-in machine. A key can be made read-only (reg_deny_writes), as an access
// control list does on Windows; the mark persists with the key.
//
// Error contract: reads of a missing key or value return nullopt / false with ERROR_FILE_NOT_FOUND as the
// thread's last error; changes return false with ERROR_ACCESS_DENIED for a read-only key (or one below it)
// and ERROR_WRITE_FAULT when the file cannot be written (the change is then not made). A file that does not
// parse is kept untouched: every call then fails with ERROR_REGISTRY_CORRUPT (1015) until it is repaired or
// removed, and the programs refuse to start on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvo::platform {

enum class Hive { LocalMachine, CurrentUser };

constexpr uint32_t REG_SZ = 1, REG_EXPAND_SZ = 2, REG_BINARY = 3, REG_DWORD = 4;

struct RegValue {
    uint32_t type = REG_BINARY;
    std::vector<uint8_t> data;

    static RegValue dword(uint32_t v);
    static RegValue string(std::u16string_view s);    // REG_SZ with its terminator
    std::optional<uint32_t> as_dword() const;         // REG_DWORD of 4 bytes
    std::optional<std::u16string> as_string() const;  // REG_SZ/REG_EXPAND_SZ, up to the first NUL
};

bool reg_key_exists(Hive hive, std::u16string_view key);
bool reg_create_key(Hive hive, std::u16string_view key);  // with every missing ancestor
bool reg_delete_key(Hive hive, std::u16string_view key);  // with its subkeys
bool reg_set_value(Hive hive, std::u16string_view key, std::u16string_view name, RegValue value);
std::optional<RegValue> reg_get_value(Hive hive, std::u16string_view key, std::u16string_view name);
bool reg_delete_value(Hive hive, std::u16string_view key, std::u16string_view name);
// Names of the direct subkeys / the values; nullopt when the key does not exist.
std::optional<std::vector<std::u16string>> reg_subkeys(Hive hive, std::u16string_view key);
std::optional<std::vector<std::pair<std::u16string, RegValue>>> reg_values(Hive hive,
                                                                           std::u16string_view key);
// Forgets everything (tests; with a file, the file is emptied too).
void reg_clear();

// Keeps the registry in the file from now on ("" returns to memory only; the tree then starts empty). False
// (last error ERROR_REGISTRY_CORRUPT) when the file exists and does not parse.
bool reg_use_file(std::string path);
// The machine's registry file: $ORVO_REGISTRY_FILE, else "registry.json" in the system folder's "config"
// folder (C:\Windows\system32\config on the drives root).
std::string machine_registry_file();
bool reg_use_machine_file();
// Makes a key (which is created when missing) refuse changes to itself and to everything below it.
bool reg_deny_writes(Hive hive, std::u16string_view key, bool deny = true);

}  // namespace orvo::platform
