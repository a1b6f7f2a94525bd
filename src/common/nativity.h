// Nativity: the daemon's two channels to the desktop side.
//
// 1. The UI line channel. Every status report and question is one line "CORVIMOUNT_<KIND>:<arguments>" on
//    the output stream (standard output by default); the answer to a question is the next line of the input
//    stream (standard input by default). tell_ui() writes a line and handles three kinds itself: a new
//    refresh token is stored in the drive's entry of the drives file, a password question is answered from
//    that entry, and an OAuth failure runs the browser sign-in (through the runner set with
//    set_sign_in_runner, which the HTTP transport provides).
// 2. The messages to the shell companion over its loopback TCP connection: one compact JSON object
//    {"command":...,"value":...} followed by "\r\n" per message (send_to_shell and the named senders below).
//    The server that accepts the companion and answers its requests is defined with the drive core
//    (start_server / nativity_server); this file only declares it.
//
// Questions: ask() writes the question and reads its one-line answer while holding the ask lock, so two
// threads that ask at once never take each other's answers. A closed or failed input stream fails the
// question (nullopt) at once, for this and every later question; nothing spins.
//
// Locks, in the order they may be taken: ask_mutex_, then mutex (UI output and the drives-file handling of a
// line); ask_mutex_, then sign_in_mutex_ (the browser sign-in, which holds no other lock of the channel, so
// UI lines and shell messages go on while the user signs in). shell_mutex (the companion socket) is never
// held with another. Nothing that runs under mutex or shell_mutex sends a UI line or a shell message.
//
// Depends on src/common only: the backends in the common and connection layers use it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace orvo {

class FilesDB;

// Icon states carried by "setFileIcons".
enum ShellIconState : int {
    ICON_OFFLINE = 1,   // kept offline, or its upload has just finished
    ICON_NORMAL = 2,    // online only, or unknown to the database
    ICON_TRANSFER = 3,  // marked for download, being uploaded, or a folder being fetched for offline use
};

class Nativity {
  public:
    // The channel on the process's standard input and output. Constructing a channel makes the process
    // ignore SIGPIPE: a UI that has gone away must not end the daemon through a write to its pipe.
    Nativity(std::string mount_path, std::string drive_id, FilesDB* files_db, std::string drives_file);
    // The channel on the given streams (a test's pipes, or any UI connection). The streams are not owned and
    // must outlive the object.
    Nativity(std::string mount_path, std::string drive_id, FilesDB* files_db, std::string drives_file,
             FILE* input, FILE* output);
    Nativity(const Nativity&) = delete;
    Nativity& operator=(const Nativity&) = delete;
    ~Nativity();

    // ---- UI lines
    // Writes the line and handles it. Answers: the stored password for "CORVIMOUNT_AUTH_PASSWORD:<user>"
    // ("invalid" when the drive's entry has no password, "" when the drive is not listed or the drives file
    // cannot be read), the authorisation code for "CORVIMOUNT_CONNECT_OAUTHFAILURE", "" for every other line.
    // Never throws for a bad drives file: the problem is logged (without secrets) and the answer is "".
    std::string tell_ui(std::string message);
    // Writes the question and reads its answer, holding the ask lock across both. When tell_ui answers the
    // line itself with a non-empty text (a stored password), that text is the answer and nothing is read;
    // "CORVIMOUNT_CONNECT_OAUTHFAILURE" answers the sign-in's code and never reads. nullopt when the input
    // stream is closed or fails (the question failed).
    std::optional<std::string> ask(std::string question);
    // "CORVIMOUNT_PROMPT_PASSWORD:<text>" / "CORVIMOUNT_PROMPT:<text>" and their answer; "" when ui_disabled
    // is 1 (nothing is written then) or the question failed.
    std::string prompt_password(const std::string& text);
    std::string prompt(const std::string& text);
    // True once the input stream has closed or failed; every later question fails at once.
    bool input_closed() const { return input_closed_.load(); }

    // The browser sign-in run for "CORVIMOUNT_CONNECT_OAUTHFAILURE": takes the drive's "type", returns the
    // authorisation code ("" when none arrived). Runs with no lock of this object held; one at a time.
    using SignInRunner = std::function<std::string(const std::string& drive_type)>;
    void set_sign_in_runner(SignInRunner runner);

    // ---- shell companion
    // Sends {"command":command,"value":value} + "\r\n". 0 when sent or when ui_disabled is 1; -1 when no
    // companion is connected, the send failed, or the companion did not take the message within
    // shell_send_timeout_ms (it is then dropped: its connection is shut down and later sends return -1).
    // For "setFileIcons" the item notifier is told the path of the value's first member.
    int send_to_shell(const std::string& command, const nlohmann::json& value);
    // The Part's messages, each through send_to_shell.
    int send_file_icon(const std::string& path, int icon_state);                  // "setFileIcons"
    int send_file_id(const std::string& path, const std::string& id, int isdir);  // "setFileId"
    int send_upload_progress(int64_t up, int64_t up_total, int64_t down, int64_t down_total,
                             const std::string& drive_path);                           // "progressFileUpload"
    int send_processing(const std::string& drive_path, const std::string& operation);  // "progressProcessing"
    int send_items_remaining(int64_t items);            // "progressItemsRemaining"
    int send_processed(const std::string& drive_path);  // "progressProcessed"
    // The full local path of a drive path, as the messages the daemon sends on its own name it.
    std::string full_path(const std::string& drive_path) const { return mount_path + drive_path; }

    // Told the UTF-8 path of every "setFileIcons" message shorter than 260 bytes. By default it sends the
    // shell's item-updated notification (platform/desktop/shell_notify.h) for the path; tests may replace it.
    using ItemNotifier = std::function<void(const std::string& path)>;
    void set_item_notifier(ItemNotifier notifier);

    // The companion connection, for the server: attach_client publishes an accepted, authenticated-or-not
    // descriptor; detach_client forgets it (when still current) and closes it. The server thread owns the
    // descriptor's lifetime: senders that drop a stuck companion only shut it down.
    void attach_client(int fd);
    void detach_client(int fd);
    bool has_client() const;

    // The shell-integration server (defined with the drive core). It runs on a thread of this object until
    // the object goes: the destructor asks it to stop and waits for it, since it uses the channel.
    void start_server();
    int nativity_server();

    // ---- fields
    std::thread server_thread;
    std::atomic<bool> server_stop{false};
    std::mutex mutex;  // guards the UI output stream and the drives-file handling of a line
    std::string mount_path;
    bool server_started = false;       // guarded by mutex
    std::string shell_token;           // set by the server before it announces itself
    bool shell_authenticated = false;  // server thread only
    std::string drives_file;
    std::string drive_id;
    FilesDB* files_db = nullptr;     // not owned
    int listen_socket = -1;          // server thread only; -1: none
    mutable std::mutex shell_mutex;  // guards client_socket, item_notifier_ and every write to the companion
    int client_socket = -1;          // guarded by shell_mutex; -1: no companion
    std::atomic<int> shell_send_timeout_ms{2000};

  private:
    std::optional<std::string> read_answer_line();        // ask_mutex_ held
    void write_line(const std::string& line);             // mutex held
    std::string handle_line(const std::string& message);  // mutex held
    // The drive's own entry of the drives file; nullopt (a bad file logged with purpose) when there is none.
    std::optional<nlohmann::json> own_drive_entry(const char* purpose) const;

    FILE* input_;
    FILE* output_;
    std::mutex ask_mutex_;  // guards input_ and pairs each question with its answer
    std::atomic<bool> input_closed_{false};
    std::mutex sign_in_mutex_;  // guards sign_in_ and runs one sign-in at a time
    SignInRunner sign_in_;
    ItemNotifier item_notifier_;  // guarded by shell_mutex
};

// The one channel of the process; null before the drive start-up creates it and in the web UI mode.
extern std::atomic<Nativity*> ui_channel;
// 1 at program start; the program entry sets 0 for a drive served to a UI. While 1, prompts answer "" and
// write nothing, shell messages are not sent and the shell server does not start. tell_ui ignores it.
extern std::atomic<int> ui_disabled;

}  // namespace orvo
