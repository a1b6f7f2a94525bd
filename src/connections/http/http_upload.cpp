// Streamed uploads: the libcurl read and seek callbacks over an HTTPUploadStream (head text, cache-file
// content, chunks of a file still being written, tail text), with a byte budget per stream so a backend can
// send a file in parts. A rewind replays the stream's own part; the cancel flag is checked at every call and
// inside every wait, and (through the progress callback) while libcurl waits for the server.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/log.h"
#include "connections/http/http_connection.h"

namespace orvo {

HTTPUploadStream::HTTPUploadStream(std::string p, std::atomic<bool>* c) : cancel(c), path(std::move(p)) {}

int64_t HTTPUploadStream::budget(int64_t want) const {
    if (limit <= 0) return want;
    return std::max<int64_t>(0, std::min<int64_t>(want, limit - sent));
}

size_t HTTPUploadStream::read(char* buf, size_t n) {
    std::lock_guard lock(mutex_);
    const size_t count = read_locked(buf, n);
    // Time spent here waiting for the writer is no stall of the server.
    progress_at_ = std::chrono::steady_clock::now();
    if (count != CURL_READFUNC_ABORT && abort_past >= 0 && sent > abort_past) {
        LOG_HTTP(ERROR) << "upload of " << path << ": more than " << abort_past << " bytes; stopped";
        return CURL_READFUNC_ABORT;
    }
    return count;
}

bool HTTPUploadStream::still_moving(int64_t transferred) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (transferred != progress_bytes_) {
        progress_bytes_ = transferred;
        progress_at_ = now;
        return true;
    }
    if (stall_limit.count() > 0 && now - progress_at_ > stall_limit) {
        LOG_HTTP(ERROR) << "upload of " << path << " stalled: the server took nothing for "
                        << stall_limit.count() << " ms";
        return false;
    }
    return true;
}

size_t HTTPUploadStream::read_locked(char* buf, size_t n) {
    if (cancelled()) {
        LOG_HTTP(INFO) << "read cancelled";
        return CURL_READFUNC_ABORT;
    }
    if (head_pos_ < head.size()) {
        size_t count = std::min(n, head.size() - head_pos_);
        std::memcpy(buf, head.data() + head_pos_, count);
        head_pos_ += count;
        return count;
    }
    if (file && !file_done) {
        const int64_t from = file->uploaded_bytes();
        if (part_start_ < 0) part_start_ = from;
        // The cache file up to where a queue's stream starts: the bytes past it come from the queue (the
        // writer puts them in the cache file too), and are never sent twice.
        int64_t count = budget(std::min<int64_t>(static_cast<int64_t>(n), file->file_part_end() - from));
        if (count > 0) {
            int64_t got = file->pread(buf, static_cast<uint64_t>(count), from);
            if (got < 0) {
                LOG_HTTP(ERROR) << "upload of " << path << ": cache file read failed";
                return CURL_READFUNC_ABORT;
            }
            if (got == 0 && !file->has_transfer()) {
                // The cache file holds less than the size to send: never send a short body as complete.
                LOG_HTTP(ERROR) << "upload of " << path << ": cache file shorter than " << file->get_size();
                return CURL_READFUNC_ABORT;
            }
            count = got;
        }
        if (count > 0) {
            file->set_uploaded_bytes(from + count);
            file->set_uploading(1);
            sent += count;
            return static_cast<size_t>(count);
        }
        file_done = true;
    }
    if (file && file->has_transfer()) {
        for (;;) {
            const int64_t buffered = file->buffered_bytes();
            if (buffered > 0) {
                const int64_t count = budget(std::min<int64_t>(static_cast<int64_t>(n), buffered));
                if (count == 0) return 0;  // this part's budget is spent
                const int64_t moved = keep_sent ? file->read_stream_kept(buf, static_cast<uint64_t>(count))
                                                : file->read_stream(buf, static_cast<uint64_t>(count));
                if (moved < 0) {
                    LOG_HTTP(ERROR) << "upload of " << path << ": cache file write failed";
                    return CURL_READFUNC_ABORT;
                }
                if (moved > 0) {
                    queue_used_ = true;
                    file->set_uploaded_bytes(file->uploaded_bytes() + moved);
                    sent += moved;
                    return static_cast<size_t>(moved);
                }
                continue;
            }
            if (file->done_writing() != 0) {
                LOG_INFO_(INFO) << "Breaking because donewriting";
                break;
            }
            if (cancelled()) {
                LOG_HTTP(INFO) << "read cancelled";
                return CURL_READFUNC_ABORT;
            }
            std::this_thread::sleep_for(queue_poll);
        }
    }
    if (tail_pos_ < tail.size()) {
        size_t count = std::min(n, tail.size() - tail_pos_);
        std::memcpy(buf, tail.data() + tail_pos_, count);
        tail_pos_ += count;
        LOG_HTTP(INFO) << "sending last part " << sent;
        if (tail_pos_ == tail.size()) body_sent_ = true;
        return count;
    }
    body_sent_ = true;
    return 0;
}

bool HTTPUploadStream::rewind() {
    std::lock_guard lock(mutex_);
    if (queue_used_) return false;  // chunks of a still-written file are gone once sent
    head_pos_ = 0;
    tail_pos_ = 0;
    if (file && part_start_ >= 0) file->set_uploaded_bytes(part_start_);
    sent = 0;
    file_done = false;
    body_sent_ = false;
    return true;
}

size_t ReadStreamCallback(char* buffer, size_t size, size_t count, void* stream) {
    return static_cast<HTTPUploadStream*>(stream)->read(buffer, size * count);
}

int ReadStreamSeekCallback(void* stream, curl_off_t offset, int origin) {
    auto* s = static_cast<HTTPUploadStream*>(stream);
    LOG_HTTP(INFO) << "Asking for seek at " << offset << " : " << origin;
    if (offset != 0 || origin != SEEK_SET || !s->rewind()) {
        LOG_HTTP(INFO) << "can't seek";
        return CURL_SEEKFUNC_CANTSEEK;
    }
    LOG_HTTP(INFO) << "seek ok";
    return CURL_SEEKFUNC_OK;
}

}  // namespace orvo
