// The conformance suite against the fake Quillstore service (no Quillstore server runs here). Each test's
// root is a folder of the fake account that the drive names as its "remotePath", so the suite also runs every
// operation below a base path.
#include "connections/conformance_suite.h"
#include "connections/quillstore/fake_quillstore.h"

namespace orvo::test {
namespace {

FakeQuillstore& quillstore_fake() {
    static FakeQuillstore* fake = [] {
        auto* f = new FakeQuillstore(ServersEnv());
        f->start();
        return f;
    }();
    return *fake;
}

std::vector<BackendFixture> quillstore_fixtures() {
    BackendFixture f;
    f.name = "quillstore-fake";
    f.make = [](const std::string& root) -> std::unique_ptr<Connection> {
        FakeQuillstore& fake = quillstore_fake();
        fake.reroute();
        fake.add_folder("/" + root);
        return fake_quillstore_drive(fake, {{"remotePath", root}});
    };
    f.classified_errors = true;
    f.has_quota = false;
    register_fixture_name(f.name);
    return {f};
}

INSTANTIATE_TEST_SUITE_P(Quillstore, Conformance, testing::ValuesIn(quillstore_fixtures()), fixture_name);

}  // namespace
}  // namespace orvo::test
