// The conformance suite against the fake Google Drive (no Google server runs here). Google Drive names
// items by id and the suite by path, so each test's root is a folder of its own in the fake account,
// reached through FolderById.
#include "connections/conformance_suite.h"
#include "connections/folder_by_id.h"
#include "connections/gdrive/fake_gdrive.h"

namespace orvo::test {
namespace {

FakeDrive& gdrive_fake() {
    static FakeDrive* fake = [] {
        auto* f = new FakeDrive(ServersEnv{});
        f->start();
        return f;
    }();
    return *fake;
}

std::vector<BackendFixture> gdrive_fixtures() {
    BackendFixture f;
    f.name = "gdrive-fake";
    f.unavailable = test_certificate_missing;
    f.make = [](const std::string& root) -> std::unique_ptr<Connection> {
        FakeDrive& fake = gdrive_fake();
        const std::string id = fake.add_folder(root);
        return std::make_unique<FolderById>(fake_gdrive_drive(fake), root, id);
    };
    f.classified_errors = true;
    f.has_quota = true;
    register_fixture_name(f.name);
    return {f};
}

INSTANTIATE_TEST_SUITE_P(GDrive, Conformance, testing::ValuesIn(gdrive_fixtures()), fixture_name);

}  // namespace
}  // namespace orvo::test
