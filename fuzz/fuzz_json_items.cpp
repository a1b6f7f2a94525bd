// libFuzzer target: the items of the JSON services' replies (Swift, B2, Box, Google Drive, Quillstore,
// OneDrive) and the whole numbers read from them. Any item converts or is refused without a fault; no item
// that converts has a negative size, and a whole number read is the number the reply holds.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "connections/b2/b2_connection.h"
#include "connections/box/box_connection.h"
#include "connections/formats/json_numbers.h"
#include "connections/gdrive/gdrive_connection.h"
#include "connections/onedrive/onedrive_connection.h"
#include "connections/quillstore/quillstore_connection.h"
#include "connections/swift/swift_connection.h"

namespace {

void check(const orvo::RepoObject& o) {
    if (o.size < 0) std::abort();
}

// Every member and element below v, v itself first.
template <class F>
void each_value(const nlohmann::json& v, const F& f, int depth = 0) {
    f(v);
    if (depth < 8 && v.is_structured())
        for (const auto& x : v) each_value(x, f, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const nlohmann::json reply = nlohmann::json::parse(data, data + size, nullptr, false);
    if (reply.is_discarded()) return 0;
    each_value(reply, [](const nlohmann::json& v) {
        if (const auto n = orvo::json_integer(v)) {
            if (v.is_number_float() && static_cast<double>(*n) != v.get<double>()) std::abort();
            if (v.is_number_integer() && !v.is_number_unsigned() && *n != v.get<int64_t>()) std::abort();
        }
        if (const auto n = orvo::json_count(v); n && *n < 0) std::abort();
    });
    static orvo::OneDriveConnection onedrive;
    each_value(reply, [](const nlohmann::json& item) {
        if (!item.is_object()) return;
        try {
            check(orvo::SwiftConnection::ro_from_json(item, 1000));
        } catch (const nlohmann::json::exception&) {
        }
        check(orvo::B2Connection::ro_from_json(item, 1000));
        if (auto o = orvo::BoxConnection::ro_from_json(item)) check(*o);
        if (auto o = orvo::GDriveConnection::ro_from_json(item)) check(*o);
        if (auto o = orvo::QuillstoreConnection::ro_from_json(item)) check(*o);
        try {
            check(onedrive.ro_from_json(item));
        } catch (const nlohmann::json::exception&) {
        }
    });
    return 0;
}
