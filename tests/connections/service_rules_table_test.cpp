// The per-service rules the queue plays along with, as every registered drive type's backend declares them
// in its Features: how long a deletion waits after the last change, whether a failed rename waits instead
// of backing the connection off, and what a rename onto a taken name does on the service. One row per
// drive type; a type added to the table of drive types without a row here fails.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "connections/registry.h"

namespace orvo::test {
namespace {

struct Rules {
    int64_t delete_quiet_s;
    bool rename_failure_waits;
    RenameOver rename_over;
};

constexpr Rules kPlain{2, false, RenameOver::replaces};

TEST(ServiceRules, EveryDriveTypeDeclaresItsServicesRules) {
    // SFTP takes deletions after one second; a failing rename on S3 and SFTP waits 30 s rather than backing
    // off (so does Swift's: its rename is a copy and a deletion as on S3). Dropbox and Box refuse a rename
    // onto a taken name, Google Drive keeps both entries; every other service replaces the entry there.
    const std::map<std::string, Rules> want = {
        {"gdrive", {2, false, RenameOver::duplicates}},
        {"clouddrive", kPlain},
        {"quillstore", kPlain},
        {"dropbox", {2, false, RenameOver::refused}},
        {"onedrive", kPlain},
        {"box", {2, false, RenameOver::refused}},
        {"onedrivebusiness", kPlain},
        {"s3", {2, true, RenameOver::replaces}},
        {"b2", kPlain},
        {"webdav", kPlain},
        {"swift", {2, true, RenameOver::replaces}},
        {"hubic", {2, true, RenameOver::replaces}},
        {"cloudfiles", {2, true, RenameOver::replaces}},
        {"gcloud", kPlain},
        {"sftp", {1, true, RenameOver::replaces}},
        {"ftp", kPlain},
        {"sharepoint", kPlain},
    };
    int checked = 0;
    for (const DrivePreset& preset : drive_presets()) {
        if (!backend_registered(preset.backend)) continue;  // test-only types of other binaries
        SCOPED_TRACE(preset.type);
        auto it = want.find(preset.type);
        ASSERT_NE(it, want.end()) << "no rules stated for the drive type";
        BackendChoice made = create_backend(preset.type, nullptr);
        ASSERT_NE(made.connection, nullptr) << made.error;
        const Features& f = made.connection->features();
        EXPECT_EQ(f.delete_quiet_s, it->second.delete_quiet_s);
        EXPECT_EQ(f.rename_failure_waits, it->second.rename_failure_waits);
        EXPECT_EQ(f.rename_over, it->second.rename_over);
        ++checked;
    }
    EXPECT_EQ(checked, static_cast<int>(want.size()));
}

}  // namespace
}  // namespace orvo::test
