/*
 * Opens a library with dlopen on construction and finds its functions with dlsym; the first
 * failure's text stays in error_ and makes loaded() false from then on.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace orvo::platform {

DynamicLibrary::DynamicLibrary(const char* name) : name_(name) {
    handle_ = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = ::dlerror();
        error_ = why ? why : name_ + " cannot be loaded";
    }
}

void* DynamicLibrary::find(const char* symbol) {
    if (!handle_) return nullptr;
    void* found = ::dlsym(handle_, symbol);
    if (!found && error_.empty()) error_ = name_ + " has no function " + symbol;
    return found;
}

}  // namespace orvo::platform
