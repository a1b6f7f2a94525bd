// The service control manager stand-in: dispatcher, control handler, status reports, and service processes
// started for tests and tools. state_mutex guards everything of the dispatcher state below; handlers and
// the service main run without it.
#include "platform/services/scm.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/services/scm_services.h"
#include "platform/signal_reader.h"

// Holds both ends of a service's life: the dispatcher inside the service process, and
// ServiceProcess in the parent that starts it. The dispatcher stores the service name first,
// because registering a handler is checked against it, and status reports need the handle that
// registration returns. A signal travels through send_service_control to the handler, and a
// SERVICE_STOPPED report releases the dispatcher's last wait. The parent sees those reports only
// through the status file, whose name it passes in the child's environment.
extern char** environ;

namespace orvo::platform {

namespace {

struct DispatcherState {
    std::mutex mutex;  // guards every field
    std::condition_variable cv;
    std::string service_name;
    ControlHandler handler;
    std::vector<ServiceStatus> reports;
    bool stopped = false;
};

DispatcherState& state() {
    static DispatcherState s;
    return s;
}

// Turns each char into one code unit without decoding, which is exact for ASCII names.
std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

bool start_service_ctrl_dispatcher(const std::string& table_name, const ServiceMainFunction& service_main) {
    const char* name = std::getenv(kServiceNameVariable);
    if (!name || !*name) return false;
    (void)table_name;  // one service per process: the one the manager named
    {
        std::lock_guard lock(state().mutex);
        state().service_name = name;
        // Cleared before the service main starts, so that a stop reported in an earlier run does
        // not end this run's wait.
        state().stopped = false;
    }
    // SIGTERM (the manager's stop) and SIGINT ask the service to stop, each time one arrives.
    read_signals({SIGTERM, SIGINT}, [](int) { send_service_control(SERVICE_CONTROL_STOP); });
    // service_main is captured by reference, which holds because the join below comes before this
    // function returns.
    std::thread main_thread([&service_main, service = std::string(name)] { service_main({widen(service)}); });
    main_thread.join();
    // The service main has returned: wait for its final report (it may come from the control handler).
    std::unique_lock lock(state().mutex);
    // The condition is tested before sleeping, so a stop reported before this point is not missed.
    // After 30 s without one the dispatcher returns anyway.
    state().cv.wait_for(lock, std::chrono::seconds(30), [] { return state().stopped; });
    return true;
}

uint64_t register_service_ctrl_handler(const std::string& name, ControlHandler handler) {
    std::lock_guard lock(state().mutex);
    // The name is empty until the dispatcher has run, so registering earlier gives 0, which
    // set_service_status then refuses.
    if (state().service_name.empty() || name != state().service_name) return 0;
    state().handler = std::move(handler);
    return 1;
}

bool set_service_status(uint64_t handle, const ServiceStatus& status) {
    if (handle == 0) return false;
    {
        std::lock_guard lock(state().mutex);
        state().reports.push_back(status);
        if (status.current_state == SERVICE_STOPPED) state().stopped = true;
    }
    state().cv.notify_all();
    // The file is opened and flushed for each report, so another process can follow it during the
    // run. A plain running report adds the line "4 0 0".
    if (const char* file = std::getenv(kScmStatusFileVariable); file && *file) {
        std::ofstream out(file, std::ios::app);
        out << status.current_state << " " << status.win32_exit_code << " " << status.service_exit_code
            << std::endl;
    }
    // Comes after the file is written, so the running line is there before the manager is told.
    if (status.current_state == SERVICE_RUNNING) report_service_running();
    return true;
}

void send_service_control(uint32_t control) {
    ControlHandler handler;
    {
        std::lock_guard lock(state().mutex);
        // The handler is copied under the lock and called without it: a handler that reports a
        // status takes the same mutex, which is not recursive, and would deadlock. A control that
        // arrives before a handler is registered has no effect.
        handler = state().handler;
    }
    if (handler) handler(control);
}

std::vector<ServiceStatus> reported_statuses() {
    std::lock_guard lock(state().mutex);
    return state().reports;
}

void clear_reported_statuses() {
    std::lock_guard lock(state().mutex);
    state().reports.clear();
}

// ---- ServiceProcess

ServiceProcess::ServiceProcess(std::string program, std::vector<std::string> arguments,
                               std::string service_name, std::string status_file,
                               std::vector<std::string> environment)
    : program_(std::move(program)),
      arguments_(std::move(arguments)),
      service_name_(std::move(service_name)),
      status_file_(std::move(status_file)),
      environment_(std::move(environment)) {}

ServiceProcess::~ServiceProcess() {
    // A negative status_ means the child has not been reaped. It gets 5 s to end on request; after
    // that it is killed and waited for, so that no zombie stays behind.
    if (pid_ > 0 && status_ < 0) stop(std::chrono::milliseconds(5000));
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool ServiceProcess::start() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kServiceNameVariable) + "=" + service_name_);
    env.push_back(std::string(kScmStatusFileVariable) + "=" + status_file_);
    for (const auto& e : environment_) env.push_back(e);
    std::vector<char*> envp;
    // The pointers are taken only once env is complete, since a later push_back could move the
    // strings.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{program_};
    args.insert(args.end(), arguments_.begin(), arguments_.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return ::posix_spawn(&pid_, program_.c_str(), nullptr, nullptr, argv.data(), envp.data()) == 0;
}

int ServiceProcess::wait(std::chrono::milliseconds wait) {
    // waitpid yields a child's status only once, so the kept value answers later calls. A process
    // that was never started gives -1.
    if (status_ >= 0 || pid_ <= 0) return status_;
    auto end = std::chrono::steady_clock::now() + wait;
    // The check comes before the time test, so even a wait of zero looks once.
    do {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // An exit with 3 gives 3, and a death by SIGTERM gives 128 + 15 = 143. Neither is
            // negative, so -1 stays free for "not ended".
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return -1;
}

int ServiceProcess::stop(std::chrono::milliseconds wait_time) {
    // No signal is sent after reaping, because the pid may by then belong to another process.
    if (pid_ > 0 && status_ < 0) ::kill(pid_, SIGTERM);
    return wait(wait_time);
}

std::vector<uint32_t> ServiceProcess::states() const {
    std::vector<uint32_t> out;
    std::ifstream in(status_file_);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        uint32_t state = 0;
        // Only the first number of a line is the state, so "1 0 0" adds 1. A missing file gives an
        // empty list.
        if (words >> state) out.push_back(state);
    }
    return out;
}

}  // namespace orvo::platform
