// The table of drive types with their presets, and the backend factories registered by class name.
#include "connections/registry.h"

#include <map>
#include <mutex>

#include "common/thread_annotations.h"
#include "connections/http/http_connection.h"

namespace orvo {

namespace {

// Keeps a table of drive types and a map from backend class names to factories, and turns a type's
// name into a ready connection. Both live in one Registry, built on first use and guarded by its
// mutex. create_backend ties them together: it finds the preset, fetches the factory registered
// under the preset's class name, calls it, and has apply_preset lay the preset's values over the
// new connection. A backend's factory therefore has to be registered before a drive of its types
// is created.
constexpr const char* kGoogleTokenUrl = "https://www.googleapis.com/oauth2/v4/token";
constexpr const char* kGoogleClientSecret = "Kq7-RmWz2LdP_hvna41TY_c9";
constexpr const char* kGoogleClientId =
    "4719305528316-k2j9d8s7a6f5g4h3j2k1l0z9x8c7v6b5.apps.googleusercontent.com";

constexpr const char* kBoxClientId = "q4n8v2k6x0m3t7p1w5z9c3h7r1b5d9f2";
constexpr const char* kBusinessClientId = "d3b30b40-2b1f-6c69-1a2d-98d6e0a9f522";

constexpr const char* kIsvUserAgent = "ISV|Corvimount|Corvimount/6.2.0";

// The table names only the fields each type sets; the others keep their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
std::vector<DrivePreset> builtin_presets() {
    using H = HTTPConnection;
    // The order of the add calls is the order drive_presets and web_sign_in_types hand out.
    // Designated initialisers have to follow the order in which DrivePreset declares its fields.
    std::vector<DrivePreset> p;
    auto add = [&](DrivePreset d) { p.push_back(std::move(d)); };
    // The token endpoint and the client are shared with the "gcloud" entry further down, so a
    // change to those constants reaches both types. The sign-in page ends in "redirect_uri="
    // because the address is appended to it as it stands.
    add({.type = "gdrive",
         .backend = "GDriveConnection",
         .auth_type = H::AUTH_OAUTH,
         .token_url = kGoogleTokenUrl,
         .client_id = kGoogleClientId,
         .client_secret = kGoogleClientSecret,
         .uses_ids = 1,
         .root_folder_id = "root",
         .second_root_id = "root",
         .links_files_db = true,
         .sign_in_page = std::string("https://accounts.google.com/o/oauth2/v2/auth?approval_prompt=force"
                                     "&access_type=offline&response_type=code&client_id=") +
                         kGoogleClientId +
                         "&scope=https://www.googleapis.com/auth/drive%20https://www.googleapis.com/auth/"
                         "userinfo.email%20https://www.googleapis.com/auth/userinfo.profile&redirect_uri=",
         .web_sign_in = true,
         .title = "Google Drive"});
    add({.type = "clouddrive",
         .backend = "CloudDriveConnection",
         .auth_type = H::AUTH_OAUTH,
         .token_url = "https://api.amazon.com/auth/o2/token",
         .client_id = "kpno6.eniksgcupra-nx5-euvikj.5m2u3j0d1f7n5480g8i2z4l2x6t83z20",
         .client_secret = "e293d871222a44cf88ebe6ca306a956680ecd7b583c742f9c06a8aee44bde9db",
         .uses_ids = 1,
         .web_sign_in = true,
         .title = "Amazon Cloud Drive"});
    add({.type = "quillstore",
         .backend = "QuillstoreConnection",
         .auth_type = H::AUTH_OAUTH,
         .client_id = "3b8e1d6f9a2c5e7b0d4f8a1c3e6b9d2f5a7c0e3b8d1f4a6c9e2b5d7f0a3c6e94",
         .client_secret = "a7d2e1e1f0592838823b13d4eeed81ffc798a9c55dc0b0ed1a52d16be73f3b22",
         .uses_ids = 0,
         .root_folder_id = "0",
         .web_sign_in = true,
         // https: the sign-in sends the client secret and the code, and gets the tokens back.
         .web_sign_in_host = "https://quillstore.local",
         .title = "Quillstore"});
    // Without token_url and client fields, apply_preset replaces the code_token_url alone and
    // keeps what the class's own OAuth client holds for the rest.
    add({.type = "dropbox",
         .backend = "DropboxConnection",
         .auth_type = H::AUTH_OAUTH,
         .code_token_url = "https://api.dropboxapi.com/oauth2/token",
         .links_files_db = true,
         .web_sign_in = true,
         .title = "Dropbox"});
    // auth_type stays at -1 here, so the scheme the class chose for itself remains in place.
    add({.type = "onedrive", .backend = "OneDriveConnection", .title = "OneDrive"});
    add({.type = "box",
         .backend = "BoxConnection",
         .auth_type = H::AUTH_OAUTH,
         .token_url = "https://app.box.com/api/oauth2/token",
         .client_id = kBoxClientId,
         .client_secret = "Wm9QrT2vXs7LpK4dYh6FnB3jZc8GaE5u",
         .uses_ids = 1,
         .root_folder_id = "0",
         .sign_in_page =
             std::string("https://account.box.com/api/oauth2/authorize?response_type=code&client_id=") +
             kBoxClientId + "&redirect_uri=",
         .web_sign_in = true,
         .title = "Box"});
    add({.type = "onedrivebusiness",
         .backend = "OneDriveConnection",
         .user_agent = kIsvUserAgent,
         .setup_after_server_question = true,
         .web_sign_in = true,
         .title = "OneDrive for Business"});
    add({.type = "s3",
         .backend = "S3Connection",
         .endpoint = "https://s3.amazonaws.com/",
         .title = "Amazon S3"});
    add({.type = "b2",
         .backend = "B2Connection",
         .auth_type = H::AUTH_B2,
         .endpoint = "https://api.backblazeb2.com/",
         .links_files_db = true,
         .title = "Backblaze B2"});
    add({.type = "webdav", .backend = "WebDAVConnection", .auth_type = H::AUTH_ANY, .title = "WebDAV"});
    // This type and the next two name the same class, so a single registration under
    // "SwiftConnection" makes all three available.
    add({.type = "swift", .backend = "SwiftConnection", .title = "OpenStack Swift"});
    add({.type = "hubic", .backend = "SwiftConnection", .title = "hubiC"});
    add({.type = "cloudfiles", .backend = "SwiftConnection", .title = "Rackspace Cloud Files"});
    add({.type = "gcloud",
         .backend = "GCloudConnection",
         .auth_type = H::AUTH_OAUTH,
         .token_url = kGoogleTokenUrl,
         .client_id = kGoogleClientId,
         .client_secret = kGoogleClientSecret,
         .uses_ids = 0,
         .web_sign_in = true,
         .title = "Google Cloud Storage"});
    add({.type = "sftp", .backend = "SSHConnection", .title = "SFTP"});
    add({.type = "ftp", .backend = "FTPConnection", .title = "FTP / FTPS"});
    // web_sign_in stays false, so web_sign_in_types leaves this type out although it has a sign-in
    // page.
    add({.type = "sharepoint",
         .backend = "OneDriveConnection",
         .user_agent = kIsvUserAgent,
         .setup_after_server_question = true,
         .sign_in_page = std::string("https://login.microsoftonline.com/common/oauth2/authorize?resource="
                                     "https%3A%2F%2Fgraph.microsoft.com&response_type=code&client_id=") +
                         kBusinessClientId + "&redirect_uri=",
         .title = "SharePoint"});
    return p;
}
#pragma GCC diagnostic pop

struct Registry {
    Mutex mutex;  // guards presets and factories
    std::vector<DrivePreset> presets GUARDED_BY(mutex) = builtin_presets();
    std::map<std::string, BackendFactory> factories GUARDED_BY(mutex);
};

// Built on first use, so registrations from other files' static objects find it whatever the order.
Registry& registry() {
    // The language initialises a function-local static once, even when several threads arrive
    // together; the mutex inside the object could not guard its own construction.
    static Registry r;
    return r;
}

}  // namespace

const std::vector<DrivePreset>& drive_presets() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.presets;
}

// The pointer leads into the table itself, not to a copy. A later register_drive_type may
// overwrite the entry or move the whole vector, so types are to be registered before lookups
// begin.
const DrivePreset* find_drive_preset(const std::string& type) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& p : r.presets)
        if (p.type == type) return &p;
    return nullptr;
}

std::vector<std::string> web_sign_in_types() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<std::string> types;
    for (const auto& p : r.presets)
        if (p.web_sign_in) types.push_back(p.type);
    return types;
}

void register_backend(const std::string& backend, BackendFactory factory) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.factories[backend] = std::move(factory);
}

bool backend_registered(const std::string& backend) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.factories.count(backend) > 0;
}

void register_drive_type(DrivePreset preset) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& p : r.presets)
        if (p.type == preset.type) {
            // A known type is overwritten in its place: it keeps its position, and the table does
            // not end up with two entries of one name.
            p = std::move(preset);
            return;
        }
    r.presets.push_back(std::move(preset));
}

void apply_preset(Connection& connection, const DrivePreset& preset) {
    // -1 means the preset leaves the class's choice alone. 0 is a real value here (path
    // addressing), so the test has to be for "not negative", not for "not zero".
    if (preset.uses_ids >= 0) connection.uses_ids = preset.uses_ids;
    if (!preset.root_folder_id.empty()) connection.set_root_folder_id(preset.root_folder_id);
    if (preset.setup_after_server_question) {
        Features f = connection.features();
        f.setup_after_server_question = true;
        connection.set_features(f);
    }
    auto* http = dynamic_cast<HTTPConnection*>(&connection);
    if (!http) return;
    // The scheme is settled before the OAuth block below, because auth_as looks at the scheme now
    // in place. An equal scheme is not set again, since a newly set one starts without what the
    // backend gave the old one.
    if (preset.auth_type >= 0 && http->auth_type() != preset.auth_type) http->set_auth_type(preset.auth_type);
    if (auto oauth = http->auth_as<OAuthAuth>()) {
        // The client is copied, changed field by field and set back whole, so fields the preset
        // leaves empty keep the values of the backend's own client.
        OAuthAuth::Client c = oauth->client();
        if (!preset.token_url.empty()) c.token_url = preset.token_url;
        if (!preset.code_token_url.empty()) c.code_token_url = preset.code_token_url;
        if (!preset.client_id.empty()) c.client_id = preset.client_id;
        if (!preset.client_secret.empty()) c.client_secret = preset.client_secret;
        oauth->set_client(std::move(c));
    }
    if (!preset.user_agent.empty()) http->user_agent = preset.user_agent;
}

BackendChoice create_backend(const std::string& type, FilesDB* files_db) {
    const DrivePreset* preset = find_drive_preset(type);
    if (!preset) return {nullptr, "No connection type specified"};
    BackendFactory factory;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        // The factory is copied out under the lock and called after it is released, so a factory
        // may take its time or use the registry itself without blocking on this mutex.
        auto it = r.factories.find(preset->backend);
        if (it != r.factories.end()) factory = it->second;
    }
    if (!factory)
        return {nullptr,
                "Drive type \"" + type + "\" is not available in this build (no " + preset->backend + ")"};
    // Fields apply_preset does not touch, such as endpoint and links_files_db, reach a backend
    // only through this context. It refers to the preset, so a factory that needs values later has
    // to copy them.
    BackendContext context{*preset, files_db};
    std::unique_ptr<Connection> connection = factory(context);
    if (!connection) return {nullptr, "The backend of drive type \"" + type + "\" could not be created"};
    // Applied after construction, so a value the preset sets wins over the constructor's. "s3"
    // leaves auth_type at -1, for example, and keeps the scheme S3Connection chose.
    apply_preset(*connection, *preset);
    return {std::move(connection), {}};
}

}  // namespace orvo
