// The conformance suite against the three real FTP servers on loopback: ProFTPD and Pure-FTPd (MLSD
// listings, each in its own style) and vsftpd (no MLSD: listings from "LIST -a"), each plain and with
// explicit TLS (ProFTPD and Pure-FTPd on the control and data connections, vsftpd on the control connection
// only).
#include "connections/ftp/ftp_test_support.h"

namespace orvo::test {
namespace {

BackendFixture ftp_fixture(const FtpServer& s, const std::string& name) {
    BackendFixture f;
    f.name = name;
    f.unavailable = [s] { return s.unavailable(); };
    f.make = [s](const std::string& root) { return ftp_drive(s, root); };
    f.drop = [s](const std::string& root) { ftp_drop(s, root); };
    f.classified_errors = false;  // failures are code 0 (a folder over a file: 2)
    f.has_quota = false;
    return f;
}

std::vector<BackendFixture> ftp_fixtures() {
    std::vector<BackendFixture> out = {
        ftp_fixture(kProftpd, "proftpd"),
        ftp_fixture({"proftpd", "ORVO_PROFTPD", "ENC_REQ"}, "proftpd-tls"),
        ftp_fixture(kVsftpd, "vsftpd"),
        ftp_fixture({"vsftpd", "ORVO_VSFTPD", "ENC_WANT"}, "vsftpd-tls-control"),
        ftp_fixture(kPureftpd, "pureftpd"),
        ftp_fixture({"pureftpd", "ORVO_PUREFTPD", "ENC_REQ"}, "pureftpd-tls"),
    };
    for (const auto& f : out) register_fixture_name(f.name);
    return out;
}

INSTANTIATE_TEST_SUITE_P(FTP, Conformance, testing::ValuesIn(ftp_fixtures()), fixture_name);

}  // namespace
}  // namespace orvo::test
