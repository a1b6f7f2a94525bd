// The service control manager's side that a service process talks to, as a Linux stand-in: the dispatcher
// that runs the service's main function, the control handler registration, and the status reports.
//
// A process is a service when ORVO_SERVICE_NAME is set (ServiceManager of scm_services.h starts it so, and so
// does ServiceProcess below). The dispatcher then runs the service main on a thread of its own with the
// service name as its first argument, turns SIGTERM and SIGINT into SERVICE_CONTROL_STOP for the registered
// handler, and returns true once the service reported SERVICE_STOPPED and its main function returned. Every
// status report is recorded (reported_states) and, when ORVO_SCM_STATUS_FILE is set, appended to that file as
// one line "<state> <win32 exit code> <service exit code>"; a report of SERVICE_RUNNING also tells the
// ServiceManager that the service runs (report_service_running).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvo::platform {

constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;
constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
constexpr uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr const char* kScmStatusFileVariable = "ORVO_SCM_STATUS_FILE";

struct ServiceStatus {
    uint32_t service_type = 0x30;
    uint32_t current_state = SERVICE_STOPPED;
    uint32_t controls_accepted = 5;
    uint32_t win32_exit_code = 0;
    uint32_t service_exit_code = 0;
    uint32_t checkpoint = 0;
    uint32_t wait_hint = 0;
};

using ServiceMainFunction = std::function<void(const std::vector<std::u16string>& args)>;
using ControlHandler = std::function<void(uint32_t control)>;

// False at once when the process is not a service; otherwise runs it (see above) and returns true.
bool start_service_ctrl_dispatcher(const std::string& table_name, const ServiceMainFunction& service_main);
// A handle (non-zero) for the service's status reports; 0 when no dispatcher runs a service of that name.
uint64_t register_service_ctrl_handler(const std::string& name, ControlHandler handler);
bool set_service_status(uint64_t handle, const ServiceStatus& status);
// What the control manager asks of the running service (a stop request arrives this way too).
void send_service_control(uint32_t control);
std::vector<ServiceStatus> reported_statuses();
void clear_reported_statuses();

// A service process started the way the control manager starts one: the program with its arguments and
// ORVO_SERVICE_NAME, its reports going to a status file. stop() asks it to stop (SIGTERM) and waits.
class ServiceProcess {
  public:
    ServiceProcess(std::string program, std::vector<std::string> arguments, std::string service_name,
                   std::string status_file, std::vector<std::string> environment = {});
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    bool start();
    // Sends the stop request and waits up to wait for the process to end; its exit status, or -1.
    int stop(std::chrono::milliseconds wait);
    // Waits up to wait for the process to end by itself; its exit status, or -1 while it still runs.
    int wait(std::chrono::milliseconds wait);
    // The states it reported so far, in order.
    std::vector<uint32_t> states() const;
    pid_t pid() const { return pid_; }

  private:
    std::string program_;
    std::vector<std::string> arguments_;
    std::string service_name_;
    std::string status_file_;
    std::vector<std::string> environment_;
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace orvo::platform
