// The conformance suite against the three real WebDAV servers on loopback: Apache httpd with mod_dav_fs and
// lighttpd with mod_webdav, each with Basic and with Digest authentication, and nginx with its dav and
// dav_ext modules (Basic only).
#include "connections/webdav/webdav_test_support.h"

namespace orvo::test {
namespace {

inline BackendFixture dav_fixture(const DavServer& s) {
    BackendFixture f;
    f.name = s.label + "-" + s.area.substr(1);
    f.unavailable = [s] { return s.unavailable(); };
    f.make = [s](const std::string& root) { return dav_drive(s, root); };
    f.drop = [s](const std::string& root) { dav_drop(s, root); };
    f.classified_errors = true;
    f.has_quota = false;
    return f;
}

std::vector<BackendFixture> webdav_fixtures() {
    std::vector<BackendFixture> out;
    for (const char* area : {"/basic", "/digest"}) {
        out.push_back(dav_fixture({"apache", "ORVO_DAV_APACHE_URL", area}));
        out.push_back(dav_fixture({"lighttpd", "ORVO_DAV_LIGHTTPD_URL", area}));
    }
    out.push_back(dav_fixture(kNginx));
    for (const auto& f : out) register_fixture_name(f.name);
    return out;
}

INSTANTIATE_TEST_SUITE_P(WebDAV, Conformance, testing::ValuesIn(webdav_fixtures()), fixture_name);

}  // namespace
}  // namespace orvo::test
