// The conformance suite against the fake Dropbox (no Dropbox server runs here):
// each test's drive is a folder of its own in the fake account, given as the
// drive's "remotePath".
#include "connections/conformance_suite.h"
#include "connections/dropbox/fake_dropbox.h"

namespace orvo::test {
namespace {

FakeDropbox& dropbox_fake() {
    static FakeDropbox* fake = [] {
        auto* f = new FakeDropbox(ServersEnv{});
        f->start();
        return f;
    }();
    fake->reroute();  // other tests of the binary route the hosts elsewhere
                      // between ours
    return *fake;
}

std::vector<BackendFixture> dropbox_fixtures() {
    BackendFixture f;
    f.name = "dropbox-fake";
    f.unavailable = test_certificate_missing;
    f.make = [](const std::string& root) -> std::unique_ptr<Connection> {
        FakeDropbox& fake = dropbox_fake();
        fake.add("/" + root, true);
        return fake_dropbox_drive(fake, {{"remotePath", root}});
    };
    f.classified_errors = true;
    f.has_quota = true;
    f.case_insensitive = true;
    register_fixture_name(f.name);
    return {f};
}

INSTANTIATE_TEST_SUITE_P(Dropbox, Conformance, testing::ValuesIn(dropbox_fixtures()), fixture_name);

}  // namespace
}  // namespace orvo::test
