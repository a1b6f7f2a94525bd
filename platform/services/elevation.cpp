// The shell's program start stand-in of elevation.h: the record of requests and posix_spawn.
#include "platform/services/elevation.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/module_image.h"
#include "platform/wide_text.h"
#include "platform/win_error.h"

// Records each start request and then runs the program as a child process, with elevation carried
// only by an environment variable. Both public starts append to the shared record under its mutex
// and release it before spawning, so a long wait does not block readers of the record. The
// elevated start also splits its parameter text, may run regsvr32 in-process, and waits for the
// exit status; the plain open returns at once.
extern char** environ;

namespace orvo::platform {

namespace {

std::mutex record_mutex;  // guards requests and refuse_elevation
std::vector<ShellExecuteRequest> requests;
bool refuse_elevation = false;

uint32_t spawn(const std::string& program, const std::vector<std::string>& arguments, bool elevated,
               pid_t* pid) {
    struct stat st {};
    // Checked up front so that a missing path or a folder is told apart from a file that
    // posix_spawn cannot run.
    if (::stat(program.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return win::ERROR_FILE_NOT_FOUND;
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change or go away before posix_spawn
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    // An inherited marker is dropped, otherwise a plain start from an elevated process would pass
    // its elevation on.
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with(std::string(kElevatedVariable) + "=")) env.emplace_back(*e);
    if (elevated) env.push_back(std::string(kElevatedVariable) + "=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    return ::posix_spawn(pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) == 0
               ? 0
               : win::ERROR_ACCESS_DENIED;
}

}  // namespace

std::vector<std::string> split_command_line(std::u16string_view text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (true) {
        while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
        if (i >= text.size()) break;
        std::u16string arg;
        // Quotes only switch this flag, so they may open in mid-argument: a"b c"d gives the single
        // argument ab cd, and "" gives an empty one.
        bool quoted = false;
        for (; i < text.size(); ++i) {
            const char16_t c = text[i];
            if (c == u'\\') {
                // Counts the whole run of backslashes. Before a quote each pair yields one: three
                // and a quote give \" as text, while two and a quote give one backslash and a
                // quote that toggles grouping. Elsewhere all are kept.
                size_t n = 0;
                while (i < text.size() && text[i] == u'\\') ++n, ++i;
                if (i < text.size() && text[i] == u'"') {
                    arg.append(n / 2, u'\\');
                    if (n % 2) {
                        arg += u'"';
                        continue;
                    }
                    --i;  // the quote is read next
                } else {
                    arg.append(n, u'\\');
                    --i;
                }
                continue;
            }
            if (c == u'"') {
                quoted = !quoted;
                continue;
            }
            if (!quoted && (c == u' ' || c == u'\t')) break;
            arg += c;
        }
        out.push_back(utf16_to_utf8(arg));
    }
    return out;
}

bool process_is_elevated() {
    const char* v = std::getenv(kElevatedVariable);
    return v && std::string_view(v) == "1";
}

uint32_t run_elevated_and_wait(const std::string& program, int* exit_code) {
    return run_elevated_and_wait(program, u"", exit_code);
}

uint32_t run_elevated_and_wait(const std::string& program, std::u16string_view parameters, int* exit_code) {
    const std::vector<std::string> arguments = split_command_line(parameters);
    {
        std::lock_guard lock(record_mutex);
        // Recorded before the refusal check, so a refused request still shows up in the record.
        requests.push_back({"runas", program, arguments});
        if (refuse_elevation) return ERROR_CANCELLED;
    }
    if (program.find('/') == std::string::npos && equal_ascii_ci(widen_ascii(program), u"regsvr32.exe")) {
        const int code = run_regsvr32(arguments);
        if (exit_code) *exit_code = code;
        return 0;
    }
    pid_t pid = 0;
    if (const uint32_t error = spawn(program, arguments, true, &pid)) return error;
    int status = 0;
    // A signal may interrupt the wait, in which case it starts again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit status and is reported as -1.
    if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return 0;
}

uint32_t shell_open(const std::string& program) {
    {
        std::lock_guard lock(record_mutex);
        requests.push_back({"open", program, {}});
    }
    pid_t pid = 0;
    return spawn(program, {}, false, &pid);
}

std::vector<ShellExecuteRequest> shell_execute_requests() {
    std::lock_guard lock(record_mutex);
    return requests;
}

void set_refuse_elevation(bool refuse) {
    std::lock_guard lock(record_mutex);
    refuse_elevation = refuse;
}

}  // namespace orvo::platform
