// Each drive type's rule for its server address (see server_address.h).
#include "frontend/server_address.h"

#include <cctype>
#include <string_view>

#include "common/helpers.h"
#include "connections/registry.h"

namespace orvo {

namespace {

// What a type's "server" holds.
enum class AddressKind {
    web_url,      // http:// or https://, then a host
    host_or_url,  // a host name (with a port and a path), or a web URL
    ftp_host,     // a host name (with a port and a folder), or the same after ftp://
    ssh_host,     // a host name only
    project,      // a cloud project's id (Google Cloud Storage)
};

AddressKind kind_of(const std::string& backend) {
    // Those whose address is the base of every request.
    for (const char* web :
         {"WebDAVConnection", "SwiftConnection", "QuillstoreConnection", "OneDriveConnection"})
        if (backend == web) return AddressKind::web_url;
    if (backend == "FTPConnection") return AddressKind::ftp_host;
    if (backend == "SSHConnection") return AddressKind::ssh_host;
    if (backend == "GCloudConnection") return AddressKind::project;
    return AddressKind::host_or_url;  // S3, and the services that name their own API (B2, Google Drive, ...)
}

bool host_char(unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_'; }

// "host", "host:port", "[v6]" or "[v6]:port": a name a connection can only reach over the drive's protocol.
bool is_authority(std::string_view a) {
    if (a.empty()) return false;
    std::string_view host = a;
    std::string_view port;
    if (a.front() == '[') {
        const size_t close = a.find(']');
        if (close == std::string_view::npos || close < 2) return false;
        for (const unsigned char c : a.substr(1, close - 1))
            if (!std::isxdigit(c) && c != ':' && c != '.') return false;
        if (close + 1 < a.size()) {
            if (a[close + 1] != ':') return false;
            port = a.substr(close + 2);
            if (port.empty()) return false;
        }
        host = {};
    } else if (const size_t colon = a.find(':'); colon != std::string_view::npos) {
        host = a.substr(0, colon);
        port = a.substr(colon + 1);
        if (host.empty() || port.empty()) return false;
    }
    for (const unsigned char c : host)
        if (!host_char(c)) return false;
    if (port.size() > 5) return false;
    for (const unsigned char c : port)
        if (!std::isdigit(c)) return false;
    return true;
}

// A host with what may follow it ("host:port/path"); the authority is checked, the path holds no scheme.
bool is_host_address(std::string_view s) {
    if (s.find("://") != std::string_view::npos) return false;
    const size_t end = s.find_first_of("/?#");
    return is_authority(s.substr(0, end));
}

// "http://" or "https://", then a host (with its port) and anything after it.
bool is_web_url(std::string_view s) {
    const std::string lower = to_lower(std::string(s.substr(0, 8)));
    size_t skip = 0;
    if (starts_with(lower, "http://")) skip = 7;
    if (starts_with(lower, "https://")) skip = 8;
    if (skip == 0) return false;
    std::string_view rest = s.substr(skip);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // user@host: the credentials are libcurl's to send, the host is what is checked.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return is_authority(authority);
}

bool fits(AddressKind kind, const std::string& server) {
    switch (kind) {
        case AddressKind::web_url:
            return is_web_url(server);
        case AddressKind::host_or_url:
            return is_web_url(server) || is_host_address(server);
        case AddressKind::ftp_host: {
            std::string_view s = server;
            if (to_lower(server.substr(0, 6)) == "ftp://") s.remove_prefix(6);
            const std::string_view authority = s.substr(0, s.find('/'));
            const size_t at = authority.rfind('@');
            return s.find("://") == std::string_view::npos &&
                   is_authority(at == std::string_view::npos ? authority : authority.substr(at + 1));
        }
        case AddressKind::ssh_host:
            return is_authority(server);
        case AddressKind::project:
            for (const unsigned char c : server)
                if (!host_char(c) && c != ':') return false;
            return true;
    }
    return false;
}

std::string example_of(AddressKind kind) {
    switch (kind) {
        case AddressKind::web_url:
            return "a URL such as https://dav.example.com/files/";
        case AddressKind::host_or_url:
            return "a host name such as s3.example.com (with :port if need be) or a URL beginning with "
                   "http:// or https://";
        case AddressKind::ftp_host:
            return "a host name such as ftp.example.com (with :port if need be), or the same after ftp://";
        case AddressKind::ssh_host:
            return "a host name such as sftp.example.com (the port is a field of its own)";
        case AddressKind::project:
            return "the id of a Google Cloud project (letters, digits, '-', '.', '_' and ':')";
    }
    return {};
}

}  // namespace

std::optional<std::string> server_address_problem(const std::string& type, const std::string& server) {
    if (server.empty()) return std::nullopt;
    const DrivePreset* preset = find_drive_preset(type);
    if (!preset) return std::nullopt;
    const AddressKind kind = kind_of(preset->backend);
    if (fits(kind, server)) return std::nullopt;
    const std::string title = preset->title.empty() ? type : preset->title;
    return "the server address (\"server\") of a " + title + " drive must be " + example_of(kind) +
           " (this one is \"" + server + "\")";
}

}  // namespace orvo
