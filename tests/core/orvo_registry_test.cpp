// Tests of the drive-type registry: every known type in the start-up's order, exact matching, the presets,
// the classes several types share, and the answers for types without a backend.
#include <gtest/gtest.h>

#include "connections/registry.h"
#include "core/orvo_fixture.h"

namespace orvo::test {
namespace {

TEST(DriveTypes, EveryTypeIsKnownInOrder) {
    const std::vector<std::string> expected = {
        "gdrive",           "clouddrive", "quillstore", "dropbox", "onedrive",  "box",
        "onedrivebusiness", "s3",         "b2",         "webdav",  "swift",     "hubic",
        "cloudfiles",       "gcloud",     "sftp",       "ftp",     "sharepoint"};
    std::vector<std::string> types;
    for (const auto& p : drive_presets()) types.push_back(p.type);
    // Types registered by other tests in the same process may follow the 17 built-in ones, so a
    // longer list is accepted. A shorter one stops here, because the resize below would pad it
    // with empty strings.
    ASSERT_GE(types.size(), expected.size());
    types.resize(expected.size());
    EXPECT_EQ(types, expected);
    // Lookup is case-sensitive, and an empty type gets no default preset.
    EXPECT_EQ(find_drive_preset("GDrive"), nullptr);
    EXPECT_EQ(find_drive_preset(""), nullptr);
    const DrivePreset* g = find_drive_preset("gdrive");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->root_folder_id, "root");
    EXPECT_EQ(g->uses_ids, 1);
    EXPECT_NE(g->token_url.find("/oauth2/v4/token"), std::string::npos);
    // Compared with gdrive's own value rather than a literal, so the two types must keep sharing
    // one client id.
    EXPECT_EQ(find_drive_preset("gcloud")->client_id, g->client_id);
    EXPECT_EQ(find_drive_preset("quillstore")->uses_ids, 0);
    for (const char* t : {"onedrive", "onedrivebusiness", "sharepoint"})
        EXPECT_EQ(find_drive_preset(t)->backend, "OneDriveConnection");
    for (const char* t : {"swift", "hubic", "cloudfiles"})
        EXPECT_EQ(find_drive_preset(t)->backend, "SwiftConnection");
}

TEST(DriveTypes, CreateAnswersWhyThereIsNoBackend) {
    register_test_drive_types();
    // A type that matches no preset gets the same message as a missing one, even though a word was
    // given.
    BackendChoice unknown = create_backend("GDrive", nullptr);
    EXPECT_EQ(unknown.connection, nullptr);
    EXPECT_EQ(unknown.error, "No connection type specified");
    // Here the type is known but its backend name matches no class, which must give a different
    // error from the unknown type above.
    DrivePreset ghost;
    ghost.type = "ghosttest";
    ghost.backend = "NoSuchConnection";
    register_drive_type(ghost);
    BackendChoice missing = create_backend("ghosttest", nullptr);
    EXPECT_EQ(missing.connection, nullptr);
    EXPECT_NE(missing.error.find("not available in this build"), std::string::npos);
    // A second type on an existing class: the preset's 0 and "top" must show up on the created
    // connection.
    DrivePreset shared;
    shared.type = "memtest2";
    shared.backend = "TestMemoryBackend";
    shared.uses_ids = 0;
    shared.root_folder_id = "top";
    register_drive_type(shared);
    BackendChoice made = create_backend("memtest2", nullptr);
    ASSERT_NE(made.connection, nullptr);
    EXPECT_EQ(made.connection->uses_ids.load(), 0);
    EXPECT_EQ(made.connection->root_folder_id(), "top");
}

}  // namespace
}  // namespace orvo::test
