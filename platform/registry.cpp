// The registry tree, in memory or kept in the machine's registry file (see registry.h).
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/driver/system_files.h"
#include "platform/services/scm_services.h"  // ERROR_WRITE_FAULT
#include "platform/wide_text.h"
#include "platform/win_error.h"

namespace orvo::platform {

namespace {

using platform::fold_ascii;
// Keeps two trees of keys and typed values in memory and, when a file is set, mirrors them in one
// JSON file that several processes may use. A call takes g_registry_mutex and then builds a
// FileLock, whose constructor also reloads the trees when the file has changed; only then may the
// hives be looked at. Reads answer with copies from memory. Edits of keys and values go through
// change, which checks, applies, saves, and returns to the file's content when saving fails;
// reg_clear and reg_deny_writes save on their own. Names are matched in folded form but kept as
// first written.
const auto& fold = fold_ascii;

// One node of the tree, owning its subkeys. subkeys and subkey_order must hold the same folded
// names: listing and saving walk the order and look each name up with at(), which throws for a
// name that is missing from the map.
struct Key {
    std::u16string name;
    bool deny_writes = false;
    std::map<std::u16string, std::unique_ptr<Key>> subkeys;   // by folded name
    std::vector<std::pair<std::u16string, RegValue>> values;  // in creation order
    std::vector<std::u16string> subkey_order;                 // folded names in creation order
};

// Lock order: g_registry_mutex, then the file lock.
std::mutex g_registry_mutex;  // guards the two hives and the file state below
// Indexed by the Hive value; the file stores entry 0 as "LocalMachine" and entry 1 as
// "CurrentUser". The entries are the unnamed roots, which an empty path refers to.
Key g_hives[2];
std::string g_file;  // "" while the registry lives in memory only
// Tells one state of the file from another without reading it. save renames a new file into place,
// so the inode changes even if size and time happen to agree. The negative sizes used as marks can
// never equal the size of a real file.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    bool operator==(const FileStamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};
FileStamp g_loaded;      // the file as last read or written; size -1: not read yet
bool g_damaged = false;  // the file as last read does not parse: kept untouched, every call refused
constexpr uint32_t ERROR_REGISTRY_CORRUPT = 1015;

// Empty parts are dropped, so leading, doubled and trailing backslashes do not matter: "\A\\B\"
// gives "A" and "B", and an empty path gives no parts.
std::vector<std::u16string> split_path(std::u16string_view path) {
    std::vector<std::u16string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) end = path.size();
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Walks down from the hive's root one part at a time. With create set, each missing part is made
// on the way and the result is never null; without it, the first missing part ends the search with
// null.
Key* find_key(Hive hive, std::u16string_view path, bool create) {
    Key* k = &g_hives[static_cast<int>(hive)];
    for (auto& part : split_path(path)) {
        auto folded = fold(part);
        auto it = k->subkeys.find(folded);
        if (it == k->subkeys.end()) {
            if (!create) return nullptr;
            auto child = std::make_unique<Key>();
            child->name = part;
            // The order list and the map are extended together, to keep them in step.
            k->subkey_order.push_back(folded);
            it = k->subkeys.emplace(folded, std::move(child)).first;
        }
        k = it->second.get();
    }
    return k;
}

// Whether the key or one of its ancestors refuses changes.
bool denied(Hive hive, std::u16string_view path) {
    Key* k = &g_hives[static_cast<int>(hive)];
    if (k->deny_writes) return true;
    for (auto& part : split_path(path)) {
        auto it = k->subkeys.find(fold(part));
        // A part that does not exist yet cannot refuse anything, and all its existing ancestors
        // have been asked by now.
        if (it == k->subkeys.end()) return false;
        k = it->second.get();
        if (k->deny_writes) return true;
    }
    return false;
}

// A linear search, which keeps the values in creation order. The iterator holds only until the
// vector is next changed.
auto find_value(Key& k, std::u16string_view name) {
    auto folded = fold(name);
    for (auto it = k.values.begin(); it != k.values.end(); ++it)
        if (fold(it->first) == folded) return it;
    return k.values.end();
}

// ---- the file: JSON, keys nested in creation order, values as [name, type, hex data]

std::string to_hex(const std::vector<uint8_t>& data) {
    // The high nibble comes first: the bytes 0x0a 0xff become "0aff".
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::vector<uint8_t> from_hex(const std::string& text) {
    std::vector<uint8_t> out;
    // Setting bit 0x20 turns a capital letter into a small one, so both cases are read: "4F" gives
    // 4 << 4 | 15 = 79.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    return out;
}

nlohmann::json key_to_json(const Key& k) {
    nlohmann::json j = {{"name", utf16_to_utf8(k.name)}};
    // Written only when set; key_from_json takes a missing entry as false.
    if (k.deny_writes) j["deny_writes"] = true;
    auto values = nlohmann::json::array();
    for (auto& [name, value] : k.values)
        values.push_back({utf16_to_utf8(name), value.type, to_hex(value.data)});
    j["values"] = std::move(values);
    auto subkeys = nlohmann::json::array();
    for (auto& folded : k.subkey_order) subkeys.push_back(key_to_json(*k.subkeys.at(folded)));
    j["subkeys"] = std::move(subkeys);
    return j;
}

// Fills an empty Key, going down through the subkeys. A missing member or a wrong type throws,
// which refresh turns into the damaged state.
void key_from_json(const nlohmann::json& j, Key& k) {
    k.name = utf8_to_utf16(j.value("name", std::string()));
    k.deny_writes = j.value("deny_writes", false);
    for (auto& v : j.at("values"))
        k.values.emplace_back(utf8_to_utf16(v.at(0).get<std::string>()),
                              RegValue{v.at(1).get<uint32_t>(), from_hex(v.at(2).get<std::string>())});
    for (auto& s : j.at("subkeys")) {
        auto child = std::make_unique<Key>();
        key_from_json(s, *child);
        auto folded = fold(child->name);
        // Of two subkeys whose names fold alike the first is kept; the later one is dropped with
        // everything below it.
        if (k.subkeys.count(folded)) continue;
        k.subkey_order.push_back(folded);
        k.subkeys.emplace(folded, std::move(child));
    }
}

std::optional<FileStamp> stamp_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// Reads the file again when it is not the one last seen. A missing file is an empty registry. A damaged one
// is never taken for an empty one: writing over it would lose every key (the driver's registration among
// them), so it stays as it is and every call fails until it is repaired or removed.
void refresh() {
    auto stamp = stamp_of(g_file);
    if (!stamp) {
        // Size -2 records that the missing file has been noticed, so the trees are emptied once
        // and not on each call.
        if (g_loaded.size != -2) {
            for (auto& h : g_hives) h = Key{};
            g_loaded = FileStamp{};
            g_loaded.size = -2;  // read: no file
        }
        g_damaged = false;
        return;
    }
    // g_damaged keeps its value here, so a damaged file is not parsed again until its stamp
    // changes.
    if (*stamp == g_loaded) return;
    for (auto& h : g_hives) h = Key{};
    std::ifstream in(g_file);
    try {
        auto j = nlohmann::json::parse(in);
        key_from_json(j.at("LocalMachine"), g_hives[0]);
        key_from_json(j.at("CurrentUser"), g_hives[1]);
        g_damaged = false;
    } catch (const std::exception&) {
        // The exception may come halfway through the trees, so what was read so far is thrown
        // away.
        for (auto& h : g_hives) h = Key{};
        g_damaged = true;
    }
    // This stamp was taken before the reading. If the file is replaced in between, the stamps
    // differ at the next call and the file is read again.
    g_loaded = *stamp;
}

// Writes the whole tree to a new file, flushed to the disk, and renames it over the old one, flushing the
// folder too: after a crash the file is the old one or the new one, whole.
bool save() {
    nlohmann::json j = {{"LocalMachine", key_to_json(g_hives[0])}, {"CurrentUser", key_to_json(g_hives[1])}};
    const std::string text = j.dump(1) + "\n";
    // In the same folder as the file, so that the rename stays within one file system and replaces
    // it in one step. The name is fixed, so writers must hold the exclusive lock.
    const std::string tmp = g_file + ".new";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    // write may take only part of the text, so the loop goes on from what is done; an interrupted
    // call is repeated.
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    // close stands first in the expression so that the descriptor is released even after an
    // earlier failure.
    ok = ::close(fd) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), g_file.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    // The new name is on the disk for certain only once the folder is flushed. The result is not
    // checked, as the new file is already in place.
    const std::string folder = std::filesystem::path(g_file).parent_path().string();
    if (const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    g_damaged = false;
    // Remembers the file just written, so the next call does not read back what is already in
    // memory.
    if (auto stamp = stamp_of(g_file)) g_loaded = *stamp;
    return true;
}

// A read of a damaged file fails rather than answering "not found" for keys that exist in it.
bool refused_as_damaged() {
    if (!g_damaged) return false;
    win::set_last_error(ERROR_REGISTRY_CORRUPT);
    return true;
}

// The cross-process lock of the file for one call; nothing without a file.
class FileLock {
  public:
    // The caller must hold g_registry_mutex, because refresh rewrites the hives even under a
    // shared lock.
    explicit FileLock(bool exclusive) {
        // Returning before refresh matters: with no path, refresh would find no file and empty the
        // registry kept in memory.
        if (g_file.empty()) return;
        // The lock sits on a file of its own because save replaces the registry file; a lock on
        // that one would stay with the old inode.
        fd_ = ::open((g_file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0)
            while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) < 0 && errno == EINTR) {
            }
        refresh();
    }
    ~FileLock() {
        // Closing the descriptor gives up the lock.
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int fd_ = -1;
};

// Runs a change: refused below a read-only key; with a file, written back, or undone when that fails.
template <class F>
bool change(Hive hive, std::u16string_view key, F&& apply) {
    // The lock must come before the checks, since building it may reload the trees and the
    // read-only marks. apply has to set the last error itself when it answers false, and must not
    // have altered the tree by then, because nothing is undone on that path.
    std::lock_guard lock(g_registry_mutex);
    FileLock file_lock(true);
    if (g_damaged) return win::fail(ERROR_REGISTRY_CORRUPT);
    if (denied(hive, key)) return win::fail(win::ERROR_ACCESS_DENIED);
    if (!apply()) return false;
    if (g_file.empty() || save()) return true;
    // Clearing the stamp forces the reload. Without it the old file's stamp, or the mark for a
    // missing file, would still match and the failed change would stay in memory.
    g_loaded = FileStamp{};  // read the file again: the change is not made
    refresh();
    return win::fail(ERROR_WRITE_FAULT);
}

}  // namespace

RegValue RegValue::dword(uint32_t v) {
    RegValue r{REG_DWORD, std::vector<uint8_t>(4)};
    std::memcpy(r.data.data(), &v, 4);
    return r;
}

RegValue RegValue::string(std::u16string_view s) {
    // The buffer starts zeroed and has room for one more unit, which becomes the terminator: "ab"
    // takes (2 + 1) * 2 = 6 bytes.
    RegValue r{REG_SZ, std::vector<uint8_t>((s.size() + 1) * 2)};
    std::memcpy(r.data.data(), s.data(), s.size() * 2);
    return r;
}

// Both the type and the length of 4 must fit, since stored data can have any length.
std::optional<uint32_t> RegValue::as_dword() const {
    if (type != REG_DWORD || data.size() != 4) return std::nullopt;
    uint32_t v;
    std::memcpy(&v, data.data(), 4);
    return v;
}

std::optional<std::u16string> RegValue::as_string() const {
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    // An odd last byte is left out, and the text ends at the first null unit: the 6 bytes of "ab"
    // give 3 units, cut to 2.
    std::u16string s(data.size() / 2, u'\0');
    std::memcpy(s.data(), data.data(), s.size() * 2);
    if (auto nul = s.find(u'\0'); nul != std::u16string::npos) s.resize(nul);
    return s;
}

bool reg_key_exists(Hive hive, std::u16string_view key) {
    std::lock_guard lock(g_registry_mutex);
    FileLock file_lock(false);
    if (refused_as_damaged()) return false;
    // The error is set only when the key is not found; an empty path names the hive's root, which
    // exists.
    return find_key(hive, key, false) != nullptr || win::fail(win::ERROR_FILE_NOT_FOUND);
}

bool reg_create_key(Hive hive, std::u16string_view key) {
    // Creating a key that exists already succeeds as well, and missing parents are made with it.
    return change(hive, key, [&] { return find_key(hive, key, true) != nullptr; });
}

bool reg_delete_key(Hive hive, std::u16string_view key) {
    auto parts = split_path(key);
    // A hive's root has no parent to be removed from, so an empty path is refused.
    if (parts.empty()) return win::fail(win::ERROR_INVALID_PARAMETER);
    std::u16string parent;
    // "A\B\C" gives the parent "A\B\"; split_path ignores the last backslash.
    for (size_t i = 0; i + 1 < parts.size(); ++i) parent += parts[i] + u"\\";
    return change(hive, key, [&] {
        Key* p = find_key(hive, parent, false);
        auto folded = fold(parts.back());
        // Erasing the map entry destroys the whole subtree. The order list must lose the same
        // name.
        if (!p || !p->subkeys.erase(folded)) return win::fail(win::ERROR_FILE_NOT_FOUND);
        std::erase(p->subkey_order, folded);
        return true;
    });
}

bool reg_set_value(Hive hive, std::u16string_view key, std::u16string_view name, RegValue value) {
    return change(hive, key, [&] {
        // Makes the key when it is missing, so the pointer is never null.
        Key* k = find_key(hive, key, true);
        auto it = find_value(*k, name);
        if (it != k->values.end()) {
            // A replaced value keeps its place and the spelling of its first name.
            it->second = std::move(value);
        } else {
            k->values.emplace_back(std::u16string(name), std::move(value));
        }
        return true;
    });
}

std::optional<RegValue> reg_get_value(Hive hive, std::u16string_view key, std::u16string_view name) {
    std::lock_guard lock(g_registry_mutex);
    FileLock file_lock(false);
    if (refused_as_damaged()) return std::nullopt;
    Key* k = find_key(hive, key, false);
    if (k) {
        auto it = find_value(*k, name);
        if (it != k->values.end()) return it->second;
    }
    win::set_last_error(win::ERROR_FILE_NOT_FOUND);
    return std::nullopt;
}

bool reg_delete_value(Hive hive, std::u16string_view key, std::u16string_view name) {
    return change(hive, key, [&] {
        Key* k = find_key(hive, key, false);
        if (!k) return win::fail(win::ERROR_FILE_NOT_FOUND);
        auto it = find_value(*k, name);
        if (it == k->values.end()) return win::fail(win::ERROR_FILE_NOT_FOUND);
        k->values.erase(it);
        return true;
    });
}

std::optional<std::vector<std::u16string>> reg_subkeys(Hive hive, std::u16string_view key) {
    std::lock_guard lock(g_registry_mutex);
    FileLock file_lock(false);
    if (refused_as_damaged()) return std::nullopt;
    Key* k = find_key(hive, key, false);
    if (!k) {
        win::set_last_error(win::ERROR_FILE_NOT_FOUND);
        return std::nullopt;
    }
    std::vector<std::u16string> names;
    // Turns the folded names back into the spelling each key was created with.
    for (auto& folded : k->subkey_order) names.push_back(k->subkeys.at(folded)->name);
    return names;
}

std::optional<std::vector<std::pair<std::u16string, RegValue>>> reg_values(Hive hive,
                                                                           std::u16string_view key) {
    std::lock_guard lock(g_registry_mutex);
    FileLock file_lock(false);
    if (refused_as_damaged()) return std::nullopt;
    Key* k = find_key(hive, key, false);
    if (!k) {
        win::set_last_error(win::ERROR_FILE_NOT_FOUND);
        return std::nullopt;
    }
    return k->values;
}

void reg_clear() {
    std::lock_guard lock(g_registry_mutex);
    FileLock file_lock(true);
    // Neither read-only marks nor damage stop this; a successful save replaces a damaged file with
    // an empty registry and lifts the damaged state.
    for (auto& h : g_hives) h = Key{};
    if (!g_file.empty()) save();
}

bool reg_use_file(std::string path) {
    std::lock_guard lock(g_registry_mutex);
    g_file = std::move(path);
    // A fresh stamp matches no file, so the new path is read even if it names the same file as
    // before.
    g_loaded = FileStamp{};
    g_damaged = false;
    for (auto& h : g_hives) h = Key{};
    // An empty path means a registry in memory only, starting empty.
    if (g_file.empty()) return true;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(g_file).parent_path(), ec);
    // Built for its constructor, which reads the file. A missing file is accepted as an empty
    // registry, so false here means that the file is damaged.
    FileLock file_lock(false);
    return !refused_as_damaged();
}

std::string machine_registry_file() {
    // A variable that is set but empty counts as not set.
    if (const char* file = std::getenv("ORVO_REGISTRY_FILE"); file && *file) return file;
    return linux_path(system_directory() + u"\\config\\registry.json");
}

bool reg_use_machine_file() { return reg_use_file(machine_registry_file()); }

bool reg_deny_writes(Hive hive, std::u16string_view key, bool deny) {
    std::lock_guard lock(g_registry_mutex);
    FileLock file_lock(true);
    if (g_damaged) return win::fail(ERROR_REGISTRY_CORRUPT);
    // Does not go through change, whose check would refuse to lift a mark once it is set. The key
    // is created when missing, so a path can be closed before anything is stored there.
    find_key(hive, key, true)->deny_writes = deny;
    if (g_file.empty() || save()) return true;
    return win::fail(ERROR_WRITE_FAULT);
}

}  // namespace orvo::platform
