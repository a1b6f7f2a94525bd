// The conformance suite against the loopback OpenSSH sshd, once for each way of signing in: password,
// keyboard-interactive (PAM), an encrypted ed25519 key (its file and pass phrase asked of the UI) and an
// ssh-agent.
#include "connections/sftp/ssh_test_support.h"

namespace orvo::test {
namespace {

BackendFixture ssh_fixture(const std::string& label, const std::string& methods) {
    BackendFixture f;
    f.name = "sftp-" + label;
    f.unavailable = [] { return SshServer::unavailable(); };
    f.make = [methods](const std::string& root) { return ssh_drive(methods, root); };
    f.drop = [](const std::string& root) { ssh_drop(root); };
    f.classified_errors = true;
    f.has_quota = false;
    return f;
}

std::vector<BackendFixture> ssh_fixtures() {
    std::vector<BackendFixture> out = {ssh_fixture("password", "password"),
                                       ssh_fixture("kbdint", "keyboard-interactive"),
                                       ssh_fixture("key", "publickey"), ssh_fixture("agent", "agent")};
    for (const auto& f : out) register_fixture_name(f.name);
    return out;
}

INSTANTIATE_TEST_SUITE_P(SFTP, Conformance, testing::ValuesIn(ssh_fixtures()), fixture_name);

}  // namespace
}  // namespace orvo::test
