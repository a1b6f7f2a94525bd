// The registry as an in-memory tree: two hives (local machine and current user), keys named by
// backslash-separated paths compared without regard to ASCII case, and typed values. Only what the
// daemon, the driver library and the installer use: create, open (exists), read, write, delete, and
// enumerate subkeys and values in their order of creation. Thread-safe (one mutex guards the tree).
//
// Error contract: reads of a missing key or value return nullopt / false with ERROR_FILE_NOT_FOUND as the
// thread's last error.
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
void reg_create_key(Hive hive, std::u16string_view key);  // with every missing ancestor
bool reg_delete_key(Hive hive, std::u16string_view key);  // with its subkeys
void reg_set_value(Hive hive, std::u16string_view key, std::u16string_view name, RegValue value);
std::optional<RegValue> reg_get_value(Hive hive, std::u16string_view key, std::u16string_view name);
bool reg_delete_value(Hive hive, std::u16string_view key, std::u16string_view name);
// Names of the direct subkeys / the values; nullopt when the key does not exist.
std::optional<std::vector<std::u16string>> reg_subkeys(Hive hive, std::u16string_view key);
std::optional<std::vector<std::pair<std::u16string, RegValue>>> reg_values(Hive hive,
                                                                           std::u16string_view key);
// Forgets everything (tests).
void reg_clear();

}  // namespace orvo::platform
