// The conformance suite against the fake B2 (no B2 server runs here): each test's drive root is a folder of
// its own (kept by its ".bzEmpty" marker) in one bucket of the fake account.
#include "connections/b2/fake_b2.h"
#include "connections/conformance_suite.h"

namespace orvo::test {
namespace {

constexpr const char* kBucket = "conformance";

// One fake per test process, started on first use.
FakeB2& b2_fake() {
    static FakeB2* fake = [] {
        auto* f = new FakeB2(ServersEnv{});
        f->add_bucket(kBucket);
        f->start();
        return f;
    }();
    return *fake;
}

std::vector<BackendFixture> b2_fixtures() {
    BackendFixture f;
    f.name = "b2-fake";
    f.unavailable = [] {
        const ServersEnv env;
        return env.cert.empty() || env.ca.empty()
                   ? std::string(
                         "the test certificate is missing: run scripts/test.sh, or start "
                         "tests/servers/apache.start.sh and export the variables of servers.env")
                   : std::string();
    };
    f.make = [](const std::string& root) -> std::unique_ptr<Connection> {
        FakeB2& fake = b2_fake();
        fake.put(kBucket, root + "/" + B2Connection::kFolderMarker, "");
        return fake_b2_drive(fake, std::string("/") + kBucket + "/" + root);
    };
    f.drop = [](const std::string& root) { b2_fake().drop_prefix(kBucket, root + "/"); };
    f.classified_errors = true;
    f.has_quota = false;
    register_fixture_name(f.name);
    return {f};
}

INSTANTIATE_TEST_SUITE_P(B2, Conformance, testing::ValuesIn(b2_fixtures()), fixture_name);

}  // namespace
}  // namespace orvo::test
