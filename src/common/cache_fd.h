// CacheFD, the one shared handle of a file open in the local cache directory, and ChunkQueue, the byte queue
// that carries a streamed upload (writer -> upload) or a ranged download (transfer -> reader).
//
// Lock order: a CacheFD's mutex before its ChunkQueue's mutex. Nothing waits while holding either (the wait
// for a running upload releases the CacheFD's mutex while it sleeps on its condition variable).
// A CacheFD closes nothing: the open-file table owns the descriptor's lifetime.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvo {

class ChunkQueue {
  public:
    // Appends a chunk (taking its bytes) and counts it as buffered.
    void push(std::vector<char> chunk);
    // Appends a copy of n bytes, filling fixed-size slabs that are reused once read (a stream of small
    // writes allocates nothing once it runs). Throws std::bad_alloc with nothing appended.
    void append(const char* data, size_t n);
    // Moves up to n queued bytes into buf and returns how many; never waits.
    int64_t read(char* buf, uint64_t n);
    // Copies up to n queued bytes, from skip bytes past the next one to read, leaving them queued.
    int64_t peek(char* buf, uint64_t skip, uint64_t n) const;
    int64_t buffered() const;
    // Drops everything queued (a download that is abandoned).
    void clear();

  private:
    mutable std::mutex mutex_;  // guards everything below
    int64_t buffered_ = 0;      // pushed and not yet read, current chunk's rest included
    std::deque<std::vector<char>> chunks_;
    std::vector<char> current_;  // chunk being read
    size_t offset_ = 0;          // read position in current_; 0 with current_ empty: none in progress
    std::vector<std::vector<char>> spare_;  // read slabs kept for append (a few at most)
};

class CacheFD {
  public:
    static constexpr int64_t kNoFd = -1;

    static std::shared_ptr<CacheFD> create() { return std::make_shared<CacheFD>(); }

    void set_fd(int64_t fd);
    int64_t get_fd() const;
    void add_open();
    int32_t release_open();  // subtracts one open, returns the remaining count
    int32_t open_count() const;
    // Opens that may write (the open-file table counts them per handle): only these can still feed a stream.
    void add_writer();
    int32_t release_writer();  // subtracts one writer, returns the remaining count
    int32_t writers() const;
    void set_path(std::string path);
    std::string get_path() const;
    int64_t get_mtime() const;
    void set_mtime(int64_t t);
    int64_t get_size() const;
    void set_size(int64_t s);
    void set_uploading(int32_t v);
    int32_t uploading() const;
    void set_upload_failed(int32_t v);
    int32_t upload_failed() const;
    void set_uploaded_bytes(int64_t v);
    int64_t uploaded_bytes() const;
    void set_done_writing(int32_t v);
    int32_t done_writing() const;
    bool has_transfer() const;
    // Attaches a new empty queue (each streamed-upload attempt gets its own) and returns it. The file's
    // bytes up to `size` are in the cache file; every later one comes through the queue (and is written to
    // the cache file as well): size is where the queue's stream starts.
    std::shared_ptr<ChunkQueue> attach_transfer(int64_t size);
    std::shared_ptr<ChunkQueue> attach_transfer() { return attach_transfer(get_size()); }
    // Where an upload's read of the cache file ends: the start of the queue's stream while one is attached
    // (the bytes past it are sent from the queue, never twice), else the size.
    int64_t file_part_end() const;
    std::shared_ptr<ChunkQueue> transfer() const;
    int64_t buffered_bytes() const;
    int64_t read_stream(char* buf, uint64_t n);
    // read_stream that also writes the bytes into the cache file at their place in the file (the queue holds
    // the last bytes of the file): what leaves the queue is kept here too. -1 when the cache file cannot take
    // them (errno set; nothing leaves the queue then).
    int64_t read_stream_kept(char* buf, uint64_t n);
    // Ends the streaming of a file still being written whose upload cannot go on: what is still queued goes
    // into the cache file at its place, and the queue is detached, so that later writes go to the cache file
    // as for any cached file. False when the cache file cannot take the bytes (the queue stays then).
    bool keep_stream_locally();
    // The release of a streamed file's writer: waits, at most `limit`, while a running upload still reads
    // the file (uploading, a queue attached, no other writer). True when no upload reads it any more.
    bool wait_while_upload_reads(std::chrono::milliseconds limit);

    // Positioned I/O on the descriptor: each call reaches its own offset whatever other threads do.
    // pwrite raises size to the end of the write. Both return the count or -1 with errno set.
    int64_t pread(char* buf, uint64_t n, int64_t offset) const;
    int64_t pwrite(const char* buf, uint64_t n, int64_t offset);

    // SHA-1 of the first size bytes (fewer when the file is shorter), lower-case hex.
    std::string sha1() const;

    std::recursive_mutex& mutex() const { return mutex_; }

  private:
    mutable std::recursive_mutex mutex_;   // guards every field below
    std::condition_variable_any changed_;  // told when uploading_, open_count_, writers_ or transfer_ changes
    int32_t uploading_ = 0;
    int64_t fd_ = kNoFd;
    int32_t open_count_ = 0;
    int32_t writers_ = 0;
    int32_t done_writing_ = 0;
    int64_t mtime_ = 0;
    int64_t size_ = 0;
    std::shared_ptr<ChunkQueue> transfer_;
    int64_t stream_start_ = 0;  // the file offset of the queue's first byte (attach_transfer)
    int64_t uploaded_bytes_ = 0;
    std::string path_;
    int32_t upload_failed_ = 0;
};

}  // namespace orvo
