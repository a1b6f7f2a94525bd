// Ranged downloads: one streamed transfer per open remote file, cut into 1 MiB blocks kept in a small
// per-file cache. download() answers sequential reads from the blocks, consuming the stream (a read a few
// blocks ahead of it, one of a sequential reader's read-ahead reads in flight, waits for it, and the blocks
// before it are kept for their reads); a read the stream does not reach soon (a random read, or a read beside
// a whole-file fetch) gets a transfer of exactly its range, so it neither waits for the stream nor cancels
// it. A reader that goes on from such a read moves the stream there, unless another reader is taking from it.
// close() drops a path's transfer.
//
// A block is handed out only from bytes of a transfer that answered the range it was asked for (206 with the
// matching Content-Range, or 200 from offset 0); a failed or cut transfer never yields a partial or zeroed
// block. Failed transfers are dropped so the next read starts afresh; a transfer that fails for a transport
// reason is restarted once at the block being read.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "common/log.h"
#include "connections/formats/decimal.h"
#include "connections/http/http_connection.h"

namespace orvo {

namespace {

constexpr std::chrono::milliseconds kDataPoll{100};
// How many blocks past the stream's position a read still waits for the stream: the kernel keeps several
// read-ahead reads of one sequential reader in flight, and they reach the daemon in any order. The blocks
// before such a read are kept for the reads in flight that want them.
constexpr int64_t kStreamReach = 4;

// Whether the stream, at `position`, comes to `block` within its reach.
bool stream_reaches(int64_t position, int64_t block) {
    if (position % kDownloadBlockSize != 0) return false;  // the stream ended within a block
    const int64_t ahead = block - position / kDownloadBlockSize;
    return ahead >= 0 && ahead <= kStreamReach;
}
// Orders the blocks taken from streams and the reads of ranges of their own: a stream that gave a block after
// a path's last own range was read is in use by another reader.
std::atomic<int64_t> read_sequence{0};

// Set while a read opens a range of its own on this thread: start_download then starts a transfer that ends
// there and that no other reader shares (the backends' open() builds the request as for the stream).
thread_local int64_t t_range_end = -1;
// Set while download_to opens its transfer: the transfer hands its bytes to this sink.
thread_local const Connection::DownloadSink* t_sink = nullptr;

struct OwnRangeScope {
    explicit OwnRangeScope(int64_t end, const Connection::DownloadSink* sink = nullptr) {
        t_range_end = end;
        t_sink = sink;
    }
    ~OwnRangeScope() {
        t_range_end = -1;
        t_sink = nullptr;
    }
    OwnRangeScope(const OwnRangeScope&) = delete;
    OwnRangeScope& operator=(const OwnRangeScope&) = delete;
};

}  // namespace

int64_t content_range_start(const std::string& value) {
    constexpr std::string_view unit = "bytes ";
    if (value.compare(0, unit.size(), unit) != 0) return -1;
    size_t pos = unit.size();
    while (pos < value.size() && value[pos] == ' ') ++pos;
    const size_t first = pos;
    while (pos < value.size() && value[pos] >= '0' && value[pos] <= '9') ++pos;
    if (pos >= value.size() || value[pos] != '-') return -1;
    // More digits than a 64-bit offset holds is no offset (it would wrap into another one).
    return parse_decimal(std::string_view(value).substr(first, pos - first)).value_or(-1);
}

namespace {

// Whether the answer delivers the bytes asked for: a ranged request needs 206 from exactly its offset. An FTP
// retrieval from an offset starts with REST, which libcurl itself checks (a refused REST fails the transfer).
bool answer_matches_range(HTTPDownloadHandle& h, long status) {
    const char* scheme = nullptr;
    if (h.curl && curl_easy_getinfo(h.curl, CURLINFO_SCHEME, &scheme) == CURLE_OK && scheme &&
        (strcasecmp(scheme, "ftp") == 0 || strcasecmp(scheme, "ftps") == 0))
        return true;
    std::string range;
    if (h.response_headers) {
        auto it = h.response_headers->find("Content-Range");
        if (it != h.response_headers->end()) range = it->second;
    }
    if (status == 206) return content_range_start(range) == h.offset;
    return h.offset == 0;  // a whole-file answer only serves a transfer from the start
}

ConnectionResult failure_for_status(int32_t code) {
    ConnectionResult::ResultCode kind = ConnectionResult::FAILED;
    if (code == 404) kind = ConnectionResult::NOT_FOUND;
    if (code == 403) kind = ConnectionResult::FORBIDDEN;
    if (code == 429) kind = ConnectionResult::RATE_LIMITED;
    ConnectionResult result(kind, "the download was answered with status " + std::to_string(code));
    result.http_status = code;  // the status decides whether another try may help
    return result;
}

// Ends a transfer of one caller's own once the caller is done with it, whatever happened to it: from then
// on it hands nothing to the caller's sink.
struct EndTransfer {
    std::shared_ptr<HTTPDownloadHandle>& h;
    explicit EndTransfer(std::shared_ptr<HTTPDownloadHandle>& handle) : h(handle) {}
    EndTransfer(const EndTransfer&) = delete;
    EndTransfer& operator=(const EndTransfer&) = delete;
    ~EndTransfer() {
        if (!h) return;
        h->cancel = true;
        {
            std::lock_guard lock(h->sink_mutex);
            h->sink = nullptr;
        }
        h->notify();
    }
};

// Tells a transfer that has been silent for longer than its limit from one whose bytes keep coming.
class StallWatch {
  public:
    explicit StallWatch(std::chrono::milliseconds limit) : limit_(limit) {}
    bool stalled(int64_t progress) {
        const auto now = std::chrono::steady_clock::now();
        if (progress != seen_) {
            seen_ = progress;
            last_progress_ = now;
            return false;
        }
        return now - last_progress_ > limit_;
    }

  private:
    std::chrono::milliseconds limit_;
    int64_t seen_ = -1;
    std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();
};

}  // namespace

HTTPDownloadHandle::HTTPDownloadHandle(int64_t start, CURL* c, std::string p)
    : path(std::move(p)), position(start), offset(start), curl(c), blocks(std::make_unique<BlockCache>(6)) {}

void HTTPDownloadHandle::notify() {
    { std::lock_guard lock(wait_mutex); }
    changed.notify_all();
}

size_t download_write_callback(char* data, size_t size, size_t count, void* arg) {
    auto* h = static_cast<HTTPDownloadHandle*>(arg);
    const size_t n = size * count;
    if (h->cancel.load()) return 0;
    if (!h->checked) {
        h->checked = true;
        long status = 0;
        curl_easy_getinfo(h->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 251) {
            // The server's wait is known before its status is: a reader never sees a 429 without it.
            if (h->response_headers)
                if (auto it = h->response_headers->find("Retry-After"); it != h->response_headers->end())
                    h->retry_after_s = retry_after_seconds(it->second);
            h->code = static_cast<int32_t>(status);
            h->state = 2;
            h->notify();
            return 0;  // the error body is of no use: end the transfer
        }
        if (!answer_matches_range(*h, status)) {
            LOG_HTTP(ERROR) << "download of " << h->path << " from " << h->offset
                            << " answered without the requested range (" << status << ")";
            h->range_refused = true;
            h->state = 2;
            h->notify();
            return 0;
        }
        h->code = static_cast<int32_t>(status);
        h->notify();
    }
    if (h->to_sink) {
        // Straight to the caller's sink, never past the range's end (an FTP server sends on to the file's).
        int64_t take = static_cast<int64_t>(n);
        if (h->end > h->offset) take = std::clamp<int64_t>(h->end - h->offset - h->sunk.load(), 0, take);
        {
            std::lock_guard lock(h->sink_mutex);
            if (!h->sink || h->cancel.load()) return 0;
            if (take > 0 && !(*h->sink)(data, static_cast<size_t>(take))) {
                h->sink_stopped = true;
                return 0;
            }
        }
        h->sunk += take;
        return take == static_cast<int64_t>(n) ? n : 0;
    }
    // Hold back while the reader is behind; a reader idle for too long ends the transfer (the queued bytes
    // stay readable, and the next read past them starts a new transfer).
    if (h->queue.buffered() > kDownloadQueueLimit) {
        auto deadline = std::chrono::steady_clock::now() + h->idle_limit;
        std::unique_lock lock(h->wait_mutex);
        h->writer_waits = true;
        while (h->queue.buffered() > kDownloadQueueLimit) {
            if (h->cancel.load() || std::chrono::steady_clock::now() >= deadline) {
                h->writer_waits = false;
                if (!h->cancel.load()) LOG_HTTP(INFO) << "download of " << h->path << " idle, transfer ended";
                return 0;
            }
            h->changed.wait_for(lock, kDataPoll);
        }
        h->writer_waits = false;
    }
    try {
        h->queue.append(data, n);
    } catch (const std::bad_alloc&) {
        LOG_HTTP(ERROR) << "Allocation failed: download chunk of " << n << " bytes";
        return 0;  // never drop bytes silently: later blocks would shift
    }
    // A server that sends past a bounded range's end has sent all that was asked for.
    if (h->end > h->offset && h->queue.buffered() > h->end - h->offset) {
        h->notify();
        return 0;
    }
    // Wake the reader only once what it waits for is there (a wake-up per chunk costs more than the copy).
    const int64_t wanted = h->reader_wants.load();
    if (wanted > 0 && h->queue.buffered() >= wanted) h->notify();
    return n;
}

int download_progress_callback(void* arg, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* h = static_cast<HTTPDownloadHandle*>(arg);
    if (h->cancel.load()) return 1;
    if (h->stall_limit.count() <= 0) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (dlnow != h->progress_seen) {
        h->progress_seen = dlnow;
        h->progress_at = now;
        return 0;
    }
    if (now - h->progress_at <= h->stall_limit) return 0;
    LOG_HTTP(ERROR) << "download of " << h->path << " stalled";
    return 1;
}

std::shared_ptr<HTTPDownloadHandle> HTTPConnection::find_handle(const std::string& path) {
    std::lock_guard lock(handles_mutex);
    auto it = handles.find(path);
    return it == handles.end() ? nullptr : it->second;
}

std::shared_ptr<HTTPDownloadHandle> HTTPConnection::shared_stream(const std::string& path) {
    return t_range_end >= 0 ? nullptr : find_handle(path);
}

std::shared_ptr<HTTPDownloadHandle> HTTPConnection::start_download(const std::string& path,
                                                                   HTTPConnectionRequest request,
                                                                   uint64_t start) {
    const int64_t end = t_range_end;
    if (end < 0)
        if (auto existing = find_handle(path)) return existing;
    auto handle = std::make_shared<HTTPDownloadHandle>(static_cast<int64_t>(start), request.curl.get(), path);
    handle->idle_limit = low_speed_time;
    handle->state = 0;
    handle->end = end;
    if (end >= 0 && t_sink) {
        handle->sink = t_sink;
        handle->to_sink = true;
    }
    if (end >= 0) {
        // The read's own limit, from the start (an answer that never comes) and after every byte.
        handle->stall_limit =
            std::min<std::chrono::milliseconds>(read_wait_limit, connect_timeout + low_speed_time);
        handle->progress_at = std::chrono::steady_clock::now();
    }
    request.download = handle;
    // Started outside handles_mutex: authorising may talk to the network.
    HTTPConnectionResponse r = _perform(std::move(request), 1, 0);
    if (r.code == 401) {
        handle->code = 401;
        handle->state = 2;
        handle->finished = 1;
    }
    if (end >= 0) return handle;  // one reader's range: never the path's stream
    std::lock_guard lock(handles_mutex);
    auto [it, inserted] = handles.emplace(path, handle);
    if (!inserted) {  // another reader opened the path meanwhile: keep theirs
        handle->cancel = true;
        handle->notify();
    }
    return it->second;
}

void HTTPConnection::drop(const std::string& path, const std::shared_ptr<HTTPDownloadHandle>& handle) {
    {
        std::lock_guard lock(handles_mutex);
        handle->cancel = true;
        handle->queue.clear();
        auto it = handles.find(path);
        if (it != handles.end() && it->second == handle) handles.erase(it);
    }
    handle->notify();
}

void HTTPConnection::close(std::string path) {
    std::shared_ptr<HTTPDownloadHandle> handle;
    {
        std::lock_guard lock(handles_mutex);
        range_ends_.erase(path);
        auto it = handles.find(path);
        if (it == handles.end()) return;
        handle = it->second;
        handle->cancel = true;
        handle->queue.clear();
        handles.erase(it);
    }
    handle->notify();
}

bool HTTPConnection::wants_own_range(const std::string& path, int64_t offset) {
    const int64_t block = offset / kDownloadBlockSize;
    bool continues = false;  // the read follows the path's last read of its own
    int64_t range_read_at = 0;
    std::shared_ptr<HTTPDownloadHandle> h;
    {
        std::lock_guard lock(handles_mutex);
        if (auto r = range_ends_.find(path); r != range_ends_.end()) {
            continues = r->second.end == offset;
            range_read_at = r->second.at;
        }
        if (auto it = handles.find(path); it != handles.end()) h = it->second;
    }
    // A file's first read, from its start too, takes only its own range: a stream that ran ahead of it
    // would keep the processors busy while its answer waits for one. The read that follows it starts the
    // stream.
    if (!h) return !continues;
    continues = continues || offset == 0;
    if (h->blocks->exists(block)) return false;
    if (stream_reaches(h->position.load(), block)) return false;
    if (!continues) return true;
    return h->taken_at.load() > range_read_at;
}

ConnectionResult HTTPConnection::await_answer(const std::string& path, const std::string& id, uint64_t start,
                                              std::chrono::milliseconds answer_limit, bool& reauthorized,
                                              std::shared_ptr<HTTPDownloadHandle>& h) {
    const auto give_up = [&](int32_t code, bool close_path) {
        if (close_path && h) drop(path, h);
        return ConnectionResult(static_cast<ConnectionResult::ResultCode>(code));
    };
    // Every wait of this read, the server's Retry-After included, stays within the read's own limit.
    const auto read_deadline = std::chrono::steady_clock::now() + answer_limit;
    for (uint32_t attempt = 0;; ++attempt) {
        sleep_for_rate();
        const uint64_t generation = auth_generation_.load();
        try {
            h = open(path, id, start);
        } catch (const std::exception& e) {
            LOG_HTTP(ERROR) << "download open failed: " << e.what();
            h = nullptr;
            if (attempt >= 4) return give_up(ConnectionResult::FAILED, false);
            backoff(attempt + 1);
            continue;
        }
        if (!h) return give_up(ConnectionResult::FAILED, false);
        {
            const auto deadline = std::chrono::steady_clock::now() + answer_limit;
            std::unique_lock lock(h->wait_mutex);
            while (h->code.load() == 0 && h->finished.load() == 0 && h->state.load() != 2) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    lock.unlock();
                    LOG_HTTP(ERROR) << "no answer for the download of " << path;
                    return give_up(ConnectionResult::FAILED, true);
                }
                h->changed.wait_for(lock, kDataPoll);
            }
        }
        const int32_t code = h->code.load();
        if (code == 401 && !reauthorized) {
            // An expired token: renew it once and start the transfer again.
            reauthorized = true;
            drop(path, h);
            if (reauthorize_after_401(generation)) continue;
            return give_up(ConnectionResult::FAILED, false);
        }
        if (code == 429) {
            // A fresh transfer for each attempt, after the back-off (and the server's Retry-After).
            drop(path, h);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                read_deadline - std::chrono::steady_clock::now());
            if (attempt == 4 || !pacer().after_failure(attempt + 1, h->retry_after_s.load(), left)) {
                bump_sleep_baseline();
                return give_up(ConnectionResult::RATE_LIMITED, false);
            }
            continue;
        }
        return ConnectionResultSuccess();
    }
}

ConnectionResult HTTPConnection::open_own_range(const std::string& path, const std::string& id, int64_t from,
                                                int64_t end, const DownloadSink* sink,
                                                std::chrono::milliseconds answer_limit, bool& reauthorized,
                                                std::shared_ptr<HTTPDownloadHandle>& h) {
    {
        OwnRangeScope own(end, sink);
        if (ConnectionResult opened =
                await_answer(path, id, static_cast<uint64_t>(from), answer_limit, reauthorized, h);
            !opened.ok())
            return opened;
    }
    if (h->range_refused.load()) return ConnectionResult(ConnectionResult::FAILED);
    if (const int32_t code = h->code.load(); code > 250 && code != 600) {
        if (code > 350 && code != 404 && code != 403 && code != 416)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        return failure_for_status(code);
    }
    return ConnectionResultSuccess();
}

ConnectionResult HTTPConnection::download_range(const std::string& path, const std::string& id, char* buf,
                                                uint64_t offset, uint64_t length, int32_t* delivered) {
    *delivered = 0;
    const auto answer_limit =
        std::min<std::chrono::milliseconds>(read_wait_limit, connect_timeout + low_speed_time);
    const auto wanted = static_cast<int64_t>(length);
    bool reauthorized = false;
    for (int restarts = 0;; ++restarts) {
        std::shared_ptr<HTTPDownloadHandle> h;
        const EndTransfer end_transfer{h};  // the transfer is this read's alone: it ends with the read
        if (ConnectionResult opened =
                open_own_range(path, id, static_cast<int64_t>(offset), static_cast<int64_t>(offset + length),
                               nullptr, answer_limit, reauthorized, h);
            !opened.ok())
            return opened;
        bool failed = false;
        {
            // Waits while bytes keep coming; a transfer silent this long counts as failed.
            StallWatch watch(answer_limit);
            std::unique_lock lock(h->wait_mutex);
            h->reader_wants = wanted;
            for (;;) {
                const int64_t queued = h->queue.buffered();
                if (queued >= wanted || h->finished.load() == 1) break;
                if (h->state.load() == 2 || online.load() == 0) {
                    failed = true;
                    break;
                }
                if (watch.stalled(queued)) {
                    LOG_HTTP(ERROR) << "download of " << path << " stalled";
                    failed = true;
                    break;
                }
                h->changed.wait_for(lock, kDataPoll);
            }
            h->reader_wants = 0;
        }
        if (h->queue.buffered() < wanted && (failed || h->state.load() == 2)) {
            const int32_t failed_code = h->code.load();
            if (h->range_refused.load()) return ConnectionResult(ConnectionResult::FAILED);
            if (failed_code > 250 && failed_code != 600) return failure_for_status(failed_code);
            if (online.load() != 0 && restarts < 1) continue;  // once more, on a new transfer
            return ConnectionResult(ConnectionResult::FAILED);
        }
        const int64_t take = std::min<int64_t>(wanted, h->queue.buffered());
        const int64_t got = take > 0 ? h->queue.read(buf, static_cast<uint64_t>(take)) : 0;
        *delivered = static_cast<int32_t>(got);
        if (got != wanted) return ConnectionResult(ConnectionResult::FAILED);  // the file ended early
        {
            std::lock_guard lock(handles_mutex);
            range_ends_[path] = {static_cast<int64_t>(offset + length), ++read_sequence};
        }
        return ConnectionResultSuccess();
    }
}

ConnectionResult HTTPConnection::download_to(const std::string& path, const std::string& id, uint64_t offset,
                                             uint64_t length, uint64_t filesize, const DownloadSink& sink,
                                             int64_t* delivered) {
    (void)filesize;
    *delivered = 0;
    if (length == 0) return ConnectionResultSuccess();
    const auto answer_limit =
        std::min<std::chrono::milliseconds>(read_wait_limit, connect_timeout + low_speed_time);
    const auto wanted = static_cast<int64_t>(length);
    const int64_t end = static_cast<int64_t>(offset + length);
    bool reauthorized = false;
    for (int restarts = 0;; ++restarts) {
        const int64_t from = static_cast<int64_t>(offset) + *delivered;
        std::shared_ptr<HTTPDownloadHandle> h;
        const EndTransfer end_transfer{h};  // the transfer is this call's alone
        if (ConnectionResult opened =
                open_own_range(path, id, from, end, &sink, answer_limit, reauthorized, h);
            !opened.ok())
            return opened;
        {
            // Waits while bytes keep coming; a transfer silent this long counts as failed.
            StallWatch watch(answer_limit);
            std::unique_lock lock(h->wait_mutex);
            for (;;) {
                const int64_t sunk = h->sunk.load();
                if (h->finished.load() == 1 || h->sink_stopped.load() || from + sunk >= end) break;
                if (h->state.load() == 2 || online.load() == 0) break;
                if (watch.stalled(sunk)) {
                    LOG_HTTP(ERROR) << "download of " << path << " stalled";
                    break;
                }
                h->changed.wait_for(lock, kDataPoll);
            }
        }
        // No byte reaches the sink after this: what it took is final.
        {
            std::lock_guard lock(h->sink_mutex);
            h->sink = nullptr;
        }
        *delivered += h->sunk.load();
        if (*delivered >= wanted) return ConnectionResultSuccess();
        if (h->sink_stopped.load())
            return ConnectionResult(ConnectionResult::FAILED, "the download was stopped");
        if (h->range_refused.load()) return ConnectionResult(ConnectionResult::FAILED);
        const int32_t failed_code = h->code.load();
        if (failed_code > 250 && failed_code != 600) return failure_for_status(failed_code);
        if (online.load() != 0 && restarts < 1)
            continue;  // once more, on a new transfer from where it stopped
        return ConnectionResult(ConnectionResult::FAILED);
    }
}

ConnectionResult HTTPConnection::download(std::string path, std::string id, char* buf, uint64_t offset,
                                          uint64_t length, uint64_t file_size, int32_t* delivered) {
    uint64_t total = 0;
    // A reader (an application's read) waits this long at most for an answer, and for more bytes.
    const auto answer_limit =
        std::min<std::chrono::milliseconds>(read_wait_limit, connect_timeout + low_speed_time);
    int restarts = 0;           // transfers restarted after a transport failure in this call
    bool reauthorized = false;  // credentials renewed after a 401 in this call
    std::shared_ptr<HTTPDownloadHandle> h;
    const auto give_up = [&](int32_t code, bool close_path) {
        if (close_path && h) drop(path, h);
        return ConnectionResult(static_cast<ConnectionResult::ResultCode>(code));
    };
    for (;;) {
        if (total == length) {
            if (h && static_cast<uint64_t>(h->position.load()) == file_size) drop(path, h);
            *delivered = static_cast<int32_t>(total);
            return ConnectionResultSuccess();
        }
        const int64_t block = static_cast<int64_t>(offset / kDownloadBlockSize);
        const int64_t block_start = block * kDownloadBlockSize;

        if (wants_own_range(path, static_cast<int64_t>(offset))) {
            int32_t got = 0;
            ConnectionResult own = download_range(path, id, buf + total, offset, length - total, &got);
            *delivered = static_cast<int32_t>(total) + got;
            return own;
        }
        if (ConnectionResult opened =
                await_answer(path, id, static_cast<uint64_t>(block_start), answer_limit, reauthorized, h);
            !opened.ok())
            return opened;
        const int32_t code = h->code.load();
        if (h->range_refused.load()) return give_up(ConnectionResult::FAILED, true);
        if (code > 250 && code != 600) {
            if (code > 350 && code != 404 && code != 403)
                std::this_thread::sleep_for(std::chrono::seconds(1));
            *delivered = 0;
            drop(path, h);
            return failure_for_status(code);
        }

        std::shared_ptr<DownloadBlock> data;
        {
            auto cache_lock = h->blocks->lock();
            if (h->blocks->exists(block)) data = h->blocks->get(block);
        }
        if (!data) {
            std::unique_lock reader(h->read_mutex);
            if (h->blocks->exists(block)) {
                data = h->blocks->get(block);
            } else if (!stream_reaches(h->position.load(), block)) {
                // Not within the stream's reach: start a transfer at the block.
                reader.unlock();
                drop(path, h);
                continue;
            } else {
                const int64_t position = h->position.load();
                // The block the stream brings next: this read's, or one before it that is kept.
                const int64_t next = position / kDownloadBlockSize;
                const bool mine = next == block;
                const int64_t wanted = std::max<int64_t>(
                    0, std::min<int64_t>(kDownloadBlockSize, static_cast<int64_t>(file_size) - position));
                // What this read needs of its block: it is answered as soon as that much is in.
                const int64_t in_block = mine ? static_cast<int64_t>(offset % kDownloadBlockSize) : 0;
                const int64_t need =
                    mine ? std::min<int64_t>(wanted, in_block + static_cast<int64_t>(length - total))
                         : wanted;
                bool restart = false;
                bool partial = false;
                {
                    // Waits while bytes keep coming; a transfer silent this long counts as failed.
                    StallWatch watch(answer_limit);
                    std::unique_lock lock(h->wait_mutex);
                    h->reader_wants = std::max<int64_t>(need, 1);
                    for (;;) {
                        if (h->cancel.load()) {  // dropped: its queue no longer continues the stream
                            restart = true;
                            break;
                        }
                        const int64_t queued = h->queue.buffered();
                        if (queued >= wanted) break;
                        if (queued >= need && need > in_block) {
                            partial = true;
                            break;
                        }
                        if (h->state.load() == 2) {
                            restart = true;
                            break;
                        }
                        if (online.load() == 0) {
                            lock.unlock();
                            reader.unlock();
                            return give_up(ConnectionResult::FAILED, true);
                        }
                        if (h->finished.load() == 1) break;  // the file ended early: the block is cut
                        if (watch.stalled(queued)) {
                            LOG_HTTP(ERROR) << "download of " << path << " stalled";
                            restart = true;
                            break;
                        }
                        h->changed.wait_for(lock, kDataPoll);
                    }
                    h->reader_wants = 0;
                }
                if (restart) {
                    reader.unlock();
                    const bool dropped_elsewhere = h->cancel.load();  // another reader moved the stream
                    drop(path, h);
                    if (dropped_elsewhere) continue;
                    const int32_t failed_code = h->code.load();
                    if (h->range_refused.load()) return ConnectionResult(ConnectionResult::FAILED);
                    if (failed_code > 250 && failed_code != 600) {
                        *delivered = 0;
                        return failure_for_status(failed_code);
                    }
                    if (restarts++ < 1) continue;  // once more from this block, on a new transfer
                    return ConnectionResult(ConnectionResult::FAILED);
                }
                if (partial) {
                    // The rest of the block is still coming: copy this read's bytes and leave the block
                    // queued.
                    const int64_t count = need - in_block;
                    const int64_t got = h->queue.peek(buf + total, static_cast<uint64_t>(in_block),
                                                      static_cast<uint64_t>(count));
                    if (h->cancel.load() || got != count) {
                        reader.unlock();
                        continue;  // dropped meanwhile: the bytes may not follow the position
                    }
                    offset += static_cast<uint64_t>(count);
                    total += static_cast<uint64_t>(count);
                    continue;
                }
                const int64_t take = std::min<int64_t>(wanted, h->queue.buffered());
                if (mine && offset % kDownloadBlockSize == 0 && take > 0 &&
                    static_cast<int64_t>(length - total) >= take) {
                    // The whole block goes to this caller (a whole-file fetch, or a read-ahead of a block):
                    // straight from the queue into its buffer, kept nowhere else.
                    const int64_t got = h->queue.read(buf + total, static_cast<uint64_t>(take));
                    if (h->cancel.load()) {
                        reader.unlock();
                        continue;  // dropped meanwhile: the bytes may not follow the position
                    }
                    h->position = position + got;
                    h->taken_at = ++read_sequence;
                    if (h->writer_waits.load()) h->notify();
                    offset += static_cast<uint64_t>(got);
                    total += static_cast<uint64_t>(got);
                    continue;
                }
                data = std::make_shared_for_overwrite<DownloadBlock>();
                data->length = take > 0 ? h->queue.read(data->data, static_cast<uint64_t>(take)) : 0;
                data->index = next;
                if (h->cancel.load()) {
                    // Dropped while the block was taken: its bytes may not follow the position. Read again.
                    reader.unlock();
                    continue;
                }
                if (data->length > 0) h->blocks->put(next, data);
                h->position = position + data->length;
                h->taken_at = ++read_sequence;
                if (h->writer_waits.load()) h->notify();  // room in the queue for the transfer
                if (!mine) {
                    if (data->length < wanted) {
                        // The file ended before this read's block (it is shorter on the server now).
                        reader.unlock();
                        drop(path, h);
                        *delivered = static_cast<int32_t>(total);
                        return ConnectionResult(ConnectionResult::FAILED);
                    }
                    data.reset();  // kept for its reader; the stream goes on towards this read's block
                    continue;
                }
            }
        }

        const int64_t in_block = static_cast<int64_t>(offset % kDownloadBlockSize);
        const int64_t available = in_block < data->length ? data->length - in_block : 0;
        const int64_t count = std::min<int64_t>(available, static_cast<int64_t>(length - total));
        if (count <= 0) {
            drop(path, h);
            *delivered = static_cast<int32_t>(total);
            return ConnectionResult(ConnectionResult::FAILED);
        }
        std::memcpy(buf + total, data->data + in_block, static_cast<size_t>(count));
        offset += static_cast<uint64_t>(count);
        total += static_cast<uint64_t>(count);
    }
}

}  // namespace orvo
