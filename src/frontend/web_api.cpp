// The drives API: list, read, create, change and delete drives in the drives file, and mount and unmount
// them through their services. Every change re-reads and writes the file under its lock
// (update_favorites), so concurrent requests and a mounted drive's token refresh keep each other's changes;
// a request that fails leaves the file exactly as it was.
#include "frontend/web_api.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "common/helpers.h"
#include "common/log.h"
#include "connections/registry.h"
#include "core/orvo.h"
#include "frontend/drive_checks.h"
#include "frontend/drive_guards.h"
#include "frontend/drives_file.h"
#include "frontend/mount_folder.h"
#include "frontend/smb.h"
#include "mount/kvfs_mount.h"

namespace orvo {

namespace {

using nlohmann::json;

// Keys of a drive entry with a fixed JSON type; any other key is stored as sent.
constexpr const char* kStringKeys[] = {"name",     "type",       "protocol",   "server",
                                       "username", "password",   "mountpoint", "mountType",
                                       "region",   "remotePath", "root"};
constexpr const char* kBoolKeys[] = {"networkRead", "networkWrite"};

bool is_secret_key(std::string key) {
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key.find("password") != std::string::npos || key.find("secret") != std::string::npos ||
           key.find("token") != std::string::npos || key.find("passphrase") != std::string::npos;
}

bool has_id(const json& entry, const std::string& id) {
    if (!entry.is_object()) return false;
    const auto it = entry.find("id");
    return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

json* find_drive(json& list, const std::string& id) {
    for (auto& entry : list)
        if (has_id(entry, id)) return &entry;
    return nullptr;
}

std::string name_of(const json& entry) {
    if (!entry.is_object()) return "";
    const auto it = entry.find("name");
    return it != entry.end() && it->is_string() ? it->get<std::string>() : "";
}

bool name_taken(const json& list, const std::string& name, const std::string& except_id) {
    for (const auto& entry : list)
        if (!has_id(entry, except_id) && name_of(entry) == name) return true;
    return false;
}

// The folder of a mount point, written one way ("/a/b/" and "/a//b" are "/a/b").
std::string folder_of(const std::string& mount_point) {
    std::string folder = std::filesystem::path(mount_directory(mount_point)).lexically_normal().string();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

// The name of another drive (not except_id) with the same mount point (the same folder), or nullopt.
std::optional<std::string> mount_point_user(const json& list, const json& drive,
                                            const std::string& except_id) {
    const auto point = drive.find("mountpoint");
    if (point == drive.end() || !point->is_string() || point->get_ref<const std::string&>().empty())
        return std::nullopt;
    const std::string folder = folder_of(point->get<std::string>());
    for (const auto& entry : list) {
        if (!entry.is_object() || has_id(entry, except_id)) continue;
        const auto other = entry.find("mountpoint");
        if (other != entry.end() && other->is_string() && !other->get_ref<const std::string&>().empty() &&
            folder_of(other->get<std::string>()) == folder)
            return name_of(entry);
    }
    return std::nullopt;
}

std::string mount_point_taken_text(const std::string& other, const json& drive) {
    return "the drive \u201C" + other + "\u201D has the mount point " +
           drive["mountpoint"].get<std::string>() + " already: choose another one";
}

// The drives list; on failure answers 500 and returns nullopt.
std::optional<json> load_list(httplib::Response& res) {
    try {
        return load_favorites(favorites_path);
    } catch (const DrivesFileError& e) {
        reply_error(res, 500, e.what());
        return std::nullopt;
    }
}

// A body the API refuses while parsing it.
struct BodyRefusal {
    std::string text, field;
};

// The request body as a JSON object; on failure answers 415 or 400 and returns nullopt. A value nested
// deeper than kMaxFieldDepth is refused as soon as the parser reaches it, before it is built.
std::optional<json> parse_object(const httplib::Request& req, const std::string& text,
                                 httplib::Response& res) {
    const std::string type = req.get_header_value("Content-Type");
    if (type.rfind("application/json", 0) != 0) {
        reply_error(res, 415, "the request body must be JSON (Content-Type: application/json)");
        return std::nullopt;
    }
    json body;
    std::string field;  // the top-level key whose value is being parsed
    const json::parser_callback_t depth_check = [&field](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1) field = parsed.get<std::string>();
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth > kMaxFieldDepth)
            throw BodyRefusal{
                "a value may nest at most " + std::to_string(kMaxFieldDepth) + " arrays or objects",
                depth > 0 ? field : ""};
        return true;
    };
    try {
        body = json::parse(text, depth_check);
    } catch (const BodyRefusal& r) {
        std::string shown = r.field.size() > 64 ? r.field.substr(0, 64) : r.field;
        reply_error(res, 400, (shown.empty() ? "" : "\"" + shown + "\": ") + r.text, shown);
        return std::nullopt;
    } catch (const json::parse_error& e) {
        std::string what = e.what();
        const size_t bracket = what.find("] ");
        if (bracket != std::string::npos) what = what.substr(bracket + 2);
        reply_error(res, 400, "the request body is not valid JSON: " + what);
        return std::nullopt;
    } catch (const json::out_of_range&) {
        // A number past what a double holds ("1e999"): the field it is the value of (or is inside) is named.
        const std::string shown = field.size() > 64 ? field.substr(0, 64) : field;
        reply_error(res, 400, (shown.empty() ? "" : "\"" + shown + "\": ") + "a number out of range", shown);
        return std::nullopt;
    }
    if (!body.is_object()) {
        reply_error(res, 400, "the request body must be a JSON object");
        return std::nullopt;
    }
    return body;
}

// The drive-type table's types that the page offers: those with a title whose backend this build has.
json offered_types() {
    json types = json::array();
    for (const DrivePreset& preset : drive_presets())
        if (!preset.title.empty() && backend_registered(preset.backend))
            types.push_back({{"type", preset.type},
                             {"title", preset.title},
                             // a browser sign-in the page can run: the type's token requests are relayed
                             // here and it has a client of its own
                             {"signIn", preset.web_sign_in && !preset.client_id.empty()}});
    // A network share, mounted through the machine's SMB client rather than served by a backend.
    types.push_back({{"type", kSmbDriveType}, {"title", "Windows share (SMB)"}, {"signIn", false}});
    return types;
}

bool offered_type(const std::string& type) {
    for (const auto& t : offered_types())
        if (t["type"] == type) return true;
    return false;
}

// Checks a drive sent by the page; answers 400 naming the field and returns false when it is not usable.
bool check_drive(const json& drive, httplib::Response& res) {
    for (const auto& [key, value] : drive.items()) {
        const size_t bytes = key.size() + value.dump(-1, ' ', false, json::error_handler_t::replace).size();
        if (bytes > kMaxFieldBytes) {
            const std::string shown = key.size() > 64 ? key.substr(0, 64) : key;
            reply_error(
                res, 400,
                "\"" + shown + "\" is too large (at most " + std::to_string(kMaxFieldBytes) + " bytes)",
                shown);
            return false;
        }
    }
    for (const char* key : kStringKeys)
        if (drive.contains(key) && !drive[key].is_string()) {
            reply_error(res, 400, std::string("\"") + key + "\" must be text", key);
            return false;
        }
    for (const char* key : kBoolKeys) {
        if (drive.contains(key) && !drive[key].is_boolean()) {
            reply_error(res, 400, std::string("\"") + key + "\" must be true or false", key);
            return false;
        }
        // The drive is not published as a network share here: the option is refused, never kept unused.
        if (drive.contains(key) && drive[key].get<bool>()) {
            reply_error(res, 400, kNoNetworkShare, key);
            return false;
        }
    }
    if (!drive.contains("name")) {
        reply_error(res, 400, "a drive needs a name", "name");
        return false;
    }
    if (auto problem = control_character_problem(drive)) {
        reply_error(res, 400, problem->text, problem->field);
        return false;
    }
    if (auto problem = DriveServices::name_problem(drive["name"].get<std::string>())) {
        reply_error(res, 400, *problem, "name");
        return false;
    }
    if (!drive.contains("type") || drive["type"].get_ref<const std::string&>().empty()) {
        reply_error(res, 400, "choose the kind of storage", "type");
        return false;
    }
    if (!offered_type(drive["type"].get<std::string>())) {
        reply_error(
            res, 400,
            "this program cannot mount storage of the kind \"" + drive["type"].get<std::string>() + "\"",
            "type");
        return false;
    }
    if (auto problem =
            server_problem(drive["type"].get<std::string>(), drive.value("server", std::string()))) {
        reply_error(res, 400, *problem, "server");
        return false;
    }
    if (drive.contains("keyFile") && drive["keyFile"].is_string())
        if (auto problem = key_file_problem(drive["keyFile"].get<std::string>())) {
            reply_error(res, 400, *problem, "keyFile");
            return false;
        }
    // A drive is saved with a mount point it can be mounted at: never without one, never at a file.
    if (auto problem = mount_point_problem(drive.value("mountpoint", std::string()))) {
        reply_error(res, 400, *problem, "mountpoint");
        return false;
    }
    return true;
}

// Answers a failed write of the drives file: 413 when it would pass its size limit, else 500.
void reply_write_failure(httplib::Response& res, int saved_errno) {
    if (saved_errno == EFBIG)
        return reply_error(res, 413,
                           "the drives file would grow past " + std::to_string(kMaxDrivesFileBytes) +
                               " bytes: remove a drive or shorten its fields");
    reply_error(res, 500, std::string("the drives file could not be written: ") + std::strerror(saved_errno));
}

// The drive's state as the page shows it: "serviceStatus", and "statusText" when the drive said something.
void put_state(json& body, const DriveState& state) {
    body["serviceStatus"] = state.status;
    if (!state.text.empty()) body["statusText"] = state.text;
    if (!state.host_key.empty()) body["hostKey"] = state.host_key;
}

json with_status(json entry, DriveServices& services) {
    if (entry.is_object()) put_state(entry, services.state(name_of(entry)));
    // A drive letter's folder, where the drive shows on this system.
    if (entry.is_object() && entry.contains("mountpoint") && entry["mountpoint"].is_string() &&
        is_drive_letter(entry["mountpoint"].get<std::string>()))
        entry["mountFolder"] = mount_directory(entry["mountpoint"].get<std::string>());
    return masked_drive(std::move(entry));
}

json list_with_status(const json& list, DriveServices& services) {
    json out = json::array();
    for (const auto& entry : list) out.push_back(with_status(entry, services));
    return out;
}

// Removes the data folder (database and cache) of a drive entry; why it could not be, or nullopt.
std::optional<std::string> remove_data_folder(const json& entry) {
    const auto text = [&entry](const char* key) {
        const auto it = entry.find(key);
        return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string type = text("protocol").empty() ? text("type") : text("protocol");
    const std::string id = text("id");
    if (!safe_path_word(type) || !safe_path_word(id)) return std::nullopt;  // a drive that never had one
    const std::string folder = data_root() + "/" + type + "-" + id;
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (ec)
        return "the drive was removed, but its data folder " + folder +
               " (its cache) could not be: " + ec.message();
    return std::nullopt;
}

// Runs change under the file's lock and answers a write failure or a bad file; true when written.
bool update(httplib::Response& res, const std::function<bool(json&)>& change) {
    try {
        if (update_favorites(favorites_path, change) != 0) {
            reply_write_failure(res, errno);
            return false;
        }
        return true;
    } catch (const DrivesFileError& e) {
        reply_error(res, 500, e.what());
        return false;
    }
}

}  // namespace

void reply_json(httplib::Response& res, int status, const json& body, int indent) {
    res.status = status;
    res.set_content(body.dump(indent, ' ', false, json::error_handler_t::replace), "application/json");
}

void reply_error(httplib::Response& res, int status, const std::string& text, const std::string& field) {
    json body = {{"error", text}};
    if (!field.empty()) body["field"] = field;
    reply_json(res, status, body);
}

httplib::Server::HandlerWithContentReader with_body(BodyHandler handler) {
    return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& reader) {
        std::string body;
        bool too_large = false;
        const bool read = reader([&](const char* data, size_t length) {
            if (length > kMaxBodyBytes - body.size()) {
                too_large = true;
                return false;  // the library stops reading here
            }
            body.append(data, length);
            return true;
        });
        if (too_large || (!read && res.status == 413))
            return reply_error(res, 413,
                               "the request body is larger than " + std::to_string(kMaxBodyBytes) + " bytes");
        if (!read) return reply_error(res, 400, "the request body could not be read");
        handler(req, body, res);
    };
}

json masked_drive(json entry) {
    if (!entry.is_object()) return entry;
    for (auto& [key, value] : entry.items())
        if (is_secret_key(key) && value.is_string() && !value.get_ref<const std::string&>().empty())
            value = kSecretMask;
    return entry;
}

void register_drives_api(httplib::Server& server, DriveServices& services) {
    server.Get("/api/types", [](const httplib::Request&, httplib::Response& res) {
        reply_json(res, 200, offered_types());
    });

    server.Get("/api/drives", [&services](const httplib::Request&, httplib::Response& res) {
        if (auto list = load_list(res)) reply_json(res, 200, list_with_status(*list, services));
    });

    server.Get("/api/drives/(.+)", [&services](const httplib::Request& req, httplib::Response& res) {
        auto list = load_list(res);
        if (!list) return;
        const json* entry = find_drive(*list, req.matches[1]);
        if (!entry) return reply_error(res, 404, "no drive has the id " + std::string(req.matches[1]));
        reply_json(res, 200, with_status(*entry, services));
    });

    server.Post("/api/drives", with_body([&services](const httplib::Request& req, const std::string& text,
                                                     httplib::Response& res) {
                    auto body = parse_object(req, text, res);
                    if (!body || !check_drive(*body, res)) return;
                    json drive = std::move(*body);
                    drive.erase("serviceStatus");
                    drive.erase("mountFolder");
                    for (auto it = drive.begin(); it != drive.end();)
                        it = is_secret_key(it.key()) && *it == kSecretMask ? drive.erase(it) : std::next(it);
                    const std::string base = drive["name"].get<std::string>();
                    json written;
                    std::optional<std::string> problem;
                    std::optional<std::string> taken;
                    const bool ok = update(res, [&](json& list) {
                        if ((taken = mount_point_user(list, drive, ""))) return false;
                        std::string name = base;
                        for (int n = 1; name_taken(list, name, ""); ++n)
                            name = base + " (" + std::to_string(n) + ")";
                        if (auto p = DriveServices::name_problem(name)) {
                            problem = *p;
                            return false;
                        }
                        std::string id;
                        do id = random_hex_string(10);
                        while (find_drive(list, id));
                        drive["id"] = id;
                        drive["name"] = name;
                        list.push_back(drive);
                        written = list;
                        return true;
                    });
                    if (taken)
                        return reply_error(res, 409, mount_point_taken_text(*taken, drive), "mountpoint");
                    if (!ok) return;
                    if (problem) return reply_error(res, 400, *problem, "name");
                    reply_json(res, 201, list_with_status(written, services));
                }));

    server.Patch(
        "/api/drives/(.+)",
        with_body([&services](const httplib::Request& req, const std::string& text, httplib::Response& res) {
            auto body = parse_object(req, text, res);
            if (!body || !check_drive(*body, res)) return;
            const std::string id = req.matches[1];
            json drive = std::move(*body);
            drive.erase("serviceStatus");
            drive.erase("mountFolder");
            drive["id"] = id;  // the drive keeps its id whatever the body says
            int status = 200;
            std::string error, field;
            const bool ok = update(res, [&](json& list) {
                json* entry = find_drive(list, id);
                if (!entry) {
                    status = 404, error = "no drive has the id " + id;
                    return false;
                }
                for (auto it = drive.begin(); it != drive.end();) {
                    if (!is_secret_key(it.key()) || *it != kSecretMask) {
                        ++it;
                    } else if (entry->contains(it.key())) {
                        // The mask sent back keeps the stored secret, for the server it was given for only.
                        if (auto p = kept_secret_problem(*entry, drive, it.key())) {
                            status = 400, error = p->text, field = p->field;
                            return false;
                        }
                        *it = (*entry)[it.key()];
                        ++it;
                    } else {
                        it = drive.erase(it);
                    }
                }
                if (const auto other = mount_point_user(list, drive, id)) {
                    status = 409, error = mount_point_taken_text(*other, drive), field = "mountpoint";
                    return false;
                }
                const std::string old_name = name_of(*entry), new_name = drive["name"].get<std::string>();
                if (new_name != old_name) {
                    if (name_taken(list, new_name, id)) {
                        status = 409, error = "another drive is named \"" + new_name + "\"", field = "name";
                        return false;
                    }
                    const ServiceOutcome moved = services.rename(old_name, new_name);
                    if (!moved.ok) {
                        status = 409, error = moved.message, field = "name";
                        return false;
                    }
                }
                *entry = drive;
                return true;
            });
            if (!ok) return;
            if (status != 200) return reply_error(res, status, error, field);
            reply_json(res, 200, with_status(drive, services));
        }));

    server.Delete(
        "/api/drives/(.+)",
        with_body([&services](const httplib::Request& req, const std::string&, httplib::Response& res) {
            const std::string id = req.matches[1];
            auto list = load_list(res);
            if (!list) return;
            const json* entry = find_drive(*list, id);
            if (!entry) return reply_error(res, 404, "no drive has the id " + id);
            // The drive's service goes first: a drive that is still mounted is not dropped from the
            // file.
            const ServiceOutcome removed = services.stop_and_delete(name_of(*entry));
            if (!removed.ok) return reply_error(res, 500, removed.message);
            // A drive mounted by hand (orvo --mount) still uses its data folder.
            const auto point = entry->find("mountpoint");
            if (point != entry->end() && point->is_string() && drive_mounted_at(point->get<std::string>()))
                return reply_error(res, 409,
                                   "the drive is still mounted at " +
                                       mount_directory(point->get<std::string>()) +
                                       ": unmount it (orvo --unmount) before removing it");
            const bool ok = update(res, [&](json& current) {
                json kept = json::array();
                for (auto& e : current)
                    if (!has_id(e, id)) kept.push_back(std::move(e));
                const bool changed = kept.size() != current.size();
                current = std::move(kept);
                return changed;
            });
            if (!ok) return;
            // The drive's program has stopped: its database and cache go with it.
            if (auto problem = remove_data_folder(*entry)) return reply_error(res, 500, *problem);
            res.status = 204;
        }));

    server.Put(
        "/api/drives/(.+)",
        with_body([&services](const httplib::Request& req, const std::string& text, httplib::Response& res) {
            auto body = parse_object(req, text, res);
            if (!body) return;
            const auto given = body->find("action");
            std::string action = given != body->end() && given->is_string() ? given->get<std::string>() : "";
            if (action != "mount" && action != "unmount" && action != "trust")
                return reply_error(res, 400, "\"action\" must be \"mount\", \"unmount\" or \"trust\"",
                                   "action");
            auto list = load_list(res);
            if (!list) return;
            const json* entry = find_drive(*list, req.matches[1]);
            if (!entry) return reply_error(res, 404, "no drive has the id " + std::string(req.matches[1]));
            const std::string name = name_of(*entry);
            if (action == "trust") {
                // The user trusts the host key the drive asked about: it is stored in the entry (as the
                // command line's answer is) and the drive is mounted again.
                const std::string asked = services.state(name).host_key;
                const auto key = body->find("hostKey");
                if (asked.empty() || key == body->end() || *key != asked)
                    return reply_error(res, 409, "the drive did not ask about this host key", "hostKey");
                const std::string id = req.matches[1];
                if (!update(res, [&](json& current) {
                        json* stored = find_drive(current, id);
                        if (!stored) return false;
                        (*stored)["hostKeyFingerprint"] = asked;
                        return true;
                    }))
                    return;
                action = "mount";
            }
            if (action == "mount") {
                if (auto problem = DriveServices::name_problem(name))
                    return reply_error(res, 400, *problem, "name");
                const auto point = entry->find("mountpoint");
                const std::string path =
                    point != entry->end() && point->is_string() ? point->get<std::string>() : "";
                if (auto problem = mount_point_problem(path))
                    return reply_error(res, 400, *problem, "mountpoint");
            }
            const ServiceOutcome out =
                action == "mount" ? services.create_and_start(name) : services.stop_and_delete(name);
            if (!out.ok) return reply_error(res, 500, out.message);
            json reply = json::object();
            put_state(reply, services.state(name));
            reply_json(res, 200, reply);
        }));
}

}  // namespace orvo
