// The conformance suite against the fake OneDrive service, once per drive type: a personal drive and a
// OneDrive for Business drive rooted at a new folder, and a SharePoint drive whose one configured site has
// one document library (its content shows at the drive's root).
#include "connections/conformance_suite.h"
#include "connections/onedrive/onedrive_test_support.h"

namespace orvo::test {
namespace {

// One fake for the whole binary: the fixtures' drives and sites are new for every test.
FakeOneDrive& shared_fake() {
    static const ServersEnv env;
    static FakeOneDrive fake(env);
    static const bool started = (fake.start(env.ca), true);
    (void)started;
    fake.reroute();  // other tests of the binary route the hosts elsewhere between ours
    return fake;
}

BackendFixture onedrive_fixture(OneDriveKind kind, const std::string& name) {
    BackendFixture f;
    f.name = name;
    f.unavailable = [] {
        return ServersEnv().ok() ? std::string()
                                 : std::string(
                                       "the test certificate is missing: run scripts/test.sh, or start "
                                       "tests/servers/apache.start.sh and export servers.env");
    };
    f.make = [kind](const std::string& root) -> std::unique_ptr<Connection> {
        FakeOneDrive& fake = shared_fake();
        if (kind == OneDriveKind::sharepoint) {
            const std::string library = fake.add_site(root, {"Documents"}).at(0);
            auto c = std::make_unique<PathOneDrive>(onedrive_connection(kind, root));
            c->root_drive = library;
            std::vector<RepoObject> warm;  // the core lists the root before it writes there
            c->inner->listdir("", c->inner->root_id(), warm);
            return c;
        }
        const std::string drive = kind == OneDriveKind::personal ? fake.personal_drive : fake.business_drive;
        const std::string folder = fake.add(drive, "", root, true);
        auto c = onedrive_connection(kind);
        c->set_root_folder_id(folder + "|" + drive);
        return std::make_unique<PathOneDrive>(std::move(c));
    };
    f.classified_errors = true;
    f.has_quota = true;
    f.case_insensitive = true;
    return f;
}

std::vector<BackendFixture> onedrive_fixtures() {
    std::vector<BackendFixture> out = {onedrive_fixture(OneDriveKind::personal, "onedrive-fake"),
                                       onedrive_fixture(OneDriveKind::business, "onedrivebusiness-fake"),
                                       onedrive_fixture(OneDriveKind::sharepoint, "sharepoint-fake")};
    for (const auto& f : out) register_fixture_name(f.name);
    return out;
}

INSTANTIATE_TEST_SUITE_P(OneDrive, Conformance, testing::ValuesIn(onedrive_fixtures()), fixture_name);

}  // namespace
}  // namespace orvo::test
