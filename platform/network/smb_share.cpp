// The libsmbclient side of smb_share.h. The library is loaded at the first use: it brings some eighty
// samba libraries with it (about 8 MiB resident), which a daemon that maps no share never needs.
//
// Samba's crypto is GnuTLS's, which it uses without starting it. The program skips GnuTLS's start-up when
// the library is loaded (main.cpp: no drive of its own needs it), so GnuTLS is started here, before
// libsmbclient is loaded: without it every GnuTLS call of samba fails, and samba then frees a cipher handle
// it never made (a crash in its first session set-up).
#include "platform/network/smb_share.h"

#include <libsmbclient.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dynamic_library.h"

namespace orvo::platform {

namespace {

std::mutex smb_mutex;  // libsmbclient keeps process-wide state (configuration, debug level)

// The library's functions, null when it cannot be loaded.
struct SmbApi {
    decltype(&smbc_new_context) new_context = nullptr;
    decltype(&smbc_free_context) free_context = nullptr;
    decltype(&smbc_init_context) init_context = nullptr;
    decltype(&smbc_setDebug) set_debug = nullptr;
    decltype(&smbc_setOptionUserData) set_user_data = nullptr;
    decltype(&smbc_getOptionUserData) get_user_data = nullptr;
    decltype(&smbc_setFunctionAuthDataWithContext) set_auth = nullptr;
    decltype(&smbc_setOptionNoAutoAnonymousLogin) set_no_anonymous = nullptr;
    decltype(&smbc_getFunctionOpendir) get_opendir = nullptr;
    decltype(&smbc_getFunctionClosedir) get_closedir = nullptr;
    decltype(&smbc_urlencode) urlencode = nullptr;
    bool loaded = false;
};

// Starts GnuTLS (reference-counted: a start of its own elsewhere is kept); false, with the reason on
// standard error, when it cannot be.
bool start_gnutls() {
    DynamicLibrary gnutls("libgnutls.so.30");
    int (*global_init)() = nullptr;
    if (!gnutls.bind(global_init, "gnutls_global_init")) {
        std::fprintf(stderr, "orvo: GnuTLS cannot be used: %s\n", gnutls.error().c_str());
        return false;
    }
    if (const int rc = global_init(); rc < 0) {
        std::fprintf(stderr, "orvo: GnuTLS did not start (error %d)\n", rc);
        return false;
    }
    return true;
}

const SmbApi& smb_api() {
    static const SmbApi api = [] {
        SmbApi a;
        if (!start_gnutls()) return a;
        DynamicLibrary lib("libsmbclient.so.0");
        a.loaded =
            lib.bind(a.new_context, "smbc_new_context") && lib.bind(a.free_context, "smbc_free_context") &&
            lib.bind(a.init_context, "smbc_init_context") && lib.bind(a.set_debug, "smbc_setDebug") &&
            lib.bind(a.set_user_data, "smbc_setOptionUserData") &&
            lib.bind(a.get_user_data, "smbc_getOptionUserData") &&
            lib.bind(a.set_auth, "smbc_setFunctionAuthDataWithContext") &&
            lib.bind(a.set_no_anonymous, "smbc_setOptionNoAutoAnonymousLogin") &&
            lib.bind(a.get_opendir, "smbc_getFunctionOpendir") &&
            lib.bind(a.get_closedir, "smbc_getFunctionClosedir") && lib.bind(a.urlencode, "smbc_urlencode");
        if (!a.loaded) std::fprintf(stderr, "orvo: libsmbclient cannot be used: %s\n", lib.error().c_str());
        return a;
    }();
    return api;
}

struct ContextFree {
    void operator()(SMBCCTX* context) const { smb_api().free_context(context, 1); }
};
using Context = std::unique_ptr<SMBCCTX, ContextFree>;

// Copies text into one of the library's fixed buffers, cut to fit.
void fill(char* buffer, int size, const std::string& text) {
    if (size > 0) std::snprintf(buffer, static_cast<size_t>(size), "%s", text.c_str());
}

void credentials(SMBCCTX* context, const char*, const char*, char* workgroup, int workgroup_size, char* user,
                 int user_size, char* password, int password_size) {
    const auto* target = static_cast<const SmbTarget*>(smb_api().get_user_data(context));
    if (!target->domain.empty()) fill(workgroup, workgroup_size, target->domain);
    fill(user, user_size, target->user);
    fill(password, password_size, target->password);
}

std::string encode(const std::string& part) {
    std::string source = part;
    std::vector<char> out(part.size() * 3 + 1);
    if (smb_api().loaded) {
        smb_api().urlencode(out.data(), source.data(), static_cast<int>(out.size()));
        return out.data();
    }
    // Without the library: every byte but letters, digits and "-_.~" percent-encoded.
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (const unsigned char c : part) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            text += static_cast<char>(c);
        } else {
            text += '%';
            text += kHex[c >> 4];
            text += kHex[c & 15];
        }
    }
    return text;
}

}  // namespace

std::string smb_url(const SmbTarget& target) {
    std::string url = "smb://" + encode(target.server);
    if (target.port) url += ":" + std::to_string(target.port);
    url += "/" + encode(target.share) + "/";
    size_t from = 0;
    while (from < target.path.size()) {
        size_t slash = target.path.find('/', from);
        if (slash == std::string::npos) slash = target.path.size();
        if (slash > from) url += encode(target.path.substr(from, slash - from)) + "/";
        from = slash + 1;
    }
    return url;
}

int smb_reach_share(const SmbTarget& target) {
    std::lock_guard lock(smb_mutex);
    const SmbApi& api = smb_api();
    if (!api.loaded) return ELIBACC;
    Context context(api.new_context());
    if (!context) return ENOMEM;
    api.set_debug(context.get(), 0);
    api.set_user_data(context.get(), const_cast<SmbTarget*>(&target));
    api.set_auth(context.get(), credentials);
    api.set_no_anonymous(context.get(), true);
    if (!api.init_context(context.get())) {
        const int error = errno;
        return error ? error : ENOMEM;
    }
    const std::string url = smb_url(target);
    SMBCFILE* folder = api.get_opendir(context.get())(context.get(), url.c_str());
    if (!folder) {
        const int error = errno;
        return error ? error : EIO;
    }
    api.get_closedir(context.get())(context.get(), folder);
    return 0;
}

}  // namespace orvo::platform
