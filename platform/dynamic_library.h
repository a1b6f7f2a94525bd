// A shared library loaded when first needed rather than at start-up, for the optional parts of the program
// whose libraries are large (the tray's GTK, the network shares' samba). The library stays loaded for the
// life of the process; a library that cannot be loaded, or lacks a function, says why in error().
#pragma once

#include <string>

namespace orvo::platform {

class DynamicLibrary {
  public:
    explicit DynamicLibrary(const char* name);

    bool loaded() const { return handle_ != nullptr && error_.empty(); }
    const std::string& error() const { return error_; }

    // Sets fn to the library's function of that name (the library's dependencies searched too); false, with
    // the reason kept in error(), when there is none.
    template <class Fn>
    bool bind(Fn& fn, const char* symbol) {
        fn = reinterpret_cast<Fn>(find(symbol));
        return fn != nullptr;
    }

  private:
    void* find(const char* symbol);

    void* handle_ = nullptr;
    std::string name_;
    std::string error_;
};

}  // namespace orvo::platform
