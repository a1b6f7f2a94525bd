// The anonymous spool file of uploads in parts, a CacheFD view of it, and the copy of a still-written file.
#include "connections/http/spool_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/log.h"
#include "connections/http/http_connection.h"

namespace orvo {

SpoolFile::SpoolFile() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = tmp && *tmp ? tmp : "/tmp";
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
        const ssize_t w = ::pwrite(fd_, data, static_cast<size_t>(n), offset);
        if (w <= 0) return false;
        data += w;
        n -= w;
        offset += w;
    }
    return true;
}

void SpoolFile::release(int64_t offset, int64_t length) {
    (void)::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length);
}

SpooledReply::SpooledReply() {
    keep_ = [this](const char* data, size_t n) {
        if (!data) {  // a new try: what an earlier one kept goes
            // Every request announces its first try too, when the file is still empty. Truncating an empty
            // anonymous file is no free no-op: it costs a journal update, and the file's close then waits
            // for its removal from the file system's orphan list (some 0.2-0.6 ms a listing here).
            if (kept_ == 0 && !keep_failed_) return true;
            kept_ = 0;
            keep_failed_ = ::ftruncate(spool_.fd(), 0) != 0;
            return !keep_failed_;
        }
        keep_failed_ = !spool_.write_at(data, static_cast<int64_t>(n), kept_);
        kept_ += static_cast<int64_t>(n);
        return !keep_failed_;
    };
}

MappedReply::MappedReply(const SpooledReply& reply) : size_(static_cast<size_t>(reply.size())) {
    if (size_ == 0 || reply.fd() < 0) return;
    void* at = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, reply.fd(), 0);
    if (at == MAP_FAILED) return;
    data_ = at;
    (void)::madvise(data_, size_, MADV_SEQUENTIAL);
}

MappedReply::~MappedReply() {
    if (data_) ::munmap(data_, size_);
}

void MappedReply::release_to(size_t offset) {
    constexpr size_t kStep = size_t{1} << 20;
    if (!data_) return;
    offset = std::min(offset, size_);
    if (offset < released_) released_ = 0;  // read again from the start
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t end = offset / page * page;
    if (end < released_ + kStep) return;
    (void)::madvise(static_cast<char*>(data_) + released_, end - released_, MADV_DONTNEED);
    released_ = end;
}

std::unique_ptr<std::FILE, int (*)(std::FILE*)> SpooledReply::reader() const {
    const int copy = spool_.fd() < 0 ? -1 : ::fcntl(spool_.fd(), F_DUPFD_CLOEXEC, 0);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> text(copy < 0 ? nullptr : ::fdopen(copy, "rb"),
                                                         &std::fclose);
    if (!text && copy >= 0) ::close(copy);
    return text;
}

std::shared_ptr<CacheFD> view_of(int fd, int64_t end) {
    auto view = CacheFD::create();
    view->set_fd(fd);
    view->set_size(end);
    return view;
}

std::shared_ptr<CacheFD> copy_from_writer(const std::string& path, const std::shared_ptr<CacheFD>& fd,
                                          SpoolFile& spool, std::atomic<bool>* cancel) {
    if (spool.fd() < 0) {
        LOG_HTTP(ERROR) << "upload of " << path << ": no spool file";
        return nullptr;
    }
    HTTPUploadStream source(path, cancel);
    source.file = fd;
    fd->set_uploaded_bytes(0);
    std::vector<char> buf(1 << 20);
    int64_t got = 0;
    for (;;) {
        const size_t n = source.read(buf.data(), buf.size());
        if (n == CURL_READFUNC_ABORT) return nullptr;  // cancelled, or the cache file could not be read
        if (n == 0) break;                             // the writer is done and every byte is here
        if (!spool.write_at(buf.data(), static_cast<int64_t>(n), got)) {
            LOG_HTTP(ERROR) << "upload of " << path << ": the spool file took " << got << " bytes only";
            return nullptr;
        }
        got += static_cast<int64_t>(n);
    }
    return view_of(spool.fd(), got);
}

std::shared_ptr<CacheFD> settled_upload_source(const std::string& path, const std::shared_ptr<CacheFD>& fd,
                                               std::optional<SpoolFile>& spool, std::atomic<bool>* cancel) {
    if (!fd->has_transfer()) return fd;
    spool.emplace();
    auto copy = copy_from_writer(path, fd, *spool, cancel);
    if (!copy) fd->set_upload_failed(1);
    return copy;
}

}  // namespace orvo
