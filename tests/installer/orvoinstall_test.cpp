// Runs of orvoinstall on a stand-in machine: a fresh installation, a second one, versions deciding what is
// replaced, a module in use (replaced at the next start), a failing module (everything of the run undone,
// an earlier installation kept), hostile cabinets, a driver that refuses to stop, a driver shared with
// another product, a run without elevation and a product value that cannot be written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "installer/installer.h"
#include "kvfs/DriverLibraries/DrvSupLib/install.h"
#include "kvfs/DriverLibraries/DrvSupLib/misc.h"
#include "platform/host_files.h"
#include "platform/services/registry_services.h"
#include "stand_in_machine.h"

namespace {

using namespace orvo::platform;
using orvo::test::driver_package;
using orvo::test::FileInUse;
using orvo::test::module_text;
using orvo::test::StandInMachine;

constexpr char16_t kService[] = u"SYSTEM\\CurrentControlSet\\Services\\kvfs6";
constexpr char16_t kProductValue[] = u"Guid-kvfs6-Corvimount5";

std::optional<uint32_t> service_dword(const std::u16string& name) {
    auto v = reg_get_value(Hive::LocalMachine, kService, name);
    return v ? v->as_dword() : std::nullopt;
}

bool service_running() {
    auto st = scm_query_status(u"kvfs6");
    return st && st->current_state == SERVICE_RUNNING;
}

// Another product's driver service, as its own installer left it.
void install_other_product(StandInMachine& m, const std::string& version) {
    StandInMachine::write(m.c("Windows/system32/drivers/kvfs6.sys"), module_text(version));
    DriverServiceConfig config{u"kvfs6",
                               SERVICE_KERNEL_DRIVER,
                               SERVICE_SYSTEM_START,
                               SERVICE_ERROR_NORMAL,
                               u"C:\\Windows\\system32\\drivers\\kvfs6.sys",
                               u""};
    ASSERT_EQ(scm_create_service(u"kvfs6", config), 0u);
    ASSERT_TRUE(reg_set_value(Hive::LocalMachine, kService, u"Guid-kvfs6-Other", RegValue::dword(1)));
    ASSERT_EQ(scm_start_service(u"kvfs6"), 0u);
}

TEST(Orvoinstall, FreshInstallation) {
    StandInMachine m;
    m.make_cabinet(driver_package("6.1.0.0"));
    auto run = m.install();
    ASSERT_EQ(run.exit_code, 0) << run.errors;

    EXPECT_EQ(service_dword(kProductValue), 1u);
    EXPECT_EQ(service_dword(u"Type"), 1u);
    EXPECT_EQ(service_dword(u"Start"), 1u);
    EXPECT_EQ(reg_get_value(Hive::LocalMachine, kService, u"ImagePath")->as_string(),
              u"C:\\Windows\\system32\\drivers\\kvfs6.sys");
    EXPECT_TRUE(service_running());
    EXPECT_EQ(StandInMachine::read(m.c("Windows/system32/drivers/kvfs6.sys")), module_text("6.1.0.0"));
    for (const char* f :
         {"Windows/system32/zozoZovOze6.dll", "Windows/system32/devaZodOre6.dll",
          "Windows/SysWOW64/zozoZovOze6.dll", "Windows/SysWOW64/devaZodOre6.dll",
          "Windows/system32/elevtmsg.dll", "ProgramData/Corvimount/CorvimountOverlays_x64.2.dll",
          "ProgramData/Corvimount/CorvimountContextMenus_x64.dll",
          "ProgramData/Corvimount/CorvimountShellIcons.2.dll"})
        EXPECT_TRUE(std::filesystem::exists(m.c(f))) << f;
    EXPECT_EQ(reg_get_value(Hive::LocalMachine, kvfs::kEventLogSourceKey, u"TypesSupported")->as_dword(), 7u);

    // The installed copies register themselves, never the unpacked ones.
    EXPECT_EQ(m.module_calls("DllInstall"),
              (std::vector<std::string>{
                  "DllInstall C:\\Windows\\system32\\zozoZovOze6.dll install kvfs6-Corvimount5",
                  "DllInstall C:\\Windows\\system32\\devaZodOre6.dll install kvfs6-Corvimount5"}));
    EXPECT_EQ(reg_get_value(
                  Hive::LocalMachine,
                  u"SOFTWARE\\Classes\\CLSID\\{00000000-0000-0000-0000-0000000000A1}\\InprocServer32", u"")
                  ->as_string(),
              u"C:\\ProgramData\\Corvimount\\CorvimountOverlays_x64.2.dll");
    EXPECT_TRUE(std::filesystem::is_empty(m.root() + "/tmp"));  // the unpacked package is gone

    // What the daemon asks before it mounts.
    kvfs::DriverModuleState state;
    ASSERT_TRUE(kvfs::query_driver_module(u"kvfs6", "kvfs6-Corvimount5", &state));
    EXPECT_TRUE(state.installed);
    EXPECT_EQ(state.version_ms, 0x60001u);
}

TEST(Orvoinstall, VersionsDecideWhatIsReplaced) {
    struct Case {
        const char* installed;
        const char* package;
        bool replaced;
    };
    for (const Case& c : {Case{"6.1.0.0", "6.1.0.0", false}, Case{"6.2.0.0", "6.1.0.0", false},
                          Case{"6.1.0.0", "6.1.0.1", true}}) {
        SCOPED_TRACE(std::string(c.installed) + " then " + c.package);
        StandInMachine m;
        m.make_cabinet(driver_package(c.installed));
        ASSERT_EQ(m.install().exit_code, 0);
        m.make_cabinet(driver_package(c.package));
        auto run = m.install();
        ASSERT_EQ(run.exit_code, 0) << run.errors;
        const std::string expected = module_text(c.replaced ? c.package : c.installed);
        EXPECT_EQ(StandInMachine::read(m.c("Windows/system32/drivers/kvfs6.sys")), expected);
        EXPECT_EQ(StandInMachine::read(m.c("Windows/SysWOW64/devaZodOre6.dll")).substr(0, expected.size()),
                  expected);
        EXPECT_TRUE(service_running());
        EXPECT_EQ(m.module_calls("DllInstall").size(), 4u);  // DllInstall runs again either way
        EXPECT_EQ(m.module_calls("DllRegisterServer").size(), 4u);
    }
}

TEST(Orvoinstall, AModuleInUseIsReplacedAtTheNextStart) {
    StandInMachine m;
    m.make_cabinet(driver_package("6.1.0.0"));
    ASSERT_EQ(m.install().exit_code, 0);
    const std::string dll = m.c("Windows/system32/zozoZovOze6.dll");
    m.make_cabinet(driver_package("6.2.0.0"));
    {
        FileInUse loaded(dll);
        auto run = m.install();
        ASSERT_EQ(run.exit_code, orvo::installer::kExitRestartNeeded) << run.errors;
        EXPECT_NE(run.errors.find("restart the computer"), std::string::npos) << run.errors;
        EXPECT_EQ(StandInMachine::read(dll).substr(0, 20), module_text("6.1.0.0").substr(0, 20));
        auto pending = reg_get_value(Hive::LocalMachine, kSessionManagerKey, kPendingRenamesValue);
        ASSERT_TRUE(pending);
        // The waiting copy registered itself from its place in the system folder.
        EXPECT_EQ(m.module_calls("DllInstall")[2],
                  "DllInstall C:\\Windows\\system32\\zozoZovOze6.tmp install kvfs6-Corvimount5");
    }
    EXPECT_EQ(restart_machine(), 0);
    EXPECT_EQ(StandInMachine::read(dll), driver_package("6.2.0.0").at("x64/zozoZovOze6.dll"));
    EXPECT_FALSE(std::filesystem::exists(m.c("Windows/system32/zozoZovOze6.tmp")));
    EXPECT_FALSE(reg_get_value(Hive::LocalMachine, kSessionManagerKey, kPendingRenamesValue));
    EXPECT_TRUE(service_running());  // a system-start driver runs after the start
}

TEST(Orvoinstall, AFailingModuleUndoesTheWholeRun) {
    StandInMachine m;
    m.make_cabinet(driver_package("6.1.0.0", "0x80070005"));  // the mount notifier's DllInstall fails
    auto run = m.install();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.errors.find("driver package was not installed"), std::string::npos) << run.errors;
    EXPECT_FALSE(reg_key_exists(Hive::LocalMachine, kService));
    for (const char* f : {"Windows/system32/drivers/kvfs6.sys", "Windows/system32/zozoZovOze6.dll",
                          "Windows/system32/devaZodOre6.dll", "Windows/SysWOW64/zozoZovOze6.dll",
                          "ProgramData/Corvimount/CorvimountOverlays_x64.2.dll"})
        EXPECT_FALSE(std::filesystem::exists(m.c(f))) << f;
    // In reverse order: the notifier was not registered; the redirector is told it goes before its file.
    EXPECT_EQ(m.module_calls("DllInstall").back(),
              "DllInstall C:\\Windows\\system32\\zozoZovOze6.dll remove kvfs6-Corvimount5");
    EXPECT_TRUE(m.module_calls("DllRegisterServer").empty());
}

TEST(Orvoinstall, AFailedUpgradeKeepsTheWorkingInstallation) {
    StandInMachine m;
    m.make_cabinet(driver_package("6.1.0.0"));
    ASSERT_EQ(m.install().exit_code, 0);
    m.make_cabinet(driver_package("6.2.0.0", "0x80070005"));
    EXPECT_EQ(m.install().exit_code, 1);
    EXPECT_EQ(StandInMachine::read(m.c("Windows/system32/drivers/kvfs6.sys")), module_text("6.1.0.0"));
    EXPECT_EQ(StandInMachine::read(m.c("Windows/system32/zozoZovOze6.dll")),
              driver_package("6.1.0.0").at("x64/zozoZovOze6.dll"));
    EXPECT_EQ(service_dword(kProductValue), 1u);
    EXPECT_TRUE(service_running());
    EXPECT_EQ(m.module_calls("DllInstall").size(), 4u);  // nothing told to remove itself
}

TEST(Orvoinstall, HostileCabinetsAreRefused) {
    for (const char* name : {"..\\evil.dll", "\\xevil.dll", "C:\\evil.dll", "x64\\..\\e.dll"}) {
        SCOPED_TRACE(name);
        StandInMachine m;
        orvo::test::Package package = driver_package("6.1.0.0");
        const std::string placeholder = "zz/" + std::string(std::strlen(name) - 3, 'q');
        package[placeholder] = "evil\n";
        std::string stored = placeholder;
        std::replace(stored.begin(), stored.end(), '/', '\\');
        m.make_cabinet(package, {{stored, name}});
        auto run = m.install();
        EXPECT_EQ(run.exit_code, 1) << run.errors;
        EXPECT_NE(run.errors.find("(error 13)"), std::string::npos) << run.errors;  // ERROR_INVALID_DATA
        EXPECT_FALSE(reg_key_exists(Hive::LocalMachine, kService));
        EXPECT_TRUE(m.find_files("evil.dll").empty());
        EXPECT_TRUE(m.find_files("e.dll").empty());
        EXPECT_TRUE(m.find_files("xevil.dll").empty());
        EXPECT_FALSE(std::filesystem::exists(m.c("ProgramData/Corvimount")));
        EXPECT_TRUE(std::filesystem::is_empty(m.root() + "/tmp"));
    }
}

TEST(Orvoinstall, ADriverThatRefusesToStopIsReplacedBesideIt) {
    StandInMachine m;
    m.make_cabinet(driver_package("6.1.0.0"));
    ASSERT_EQ(m.install().exit_code, 0);
    scm_set_refuses_stop(u"kvfs6", true);
    m.make_cabinet(driver_package("6.2.0.0"));
    const std::string driver = m.c("Windows/system32/drivers/kvfs6.sys");
    {
        FileInUse loaded(driver);
        auto run = m.install();
        ASSERT_EQ(run.exit_code, orvo::installer::kExitRestartNeeded) << run.errors;
    }
    EXPECT_TRUE(service_running());  // the old driver keeps running
    EXPECT_EQ(StandInMachine::read(driver), module_text("6.2.0.0"));
    EXPECT_EQ(StandInMachine::read(driver + ".tmp"), module_text("6.1.0.0"));  // deleted at the next start
    EXPECT_EQ(restart_machine(), 0);
    EXPECT_FALSE(std::filesystem::exists(driver + ".tmp"));
}

TEST(Orvoinstall, ADriverSharedWithAnotherProductStaysWithIt) {
    StandInMachine m;
    install_other_product(m, "7.0.0.0");
    m.make_cabinet(driver_package("6.1.0.0"));
    ASSERT_EQ(m.install().exit_code, 0);
    EXPECT_EQ(StandInMachine::read(m.c("Windows/system32/drivers/kvfs6.sys")), module_text("7.0.0.0"));
    EXPECT_EQ(service_dword(kProductValue), 1u);
    EXPECT_EQ(service_dword(u"Guid-kvfs6-Other"), 1u);

    // Removing this product leaves the other one's driver; removing the last one removes the driver.
    bool restart = false;
    ASSERT_TRUE(
        kvfs::remove_driver_service(u"kvfs6", "kvfs6-Corvimount5", kvfs::driver_prepare_stop, &restart));
    EXPECT_FALSE(service_dword(kProductValue));
    EXPECT_TRUE(service_running());
    EXPECT_TRUE(std::filesystem::exists(m.c("Windows/system32/drivers/kvfs6.sys")));
    ASSERT_TRUE(kvfs::remove_driver_service(u"kvfs6", "kvfs6-Other", kvfs::driver_prepare_stop, &restart));
    EXPECT_FALSE(restart);
    EXPECT_FALSE(reg_key_exists(Hive::LocalMachine, kService));
    EXPECT_FALSE(std::filesystem::exists(m.c("Windows/system32/drivers/kvfs6.sys")));
}

TEST(Orvoinstall, AFailedRunBesideAnotherProductTakesOnlyItsOwnValue) {
    StandInMachine m;
    install_other_product(m, "6.1.0.0");
    m.make_cabinet(driver_package("6.1.0.0", "0x80070005"));
    EXPECT_EQ(m.install().exit_code, 1);
    EXPECT_FALSE(service_dword(kProductValue));
    EXPECT_EQ(service_dword(u"Guid-kvfs6-Other"), 1u);
    EXPECT_TRUE(service_running());
    EXPECT_EQ(StandInMachine::read(m.c("Windows/system32/drivers/kvfs6.sys")), module_text("6.1.0.0"));
}

TEST(Orvoinstall, AProductValueThatCannotBeWrittenFailsTheRun) {
    StandInMachine m;
    install_other_product(m, "7.0.0.0");
    ASSERT_TRUE(reg_deny_writes(Hive::LocalMachine, kService));
    m.make_cabinet(driver_package("6.1.0.0"));
    auto run = m.install();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.errors.find("(error 5)"), std::string::npos) << run.errors;  // ERROR_ACCESS_DENIED
    EXPECT_FALSE(service_dword(kProductValue));
    EXPECT_FALSE(std::filesystem::exists(m.c("Windows/system32/zozoZovOze6.dll")));
    EXPECT_FALSE(std::filesystem::exists(m.c("ProgramData/Corvimount/CorvimountShellIcons.2.dll")));
}

TEST(Orvoinstall, WithoutElevationNothingIsTouched) {
    StandInMachine m;
    m.make_cabinet(driver_package("6.1.0.0"));
    auto run = m.install(false);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.errors.find("error 5"), std::string::npos) << run.errors;
    EXPECT_FALSE(std::filesystem::exists(m.registry_file()));
    EXPECT_FALSE(std::filesystem::exists(m.c("ProgramData/Corvimount")));
}

TEST(Orvoinstall, RegistrationsTakeQuotedPathsAndReportFailures) {
    StandInMachine m;
    std::filesystem::create_directories(m.c("Program Data"));
    m.set_common_app_data("C:\\Program Data");
    m.make_cabinet(driver_package("6.1.0.0"));
    ASSERT_EQ(m.install().exit_code, 0);
    EXPECT_EQ(m.module_calls("DllRegisterServer").size(), 2u);

    // A module whose registration fails makes the run fail.
    StandInMachine::write(m.program() + "/CorvimountOverlays_x64.2.dll",
                          module_text("2.0.0.0", {{"DllRegisterServer", "0x80004005"}}));
    auto run = m.install();
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.errors.find("CorvimountOverlays_x64.2.dll"), std::string::npos) << run.errors;

    // So does a module that cannot be copied.
    std::filesystem::remove(m.program() + "/CorvimountShellIcons.2.dll");
    EXPECT_EQ(m.install().exit_code, 2);
}

// A module that cannot be replaced (in use) does not stop the others: they are copied and every
// registration runs, and the run reports the one that failed.
TEST(Orvoinstall, ALockedModuleAmongSeveralIsReportedAndTheOthersAreInstalled) {
    StandInMachine m;
    m.make_cabinet(driver_package("6.1.0.0"));
    ASSERT_EQ(m.install().exit_code, 0);
    const std::string newer =
        module_text("3.0.0.0", {{"DllRegisterServer", "0"}}, "{00000000-0000-0000-0000-0000000000A1}");
    StandInMachine::write(m.program() + "/CorvimountOverlays_x64.2.dll", newer);
    StandInMachine::write(m.program() + "/CorvimountShellIcons.2.dll", module_text("3.0.0.0"));
    StandInMachine::Run run;
    {
        FileInUse locked(m.c("ProgramData/Corvimount/CorvimountContextMenus_x64.dll"));
        run = m.install();
    }
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.errors.find("cannot copy CorvimountContextMenus_x64.dll"), std::string::npos) << run.errors;
    EXPECT_EQ(StandInMachine::read(m.c("ProgramData/Corvimount/CorvimountOverlays_x64.2.dll")), newer);
    EXPECT_EQ(StandInMachine::read(m.c("ProgramData/Corvimount/CorvimountShellIcons.2.dll")),
              module_text("3.0.0.0"));
    EXPECT_EQ(m.module_calls("DllRegisterServer").size(), 4u);  // both registrations ran again
}

// A driver service that cannot be created (its key is there without a binary path) leaves the driver file
// that was in place as it was.
TEST(Orvoinstall, AFailedServiceCreationKeepsTheDriverFile) {
    StandInMachine m;
    m.make_cabinet(driver_package("6.1.0.0"));
    ASSERT_EQ(m.install().exit_code, 0);
    ASSERT_TRUE(reg_delete_value(Hive::LocalMachine, kService, u"ImagePath"));
    m.make_cabinet(driver_package("6.2.0.0"));
    auto run = m.install();
    EXPECT_EQ(run.exit_code, 1) << run.errors;
    EXPECT_EQ(StandInMachine::read(m.c("Windows/system32/drivers/kvfs6.sys")), module_text("6.1.0.0"));
}

// A service Windows marked for deletion is repaired by the next run: the mark goes and the start type comes
// back.
TEST(Orvoinstall, AServiceMarkedForDeletionIsRepaired) {
    StandInMachine m;
    m.make_cabinet(driver_package("6.1.0.0"));
    ASSERT_EQ(m.install().exit_code, 0);
    ASSERT_TRUE(reg_set_value(Hive::LocalMachine, kService, u"DeleteFlag", RegValue::dword(1)));
    ASSERT_TRUE(reg_set_value(Hive::LocalMachine, kService, u"Start", RegValue::dword(4)));
    auto run = m.install();
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    EXPECT_FALSE(service_dword(u"DeleteFlag"));
    EXPECT_EQ(service_dword(u"Start"), 1u);
}

// The cabinet's layout: without the "i386" folder the package is refused (ERROR_PATH_NOT_FOUND) and nothing
// is installed; an entry whose unpacked path would reach 260 characters is skipped, and a run that needs no
// such entry goes on.
TEST(Orvoinstall, CabinetsWithoutI386OrWithOverlongNamesAreHandled) {
    {
        StandInMachine m;
        orvo::test::Package package = driver_package("6.1.0.0");
        std::erase_if(package, [](const auto& e) { return e.first.rfind("i386/", 0) == 0; });
        m.make_cabinet(package);
        auto run = m.install();
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.errors.find("(error 3)"), std::string::npos) << run.errors;
        EXPECT_FALSE(reg_key_exists(Hive::LocalMachine, kService));
        EXPECT_FALSE(std::filesystem::exists(m.c("Windows/system32/drivers/kvfs6.sys")));
    }
    // Unpacked in a folder so deep that "x64\\zozoZovOze6.dll" below it reaches 260 characters: that entry
    // is skipped, and the module that needs it fails the run.
    StandInMachine m;
    m.make_cabinet(driver_package("6.1.0.0"));
    std::string deep = m.root() + "/tmp";
    while (deep.size() < 250) deep += "/" + std::string(std::min<size_t>(60, 250 - deep.size()), 'd');
    std::filesystem::create_directories(deep);
    m.set_tmp(deep);
    auto run = m.install();
    EXPECT_EQ(run.exit_code, 1) << run.errors;
    EXPECT_FALSE(std::filesystem::exists(m.c("Windows/system32/zozoZovOze6.dll")));
    EXPECT_FALSE(reg_key_exists(Hive::LocalMachine, kService));
    m.set_tmp("");
    EXPECT_EQ(m.install().exit_code, 0);  // the same cabinet from a folder of ordinary depth
}

}  // namespace
