// Device namespace and the three device calls (see device.h).
#include "platform/driver/device.h"

#include <map>
#include <mutex>
#include <vector>

#include "platform/wide_text.h"

namespace orvo::driver {

namespace {

// Maps device names to openers in one process-wide table and turns an open into a handle.
// open_device looks the folded name up first and asks the resolvers, in order of registration,
// only when it is not there; device_io_control goes the other way, from the handle to its
// DeviceFile. Openers and resolvers are copied under the mutex and called after it is released, so
// they may use this table themselves.
struct Namespace {
    std::mutex mutex;  // guards devices, resolvers, next_token
    std::map<std::u16string, DeviceOpener> devices;
    std::vector<std::pair<int, DeviceResolver>> resolvers;
    int next_token = 1;
};

Namespace& names() {
    static Namespace n;
    return n;
}

}  // namespace

void register_device(std::u16string name, DeviceOpener opener) {
    std::lock_guard lock(names().mutex);
    // Registering a name again replaces its opener; files already open are not touched.
    names().devices[platform::fold_ascii(name)] = std::move(opener);
}

void unregister_device(const std::u16string& name) {
    std::lock_guard lock(names().mutex);
    names().devices.erase(platform::fold_ascii(name));
}

int register_resolver(DeviceResolver resolver) {
    std::lock_guard lock(names().mutex);
    int token = names().next_token++;
    names().resolvers.emplace_back(token, std::move(resolver));
    return token;
}

void unregister_resolver(int token) {
    std::lock_guard lock(names().mutex);
    std::erase_if(names().resolvers, [&](const auto& r) { return r.first == token; });
}

Handle open_device(std::u16string_view name, uint32_t access) {
    DeviceOpener opener;
    std::vector<DeviceResolver> resolvers;
    {
        std::lock_guard lock(names().mutex);
        auto it = names().devices.find(platform::fold_ascii(name));
        if (it != names().devices.end()) {
            opener = it->second;
        } else {
            for (auto& r : names().resolvers) resolvers.push_back(r.second);
        }
    }
    std::shared_ptr<DeviceFile> file;
    if (opener) {
        file = opener(access);
    } else {
        // Set beforehand, so that the error is right when there are no resolvers or when they
        // return null without setting one.
        win::set_last_error(win::ERROR_FILE_NOT_FOUND);
        for (auto& r : resolvers) {
            // The first resolver that returns a file wins, and the later ones are not asked.
            if ((file = r(name, access))) break;
        }
    }
    if (!file) {
        // Keeps an error the opener or a resolver has set and fills one in only when there is
        // none.
        if (win::get_last_error() == 0) win::set_last_error(win::ERROR_FILE_NOT_FOUND);
        return win::kInvalidHandle;
    }
    return win::add_handle(std::move(file));
}

bool device_io_control(Handle h, uint32_t code, void* in, uint32_t in_len, void* out, uint32_t out_len,
                       uint32_t* returned) {
    uint32_t scratch = 0;
    // Devices can write the count without a null check, even when the caller does not want it.
    if (!returned) returned = &scratch;
    *returned = 0;
    auto file = win::object_as<DeviceFile>(h);
    if (!file) return false;
    return file->ioctl(code, in, in_len, out, out_len, returned);
}

}  // namespace orvo::driver
