// HTTPConnection: the common base of every backend that talks HTTP(S) or FTP through libcurl: the transport.
// It holds the connection's authorisation scheme (an Authorization object that owns its credentials, see
// authorization.h), the open download handles by path, and the one place where a request record becomes a
// libcurl transfer (_perform). Also here: the request and response records, the
// process-wide curl handle pool and `online` flag, streamed uploads (HTTPUploadStream), ranged downloads
// (HTTPDownloadHandle, DownloadBlock, BlockCache) and the browser sign-in catcher.
//
// Error contract: a transport failure never throws; the response carries code 600 (ConnectionResult maps it
// to 1) and success 0. A status above 250 is returned with success 0 for the caller to judge. A request that
// asks for authorisation on an unauthorised connection gets 401 without being sent. TLS failures and refused
// logins are reported to the UI ("CORVIMOUNT_CONNECT_FAILURE:") and fail the request; the process goes on.
// Certificates are always verified (system store; the test seam may add a CA file).
//
// Time-outs: every transfer has a connect time-out and a low-speed limit, so a silent server fails a call;
// every wait loop in this file has a deadline or a cancel check.
//
// Lock order (outer first): auth_mutex -> a scheme's mutex -> the settings lock of Connection;
// scheme_mutex is a leaf;
// handles_mutex -> a handle's queue mutex;
// a handle's read_mutex -> its wait_mutex. curl_handle_pool's mutex is a leaf. No network call is made while
// handles_mutex or a scheme's mutex is held.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/aws_signing.h"
#include "common/cache_fd.h"
#include "common/lru_cache.h"
#include "connections/auth/authorization.h"
#include "connections/connection.h"

namespace orvo {

// 1 while the service is reachable: cleared by a synchronous transfer that cannot resolve or reach its host,
// set by one that completes at the transport level (whatever its status). Downloads never change it.
extern std::atomic<int32_t> online;

// ---- the curl handle pool
// A pooled easy handle; the last copy of it hands the handle back to the pool (the back of the queue).
using CurlHandle = std::shared_ptr<CURL>;
// A handle from the pool: a new one while the pool holds fewer than two, else the one that waited longest.
CurlHandle take_curl_handle();
size_t curl_handle_pool_size();

// ---- test seam (tests only): routes host:port pairs to loopback servers (libcurl's CURLOPT_CONNECT_TO, so
// URLs and Host headers stay as the backends build them) and trusts an extra CA file. Empty: no routing.
struct HttpTestRouting {
    std::vector<std::string> connect_to;  // "host:port:connect-host:connect-port"
    std::string ca_file;
};
void set_http_test_routing(HttpTestRouting routing);
HttpTestRouting http_test_routing();

class HTTPUploadStream;
struct HTTPDownloadHandle;

struct HTTPConnectionRequest {
    HTTPConnectionRequest();
    explicit HTTPConnectionRequest(std::string url);
    HTTPConnectionRequest(std::string url, QueryMap query);
    // Copies share the easy handle, the upload stream and the download handle; only one copy is performed.
    HTTPConnectionRequest(const HTTPConnectionRequest&) = default;
    HTTPConnectionRequest(HTTPConnectionRequest&&) = default;
    HTTPConnectionRequest& operator=(const HTTPConnectionRequest&) = default;
    HTTPConnectionRequest& operator=(HTTPConnectionRequest&&) = default;
    ~HTTPConnectionRequest() = default;

    CurlHandle curl;
    int32_t curl_code = -1;       // result of the transfer; -1 until performed
    std::string url;              // without the query map
    QueryMap query;               // appended in name order, values escaped
    HeaderMap headers;            // sent in name order; names compare case-insensitively
    std::string content_type;     // "" : none
    int64_t content_length = -1;  // length of a streamed body; -1: sent chunked
    std::string method = "GET";   // or "FTP"
    std::string ftp_command;
    std::string body;
    nlohmann::json json;  // when not null, serialised in place of body
    std::vector<std::string> postquote;
    HTTPUploadStream* upload = nullptr;            // not owned
    std::shared_ptr<HTTPDownloadHandle> download;  // set: the transfer runs in the background into it
    // A scheme for this request only (not owned; it outlives the request), in place of the connection's.
    Authorization* authorize_with = nullptr;
    bool no_authorization = false;  // token and account requests: no scheme at all
    // A server that goes silent (no reply to a command, a data connection where nothing comes) ends the
    // transfer at read_wait_limit, as a read's does, instead of at the low-speed and reply time-outs.
    bool silence_ends_at_read_limit = false;
    // Set (not owned): the body of an answer with a success status goes to it a chunk at a time as it
    // arrives instead of into the response, so that a large answer is never held whole; false from it ends
    // the transfer (a write error). Each try of the request first calls it with (nullptr, 0): whatever an
    // earlier try handed over is void then. Such a body is bounded by the listing's bytes (when a listing
    // is current), not by max_body_bytes, and its nesting is the receiver's to check.
    const std::function<bool(const char* data, size_t n)>* body_chunks = nullptr;
};

struct HTTPConnectionResponse {
    int32_t code = 200;   // HTTP status; 600 after a transport failure; 401 when unauthorised; 0 when a bound
                          // of the request's own refused it (error says which)
    int32_t success = 0;  // 1 when the transfer completed with a status of 250 or less
    std::string body;
    HeaderMap headers;           // first occurrence of each name wins
    int32_t transport_code = 0;  // libcurl's code when the transfer failed (code 600), else 0
    std::string error;           // libcurl's text of transport_code
    int32_t reply = 0;           // an FTP server's last reply when the transfer failed (550, 421...), else 0
    std::string replies;         // an FTP command's reply lines, as the server wrote them (listings only)
    std::string header(std::string_view name) const;
    // The response as a result: success, or the failure with its status, transport code and a message
    // (libcurl's text, or the start of the body).
    ConnectionResult result() const;
};

// ---- streamed uploads
// Feeds libcurl, in order: head, the cache file's content from CacheFD::uploaded_bytes (at most limit bytes
// when limit is set), the chunks of a file still being written (until done_writing), and tail. A rewind
// replays this stream's own part from where it began; it is refused once chunks of a still-written file
// have been sent (they are gone).
class HTTPUploadStream {
  public:
    HTTPUploadStream(std::string path, std::atomic<bool>* cancel);
    HTTPUploadStream(const HTTPUploadStream&) = delete;
    HTTPUploadStream& operator=(const HTTPUploadStream&) = delete;

    // The read callback's work: bytes placed in buf, 0 at the end, CURL_READFUNC_ABORT when cancelled or
    // the cache file cannot be read.
    size_t read(char* buf, size_t n);
    // Back to the start of this stream; false when it cannot be replayed.
    bool rewind();
    bool cancelled() const { return cancel && cancel->load(); }
    // The whole body went to the server: from then on only its answer tells whether the upload took place,
    // so a cancel no longer ends the transfer.
    bool body_sent() const { return body_sent_.load(); }
    void note_body_sent() { body_sent_ = true; }
    // Told by the progress callback the bytes moved so far (both ways); false once nothing has moved for
    // stall_limit while libcurl waited on the server (the time the read waits for a writer does not count).
    bool still_moving(int64_t transferred);

    int64_t last_report = 0;  // second of the last progress report
    std::string head;
    std::string tail;
    std::shared_ptr<CacheFD> file;
    int64_t limit = 0;  // most content bytes this stream may send; 0: no limit
    // A body that grows past this many content bytes aborts the transfer (one the service would refuse at
    // its end); -1: none.
    int64_t abort_past = -1;
    // Chunks of a still-written file are also written into the cache file as they are taken, so that the
    // local copy stays whole whatever becomes of the upload (CacheFD::read_stream_kept).
    bool keep_sent = false;
    int64_t sent = 0;  // content bytes sent
    std::atomic<bool>* cancel;
    bool file_done = false;
    std::string path;  // drive path, reported with the progress
    std::chrono::milliseconds queue_poll{10};
    std::chrono::milliseconds stall_limit{0};  // 0: none (the transfer's own low-speed limit applies)

  private:
    size_t read_locked(char* buf, size_t n);
    int64_t budget(int64_t want) const;

    std::atomic<bool> body_sent_{false};
    std::mutex mutex_;             // held by each callback for its whole run; guards every field above too
    size_t head_pos_ = 0;          // bytes of head sent
    size_t tail_pos_ = 0;          // bytes of tail sent
    int64_t part_start_ = -1;      // CacheFD::uploaded_bytes when this stream first read content
    bool queue_used_ = false;      // chunks of a still-written file went out: no replay
    int64_t progress_bytes_ = -1;  // bytes moved at the last progress call
    std::chrono::steady_clock::time_point progress_at_;  // when they last moved, or the read last returned
};

size_t ReadStreamCallback(char* buffer, size_t size, size_t count, void* stream);
int ReadStreamSeekCallback(void* stream, curl_off_t offset, int origin);

// ---- ranged downloads
constexpr int64_t kDownloadBlockSize = 1'048'576;
// What to do when a server's certificate cannot be verified, in words for the user.
inline constexpr const char* kPrivateCaRemedy =
    "if it comes from a private CA, start orvo (or the drive manager) with CURL_CA_BUNDLE=<that CA's PEM "
    "file>";
constexpr int64_t kDownloadQueueLimit = 30'000'000;

struct DownloadBlock {
    char data[kDownloadBlockSize];
    int64_t length = 0;  // valid bytes
    int64_t index = 0;   // first byte's offset / block size
};
using BlockCache = LRUCache<int64_t, std::shared_ptr<DownloadBlock>>;

struct HTTPDownloadHandle {
    HTTPDownloadHandle(int64_t offset, CURL* curl, std::string path);
    HTTPDownloadHandle(const HTTPDownloadHandle&) = delete;
    HTTPDownloadHandle& operator=(const HTTPDownloadHandle&) = delete;

    // Wakes readers waiting for data and the transfer waiting for queue space.
    void notify();

    const std::string path;
    std::atomic<int64_t> position;           // offset up to which the stream was taken into blocks
    const int64_t offset;                    // start of the transfer (block-aligned for a path's stream)
    int64_t end = -1;                        // end of a range of one reader's own; -1: open-ended stream
    ChunkQueue queue;                        // received bytes not yet taken into blocks
    CURL* curl;                              // the transfer's easy handle (read by the write callback only)
    std::atomic<int32_t> code{0};            // HTTP status, then the final code (600: transport failure)
    std::atomic<int32_t> state{1};           // 0 started, 2 failed
    std::atomic<bool> cancel{false};         // set by close(); the transfer stops at its next write
    std::atomic<int32_t> finished{0};        // 1 once the transfer has ended
    std::atomic<bool> range_refused{false};  // the server ignored the Range asked for
    std::atomic<int32_t> retry_after_s{0};   // Retry-After of a 429 answer, in seconds
    std::unique_ptr<BlockCache> blocks;

    std::mutex read_mutex;                  // one reader at a time consumes the stream into blocks
    std::mutex wait_mutex;                  // pairs with changed
    std::atomic<int64_t> reader_wants{0};   // bytes a waiting reader needs queued; 0: no reader waits
    std::atomic<bool> writer_waits{false};  // the transfer waits for room in the queue
    std::atomic<int64_t> taken_at{0};       // when the last block was taken from the stream (a sequence)
    std::condition_variable changed;
    // A transfer of download_to hands its bytes to the caller's sink instead of the queue. sink_mutex is
    // held while the sink runs, and the caller clears sink under it before it returns.
    std::mutex sink_mutex;
    const Connection::DownloadSink* sink = nullptr;
    bool to_sink = false;                         // set before the transfer starts
    std::atomic<int64_t> sunk{0};                 // bytes the sink took
    std::atomic<bool> sink_stopped{false};        // the sink refused bytes
    const HeaderMap* response_headers = nullptr;  // the transfer's headers (transfer thread only)
    bool checked = false;                         // status and range checked (transfer thread only)
    std::chrono::seconds idle_limit{60};          // a full queue this long ends the transfer
    // A range of one reader's own ends when no byte has come for this long (0: no such bound): such a
    // transfer may run on the reader's own thread, where no reader's wait watches it.
    std::chrono::milliseconds stall_limit{0};
    int64_t progress_seen = 0;  // bytes received at the last progress (transfer thread)
    std::chrono::steady_clock::time_point progress_at{};  // when they changed (transfer thread)
};

// The seconds of a Retry-After value (up to a day); 0 when it is empty or not a number of seconds.
int32_t retry_after_seconds(const std::string& value);

// The first byte of a Content-Range value "bytes <first>-<last>/<total>"; -1 when the value is no byte
// range or its first byte is past 64 bits.
int64_t content_range_start(const std::string& value);

size_t download_write_callback(char* data, size_t size, size_t count, void* handle);
// Aborts a download transfer whose handle was cancelled, or that received nothing for its stall limit, while
// libcurl waits for its server.
int download_progress_callback(void* handle, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                               curl_off_t ulnow);

// ---- the browser sign-in catcher
struct SignInOptions {
    std::string drive_type;
    std::string redirect_uri;  // http://127.0.0.1:<port>/oauth; the catcher listens on that port
    std::chrono::seconds timeout{300};
    // Opens the address in the user's browser; default: xdg-open.
    std::function<void(const std::string& address)> open_browser;
    // Told the address once the catcher listens (tests play the browser from here).
    std::function<void(const std::string& address)> on_listening;
};
// The provider's authorisation address for a drive type, "" for types without one.
std::string sign_in_address(const std::string& drive_type, const std::string& redirect_uri,
                            const std::string& state);
// Opens the address and waits, at most options.timeout, for the redirect carrying this sign-in's state;
// returns its "code" ("" when none arrived, the port was taken or the type has no address).
std::string browser_sign_in(const SignInOptions& options);

class HTTPConnection : public Connection {
  public:
    enum AuthType : int32_t {
        AUTH_OAUTH = 0,
        AUTH_API_VERSION = 1,
        AUTH_SWIFT_V1 = 3,
        AUTH_KEYSTONE = 4,
        AUTH_HUBIC = 5,
        AUTH_B2 = 6,
        AUTH_AWS_V2 = 7,
        AUTH_AWS_V4 = 8,
        AUTH_BASIC = 9,
        AUTH_DIGEST = 10,
        AUTH_NTLM = 11,
        AUTH_ANY = 12,
        AUTH_NEGOTIATE = 13,
        AUTH_NONE = 14,
        AUTH_AWS_V4_US_EAST_1 = 15,
    };
    HTTPConnection();
    // Cancels the connection's background transfers and joins their threads.
    ~HTTPConnection() override;

    void ensure_authorization() override;
    ConnectionResult download(std::string path, std::string id, char* buf, uint64_t offset, uint64_t length,
                              uint64_t filesize, int32_t* delivered) override;
    // One transfer of exactly the range, its bytes handed to sink by the transfer's thread as they arrive
    // (no queue, no blocks); restarted once where it stopped after a transport failure.
    ConnectionResult download_to(const std::string& path, const std::string& id, uint64_t offset,
                                 uint64_t length, uint64_t filesize, const DownloadSink& sink,
                                 int64_t* delivered) override;
    void close(std::string path) override;
    std::pair<int64_t, int64_t> quota() override;
    std::string root_id() override;
    int64_t max_cache_filesize() override { return streaming_size(5'000'000'000); }
    int64_t max_cache_size() override { return cache_size(10'000'000'000); }
    // 29: the path's registered download handle, or a new transfer from start (see start_download).
    virtual std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, uint64_t start) = 0;
    // The path's stream for an open() that would otherwise ask the service for an address first; none while
    // a read opens a range of its own, which never shares the stream.
    std::shared_ptr<HTTPDownloadHandle> shared_stream(const std::string& path);

    // Runs one request: synchronously, or in the background when it carries a download handle.
    HTTPConnectionResponse _perform(HTTPConnectionRequest request, int authorize = 1, int interactive = 0);
    // Adds the authorisation of the request's type (its override, else the connection's).
    void authorize_request(HTTPConnectionRequest& request);
    std::string ask_proxy_url();
    static std::string escape_path(const std::string& text, CURL* curl);
    std::string full_path(const std::string& path) const;

    // The connection's authorisation scheme. Set by the backend's constructor or setup, or by the drive
    // type's preset, before requests run; replacing it later is safe but starts unauthorised schemes anew.
    void set_authorization(std::shared_ptr<Authorization> scheme);
    std::shared_ptr<Authorization> authorization() const;
    // The scheme as its own class (null when it is another one).
    template <class Scheme>
    std::shared_ptr<Scheme> auth_as() const {
        return std::dynamic_pointer_cast<Scheme>(authorization());
    }
    // The scheme's AUTH_* value (-1 without one); set_auth_type installs a new scheme object of that type.
    int32_t auth_type() const;
    void set_auth_type(int32_t type);

    // The web UI's sign-in: the OAuth scheme's code exchange ("" when the scheme is not OAuth).
    std::string exchange_authorization_code(std::string body);
    // Lines to the UI about new credentials and endpoints.
    void update_access_token(std::string token);
    void update_api_endpoint(std::string url);
    void update_refresh_token(std::string token);

    // Transfers started by _perform that have not ended yet (all connections).
    static int running_transfers();

    std::mutex handles_mutex;  // guards handles and range_ends_
    std::map<std::string, std::shared_ptr<HTTPDownloadHandle>> handles;
    std::string base_path;
    std::string user_agent;  // sent with every request when set ("|Interactive" appended for sign-ins)
    std::string server_url;
    std::string ftp_security;
    // The only protocols a transfer or a redirect may use (libcurl's list): the drive's own, never another
    // one an address could name (file://, gopher://, ...).
    std::string transfer_protocols = "http,https";
    std::recursive_mutex auth_mutex;  // held for the whole of ensure_authorization

    // Limits (tests lower them).
    std::chrono::seconds connect_timeout{30};
    std::chrono::seconds low_speed_time{60};  // a transfer slower than 1 byte/s for this long fails
    // A read of remote data waits at most this long for the transfer's answer, and then for each more bytes
    // (never longer than the transfer's own limits): a server gone silent fails the read, not hangs it.
    std::chrono::milliseconds read_wait_limit{5000};
    std::chrono::seconds sign_in_timeout{300};
    std::chrono::milliseconds auth_retry_step{1000};   // pause after the n-th failed attempt: n steps
    std::chrono::milliseconds first_auth_pause{2000};  // pause before the first start-up calls
    std::chrono::milliseconds start_up_retry{30000};   // least time between attempts of failed start-up calls
    size_t max_body_bytes = 64u << 20;  // a synchronous body larger than this fails the request
    std::function<void(const std::string&)> open_browser;  // sign-in opener; empty: xdg-open
    std::function<void(const std::string&)> on_sign_in_listening;

    // Fixed service addresses (tests point them elsewhere through the routing seam, not here).
    static constexpr const char* kB2AuthorizeUrl =
        "https://api.backblazeb2.com/b2api/v2/b2_authorize_account";
    static constexpr const char* kHubicCredentialsUrl = "https://api.hubic.com/1.0/account/credentials";
    static constexpr const char* kRackspaceDomain = "rackspacecloud.com";
    static constexpr const char* kProxyQuestionHost = "api.onedrive.com";

  protected:
    // The common body of the backends' open(): the handle registered for path, or a new handle that runs
    // request (a GET of the file, authorised by _perform) in the background from the block-aligned start.
    std::shared_ptr<HTTPDownloadHandle> start_download(const std::string& path, HTTPConnectionRequest request,
                                                       uint64_t start);

  private:
    HTTPConnectionResponse perform_once(HTTPConnectionRequest& request, int interactive);
    void run_transfer_in_background(std::shared_ptr<struct AsyncTransfer> task);
    // Runs a download's transfer to its end, then leaves the outcome in its handle.
    static void run_download_transfer(std::shared_ptr<struct AsyncTransfer> task);
    // Joins the transfer threads that have ended (all: cancels the others first and joins every one).
    void join_transfers(bool all);
    // After a 401: drops the expired credentials (once per generation) and authorises again.
    bool reauthorize_after_401(uint64_t generation);
    // The calls after the first authorisation: root walk, root id, quota (auth_mutex held).
    void run_start_up(bool retry);
    std::shared_ptr<HTTPDownloadHandle> find_handle(const std::string& path);
    // Whether a read at offset gets a transfer of its own instead of the path's stream: a read the stream
    // does not reach next, unless it continues the path's last such read (a reader that moved on, which
    // then moves the stream, unless another reader took from the stream since).
    bool wants_own_range(const std::string& path, int64_t offset);
    // Reads [offset, offset + length) on a transfer of exactly that range, which no other reader shares.
    // Opens a transfer of [from, end) of one caller's own (its bytes handed to sink when given) and checks
    // its answer.
    ConnectionResult open_own_range(const std::string& path, const std::string& id, int64_t from, int64_t end,
                                    const DownloadSink* sink, std::chrono::milliseconds answer_limit,
                                    bool& reauthorized, std::shared_ptr<HTTPDownloadHandle>& h);
    ConnectionResult download_range(const std::string& path, const std::string& id, char* buf,
                                    uint64_t offset, uint64_t length, int32_t* delivered);
    // Opens the transfer for a read at start and waits for its answer; renews expired credentials once and
    // waits out a 429 on fresh transfers. Success: h has answered with a status to look at.
    ConnectionResult await_answer(const std::string& path, const std::string& id, uint64_t start,
                                  std::chrono::milliseconds answer_limit, bool& reauthorized,
                                  std::shared_ptr<HTTPDownloadHandle>& h);
    // Cancels this handle and forgets it when it is still the path's registered one.
    void drop(const std::string& path, const std::shared_ptr<HTTPDownloadHandle>& handle);

    struct TransferThread {
        std::thread thread;
        std::weak_ptr<HTTPDownloadHandle> handle;
        std::shared_ptr<std::atomic<bool>> ended;  // set by the thread as its last step
    };
    std::mutex transfers_mutex_;  // guards transfers_; a leaf, never held while a thread is joined
    std::vector<TransferThread> transfers_;
    // Per path: the end of the last read that took a range of its own (a reader's next read starts there),
    // and when it was read (in the order of blocks taken from streams).
    struct RangeEnd {
        int64_t end = 0;
        int64_t at = 0;
    };
    std::map<std::string, RangeEnd> range_ends_;
    std::atomic<uint64_t> auth_generation_{0};  // raised each time credentials are renewed after a 401
    std::atomic<bool> started_up_{false};       // the start-up calls have succeeded once
    bool starting_up_ = false;                  // guarded by auth_mutex: the start-up calls are running
    std::chrono::steady_clock::time_point next_start_up_;  // guarded by auth_mutex: earliest retry
    mutable std::mutex scheme_mutex_;  // guards scheme_ (the pointer; the scheme guards itself)
    std::shared_ptr<Authorization> scheme_;
};

// An HTTPConnection with no service behind it: token and account requests, and ad-hoc transfers (tests,
// benchmarks). Every remote operation answers "unsupported"; open() streams base_url + path.
class BareHTTPConnection : public HTTPConnection {
  public:
    explicit BareHTTPConnection(std::string base = {}) : base_url(std::move(base)) {}
    ConnectionResult listdir(std::string, std::string, std::vector<RepoObject>&) override {
        return unsupported();
    }
    ConnectionResult mkdir(std::string, std::string, int32_t) override { return unsupported(); }
    ConnectionResult upload(std::string, std::string, std::string, std::shared_ptr<CacheFD>,
                            std::atomic<bool>*) override {
        return unsupported();
    }
    ConnectionResult rename(std::string, std::string, std::string, std::string, std::string, bool) override {
        return unsupported();
    }
    ConnectionResult remove(std::string, std::string, bool) override { return unsupported(); }
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string, uint64_t start) override {
        return start_download(path, HTTPConnectionRequest(base_url + path), start);
    }
    std::string base_url;
};

// libcurl callbacks of synchronous transfers.
size_t string_write_callback(char* data, size_t size, size_t count, void* sink);
size_t header_callback(char* data, size_t size, size_t count, void* sink);
int upload_progress_callback(void* stream, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                             curl_off_t ulnow);

}  // namespace orvo
