// Tests of the stand-in machine's pieces the installer uses: command lines split as Windows splits them,
// cabinets that are missing or damaged, kernel-driver services deleted while they run, moves at the next
// start, and module images with their version and exports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/cabinet.h"
#include "platform/host_files.h"
#include "platform/module_image.h"
#include "platform/mountpoints.h"
#include "platform/registry.h"
#include "platform/services/elevation.h"
#include "platform/services/registry_services.h"
#include "platform/services/scm_services.h"
#include "platform/win_error.h"
#include "support/scratch_dir.h"

namespace {

using namespace orvo::win;
using namespace orvo::platform;
namespace fs = std::filesystem;

TEST(CommandLine, SplitsAsWindowsDoes) {
    struct Case {
        std::u16string text;
        std::vector<std::string> args;
    };
    // A backslash is literal unless a quote follows. Two before a quote give one backslash and
    // open the quotes, so a\\"b c" is the single argument a\b c; one before a quote makes the
    // quote literal, so a\"b is a"b. An empty pair of quotes is one empty argument, while an empty
    // line has none.
    for (const Case& c : {Case{u"/S C:\\a b.dll", {"/S", "C:\\a", "b.dll"}},
                          Case{u"/S \"C:\\Program Data\\a.dll\"", {"/S", "C:\\Program Data\\a.dll"}},
                          Case{u"  /S   /U  \"x\"", {"/S", "/U", "x"}}, Case{u"a\\\\\"b c\"", {"a\\b c"}},
                          Case{u"a\\\"b", {"a\"b"}}, Case{u"\"\"", {""}}, Case{u"", {}}})
        EXPECT_EQ(split_command_line(c.text), c.args);
}

// Gives a test its own folder as the root of the drives, so that C:\new.dll is C/new.dll inside
// it. The root is process-wide: the former one is saved before the change and put back before the
// folder is deleted.
class Machine : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = orvo::test::make_scratch_dir("orvo-machine-parts");
        fs::create_directories(dir_ + "/C/Windows/system32/drivers");
        saved_root_ = drives_root();
        set_drives_root(dir_);
        reg_use_file("");
    }
    void TearDown() override {
        reg_clear();
        set_drives_root(saved_root_);
        fs::remove_all(dir_);
    }
    // The temporary stream closes at the end of the statement, so the text is in the file when the
    // call returns. Folders are not made: the parent must exist.
    void write(const std::string& relative, const std::string& text) {
        std::ofstream(dir_ + "/" + relative) << text;
    }
    std::string dir_, saved_root_;
};

TEST_F(Machine, CabinetsThatCannotBeRead) {
    CabinetCallbacks never{[](const CabinetEntry&, std::string*) { return FILEOP_ABORT; },
                           [](const CabinetEntry&, const std::string&, uint32_t e) { return e; }};
    EXPECT_FALSE(iterate_cabinet(dir_ + "/none.cab", never));
    EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
    write("bad.cab", "MSCF but not really a cabinet");
    EXPECT_FALSE(iterate_cabinet(dir_ + "/bad.cab", never));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_DATA);
}

TEST_F(Machine, DriverServicesDeletedWhileRunningGoWhenTheyStop) {
    DriverServiceConfig config{u"d",
                               SERVICE_KERNEL_DRIVER,
                               SERVICE_SYSTEM_START,
                               SERVICE_ERROR_NORMAL,
                               u"C:\\Windows\\system32\\drivers\\d.sys",
                               u""};
    ASSERT_EQ(scm_create_service(u"d", config), 0u);
    EXPECT_EQ(scm_create_service(u"D", config), ERROR_SERVICE_EXISTS);
    EXPECT_EQ(scm_start_service(u"d"), ERROR_FILE_NOT_FOUND);  // no binary yet
    write("C/Windows/system32/drivers/d.sys", "FileVersion=1.0.0.0\n");
    ASSERT_EQ(scm_start_service(u"d"), 0u);
    EXPECT_EQ(scm_start_service(u"d"), ERROR_SERVICE_ALREADY_RUNNING);
    scm_set_refuses_stop(u"d", true);
    EXPECT_FALSE(scm_driver_prepare_stop(u"d"));
    EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
    // Deleting succeeds while the service runs but takes effect later: the name stays taken and
    // queries still answer. The stop below completes it, although the refusal that prepare-stop
    // reported has not been lifted.
    ASSERT_EQ(scm_delete_service(u"d"), 0u);  // marked: it still runs
    EXPECT_EQ(scm_create_service(u"d", config), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(scm_query_status(u"d")->current_state, SERVICE_RUNNING);
    ASSERT_EQ(scm_stop_service(u"d"), 0u);
    EXPECT_FALSE(scm_query_status(u"d"));
    EXPECT_EQ(get_last_error(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(Machine, MovesAtTheNextStartAreAppliedInOrder) {
    write("C/new.dll", "new");
    write("C/old.dll", "old");
    write("C/gone.dll", "x");
    ASSERT_TRUE(schedule_move_at_restart(u"C:\\new.dll", u"C:\\old.dll", true));
    ASSERT_TRUE(schedule_move_at_restart(u"C:\\gone.dll", u"", false));
    ASSERT_TRUE(schedule_move_at_restart(u"C:\\kept.dll", u"C:\\x.dll", false));
    // An entry is cancelled by its source name, and this has to come before the restart, since
    // kept.dll was not written to the disk.
    ASSERT_TRUE(cancel_move_at_restart(u"C:\\kept.dll"));
    EXPECT_EQ(restart_machine(), 0);
    std::ifstream in(dir_ + "/C/old.dll");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "new");
    EXPECT_FALSE(fs::exists(dir_ + "/C/gone.dll"));
    EXPECT_FALSE(fs::exists(dir_ + "/C/new.dll"));
    // The list of pending moves is gone after the restart, so another start does not repeat them.
    EXPECT_FALSE(reg_get_value(Hive::LocalMachine, kSessionManagerKey, kPendingRenamesValue));
}

TEST_F(Machine, ModuleImagesAndTheirExports) {
    write("C/m.dll", "FileVersion=6.1.2.3\nDllInstall=0x80070bc2\nDllRegisterServer=0\n");
    write("C/text.txt", "just text\n");
    auto image = read_module_image(dir_ + "/C/m.dll");
    ASSERT_TRUE(image && image->version);
    // Two 16-bit parts are packed into each half: 6.1 is 6 * 65536 + 1 = 0x60001, and 2.3 is
    // 0x20003.
    EXPECT_EQ(image->version->most_significant, 0x60001u);
    EXPECT_EQ(image->version->least_significant, 0x20003u);
    // A non-zero value is the export's own answer and still a completed call. An export the image
    // does not list gives no result and sets the last error instead.
    EXPECT_EQ(call_module_export(dir_ + "/C/m.dll", "DllInstall", u"install p"), 0x80070bc2u);
    EXPECT_FALSE(call_module_export(dir_ + "/C/m.dll", "DllUnregisterServer"));
    EXPECT_EQ(get_last_error(), ERROR_PROC_NOT_FOUND);
    EXPECT_FALSE(read_module_image(dir_ + "/C/text.txt"));
    EXPECT_EQ(get_last_error(), ERROR_BAD_EXE_FORMAT);
    // The exit code tells the failures apart: 4 for an export that is not there, here the one /u
    // needs, 3 for a file that is not a module, and 1 for an unknown switch.
    EXPECT_EQ(run_regsvr32({"/s", "C:\\m.dll"}), 0);
    EXPECT_EQ(run_regsvr32({"/s", "/u", "C:\\m.dll"}), 4);
    EXPECT_EQ(run_regsvr32({"/s", "C:\\text.txt"}), 3);
    EXPECT_EQ(run_regsvr32({"/x", "C:\\m.dll"}), 1);
    // A version needs exactly four numbers that fit 16 bits: these have too few, too many, 70000
    // above the limit of 65535, and a letter.
    for (const char* bad : {"6.1.2", "6.1.2.3.4", "6.1.2.70000", "6.a.2.3"})
        EXPECT_FALSE(parse_file_version(bad));
}

}  // namespace
