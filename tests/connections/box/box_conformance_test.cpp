// The conformance suite against the fake Box (no Box server runs here). Box names items by id and the suite
// by path, so each test's root is a folder of its own in the fake account, reached through FolderById.
#include "connections/box/fake_box.h"
#include "connections/conformance_suite.h"
#include "connections/folder_by_id.h"

namespace orvo::test {
namespace {

FakeBox& box_fake() {
    static FakeBox* fake = [] {
        auto* f = new FakeBox(ServersEnv{});
        f->start();
        return f;
    }();
    fake->reroute();  // other tests of the binary route the hosts elsewhere between ours
    return *fake;
}

std::vector<BackendFixture> box_fixtures() {
    BackendFixture f;
    f.name = "box-fake";
    f.unavailable = test_certificate_missing;
    f.make = [](const std::string& root) -> std::unique_ptr<Connection> {
        FakeBox& fake = box_fake();
        const std::string id = fake.add("0", root, true);
        return std::make_unique<FolderById>(fake_box_drive(fake), root, id);
    };
    f.classified_errors = true;
    f.has_quota = true;
    f.case_insensitive = true;
    register_fixture_name(f.name);
    return {f};
}

INSTANTIATE_TEST_SUITE_P(Box, Conformance, testing::ValuesIn(box_fixtures()), fixture_name);

}  // namespace
}  // namespace orvo::test
