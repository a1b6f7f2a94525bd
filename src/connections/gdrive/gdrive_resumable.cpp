// Google Drive uploads through a resumable session: one request sends the metadata and the content's
// length and gets the session's address; the content follows in chunks PUT to that address. When a chunk
// gets no answer (a dropped connection, a lost reply) or a passing failure, the session is asked how many
// bytes it holds ("Content-Range: bytes */<total>"), and the upload goes on from there: nothing is sent in
// full again, and a session that already has every byte answers with the file, so a lost final answer
// never makes a second file.
#include <algorithm>
#include <regex>
#include <thread>

#include "common/helpers.h"
#include "common/log.h"
#include "connections/formats/rest_json.h"
#include "connections/gdrive/gdrive_connection.h"

namespace orvo {

namespace {

using nlohmann::json;

constexpr int64_t kChunkUnit = 256 * 1024;

// A failure that asking the session and sending again may mend.
bool passing(int32_t status) {
    return status == 0 || status == 600 || status == 408 || status == 429 || (status >= 500 && status <= 599);
}

// Where the session stands after an answer.
struct SessionState {
    enum Kind { MORE, DONE, GONE, FAILED } kind = FAILED;
    int64_t held = 0;              // MORE: bytes the session holds
    HTTPConnectionResponse reply;  // DONE: the file; FAILED: the failure
};

SessionState state_of(HTTPConnectionResponse resp) {
    SessionState s;
    if (resp.success && (resp.code == 200 || resp.code == 201)) {
        s.kind = SessionState::DONE;
    } else if (resp.code == 308) {
        // "Range: bytes=0-<last>"; none while the session holds nothing.
        static const std::regex range(R"(^bytes=0-(\d{1,18})$)");
        const std::string value = resp.header("Range");
        std::smatch m;
        if (value.empty()) {
            s.kind = SessionState::MORE;
        } else if (std::regex_match(value, m, range)) {
            s.kind = SessionState::MORE;
            s.held = std::stoll(m[1]) + 1;
        } else {
            LOG_HTTP(WARNING) << "resumable upload: the session answered an unreadable range: " << value;
            resp.code = 0;
        }
    } else if (resp.code == 404 || resp.code == 410) {
        s.kind = SessionState::GONE;
    }
    s.reply = std::move(resp);
    return s;
}

}  // namespace

ConnectionResult GDriveConnection::upload_resumable(const std::string& path, const std::string& id,
                                                    const json& metadata, const std::string& mime,
                                                    const std::shared_ptr<CacheFD>& fd,
                                                    std::atomic<bool>* cancel) {
    const int64_t total = fd->get_size();
    const int64_t chunk = std::max<int64_t>(kChunkUnit, resumable_chunk / kChunkUnit * kChunkUnit);
    auto cancelled = [&] { return cancel && cancel->load(); };
    auto failed = [&](const HTTPConnectionResponse& resp) {
        if (cancelled()) return ConnectionResult(ConnectionResult::CANCELLED);
        if (resp.code != 404) LOG_HTTP(WARNING) << "Upload error: " << resp.body.substr(0, 1024);
        return json_result(resp);
    };
    bool started_over = false;
    for (;;) {
        // The session: its address comes back in Location and, being on the API's own host, gets the token.
        HTTPConnectionResponse opened;
        if (ConnectionResult r = send(
                [&] {
                    HTTPConnectionRequest req(
                        std::string(kApi) + "/upload/drive/v3/files" +
                            (id.empty() ? "" : "/" + url_escape(id)),
                        QueryMap{
                            {"uploadType", "resumable"}, {"supportsTeamDrives", "true"}, {"fields", "*"}});
                    req.method = id.empty() ? "POST" : "PATCH";
                    req.json = metadata;
                    req.headers["X-Upload-Content-Type"] = mime;
                    req.headers["X-Upload-Content-Length"] = std::to_string(total);
                    return req;
                },
                opened);
            !r.ok())
            return cancelled() ? ConnectionResult(ConnectionResult::CANCELLED) : r;
        const std::string session = opened.header("Location");
        if (!starts_with(session, std::string(kApi) + "/upload/")) {
            LOG_HTTP(WARNING) << "upload " << path << ": the service named no session on its own host";
            return ConnectionResultError();
        }
        int64_t offset = 0;
        int attempt = 0;
        bool ask = false;  // the last chunk's outcome is unknown: ask the session first
        for (;;) {
            if (cancelled()) return ConnectionResult(ConnectionResult::CANCELLED);
            HTTPConnectionRequest req(session);
            req.method = "PUT";
            HTTPUploadStream stream(path, cancel);
            int64_t length = 0;
            if (ask) {
                req.headers["Content-Range"] = "bytes */" + std::to_string(total);
            } else {
                length = std::min(chunk, total - offset);
                stream.file = fd;
                stream.limit = length;
                fd->set_uploaded_bytes(offset);
                req.upload = &stream;
                req.content_type = mime;
                req.content_length = length;
                req.headers["Content-Range"] = "bytes " + std::to_string(offset) + "-" +
                                               std::to_string(offset + length - 1) + "/" +
                                               std::to_string(total);
            }
            SessionState s = state_of(_perform(std::move(req), 1, 0));
            if (s.kind == SessionState::DONE) {
                fd->set_uploading(0);
                auto reply = json::parse(s.reply.body, nullptr, false);
                auto o = reply.is_object() ? ro_from_json(reply) : std::nullopt;
                if (!o) {
                    LOG_HTTP(WARNING) << "the service's reply is not a well-formed file resource";
                    return ConnectionResultError();
                }
                return ConnectionResult(std::move(*o));
            }
            if (s.kind == SessionState::MORE) {
                // The session may hold less than was sent (it keeps whole units), never more than the file.
                if (s.held > total || (!ask && s.held > offset + length)) {
                    LOG_HTTP(WARNING) << "upload " << path << ": the session holds " << s.held
                                      << " bytes, more than were sent";
                    return ConnectionResultError();
                }
                if (s.held == total) {  // every byte is there, yet no file: ask for it
                    ask = true;
                    if (++attempt >= resumable_attempts) return ConnectionResultError();
                    continue;
                }
                if (s.held > offset) attempt = 0;  // progress; the same failure again is counted
                offset = s.held;
                ask = false;
                continue;
            }
            if (s.kind == SessionState::GONE) {
                if (started_over) return failed(s.reply);
                LOG_HTTP(WARNING) << "upload " << path << ": the upload session is gone; starting over";
                started_over = true;
                break;
            }
            if (!passing(s.reply.code)) return failed(s.reply);
            if (++attempt >= resumable_attempts) {
                LOG_HTTP(WARNING) << "upload " << path << " failed at byte " << offset << " after " << attempt
                                  << " tries";
                return failed(s.reply);
            }
            LOG_HTTP(INFO) << "upload " << path << ": no answer for the bytes from " << offset
                           << "; asking the session where it stands";
            std::this_thread::sleep_for(resumable_pause * attempt);
            ask = true;
        }
    }
}

}  // namespace orvo
