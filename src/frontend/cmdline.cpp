// _main: logging, the argument words, the options (cxxopts), the management modes, and the mount of the
// named drive.
#include "frontend/cmdline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cxxopts.hpp>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/nativity.h"
#include "common/resident_pages.h"
#include "common/ui_text.h"
#include "connections/http/http_connection.h"
#include "core/database/files_db.h"
#include "core/fuse_ops.h"
#include "core/listing/repo.h"
#include "core/orvo.h"
#include "frontend/drive_checks.h"
#include "frontend/drives_file.h"
#include "frontend/installer_launch.h"
#include "frontend/services.h"
#include "frontend/smb.h"
#include "frontend/start_watch.h"
#include "frontend/unmount.h"
#include "frontend/web_server.h"
#include "mount/kvfs_mount.h"
#include "mount/mount_seam.h"
#include "platform/services/scm_services.h"

namespace orvo {

namespace {

constexpr const char* kVersion = "2021.7.2";
constexpr const char* kQuillsyncMountPath = "/var/lib/orvo/quillsync";

// How long a stop signal waits for the unmount before the process ends anyway.
long env_stop_grace_ms() {
    const char* v = std::getenv("ORVO_STOP_GRACE_MS");
    const long ms = v ? std::atol(v) : 0;
    return ms > 0 ? ms : 5000;
}

// How long a drive waits after its sign-in before its first calls, and after its start before it sends
// changes; unset: the daemon's own pauses (2 s each).
std::optional<std::chrono::milliseconds> env_start_pause() {
    const char* v = std::getenv("ORVO_START_PAUSE_MS");
    if (!v || !*v) return std::nullopt;
    const long ms = std::atol(v);
    if (ms < 0) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

int fail(int code, const std::string& message) {
    std::fprintf(stderr, "orvo: %s\n", message.c_str());
    return code;
}

std::string required_string(const nlohmann::json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string())
        throw std::invalid_argument(std::string("the drive entry has no text \"") + key + "\"");
    return it->get<std::string>();
}

std::string optional_string(const nlohmann::json& entry, const char* key, const std::string& fallback = "") {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return fallback;
    if (!it->is_string())
        throw std::invalid_argument(std::string("the drive entry's \"") + key + "\" is not text");
    return it->get<std::string>();
}

bool optional_bool(const nlohmann::json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return false;
    if (!it->is_boolean())
        throw std::invalid_argument(std::string("the drive entry's \"") + key + "\" is not true or false");
    return it->get<bool>();
}

int run_sync_mode(std::map<std::string, std::string> copy) {
    (void)copy;
    return 0;
}

constexpr const char* kHelpFooter =
    "The web UI (--config) is served at http://127.0.0.1:28080/ (ORVO_WEBUI_PORT moves it); open it\n"
    "from the address it prints, which carries its access token (webui.token in the configuration\n"
    "folder).\n"
    "Environment:\n"
    "  ORVO_CONFIG_DIR     the configuration folder: the drives file favorites.json and the drives'\n"
    "                      services (default /var/lib/orvo)\n"
    "  ORVO_DATA_DIR       the folder of every drive's cache and database (default\n"
    "                      $XDG_DATA_HOME/Corvimount or ~/.local/share/Corvimount)\n"
    "  ORVO_WEBUI_PORT     the web UI's port (default 28080)\n"
    "  ORVO_STOP_GRACE_MS  how long a stop signal waits for the unmount (default 5000)\n"
    "  ORVO_START_PAUSE_MS how long a drive waits after its sign-in before its first calls, and after\n"
    "                      its start before it sends changes (default 2000 each)\n"
    "  ORVO_START_MAX_MS   how long a drive's start may take before it fails (default 60000)\n"
    "  ORVO_DRIVES_ROOT    the folder of the drive letters: a mount point \"Z:\" is its folder Z, and\n"
    "                      the stand-in machine's drive C: is its folder C (default\n"
    "                      $XDG_RUNTIME_DIR/orvo-drives, or drives in the configuration folder;\n"
    "                      private: 0700, this user's own, not a link)\n"
    "  CURL_CA_BUNDLE      a CA file that every TLS connection checks servers against instead of the\n"
    "                      system's certificates (an FTPS or WebDAV server with a private CA)\n";

// The last status line the drive's listing sent about its root ("Cannot list /: <cause>" when it was never
// listed, "Cannot refresh /: <cause>" when a listing from before stands), kept beside the UI: it names what
// made the start fail.
struct RootStatus {
    std::mutex mutex;  // guards line
    std::string line;
};

bool is_root_listing_failure(const std::string& line) {
    for (const char* prefix : {"CORVIMOUNT_STATUS:Cannot list /:", "CORVIMOUNT_STATUS:Cannot refresh /:"})
        if (line.rfind(prefix, 0) == 0) return true;
    return false;
}

// Whether a drive whose root listing failed at the start cannot work at all, and why, in words for the
// user. A refused sign-in fails the start whether or not a listing from before stands: the drive would show
// old files and send every change into the same refusal for ever. An unreachable server fails it only when
// there is nothing to show (offline use of a drive listed before goes on), and so does an answer that waiting
// cannot change. Any other cause (a server error, a broken listing) may pass: the drive mounts and lists
// again when asked, within the start's bound (start_watch.h).
std::optional<std::string> start_refusal(const std::string& status, bool root_known, const std::string& host,
                                         const std::string& type) {
    for (const char* refusal : {"HTTP 401", "HTTP 403"})
        if (status.find(refusal) != std::string::npos)
            return std::string("the server refused the sign-in (") + refusal +
                   "): check the user name and password";
    if (!root_known && status.size() >= 9 && status.compare(status.size() - 9, 9, ": offline") == 0)
        return "the server " + host + " cannot be reached";
    // An answer that cannot change by waiting (no such folder, not the kind of server the drive needs, an
    // address that is not one) fails a drive with nothing to show at once, in words.
    if (!root_known)
        for (const char* lasting : {"HTTP 400", "HTTP 404", "HTTP 405", "HTTP 501", "(transport code 3)"})
            if (status.find(lasting) != std::string::npos) return start_failure_words(status, type);
    return std::nullopt;
}

// What the mount's init slot does besides the daemon's own: the drive is up and its root was listed, so it
// is connected: one line for the user, the UI's "drive_connected", and the service's report.
struct MountAnnouncement {
    void* (*init)(void*) = nullptr;
    Orvo* daemon = nullptr;
    std::string name, path;
    std::function<void()> on_mounted;
};

MountAnnouncement& mount_announcement() {
    static MountAnnouncement a;
    return a;
}

void* init_and_announce_mount(void* data) {
    MountAnnouncement& a = mount_announcement();
    void* result = a.init ? a.init(data) : nullptr;
    // Where the volume shows: a drive letter's folder (the letter the mount moved to when it was taken).
    std::string where = mounted_directory();
    if (where.empty()) where = mount_directory(a.path);
    std::printf("mounted %s at %s\n", a.name.c_str(), where.c_str());
    // What the last run left to send, in the words its stop used.
    if (const int32_t queued = a.daemon ? a.daemon->queued_at_start : 0; queued > 0)
        std::printf("%d change%s from the last run will be sent now\n", queued, queued == 1 ? "" : "s");
    std::fflush(stdout);
    // Connected only once the root was listed; a drive whose listing failed says so when a later one works.
    if (a.daemon && a.daemon->repo && !a.daemon->repo->root_available()) return result;
    int32_t expected = 0;
    if (a.daemon && a.daemon->connected_announced.compare_exchange_strong(expected, 1))
        if (Nativity* ui = ui_channel.load()) ui->tell_ui("CORVIMOUNT_CONNECT_PROGRESS:drive_connected");
    if (a.on_mounted) a.on_mounted();
    release_noted_file_pages();
    return result;
}

// The staged files of the uploads a stop cuts short go from the server (Connection::abandon_staged_uploads),
// within a bound: the process ends after at most that long whatever the server does.
void abandon_staged_uploads(Orvo& daemon, std::chrono::milliseconds bound) {
    Connection* conn = daemon.connection;
    if (!conn) return;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    try {
        std::thread([conn, done] {
            conn->abandon_staged_uploads();
            done->set_value();
        }).detach();
    } catch (const std::system_error&) {
        return;  // no thread: the next start deletes them
    }
    if (ended.wait_for(bound) != std::future_status::ready)
        LOG_HTTP(WARNING)
            << "stop: the staged uploads' deletion did not end in time: the next start finishes it";
}

// The last line of a stop, said once (by the stop's deadline when the mount does not end in time): what
// stays queued for the next start, or that nothing does.
void tell_queue_at_stop(Orvo& daemon, std::once_flag& told) {
    std::call_once(told, [&daemon] {
        const int64_t queued = daemon.files_db ? daemon.files_db->queued_count() : 0;
        if (queued > 0)
            std::printf("%lld change%s will be sent at the next start\n", static_cast<long long>(queued),
                        queued == 1 ? "" : "s");
        else
            std::printf("No change is queued: nothing waits for the next start\n");
        std::fflush(stdout);
    });
}

// Blocks until the drive is asked to unmount (the service's stop, SIGTERM or SIGINT).
void wait_for_unmount_request() {
    struct Request {
        std::mutex mutex;  // guards asked
        std::condition_variable cv;
        bool asked = false;
    };
    auto request = std::make_shared<Request>();
    set_unmount_hook([request] {
        {
            std::lock_guard lock(request->mutex);
            request->asked = true;
        }
        request->cv.notify_all();
    });
    watch_unmount_signals();
    std::unique_lock lock(request->mutex);
    request->cv.wait(lock, [&] { return request->asked; });
    lock.unlock();
    set_unmount_hook({});
}

}  // namespace

DriveMount drive_settings_from_entry(const std::string& entry_json, const std::string& favorites_file,
                                     bool sync) {
    nlohmann::json entry = nlohmann::json::parse(entry_json);
    if (!entry.is_object()) throw std::invalid_argument("the drive entry is not an object");
    DriveMount m;
    const std::string server = required_string(entry, "server");
    const std::string username = required_string(entry, "username");
    const std::string name = required_string(entry, "name");
    const std::string type = required_string(entry, "type");
    const std::string id = required_string(entry, "id");
    const std::string protocol = optional_string(entry, "protocol");
    const bool has_protocol = entry.contains("protocol") && entry["protocol"].is_string();
    const std::string password = optional_string(entry, "password");
    auto both = [&](const std::string& key, const std::string& value) {
        m.settings[key] = value;
        m.copy[key] = value;
    };
    both("favoritesFile", favorites_file);
    both("orvo", "true");
    if (sync) {
        m.settings["syncUnlink"] = "true";
        m.settings["syncMkdir"] = "true";
        m.settings["syncRename"] = "true";
    }
    both("name", name);
    m.settings["volname"] = name;
    both("region", optional_string(entry, "region"));
    both("remotePath", optional_string(entry, "remotePath"));
    both("id", id);
    both("type", has_protocol ? protocol : type);
    both("protocol", type);
    both("host", server);
    both("username", username);
    both("root", optional_string(entry, "root"));
    both("mountPath", optional_string(entry, "mountpoint"));
    if (!password.empty()) both("password", password);
    // Keys only some drive types have (the SFTP or SMB port, SFTP's methods, the host key it trusts and its
    // key file, FTP's TLS level), the size past which a file is streamed as it is written, and the cache's
    // limit.
    for (const char* key : {"port", "authMethods", "hostKeyFingerprint", "keyFile", "authentication",
                            "streamingSize", "cacheSize"})
        if (entry.contains(key) && entry[key].is_string()) both(key, entry[key].get<std::string>());
    // A key file given without the sign-in methods: the key is offered too (the default methods leave it
    // out), its pass phrase the drive's password when it has one.
    if (m.settings.count("keyFile") && !m.settings["keyFile"].empty() && !m.settings.count("authMethods"))
        both("authMethods", "agent,publickey,keyboard-interactive,password");
    m.mount_args = {"-f",
                    "-id=" + id,
                    "mountType=" + optional_string(entry, "mountType", "network"),
                    std::string("networkRead=") + (optional_bool(entry, "networkRead") ? "true" : "false"),
                    std::string("networkWrite=") + (optional_bool(entry, "networkWrite") ? "true" : "false"),
                    "-volname=" + name};
    return m;
}

int _main(int argc, char** argv, const MainOptions& main_options) {
    init_logging();
    std::vector<std::string> mount_args{argc > 0 ? argv[0] : "orvo"};
    OrvoOptions start = main_options.orvo_options ? *main_options.orvo_options : OrvoOptions{};
    if (const auto pause = env_start_pause()) {
        start.worker_start_pause = *pause;
        start.prepare_connection = [pause = *pause, forward = start.prepare_connection](Connection& c) {
            if (auto* http = dynamic_cast<HTTPConnection*>(&c)) http->first_auth_pause = pause;
            if (forward) forward(c);
        };
    }
    // The listing's status lines go to the UI as before; the last one about the root is kept to name a
    // failed start.
    auto root_status = std::make_shared<RootStatus>();
    start.repo.tell_ui = [root_status, forward = start.repo.tell_ui](const std::string& line) {
        if (is_root_listing_failure(line)) {
            std::lock_guard lock(root_status->mutex);
            root_status->line = line;
        }
        if (forward)
            forward(line);
        else if (Nativity* ui = ui_channel.load())
            ui->tell_ui(line);
    };
    auto orvo = std::make_unique<Orvo>(start);
    bool quillsync = false, installer = false, orvo_flag = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::cout << mask_secrets(arg) << "\n";
        if (!arg.empty() && arg[0] == '/') {
            orvo->options.push_back(arg);
            mount_args.push_back(arg);
            continue;
        }
        if (arg == "-NSDocumentRevisionsDebugMode") continue;
        if (arg == "--quillsync") {
            LOG_HTTP(INFO) << "quillsync mode";
            quillsync = true;
        }
        if (arg == "orvoinstall=true") installer = true;
        if (arg == "orvo=true") orvo_flag = true;
        if (arg.empty() || arg[0] != '-')
            orvo->options.push_back(arg);
        else if (arg.size() < 2 || arg[1] != '-')
            mount_args.push_back(arg);
    }
    std::cout.flush();

    orvo->parse_options();
    std::map<std::string, std::string> copy = orvo->settings;
    if (installer) {
        copy["orvoinstall"] = "true";
        auto system = default_installer_system();
        return run_upgrade(copy, *system) == 0 ? 0 : 1;
    }
    if (orvo_flag) copy["orvo"] = "true";

    cxxopts::Options parser("Corvimount", std::string("Corvimount ") + kVersion);
    parser.allow_unrecognised_options();
    parser.add_options()("help", "Print help")("config", "Launch web-based user-interface")(
        "list", "List all configured connections")("foreground", "Keep orvo in the foreground")(
        "sync", "Enable sync write operations")("mount", "Mount a drive", cxxopts::value<std::string>(),
                                                "drive_name")("unmount", "Unmount a drive",
                                                              cxxopts::value<std::string>(), "drive_name")(
        "unmount-all", "Unmount all drives")("quillsync", "quillsync mode");
    cxxopts::ParseResult options;
    try {
        std::vector<std::string> copies(argv, argv + argc);
        std::vector<char*> args;
        for (auto& a : copies) args.push_back(a.data());
        options = parser.parse(static_cast<int>(args.size()), args.data());
    } catch (const std::exception& e) {
        return fail(2, std::string("bad command line: ") + e.what());
    }
    for (const std::string& word : options.unmatched())
        if (word.rfind("--", 0) == 0)
            return fail(2, "unknown option " + word + " (orvo --help lists the options)");

    if (options.count("config")) {
        ConfigServerOptions config;
        // ORVO_WEBUI_PORT moves the web UI off its fixed port (tests run it beside a manager in use).
        if (const char* port = std::getenv("ORVO_WEBUI_PORT"); port && *port) {
            char* end = nullptr;
            const long value = std::strtol(port, &end, 10);
            if (*end != '\0' || value < 1 || value > 65535)
                return fail(2, std::string("ORVO_WEBUI_PORT is not a port number: ") + port);
            config.port = static_cast<int>(value);
        }
        return run_config_server(config);
    }

    nlohmann::json drives = nlohmann::json::array();
    const std::string drives_name = quillsync ? quillsync_favorites_path : favorites_path;
    const std::string drives_file = config_file_path(drives_name);
    try {
        drives = load_favorites(drives_name);
    } catch (const std::exception& e) {
        return fail(2, e.what());
    }

    if (options.count("list")) {
        std::printf("%-30s %-15s\n", "Name", "Drive Type");
        for (const auto& d : drives)
            std::printf(
                "%-30s %-15s\n", d.value("name", std::string()).c_str(),
                d.contains("type") && d["type"].is_string() ? d["type"].get<std::string>().c_str() : "");
        return 0;
    }
    if (options.count("help") || options.arguments().empty()) {
        std::cout << parser.help({"", "Group"}) << "\n" << kHelpFooter << std::endl;
        return 0;
    }
    quillsync = options.count("quillsync") > 0;
    const bool mount_given = options.count("mount") > 0;
    const std::string drive_name = mount_given ? options["mount"].as<std::string>() : std::string();
    if (options.count("unmount-all")) {
        platform::ServiceManager manager;
        DriveServices services(manager);
        return remove_all_drive_services(services);
    }
    if (options.count("unmount")) {
        platform::ServiceManager manager;
        DriveServices services(manager);
        return unmount_drive(options["unmount"].as<std::string>(), drives, services);
    }

    int index = -1;
    for (size_t i = 0; i < drives.size(); ++i)
        if (drives[i].is_object() && drives[i].value("name", std::string()) == drive_name)
            index = static_cast<int>(i);
    if (index < 0) {
        if (mount_given) return fail(2, "no drive named \"" + drive_name + "\" in " + drives_file);
        auto system = default_installer_system();
        return run_upgrade(copy, *system) == 0 ? 0 : 1;
    }

    // A drive mounts from the command line as it would as a service: its name must be able to name one.
    if (auto problem = DriveServices::name_problem(drive_name))
        return fail(2, "drive \"" + drive_name + "\" in " + drives_file + ": " + *problem);

    DriveMount drive;
    try {
        drive = drive_settings_from_entry(drives[static_cast<size_t>(index)].dump(), drives_file,
                                          options.count("sync") > 0);
    } catch (const std::exception& e) {
        return fail(2, "drive \"" + drive_name + "\" in " + drives_file + ": " + e.what());
    }
    for (auto& [k, v] : drive.settings) orvo->settings[k] = v;
    for (auto& [k, v] : drive.copy) copy[k] = v;
    mount_args.insert(mount_args.end(), drive.mount_args.begin(), drive.mount_args.end());

    LOG_INFO_(INFO) << "Starting up Corvimount";
    LOG_HTTP(INFO) << " version " << kVersion;
    if (copy.count("orvo")) ui_disabled = 0;
    std::string mount_path = quillsync ? kQuillsyncMountPath : copy["mountPath"];
    if (!quillsync && !is_smb_drive(copy))
        if (auto problem = mount_point_problem(mount_path))
            return fail(2, "drive \"" + drive_name + "\": " + *problem);
    // An address the drive's protocol cannot use is refused before anything is sent (a drives file edited
    // by hand, or written before the web API checked it).
    if (!quillsync && !is_smb_drive(copy))
        if (auto problem = server_problem(copy["type"], copy["host"]))
            return fail(2, "drive \"" + drive_name + "\": " + *problem);
    if (quillsync) copy["mountPath"] = mount_path;
    // A stop signal from here on ends the start cleanly (within the grace set below), not by the default
    // action: the line that claims the mount point says the signals are read.
    watch_unmount_signals();
    std::printf("CORVIMOUNT_CLAIM_MOUNTPOINT:%d:%s\n", static_cast<int>(::getpid()),
                one_line(copy["mountPath"]).c_str());
    std::fflush(stdout);
    orvo->settings["mountPath"] = mount_path;

    if (is_smb_drive(copy)) {
        // A stored password answers the password question (a drive's service has no one to ask); without
        // one the question goes to the UI.
        Nativity ui(copy["mountPath"], copy["id"], nullptr,
                    copy.count("password") ? copy["favoritesFile"] : "");
        ui_channel = &ui;
        ui.tell_ui("CORVIMOUNT_CLAIM_MOUNTPOINT:" + std::to_string(::getpid()) + ":" + copy["mountPath"]);
        const int result = mount_smb_drive(copy, ui);
        ui_channel = nullptr;
        if (result != 0)
            return fail(1, "the share " + copy["host"] + " of drive \"" + drive_name + "\" was not mounted");
        std::printf("mounted %s at %s\n", drive_name.c_str(), mount_directory(copy["mountPath"]).c_str());
        std::fflush(stdout);
        // From the command line the share stays mounted when the process ends (orvo --unmount removes it); a
        // drive's service runs while the share is mounted and removes it when it is stopped.
        if (main_options.on_mounted) {
            main_options.on_mounted();
            wait_for_unmount_request();
            if (auto problem = unmount_smb_drive(copy["mountPath"], copy["id"])) return fail(1, *problem);
            std::printf("unmounted %s\n", drive_name.c_str());
        }
        return 0;
    }

    if (quillsync) {
        orvo->settings["quillsync"] = "true";
        orvo->quillsync_mode = 1;
    }
    // A stop signal during the start-up ends the process cleanly (the queue saved), and a start that is not
    // up within its bound fails with the reason in words.
    auto stop_told = std::make_shared<std::once_flag>();
    set_stop_deadline(std::chrono::milliseconds(env_stop_grace_ms()), [daemon = orvo.get(), stop_told] {
        abandon_staged_uploads(*daemon, std::chrono::milliseconds(1500));
        daemon->persist();
        tell_queue_at_stop(*daemon, *stop_told);
    });
    watch_unmount_signals();
    // A drive told to defer its sign-in ("deferAuthorization") lists nothing at its start: it has no bound.
    const bool deferred = orvo->settings.count("deferAuthorization") > 0;
    StartWatch start_watch(
        deferred ? std::chrono::hours(24 * 365) : start_bound(),
        [daemon = orvo.get()] { return daemon->connected_announced.load() != 0; },
        [root_status, type = copy["type"]]() -> std::string {
            std::lock_guard lock(root_status->mutex);
            if (root_status->line.empty()) return "its server did not answer its first requests in time";
            return start_failure_words(root_status->line, type);
        },
        [](const std::string& text) {
            LOG_HTTP(ERROR) << text;
            if (Nativity* ui = ui_channel.load()) ui->tell_ui("CORVIMOUNT_CONNECT_FAILURE:" + text);
            std::fprintf(stderr, "orvo: %s\n", text.c_str());
            std::fflush(nullptr);
        });
    try {
        if (int started = orvo->init(); started != 0)
            throw StartupError("The drive did not start (" + std::to_string(started) + ")");
    } catch (const std::exception& e) {
        LOG_HTTP(ERROR) << "Start-up failed: " << e.what();
        if (Nativity* ui = ui_channel.load())
            ui->tell_ui(std::string("CORVIMOUNT_CONNECT_FAILURE:") + e.what());
        int code = fail(1, e.what());
        if (main_options.tear_down) orvo->shutdown();
        return code;
    }
    if (quillsync) return run_sync_mode(copy);
    // A drive whose server refused the sign-in, or that cannot reach its server and has no listing from
    // before, can show nothing true: its start fails with the reason.
    std::optional<std::string> refusal;
    {
        std::lock_guard lock(root_status->mutex);
        if (!root_status->line.empty())
            refusal = start_refusal(root_status->line, !orvo->repo || orvo->repo->root_available(),
                                    copy["host"], copy["type"]);
    }
    if (refusal) {
        const std::string text = "The drive did not start: " + *refusal;
        LOG_HTTP(ERROR) << text;
        if (Nativity* ui = ui_channel.load()) ui->tell_ui("CORVIMOUNT_CONNECT_FAILURE:" + text);
        int code = fail(1, text);
        if (main_options.tear_down) orvo->shutdown();
        return code;
    }

    if (Nativity* ui = ui_channel.load())
        ui->tell_ui("CORVIMOUNT_CLAIM_MOUNTPOINT:" + std::to_string(::getpid()) + ":" +
                    orvo->settings["mountPath"]);
    std::fflush(stdout);
    mount_args.push_back(orvo->settings["mountPath"]);
    mount_args.push_back(mount_path);

    // A stop signal ends the process within seconds even while a request waits on a silent server (the
    // deadline set above); the queue is saved first (ORVO_STOP_GRACE_MS sets the wait, tests).
    fuse_operations* table = install_fuse_operations(orvo.get());
    MountAnnouncement& announce = mount_announcement();
    announce.init = table->init;
    announce.daemon = orvo.get();
    announce.name = drive_name;
    announce.path = orvo->settings["mountPath"];
    announce.on_mounted = main_options.on_mounted;
    table->init = init_and_announce_mount;
    std::vector<char*> mount_argv;
    for (auto& a : mount_args) mount_argv.push_back(a.data());
    mount_argv.push_back(nullptr);
    start_watch.mounting();
    int result = kvfs_fuse_main(static_cast<int>(mount_args.size()), mount_argv.data(), table,
                                kFuseOperationSlots, nullptr);
    start_watch.done();
    // A start that passed its bound was unmounted: it failed.
    if (start_watch.failed() && result == 0) result = 1;
    // Uploads the stop cuts short leave no staged file on the server (unless its deletion fails).
    abandon_staged_uploads(*orvo, std::chrono::milliseconds(1500));
    orvo->persist();
    tell_queue_at_stop(*orvo, *stop_told);
    announce.daemon = nullptr;
    if (main_options.tear_down) {
        orvo->shutdown();
        orvo_instance = nullptr;
    } else {
        (void)orvo.release();  // the drive's threads may still run: the process ends with the objects alive
    }
    return result;
}

}  // namespace orvo
