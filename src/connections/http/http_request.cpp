// Request execution: the curl handle pool, the request and response records, _perform with its libcurl
// options and callbacks, the background transfer of downloads, the `online` flag and the test seam.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "common/helpers.h"
#include "common/log.h"
#include "common/nativity.h"
#include "connections/formats/json_nesting.h"
#include "connections/formats/listing_bounds.h"
#include "connections/http/http_connection.h"

namespace orvo {

std::atomic<int32_t> online{1};

// The records a transfer keeps while libcurl runs it (named, as AsyncTransfer below holds them).
namespace transfer {

struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

struct HeaderSink {
    HeaderMap* headers;
    size_t bytes = 0;
};

struct BodySink {
    std::string body;
    size_t limit = 0;
    bool overflow = false;
    // A success's body handed on in chunks (HTTPConnectionRequest::body_chunks), bounded by stream_limit.
    CURL* curl = nullptr;
    const std::function<bool(const char* data, size_t n)>* chunks = nullptr;
    size_t streamed = 0;
    size_t stream_limit = 0;  // 0: none
    bool stream_overflow = false;
};

}  // namespace transfer

using transfer::BodySink;
using transfer::HeaderSink;
using transfer::Slist;

namespace {

// ---- the pool

std::mutex curl_handle_pool_mutex;              // guards curl_handle_pool
std::deque<CURL*>* curl_handle_pool = nullptr;  // never destroyed: handles live until the process ends

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void give_back(CURL* curl) {
    std::lock_guard lock(curl_handle_pool_mutex);
    curl_handle_pool->push_back(curl);
}

// ---- running a transfer

// libcurl (7.88) can leave an FTP transfer on a reused control connection idle for the whole one-second wait
// of curl_easy_perform: when the server's passive-mode reply is read in the same step that sent the command,
// nothing wakes the step that opens the data connection. Every such transfer cost a second. FTP transfers
// therefore run on a multi handle of their own, one per easy handle (so the control connection is still
// reused from one transfer to the next), whose waits are short.
constexpr int kFtpWaitMs = 20;
std::mutex ftp_multis_mutex;                    // guards ftp_multis
std::map<CURL*, CURLM*>* ftp_multis = nullptr;  // never destroyed, as the easy handles they serve

CURLcode perform_transfer(CURL* curl, bool ftp) {
    if (!ftp) return curl_easy_perform(curl);
    CURLM* multi = nullptr;
    {
        std::lock_guard lock(ftp_multis_mutex);
        if (!ftp_multis) ftp_multis = new std::map<CURL*, CURLM*>();
        CURLM*& slot = (*ftp_multis)[curl];
        if (!slot) slot = curl_multi_init();
        multi = slot;
    }
    if (!multi || curl_multi_add_handle(multi, curl) != CURLM_OK) return curl_easy_perform(curl);
    CURLcode rc = CURLE_OK;
    for (int running = 1;;) {
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc == CURLM_OK && running) mc = curl_multi_poll(multi, nullptr, 0, kFtpWaitMs, nullptr);
        if (mc != CURLM_OK) {
            rc = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
            break;
        }
        if (!running) break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) rc = msg->data.result;
    curl_multi_remove_handle(multi, curl);
    return rc;
}

// ---- the test seam
std::mutex routing_mutex;  // guards routing
HttpTestRouting routing;

std::atomic<int> transfers_running{0};

// Failure lines sent to the UI since the last transfer that completed, so a broken server does not flood it;
// once a transfer completes again, the next failure is reported anew (guarded by reported_mutex).
std::mutex reported_mutex;
std::set<std::string> reported_failures;
std::atomic<bool> any_reported{false};

void report_connect_failure(const std::string& text) {
    {
        std::lock_guard lock(reported_mutex);
        if (!reported_failures.insert(text).second) return;
        any_reported = true;
    }
    if (Nativity* ui = ui_channel.load()) ui->tell_ui("CORVIMOUNT_CONNECT_FAILURE:" + text);
}

void connection_recovered() {
    if (!any_reported.load()) return;
    std::lock_guard lock(reported_mutex);
    reported_failures.clear();
    any_reported = false;
}

constexpr size_t kMaxHeaderBytes = 256 * 1024;

// An error body as it may be logged: one that may carry a credential is withheld whole.
std::string quote_body(const std::string& body) {
    const std::string lower = to_lower(body.substr(0, 4096));
    for (const char* word : {"token", "secret", "password", "code", "key", "signature"})
        if (lower.find(word) != std::string::npos)
            return "<" + std::to_string(body.size()) + " bytes withheld>";
    return replace_all(mask_secrets(body.substr(0, 2000)), "\"", "\\\"");
}

// A request refused by a bound of its own (a listing's, an answer's nesting): status 0, which no retry
// policy takes for a passing fault, and the bound's message.
HTTPConnectionResponse bounded_failure(const ConnectionResult& why) {
    HTTPConnectionResponse r;
    r.code = 0;
    r.success = 0;
    r.error = why.message;
    return r;
}

bool ftps_tls12_only() {
    // libcurl before 8.8 never reads the TLS 1.3 session tickets a server sends on an upload's data
    // connection; closing it with them unread resets the connection and the server keeps a truncated file
    // (226 all the same). TLS 1.2 has no such tickets.
    static const bool capped = curl_version_info(CURLVERSION_NOW)->version_num < 0x080800;
    return capped;
}

bool is_ftp_url(const std::string& url) {
    const std::string scheme = to_lower(url.substr(0, 7));
    return starts_with(scheme, "ftp://") || starts_with(scheme, "ftps://");
}

}  // namespace

CurlHandle take_curl_handle() {
    init_curl_once();
    CURL* curl = nullptr;
    {
        std::lock_guard lock(curl_handle_pool_mutex);
        if (!curl_handle_pool) curl_handle_pool = new std::deque<CURL*>();
        if (curl_handle_pool->size() >= 2) {
            curl = curl_handle_pool->front();
            curl_handle_pool->pop_front();
        }
    }
    if (!curl) curl = curl_easy_init();
    if (!curl) throw std::bad_alloc();
    return CurlHandle(curl, give_back);
}

size_t curl_handle_pool_size() {
    std::lock_guard lock(curl_handle_pool_mutex);
    return curl_handle_pool ? curl_handle_pool->size() : 0;
}

void set_http_test_routing(HttpTestRouting r) {
    std::lock_guard lock(routing_mutex);
    routing = std::move(r);
}

HttpTestRouting http_test_routing() {
    std::lock_guard lock(routing_mutex);
    return routing;
}

// Options every transfer gets, token requests included: time-outs, certificate checks (on), the proxy and
// the test seam. The returned list must live until the transfer ends.
Slist apply_transport_options(CURL* curl, const std::string& proxy, std::chrono::seconds connect_timeout,
                              std::chrono::seconds low_speed_time, bool low_speed) {
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connect_timeout.count()));
    if (low_speed) {
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(low_speed_time.count()));
    }
    if (!proxy.empty()) curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    Slist connect_to;
    HttpTestRouting r = http_test_routing();
    for (const auto& entry : r.connect_to)
        connect_to.reset(curl_slist_append(connect_to.release(), entry.c_str()));
    if (connect_to) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to.get());
    // A server with a certificate of a private CA (a company's FTPS or WebDAV server): the CA file named
    // by CURL_CA_BUNDLE, as for the curl tool, replaces the system's store.
    static const std::string ca_bundle = [] {
        const char* v = std::getenv("CURL_CA_BUNDLE");
        return std::string(v ? v : "");
    }();
    const std::string& ca = r.ca_file.empty() ? ca_bundle : r.ca_file;
    if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    return connect_to;
}

// ---- records

HTTPConnectionRequest::HTTPConnectionRequest() : curl(take_curl_handle()) {}
HTTPConnectionRequest::HTTPConnectionRequest(std::string u) : curl(take_curl_handle()), url(std::move(u)) {}
HTTPConnectionRequest::HTTPConnectionRequest(std::string u, QueryMap q)
    : curl(take_curl_handle()), url(std::move(u)), query(std::move(q)) {}

std::string HTTPConnectionResponse::header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

ConnectionResult HTTPConnectionResponse::result() const {
    if (success) return ConnectionResultSuccess();
    if (code == 600)
        return ConnectionResult::from_transport(transport_code, error.empty() ? "no reply" : error);
    if (code == 0 && !error.empty()) return ConnectionResult(ConnectionResult::FAILED, error);
    std::string text = body.substr(0, 200);
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    ConnectionResult r = ConnectionResult::from_status(code, text);
    r.retry_after_s = retry_after_seconds(header("Retry-After"));
    return r;
}

int32_t retry_after_seconds(const std::string& value) {
    if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0]))) return 0;
    return static_cast<int32_t>(std::min<long>(std::atol(value.c_str()), 86400));
}

// ---- callbacks

size_t string_write_callback(char* data, size_t size, size_t count, void* sink) {
    auto* s = static_cast<BodySink*>(sink);
    size_t n = size * count;
    if (s->chunks) {
        long status = 0;
        curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status > 0 && status <= 250) {
            if (s->stream_limit && s->streamed + n > s->stream_limit) {
                s->stream_overflow = true;
                return 0;
            }
            s->streamed += n;
            return (*s->chunks)(data, n) ? n : 0;
        }
    }
    if (s->limit && s->body.size() + n > s->limit) {
        s->overflow = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    s->body.append(data, n);
    return n;
}

size_t header_callback(char* data, size_t size, size_t count, void* sink) {
    auto* s = static_cast<HeaderSink*>(sink);
    size_t n = size * count;
    s->bytes += n;
    if (s->bytes > kMaxHeaderBytes) return 0;  // endless headers: fail the transfer
    std::string_view line(data, n);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return n;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    s->headers->emplace(std::move(name), std::string(value));  // the first occurrence wins
    return n;
}

// An FTP command's reply lines (libcurl hands them over as its headers), bounded as headers are.
size_t ftp_reply_callback(char* data, size_t size, size_t count, void* sink) {
    auto* lines = static_cast<std::string*>(sink);
    const size_t n = size * count;
    if (lines->size() + n > kMaxHeaderBytes) return 0;  // endless replies: fail the transfer
    lines->append(data, n);
    return n;
}

int upload_progress_callback(void* stream, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                             curl_off_t ulnow) {
    auto* s = static_cast<HTTPUploadStream*>(stream);
    // A body of a known length is whole once libcurl has sent that many bytes: it asks the stream for no
    // more then, so the stream never sees its own end.
    if (ultotal > 0 && ulnow >= ultotal) s->note_body_sent();
    // Non-zero aborts the transfer: a cancelled upload (unless the server has the whole body: its answer
    // decides then), or a server that has stopped taking the body.
    if (s->cancelled() && !s->body_sent()) {
        LOG_HTTP(INFO) << "upload of " << s->path << " cancelled while waiting for the server";
        return 1;
    }
    if (!s->still_moving(static_cast<int64_t>(ulnow + dlnow))) return 1;
    int64_t now = now_seconds();
    if (now <= s->last_report) return 0;
    s->last_report = now;
    Nativity* ui = ui_channel.load();
    if (!ui) return 0;
    int64_t up = 0, up_total = 0;
    if (s->file) {
        up = s->file->uploaded_bytes();
        up_total = s->file->get_size();
    }
    ui->send_upload_progress(up, up_total, dlnow, dltotal, s->path);
    return 0;
}

std::string HTTPConnection::escape_path(const std::string& text, CURL* curl) {
    char* escaped = curl_easy_escape(curl, text.c_str(), static_cast<int>(text.size()));
    if (!escaped) return {};
    std::string out = replace_all(escaped, "%2F", "/");
    curl_free(escaped);
    return out;
}

// ---- _perform

// A download transfer running in the background: the request copy, its options' lifetimes and its own
// response.
struct AsyncTransfer {
    HTTPConnectionRequest request;
    HTTPConnectionResponse response;
    Slist headers;
    Slist connect_to;
    HeaderSink header_sink{nullptr};
};

namespace {

// The options of one request (steps shared by both ways of running it). Returns the header list.
struct Prepared {
    Slist headers;
    Slist connect_to;
    BodySink sink;
};

}  // namespace

HTTPConnectionResponse HTTPConnection::_perform(HTTPConnectionRequest request, int authorize,
                                                int interactive) {
    if (authorize) {
        ensure_authorization();
        if (authorized.load() == 0) {
            HTTPConnectionResponse r;
            r.code = 401;
            return r;
        }
    }
    // A scheme that holds renewable credentials may get one retry after a 401: keep a copy of the request.
    const bool may_retry =
        authorize && !request.download && !request.no_authorization && !request.authorize_with;
    std::unique_ptr<HTTPConnectionRequest> retry;
    if (may_retry) retry = std::make_unique<HTTPConnectionRequest>(request);
    const uint64_t generation = auth_generation_.load();

    HTTPConnectionResponse response = perform_once(request, interactive);
    if (response.code != 401 || !retry) return response;
    if (retry->upload && !retry->upload->rewind()) return response;
    if (!reauthorize_after_401(generation)) return response;
    LOG_HTTP(INFO) << "credentials renewed after 401, sending again: " << retry->url;
    retry->curl = take_curl_handle();
    return perform_once(*retry, interactive);
}

HTTPConnectionResponse HTTPConnection::perform_once(HTTPConnectionRequest& request, int interactive) {
    std::shared_ptr<AsyncTransfer> task;
    if (request.download) {
        task = std::make_shared<AsyncTransfer>();
        task->request = std::move(request);
    }
    HTTPConnectionRequest& req = task ? task->request : request;
    CURL* curl = req.curl.get();
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, transfer_protocols.c_str());
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, transfer_protocols.c_str());
    const bool ftp = req.method == "FTP";
    const bool ftp_url = is_ftp_url(req.url);

    if (!req.json.is_null()) {
        req.headers["Accept"] = "application/json";
        req.headers["charsets"] = "utf-8";
        req.content_type = "application/json";
    }
    if (!user_agent.empty())
        req.headers["User-Agent"] = interactive ? user_agent + "|Interactive" : user_agent;
    if (req.upload) {
        if (ftp) {
            curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
            if (req.content_length >= 0)
                curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.content_length));
        } else {
            if (req.content_type.empty() && req.content_length < 0)
                req.content_type = "multipart/related;boundary=\"====hhEoslafUrHlflxMft1dBAGoewDwjrq3Kuoa\"";
            if (req.content_length < 0) {
                req.headers["Transfer-Encoding"] = "chunked";
            } else {
                req.headers["Content-Length"] = std::to_string(req.content_length);
                curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(req.content_length));
            }
        }
    }

    std::string url = ftp ? req.url : replace_all(req.url, "#", "%23");
    if (!req.query.empty()) {
        url += '?';
        bool first = true;
        for (const auto& [name, value] : req.query) {
            if (!first) url += '&';
            first = false;
            url += name;
            std::string escaped = escape_path(value, curl);
            if (!escaped.empty()) url += "=" + escaped;
        }
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 3000L);

    if (req.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
    } else if (req.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (!ftp) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (ftp && !req.ftp_command.empty())
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.ftp_command.c_str());
    // An "FTP" request without a command and without an upload transfers nothing: it signs in, changes into
    // the URL's folder and sends its post-transfer commands.
    if (ftp && req.ftp_command.empty() && !req.upload) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    // Every transfer of an FTP URL (listings, commands, uploads and reads) gets the drive's TLS level, so
    // the password never goes out in the clear on a drive that asks for TLS.
    if (ftp_url) {
        if (ftp_security == "ENC_REQ")
            curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        else if (ftp_security == "ENC_WANT")
            curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_CONTROL));
        if (ftps_tls12_only())
            curl_easy_setopt(
                curl, CURLOPT_SSLVERSION,
                static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    }

    if (!req.json.is_null()) req.body = req.json.dump();
    Slist postquote;
    if (!req.body.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
    } else if (req.postquote.empty()) {
        if (req.upload) {
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadStreamCallback);
            curl_easy_setopt(curl, CURLOPT_READDATA, req.upload);
            curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, ReadStreamSeekCallback);
            curl_easy_setopt(curl, CURLOPT_SEEKDATA, req.upload);
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, upload_progress_callback);
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, req.upload);
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        } else if (req.method != "GET" && req.method != "HEAD" && !ftp) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
        }
    } else {
        for (const auto& cmd : req.postquote)
            postquote.reset(curl_slist_append(postquote.release(), cmd.c_str()));
        curl_easy_setopt(curl, CURLOPT_POSTQUOTE, postquote.get());
    }

    // A stream fed by a writer that may pause (a file still being written) gets no low-speed limit of
    // libcurl's, which would count the writer's pauses: its own stall limit counts only the time the server
    // takes nothing, and its cancel flag is checked while libcurl waits.
    const bool writer_paced = req.upload && req.upload->file && req.upload->file->has_transfer();
    if (writer_paced) req.upload->stall_limit = low_speed_time;
    Slist connect_to =
        apply_transport_options(curl, setting("proxyurl"), connect_timeout, low_speed_time, !writer_paced);
    if (req.silence_ends_at_read_limit) {
        const auto ms = static_cast<long>(std::max<int64_t>(1, read_wait_limit.count()));
        const long seconds = std::max(1L, (ms + 999) / 1000);  // libcurl counts these two in seconds
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, seconds);
        curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, seconds);
        curl_easy_setopt(curl, CURLOPT_ACCEPTTIMEOUT_MS, ms);
    }

    HTTPConnectionResponse response;
    BodySink body_sink;
    body_sink.limit = max_body_bytes;
    if (req.method == "HEAD") {
        // No body; libcurl writes an FTP file's SIZE and MDTM answers as header lines to the body callback.
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, string_write_callback);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body_sink);
    } else if (req.download) {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, download_write_callback);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, req.download.get());
        // A dropped download ends while libcurl still waits (to connect, or for the answer), not only at the
        // next bytes it receives.
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, download_progress_callback);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, req.download.get());
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);
        const int64_t from = req.download->offset;
        const int64_t end = req.download->end;
        if (end > from && !ftp_url) {
            req.headers["Range"] = "bytes=" + std::to_string(from) + "-" + std::to_string(end - 1);
        } else if (from != 0 && ftp_url) {  // FTP: REST before the retrieval (a bounded range ends when it
                                            // has its bytes: download_write_callback)
            curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(from));
        } else if (from != 0) {
            req.headers["Range"] = "bytes=" + std::to_string(from) + "-";
        }
    } else {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, string_write_callback);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body_sink);
        if (req.body_chunks) {
            body_sink.curl = curl;
            body_sink.chunks = req.body_chunks;
            (*req.body_chunks)(nullptr, 0);  // a new try: the body starts again
        }
    }
    if (!req.content_type.empty()) req.headers["Content-Type"] = req.content_type;

    authorize_request(req);
    req.headers["Expect"] = "";

    Slist header_list;
    if (!ftp) {
        for (const auto& [name, value] : req.headers) {
            // "Name:" removes a header libcurl would add; "Name: value" sends it.
            std::string line = value.empty() ? name + ":" : name + ": " + value;
            header_list.reset(curl_slist_append(header_list.release(), line.c_str()));
        }
        // libcurl's own form content type would not match a signature made without one.
        if (req.content_type.empty() && req.method != "GET" && req.method != "HEAD" &&
            req.headers.find("Content-Type") == req.headers.end())
            header_list.reset(curl_slist_append(header_list.release(), "Content-Type:"));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
    }

    if (task) {
        task->headers = std::move(header_list);
        task->connect_to = std::move(connect_to);
        // A bounded range small enough to queue whole runs on the reader's thread, which waits for it anyway.
        const HTTPDownloadHandle& d = *task->request.download;
        if (d.end > d.offset && d.end - d.offset <= kDownloadQueueLimit)
            run_download_transfer(std::move(task));
        else
            run_transfer_in_background(std::move(task));
        return response;
    }

    HeaderSink header_sink{&response.headers};
    if (!ftp) {
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_callback);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &header_sink);
    } else if (!req.ftp_command.empty() && !req.upload) {
        // A listing's closing reply may say more than its code (a server that cut the listing short).
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, ftp_reply_callback);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.replies);
    }
    // A request of a listing gets what the listing has left of its time and bytes: a trickling or stalled
    // answer ends with the listing, not when the server stops.
    ListingScope* listing = ListingScope::current();
    bool listing_cap = false;  // the body's limit is what the listing has left
    if (listing) {
        if (auto late = listing->check_time()) return bounded_failure(*late);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(listing->time_left().count()));
        const uint64_t room = listing->bytes_left() + 1;
        listing_cap = body_sink.limit == 0 || room < body_sink.limit;
        if (listing_cap) body_sink.limit = static_cast<size_t>(room);
        body_sink.stream_limit = static_cast<size_t>(room);
    }
    CURLcode rc = perform_transfer(curl, ftp || ftp_url);
    req.curl_code = rc;
    if (req.upload && req.upload->file && req.upload->file->uploading() == 0)
        req.upload->file->set_uploaded_bytes(0);
    response.body = std::move(body_sink.body);
    if (listing) {
        const uint64_t read = (body_sink.overflow && listing_cap) || body_sink.stream_overflow
                                  ? listing->bytes_left() + 1
                                  : response.body.size() + body_sink.streamed;
        if (auto over = listing->add_page(read)) return bounded_failure(*over);
        // The listing's time is up; another time-out (a server gone silent) is a failure of this try only.
        // libcurl counts the time it was given in whole milliseconds from its own start and may end a
        // fraction of one before the listing's clock says the time is up: what is left then is a few
        // milliseconds at most.
        constexpr std::chrono::milliseconds kClockSlack{50};
        if (rc == CURLE_OPERATION_TIMEDOUT && (listing->check_time() || listing->time_left() <= kClockSlack))
            return bounded_failure(listing->out_of_time());
    }
    if (rc == CURLE_OK && json_too_deep(response.body)) {
        LOG_HTTP(ERROR) << "answer nested deeper than " << kMaxJsonNesting << " levels: " << req.url;
        return bounded_failure(
            ConnectionResult(ConnectionResult::FAILED,
                             "answer nested deeper than " + std::to_string(kMaxJsonNesting) + " levels"));
    }

    if (!req.no_authorization && !req.authorize_with) {
        const std::string challenge = response.header("WWW-Authenticate");
        if (!challenge.empty())
            if (auto scheme = authorization()) scheme->challenge(challenge);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);

    if (rc != CURLE_OK) {
        if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT) online = 0;
        LOG_HTTP(INFO) << "Curl request failure with code: " << static_cast<int>(rc) << " ("
                       << curl_easy_strerror(rc) << ")";
        if (body_sink.overflow)
            LOG_HTTP(ERROR) << "response body over " << max_body_bytes << " bytes: " << req.url;
        if (header_sink.bytes > kMaxHeaderBytes) LOG_HTTP(ERROR) << "response headers too large: " << req.url;
        if (rc == CURLE_USE_SSL_FAILED)
            report_connect_failure("This server doesn't support TLS/SSL connections");
        if (rc == CURLE_LOGIN_DENIED) report_connect_failure("Invalid credentials");
        if (rc == CURLE_PEER_FAILED_VERIFICATION)
            report_connect_failure(std::string("The server's certificate could not be verified: ") +
                                   kPrivateCaRemedy);
        response.code = 600;
        response.success = 0;
        response.transport_code = static_cast<int32_t>(rc);
        response.error = curl_easy_strerror(rc);
        if (ftp || ftp_url) response.reply = static_cast<int32_t>(status);
        LOG_HTTP(INFO) << "error: { url: " << req.url << ", code: " << response.code << ", body: }";
        return response;
    }
    online = 1;
    connection_recovered();
    response.code = static_cast<int32_t>(status);
    // libcurl fails an FTP transfer on any reply of 400 or more: a lower one (257 after MKD, 350...) is
    // a completed request.
    if (response.code <= 250 || ((ftp || ftp_url) && response.code < 400)) {
        response.success = 1;
        LOG_HTTP(INFO) << "SUCCESS - request at:" << req.url << " (" << response.code << ") " << req.method;
    } else {
        LOG_HTTP(INFO) << "error: { url: " << req.url << ", code: " << response.code
                       << ", body: " << quote_body(response.body) << "}";
        // A service that asks for a pause gets it from every call of this connection (up to the pacer's
        // longest wait; a longer one is not waited for).
        if (response.code == 429 || response.code == 503)
            if (const int32_t asked = response.result().retry_after_s; asked > 0)
                pacer().after_failure(0, asked);
    }
    return response;
}

void HTTPConnection::run_transfer_in_background(std::shared_ptr<AsyncTransfer> task) {
    // Each background transfer has a thread of its own, owned by the connection: an open file whose reader
    // is idle must never hold one of the pool's workers, and no transfer outlives its connection.
    join_transfers(false);
    ++transfers_running;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<HTTPDownloadHandle> watched = task->request.download;
    std::thread thread([task = std::move(task), ended]() mutable {
        run_download_transfer(std::move(task));
        --transfers_running;
        ended->store(true);
    });
    std::lock_guard lock(transfers_mutex_);
    transfers_.push_back({std::move(thread), std::move(watched), std::move(ended)});
}

void HTTPConnection::run_download_transfer(std::shared_ptr<AsyncTransfer> task) {
    {
        HTTPConnectionRequest& req = task->request;
        std::shared_ptr<HTTPDownloadHandle> handle = req.download;
        CURL* curl = req.curl.get();
        task->header_sink.headers = &task->response.headers;
        handle->response_headers = &task->response.headers;
        if (req.method != "FTP") {
            curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_callback);
            curl_easy_setopt(curl, CURLOPT_HEADERDATA, &task->header_sink);
        }
        CURLcode rc = perform_transfer(curl, req.method == "FTP" || is_ftp_url(req.url));
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        int32_t code = static_cast<int32_t>(status);
        if (code > 250) {
            handle->state = 2;  // an HTTP failure keeps its status even when the transfer was cut
        } else if (rc != CURLE_OK) {
            if (!handle->cancel.load())
                LOG_HTTP(INFO) << "Curl request failure with code: " << static_cast<int>(rc) << " ("
                               << curl_easy_strerror(rc) << ")";
            code = 600;
            handle->state = 2;
        }
        if (code > 390) LOG_HTTP(INFO) << "request at:" << req.url << " (" << code << ")";
        if (code == 429) handle->retry_after_s = retry_after_seconds(task->response.header("Retry-After"));
        handle->response_headers = nullptr;
        handle->code = code;
        task.reset();  // gives the easy handle back to the pool
        handle->finished = 1;
        handle->notify();
    }
}

void HTTPConnection::join_transfers(bool all) {
    std::vector<TransferThread> done;
    {
        std::lock_guard lock(transfers_mutex_);
        for (auto it = transfers_.begin(); it != transfers_.end();) {
            if (all || it->ended->load()) {
                done.push_back(std::move(*it));
                it = transfers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& t : done) {
        if (auto handle = t.handle.lock()) {  // ends at its next write, or while libcurl waits
            handle->cancel = true;
            handle->notify();
        }
    }
    for (auto& t : done) t.thread.join();
}

HTTPConnection::~HTTPConnection() { join_transfers(true); }

int HTTPConnection::running_transfers() { return transfers_running.load(); }

// ---- connection basics

HTTPConnection::HTTPConnection() : scheme_(std::make_shared<OAuthAuth>()) {}

std::pair<int64_t, int64_t> HTTPConnection::quota() {
    constexpr int64_t ten_tib = 0xA0000000000;
    return {ten_tib, ten_tib};
}

std::string HTTPConnection::root_id() { return root_folder_id(); }

std::string HTTPConnection::full_path(const std::string& path) const {
    if (base_path.empty()) return path;
    if (path == "/") return base_path;
    return base_path + path;
}

}  // namespace orvo
