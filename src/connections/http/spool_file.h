// SpoolFile: an anonymous file in the temporary folder ($TMPDIR, else /tmp), gone when closed, that holds
// bytes of a still-written file taken from its streaming queue, so that a part of an upload can be sent again
// after a failure (the queue gives each byte once). view_of offers a range of it to the transport's upload
// stream as a CacheFD.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/cache_fd.h"

namespace orvo {

class SpoolFile {
  public:
    SpoolFile();
    ~SpoolFile();
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;
    int fd() const { return fd_; }
    bool write_at(const char* data, int64_t n, int64_t offset);
    // Gives back the disk space of bytes already sent.
    void release(int64_t offset, int64_t length);

  private:
    int fd_ = -1;
};

// A reply body kept in a spool as it arrives (give chunks() to HTTPConnectionRequest::body_chunks), then
// read back from its start: a large reply is never held in memory. A new try of the request starts it again.
class SpooledReply {
  public:
    SpooledReply();
    SpooledReply(const SpooledReply&) = delete;
    SpooledReply& operator=(const SpooledReply&) = delete;
    bool open() const { return spool_.fd() >= 0; }
    const std::function<bool(const char* data, size_t n)>* chunks() const { return &keep_; }
    bool keep_failed() const { return keep_failed_; }  // a chunk could not be written
    int64_t size() const { return kept_; }
    int fd() const { return spool_.fd(); }
    // A buffered reader of the kept bytes from the start; null when the descriptor cannot be duplicated.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> reader() const;

  private:
    SpoolFile spool_;
    int64_t kept_ = 0;
    bool keep_failed_ = false;
    std::function<bool(const char*, size_t)> keep_;
};

// The bytes a SpooledReply kept, mapped for reading as one text. Pages read through are given back as the
// reader goes (release_to), so that a large reply never stays resident; they can be read again.
class MappedReply {
  public:
    explicit MappedReply(const SpooledReply& reply);
    ~MappedReply();
    MappedReply(const MappedReply&) = delete;
    MappedReply& operator=(const MappedReply&) = delete;
    bool ok() const { return size_ == 0 || data_ != nullptr; }
    std::string_view text() const { return {static_cast<const char*>(data_), size_}; }
    // The pages before offset leave the process's memory (at most a few at a time stay).
    void release_to(size_t offset);

  private:
    void* data_ = nullptr;
    size_t size_ = 0;
    size_t released_ = 0;
};

// A CacheFD that reads the first end bytes of another descriptor (which stays owned by its caller).
std::shared_ptr<CacheFD> view_of(int fd, int64_t end);

// A file still being written, its bytes taken from the writer (who gives each byte once) into spool until the
// writer is done: a copy whose length is known and whose parts can be sent again, as a view of spool. Null
// when that fails or is cancelled; path names the file in the log.
std::shared_ptr<CacheFD> copy_from_writer(const std::string& path, const std::shared_ptr<CacheFD>& fd,
                                          SpoolFile& spool, std::atomic<bool>* cancel);

// The file an upload reads: fd itself, or for a file still being written its copy in a new spool (made in
// *spool) once the writer is done. Null when the copy fails or is cancelled; fd is then marked failed.
std::shared_ptr<CacheFD> settled_upload_source(const std::string& path, const std::shared_ptr<CacheFD>& fd,
                                               std::optional<SpoolFile>& spool, std::atomic<bool>* cancel);

}  // namespace orvo
