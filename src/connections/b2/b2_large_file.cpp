// The B2 upload in parts: files of B2Connection::large_file_threshold bytes and more, and files the core
// uploads while they are still written (a streaming queue on the CacheFD). It uses the native large-file
// exchange: b2_start_large_file, b2_get_upload_part_url, b2_upload_part (each part with its own SHA-1) and
// b2_finish_large_file with the parts' SHA-1s; an upload that fails is cancelled on the service
// (b2_cancel_large_file), so no unfinished parts stay stored.
//
// Parts keep within the service's limits: at least the account's minimum part size (but the last), at most
// 5 GB, at most 10,000 of them. The bytes already in the cache file go out in even parts straight from it;
// bytes of a still-written file are first moved from its queue into an anonymous spool file by a helper
// thread (so the writer never waits on the network), and each part is sent from there with its SHA-1. A part
// is therefore replayable: a failed part is tried again with back-off (part_tries in all), on a new upload
// address. A still-written file completes only after its writer is done; when it grows no more for
// data_wait while its writer keeps it open, the upload fails instead of holding the queue worker for good.
// A still-written file that ends up smaller than the threshold, before any part went out, is stored by one
// native upload from the spool.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/hashes.h"
#include "common/helpers.h"
#include "common/log.h"
#include "connections/b2/b2_connection.h"
#include "connections/http/spool_file.h"

namespace orvo {

namespace {

constexpr int64_t kCopyChunk = 1 << 20;

// SHA-1 of length bytes at offset of the view; "" when they cannot all be read.
std::string sha1_of_range(const CacheFD& view, int64_t offset, int64_t length) {
    SHA1 hash;
    std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(kCopyChunk, std::max<int64_t>(length, 1))));
    while (length > 0) {
        const int64_t got =
            view.pread(buf.data(), static_cast<uint64_t>(std::min<int64_t>(length, buf.size())), offset);
        if (got <= 0) return {};
        hash.update(buf.data(), static_cast<uint64_t>(got));
        offset += got;
        length -= got;
    }
    return hash.hex_digest();
}

std::string text_member(const nlohmann::json& j, const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool worth_retrying(int status) {
    return status == 401 || status == 408 || status == 429 || (status >= 500 && status <= 600);
}

}  // namespace

// One upload in parts; lives for one call of B2Connection::upload.
class B2LargeFileUpload {
  public:
    B2LargeFileUpload(B2Connection& conn, std::string path, B2Connection::Location where, std::string bucket,
                      std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel)
        : conn_(conn),
          path_(std::move(path)),
          where_(std::move(where)),
          bucket_(std::move(bucket)),
          fd_(std::move(fd)),
          cancel_(cancel) {}
    ~B2LargeFileUpload() { stop_spooler(); }
    B2LargeFileUpload(const B2LargeFileUpload&) = delete;
    B2LargeFileUpload& operator=(const B2LargeFileUpload&) = delete;

    ConnectionResult run() {
        fd_->set_uploading(1);
        ConnectionResult r = fd_->has_transfer() ? run_streamed() : run_cached();
        stop_spooler();
        if (!r.ok() && !large_id_.empty()) cancel_large_file();
        fd_->set_uploading(0);
        return r;
    }

  private:
    bool cancelled() const { return cancel_ && cancel_->load(); }

    int64_t minimum_part() {
        const nlohmann::json account = conn_.b2_account();
        auto it = account.find("absoluteMinimumPartSize");
        if (it != account.end() && it->is_number_integer() && it->get<int64_t>() > 0)
            return it->get<int64_t>();
        return B2Connection::kDefaultMinimumPartSize;
    }

    // The wanted part length: the configured size, at least the service's minimum, at most half its maximum
    // (even parts of a known range are at most twice this), and large enough for total bytes in 10,000 parts.
    int64_t part_length(int64_t total) {
        int64_t length = std::max(conn_.part_size, minimum_part());
        length = std::max(length, (total + B2Connection::kMaxParts - 1) / B2Connection::kMaxParts);
        return std::min(length, B2Connection::kMaxPartSize / 2);
    }

    // Sends [0, total) of the cache file in even parts of at least the part length.
    ConnectionResult send_even_parts(int64_t total) {
        const int64_t length = part_length(total);
        if ((total + length - 1) / length > B2Connection::kMaxParts) {
            LOG_HTTP(ERROR) << "B2: " << path_ << " is larger than the service takes in parts";
            return ConnectionResult(ConnectionResult::FAILED);
        }
        const int64_t parts = std::max<int64_t>(1, total / length);
        auto view = view_of(static_cast<int>(fd_->get_fd()), total);
        int64_t offset = 0;
        for (int64_t i = 0; i < parts; ++i) {
            const int64_t n = total / parts + (i < total % parts ? 1 : 0);
            ConnectionResult r = send_part(view, offset, n);
            if (!r.ok()) return r;
            offset += n;
            fd_->set_uploaded_bytes(offset);
        }
        return ConnectionResultSuccess();
    }

    ConnectionResult run_cached() {
        const int64_t total = fd_->get_size();
        if (fd_->get_fd() < 0) return ConnectionResult(ConnectionResult::FAILED);
        ConnectionResult r = send_even_parts(total);
        if (!r.ok()) return r;
        return finish(total);
    }

    // ---- a file still being written

    ConnectionResult run_streamed() {
        int64_t cached = 0;
        {
            std::lock_guard lock(fd_->mutex());
            cached = fd_->get_size() - fd_->buffered_bytes();
        }
        if (spool_.fd() < 0) {
            LOG_HTTP(ERROR) << "B2: no spool file for the upload of " << path_;
            return ConnectionResult(ConnectionResult::FAILED);
        }
        const int64_t length = part_length(0);
        // What the cache file holds goes out from it when it fills a part; a smaller start is spooled too.
        // The spooler starts first: the writer must not wait while those parts are sent.
        if (cached >= length && fd_->get_fd() >= 0) {
            base_ = cached;
        } else if (cached > 0 && !copy_cached_start(cached)) {
            return ConnectionResult(ConnectionResult::FAILED);
        }
        spooled_ = cached;
        spooler_ = std::thread([this] { spool_queue(); });
        if (base_ > 0) {
            ConnectionResult r = send_even_parts(cached);
            if (!r.ok()) return r;
        }

        int64_t next = base_;  // file offset of the next part
        int64_t seen = spooled_.load();
        auto grew = std::chrono::steady_clock::now();
        for (;;) {
            {
                std::unique_lock lock(spool_mutex_);
                spool_changed_.wait_for(lock, std::chrono::milliseconds(100), [&] {
                    return spool_done_ || spool_failed_ || spooled_.load() - next >= length || cancelled();
                });
            }
            if (cancelled()) return ConnectionResult(ConnectionResult::CANCELLED);
            if (spool_failed_) return ConnectionResult(ConnectionResult::FAILED);
            const bool done = spool_done_.load();
            const int64_t available = spooled_.load() - next;
            if (!done && available < length) {
                const auto now = std::chrono::steady_clock::now();
                if (spooled_.load() != seen) {
                    seen = spooled_.load();
                    grew = now;
                } else if (now - grew > conn_.data_wait) {
                    LOG_HTTP(ERROR)
                        << "B2: " << path_ << " grew no more for "
                        << std::chrono::duration_cast<std::chrono::seconds>(conn_.data_wait).count()
                        << " s while still open; upload given up";
                    return ConnectionResult(ConnectionResult::FAILED);
                }
                continue;
            }
            if (done && available == 0) break;
            if (done && large_id_.empty() && base_ == 0 && spooled_.load() < conn_.large_file_threshold)
                return store_spool_whole(spooled_.load());
            const int64_t n = done && available <= 2 * length ? available : length;
            auto view = view_of(spool_.fd(), next - base_ + n);
            ConnectionResult r = send_part(view, next - base_, n);
            if (!r.ok()) return r;
            spool_.release(next - base_, n);
            next += n;
            fd_->set_uploaded_bytes(next);
        }
        return finish(next);
    }

    bool copy_cached_start(int64_t cached) {
        std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(kCopyChunk, cached)));
        for (int64_t offset = 0; offset < cached;) {
            const int64_t got = fd_->pread(
                buf.data(), static_cast<uint64_t>(std::min<int64_t>(cached - offset, buf.size())), offset);
            if (got <= 0 || !spool_.write_at(buf.data(), got, offset)) {
                LOG_HTTP(ERROR) << "B2: the start of " << path_ << " could not be spooled";
                return false;
            }
            offset += got;
        }
        return true;
    }

    // The helper thread: moves the writer's queued bytes into the spool until the writer is done.
    void spool_queue() {
        std::vector<char> buf(kCopyChunk);
        while (!stop_spool_.load()) {
            const bool writer_done = fd_->done_writing() != 0;  // nothing is queued after this is seen
            const int64_t got = fd_->read_stream(buf.data(), buf.size());
            if (got > 0) {
                const int64_t at = spooled_.load() - base_;
                if (!spool_.write_at(buf.data(), got, at)) {
                    LOG_HTTP(ERROR) << "B2: the spool of " << path_ << " could not be written";
                    signal([this] { spool_failed_ = true; });
                    return;
                }
                signal([&] { spooled_ += got; });
                continue;
            }
            if (writer_done) {
                signal([this] { spool_done_ = true; });
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    template <class F>
    void signal(F change) {
        {
            std::lock_guard lock(spool_mutex_);
            change();
        }
        spool_changed_.notify_all();
    }

    void stop_spooler() {
        stop_spool_ = true;
        if (spooler_.joinable()) spooler_.join();
    }

    // A still-written file that stayed small: one native upload of the spooled bytes.
    ConnectionResult store_spool_whole(int64_t total) {
        auto view = view_of(spool_.fd(), total);
        const std::string sha1 = sha1_of_range(*view, 0, total);
        if (sha1.empty()) return ConnectionResult(ConnectionResult::FAILED);
        view->set_uploaded_bytes(0);
        ConnectionResult r = conn_.upload_whole(where_, bucket_, view, total, sha1, fd_->get_mtime(),
                                                conn_.full_path(path_), cancel_);
        if (r.ok()) fd_->set_uploaded_bytes(total);
        return r;
    }

    // ---- the exchange

    ConnectionResult start() {
        nlohmann::json body = {
            {"bucketId", bucket_}, {"fileName", where_.name}, {"contentType", "b2/x-auto"}};
        if (fd_->get_mtime() > 0)
            body["fileInfo"] = {{"src_last_modified_millis", std::to_string(fd_->get_mtime()) + "000"}};
        HTTPConnectionResponse r = conn_.call("b2_start_large_file", body);
        if (!r.success) return B2Connection::failure(r);
        auto reply = B2Connection::parse_reply(r, "large-file start");
        if (!reply || text_member(*reply, "fileId").empty())
            return ConnectionResult(ConnectionResult::FAILED);
        large_id_ = text_member(*reply, "fileId");
        return ConnectionResultSuccess();
    }

    ConnectionResult part_address() {
        HTTPConnectionResponse r = conn_.call("b2_get_upload_part_url", {{"fileId", large_id_}});
        if (!r.success) return B2Connection::failure(r);
        auto reply = B2Connection::parse_reply(r, "part upload address");
        if (!reply) return ConnectionResult(ConnectionResult::FAILED);
        part_url_ = text_member(*reply, "uploadUrl");
        part_token_ = text_member(*reply, "authorizationToken");
        if (part_url_.empty() || part_token_.empty()) return ConnectionResult(ConnectionResult::FAILED);
        return ConnectionResultSuccess();
    }

    // Sends length bytes of the view at offset as the next part, tried again on a transient failure.
    ConnectionResult send_part(const std::shared_ptr<CacheFD>& view, int64_t offset, int64_t length) {
        if (static_cast<int64_t>(sha1s_.size()) >= B2Connection::kMaxParts) {
            LOG_HTTP(ERROR) << "B2: " << path_ << " needs more than " << B2Connection::kMaxParts << " parts";
            return ConnectionResult(ConnectionResult::FAILED);
        }
        if (large_id_.empty()) {
            ConnectionResult r = start();
            if (!r.ok()) return r;
        }
        const std::string sha1 = sha1_of_range(*view, offset, length);
        if (sha1.empty()) {
            LOG_HTTP(ERROR) << "B2: part " << sha1s_.size() + 1 << " of " << path_ << " could not be read";
            return ConnectionResult(ConnectionResult::FAILED);
        }
        const int number = static_cast<int>(sha1s_.size()) + 1;
        ConnectionResult result(ConnectionResult::FAILED);
        for (int attempt = 0; attempt < std::max(1, conn_.part_tries); ++attempt) {
            if (attempt > 0) {
                conn_.backoff(static_cast<uint32_t>(attempt - 1));
                conn_.sleep_for_rate();
                LOG_HTTP(INFO) << "B2: part " << number << " of " << path_ << ", try " << attempt + 1;
            }
            if (cancelled()) return ConnectionResult(ConnectionResult::CANCELLED);
            if (part_url_.empty()) {
                result = part_address();
                if (!result.ok()) {
                    if (result.code == ConnectionResult::FAILED ||
                        result.code == ConnectionResult::FORBIDDEN ||
                        result.code == ConnectionResult::NOT_FOUND)
                        return result;
                    continue;
                }
            }
            HTTPUploadStream stream(conn_.full_path(path_), cancel_);
            view->set_uploaded_bytes(offset);
            stream.file = view;
            stream.limit = length;
            HTTPConnectionRequest req(part_url_);
            req.method = "POST";
            req.no_authorization = true;  // the part address carries its own token
            req.headers["Authorization"] = part_token_;
            req.headers["X-Bz-Part-Number"] = std::to_string(number);
            req.headers["X-Bz-Content-Sha1"] = sha1;
            req.content_length = length;
            req.upload = &stream;
            HTTPConnectionResponse r = conn_._perform(std::move(req), 1, 0);
            if (cancelled()) return ConnectionResult(ConnectionResult::CANCELLED);
            if (r.success) {
                sha1s_.push_back(sha1);
                conn_.reset_sleep();
                return ConnectionResultSuccess();
            }
            result = B2Connection::failure(r);
            LOG_HTTP(ERROR) << "B2: part " << number << " of " << path_ << " failed (" << r.code << ")";
            if (!worth_retrying(r.code)) return result;
            part_url_.clear();  // a busy or refused address is not used again
        }
        return result;
    }

    ConnectionResult finish(int64_t total) {
        if (large_id_.empty()) {
            // Nothing was sent in parts (an empty file): one native upload.
            auto view = view_of(-1, 0);
            return conn_.upload_whole(where_, bucket_, view, 0, sha1_of_range(*view, 0, 0), fd_->get_mtime(),
                                      conn_.full_path(path_), cancel_);
        }
        HTTPConnectionResponse r =
            conn_.call("b2_finish_large_file", {{"fileId", large_id_}, {"partSha1Array", sha1s_}});
        if (!r.success) return B2Connection::failure(r);
        auto reply = B2Connection::parse_reply(r, "large-file finish");
        RepoObject o;
        o.name = basename(where_.name);
        o.id = reply && !text_member(*reply, "fileId").empty() ? text_member(*reply, "fileId") : large_id_;
        o.size = total;
        o.permissions = 0755;
        o.mtime = static_cast<int32_t>(std::min<int64_t>(now_seconds(), INT32_MAX));
        large_id_.clear();  // finished: nothing to cancel
        return ConnectionResult(o);
    }

    void cancel_large_file() {
        HTTPConnectionResponse r = conn_.call("b2_cancel_large_file", {{"fileId", large_id_}});
        if (!r.success)
            LOG_HTTP(ERROR) << "B2: the unfinished upload of " << path_ << " could not be cancelled";
    }

    B2Connection& conn_;
    const std::string path_;
    const B2Connection::Location where_;
    const std::string bucket_;
    const std::shared_ptr<CacheFD> fd_;
    std::atomic<bool>* cancel_;

    std::string large_id_;  // the service's id of the unfinished file; "" before the start and once finished
    std::string part_url_;
    std::string part_token_;
    std::vector<std::string> sha1s_;  // of the parts sent, in order

    // The spool of a still-written file: bytes from file offset base_ on, spool offset = file offset - base_.
    SpoolFile spool_;
    int64_t base_ = 0;
    std::mutex spool_mutex_;  // pairs with spool_changed_; held while the flags below change
    std::condition_variable spool_changed_;
    std::atomic<int64_t> spooled_{0};  // file offset up to which the spool holds the bytes
    std::atomic<bool> spool_done_{false};
    std::atomic<bool> spool_failed_{false};
    std::atomic<bool> stop_spool_{false};
    std::thread spooler_;  // joined by run() before the spool closes
};

ConnectionResult B2Connection::upload_large(const std::string& path, const Location& where,
                                            const std::string& bucket, std::shared_ptr<CacheFD> fd,
                                            std::atomic<bool>* cancel) {
    B2LargeFileUpload upload(*this, path, where, bucket, std::move(fd), cancel);
    return upload.run();
}

}  // namespace orvo
