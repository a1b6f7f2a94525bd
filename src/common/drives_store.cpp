// Reading, checking and atomically rewriting the drives file under its advisory lock.
#include "common/drives_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/helpers.h"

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

nlohmann::json parse_drives(const std::string& text, const std::string& origin) {
    nlohmann::json list = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (list.is_discarded()) throw DrivesFileError(origin + ": not valid JSON");
    if (list.is_null()) return nlohmann::json::array();
    check_drives_list(list, origin);
    return list;
}

bool write_unlocked(const std::string& path, const nlohmann::json& value) {
    return write_file_atomic(path, serialize_drives(value), 0600);
}

}  // namespace

void check_drives_list(const nlohmann::json& list, const std::string& origin) {
    if (list.is_null()) return;
    if (!list.is_array()) throw DrivesFileError(origin + ": the drives list is not a JSON array");
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& entry = list[i];
        if (!entry.is_object())
            throw DrivesFileError(origin + ": entry " + std::to_string(i) + " is not a JSON object");
        auto name = entry.find("name");
        if (name == entry.end() || !name->is_string())
            throw DrivesFileError(origin + ": entry " + std::to_string(i) + " has no string \"name\"");
    }
}

nlohmann::json read_drives_file(const std::string& path) {
    std::string text;
    if (!read_file(path, text)) {
        if (errno == ENOENT) return nlohmann::json::array();
        throw DrivesFileError(path + ": cannot be read: " + std::strerror(errno));
    }
    return parse_drives(text, path);
}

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
    nlohmann::json list = read_drives_file(path);
    if (!change(list)) return true;
    return write_unlocked(path, list);
}

}  // namespace orvo
