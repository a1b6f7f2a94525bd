// The service control manager's side that creates, starts, queries, stops and deletes services, as the Linux
// stand-in used for the per-drive services: each service is one process of its program, started detached
// (its own session) by posix_spawn with no arguments but the configured ones.
//
// Services live in a folder (one "<hex of name>.json" per service: name, program, arguments, and the pid and
// start time of its process while it runs), so every process that uses the same folder sees the same
// services: the web UI that created them, a later one, the command line's "unmount-all". The service's
// process is told its name in ORVO_SERVICE_NAME and reports that it runs by creating the file named in
// ORVO_SERVICE_READY_FILE (report_service_running does that); until then it is "start pending".
//
// Error contract: every call answers 0 or a Windows error code: ERROR_SERVICE_EXISTS, ERROR_INVALID_NAME,
// ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_REQUEST_TIMEOUT (a stop that
// did not end the process within its wait), ERROR_SERVICE_NOT_ACTIVE, ERROR_SERVICE_CANNOT_START (the program
// could not be started), ERROR_ACCESS_DENIED / ERROR_WRITE_FAULT (the folder cannot be written).
//
// Thread-safe: mutex_ guards the folder within the process; an advisory lock on "<folder>/.lock" orders
// changes across processes (taken inside mutex_).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvo::platform {

constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr uint32_t ERROR_SERVICE_CANNOT_START = 1069;  // the service did not start (program not runnable)
constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;
constexpr uint32_t ERROR_WRITE_FAULT = 29;

inline constexpr const char* kServiceNameVariable = "ORVO_SERVICE_NAME";
inline constexpr const char* kServiceReadyVariable = "ORVO_SERVICE_READY_FILE";
inline constexpr const char* kServicesDirVariable = "ORVO_SERVICES_DIR";
// The longest service name: its record's files are named by the name in hexadecimal plus a suffix of at most
// 9 characters, within the 255 bytes a file name may have.
inline constexpr size_t kMaxServiceName = 123;
// last_exit of a process that ended without reporting that it stopped (killed, crashed).
inline constexpr uint32_t kEndedWithoutReport = 0xFFFFFFFF;

enum class ServiceState { stopped, start_pending, running };

// How a service's process ended, as the manager that started it saw it: the signal that ended it (0 when it
// exited), its exit code otherwise, and what the manager's owner did about the end, in words ("" for
// nothing).
struct ProcessEnd {
    int signal = 0;
    int exit_code = 0;
    std::string note;
};

// Runs once a service's process has ended and been reaped, on the thread that waited for it: what the owner
// did about the end (a mount point left behind, say), in words, or "".
using ServiceEndHandler = std::function<std::string(const std::string& name, const ProcessEnd& end)>;

struct ServiceDefinition {
    std::string name;
    std::string program;
    std::vector<std::string> arguments;
};

class ServiceManager {
  public:
    // folder "": ORVO_SERVICES_DIR when set, else the configuration folder's "services/".
    explicit ServiceManager(std::string folder = "");

    uint32_t create(const ServiceDefinition& service);
    uint32_t start(const std::string& name);
    // The state of an existing service (error 0), or nullopt with the error.
    std::optional<ServiceState> query(const std::string& name, uint32_t* error = nullptr);
    // Asks the process to end (SIGTERM to its process group) and waits up to wait for it. 0 when it has
    // ended, ERROR_SERVICE_NOT_ACTIVE when it was not running, ERROR_SERVICE_REQUEST_TIMEOUT otherwise.
    uint32_t stop(const std::string& name, std::chrono::milliseconds wait);
    // Deletes a service whose process is not running (ERROR_SERVICE_ALREADY_RUNNING otherwise).
    uint32_t remove(const std::string& name);
    std::vector<std::string> list();
    // The output of the service's last run (its standard output and error, from its start on).
    std::string log_file(const std::string& name) const;
    // The output of the last run that failed, kept from the next start (which begins a new log) until a run
    // reaches "running"; removing the service keeps it too.
    std::string failed_log_file(const std::string& name) const;
    // How the last run ended by itself: its final report's service exit code, or kEndedWithoutReport when it
    // reported no stop; nullopt when it never ran or was stopped on request (and while it runs, the code of
    // nothing yet: callers ask once the service is stopped).
    std::optional<uint32_t> last_exit(const std::string& name);
    // How the service's last run ended, when this or another manager started it and saw it end (nullopt while
    // it runs, when it never ran, or when it was stopped on request).
    std::optional<ProcessEnd> last_end(const std::string& name);
    // Every process this manager starts is waited for by a thread of its own, which reaps it the moment it
    // ends (no zombie is left), records how it ended and then calls the handler.
    void set_end_handler(ServiceEndHandler handler);

    const std::string& folder() const { return folder_; }
    // Names the manager accepts: 1 to kMaxServiceName bytes without '/', '\' or control characters.
    static bool valid_name(const std::string& name);

  private:
    struct Record;
    std::optional<Record> load(const std::string& name);
    bool save(const Record& record);
    bool alive(const Record& record);
    std::string file_of(const std::string& name, const char* suffix) const;
    std::optional<uint32_t> last_exit_locked(const std::string& name) const;

    std::string folder_;
    std::mutex mutex_;  // guards the folder's files within this process, and end_handler_
    std::shared_ptr<const ServiceEndHandler> end_handler_;
};

// In a service's process: the name it runs under (nullopt when it was not started as a service), and the
// report that it now runs.
std::optional<std::string> current_service_name();
void report_service_running();

}  // namespace orvo::platform
