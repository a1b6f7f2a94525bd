// FTPConnection: the backend of drives of type "ftp" (FTP, and FTPS with explicit TLS chosen by the
// "authentication" setting: "ENC_REQ" TLS on the control and data connections, "ENC_WANT" on the control
// connection only). Its requests are libcurl FTP transfers run by the HTTP transport: listings with MLSD,
// falling back for good to "LIST -a" (read by ftp_list_parser) on a server that does not know MLSD; ranged
// reads (REST) and uploads (STOR, streamed while the file is still being written, to a staged name that
// takes the file's name by RNFR/RNTO once the server holds every byte) of the file's URL; MKD,
// RNFR/RNTO, DELE and RMD sent as commands once libcurl has changed into the drive's remote root.
//
// One rule maps a drive path to the server: the remote root is "remotePath" below the login folder (or the
// login folder itself), and every URL and every command names the remote root plus the drive path, so a
// command never reaches a file outside the drive whatever the login folder is. Path components are escaped
// one by one in URLs ("%", "#", blanks...) and sent as they are in commands (prefixed with "./" so a leading
// blank or "~" stays part of the name). A drive path with a ".", ".." or empty name, a NUL, a backslash, or a
// line end is never sent.
//
// An "authentication" value other than those (or none) is refused: the drive does not start.
//
// Error contract: failures are code 0 (FAILED), except a folder asked for where a file is (2, CONFLICT).
// Creating a folder that exists succeeds. Deleting a folder that is not empty is a conflict. A listing that
// cannot be read fails as a whole; single lines that are no entry are skipped. A refused login or TLS is told
// to the UI by the transport; at start-up (resolve_root_path) it, or a remote root that cannot be entered,
// ends the drive's start with RootPathError; a server that cannot be reached at all lets the drive start
// offline.
//
// Threads: every operation may run on several threads at once (each request has its own easy handle and
// connection); only the listing command is shared, under ftp_mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/thread_annotations.h"
#include "connections/http/http_connection.h"
#include "connections/set_aside_record.h"

namespace orvo {

class FTPConnection : public HTTPConnection {
  public:
    FTPConnection();

    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& out) override;
    // The reply is kept in a temporary file as it comes, then read a line at a time and handed over a page
    // at a time: a huge folder's text and entries are never held whole. Only a whole reply is read.
    ConnectionResult listdir_pages(const std::string& path, const std::string& id,
                                   const ListingSink& sink) override;
    ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override;
    ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                            std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) override;
    ConnectionResult rename(std::string from, std::string id, std::string from_parent_id, std::string to,
                            std::string to_parent_id, bool isdir) override;
    ConnectionResult remove(std::string path, std::string id, bool isdir) override;
    // Both list the folder just before the write and go on only while the file's size and time there are
    // those the drive saw.
    ConnectionResult upload_replacing(const std::string& path, const RepoObject& base,
                                      const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                      std::atomic<bool>* cancel) override;
    ConnectionResult remove_unchanged(const std::string& path, const RepoObject& base) override;
    std::string root_id() override { return "0"; }
    void finish_setup() override;
    // The set-aside file's folder: staged files an earlier run left are deleted at the first sign-in.
    void set_data_dir(const std::string& dir) override;
    // Signs in and enters the remote root once; throws RootPathError (after a UI line) when the server
    // refuses the login, the TLS asked for, or the remote root.
    void resolve_root_path() override;
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, uint64_t start) override;

    // The server URL of the settings: "ftp://" and "host" (a given "ftp://" and any "user:password@" left
    // out), then "remotePath" escaped per component, without a trailing "/". "" when the host is empty or
    // names another scheme, or remotePath holds a component that cannot be sent.
    static std::string build_server_url(const std::string& host, const std::string& remote_path);
    // The URL of a drive path ("/" and "" give the server URL); "" when the path cannot be sent.
    std::string url_for(const std::string& path) const;
    // A drive path as a command names it, relative to the remote root ("./a/b c"); nullopt when it cannot
    // be sent or names the root itself.
    static std::optional<std::string> command_path(const std::string& path);

    // One MLSD line as an entry; nullopt for the current and parent folders, other types and lines that
    // are no entry.
    static std::optional<RepoObject> parse_mlsd_line(std::string_view line);
    // The entries of a listing reply (MLSD facts, or LIST lines read with the clock now).
    static std::vector<RepoObject> parse_listing(std::string_view body, bool mlsd, int64_t now);
    // One line of a listing reply as an entry (nullopt: no entry, or a name that cannot be a file name);
    // a name listed twice is the reader's to leave out.
    static std::optional<RepoObject> parse_listing_line(std::string_view line, bool mlsd, int64_t now);

    std::string current_list_command() const;
    // An "authentication" value the backend knows: "" (plain FTP), "ENC_REQ" or "ENC_WANT".
    static bool known_security(const std::string& value);

  private:
    // One request to the remote root that sends the commands once there (none: only signs in and enters).
    HTTPConnectionResponse run_commands(std::vector<std::string> commands, int32_t* reply = nullptr);
    // What a path names on the server, from its parent's listing (nullopt when that cannot be listed).
    enum class Kind { missing, file, folder };
    std::optional<Kind> kind_of(const std::string& path);
    // The size of the file the server holds at path (nullopt when it cannot tell).
    std::optional<int64_t> stored_size(const std::string& path);
    // SUCCESS while the folder's listing shows the file as base describes it (else NOT_FOUND or
    // CHANGED_ON_SERVER).
    ConnectionResult check_version(const std::string& path, const RepoObject& base);
    std::string server() const;
    // The listing of listdir_pages; with_staged keeps the names of staged uploads (staged_upload.h), which
    // the drive's listings leave out.
    ConnectionResult list_folder(const std::string& path, const ListingSink& sink, bool with_staged);
    // A whole listing, staged names included.
    ConnectionResult list_all(const std::string& path, std::vector<RepoObject>& entries);
    // One STOR of fd's bytes to url (path names the file in log lines).
    HTTPConnectionResponse store(const std::string& url, const std::string& path,
                                 const std::shared_ptr<CacheFD>& fd, std::atomic<bool>* cancel);
    // An upload through a staged file (staged_upload.h) that takes the name once whole; with base, only
    // while the version there is base's. A server that refuses the staged name, or every rename, gets the
    // file written under its name (upload_in_place); one that refuses a rename onto a name in use gets the
    // old version set aside for the swap (swap_in).
    ConnectionResult upload_staged(const std::string& path, std::shared_ptr<CacheFD> fd,
                                   std::atomic<bool>* cancel, const RepoObject* base);
    // Gives path the file at `from` by moving the file there aside first (under aside_name with tag,
    // recorded while it is aside), and deleting it once the name holds the new one; put back when that
    // rename fails. nullopt: the server refused a rename, and nothing changed.
    std::optional<ConnectionResult> swap_in(const std::string& path, const std::string& from,
                                            const std::string& tag);
    // The write of a server that takes no staged upload: under the name itself, after the version check
    // and a copy of the bytes there, which a failed or short write puts back. A refusal of the write ends
    // the change (FORBIDDEN).
    ConnectionResult upload_in_place(const std::string& path, const std::shared_ptr<CacheFD>& fd,
                                     std::atomic<bool>* cancel, const RepoObject* base);
    // The moved-aside name of a file ("<name>.<tag>.orvo-old", left out of the drive's listings); "" when
    // the name is too long for it.
    static std::string aside_name(std::string_view name, std::string_view tag);
    // The name a moved-aside name stands for; "" when it is none.
    static std::string aside_origin(std::string_view aside);
    // A moved-aside file a run left: back under its name when nothing took it, else deleted.
    void owe_restore(const std::string& aside);
    void settle_asides();
    // Deletes what a failed staged upload left at path; when that fails, the deletion is owed (kept in the
    // set-aside file) until drop_left_staged does it.
    void drop_staged(const std::string& path);
    bool delete_staged(const std::string& path);  // deleted or not there

  public:
    void abandon_staged_uploads() override;

  private:
    void owe_deletion(const std::string& path);
    void drop_left_staged();
    // Keeps a staged file's path in the set-aside file while its upload runs.
    class StagedMark {
      public:
        StagedMark(FTPConnection& c, std::string path);
        ~StagedMark();
        StagedMark(const StagedMark&) = delete;
        StagedMark& operator=(const StagedMark&) = delete;

      private:
        FTPConnection& c_;
        std::string path_;
    };

    mutable Mutex ftp_mutex;  // guards list_command
    std::string list_command GUARDED_BY(ftp_mutex) = "MLSD";
    SetAsideRecord set_aside_;  // the staged files of uploads under way, and the deletions owed
    Mutex pending_mutex_;       // guards pending_drops_
    std::vector<std::string> pending_drops_ GUARDED_BY(pending_mutex_);
    std::vector<std::string> pending_restores_ GUARDED_BY(pending_mutex_);
    // The server refused a staged name or any rename: uploads are written under their names from now on.
    std::atomic<bool> in_place_{false};
    mutable Mutex server_mutex_;  // guards server_url_
    std::string server_url_ GUARDED_BY(server_mutex_);
};

}  // namespace orvo
