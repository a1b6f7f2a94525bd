// The libsmbclient side of smb_share.h.
#include "platform/smb_share.h"

#include <libsmbclient.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace orvo::platform {

namespace {

// Checks that a share's folder can be opened: smb_reach_share builds a URL from the target, sets
// up a fresh libsmbclient context, then opens and closes the folder, answering 0 or an errno
// value. The library gets the login through the credentials callback, which finds the target in
// the context's user data. The mutex is held for the whole check, so checks run one at a time.
std::mutex smb_mutex;  // libsmbclient keeps process-wide state (configuration, debug level)

struct ContextFree {
    void operator()(SMBCCTX* context) const { smbc_free_context(context, 1); }
};
using Context = std::unique_ptr<SMBCCTX, ContextFree>;

// Copies text into one of the library's fixed buffers, cut to fit.
void fill(char* buffer, int size, const std::string& text) {
    if (size > 0) std::snprintf(buffer, static_cast<size_t>(size), "%s", text.c_str());
}

void credentials(SMBCCTX* context, const char*, const char*, char* workgroup, int workgroup_size, char* user,
                 int user_size, char* password, int password_size) {
    const auto* target = static_cast<const SmbTarget*>(smbc_getOptionUserData(context));
    // With no domain given, the workgroup the library put in the buffer stays.
    if (!target->domain.empty()) fill(workgroup, workgroup_size, target->domain);
    fill(user, user_size, target->user);
    fill(password, password_size, target->password);
}

std::string encode(const std::string& part) {
    std::string source = part;
    // Each byte can grow to three (%XX), plus the terminating zero.
    std::vector<char> out(part.size() * 3 + 1);
    smbc_urlencode(out.data(), source.data(), static_cast<int>(out.size()));
    return out.data();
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
        // Encodes segment by segment so the slashes stay separators; empty segments are dropped,
        // so "/a//b" gives "a/b/".
        if (slash > from) url += encode(target.path.substr(from, slash - from)) + "/";
        from = slash + 1;
    }
    return url;
}

int smb_reach_share(const SmbTarget& target) {
    std::lock_guard lock(smb_mutex);
    Context context(smbc_new_context());
    if (!context) return ENOMEM;
    smbc_setDebug(context.get(), 0);
    smbc_setOptionUserData(context.get(), const_cast<SmbTarget*>(&target));
    smbc_setFunctionAuthDataWithContext(context.get(), credentials);
    // Refused credentials must count as a failure, not turn into an anonymous login that succeeds.
    smbc_setOptionNoAutoAnonymousLogin(context.get(), true);
    if (!smbc_init_context(context.get())) {
        const int error = errno;
        return error ? error : ENOMEM;
    }
    const std::string url = smb_url(target);
    SMBCFILE* folder = smbc_getFunctionOpendir(context.get())(context.get(), url.c_str());
    if (!folder) {
        // A zero errno would read as success to the caller, so it becomes EIO.
        const int error = errno;
        return error ? error : EIO;
    }
    smbc_getFunctionClosedir(context.get())(context.get(), folder);
    return 0;
}

}  // namespace orvo::platform
