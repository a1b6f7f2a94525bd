// The service stand-in of scm_services.h: service records as files, processes started with posix_spawn in a
// session of their own, and their liveness read from /proc (pid plus start time, so a reused pid is not
// taken for the service).
#include "platform/services/scm_services.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/desktop/known_folders.h"
#include "platform/services/scm.h"
#include "platform/win_error.h"

extern char** environ;

namespace orvo::platform {

struct ServiceManager::Record {
    ServiceDefinition service;
    pid_t pid = 0;                   // 0: not started by this stand-in, or ended
    unsigned long long started = 0;  // the process's start time (clock ticks after boot)
};

namespace {

std::string hex_of(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The start time of a live, non-zombie process; nullopt when there is none.
std::optional<unsigned long long> process_start_time(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) return std::nullopt;
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    fields >> state;  // field 3
    if (state == "Z" || state == "X") return std::nullopt;
    std::string skip;
    for (int field = 4; field < 22; ++field) fields >> skip;
    unsigned long long start = 0;
    if (!(fields >> start)) return std::nullopt;
    return start;
}

// Waits for a child of this process to end, records how it ended beside its service's record (tagged with
// its pid, so that a later run's record is never taken for it), tells the handler, and then reaps it: once
// the process is gone, its end is on record. Runs on a detached thread of its own, which holds nothing of
// the manager.
void watch_child(pid_t pid, std::string end_file, std::string name,
                 std::shared_ptr<const ServiceEndHandler> handler) {
    siginfo_t info{};
    int rc = 0;
    while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
    }
    if (rc != 0) return;  // not a child of this process (reaped elsewhere)
    ProcessEnd end;
    if (info.si_code == CLD_EXITED)
        end.exit_code = info.si_status;
    else
        end.signal = info.si_status;  // CLD_KILLED, CLD_DUMPED
    if (handler && *handler) end.note = (*handler)(name, end);
    const nlohmann::json j = {
        {"pid", pid}, {"signal", end.signal}, {"code", end.exit_code}, {"note", end.note}};
    const std::string tmp = end_file + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << j.dump();
        if (out.flush()) std::rename(tmp.c_str(), end_file.c_str());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Advisory lock of the folder across processes; released on destruction.
class FolderLock {
  public:
    explicit FolderLock(const std::string& folder)
        : fd_(::open((folder + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) < 0 && errno == EINTR) {
            }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

  private:
    int fd_;
};

}  // namespace

ServiceManager::ServiceManager(std::string folder) : folder_(std::move(folder)) {
    if (folder_.empty()) {
        const char* env = std::getenv(kServicesDirVariable);
        folder_ = env && *env ? env : config_folder() + "services";
    }
    if (folder_.back() != '/') folder_ += '/';
}

bool ServiceManager::valid_name(const std::string& name) {
    if (name.empty() || name.size() > kMaxServiceName) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    return true;
}

std::string ServiceManager::file_of(const std::string& name, const char* suffix) const {
    return folder_ + hex_of(name) + suffix;
}

std::optional<ServiceManager::Record> ServiceManager::load(const std::string& name) {
    std::ifstream in(file_of(name, ".json"));
    if (!in) return std::nullopt;
    try {
        const nlohmann::json j = nlohmann::json::parse(in);
        Record r;
        r.service.name = j.at("name").get<std::string>();
        r.service.program = j.at("program").get<std::string>();
        r.service.arguments = j.at("arguments").get<std::vector<std::string>>();
        r.pid = j.value("pid", 0);
        r.started = j.value("started", 0ULL);
        return r;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // a damaged record counts as no service
    }
}

bool ServiceManager::save(const Record& r) {
    const nlohmann::json j = {{"name", r.service.name},
                              {"program", r.service.program},
                              {"arguments", r.service.arguments},
                              {"pid", r.pid},
                              {"started", r.started}};
    const std::string path = file_of(r.service.name, ".json");
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << j.dump(1);
        if (!out.flush()) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

bool ServiceManager::alive(const Record& r) {
    if (r.pid <= 0) return false;
    // An ended child is a zombie until its watcher has reaped it: not alive either way.
    const auto start = process_start_time(r.pid);
    return start && *start == r.started;
}

uint32_t ServiceManager::create(const ServiceDefinition& service) {
    if (!valid_name(service.name)) return win::ERROR_INVALID_NAME;
    std::lock_guard lock(mutex_);
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) return win::ERROR_ACCESS_DENIED;
    FolderLock folder_lock(folder_);
    if (load(service.name)) return ERROR_SERVICE_EXISTS;
    return save(Record{service, 0, 0}) ? 0 : ERROR_WRITE_FAULT;
}

uint32_t ServiceManager::start(const std::string& name) {
    std::lock_guard lock(mutex_);
    FolderLock folder_lock(folder_);
    auto record = load(name);
    if (!record) return win::ERROR_SERVICE_DOES_NOT_EXIST;
    if (alive(*record)) return ERROR_SERVICE_ALREADY_RUNNING;

    const std::string ready = file_of(name, ".running");
    ::unlink(ready.c_str());
    ::unlink(file_of(name, ".ended").c_str());
    // The output of a run that failed is kept aside for the user until a run succeeds.
    if (const auto exit = last_exit_locked(name); exit && *exit != 0)
        ::rename(file_of(name, ".log").c_str(), failed_log_file(name).c_str());
    // This run's status reports and output, each in a file of its own from empty.
    const std::string reports = file_of(name, ".status");
    if (const int fd = ::open(reports.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); fd >= 0)
        ::close(fd);
    std::vector<std::string> args{record->service.program};
    args.insert(args.end(), record->service.arguments.begin(), record->service.arguments.end());
    std::vector<std::string> env{std::string(kServiceNameVariable) + "=" + name,
                                 std::string(kServiceReadyVariable) + "=" + ready,
                                 std::string(kScmStatusFileVariable) + "=" + reports};
    for (char** e = environ; *e; ++e) {
        const std::string_view v(*e);
        if (v.starts_with(kServiceNameVariable) || v.starts_with(kServiceReadyVariable) ||
            v.starts_with(kScmStatusFileVariable))
            continue;
        env.emplace_back(v);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string log = file_of(name, ".log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return ERROR_SERVICE_CANNOT_START;
    std::thread(watch_child, pid, file_of(name, ".ended"), name, end_handler_).detach();

    // The start time identifies the process from now on. A program that could not be run made posix_spawn
    // fail above; one that has ended already ran (and reported how it ended): the service is stopped.
    const std::optional<unsigned long long> started = process_start_time(pid);
    if (!started) {
        record->pid = 0;
        record->started = 0;
        return save(*record) ? 0 : ERROR_WRITE_FAULT;
    }
    record->pid = pid;
    record->started = *started;
    return save(*record) ? 0 : ERROR_WRITE_FAULT;
}

std::optional<ServiceState> ServiceManager::query(const std::string& name, uint32_t* error) {
    std::lock_guard lock(mutex_);
    auto record = load(name);
    if (!record) {
        if (error) *error = win::ERROR_SERVICE_DOES_NOT_EXIST;
        return std::nullopt;
    }
    if (error) *error = 0;
    if (!alive(*record)) return ServiceState::stopped;
    struct stat st {};
    if (::stat(file_of(name, ".running").c_str(), &st) != 0) return ServiceState::start_pending;
    ::unlink(failed_log_file(name).c_str());  // a run that succeeded: the last failure's output goes
    return ServiceState::running;
}

uint32_t ServiceManager::stop(const std::string& name, std::chrono::milliseconds wait) {
    std::optional<Record> record;
    {
        std::lock_guard lock(mutex_);
        FolderLock folder_lock(folder_);
        record = load(name);
        if (!record) return win::ERROR_SERVICE_DOES_NOT_EXIST;
        if (!alive(*record)) return ERROR_SERVICE_NOT_ACTIVE;
        ::kill(-record->pid, SIGTERM);  // its session's process group: the service and what it started
    }
    // No lock while waiting: queries of other services go on.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (alive(*record)) {
        if (std::chrono::steady_clock::now() >= deadline) return ERROR_SERVICE_REQUEST_TIMEOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mutex_);
    FolderLock folder_lock(folder_);
    auto current = load(name);
    if (!current || current->pid != record->pid) return 0;  // changed meanwhile; the process has ended
    ::unlink(file_of(name, ".running").c_str());
    ::unlink(file_of(name, ".status").c_str());  // stopped on request: no failure to show
    current->pid = 0;
    current->started = 0;
    return save(*current) ? 0 : ERROR_WRITE_FAULT;
}

uint32_t ServiceManager::remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    FolderLock folder_lock(folder_);
    auto record = load(name);
    if (!record) return win::ERROR_SERVICE_DOES_NOT_EXIST;
    if (alive(*record)) return ERROR_SERVICE_ALREADY_RUNNING;
    for (const char* suffix : {".json", ".running", ".log", ".status", ".ended"})
        ::unlink(file_of(name, suffix).c_str());
    return 0;
}

std::string ServiceManager::log_file(const std::string& name) const { return file_of(name, ".log"); }

std::string ServiceManager::failed_log_file(const std::string& name) const {
    return file_of(name, ".failed.log");
}

std::optional<uint32_t> ServiceManager::last_exit(const std::string& name) {
    std::lock_guard lock(mutex_);
    return last_exit_locked(name);
}

std::optional<uint32_t> ServiceManager::last_exit_locked(const std::string& name) const {
    std::ifstream in(file_of(name, ".status"));
    if (!in) return std::nullopt;
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty()) last = line;
    std::istringstream words(last);
    uint32_t state = 0, win32 = 0, code = 0;
    if (!(words >> state >> win32 >> code) || state != SERVICE_STOPPED) return kEndedWithoutReport;
    return code;
}

std::optional<ProcessEnd> ServiceManager::last_end(const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto record = load(name);
    if (!record || record->pid <= 0 || alive(*record)) return std::nullopt;
    std::ifstream in(file_of(name, ".ended"));
    if (!in) return std::nullopt;
    try {
        const nlohmann::json j = nlohmann::json::parse(in);
        if (j.value("pid", 0) != record->pid) return std::nullopt;  // another run's end
        return ProcessEnd{j.value("signal", 0), j.value("code", 0), j.value("note", std::string())};
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

void ServiceManager::set_end_handler(ServiceEndHandler handler) {
    std::lock_guard lock(mutex_);
    end_handler_ = std::make_shared<const ServiceEndHandler>(std::move(handler));
}

std::vector<std::string> ServiceManager::list() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
        if (entry.path().extension() != ".json") continue;
        std::ifstream in(entry.path());
        try {
            names.push_back(nlohmann::json::parse(in).at("name").get<std::string>());
        } catch (const nlohmann::json::exception&) {
        }
    }
    return names;
}

std::optional<std::string> current_service_name() {
    const char* name = std::getenv(kServiceNameVariable);
    if (!name || !*name) return std::nullopt;
    return std::string(name);
}

void report_service_running() {
    const char* ready = std::getenv(kServiceReadyVariable);
    if (!ready || !*ready) return;
    const int fd = ::open(ready, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

}  // namespace orvo::platform
