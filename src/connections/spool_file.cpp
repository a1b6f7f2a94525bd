// The anonymous spool file of uploads in parts, and a CacheFD view of it.
#include "connections/spool_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace orvo {

SpoolFile::SpoolFile() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = tmp && *tmp ? tmp : "/tmp";
    // A file opened with O_TMPFILE never has a name, so closing the descriptor is enough to free
    // it. Where that open fails, the fallback unlinks its named file at once to get the same
    // effect. If both fail, fd_ stays negative.
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        std::string name = dir + "/orvo-spool-XXXXXX";
        fd_ = ::mkstemp(name.data());
        if (fd_ >= 0) ::unlink(name.c_str());
    }
}

SpoolFile::~SpoolFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool SpoolFile::write_at(const char* data, int64_t n, int64_t offset) {
    while (n > 0) {
        // pwrite may take fewer bytes than asked, so the loop carries on from where it stopped.
        const ssize_t w = ::pwrite(fd_, data, static_cast<size_t>(n), offset);
        if (w <= 0) return false;
        data += w;
        n -= w;
        offset += w;
    }
    return true;
}

// KEEP_SIZE leaves the file's length and the later offsets as they were.
void SpoolFile::release(int64_t offset, int64_t length) {
    (void)::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length);
}

std::shared_ptr<CacheFD> view_of(int fd, int64_t end) {
    auto view = CacheFD::create();
    view->set_fd(fd);
    view->set_size(end);
    return view;
}

}  // namespace orvo
