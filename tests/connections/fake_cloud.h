// Pieces the fakes of OAuth cloud services share (Google Drive, Cloud Storage, and the OneDrive, Box,
// Dropbox and Quillstore fakes after them): an OAuth 2.0 token endpoint (refresh-token and
// authorisation-code grants, bearer tokens that can be expired on demand), a strict parser of
// multipart/related upload bodies, page slicing by an opaque page token, the raw request path split into
// decoded segments (so an escaped "/" inside a name stays inside its segment), and JSON replies.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connections/fake_service.h"

namespace orvo::test {

inline void reply_json(httplib::Response& res, const nlohmann::json& body, int status = 200) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=UTF-8");
}

// A Google-style error body.
inline void reply_error(httplib::Response& res, int status, const std::string& message) {
    reply_json(res, {{"error", {{"code", status}, {"message", message}}}}, status);
}

// The path of the request as sent (before "?"), split at "/" and each segment percent-decoded.
inline std::vector<std::string> raw_segments(const httplib::Request& req) {
    std::string target = req.target.empty() ? req.path : req.target;
    target = target.substr(0, target.find('?'));
    std::vector<std::string> out;
    size_t start = 1;
    while (start <= target.size()) {
        size_t end = target.find('/', start);
        if (end == std::string::npos) end = target.size();
        out.push_back(httplib::detail::decode_url(target.substr(start, end - start), false));
        start = end + 1;
    }
    return out;
}

// One part of a multipart body: its header lines ("Name: value") and its bytes.
struct MultipartPart {
    std::vector<std::string> headers;
    std::string body;
};

// The boundary named by a Content-Type ("multipart/related;boundary=B" or with B in double quotes).
inline std::string multipart_boundary(const std::string& content_type) {
    size_t at = content_type.find("boundary=");
    if (at == std::string::npos) return {};
    std::string b = content_type.substr(at + 9);
    if (size_t semi = b.find(';'); semi != std::string::npos) b.resize(semi);
    if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
    return b;
}

// Parses "--B\n<headers>\n\n<body>\n--B\n...\n--B--" (line feeds; a carriage return before one is taken as
// part of the line end). nullopt when the body is not of that shape.
inline std::optional<std::vector<MultipartPart>> parse_multipart(const std::string& body,
                                                                 const std::string& boundary) {
    if (boundary.empty()) return std::nullopt;
    // Lines end as the first one does: CRLF (RFC 2046) or a line feed alone.
    const std::string eol =
        body.compare(0, boundary.size() + 4, "--" + boundary + "\r\n") == 0 ? "\r\n" : "\n";
    const std::string first = "--" + boundary + eol;
    const std::string delim = eol + "--" + boundary;
    if (body.compare(0, first.size(), first) != 0) return std::nullopt;
    std::vector<MultipartPart> parts;
    size_t pos = first.size();
    for (;;) {
        size_t end = body.find(delim, pos);
        if (end == std::string::npos) return std::nullopt;
        std::string segment = body.substr(pos, end - pos);
        MultipartPart part;
        size_t line_start = 0;
        for (;;) {  // header lines up to the empty line
            size_t nl = segment.find('\n', line_start);
            if (nl == std::string::npos) return std::nullopt;
            std::string line = segment.substr(line_start, nl - line_start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            line_start = nl + 1;
            if (line.empty()) break;
            part.headers.push_back(line);
        }
        part.body = segment.substr(line_start);
        parts.push_back(std::move(part));
        pos = end + delim.size();
        if (body.compare(pos, 2, "--") == 0) {
            // Nothing may follow the closing boundary but, in a CRLF body, its line's end.
            const std::string rest = body.substr(pos + 2);
            if (!rest.empty() && !(eol == "\r\n" && rest == eol)) return std::nullopt;
            return parts;
        }
        if (body.compare(pos, eol.size(), eol) != 0) return std::nullopt;
        pos += eol.size();
    }
}

// One page of items from the opaque token ("" the first page): the page and the next token ("" at the end).
template <class T>
std::pair<std::vector<T>, std::string> page_of(const std::vector<T>& all, const std::string& token,
                                               size_t page_size) {
    size_t start = 0;
    if (!token.empty()) {
        if (token.rfind("page-", 0) != 0) return {{}, {}};
        start = std::stoul(token.substr(5));
    }
    std::vector<T> page;
    for (size_t i = start; i < all.size() && page.size() < page_size; ++i) page.push_back(all[i]);
    const size_t next = start + page.size();
    return {page, next < all.size() ? "page-" + std::to_string(next) : std::string()};
}

// An OAuth 2.0 token endpoint: a refresh-token grant with the known refresh token, or an authorisation-code
// grant with the known code, gives a new bearer token (and, for a code, the refresh token).
class FakeOAuth {
  public:
    std::string refresh_token = "refresh-token-1";
    std::string code = "auth-code-1";
    std::string client_id;  // when set, the request must name it
    int64_t expires_in = 3600;

    // Installs the endpoint at path on the server (logged and failure-planned like the other routes).
    void install(httplib::Server& server, const std::string& path, RequestLog& log, FailurePlan& failures) {
        server.Post(path, logged(log, failures, [this](const httplib::Request& req, httplib::Response& res) {
                        answer(req, res);
                    }));
    }
    // Whether the request carries a bearer token this endpoint gave and has not expired.
    bool authorized(const httplib::Request& req) const {
        const std::string h = req.get_header_value("Authorization");
        if (h.rfind("Bearer ", 0) != 0) return false;
        std::lock_guard lock(mutex_);
        return valid_.count(h.substr(7)) > 0;
    }
    // A new bearer token that works without a grant (a token the user was given, as Dropbox drives hold).
    std::string issue() {
        std::lock_guard lock(mutex_);
        const std::string token = "given-" + std::to_string(++grants_);
        valid_.insert(token);
        return token;
    }
    // Every token given so far stops working.
    void expire_tokens() {
        std::lock_guard lock(mutex_);
        valid_.clear();
    }
    int grants() const {
        std::lock_guard lock(mutex_);
        return grants_;
    }

  private:
    void answer(const httplib::Request& req, httplib::Response& res) {
        const std::string grant = req.get_param_value("grant_type");
        if (!client_id.empty() && req.get_param_value("client_id") != client_id)
            return reply_json(res, {{"error", "invalid_client"}}, 401);
        nlohmann::json reply;
        if (grant == "refresh_token" && req.get_param_value("refresh_token") == refresh_token) {
        } else if (grant == "authorization_code" && req.get_param_value("code") == code) {
            reply["refresh_token"] = refresh_token;
        } else {
            return reply_json(res, {{"error", "invalid_grant"}, {"error_description", "Bad Request"}}, 400);
        }
        std::lock_guard lock(mutex_);
        const std::string token = "access-" + std::to_string(++grants_);
        valid_.insert(token);
        reply["access_token"] = token;
        reply["expires_in"] = expires_in;
        reply["token_type"] = "Bearer";
        reply_json(res, reply);
    }

    mutable std::mutex mutex_;  // guards valid_, grants_
    std::set<std::string> valid_;
    int grants_ = 0;
};

}  // namespace orvo::test
