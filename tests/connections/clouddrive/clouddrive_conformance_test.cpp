// The conformance suite against the fake Amazon Cloud Drive (no Amazon server runs here). Each test's root
// is a folder of its own in the fake account, reached through FolderById.
#include "connections/clouddrive/fake_clouddrive.h"
#include "connections/conformance_suite.h"
#include "connections/folder_by_id.h"

namespace orvo::test {
namespace {

FakeCloudDrive& clouddrive_fake() {
    static FakeCloudDrive* fake = [] {
        auto* f = new FakeCloudDrive(ServersEnv{});
        f->page_size = 300;  // the folder of a thousand entries comes in pages
        f->start();
        return f;
    }();
    return *fake;
}

std::vector<BackendFixture> clouddrive_fixtures() {
    BackendFixture f;
    f.name = "clouddrive-fake";
    f.unavailable = test_certificate_missing;
    f.make = [](const std::string& root) -> std::unique_ptr<Connection> {
        FakeCloudDrive& fake = clouddrive_fake();
        const std::string id = fake.add_folder(root);
        return std::make_unique<FolderById>(fake_clouddrive_drive(fake), root, id);
    };
    f.classified_errors = true;
    f.has_quota = true;
    f.case_insensitive = true;
    register_fixture_name(f.name);
    return {f};
}

INSTANTIATE_TEST_SUITE_P(CloudDrive, Conformance, testing::ValuesIn(clouddrive_fixtures()), fixture_name);

}  // namespace
}  // namespace orvo::test
