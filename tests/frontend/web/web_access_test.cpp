// Who may use the drive manager and what it takes from them, on the in-process server: every API and
// sign-in request needs the manager's token (a 0600 file of the configuration folder, in the page's
// address); a mount point must be an empty folder; a stored secret sent back as the mask stays with the
// server it was given for; names and paths hold no control characters; idle or half-sent connections never
// keep the page waiting; deleting a drive removes its data folder.
#include <netinet/in.h>
#include <sys/socket.h>

#include "frontend/web_api.h"
#include "web_fixture.h"

namespace orvo::test {
namespace {

using nlohmann::json;

// One drive with a known password is stored first, so the refusals can be checked for leaking it.
// The table of requests then goes out without a valid token, and the restarts at the end show when
// the token is kept and when it is replaced.
TEST_F(WebServerTest, EveryApiRequestNeedsTheManagersToken) {
    start_server();
    const std::string id = add_drive("Work", {{"password", "s3cret"}});
    const std::string token = read_file(config_ + "webui.token");
    // The file holds the token and a closing newline, which is why the comparisons after the
    // restarts add "\n" to the server's token.
    ASSERT_EQ(token, server_->token() + "\n");
    // The token is 64 upper-case hexadecimal digits. At 4 bits a digit that is room for 256 bits.
    EXPECT_EQ(server_->token().size(), 64u);
    EXPECT_EQ(server_->token().find_first_not_of("0123456789ABCDEF"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((config_ + "webui.token").c_str(), &st), 0);
    // st_mode also carries the file type, so the mask 0777 leaves just the permission bits to
    // compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(config_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The page's address carries it; the page itself needs none.
    EXPECT_EQ(server_->url(),
              "http://127.0.0.1:" + std::to_string(server_->port()) + "/#token=" + server_->token());

    // A plain client adds no token of its own. The send() helper gets a 200 for /api/drives
    // further down, so it could not be used for these cases.
    httplib::Client bare("127.0.0.1", server_->port());
    const std::string before = drives_text();
    struct Case {
        std::string method, path, body, authorization;
    };
    // Right length and right alphabet, so this token can be refused for its value alone.
    const std::string wrong(64, 'A');
    // The first nine cases carry no Authorization header at all. The last five come close: a wrong
    // value, the right token with one character too many, the right token under another scheme or
    // under none, and the right token in the query instead of the header.
    const std::vector<Case> cases = {
        {"GET", "/api/drives", "", ""},
        {"GET", "/api/drives/" + id, "", ""},
        {"GET", "/api/settings", "", ""},
        {"GET", "/api/types", "", ""},
        {"POST", "/api/drives", json{{"name", "m"}, {"type", "webdav"}, {"mountpoint", mnt("m")}}.dump(), ""},
        {"PUT", "/api/drives/" + id, R"({"action":"mount"})", ""},
        {"PATCH", "/api/drives/" + id, R"({"name":"x","type":"webdav"})", ""},
        {"DELETE", "/api/drives/" + id, "", ""},
        {"POST", "/oauth/authorize/gdrive", "code=1", ""},
        {"GET", "/api/drives", "", "Bearer " + wrong},
        {"GET", "/api/drives", "", "Bearer " + server_->token() + "0"},
        {"GET", "/api/drives", "", "Basic " + server_->token()},
        {"GET", "/api/drives", "", server_->token()},
        {"GET", "/api/drives?token=" + server_->token(), "", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.method + " " + tc.path + " " + tc.authorization);
        httplib::Request req;
        req.method = tc.method;
        req.path = tc.path;
        req.body = tc.body;
        // Origin and content type are the ones the server accepts. Otherwise a 403 or a 415 could
        // come back and the 401 would say nothing about the token.
        req.set_header("Origin", origin());
        req.set_header("Content-Type", "application/json");
        // An empty string in the table means that the header is left out, not that it is sent
        // empty.
        if (!tc.authorization.empty()) req.set_header("Authorization", tc.authorization);
        auto r = bare.send(req);
        // A failed transfer leaves r empty, so the test has to end here before r is dereferenced.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401);
        EXPECT_EQ(r->body.find("s3cret"), std::string::npos);
        EXPECT_NE(body_of(r).value("error", "").find("open the web UI from the address"), std::string::npos)
            << r->body;
    }
    // The POST, PATCH and DELETE cases would have changed the drives file, and the PUT would have
    // made a service, had one of them got past the token check.
    EXPECT_EQ(drives_text(), before);
    EXPECT_TRUE(manager_->list().empty());
    // The page and the sign-in landing page need no token; with it, the API answers.
    EXPECT_EQ(bare.Get("/")->status, 200);
    EXPECT_EQ(bare.Get("/oauth")->status, 200);
    EXPECT_EQ(send("GET", "/api/drives")->status, 200);

    // The same token at the next start; a token file someone else could read is replaced.
    stop_server();
    start_server();
    // token was read from the file at the first start, so equality means that the second start
    // took the token from there.
    EXPECT_EQ(server_->token() + "\n", token);
    stop_server();
    ::chmod((config_ + "webui.token").c_str(), 0644);
    start_server();
    // Mode 0644 lets group and others read the file. The next start must then bring a different
    // token, and the file must be back at 0600.
    EXPECT_NE(server_->token() + "\n", token);
    ASSERT_EQ(::stat((config_ + "webui.token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each refusal has to name the mountpoint field, begin with the right reason and leave the drives
// file as it was. The last part shows that the folder is looked at again when the drive is
// mounted.
TEST_F(WebServerTest, AMountPointMustBeAnEmptyFolder) {
    start_server();
    const std::string full = mnt("full");
    // The unnamed stream is destroyed at the end of the statement, which closes the file, so its
    // content is on disk before the first request.
    std::ofstream(full + "/kept.txt") << "kept";
    const std::string file = tmp_.path + "/a-file";
    std::ofstream(file) << "x";
    const std::string link = tmp_.path + "/a-link";
    // The link leads to a folder from mnt() that gets no files, so being a link is what is left to
    // refuse it for.
    std::filesystem::create_directory_symlink(mnt("target"), link);
    struct Case {
        std::string point;
        std::string says;  // "": accepted
    };
    // The reasons differ by what is found at the path: content, a plain file, a link or nothing.
    // "Z:" is not a folder path and is accepted all the same.
    const std::vector<Case> cases = {
        {"/", "the mount point / holds files or folders"},
        {"/etc", "the mount point /etc holds files or folders"},
        {full, "the mount point " + full + " holds files or folders"},
        {file, "the mount point " + file + " is a file"},
        {link, "the mount point " + link + " is a link"},
        {tmp_.path + "/missing/mnt", "the mount point " + tmp_.path + "/missing/mnt is not an empty folder"},
        {mnt("empty"), ""},
        {"Z:", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.point);
        // Taken anew in each round, because an accepted case adds a drive and changes the text.
        const std::string before = drives_text();
        auto r = send_json("POST", "/api/drives",
                           {{"name", "Drive"}, {"type", "webdav"}, {"mountpoint", tc.point}});
        ASSERT_TRUE(r);
        if (tc.says.empty()) {
            EXPECT_EQ(r->status, 201) << r->body;
            continue;
        }
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(body_of(r)["field"], "mountpoint");
        // rfind with position 0 looks at the very start only, so a result of 0 means that the
        // message begins with the expected words. Whatever follows them is left open.
        EXPECT_EQ(body_of(r).value("error", "").rfind(tc.says, 0), 0u) << r->body;
        EXPECT_EQ(drives_text(), before);
    }
    // Refusing /missing/mnt must not have created its parent folder on the way.
    EXPECT_FALSE(std::filesystem::exists(tmp_.path + "/missing"));
    // A folder that got files after the drive was saved is refused at the mount.
    const std::string id = drives_json()[0]["id"];
    // Entry 0 is the drive at mnt("empty"): it was the first one accepted, and the refused cases
    // before it stored nothing.
    std::ofstream(mnt("empty") + "/new.txt") << "new";
    auto r = send_json("PUT", "/api/drives/" + id, {{"action", "mount"}});
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(body_of(r)["field"], "mountpoint");
    // The refusal comes before a service is created, so nothing is left to clean up.
    EXPECT_TRUE(manager_->list().empty());
}

// Each case reads the drive as the page would see it, with the mask for its password, changes
// something and sends the whole drive back. The mask stands for the stored password only while the
// place and manner of the login stay the same.
TEST_F(WebServerTest, TheMaskedSecretStaysWithTheServerItWasGivenFor) {
    start_server();
    // Port, key file and remote folder are set from the start, so a case can change one of them
    // and leave the others equal.
    const json stored = {{"type", "webdav"},     {"server", "https://dav.example.com/f/"},
                         {"username", "me"},     {"password", "s3cret"},
                         {"port", "443"},        {"keyFile", ""},
                         {"remotePath", "/docs"}};
    const std::string id = add_drive("Work", stored);
    struct Case {
        std::string what;
        json change;
        int status;
    };
    const std::vector<Case> cases = {
        {"another host", {{"server", "https://evil.example.com/f/"}}, 400},
        {"https to http", {{"server", "http://dav.example.com/f/"}}, 400},
        {"another type", {{"type", "sftp"}, {"server", "dav.example.com"}}, 400},
        {"another port", {{"port", "8443"}}, 400},
        {"another user", {{"username", "you"}}, 400},
        {"a key file", {{"keyFile", "/etc/hostname"}}, 400},
        {"FTPS to FTP", {{"authentication", "ENC_REQ"}}, 400},
        {"the remote folder only", {{"remotePath", "/other"}}, 200},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // Read again for each case, so the changes of one case do not carry over into the next.
        json drive = body_of(send("GET", "/api/drives/" + id));
        ASSERT_EQ(drive["password"], kSecretMask);
        // Keys the drive already has are overwritten, and new ones such as authentication are
        // added.
        for (auto& [k, v] : tc.change.items()) drive[k] = v;
        const json before = drives_json();
        auto r = send_json("PATCH", "/api/drives/" + id, drive);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, tc.status) << r->body;
        // This holds for both outcomes: a refused change leaves the entry alone, and an accepted
        // one puts the stored password back in place of the mask.
        EXPECT_EQ(drives_json()[0]["password"], "s3cret");
        if (tc.status == 400) {
            // The error points at password rather than at the field that was changed, since typing
            // the password again is what lets the change through.
            EXPECT_EQ(body_of(r)["field"], "password");
            EXPECT_NE(body_of(r).value("error", "").find("typed again for the new server"),
                      std::string::npos);
            EXPECT_EQ(drives_json(), before);
        }
    }
}

TEST_F(WebServerTest, NamesAndPathsWithControlCharactersAreRefused) {
    start_server();
    const std::string point = mnt("p");
    struct Case {
        std::string field, value;
    };
    // The null character needs the std::string(1, '\0') form, because a plain literal would end
    // there and the value would be cut to a valid path. \x7f is the one ASCII control character
    // above the printable range.
    const std::vector<Case> cases = {
        {"mountpoint", point + std::string(1, '\0') + "/etc"},
        {"mountpoint", point + "\n"},
        {"name", "Work\nCORVIMOUNT_X"},
        {"username", "me\r"},
        {"keyFile", "/root/.ssh/id\t"},
        {"remotePath", "/docs\x7f"},
        {"root", std::string("/\x1b")},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.field);
        // The drive is complete and valid before one field is spoiled, so the refusal can only be
        // about that field.
        json drive = {{"name", "Work"}, {"type", "webdav"}, {"mountpoint", point}};
        drive[tc.field] = tc.value;
        auto r = send_json("POST", "/api/drives", drive);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << r->body;
        EXPECT_EQ(body_of(r)["field"], tc.field) << r->body;
        // No drive was ever accepted in this test, so the list is still empty after each case.
        EXPECT_EQ(drives_json(), json::array());
    }
    // A key file that is not there and one that cannot be read get the same answer.
    auto r = send_json("POST", "/api/drives",
                       {{"name", "Work"},
                        {"type", "sftp"},
                        {"server", "h"},
                        {"mountpoint", point},
                        {"keyFile", tmp_.path + "/no-such-key"}});
    // Comparing the full text pins the wording, which leaves open whether the file exists.
    EXPECT_EQ(body_of(r).value("error", ""),
              "the key file " + tmp_.path + "/no-such-key does not exist or cannot be read");
}

// 80 connections are held open without a complete request while ordinary requests are timed. A
// server that gave each connection a worker until it finished would run out of workers here.
TEST_F(WebServerTest, IdleAndHalfSentConnectionsDoNotKeepThePageWaiting) {
    start_server();
    add_drive("Work");
    // The descriptors are kept so that the connections stay open during the timed requests.
    std::vector<int> idle;
    const auto connect_one = [&] {
        // SOCK_CLOEXEC keeps the socket out of programs started by this process, which could
        // otherwise hold the connection open after the close below.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(server_->port()));
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        idle.push_back(fd);
        return fd;
    };
    // 64 that send nothing, 16 that send half a request head.
    for (int i = 0; i < 64; ++i) connect_one();
    // The text stops inside the Host line, without the blank line that ends a request head, so the
    // server must go on waiting for more.
    const std::string half = "GET /api/drives HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port());
    // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a
    // SIGPIPE, which would end the test program.
    for (int i = 0; i < 16; ++i) ::send(connect_one(), half.data(), half.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every one of them accepted
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        auto r = send("GET", "/api/drives");
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        // The limit applies to each round by itself. The steady clock keeps a change of the system
        // time out of the measurement.
        EXPECT_LT(took, std::chrono::seconds(1)) << "round " << round;
    }
    for (const int fd : idle) ::close(fd);
}

TEST_F(WebServerTest, DeletingADriveRemovesItsDataFolder) {
    start_server();
    const std::string id = add_drive("Work");
    // The second drive has the same type and differs in its id, which shows that the removal picks
    // one folder and not all of that type.
    const std::string other = add_drive("Other");
    // The folder is named after type and id, not after the drive's name.
    const std::string data = tmp_.path + "/data/webdav-" + id;
    std::filesystem::create_directories(data + "/cache");
    // A file inside a subfolder means that the removal has to go through the whole tree.
    std::ofstream(data + "/cache/0123456789") << "cached content";
    std::ofstream(data + "/files.db") << "db";
    std::filesystem::create_directories(tmp_.path + "/data/webdav-" + other);
    // Started through the services object and not over HTTP. It takes the drive's name, while the
    // API addresses drives by id.
    ASSERT_TRUE(services_->create_and_start("Work").ok);
    // Waiting for "running" makes sure that the DELETE meets a live service, which must be gone
    // before its data is.
    EXPECT_EQ(wait_status(id, "running"), "running");
    auto r = send("DELETE", "/api/drives/" + id, "", "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204) << r->body;
    EXPECT_TRUE(manager_->list().empty());
    EXPECT_FALSE(std::filesystem::exists(data));
    EXPECT_TRUE(std::filesystem::exists(tmp_.path + "/data/webdav-" + other));
    EXPECT_EQ(send("GET", "/api/drives/" + id)->status, 404);
}

}  // namespace
}  // namespace orvo::test
