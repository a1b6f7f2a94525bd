// OneDrive upload sessions after a chunk went wrong: asking the session which byte it expects next, and
// finding the file a session made when the answer to its last chunk was lost (the session is gone then).
#include <optional>

#include "common/helpers.h"
#include "common/log.h"
#include "connections/onedrive/onedrive_connection.h"

namespace orvo {

std::optional<int64_t> OneDriveConnection::session_offset(const OneDriveUploadHandle& handle,
                                                          int32_t* status) {
    HTTPConnectionRequest req(handle.upload_url);
    // The session's address is its own authorisation, as for its chunks.
    req.no_authorization = true;
    HTTPConnectionResponse resp = _perform(std::move(req), 1, 0);
    *status = resp.success ? 0 : resp.code;
    if (!resp.success) return std::nullopt;
    const nlohmann::json reply = nlohmann::json::parse(resp.body, nullptr, false);
    // "nextExpectedRanges": ["<first>-" or "<first>-<last>", ...]: the first range's start.
    if (!reply.is_object() || !reply.contains("nextExpectedRanges") ||
        !reply["nextExpectedRanges"].is_array() || reply["nextExpectedRanges"].empty() ||
        !reply["nextExpectedRanges"][0].is_string()) {
        LOG_HTTP(WARNING) << "upload session: the service's answer names no expected range";
        return std::nullopt;
    }
    const std::string range = reply["nextExpectedRanges"][0].get<std::string>();
    const size_t dash = range.find('-');
    const std::string first = range.substr(0, dash);
    if (first.empty() || first.size() > 18 || first.find_first_not_of("0123456789") != std::string::npos) {
        LOG_HTTP(WARNING) << "upload session: the service's expected range is not readable: " << range;
        return std::nullopt;
    }
    return std::stoll(first);
}

std::optional<RepoObject> OneDriveConnection::uploaded_item(const std::string& folder,
                                                            const std::string& name, int64_t size) {
    HTTPConnectionResponse resp =
        _perform(HTTPConnectionRequest(drive_path(ref(folder)) + ":/" + url_escape_path(name) + ":"), 1, 0);
    if (!resp.success) return std::nullopt;
    try {
        RepoObject o = ro_from_json(nlohmann::json::parse(resp.body));
        if (o.isdir || static_cast<int64_t>(o.size) != size) return std::nullopt;
        return o;
    } catch (const nlohmann::json::exception& e) {
        LOG_HTTP(WARNING) << "upload of " << name << ": the service's reply is not an item: " << e.what();
        return std::nullopt;
    }
}

}  // namespace orvo
