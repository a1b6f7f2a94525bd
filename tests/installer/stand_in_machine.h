// A stand-in Windows machine in a scratch folder for the installer's tests: its drives (C:\Windows with
// system32, drivers and SysWOW64, C:\ProgramData), its registry file, a program folder with orvoinstall,
// the shell-extension modules and a driver package cabinet made with gcab, and runs of orvoinstall (and
// orvo) as child processes. The test process reads the same registry file and drives.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/driver/system_files.h"
#include "platform/module_image.h"
#include "platform/mountpoints.h"
#include "platform/registry.h"
#include "support/scratch_dir.h"

extern char** environ;

namespace orvo::test {

namespace fs = std::filesystem;

// The text of a module image (platform/module_image.h).
inline std::string module_text(const std::string& version,
                               const std::map<std::string, std::string>& exports = {},
                               const std::string& clsid = "") {
    std::string text = "FileVersion=" + version + "\n";
    for (auto& [name, hr] : exports) text += name + "=" + hr + "\n";
    if (!clsid.empty()) text += "CLSID=" + clsid + "\n";
    return text;
}

// What goes into a driver package: file name inside the cabinet -> contents.
using Package = std::map<std::string, std::string>;

inline Package driver_package(const std::string& version, const std::string& notifier_dll_install = "0") {
    const std::string dll = module_text(version, {{"DllInstall", "0"}});
    return {{"elevtmsg.dll", "messages\n"},
            {"x64/kvfs6.sys", module_text(version)},
            {"x64/zozoZovOze6.dll", dll},
            {"x64/devaZodOre6.dll", module_text(version, {{"DllInstall", notifier_dll_install}})},
            {"i386/zozoZovOze6.dll", dll},
            {"i386/devaZodOre6.dll", dll}};
}

class StandInMachine {
  public:
    StandInMachine() {
        root_ = make_scratch_dir("orvo-machine");
        drives_ = root_ + "/drives";
        program_ = root_ + "/program";
        for (const char* dir : {"/C/Windows/system32/drivers", "/C/Windows/system32/config",
                                "/C/Windows/SysWOW64", "/C/ProgramData"})
            fs::create_directories(drives_ + dir);
        fs::create_directories(program_);
        fs::create_directories(root_ + "/tmp");
        platform::set_drives_root(drives_);
        platform::reg_use_file(registry_file());
        fs::copy_file(std::string(ORVO_BINARY_DIR) + "/orvoinstall", program_ + "/orvoinstall");
        write(program_ + "/CorvimountOverlays_x64.2.dll",
              module_text("2.0.0.0", {{"DllRegisterServer", "0"}}, "{00000000-0000-0000-0000-0000000000A1}"));
        write(program_ + "/CorvimountContextMenus_x64.dll",
              module_text("2.0.0.0", {{"DllRegisterServer", "0"}}, "{00000000-0000-0000-0000-0000000000A2}"));
        write(program_ + "/CorvimountShellIcons.2.dll", module_text("2.0.0.0"));
    }
    ~StandInMachine() {
        platform::reg_use_file("");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    StandInMachine(const StandInMachine&) = delete;
    StandInMachine& operator=(const StandInMachine&) = delete;

    std::string registry_file() const { return drives_ + "/C/Windows/system32/config/registry.json"; }
    // The Linux path of a path on drive C: ("Windows/system32/x.dll").
    std::string c(const std::string& relative) const { return drives_ + "/C/" + relative; }
    const std::string& program() const { return program_; }
    const std::string& root() const { return root_; }

    static void write(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Makes "kvfs.cab" in the program folder from the package, with gcab; renames[i] replaces a name inside
    // the finished cabinet by another of the same length (gcab itself refuses unsafe names).
    void make_cabinet(const Package& package, const std::map<std::string, std::string>& renames = {}) {
        const std::string staging = root_ + "/staging";
        fs::remove_all(staging);
        std::string names;
        for (auto& [name, text] : package) {
            write(staging + "/" + name, text);
            names += " '" + name + "'";
        }
        const std::string cab = program_ + "/kvfs.cab";
        fs::remove(cab);
        const std::string command = "cd '" + staging + "' && gcab -c '" + cab + "'" + names + " >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        if (renames.empty()) return;
        std::string bytes = read(cab);
        for (auto& [from, to] : renames) {
            ASSERT_EQ(from.size(), to.size());
            const size_t at = bytes.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            bytes.replace(at, from.size(), to);
        }
        write(cab, bytes);
    }

    struct Run {
        int exit_code = -1;
        std::string errors;
    };
    // Runs a program of the program folder as a child with the machine's environment.
    Run run(const std::string& program, const std::vector<std::string>& arguments = {},
            bool elevated = true) {
        return wait(spawn(program, arguments, elevated));
    }
    // Starts it without waiting: its process id (0 when it could not start).
    pid_t spawn(const std::string& program, const std::vector<std::string>& arguments = {},
                bool elevated = true) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string_view v(*e);
            if (v.starts_with("ORVO_ELEVATED=") || v.starts_with("ORVO_DRIVES_ROOT=") ||
                v.starts_with("ORVO_REGISTRY_FILE=") || v.starts_with("TMPDIR=") ||
                v.starts_with("ORVO_COMMON_APPDATA=") || v.starts_with("ASAN_OPTIONS="))
                continue;
            env.emplace_back(v);
        }
        env.push_back("ORVO_DRIVES_ROOT=" + drives_);
        env.push_back("TMPDIR=" + (tmp_.empty() ? root_ + "/tmp" : tmp_));
        env.push_back("HOME=" + root_);
        env.push_back("XDG_DATA_HOME=" + root_ + "/home");
        env.push_back("ORVO_CONFIG_DIR=" + root_ + "/config");
        // The programs' own leaks at exit are not what these tests look at (libfuse keeps two strings of a
        // mount the daemon detached itself); the first ASAN_OPTIONS of an environment is the one that counts.
        env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
        if (!common_app_data_.empty()) env.push_back("ORVO_COMMON_APPDATA=" + common_app_data_);
        if (elevated) env.push_back("ORVO_ELEVATED=1");
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args{program_ + "/" + program};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string err = root_ + "/stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    // Waits for a started program to end.
    Run wait(pid_t pid) {
        Run r;
        int status = 0;
        if (pid > 0 && ::waitpid(pid, &status, 0) == pid)
            r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.errors = read(root_ + "/stderr.txt");
        return r;
    }
    Run install(bool elevated = true) { return run("orvoinstall", {}, elevated); }

    // The machine-wide application-data folder as the programs see it (a Windows path on C:).
    void set_common_app_data(const std::string& windows_path) { common_app_data_ = windows_path; }
    // The folder runs unpack the package in (TMPDIR); "" for the machine's own.
    void set_tmp(const std::string& folder) { tmp_ = folder; }

    // The lines of the module log that begin with the export's name.
    std::vector<std::string> module_calls(const std::string& export_name) const {
        std::vector<std::string> out;
        std::ifstream in(c("Windows/system32/config/module-calls.log"));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(export_name + " ", 0) == 0) out.push_back(line);
        return out;
    }

    // Every regular file under the root whose name is the given one.
    std::vector<std::string> find_files(const std::string& name) const {
        std::vector<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(root_))
            if (e.is_regular_file() && e.path().filename() == name) out.push_back(e.path().string());
        return out;
    }

  private:
    std::string root_, drives_, program_, common_app_data_, tmp_;
};

// Holds a file open with a shared lock: the stand-in of a loaded module (platform/host_files.h).
class FileInUse {
  public:
    explicit FileInUse(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_SH);
    }
    ~FileInUse() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileInUse(const FileInUse&) = delete;
    FileInUse& operator=(const FileInUse&) = delete;

  private:
    int fd_;
};

}  // namespace orvo::test
