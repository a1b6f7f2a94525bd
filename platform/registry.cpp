// The in-memory registry tree (see registry.h).
#include "platform/registry.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/wide_text.h"
#include "platform/win_error.h"

namespace orvo::platform {

namespace {

using platform::fold_ascii;
const auto& fold = fold_ascii;

struct Key {
    std::u16string name;
    std::map<std::u16string, std::unique_ptr<Key>> subkeys;   // by folded name
    std::vector<std::pair<std::u16string, RegValue>> values;  // in creation order
    std::vector<std::u16string> subkey_order;                 // folded names in creation order
};

std::mutex g_mutex;  // guards the two hives
Key g_hives[2];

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

Key* find_key(Hive hive, std::u16string_view path, bool create) {
    Key* k = &g_hives[static_cast<int>(hive)];
    for (auto& part : split_path(path)) {
        auto folded = fold(part);
        auto it = k->subkeys.find(folded);
        if (it == k->subkeys.end()) {
            if (!create) return nullptr;
            auto child = std::make_unique<Key>();
            child->name = part;
            k->subkey_order.push_back(folded);
            it = k->subkeys.emplace(folded, std::move(child)).first;
        }
        k = it->second.get();
    }
    return k;
}

auto find_value(Key& k, std::u16string_view name) {
    auto folded = fold(name);
    for (auto it = k.values.begin(); it != k.values.end(); ++it)
        if (fold(it->first) == folded) return it;
    return k.values.end();
}

}  // namespace

RegValue RegValue::dword(uint32_t v) {
    RegValue r{REG_DWORD, std::vector<uint8_t>(4)};
    std::memcpy(r.data.data(), &v, 4);
    return r;
}

RegValue RegValue::string(std::u16string_view s) {
    RegValue r{REG_SZ, std::vector<uint8_t>((s.size() + 1) * 2)};
    std::memcpy(r.data.data(), s.data(), s.size() * 2);
    return r;
}

std::optional<uint32_t> RegValue::as_dword() const {
    if (type != REG_DWORD || data.size() != 4) return std::nullopt;
    uint32_t v;
    std::memcpy(&v, data.data(), 4);
    return v;
}

std::optional<std::u16string> RegValue::as_string() const {
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    std::u16string s(data.size() / 2, u'\0');
    std::memcpy(s.data(), data.data(), s.size() * 2);
    if (auto nul = s.find(u'\0'); nul != std::u16string::npos) s.resize(nul);
    return s;
}

bool reg_key_exists(Hive hive, std::u16string_view key) {
    std::lock_guard lock(g_mutex);
    return find_key(hive, key, false) != nullptr || win::fail(win::ERROR_FILE_NOT_FOUND);
}

void reg_create_key(Hive hive, std::u16string_view key) {
    std::lock_guard lock(g_mutex);
    find_key(hive, key, true);
}

bool reg_delete_key(Hive hive, std::u16string_view key) {
    auto parts = split_path(key);
    if (parts.empty()) return win::fail(win::ERROR_INVALID_PARAMETER);
    std::u16string parent;
    for (size_t i = 0; i + 1 < parts.size(); ++i) parent += parts[i] + u"\\";
    std::lock_guard lock(g_mutex);
    Key* p = find_key(hive, parent, false);
    auto folded = fold(parts.back());
    if (!p || !p->subkeys.erase(folded)) return win::fail(win::ERROR_FILE_NOT_FOUND);
    std::erase(p->subkey_order, folded);
    return true;
}

void reg_set_value(Hive hive, std::u16string_view key, std::u16string_view name, RegValue value) {
    std::lock_guard lock(g_mutex);
    Key* k = find_key(hive, key, true);
    auto it = find_value(*k, name);
    if (it != k->values.end()) {
        it->second = std::move(value);
    } else {
        k->values.emplace_back(std::u16string(name), std::move(value));
    }
}

std::optional<RegValue> reg_get_value(Hive hive, std::u16string_view key, std::u16string_view name) {
    std::lock_guard lock(g_mutex);
    Key* k = find_key(hive, key, false);
    if (k) {
        auto it = find_value(*k, name);
        if (it != k->values.end()) return it->second;
    }
    win::set_last_error(win::ERROR_FILE_NOT_FOUND);
    return std::nullopt;
}

bool reg_delete_value(Hive hive, std::u16string_view key, std::u16string_view name) {
    std::lock_guard lock(g_mutex);
    Key* k = find_key(hive, key, false);
    if (!k) return win::fail(win::ERROR_FILE_NOT_FOUND);
    auto it = find_value(*k, name);
    if (it == k->values.end()) return win::fail(win::ERROR_FILE_NOT_FOUND);
    k->values.erase(it);
    return true;
}

std::optional<std::vector<std::u16string>> reg_subkeys(Hive hive, std::u16string_view key) {
    std::lock_guard lock(g_mutex);
    Key* k = find_key(hive, key, false);
    if (!k) {
        win::set_last_error(win::ERROR_FILE_NOT_FOUND);
        return std::nullopt;
    }
    std::vector<std::u16string> names;
    for (auto& folded : k->subkey_order) names.push_back(k->subkeys.at(folded)->name);
    return names;
}

std::optional<std::vector<std::pair<std::u16string, RegValue>>> reg_values(Hive hive,
                                                                           std::u16string_view key) {
    std::lock_guard lock(g_mutex);
    Key* k = find_key(hive, key, false);
    if (!k) {
        win::set_last_error(win::ERROR_FILE_NOT_FOUND);
        return std::nullopt;
    }
    return k->values;
}

void reg_clear() {
    std::lock_guard lock(g_mutex);
    for (auto& h : g_hives) h = Key{};
}

}  // namespace orvo::platform
