// Per-drive services over the service-manager stand-in (platform/services/scm_services.h): names, creation
// and start, status words, bounded stop and deletion, rename, and the removal of every drive's service.
#include "frontend/services.h"

#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/helpers.h"
#include "common/log.h"
#include "frontend/drives_file.h"
#include "mount/kvfs_mount.h"
#include "platform/fuse_front/fuse_front.h"
#include "platform/win_error.h"

namespace orvo {

namespace {

// The longest drive name whose service name ("Corvimount (" name ")") the service manager takes.
constexpr size_t kMaxDriveName = platform::kMaxServiceName - 13;
// How much of the end of a drive's output is read for its last status line.
constexpr std::streamoff kStatusTail = 256 * 1024;

std::string self_program() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : path.string();
}

std::string error_text(uint32_t code) {
    switch (code) {
        case platform::ERROR_SERVICE_REQUEST_TIMEOUT:
            return "the drive's process did not stop in time";
        case platform::ERROR_SERVICE_ALREADY_RUNNING:
            return "the service is running";
        case platform::ERROR_SERVICE_CANNOT_START:
            return "the drive's program could not be started";
        case platform::ERROR_SERVICE_EXISTS:
            return "a service of that name exists already";
        case win::ERROR_SERVICE_DOES_NOT_EXIST:
            return "the service does not exist";
        case win::ERROR_INVALID_NAME:
            return "the drive name cannot name a service";
        case win::ERROR_ACCESS_DENIED:
            return "the service folder cannot be written (access denied)";
        default:
            return "service error " + std::to_string(code);
    }
}

ServiceOutcome failed(const std::string& what, const std::string& drive, uint32_t code) {
    ServiceOutcome out{false, what + " \"" + drive + "\": " + error_text(code)};
    LOG_INFO_(ERROR) << out.message;
    return out;
}

// What the drive said last, from its output: for a failure the first failure it reported (the cause; what
// follows it are its consequences), else its last error line, else its last status line.
struct DriveWords {
    std::string first_failure, last_error, last_status, host_key;
    bool connected = false;  // the drive said "drive_connected"
};

// The fingerprint in the first-use question "The host key of <host> port <port> is <fingerprint>. Trust it?
// (yes/no)", or "".
std::string host_key_of_question(const std::string& question) {
    if (question.rfind("The host key of ", 0) != 0) return "";
    const size_t is = question.rfind(" is "), end = question.rfind(". Trust it?");
    if (is == std::string::npos || end == std::string::npos || end < is + 4) return "";
    return question.substr(is + 4, end - is - 4);
}

DriveWords drive_words_of(const std::string& log) {
    DriveWords words;
    std::ifstream in(log, std::ios::binary);
    if (!in) return words;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(size > kStatusTail ? size - kStatusTail : 0);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("CORVIMOUNT_CONNECT_FAILURE:", 0) == 0) {
            if (words.first_failure.empty()) words.first_failure = line.substr(27);
        } else if (line == "CORVIMOUNT_CONNECT_PROGRESS:drive_connected") {
            words.connected = true;
        } else if (line.rfind("CORVIMOUNT_PROMPT:", 0) == 0) {
            words.host_key = host_key_of_question(line.substr(18));
        } else if (line.rfind("CORVIMOUNT_STATUS:", 0) == 0) {
            words.last_status = line.substr(18);
        } else if (line.rfind("orvo: ", 0) == 0 && line.rfind("orvo: warning:", 0) != 0) {
            words.last_error = line.substr(6);
        }
    }
    return words;
}

// The mount point of the drive a service mounts, as a folder ("" when the drives file names none).
std::string mount_folder_of_service(const std::string& service) {
    const std::string prefix = "Corvimount (";
    if (service.rfind(prefix, 0) != 0 || service.back() != ')') return "";
    const std::string drive = service.substr(prefix.size(), service.size() - prefix.size() - 1);
    try {
        for (const auto& entry : load_favorites(favorites_path)) {
            if (!entry.is_object() || entry.value("name", std::string()) != drive) continue;
            const auto point = entry.find("mountpoint");
            if (point == entry.end() || !point->is_string() || point->get<std::string>().empty()) return "";
            return mount_directory(point->get<std::string>());
        }
    } catch (const std::exception&) {
    }
    return "";
}

// A drive's process that ended without unmounting (a crash, SIGKILL) leaves its FUSE mount dead: every
// access answers "Transport endpoint is not connected". It is unmounted (lazily, where a program still has
// something open in it), and the drive's state says so.
std::string clear_dead_mount(const std::string& service, const platform::ProcessEnd&) {
    const std::string folder = mount_folder_of_service(service);
    if (folder.empty()) return "";
    struct statfs fs {};
    if (::statfs(folder.c_str(), &fs) == 0 || errno != ENOTCONN) return "";
    if (fuse_front::clear_stale_mount(folder)) {
        LOG_INFO_(WARNING) << service << " ended and left its mount point " << folder
                           << " dead: unmounted it";
        return "its mount point " + folder + " was left unanswered and has been unmounted";
    }
    LOG_INFO_(ERROR) << service << " ended and left its mount point " << folder
                     << " dead; it cannot be unmounted";
    return "its mount point " + folder + " no longer answers and could not be unmounted (fusermount3 -u -z " +
           folder + ")";
}

// "SIGKILL (Killed)".
std::string signal_words(int signal) {
    const char* name = ::sigabbrev_np(signal);
    const char* description = ::sigdescr_np(signal);
    return std::string("SIG") + (name ? name : std::to_string(signal).c_str()) + " (" +
           (description ? description : "unknown signal") + ")";
}

}  // namespace

DriveServices::DriveServices(platform::ServiceManager& manager, std::string program,
                             std::chrono::milliseconds stop_wait)
    : manager_(manager),
      program_(program.empty() ? self_program() : std::move(program)),
      stop_wait_(stop_wait) {
    manager_.set_end_handler(clear_dead_mount);
}

std::string DriveServices::service_name(const std::string& drive) { return "Corvimount (" + drive + ")"; }

std::optional<std::string> DriveServices::name_problem(const std::string& drive) {
    if (drive.empty()) return "a drive needs a name";
    if (drive.size() > kMaxDriveName)
        return "a drive name can have at most " + std::to_string(kMaxDriveName) + " bytes (this one has " +
               std::to_string(drive.size()) + ")";
    if (!is_valid_utf8(drive)) return "the drive name is not valid UTF-8 text";
    if (drive.find_first_of("/\\") != std::string::npos) return "a drive name cannot contain '/' or '\\'";
    for (unsigned char c : drive)
        if (c < 0x20 || c == 0x7f) return "a drive name cannot contain control characters";
    if (!platform::ServiceManager::valid_name(service_name(drive)))
        return "the drive name cannot name a service";
    return std::nullopt;
}

ServiceOutcome DriveServices::create_and_start(const std::string& drive) {
    if (auto problem = name_problem(drive)) return {false, *problem};
    const std::string name = service_name(drive);
    const uint32_t created = manager_.create({name, program_, {}});
    if (created != 0 && created != platform::ERROR_SERVICE_EXISTS)
        return failed("cannot create the service of", drive, created);
    const uint32_t started = manager_.start(name);
    if (started != 0 && started != platform::ERROR_SERVICE_ALREADY_RUNNING) {
        // A service this call created and could not start is not left behind.
        if (created == 0) manager_.remove(name);
        return failed("cannot start the service of", drive, started);
    }
    return {};
}

std::string DriveServices::status(const std::string& drive) {
    const auto state = manager_.query(service_name(drive));
    if (!state) return "";
    switch (*state) {
        case platform::ServiceState::running:
            return "running";
        case platform::ServiceState::start_pending:
            return "starting";
        case platform::ServiceState::stopped:
            return "stopped";
    }
    return "";
}

DriveState DriveServices::state(const std::string& drive) {
    const std::string name = service_name(drive);
    const auto state = manager_.query(name);
    if (!state) return {};
    switch (*state) {
        case platform::ServiceState::running:
            return {"running", "", ""};
        case platform::ServiceState::start_pending: {
            // A drive whose first listing failed runs on, starting, until a listing works.
            const DriveWords words = drive_words_of(manager_.log_file(name));
            if (words.connected) return {"running", "", ""};
            return {"starting", words.last_status, ""};
        }
        case platform::ServiceState::stopped:
            break;
    }
    const auto exit = manager_.last_exit(name);
    if (!exit || *exit == 0) return {"stopped", "", ""};
    const DriveWords words = drive_words_of(manager_.log_file(name));
    const std::optional<platform::ProcessEnd> end = manager_.last_end(name);
    std::string text;
    if (end && end->signal != 0) {
        // Ended by a signal: the crash handler's own words when it left them, else the signal itself (a
        // SIGKILL leaves nothing), never a status line of the run it cut short.
        text = words.last_error.rfind("crashed with signal", 0) == 0
                   ? words.last_error
                   : "the drive's program was ended by signal " + signal_words(end->signal);
    } else {
        text = !words.first_failure.empty() ? words.first_failure
               : !words.last_error.empty()  ? words.last_error
                                            : words.last_status;
    }
    if (text.empty())
        text =
            *exit == platform::kEndedWithoutReport
                ? "the drive's program ended without saying why (its output: " + manager_.log_file(name) + ")"
                : "the drive's program ended with code " + std::to_string(*exit);
    if (end && !end->note.empty()) text += "; " + end->note;
    return {"failed", text, words.host_key};
}

bool DriveServices::exists(const std::string& drive) {
    return manager_.query(service_name(drive)).has_value();
}

bool DriveServices::running(const std::string& drive) {
    const auto state = manager_.query(service_name(drive));
    return state && *state != platform::ServiceState::stopped;
}

ServiceOutcome DriveServices::stop_and_delete(const std::string& drive) {
    const std::string name = service_name(drive);
    const uint32_t stopped = manager_.stop(name, stop_wait_);
    if (stopped == win::ERROR_SERVICE_DOES_NOT_EXIST) return {};
    if (stopped != 0 && stopped != platform::ERROR_SERVICE_NOT_ACTIVE)
        return failed("cannot stop the service of", drive, stopped);
    const uint32_t removed = manager_.remove(name);
    if (removed != 0 && removed != win::ERROR_SERVICE_DOES_NOT_EXIST)
        return failed("cannot delete the service of", drive, removed);
    return {};
}

ServiceOutcome DriveServices::rename(const std::string& old_drive, const std::string& new_drive) {
    if (old_drive == new_drive || !exists(old_drive)) return {};
    if (running(old_drive)) return {false, "unmount the drive \"" + old_drive + "\" before renaming it"};
    if (auto problem = name_problem(new_drive)) return {false, *problem};
    const uint32_t created = manager_.create({service_name(new_drive), program_, {}});
    if (created != 0) return failed("cannot create the service of", new_drive, created);
    const uint32_t removed = manager_.remove(service_name(old_drive));
    if (removed != 0) {
        manager_.remove(service_name(new_drive));
        return failed("cannot delete the service of", old_drive, removed);
    }
    return {};
}

int remove_all_drive_services(DriveServices& services) {
    nlohmann::json list;
    try {
        list = load_favorites(favorites_path);
    } catch (const DrivesFileError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return -1;
    }
    int result = 0;
    for (const auto& entry : list) {
        const auto name = entry.find("name");
        if (name == entry.end() || !name->is_string()) continue;
        const ServiceOutcome out = services.stop_and_delete(name->get<std::string>());
        if (!out.ok) {
            std::fprintf(stderr, "%s\n", out.message.c_str());
            result = -1;
        }
    }
    return result;
}

}  // namespace orvo
