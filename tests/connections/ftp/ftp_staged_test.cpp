// Tests of the FTP backend's staged uploads against the loopback ProFTPD: a save another client makes while
// a replacement is under way stays (the version is looked at again just before the name is taken), and the
// staged files a run that ended left listed are deleted at the next start, and only those.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/helpers.h"
#include "connections/ftp/ftp_test_support.h"
#include "support/scratch_dir.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A file written on the server's disk as another client's save, owned as the server's files are.
void save_as_another_client(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    struct stat dir {};
    if (::stat(file.parent_path().c_str(), &dir) == 0) (void)::chown(file.c_str(), dir.st_uid, dir.st_gid);
}

TEST(FTPStagedUploads, AnotherClientsSaveDuringAReplacementStays) {
    ASSERT_TRUE(kProftpd.unavailable().empty()) << kProftpd.unavailable();
    const std::string root = "ftp-save-" + std::to_string(getpid());
    auto c = ftp_drive(kProftpd, root);
    ASSERT_TRUE(c);
    const fs::path dir = fs::path(kProftpd.data()) / root;
    ASSERT_TRUE(put_file(*c, "/doc", "first").ok());
    std::vector<RepoObject> entries;
    ASSERT_TRUE(c->listdir("", "", entries).ok());
    const RepoObject* listed = find_entry(entries, "doc");
    ASSERT_TRUE(listed);
    RepoObject base = *listed;
    base.path = "/doc";

    TestContent mine("the drive's beginning");
    auto file = mine.file;
    file->attach_transfer();
    std::atomic<bool> cancel{false};
    ConnectionResult result;
    std::thread upload([&] { result = c->upload_replacing("/doc", base, "", file, &cancel); });
    bool staged = false;
    for (int i = 0; i < 500 && !staged; ++i) {
        for (const auto& n : names_in(dir)) staged = staged || ends_with(n, ".orvo-part");
        if (!staged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(staged) << "the upload did not start";
    save_as_another_client(dir / "doc", "the other client's save");
    {
        const std::string more(1 << 20, 'm');
        std::lock_guard lock(file->mutex());
        file->transfer()->push(std::vector<char>(more.begin(), more.end()));
        file->set_size(file->get_size() + static_cast<int64_t>(more.size()));
        file->set_done_writing(1);
    }
    upload.join();
    EXPECT_EQ(result.code, ConnectionResult::CHANGED_ON_SERVER) << result.describe();
    std::string held;
    read_file((dir / "doc").string(), held);
    EXPECT_EQ(held, "the other client's save");
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"doc"}));
    ftp_drop(kProftpd, root);
}

// A run ended while two uploads were under way: its set-aside file names their staged files. The next start
// deletes them; a file named like one that the record does not name (another client's) stays.
TEST(FTPStagedUploads, StagedFilesAnEndedRunLeftGoAtTheNextStart) {
    ASSERT_TRUE(kProftpd.unavailable().empty()) << kProftpd.unavailable();
    const std::string root = "ftp-left-" + std::to_string(getpid());
    auto admin = ftp_drive(kProftpd, root);
    ASSERT_TRUE(admin);
    ASSERT_TRUE(admin->mkdir("sub", "", 0).ok());
    const fs::path dir = fs::path(kProftpd.data()) / root;
    const std::string left = ".doc.3F2A9C01BE.orvo-part", left_below = ".a b.0123456789.orvo-part";
    const std::string theirs = ".doc.3F2A9C01BF.orvo-part";
    for (const auto& name : {left, theirs}) save_as_another_client(dir / name, "part");
    save_as_another_client(dir / "sub" / left_below, "part");
    const std::string data = make_scratch_dir("ftp-left");
    ASSERT_FALSE(data.empty());
    { std::ofstream(data + "/ftp-set-aside") << "/" << left << "\n/sub/" << left_below << "\n"; }

    auto next = ftp_connection(ftp_settings(kProftpd, "/" + root));
    next->set_data_dir(data);
    next->resolve_root_path();
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{theirs, "sub"}));
    EXPECT_TRUE(names_in(dir / "sub").empty());
    std::string record;
    read_file(data + "/ftp-set-aside", record);
    EXPECT_EQ(record, "");
    fs::remove_all(data);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace orvo::test
