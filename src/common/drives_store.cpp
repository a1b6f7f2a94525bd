// Reading, checking and atomically rewriting the drives file under its advisory lock; elements that are not
// drives are skipped on reading and put back in their places on an update.
#include "common/drives_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/helpers.h"
#include "common/log.h"

namespace orvo {
namespace {

// An exclusive flock on "<file>.lock", held for the object's life. The lock file stays in place: removing it
// would let two writers lock two different files.
class FileLock {
  public:
    explicit FileLock(const std::string& path) {
        fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                const int saved = errno;
                ::close(fd_);
                fd_ = -1;
                errno = saved;
                return;
            }
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    bool locked() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// The whole list as the file holds it (bad elements included); null becomes an empty array.
nlohmann::json parse_raw(const std::string& text, const std::string& origin) {
    nlohmann::json list = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (list.is_discarded()) throw DrivesFileError(origin + ": not valid JSON");
    if (list.is_null()) return nlohmann::json::array();
    check_drives_list(list, origin);
    return list;
}

nlohmann::json read_raw(const std::string& path) {
    std::string text;
    if (!read_file(path, text)) {
        if (errno == ENOENT) return nlohmann::json::array();
        throw DrivesFileError(path + ": cannot be read: " + std::strerror(errno));
    }
    return parse_raw(text, path);
}

// The drives of a raw list; every other element is logged by its place (and its id, when it has one).
nlohmann::json drives_of(const nlohmann::json& raw, const std::string& origin) {
    nlohmann::json drives = nlohmann::json::array();
    for (size_t i = 0; i < raw.size(); ++i) {
        const nlohmann::json& entry = raw[i];
        if (is_drive_entry(entry)) {
            drives.push_back(entry);
            continue;
        }
        std::string which = "entry " + std::to_string(i);
        if (entry.is_object()) {
            const auto id = entry.find("id");
            if (id != entry.end() && id->is_string()) which += " (id " + id->get<std::string>() + ")";
        }
        LOG_INFO_(WARNING) << origin << ": " << which
                           << (entry.is_object() ? " has no text \"name\"" : " is not a JSON object")
                           << "; it is skipped and kept in the file as it is";
    }
    return drives;
}

// The raw list with its drives replaced by `drives`, in order; the other elements stay where they were, and
// drives beyond the old count go at the end.
nlohmann::json merge_drives(const nlohmann::json& raw, nlohmann::json drives) {
    nlohmann::json out = nlohmann::json::array();
    size_t next = 0;
    for (const auto& entry : raw) {
        if (!is_drive_entry(entry))
            out.push_back(entry);
        else if (next < drives.size())
            out.push_back(std::move(drives[next++]));
    }
    for (; next < drives.size(); ++next) out.push_back(std::move(drives[next]));
    return out;
}

bool write_unlocked(const std::string& path, const nlohmann::json& value) {
    const std::string text = serialize_drives(value);
    if (text.size() > kMaxDrivesFileBytes) {
        errno = EFBIG;
        return false;
    }
    return write_file_atomic(path, text, 0600);
}

}  // namespace

void check_drives_list(const nlohmann::json& list, const std::string& origin) {
    if (!list.is_null() && !list.is_array())
        throw DrivesFileError(origin + ": the drives list is not a JSON array");
}

bool is_drive_entry(const nlohmann::json& entry) {
    if (!entry.is_object()) return false;
    const auto name = entry.find("name");
    return name != entry.end() && name->is_string();
}

nlohmann::json read_drives_file(const std::string& path) { return drives_of(read_raw(path), path); }

std::string serialize_drives(const nlohmann::json& value) {
    // nlohmann's objects keep their keys sorted; no ASCII escaping; dump() adds no final line end.
    return value.dump(1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

bool write_drives_file(const std::string& path, const nlohmann::json& value) {
    FileLock lock(path);
    if (!lock.locked()) return false;
    return write_unlocked(path, value);
}

bool update_drives_file(const std::string& path, const std::function<bool(nlohmann::json& list)>& change) {
    FileLock lock(path);
    if (!lock.locked()) return false;
    const nlohmann::json raw = read_raw(path);
    nlohmann::json drives = drives_of(raw, path);
    if (!change(drives)) return true;
    return write_unlocked(path, merge_drives(raw, std::move(drives)));
}

}  // namespace orvo
