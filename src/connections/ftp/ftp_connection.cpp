// The FTP backend: server URL and the one drive-path rule for URLs and commands, MLSD and LIST listings with
// the fallback between them, folder creation, renames, deletions (of empty folders only), uploads, ranged
// reads, the start-up check of the login and the remote root, and its registration for the drive type "ftp".
#include "connections/ftp/ftp_connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <unordered_set>

#include "common/helpers.h"
#include "common/log.h"
#include "common/nativity.h"
#include "connections/formats/decimal.h"
#include "connections/ftp/ftp_list_parser.h"
#include "connections/ftp/ftp_replies.h"
#include "connections/http/spool_file.h"
#include "connections/registry.h"
#include "connections/staged_upload.h"
#include "connections/stored_version.h"

namespace orvo {

using ftp::record;

namespace {

const BackendRegistration kFTPRegistration("FTPConnection", [](const BackendContext&) {
    return std::unique_ptr<Connection>(std::make_unique<FTPConnection>());
});

constexpr const char* kList = "LIST -a";
constexpr const char* kMlsd = "MLSD";

// A path's components; nullopt when one cannot be sent (it would leave the remote root, or end a command).
std::optional<std::vector<std::string>> components(std::string_view path) {
    std::vector<std::string> parts;
    for (auto& piece : split(std::string(path), '/')) {
        if (piece.empty()) continue;
        if (piece == "." || piece == ".." ||
            piece.find_first_of(std::string_view("\0\\\r\n", 4)) != std::string::npos)
            return std::nullopt;
        parts.push_back(std::move(piece));
    }
    return parts;
}

// A closing reply of a listing (226 or 250) that says the server cut the listing short, as Pure-FTPd's
// "226 Output truncated to 10000 matches" does: that line, else nullopt.
std::optional<std::string> truncation_notice(const std::string& replies) {
    for (std::string line : split(replies, '\n')) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if ((line.starts_with("226") || line.starts_with("250")) &&
            to_lower(line).find("truncat") != std::string::npos)
            return line;
    }
    return std::nullopt;
}

// YYYYMMDDHHMMSS[.fraction] in UTC.
std::optional<int64_t> mlsd_time(std::string_view v) {
    if (v.size() < 14) return std::nullopt;
    auto year = parse_decimal(v.substr(0, 4)), month = parse_decimal(v.substr(4, 2));
    auto day = parse_decimal(v.substr(6, 2)), hour = parse_decimal(v.substr(8, 2));
    auto minute = parse_decimal(v.substr(10, 2)), second = parse_decimal(v.substr(12, 2));
    if (!year || !month || !day || !hour || !minute || !second || !valid_calendar_date(*year, *month, *day) ||
        *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    return utc_seconds(static_cast<int>(*year), static_cast<int>(*month), static_cast<int>(*day),
                       static_cast<int>(*hour), static_cast<int>(*minute), static_cast<int>(*second));
}

}  // namespace

FTPConnection::FTPConnection() {
    // RNFR/RNTO replaces a file as rename(2) does; RMD takes only an empty folder.
    set_rules(
        {.case_insensitive = false, .rename_over = RenameOver::replaces, .recursive_folder_delete = false});
    uses_ids = 0;
    preserves_mtime = 0;  // STOR stamps the file with the server's time; no time is sent
    Features f = features();
    f.conditional_replace = true;  // the folder is listed just before a replacement or a deletion
    set_features(f);
    set_auth_type(AUTH_NONE);  // the login scheme hands the user name and password to libcurl
    transfer_protocols = "ftp,ftps";
}

std::string FTPConnection::build_server_url(const std::string& host_setting, const std::string& remote_path) {
    std::string host = host_setting;
    trim(host);
    if (to_lower(host.substr(0, 6)) == "ftp://") host.erase(0, 6);
    if (host.find("://") != std::string::npos) return {};
    // The authority up to the first "/"; credentials written into it would end up in log lines.
    const size_t slash = host.find('/');
    std::string authority = host.substr(0, slash);
    const std::string host_path = slash == std::string::npos ? std::string() : host.substr(slash);
    if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    if (authority.empty()) return {};
    auto parts = components(host_path + "/" + remote_path);
    if (!parts) return {};
    std::string url = "ftp://" + authority;
    for (const auto& piece : *parts) url += "/" + url_escape(piece);
    return url;
}

bool FTPConnection::known_security(const std::string& value) {
    return value.empty() || value == "ENC_REQ" || value == "ENC_WANT";
}

void FTPConnection::finish_setup() {
    const std::string user = setting("username");
    const std::string security = setting("authentication");
    std::string url = build_server_url(setting("host"), setting("remotePath"));
    if (!known_security(security)) {
        // Never plain FTP in place of a TLS level that was asked for but is misspelt.
        LOG_HTTP(ERROR) << "FTP: unknown \"authentication\" " << security << "; nothing is sent";
        url.clear();
    } else if (url.empty()) {
        LOG_HTTP(ERROR) << "FTP: the host or remote path cannot be used; nothing is sent";
    }
    {
        std::lock_guard lock(server_mutex_);
        server_url_ = url;
    }
    std::string password = ask_credentials();
    auto login = auth_as<HttpLogin>();
    if (!login) {
        login = std::make_shared<HttpLogin>(AUTH_NONE);
        set_authorization(login);
    }
    login->set_login(user, std::move(password));
    server_url = url;
    ftp_security = security;
}

std::string FTPConnection::server() const {
    std::lock_guard lock(server_mutex_);
    return server_url_;
}

std::string FTPConnection::url_for(const std::string& path) const {
    const std::string base = server();
    auto parts = components(path);
    if (base.empty() || !parts) return {};
    std::string url = base;
    for (const auto& piece : *parts) url += "/" + url_escape(piece);
    return url;
}

std::optional<std::string> FTPConnection::command_path(const std::string& path) {
    auto parts = components(path);
    if (!parts || parts->empty()) return std::nullopt;
    std::string out = ".";
    for (const auto& piece : *parts) out += "/" + piece;
    return out;
}

std::string FTPConnection::current_list_command() const {
    std::lock_guard lock(ftp_mutex);
    return list_command;
}

HTTPConnectionResponse FTPConnection::run_commands(std::vector<std::string> commands, int32_t* reply) {
    const std::string base = server();
    if (base.empty()) {
        HTTPConnectionResponse r;
        r.code = 600;
        if (reply) *reply = 0;
        return r;
    }
    // The request ends in the remote root (libcurl changes into the URL's folder, from the login folder),
    // where the commands' "./" paths start.
    HTTPConnectionRequest req(base + "/");
    req.method = "FTP";
    req.postquote = std::move(commands);
    const HTTPConnectionRequest kept = req;  // shares the easy handle: its last reply stays readable
    HTTPConnectionResponse r = _perform(std::move(req), 1, 0);
    if (reply) {
        long code = 0;
        curl_easy_getinfo(kept.curl.get(), CURLINFO_RESPONSE_CODE, &code);
        *reply = static_cast<int32_t>(code);
    }
    return r;
}

// ---- listings

std::optional<RepoObject> FTPConnection::parse_mlsd_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) return std::nullopt;
    // "fact=value;...;fact=value; name": the facts end at the first "; " (a value holds no ";"), so a
    // name keeps every ";" and blank it has. A line without facts begins with the blank.
    std::string_view facts, name;
    if (line.front() == ' ') {
        name = line.substr(1);
    } else {
        const size_t end = line.find("; ");
        if (end == std::string_view::npos) return std::nullopt;
        facts = line.substr(0, end + 1);
        name = line.substr(end + 2);
    }
    RepoObject o;
    o.name = std::string(name);
    o.permissions = 0755;
    // Fact names and the type's values are compared without regard to case.
    for (const auto& fact : split(std::string(facts), ';')) {
        const size_t eq = fact.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = to_lower(fact.substr(0, eq));
        const std::string value = fact.substr(eq + 1);
        if (key == "type") {
            const std::string type = to_lower(value);
            if (type == "dir")
                o.isdir = 1;
            else if (type != "file")
                return std::nullopt;  // the folder itself, its parent, links and other kinds
        } else if (key == "size") {
            auto n = parse_decimal(value);
            if (!n) return std::nullopt;
            o.size = *n;
        } else if (key == "modify") {
            if (auto t = mlsd_time(value)) o.mtime = o.atime = clamp_time(*t);
        }
    }
    if (o.isdir) o.size = 0;
    return o;
}

std::optional<RepoObject> FTPConnection::parse_listing_line(std::string_view line, bool mlsd, int64_t now) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) return std::nullopt;
    RepoObject o;
    if (mlsd) {
        auto entry = parse_mlsd_line(line);
        if (!entry) return std::nullopt;
        o = std::move(*entry);
    } else {
        ftp_list_entry e;
        if (!parse_ftp_list_line(e, line, now)) return std::nullopt;
        o.name = std::string(e.name_view());
        o.isdir = e.may_cwd ? 1 : 0;
        // A link is listed as a folder (changing into it may work) and marked, so that deleting a folder
        // never follows it.
        o.symlink = e.may_cwd && e.may_retrieve ? 1 : 0;
        o.size = e.size_kind ? e.size : 0;
        o.mtime = o.atime = e.time_kind ? clamp_time(e.mtime) : 0;
        o.permissions = 0755;
    }
    std::erase(o.name, '\r');
    std::erase(o.name, '\n');
    if (!orvo::is_valid_name(o.name)) return std::nullopt;
    // FTP has no version tag: the listed size and time stand for one.
    if (!o.isdir && o.mtime != 0) o.etag = size_time_tag(o.size, o.mtime);
    return o;
}

std::vector<RepoObject> FTPConnection::parse_listing(std::string_view body, bool mlsd, int64_t now) {
    std::vector<RepoObject> out;
    std::set<std::string> names;
    for (const auto& raw : split(std::string(body), '\n')) {
        std::optional<RepoObject> o = parse_listing_line(raw, mlsd, now);
        if (o && names.insert(o->name).second) out.push_back(std::move(*o));
    }
    return out;
}

ConnectionResult FTPConnection::listdir(std::string path, std::string id, std::vector<RepoObject>& out) {
    return listdir_pages(path, id, [&out](std::vector<RepoObject>& page) {
        out.insert(out.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
        return true;
    });
}

ConnectionResult FTPConnection::listdir_pages(const std::string& path, const std::string& id,
                                              const ListingSink& sink) {
    (void)id;
    return list_folder(path, sink, false);
}

ConnectionResult FTPConnection::list_folder(const std::string& path, const ListingSink& sink,
                                            bool with_staged) {
    std::string url = url_for(path);
    if (url.empty()) {
        LOG_HTTP(ERROR) << "listdir refused for path: " << path;
        return ConnectionResult(ConnectionResult::FAILED);
    }
    url += "/";
    SpooledReply reply;
    if (!reply.open())
        return ConnectionResult(ConnectionResult::FAILED, "listing of " + path + ": no temporary file");
    auto list = [&](const std::string& command) {
        HTTPConnectionRequest req(url);
        req.method = "FTP";
        req.ftp_command = command;
        // A data connection where nothing comes, or no answer to the command, ends as a silent read does.
        req.silence_ends_at_read_limit = true;
        req.body_chunks = reply.chunks();
        return _perform(std::move(req), 1, 0);
    };
    std::string command = current_list_command();
    HTTPConnectionResponse resp = list(command);
    if (!ftp_ok(resp) && command == kMlsd && resp.code == 600) {
        // A server without MLSD: the folder is listed with LIST, and so is every later one once that
        // worked. (When LIST fails too, the folder itself is the trouble: MLSD stays.)
        HTTPConnectionResponse again = list(kList);
        if (ftp_ok(again)) {
            LOG_HTTP(INFO) << "MLSD refused by the server; listings use " << kList << " from now on";
            std::lock_guard lock(ftp_mutex);
            list_command = kList;
            command = kList;
        }
        resp = std::move(again);
    }
    if (reply.keep_failed())
        return ConnectionResult(ConnectionResult::FAILED,
                                "listing of " + path + ": the reply could not be kept in a temporary file");
    if (!ftp_ok(resp)) return ftp_failure(resp);
    if (std::optional<std::string> cut = truncation_notice(resp.replies)) {
        // The names past the cut would look deleted: the listing fails, and what the drive knows stays.
        LOG_HTTP(ERROR) << "listdir " << path << ": the server cut the listing short: " << *cut;
        return ConnectionResult(ConnectionResult::FAILED,
                                "the server cut the listing of " + path + " short (" + *cut + ")");
    }
    const auto text = reply.reader();
    if (!text)
        return ConnectionResult(ConnectionResult::FAILED, "listing of " + path + ": no temporary file");
    const bool mlsd = command == kMlsd;
    const int64_t now = now_seconds();
    constexpr size_t kPage = 1000;
    std::unordered_set<std::string> names;  // a name listed twice is taken once, the first time
    std::vector<RepoObject> page;
    size_t count = 0;
    char* line = nullptr;
    size_t capacity = 0;
    const std::unique_ptr<char*, void (*)(char**)> line_owner(&line, [](char** p) { std::free(*p); });
    for (ssize_t n; (n = ::getline(&line, &capacity, text.get())) >= 0;) {
        std::optional<RepoObject> o =
            parse_listing_line(std::string_view(line, static_cast<size_t>(n)), mlsd, now);
        if (!o || (!with_staged && (is_staged_upload_name(o->name) || !aside_origin(o->name).empty())) ||
            !names.insert(o->name).second)
            continue;
        page.push_back(std::move(*o));
        ++count;
        if (page.size() == kPage) {
            if (!sink(page)) return ConnectionResult(ConnectionResult::CANCELLED);
            page.clear();
        }
    }
    if (std::ferror(text.get()))
        return ConnectionResult(ConnectionResult::FAILED,
                                "listing of " + path + ": the temporary file could not be read");
    LOG_HTTP(INFO) << "listdir " << path << ": " << count << " entries, " << reply.size() << " bytes";
    if (!page.empty() && !sink(page)) return ConnectionResult(ConnectionResult::CANCELLED);
    return ConnectionResultSuccess();
}

ConnectionResult FTPConnection::list_all(const std::string& path, std::vector<RepoObject>& entries) {
    return list_folder(
        path,
        [&entries](std::vector<RepoObject>& page) {
            entries.insert(entries.end(), std::make_move_iterator(page.begin()),
                           std::make_move_iterator(page.end()));
            return true;
        },
        true);
}

std::optional<FTPConnection::Kind> FTPConnection::kind_of(const std::string& path) {
    std::vector<RepoObject> entries;
    if (!listdir(dirname(path), "", entries).ok()) return std::nullopt;
    const std::string name = basename(path);
    for (const auto& e : entries)
        if (e.name == name) return e.isdir ? Kind::folder : Kind::file;
    return Kind::missing;
}

// ---- changes

ConnectionResult FTPConnection::mkdir(std::string name, std::string parent, int32_t mtime) {
    (void)mtime;
    if (!orvo::is_valid_name(name)) return ConnectionResult(ConnectionResult::FAILED);
    const std::string path = path_join(parent, name);
    auto target = command_path(path);
    if (!target) return ConnectionResult(ConnectionResult::FAILED);
    const HTTPConnectionResponse made = run_commands({"MKD " + *target});
    if (ftp_ok(made)) return ConnectionResult(record(name, path, true, 0));
    // Something may be there already: a folder is what was asked for, a file is a conflict.
    const std::optional<Kind> kind = kind_of(path);
    if (kind == Kind::folder) return ConnectionResult(record(name, path, true, 0));
    if (kind == Kind::file) return ConnectionResult(ConnectionResult::CONFLICT);
    return ftp_failure(made);
}

ConnectionResult FTPConnection::rename(std::string from, std::string id, std::string from_parent_id,
                                       std::string to, std::string to_parent_id, bool isdir) {
    (void)id;
    (void)from_parent_id;
    (void)to_parent_id;
    auto source = command_path(from), target = command_path(to);
    if (!source || !target) return ConnectionResult(ConnectionResult::FAILED);
    LOG_HTTP(INFO) << "requesting " << from << " rename to " << to;
    const HTTPConnectionResponse moved = run_commands({"RNFR " + *source, "RNTO " + *target});
    if (!ftp_ok(moved)) {
        // A server that will not rename onto a file in use: that file makes way for the swap.
        if (isdir || !ftp_refused(moved) || kind_of(to) != Kind::file) return ftp_failure(moved);
        const std::optional<ConnectionResult> swapped = swap_in(to, from, random_hex_string(10));
        if (!swapped) return ftp_failure(moved);
        if (!swapped->ok()) return *swapped;
    }
    return ConnectionResult(record(basename(to), to, isdir, 0));
}

ConnectionResult FTPConnection::remove(std::string path, std::string id, bool isdir) {
    (void)id;
    auto target = command_path(path);  // the remote root itself is never deleted
    if (!target) return ConnectionResult(ConnectionResult::FAILED);
    const HTTPConnectionResponse removed = run_commands({(isdir ? "RMD " : "DELE ") + *target});
    if (ftp_ok(removed)) return ConnectionResultSuccess();
    // RMD takes only an empty folder. Refused: a folder that holds something is a conflict (the core
    // keeps it and lists it again); anything else (permissions, a busy server) fails with its reply.
    if (isdir) {
        std::vector<RepoObject> entries;
        if (listdir(path, "", entries).ok() && !entries.empty())
            return ConnectionResult(ConnectionResult::CONFLICT, path + " is not empty");
    }
    return ftp_failure(removed);
}

ConnectionResult FTPConnection::upload(std::string path, std::string id, std::string parent_id,
                                       std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) {
    (void)id;
    (void)parent_id;
    return upload_staged(path, std::move(fd), cancel, nullptr);
}

HTTPConnectionResponse FTPConnection::store(const std::string& url, const std::string& path,
                                            const std::shared_ptr<CacheFD>& fd, std::atomic<bool>* cancel) {
    HTTPUploadStream stream(path, cancel);
    stream.file = fd;
    HTTPConnectionRequest req(url);
    req.method = "FTP";
    req.upload = &stream;
    // A file still being written has no length yet.
    req.content_length = fd->has_transfer() ? -1 : fd->get_size();
    return _perform(std::move(req), 1, 0);
}

ConnectionResult FTPConnection::upload_staged(const std::string& path, std::shared_ptr<CacheFD> fd,
                                              std::atomic<bool>* cancel, const RepoObject* base) {
    if (!fd) return ConnectionResult(ConnectionResult::FAILED);
    // Every upload is stored under a staged name beside its own and renamed once whole: another client
    // never reads a partial file under the name, and the file it replaces stays until then. The staged name
    // is in the set-aside file before the server sees it: a run that ends half-way leaves nothing the next
    // one does not delete.
    const std::string stored_at = path.substr(0, path.rfind('/') + 1) +
                                  staged_upload_name(basename(path), staged_upload_tag(fd->get_path()));
    const std::string url = url_for(stored_at);
    const auto source = command_path(stored_at), target = command_path(path);
    if (url.empty() || url_for(path).empty() || url_for(path) == server() || !source || !target)
        return ConnectionResult(ConnectionResult::FAILED);
    drop_left_staged();
    settle_asides();
    if (in_place_.load()) return upload_in_place(path, fd, cancel, base);
    const StagedMark mark(*this, stored_at);
    const HTTPConnectionResponse resp = store(url, path, fd, cancel);
    if (!ftp_ok(resp)) {  // the answer decides: a cancelled upload the server stored is stored
        drop_staged(stored_at);
        if (cancel && cancel->load()) return ConnectionResult(ConnectionResult::CANCELLED);
        if (ftp_refused(resp)) {
            // A server that takes no such name (one that starts with a dot, as some refuse): the file is
            // written under its own name, now and from now on.
            LOG_HTTP(WARNING) << "FTP: the server refuses the staged name " << stored_at << " ("
                              << ftp_failure(resp).describe() << "): files are written under their names";
            in_place_ = true;
            return upload_in_place(path, fd, cancel, base);
        }
        return ftp_failure(resp);
    }
    // A 226 does not prove the file arrived whole (a data connection reset at its end leaves a short file
    // and the same answer): the size the server holds must be the size sent. A replacement reads it from
    // the listing that also shows the version there just before the name is taken: another client's save
    // meanwhile stays.
    const int64_t sent = fd->get_size();
    std::optional<int64_t> stored;
    bool name_taken = true;  // whether a file holds the name (unknown: taken)
    if (base) {
        std::vector<RepoObject> entries;
        const ConnectionResult listed = list_all(dirname(path), entries);
        std::optional<RepoObject> now;
        const std::string name = basename(path), staged_name = basename(stored_at);
        for (auto& e : entries) {
            if (e.isdir) continue;
            if (e.name == staged_name) stored = e.size;
            if (e.name == name) now = std::move(e);
        }
        if (const ConnectionResult held = stored_version_result(path, *base, listed, now); !held.ok()) {
            drop_staged(stored_at);
            return held;
        }
        name_taken = now.has_value();
    } else {
        stored = stored_size(stored_at);
    }
    if (stored != sent) {
        const std::string held = stored ? std::to_string(*stored) + " bytes" : std::string("no size");
        LOG_HTTP(ERROR) << "upload of " << path << ": the server holds " << held << " of " << sent;
        drop_staged(stored_at);
        return ConnectionResult(ConnectionResult::FAILED,
                                "the server holds " + held + " of the " + std::to_string(sent) + " sent");
    }
    // RNTO replaces a file there as rename(2) does.
    const HTTPConnectionResponse named = run_commands({"RNFR " + *source, "RNTO " + *target});
    if (ftp_ok(named)) return ConnectionResult(record(basename(path), path, false, sent));
    if (ftp_refused(named)) {
        // Servers that will not rename onto a name in use ("550 file exists"): the old file makes way.
        if (!base) name_taken = kind_of(path) != Kind::missing;
        if (name_taken) {
            if (std::optional<ConnectionResult> swapped =
                    swap_in(path, stored_at, staged_upload_tag(fd->get_path()))) {
                if (swapped->ok()) return ConnectionResult(record(basename(path), path, false, sent));
                drop_staged(stored_at);
                return *swapped;
            }
        }
        // No rename at all: the file is written under its name, now and from now on.
        LOG_HTTP(WARNING) << "FTP: the server refuses renames (" << ftp_failure(named).describe()
                          << "): files are written under their names";
        drop_staged(stored_at);
        in_place_ = true;
        return upload_in_place(path, fd, cancel, base);
    }
    LOG_HTTP(ERROR) << "upload of " << path << ": the stored file could not take its name";
    drop_staged(stored_at);
    return ftp_failure(named);
}

// ---- changes on the version the drive saw
//
// FTP has no conditional STOR or DELE: the folder is listed just before the write, and the file's size and
// time there (its tag, size_time_tag) are compared with those the drive last listed. Left open: another
// client's save between that listing and the write (one listing and one command's time), one that keeps
// both the size and the time as listed (the same minute where the server answers only LIST), and a file
// this drive uploaded and has not listed since (its row has no tag yet: the change goes unconditionally).

ConnectionResult FTPConnection::check_version(const std::string& path, const RepoObject& base) {
    std::vector<RepoObject> entries;
    const ConnectionResult listed = listdir(dirname(path), "", entries);
    std::optional<RepoObject> now;
    const std::string name = basename(path);
    for (auto& e : entries)
        if (e.name == name && !e.isdir) now = std::move(e);
    return stored_version_result(path, base, listed, now);
}

ConnectionResult FTPConnection::upload_replacing(const std::string& path, const RepoObject& base,
                                                 const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                                 std::atomic<bool>* cancel) {
    (void)parent_id;
    // Checked before the upload too: a file changed there meanwhile is not sent for nothing.
    const ConnectionResult held = check_version(path, base);
    if (!held.ok()) return held;
    return upload_staged(path, std::move(fd), cancel, &base);
}

ConnectionResult FTPConnection::remove_unchanged(const std::string& path, const RepoObject& base) {
    if (!base.isdir) {
        const ConnectionResult held = check_version(path, base);
        if (!held.ok()) return held;
    }
    return remove(path, base.id, base.isdir != 0);
}

std::optional<int64_t> FTPConnection::stored_size(const std::string& path) {
    // SIZE (libcurl asks it for a request without a body and reports it as Content-Length); a server
    // without SIZE: the parent's listing.
    HTTPConnectionRequest req(url_for(path));
    req.method = "HEAD";
    const HTTPConnectionRequest kept = req;  // shares the easy handle: the size stays readable
    if (ftp_ok(_perform(std::move(req), 1, 0))) {
        curl_off_t size = -1;
        curl_easy_getinfo(kept.curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
        if (size >= 0) return static_cast<int64_t>(size);
    }
    std::vector<RepoObject> entries;
    const ConnectionResult listed = list_all(dirname(path), entries);
    if (!listed.ok()) return std::nullopt;
    const std::string name = basename(path);
    for (const auto& e : entries)
        if (e.name == name && !e.isdir) return e.size;
    return std::nullopt;
}

std::shared_ptr<HTTPDownloadHandle> FTPConnection::open(std::string path, std::string id, uint64_t start) {
    (void)id;
    const std::string url = url_for(path);
    if (url.empty() || url == server()) {
        // Nothing is sent for such a path: a handle that has already failed.
        auto handle = std::make_shared<HTTPDownloadHandle>(static_cast<int64_t>(start), nullptr, path);
        handle->code = 600;
        handle->state = 2;
        handle->finished = 1;
        return handle;
    }
    return start_download(path, HTTPConnectionRequest(url), start);
}

// ---- start-up

void FTPConnection::resolve_root_path() {
    const auto fail = [&](const std::string& why, bool tell) {
        if (Nativity* ui = ui_channel.load(); ui && tell) ui->tell_ui("CORVIMOUNT_CONNECT_FAILURE:" + why);
        LOG_HTTP(ERROR) << why;
        throw RootPathError(why);
    };
    if (const std::string security = setting("authentication"); !known_security(security))
        fail("Unknown FTP encryption \"" + security + "\" (\"ENC_REQ\", \"ENC_WANT\" or none)", true);
    if (server().empty()) fail("The FTP server address or remote path is not valid", true);
    int32_t reply = 0;
    const HTTPConnectionResponse answer = run_commands({}, &reply);
    if (ftp_ok(answer)) {
        root_resolved.store(true);
        drop_left_staged();
        settle_asides();
        return;
    }
    // A TLS failure: the last reply is the one before it (234 to AUTH TLS), not a refusal of the path.
    // The transport has told the UI.
    if (answer.transport_code == CURLE_PEER_FAILED_VERIFICATION ||
        answer.transport_code == CURLE_SSL_CONNECT_ERROR || answer.transport_code == CURLE_USE_SSL_FAILED) {
        fail(answer.transport_code == CURLE_PEER_FAILED_VERIFICATION
                 ? "The FTP server's certificate could not be verified (" + answer.error +
                       "): " + kPrivateCaRemedy
                 : "The FTP server's TLS could not be used: " + answer.error,
             false);
    }
    // No answer at all, or the server stopped answering before it refused anything (a login whose
    // password reply never came): the drive starts offline, as any drive does while its server is away.
    const bool stopped_answering =
        reply < 400 &&
        (answer.transport_code == CURLE_OPERATION_TIMEDOUT || answer.transport_code == CURLE_RECV_ERROR ||
         answer.transport_code == CURLE_SEND_ERROR || answer.transport_code == CURLE_GOT_NOTHING);
    if (reply == 0 || stopped_answering) {
        LOG_HTTP(WARNING) << "the FTP server did not answer (" << answer.error
                          << "); the drive starts offline";
        return;
    }
    // The server answered and refused. A refused login (530) or refused TLS has been told to the UI by
    // the transport already; a remote root that cannot be entered has not.
    const std::string security = setting("authentication");
    const bool tls_asked = security == "ENC_REQ" || security == "ENC_WANT";
    const bool told = reply == 530 || (tls_asked && reply >= 500 && reply != 550);
    const std::string remote = setting("remotePath");
    fail(told ? "The FTP server refused the drive (reply " + std::to_string(reply) + ")"
              : "Remote path " + (remote.empty() ? std::string("/") : remote) +
                    " could not be opened on the FTP server (reply " + std::to_string(reply) + ")",
         !told);
}

}  // namespace orvo
