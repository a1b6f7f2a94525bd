// The drive types the daemon knows and the backend each one gets: the presets the start-up gives a new
// backend (authorisation scheme, OAuth endpoints and client credentials, id or path addressing), and the
// factories the backends register for their classes.
//
// A backend registers itself from its own file with a static BackendRegistration under its class name
// ("S3Connection"); the types that share a class ("onedrive", "onedrivebusiness", "sharepoint") all reach it.
// The connections layer is linked whole into the programs, so such registrations are never dropped.
//
// Error contract: create_backend never throws for a bad type: it answers a null connection and a message
// for the user (an unknown type, or a known type whose backend this build does not have). Thread-safe; the
// tables are meant to be filled during static initialisation and read afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connections/connection.h"

namespace orvo {

class FilesDB;

// What the start-up sets on a new backend of a type. Fields left at their defaults leave the class's own.
struct DrivePreset {
    std::string type;     // the "type" setting, compared exactly
    std::string backend;  // class name the backend registered under
    int auth_type = -1;   // HTTPConnection::AUTH_*; -1: the class's own
    std::string token_url;
    std::string code_token_url;
    std::string client_id;
    std::string client_secret;
    std::string endpoint;                      // the service endpoint of S3 and B2
    int uses_ids = -1;                         // 1 id-based, 0 path-based, -1 the class's own
    std::string root_folder_id;                // "" leaves the class's own
    std::string second_root_id;                // Google Drive's own second root-id string
    bool links_files_db = false;               // the backend keeps a link to the drive's FilesDB
    std::string user_agent;                    // the User-Agent of every request ("": libcurl's)
    bool setup_after_server_question = false;  // Features::setup_after_server_question
    // Sign-in: the provider's authorisation page of a browser sign-in, to which the redirect address and the
    // state are appended ("": no browser sign-in); whether the web UI relays the type's token requests; and
    // the server address such a relayed sign-in hands the backend as its "host" ("": the backend's own).
    std::string sign_in_page;
    bool web_sign_in = false;
    std::string web_sign_in_host;
    // The type's name in the web UI's list of storage types ("": not offered there).
    std::string title;
};

// The drive types whose sign-in the web UI relays, in the table's order.
std::vector<std::string> web_sign_in_types();

// What a factory gets: the preset of the drive's type and the drive's database.
struct BackendContext {
    const DrivePreset& preset;
    FilesDB* files_db = nullptr;
};
using BackendFactory = std::function<std::unique_ptr<Connection>(const BackendContext&)>;

// The known drive types, in the order the start-up compares them.
const std::vector<DrivePreset>& drive_presets();
// The preset of the type (exact, case-sensitive), or null.
const DrivePreset* find_drive_preset(const std::string& type);

// Registers the factory of a backend class (a later registration replaces an earlier one).
void register_backend(const std::string& backend, BackendFactory factory);
bool backend_registered(const std::string& backend);
// Adds a drive type (tests use it for backends of their own); replaces a type of the same name.
void register_drive_type(DrivePreset preset);

struct BackendRegistration {
    BackendRegistration(const std::string& backend, BackendFactory factory) {
        register_backend(backend, std::move(factory));
    }
};

// Sets the preset's common fields on a new connection (the HTTP fields only on an HTTPConnection).
void apply_preset(Connection& connection, const DrivePreset& preset);

struct BackendChoice {
    std::unique_ptr<Connection> connection;
    std::string error;  // set when connection is null
};
// The backend of the drive type with its preset applied, or the reason there is none.
BackendChoice create_backend(const std::string& type, FilesDB* files_db);

}  // namespace orvo
