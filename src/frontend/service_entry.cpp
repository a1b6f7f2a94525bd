// The process entry and the service entry: ServiceMain and the control handler over the platform's
// service control manager stand-in. The status record and the "main has returned" flag are guarded by
// service_mutex; reports are sent outside it.
#include "frontend/service_entry.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "common/helpers.h"
#include "common/log.h"
#include "frontend/cmdline.h"
#include "mount/mount_seam.h"
#include "platform/services/scm.h"

namespace orvo {

namespace {

// Runs the program as a service or as an ordinary command, with the same _main behind both.
// process_main tries the service dispatcher first; service_main then derives the command line from
// the service name, runs _main and reports its result, while the control handler can request the
// unmount and wait for main_done. One shared ServiceRun record connects them. The options are read
// when a service starts and the stop wait when a stop arrives, so a later change to either misses
// that run.
constexpr const char* kProductService = "Corvimount";
constexpr const char* kDrivePrefix = "Corvimount (";

struct ServiceRun {
    std::mutex mutex;  // guards status, handle, main_done, result and stop_wait
    std::condition_variable cv;
    platform::ServiceStatus status;
    uint64_t handle = 0;
    bool main_done = false;
    int result = 0;
    std::chrono::milliseconds stop_wait{30000};
    MainOptions main_options;
};

ServiceRun& run() {
    static ServiceRun r;
    return r;
}

// A nonzero result goes into service_exit_code beside ERROR_SERVICE_SPECIFIC_ERROR: 3 is reported
// as 3, and -1 as 4294967295. This takes the mutex itself, so a caller must not hold it, as
// std::mutex is not recursive.
void report(uint32_t state, int result = 0) {
    platform::ServiceStatus status;
    uint64_t handle;
    {
        std::lock_guard lock(run().mutex);
        run().status.current_state = state;
        run().status.win32_exit_code = result == 0 ? 0 : platform::ERROR_SERVICE_SPECIFIC_ERROR;
        run().status.service_exit_code = static_cast<uint32_t>(result);
        status = run().status;
        handle = run().handle;
    }
    platform::set_service_status(handle, status);
}

void service_control_handler(uint32_t control) {
    // Other controls change nothing and are answered with the status last recorded.
    if (control != platform::SERVICE_CONTROL_STOP && control != platform::SERVICE_CONTROL_SHUTDOWN) {
        platform::ServiceStatus status;
        uint64_t handle;
        {
            std::lock_guard lock(run().mutex);
            status = run().status;
            handle = run().handle;
        }
        platform::set_service_status(handle, status);
        return;
    }
    report(platform::SERVICE_STOP_PENDING);
    request_unmount();
    std::unique_lock lock(run().mutex);
    // The wait releases the mutex, which lets service_main set main_done; if that is already set,
    // the wait ends at once. When main ends in time the handler sends no stopped report, because
    // service_main does.
    bool ended = run().cv.wait_for(lock, run().stop_wait, [] { return run().main_done; });
    lock.unlock();
    if (!ended) {
        LOG_INFO_(ERROR) << "The drive did not unmount in time; the service stops without it";
        report(platform::SERVICE_STOPPED, 1);
    }
}

void service_main(const std::vector<std::u16string>& args) {
    {
        std::lock_guard lock(run().mutex);
        run().status = platform::ServiceStatus{};
        run().status.current_state = platform::SERVICE_START_PENDING;
        run().main_done = false;
    }
    const std::string name = args.empty() ? std::string() : utf16_to_utf8(args[0]);
    uint64_t handle = platform::register_service_ctrl_handler(name, service_control_handler);
    // Without a handle no status can be reported, so main is not run either.
    if (!handle) return;
    {
        std::lock_guard lock(run().mutex);
        run().handle = handle;
    }
    auto arguments = service_arguments(name);
    if (!arguments) {
        std::fprintf(stderr, "orvo: \"%s\" is not a service name this program serves\n", name.c_str());
        {
            std::lock_guard lock(run().mutex);
            run().result = 87;
        }
        report(platform::SERVICE_STOPPED, 87);
        return;
    }
    MainOptions options;
    {
        std::lock_guard lock(run().mutex);
        options = run().main_options;
    }
    // The web UI runs as soon as it serves; a drive's service runs once the drive is mounted and its root
    // listed (until then it is starting, and a drive that fails never ran).
    if ((*arguments)[1] == "--config")
        report(platform::SERVICE_RUNNING);
    else
        options.on_mounted = [] { report(platform::SERVICE_RUNNING); };
    std::vector<char*> argv;
    // The pointers lead into the strings of arguments, which must stay alive and unresized until
    // _main returns. The closing null is not counted in argc.
    for (auto& a : *arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    int result = _main(static_cast<int>(arguments->size()), argv.data(), options);
    {
        std::lock_guard lock(run().mutex);
        run().main_done = true;
        run().result = result;
    }
    run().cv.notify_all();
    report(platform::SERVICE_STOPPED, result);
}

}  // namespace

std::optional<std::vector<std::string>> service_arguments(const std::string& service_name) {
    if (service_name == kProductService) return std::vector<std::string>{"orvo.exe", "--config"};
    const std::string prefix = kDrivePrefix;
    // At least one character has to stand between the brackets: "Corvimount ()" has 13 characters
    // and the prefix 12, so 13 <= 12 + 1 refuses it. "Corvimount (photos)" has 19 and yields
    // photos.
    if (service_name.size() <= prefix.size() + 1 || !starts_with(service_name, prefix) ||
        service_name.back() != ')')
        return std::nullopt;
    return std::vector<std::string>{
        "orvo.exe", "--mount", service_name.substr(prefix.size(), service_name.size() - prefix.size() - 1)};
}

void set_service_main_options(const MainOptions& options) {
    std::lock_guard lock(run().mutex);
    run().main_options = options;
}

void set_service_stop_wait(std::chrono::milliseconds wait) {
    std::lock_guard lock(run().mutex);
    run().stop_wait = wait;
}

int process_main(int argc, char** argv) {
    if (platform::start_service_ctrl_dispatcher(kProductService, service_main)) {
        std::printf("running as a service\n");
        std::lock_guard lock(run().mutex);
        // A nonzero result of any value becomes exit code 1; the value itself goes out with the
        // status report.
        return run().result == 0 ? 0 : 1;
    }
    // The dispatcher did not take over, so this is an ordinary run, without the options given to
    // set_service_main_options.
    return _main(argc, argv);
}

}  // namespace orvo
