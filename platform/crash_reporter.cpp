// The crash handler and its record (see crash_reporter.h).
#include "platform/crash_reporter.h"

#include <cxxabi.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/dynamic_library.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVO_CRASH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVO_CRASH_SANITIZED 1
#endif
#endif

namespace orvo::platform {

namespace {

constexpr int kMaxFrames = 64;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};
// How long the handler waits for the child that reads the symbols.
constexpr int kSymbolsWaitMs = 5000;

// What the handler needs, fixed before any crash: it neither allocates nor formats with the C library.
struct CrashSettings {
    char records_dir[1024] = {};
    char record_path[1200] = {};
    char version[64] = {};
    char started[32] = {};
    std::atomic<int> entered{0};
};
CrashSettings g_crash;
alignas(64) char g_crash_stack[128 * 1024];

void put(int fd, const char* text) {
    if (fd < 0) return;
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(fd, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

void put_both(int a, int b, const char* text) {
    put(a, text);
    put(b, text);
}

// The number in decimal, or in hexadecimal with "0x" (no allocation).
const char* number_text(char (&buffer)[32], uint64_t value, bool hex) {
    char* end = buffer + sizeof buffer - 1;
    *end = '\0';
    char* p = end;
    const unsigned base = hex ? 16 : 10;
    do {
        *--p = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    if (hex) {
        *--p = 'x';
        *--p = '0';
    }
    return p;
}

// Makes the records folder and its missing parents (mode 0700).
void make_folders(const char* path) {
    char partial[sizeof g_crash.records_dir];
    const size_t length = std::strlen(path);
    for (size_t i = 1; i <= length; ++i) {
        if (path[i] != '/' && path[i] != '\0') continue;
        std::memcpy(partial, path, i);
        partial[i] = '\0';
        ::mkdir(partial, 0700);
    }
}

void copy_file(const char* path, int out) {
    const int in = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (::write(out, buffer, static_cast<size_t>(n)) != n) break;
    }
    ::close(in);
}

// libdw's functions, found at the crash (the program does not load elfutils otherwise).
struct Dw {
    decltype(&dwfl_begin) begin = nullptr;
    decltype(&dwfl_linux_proc_report) proc_report = nullptr;
    decltype(&dwfl_report_end) report_end = nullptr;
    decltype(&dwfl_addrmodule) addrmodule = nullptr;
    decltype(&dwfl_module_addrname) addrname = nullptr;
    decltype(&dwfl_module_getsrc) getsrc = nullptr;
    decltype(&dwfl_lineinfo) lineinfo = nullptr;
    decltype(&dwfl_module_info) module_info = nullptr;
    decltype(&dwfl_linux_proc_find_elf) find_elf = nullptr;
    decltype(&dwfl_standard_find_debuginfo) find_debuginfo = nullptr;
    decltype(&dwfl_module_nextcu) nextcu = nullptr;
    decltype(&dwarf_haspc) haspc = nullptr;
    decltype(&dwarf_getsrc_die) getsrc_die = nullptr;
    decltype(&dwarf_linesrc) linesrc = nullptr;
    decltype(&dwarf_lineno) lineno = nullptr;
};

// The source file and line of pc: through the module's address table, else (clang writes no
// .debug_aranges, which libdw's look-up needs) through the compile unit whose ranges hold it.
const char* source_of(const Dw& dw, Dwfl_Module* module, Dwarf_Addr pc, int* line_number) {
    if (Dwfl_Line* line = dw.getsrc(module, pc))
        if (const char* file = dw.lineinfo(line, nullptr, line_number, nullptr, nullptr, nullptr))
            return file;
    Dwarf_Addr bias = 0;
    for (Dwarf_Die* cu = dw.nextcu(module, nullptr, &bias); cu; cu = dw.nextcu(module, cu, &bias)) {
        if (dw.haspc(cu, pc - bias) <= 0) continue;
        Dwarf_Line* line = dw.getsrc_die(cu, pc - bias);
        if (!line || dw.lineno(line, line_number) != 0) return nullptr;
        return dw.linesrc(line, nullptr, nullptr);
    }
    return nullptr;
}

// Runs in the child the handler forks: one line a frame, "#<n> <address> <function> at <file>:<line>
// (<module>)", to both descriptors; the raw frames when libdw cannot be used.
void write_symbolised(void* const* frames, int count, int out1, int out2) {
    DynamicLibrary lib("libdw.so.1");
    Dw dw;
    const bool bound =
        lib.bind(dw.begin, "dwfl_begin") && lib.bind(dw.proc_report, "dwfl_linux_proc_report") &&
        lib.bind(dw.report_end, "dwfl_report_end") && lib.bind(dw.addrmodule, "dwfl_addrmodule") &&
        lib.bind(dw.addrname, "dwfl_module_addrname") && lib.bind(dw.getsrc, "dwfl_module_getsrc") &&
        lib.bind(dw.lineinfo, "dwfl_lineinfo") && lib.bind(dw.module_info, "dwfl_module_info") &&
        lib.bind(dw.find_elf, "dwfl_linux_proc_find_elf") &&
        lib.bind(dw.find_debuginfo, "dwfl_standard_find_debuginfo") &&
        lib.bind(dw.nextcu, "dwfl_module_nextcu") && lib.bind(dw.haspc, "dwarf_haspc") &&
        lib.bind(dw.getsrc_die, "dwarf_getsrc_die") && lib.bind(dw.linesrc, "dwarf_linesrc") &&
        lib.bind(dw.lineno, "dwarf_lineno");
    Dwfl* dwfl = nullptr;
    static char* debuginfo_path = nullptr;
    static Dwfl_Callbacks callbacks{};
    if (bound) {
        callbacks.find_elf = dw.find_elf;
        callbacks.find_debuginfo = dw.find_debuginfo;
        callbacks.debuginfo_path = &debuginfo_path;
        dwfl = dw.begin(&callbacks);
        if (dwfl && (dw.proc_report(dwfl, ::getpid()) != 0 || dw.report_end(dwfl, nullptr, nullptr) != 0))
            dwfl = nullptr;
    }
    if (!dwfl) {
        put_both(out1, out2, "  (no symbols: libdw cannot be used; raw frames follow)\n");
        ::backtrace_symbols_fd(frames, count, out1);
        if (out2 >= 0) ::backtrace_symbols_fd(frames, count, out2);
        return;
    }
    for (int i = 0; i < count; ++i) {
        const auto address = reinterpret_cast<Dwarf_Addr>(frames[i]);
        // A return address points after its call: the call's own line is one byte before.
        const Dwarf_Addr pc = i > 0 ? address - 1 : address;
        Dwfl_Module* module = dw.addrmodule(dwfl, pc);
        const char* symbol = module ? dw.addrname(module, pc) : nullptr;
        char* demangled = symbol ? abi::__cxa_demangle(symbol, nullptr, nullptr, nullptr) : nullptr;
        int line_number = 0;
        const char* file = module ? source_of(dw, module, pc, &line_number) : nullptr;
        const char* module_name =
            module ? dw.module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)
                   : nullptr;
        char text[2048];
        int n = std::snprintf(text, sizeof text, "  #%-2d 0x%016llx %s", i,
                              static_cast<unsigned long long>(address),
                              demangled ? demangled
                              : symbol  ? symbol
                                        : "??");
        if (file && n > 0 && static_cast<size_t>(n) < sizeof text)
            n +=
                std::snprintf(text + n, sizeof text - static_cast<size_t>(n), " at %s:%d", file, line_number);
        if (module_name && n > 0 && static_cast<size_t>(n) < sizeof text)
            std::snprintf(text + n, sizeof text - static_cast<size_t>(n), " (%s)", module_name);
        std::free(demangled);
        put_both(out1, out2, text);
        put_both(out1, out2, "\n");
    }
}

// What the child that reads the symbols writes, handed to it across its change of stack.
struct SymbolsJob {
    void* const* frames = nullptr;
    int count = 0;
    int record = -1;
};
SymbolsJob g_symbols_job;
constexpr size_t kSymbolsStack = 8 << 20;

void run_symbols_job() {
    write_symbolised(g_symbols_job.frames, g_symbols_job.count, 2, g_symbols_job.record);
}

// Waits for the child up to kSymbolsWaitMs, then ends it.
void wait_for(pid_t child) {
    for (int waited = 0; waited < kSymbolsWaitMs; waited += 10) {
        int status = 0;
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child || (done < 0 && errno != EINTR)) return;
        const timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
}

void on_crash(int sig, siginfo_t* info, void*) {
    if (g_crash.entered.exchange(1) != 0) {  // a second crash, in here or on another thread: end now
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        return;
    }
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    make_folders(g_crash.records_dir);
    const int record = ::open(g_crash.record_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const char* name = ::sigabbrev_np(sig);
    const char* description = ::sigdescr_np(sig);
    char number[32];
    put(record, "orvo ");
    put(record, g_crash.version);
    put(record, " crash record\nstarted: ");
    put(record, g_crash.started);
    put(record, "\npid: ");
    put(record, number_text(number, static_cast<uint64_t>(::getpid()), false));
    put(record, "\n");
    put_both(2, record, "crash: signal ");
    put_both(2, record, number_text(number, static_cast<uint64_t>(sig), false));
    put_both(2, record, " (SIG");
    put_both(2, record, name ? name : "?");
    put_both(2, record, ", ");
    put_both(2, record, description ? description : "?");
    // A signal another process sent (kill, sigqueue, tgkill) carries the sender, not a faulting address.
    const bool sent = info && info->si_code <= 0 && info->si_pid != ::getpid();
    if (info && info->si_code <= 0 && !sent) {
        put_both(2, record, "), raised by the program itself");  // abort(), raise()
    } else if (sent) {
        put_both(2, record, "), sent by process ");
        put_both(2, record, number_text(number, static_cast<uint64_t>(info->si_pid), false));
    } else {
        put_both(2, record, "), fault address ");
        put_both(2, record,
                 number_text(number, reinterpret_cast<uint64_t>(info ? info->si_addr : nullptr), true));
    }
    put_both(2, record, "\ncrash: backtrace (");
    put_both(2, record, number_text(number, static_cast<uint64_t>(count), false));
    put_both(2, record, " frames):\n");
    const pid_t child = ::fork();
    if (child == 0) {
        // The handler runs on its small signal stack; reading the symbols wants far more: the child moves to
        // a stack of its own.
        g_symbols_job = {frames, count, record};
        void* stack =
            ::mmap(nullptr, kSymbolsStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ucontext_t here{}, there{};
        if (stack != MAP_FAILED && ::getcontext(&there) == 0) {
            there.uc_stack.ss_sp = stack;
            there.uc_stack.ss_size = kSymbolsStack;
            there.uc_link = &here;
            ::makecontext(&there, run_symbols_job, 0);
            ::swapcontext(&here, &there);
        } else {
            run_symbols_job();
        }
        ::_exit(0);
    }
    if (child > 0) {
        wait_for(child);
    } else {
        ::backtrace_symbols_fd(frames, count, 2);
        if (record >= 0) ::backtrace_symbols_fd(frames, count, record);
    }
    if (record >= 0) {
        put(record, "memory map:\n");
        copy_file("/proc/self/maps", record);
        ::fsync(record);
        ::close(record);
    }
    put(2, "orvo: crashed with signal SIG");
    put(2, name ? name : "?");
    put(2, " (");
    put(2, description ? description : "?");
    put(2, ")");
    if (sent) {
        put(2, " sent by process ");
        put(2, number_text(number, static_cast<uint64_t>(info->si_pid), false));
    }
    if (record >= 0) {
        put(2, "; its record is ");
        put(2, g_crash.record_path);
    }
    put(2, "\n");
    // The handler was reset on entry (SA_RESETHAND): the signal ends the process once the handler returns.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void copy_text(char* to, size_t size, const std::string& text) {
    std::snprintf(to, size, "%s", text.c_str());
}

}  // namespace

bool MiniDmpSender::available() {
#ifdef ORVO_CRASH_SANITIZED
    return false;
#else
    return true;
#endif
}

MiniDmpSender::MiniDmpSender(std::string database, std::string application, std::string version,
                             uint32_t flags, std::string records_dir)
    : flags_(flags) {
    (void)database;
    (void)application;
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char started[32];
    std::strftime(started, sizeof started, "%Y%m%d-%H%M%S", &utc);
    while (!records_dir.empty() && records_dir.back() == '/') records_dir.pop_back();
    record_path_ = records_dir + "/crash-" + started + "-" + std::to_string(::getpid()) + ".txt";
    // Under a sanitizer its own handlers stay.
    if (!available() || records_dir.size() >= sizeof g_crash.records_dir ||
        record_path_.size() >= sizeof g_crash.record_path)
        return;
    copy_text(g_crash.records_dir, sizeof g_crash.records_dir, records_dir);
    copy_text(g_crash.record_path, sizeof g_crash.record_path, record_path_);
    copy_text(g_crash.version, sizeof g_crash.version, version);
    std::strftime(g_crash.started, sizeof g_crash.started, "%Y-%m-%d %H:%M:%S UTC", &utc);
    // backtrace loads its unwinder on first use: done here, not in the handler.
    void* warm[2];
    ::backtrace(warm, 2);
    stack_t stack{};
    stack.ss_sp = g_crash_stack;
    stack.ss_size = sizeof g_crash_stack;
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = on_crash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int sig : kSignals) ::sigaction(sig, &action, nullptr);
    installed_ = true;
}

}  // namespace orvo::platform
