// Tests of the registry kept in a file: another process sees each change at once and its changes are seen
// here, read-only keys refuse changes (the mark persists), a file that cannot be written fails the change
// without making it, and a damaged file is kept and refused.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/registry.h"
#include "platform/services/scm_services.h"
#include "platform/win_error.h"
#include "support/scratch_dir.h"

namespace {

using namespace orvo::win;
using namespace orvo::platform;

constexpr char16_t kKey[] = u"SYSTEM\\CurrentControlSet\\Services\\kvfs6";

class RegistryFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = orvo::test::make_scratch_dir("orvo-registry");
        ASSERT_FALSE(dir_.empty());
        file_ = dir_ + "/config/registry.json";
        reg_use_file(file_);
    }
    void TearDown() override {
        reg_use_file("");
        std::filesystem::remove_all(dir_);
    }
    // Runs f in a child process with its own view of the same file; its exit status.
    template <class F>
    int in_other_process(F f) {
        pid_t pid = ::fork();
        if (pid == 0) {
            reg_use_file(file_);
            ::_exit(f());
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string dir_, file_;
};

TEST_F(RegistryFile, ChangesAreSharedBetweenProcesses) {
    ASSERT_TRUE(reg_set_value(Hive::LocalMachine, kKey, u"Guid-kvfs6-Corvimount5", RegValue::dword(1)));
    EXPECT_EQ(in_other_process([] {
                  auto v = reg_get_value(Hive::LocalMachine, kKey, u"GUID-kvfs6-corvimount5");
                  if (!v || v->as_dword() != 1u) return 1;
                  reg_set_value(Hive::CurrentUser, u"Software\\Orvo", u"Label", RegValue::string(u"Zé"));
                  return reg_delete_value(Hive::LocalMachine, kKey, u"Guid-kvfs6-Corvimount5") ? 0 : 2;
              }),
              0);
    EXPECT_EQ(reg_get_value(Hive::CurrentUser, u"software\\orvo", u"Label")->as_string(), u"Zé");
    EXPECT_FALSE(reg_get_value(Hive::LocalMachine, kKey, u"Guid-kvfs6-Corvimount5"));
    EXPECT_TRUE(reg_key_exists(Hive::LocalMachine, kKey));  // the key stays, in its order
    reg_use_file("");
    EXPECT_FALSE(reg_key_exists(Hive::LocalMachine, kKey));  // memory only: empty
    reg_use_file(file_);
    EXPECT_TRUE(reg_key_exists(Hive::LocalMachine, kKey));
}

TEST_F(RegistryFile, ReadOnlyKeysRefuseChangesBelowThem) {
    ASSERT_TRUE(reg_set_value(Hive::LocalMachine, kKey, u"Start", RegValue::dword(1)));
    ASSERT_TRUE(reg_deny_writes(Hive::LocalMachine, kKey));
    EXPECT_EQ(in_other_process([] {
                  bool refused =
                      !reg_set_value(Hive::LocalMachine, kKey, u"Guid-x", RegValue::dword(1)) &&
                      get_last_error() == ERROR_ACCESS_DENIED &&
                      !reg_create_key(Hive::LocalMachine, std::u16string(kKey) + u"\\Parameters") &&
                      !reg_delete_value(Hive::LocalMachine, kKey, u"Start") &&
                      !reg_delete_key(Hive::LocalMachine, kKey);
                  return refused ? 0 : 1;
              }),
              0);
    EXPECT_EQ(reg_get_value(Hive::LocalMachine, kKey, u"Start")->as_dword(), 1u);
    EXPECT_FALSE(reg_get_value(Hive::LocalMachine, kKey, u"Guid-x"));
    ASSERT_TRUE(reg_deny_writes(Hive::LocalMachine, kKey, false));
    EXPECT_TRUE(reg_delete_key(Hive::LocalMachine, kKey));
}

TEST_F(RegistryFile, AFileThatCannotBeWrittenFailsTheChange) {
    ASSERT_TRUE(reg_set_value(Hive::LocalMachine, kKey, u"Start", RegValue::dword(1)));
    // The new file cannot be written once its name is a folder that is not empty.
    std::filesystem::create_directories(file_ + ".new/x");
    EXPECT_FALSE(reg_set_value(Hive::LocalMachine, kKey, u"Type", RegValue::dword(1)));
    EXPECT_EQ(get_last_error(), ERROR_WRITE_FAULT);
    EXPECT_FALSE(reg_get_value(Hive::LocalMachine, kKey, u"Type"));
    EXPECT_TRUE(reg_get_value(Hive::LocalMachine, kKey, u"Start"));
    std::filesystem::remove_all(file_ + ".new");
}

// A file that does not parse is never taken for an empty registry (the next change would write over every
// key): it stays byte for byte, every call fails with ERROR_REGISTRY_CORRUPT, and removing it starts afresh.
TEST_F(RegistryFile, ADamagedFileIsKeptAndRefused) {
    const std::string damaged = "{ not json";
    std::ofstream(file_) << damaged;
    EXPECT_FALSE(reg_use_file(file_));
    EXPECT_EQ(get_last_error(), 1015u);
    EXPECT_FALSE(reg_key_exists(Hive::LocalMachine, kKey));
    EXPECT_EQ(get_last_error(), 1015u);
    EXPECT_FALSE(reg_get_value(Hive::LocalMachine, kKey, u"Start"));
    EXPECT_FALSE(reg_set_value(Hive::LocalMachine, kKey, u"Start", RegValue::dword(1)));
    EXPECT_EQ(get_last_error(), 1015u);
    EXPECT_FALSE(reg_create_key(Hive::CurrentUser, u"Software\\x"));
    std::stringstream kept;
    kept << std::ifstream(file_).rdbuf();
    EXPECT_EQ(kept.str(), damaged);
    EXPECT_FALSE(std::filesystem::exists(file_ + ".new"));

    std::filesystem::remove(file_);
    EXPECT_TRUE(reg_set_value(Hive::LocalMachine, kKey, u"Start", RegValue::dword(1)));
    EXPECT_EQ(in_other_process([] { return reg_key_exists(Hive::LocalMachine, kKey) ? 0 : 1; }), 0);
}

}  // namespace
