// The web UI in a real browser: headless Chromium (Debian's chromium and chromium-driver packages), driven
// through chromedriver's WebDriver protocol over HTTP. It opens the page, adds a WebDAV drive pointing at
// the loopback Apache, sees it listed, changes it (a refused change shows its error beside the field),
// removes it, and checks the drives file after each step; the page never reloads. A drive being mounted
// shows where it ends without a reload. A screenshot of the page
// is kept in the build folder (test-artefacts/webui-drives.png).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <tuple>

#include "common/hashes.h"
#include "platform/crash_reporter.h"
#include "web_fixture.h"

extern char** environ;

namespace orvo::test {
namespace {

using nlohmann::json;

constexpr const char* kChromium = "/usr/lib/chromium/chromium";
constexpr const char* kChromedriver = "/usr/bin/chromedriver";
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// A chromedriver process of the test's own and one browser session in it.
class Browser {
  public:
    Browser(const std::string& profile, const std::string& log, const std::string& window = "1100,900") {
        port_ = free_port();
        const std::string port_arg = "--port=" + std::to_string(port_);
        const std::string log_arg = "--log-path=" + log;
        std::vector<std::string> args = {kChromedriver, port_arg, log_arg};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, kChromedriver, nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
        http_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        http_->set_read_timeout(60);
        for (int i = 0; i < 300 && pid_ > 0; ++i) {
            if (auto r = http_->Get("/status"); r && r->status == 200) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const json caps = {{"capabilities",
                            {{"alwaysMatch",
                              {{"browserName", "chrome"},
                               {"goog:chromeOptions",
                                {{"binary", kChromium},
                                 {"args",
                                  {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                   "--no-first-run", "--disable-background-networking",
                                   "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                                   "--window-size=" + window, "--user-data-dir=" + profile}}}}}}}}};
        const json reply = call("POST", "/session", caps);
        session_ = reply.value("value", json::object()).value("sessionId", "");
    }
    ~Browser() {
        if (!session_.empty()) http_->Delete(("/session/" + session_).c_str());
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool ready() const { return !session_.empty(); }

    json call(const std::string& method, const std::string& path, const json& body = json::object()) {
        httplib::Result r = method == "GET"      ? http_->Get(path.c_str())
                            : method == "DELETE" ? http_->Delete(path.c_str())
                                                 : http_->Post(path.c_str(), body.dump(), "application/json");
        if (!r) return json{{"value", {{"error", "no answer from chromedriver"}}}};
        return json::parse(r->body, nullptr, false);
    }
    json session_call(const std::string& method, const std::string& path, const json& body = json::object()) {
        return call(method, "/session/" + session_ + path, body).value("value", json());
    }

    void go(const std::string& url) { session_call("POST", "/url", {{"url", url}}); }
    std::string find(const std::string& css) {
        const json v = session_call("POST", "/element", {{"using", "css selector"}, {"value", css}});
        return v.is_object() ? v.value(kElementKey, "") : "";
    }
    void click(const std::string& css) {
        const std::string el = find(css);
        ASSERT_FALSE(el.empty()) << "no element " << css;
        session_call("POST", "/element/" + el + "/click");
    }
    // Clicks the element found at that moment, in one step inside the page: the drives list is rebuilt while
    // the page follows a starting drive, so an element found a moment earlier may be gone.
    void press(const std::string& css) {
        const json found =
            run("const e = document.querySelector(" + json(css).dump() + "); if (e) e.click(); return !!e;");
        ASSERT_EQ(found, true) << "no element " << css;
    }
    void type(const std::string& css, const std::string& text, bool clear = true) {
        const std::string el = find(css);
        ASSERT_FALSE(el.empty()) << "no element " << css;
        if (clear) session_call("POST", "/element/" + el + "/clear");
        session_call("POST", "/element/" + el + "/value", {{"text", text}});
    }
    json run(const std::string& script) {
        return session_call("POST", "/execute/sync", {{"script", script}, {"args", json::array()}});
    }
    // Waits up to 10 s for the script to return true.
    bool wait_for(const std::string& script) {
        for (int i = 0; i < 200; ++i) {
            if (run(script) == true) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string text(const std::string& css) {
        const json v = run("const e = document.querySelector(" + json(css).dump() +
                           "); return e ? e.textContent : null;");
        return v.is_string() ? v.get<std::string>() : "<none>";
    }
    // A script expression for the element css in the row of the drive named name (undefined without one).
    static std::string row(const std::string& name, const std::string& css) {
        return "[...document.querySelectorAll('tr[data-id]')].find(t => t.firstChild.textContent === '" +
               name + "')?.querySelector('" + css + "')";
    }
    std::string row_text(const std::string& name, const std::string& css) {
        const json v = run("const e = " + row(name, css) + "; return e ? e.textContent : '';");
        return v.is_string() ? v.get<std::string>() : std::string();
    }
    // Waits up to 60 s (a sign-in may take its time) for the drive's badge to read state (or other).
    bool ends_on(const std::string& name, const std::string& state, const std::string& other = "") {
        for (int i = 0; i < 600; ++i) {
            const std::string now = row_text(name, ".status");
            if (now == state || (!other.empty() && now == other)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    bool screenshot(const std::string& path) {
        const json v = session_call("GET", "/screenshot");
        std::string png;
        if (!v.is_string() || !base64_decode(v.get<std::string>(), png)) return false;
        std::ofstream(path, std::ios::binary) << png;
        return true;
    }

  private:
    pid_t pid_ = 0;
    uint16_t port_ = 0;
    std::unique_ptr<httplib::Client> http_;
    std::string session_;
};

class BrowserTest : public WebServerTest {
  protected:
    void TearDown() override {
        WebServerTest::TearDown();
        for (const auto& [name, value] : saved_env_)
            if (value.empty())
                ::unsetenv(name.c_str());
            else
                ::setenv(name.c_str(), value.c_str(), 1);
    }
    // The drives' processes are the program itself, with the file-system driver installed on the test's own
    // stand-in machine, its data and home in the test's folder.
    void use_the_real_program() {
        const std::string orvo = std::string(ORVO_BINARY_DIR) + "/orvo";
        for (const auto& [name, value] :
             std::vector<std::pair<const char*, std::string>>{{"ORVO_DRIVES_ROOT", tmp_.path + "/drives"},
                                                              {"ORVO_DATA_DIR", tmp_.path + "/data"},
                                                              {"HOME", tmp_.path + "/home"},
                                                              {"XDG_DATA_HOME", tmp_.path + "/home"},
                                                              {"CURL_CA_BUNDLE", env_of("ORVO_TEST_CA")},
                                                              {"ORVO_STOP_GRACE_MS", "3000"}})
            saved_env_.emplace_back(name, env_of(name)), ::setenv(name, value.c_str(), 1);
        std::filesystem::create_directories(tmp_.path + "/home");
        ASSERT_EQ(
            std::system((orvo + " orvo=true orvoinstall=true >" + tmp_.path + "/install.out 2>&1").c_str()),
            0);
        services_ = std::make_unique<DriveServices>(*manager_, orvo, std::chrono::milliseconds(20000));
    }
    static std::string env_of(const char* name) {
        const char* v = std::getenv(name);
        return v ? v : "";
    }
    std::vector<std::pair<std::string, std::string>> saved_env_;  // variables a test changed, as they were
};

TEST_F(BrowserTest, AddChangeAndRemoveAWebdavDrive) {
    const char* apache_port = std::getenv("ORVO_APACHE_HTTP_PORT");
    ASSERT_TRUE(apache_port && *apache_port) << "the loopback Apache is not running: run scripts/test.sh, or "
                                                "tests/servers/apache.start.sh and export "
                                                "the variables of $ORVO_TEST_TMP/servers.env";
    ASSERT_EQ(::access(kChromium, X_OK), 0)
        << "Debian's chromium package is not installed (scripts/setup.sh)";
    ASSERT_EQ(::access(kChromedriver, X_OK), 0) << "Debian's chromium-driver package is not installed";
    const std::string dav = std::string("http://127.0.0.1:") + apache_port + "/dav/";
    const std::string user = std::getenv("ORVO_APACHE_USER") ? std::getenv("ORVO_APACHE_USER") : "tester";

    start_server();
    const std::string artefacts = std::string(ORVO_BINARY_DIR) + "/test-artefacts";
    std::filesystem::create_directories(artefacts);
    Browser b(tmp_.path + "/profile", artefacts + "/chromedriver.log");
    ASSERT_TRUE(b.ready()) << "chromedriver did not start a browser session; see " << artefacts
                           << "/chromedriver.log";

    b.go(server_->url());
    ASSERT_TRUE(b.wait_for("return !document.getElementById('no-drives').hidden;"));
    EXPECT_EQ(b.text("#no-drives"), "No drive yet. Add your first drive below.");
    b.run("window.pageMarker = 42;");  // gone if the page ever reloads

    // A drive without a name: the error stands beside the name field and nothing is written.
    b.click("#save");
    EXPECT_EQ(b.text("#err-name"), "Give the drive a name.");
    EXPECT_EQ(drives_json(), json::array());

    // Add the WebDAV drive.
    b.type("#f-name", "Work");
    b.type("#f-type", "WebDAV", false);
    b.type("#f-server", dav);
    b.type("#f-username", user);
    b.type("#f-password", "dav-secret");
    b.type("#f-mountpoint", mnt("work"));
    b.click("#save");
    ASSERT_TRUE(
        b.wait_for("return !!document.querySelector('tr[data-id] td') && "
                   "document.querySelector('#drives tbody').textContent.includes('Work');"));
    EXPECT_EQ(b.text("#err-name"), "");
    json file = drives_json();
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(file[0]["name"], "Work");
    EXPECT_EQ(file[0]["type"], "webdav");
    EXPECT_EQ(file[0]["server"], dav);
    EXPECT_EQ(file[0]["username"], user);
    EXPECT_EQ(file[0]["password"], "dav-secret");
    EXPECT_EQ(file[0]["mountpoint"], mnt("work"));
    const std::string id = file[0]["id"];
    EXPECT_EQ(b.run("return document.body.innerHTML.includes('dav-secret');"), false);

    // A second drive, so a rename can collide.
    b.type("#f-name", "Home");
    b.type("#f-type", "WebDAV", false);
    b.type("#f-server", dav + "home/");
    b.click("#save");
    // Without a mount point it is refused, beside the field.
    ASSERT_TRUE(b.wait_for("return document.getElementById('err-mountpoint').textContent !== '';"));
    EXPECT_EQ(b.text("#err-mountpoint").rfind("The drive needs a mount point", 0), 0u)
        << b.text("#err-mountpoint");
    ASSERT_EQ(drives_json().size(), 1u);
    b.type("#f-mountpoint", mnt("home"));
    b.click("#save");
    ASSERT_TRUE(b.wait_for("return document.querySelectorAll('tr[data-id]').length === 2;"));
    ASSERT_EQ(drives_json().size(), 2u);

    // A third drive named Work: saved as "Work (1)", and the page says why; its mount point, a letter,
    // shows with the folder it stands for. An FTP port given in its field goes into the server address.
    b.type("#f-name", "Work");
    b.run(
        "const s = document.getElementById('f-type'); s.value = 'ftp'; s.dispatchEvent(new "
        "Event('change'));");
    b.type("#f-server", "127.0.0.1");
    b.type("#f-port", "2121");
    b.type("#f-mountpoint", "Z:");
    b.click("#save");
    ASSERT_TRUE(b.wait_for("return document.querySelectorAll('tr[data-id]').length === 3;"));
    EXPECT_EQ(
        b.text("#message"),
        "Another drive is named \u201CWork\u201D: the new drive is called \u201CWork (1)\u201D. Edit it to "
        "choose another name.");
    file = drives_json();
    ASSERT_EQ(file.size(), 3u);
    EXPECT_EQ(file[2]["name"], "Work (1)");
    EXPECT_EQ(file[2]["server"], "127.0.0.1:2121");
    EXPECT_FALSE(file[2].contains("port"));
    const std::string letter_cell = b.text("tr[data-id]:nth-child(3) td:nth-child(4)");
    EXPECT_EQ(letter_cell.rfind("Z: (", 0), 0u) << letter_cell;
    EXPECT_NE(letter_cell.find("/Z)"), std::string::npos) << letter_cell;
    // Words in the table break only where they must ("WebDAV", never "WebDA V"); text without blanks (an
    // address, a path) wraps wherever it must.
    EXPECT_EQ(
        b.run("return getComputedStyle(document.querySelector('tr[data-id] td:nth-child(2)')).overflowWrap;"),
        "break-word");
    EXPECT_EQ(
        b.run("return getComputedStyle(document.querySelector('tr[data-id] td:nth-child(3)')).overflowWrap;"),
        "anywhere");
    // Editing it shows the port in its field again; a mount point another drive has is refused at save.
    b.click("button[aria-label='Edit Work (1)']");
    EXPECT_EQ(b.run("return document.getElementById('f-port').value;"), "2121");
    EXPECT_EQ(b.run("return document.getElementById('f-server').value;"), "127.0.0.1");
    b.type("#f-mountpoint", mnt("home"));
    b.click("#save");
    ASSERT_TRUE(b.wait_for("return document.getElementById('err-mountpoint').textContent !== '';"));
    EXPECT_NE(b.text("#err-mountpoint").find("has the mount point " + mnt("home") + " already"),
              std::string::npos)
        << b.text("#err-mountpoint");
    b.click("#cancel");
    b.click("button[aria-label='Remove Work (1)']");
    b.click("button[aria-label='Remove Work (1)']");
    ASSERT_TRUE(b.wait_for("return document.querySelectorAll('tr[data-id]').length === 2;"));

    // Change Work: a name another drive has is refused by the server, beside the field.
    const std::string before = drives_text();
    b.click("button[aria-label='Edit Work']");
    EXPECT_EQ(b.text("#form-title"), "Change drive \xE2\x80\x9CWork\xE2\x80\x9D");
    b.type("#f-name", "Home");
    b.click("#save");
    ASSERT_TRUE(b.wait_for("return document.getElementById('err-name').textContent !== '';"));
    // The server's words follow the page's rule: a capital first and a full stop at the end.
    EXPECT_EQ(b.text("#err-name"), "Another drive is named \"Home\".");
    EXPECT_EQ(drives_text(), before);

    // Another server address: the masked password is not sent there; it must be typed again.
    b.type("#f-name", "Work files");
    b.type("#f-server", dav + "files/");
    b.click("#save");
    ASSERT_TRUE(b.wait_for("return document.getElementById('err-password').textContent !== '';"));
    EXPECT_NE(b.text("#err-password").find("must be typed again for the new server"), std::string::npos)
        << b.text("#err-password");
    EXPECT_EQ(drives_text(), before);
    b.type("#f-password", "dav-secret");
    b.click("#save");
    ASSERT_TRUE(
        b.wait_for("return document.querySelector('#drives tbody').textContent.includes('Work files');"));
    file = drives_json();
    ASSERT_EQ(file.size(), 2u);
    EXPECT_EQ(file[0]["id"], id);
    EXPECT_EQ(file[0]["name"], "Work files");
    EXPECT_EQ(file[0]["server"], dav + "files/");
    EXPECT_EQ(file[0]["password"], "dav-secret");
    EXPECT_TRUE(b.screenshot(artefacts + "/webui-drives.png"));

    // Remove both: the first press asks for confirmation, the second removes.
    b.click("button[aria-label='Remove Home']");
    EXPECT_EQ(b.text("button[aria-label='Remove Home']"), "Confirm removal");
    EXPECT_EQ(drives_json().size(), 2u);
    b.click("button[aria-label='Remove Home']");
    ASSERT_TRUE(b.wait_for("return document.querySelectorAll('tr[data-id]').length === 1;"));
    file = drives_json();
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(file[0]["name"], "Work files");

    // A Dropbox drive: the page holds no Dropbox app key, so the access token is entered in the credential
    // field (a type the page signs in to hides that field).
    const auto choose = [&](const std::string& type) {
        b.run("const s = document.getElementById('f-type'); s.value = '" + type +
              "'; s.dispatchEvent(new Event('change'));");
    };
    choose("box");
    EXPECT_EQ(b.run("return document.querySelector('[data-for=password]').hidden;"), true);
    choose("dropbox");
    EXPECT_EQ(b.run("return document.querySelector('[data-for=password]').hidden;"), false);
    EXPECT_EQ(b.text("#password-label"), "Access token");
    b.type("#f-name", "Dropbox files");
    b.type("#f-password", "dropbox-token");
    b.type("#f-mountpoint", mnt("dropbox"));
    b.click("#save");
    ASSERT_TRUE(b.wait_for("return document.querySelectorAll('tr[data-id]').length === 2;"));
    file = drives_json();
    ASSERT_EQ(file.size(), 2u);
    EXPECT_EQ(file[1]["type"], "dropbox");
    EXPECT_EQ(file[1]["password"], "dropbox-token");
    b.click("button[aria-label='Remove Dropbox files']");
    b.click("button[aria-label='Remove Dropbox files']");
    ASSERT_TRUE(b.wait_for("return document.querySelectorAll('tr[data-id]').length === 1;"));

    b.click("button[aria-label='Remove Work files']");
    b.click("button[aria-label='Remove Work files']");
    ASSERT_TRUE(b.wait_for("return !document.getElementById('no-drives').hidden;"));
    EXPECT_EQ(drives_json(), json::array());
    EXPECT_EQ(b.run("return window.pageMarker;"), 42);
    EXPECT_TRUE(b.screenshot(artefacts + "/webui-empty.png"));
}

// A mount takes a while: the page shows "Starting…" and, without a reload, what the drive comes to: mounted,
// or failed, with the reason, when its program ends before it runs.
// The page opened from the manager's address works without typing anything and keeps the token for its
// origin; the address bar no longer shows it. The same requests without the token are refused, and a
// browser that never had the address is told how to open the page.
TEST_F(BrowserTest, ThePageWorksFromTheAddressAndNothingWithoutItsToken) {
    ASSERT_EQ(::access(kChromium, X_OK), 0)
        << "Debian's chromium package is not installed (scripts/setup.sh)";
    ASSERT_EQ(::access(kChromedriver, X_OK), 0) << "Debian's chromium-driver package is not installed";
    start_server();
    add_drive("Work");
    const std::string artefacts = std::string(ORVO_BINARY_DIR) + "/test-artefacts";
    std::filesystem::create_directories(artefacts);
    {
        Browser b(tmp_.path + "/profile", artefacts + "/chromedriver-token.log");
        ASSERT_TRUE(b.ready());
        b.go(server_->url());
        ASSERT_TRUE(b.wait_for("return !!" + Browser::row("Work", "td") + ";"));
        EXPECT_EQ(b.run("return location.href;"),
                  "http://127.0.0.1:" + std::to_string(server_->port()) + "/");
        const std::string bare =
            "const x = new XMLHttpRequest(); x.open(METHOD, PATH, false); "
            "x.setRequestHeader('Content-Type', 'application/json'); x.send(BODY); return x.status;";
        const std::string id = drives_json()[0]["id"];
        for (const auto& [method, path, body] :
             std::vector<std::tuple<std::string, std::string, std::string>>{
                 {"GET", "/api/drives", "null"},
                 {"POST", "/api/drives",
                  json(json{{"name", "m"}, {"type", "webdav"}, {"mountpoint", mnt("m")}}.dump()).dump()},
                 {"PUT", "/api/drives/" + id, json(R"({"action":"mount"})").dump()},
                 {"DELETE", "/api/drives/" + id, "null"}}) {
            std::string script = bare;
            script.replace(script.find("METHOD"), 6, json(method).dump());
            script.replace(script.find("PATH"), 4, json(path).dump());
            script.replace(script.find("BODY"), 4, body);
            EXPECT_EQ(b.run(script), 401) << method << " " << path;
        }
        EXPECT_EQ(drives_json().size(), 1u);
        EXPECT_TRUE(manager_->list().empty());
        // Opened again without the address's token, the page still has it.
        b.go("http://127.0.0.1:" + std::to_string(server_->port()) + "/");
        ASSERT_TRUE(b.wait_for("return !!" + Browser::row("Work", "td") + ";"));
    }
    Browser stranger(tmp_.path + "/profile-2", artefacts + "/chromedriver-token-2.log");
    ASSERT_TRUE(stranger.ready());
    stranger.go("http://127.0.0.1:" + std::to_string(server_->port()) + "/");
    ASSERT_TRUE(stranger.wait_for("return document.getElementById('message').textContent !== '';"));
    EXPECT_NE(stranger.text("#message").find("open the web UI from the address"), std::string::npos)
        << stranger.text("#message");
    EXPECT_EQ(stranger.run("return document.querySelectorAll('tr[data-id]').length;"), 0);
}

TEST_F(BrowserTest, AStartingDriveShowsWhereItEnds) {
    ASSERT_EQ(::access(kChromium, X_OK), 0)
        << "Debian's chromium package is not installed (scripts/setup.sh)";
    ASSERT_EQ(::access(kChromedriver, X_OK), 0) << "Debian's chromium-driver package is not installed";
    const std::string gate = tmp_.path + "/gate";
    write_script(program_, "while [ ! -e '" + gate +
                               "' ]; do sleep 0.05; done\n"
                               "case \"$ORVO_SERVICE_NAME\" in *Broken*) exit 1;; esac\n"
                               ": > \"$ORVO_SERVICE_READY_FILE\"\nexec sleep 60\n");
    start_server();
    add_drive("Work");
    add_drive("Broken");
    const std::string artefacts = std::string(ORVO_BINARY_DIR) + "/test-artefacts";
    std::filesystem::create_directories(artefacts);
    Browser b(tmp_.path + "/profile", artefacts + "/chromedriver-starting.log");
    ASSERT_TRUE(b.ready()) << "chromedriver did not start a browser session";
    b.go(server_->url());
    ASSERT_TRUE(b.wait_for("return document.querySelectorAll('tr[data-id]').length === 2;"));
    b.run("window.pageMarker = 7;");
    const auto badge = [](const std::string& name) {
        return "const r = [...document.querySelectorAll('tr[data-id]')].find(t => "
               "t.firstChild.textContent === '" +
               name + "'); return r ? r.querySelector('.status').textContent : null;";
    };
    const auto shows = [&](const std::string& name, const std::string& text) {
        return b.wait_for("return (() => { " + badge(name) + " })() === '" + text + "';");
    };
    b.press("button[aria-label='Mount Work']");
    ASSERT_TRUE(shows("Work", "Starting\u2026"));
    b.press("button[aria-label='Mount Broken']");
    ASSERT_TRUE(shows("Broken", "Starting\u2026"));
    std::ofstream(gate) << "go";
    EXPECT_TRUE(shows("Work", "Mounted"));
    EXPECT_TRUE(shows("Broken", "Failed"));
    EXPECT_NE(b.text("tr[data-id]:nth-child(2) .status-text").find("ended without saying why"),
              std::string::npos);
    EXPECT_EQ(b.run("return window.pageMarker;"), 7);
}

// Drives added and mounted from the page alone, by the real program as their services, on the loopback
// servers: an SFTP drive with its port, whose first connection asks on the page whether to trust the host
// key and mounts once the user does; and a wrong password on WebDAV, SFTP and FTPS, each ending on "Failed"
// with the reason, without a reload. Inputs the program cannot use are refused beside their field.
TEST_F(BrowserTest, DrivesOnRealServersEndMountedOrFailedWithTheReason) {
    ASSERT_EQ(::access(kChromium, X_OK), 0) << "Debian's chromium package is not installed";
    ASSERT_EQ(::access(kChromedriver, X_OK), 0) << "Debian's chromium-driver package is not installed";
    for (const char* v : {"ORVO_APACHE_HTTP_PORT", "ORVO_SFTP_PORT", "ORVO_PROFTPD_PORT", "ORVO_TEST_CA"})
        ASSERT_FALSE(env_of(v).empty()) << v << ": the loopback servers are not running (scripts/test.sh)";
    use_the_real_program();
    start_server();
    const std::string artefacts = std::string(ORVO_BINARY_DIR) + "/test-artefacts";
    std::filesystem::create_directories(artefacts);
    Browser b(tmp_.path + "/profile", artefacts + "/chromedriver-real.log");
    ASSERT_TRUE(b.ready()) << "chromedriver did not start a browser session";
    b.go(server_->url());
    ASSERT_TRUE(b.wait_for("return document.getElementById('f-type').options.length > 10;"));
    b.run("window.pageMarker = 9;");
    const auto choose = [&](const std::string& id, const std::string& value) {
        b.run("const s = document.getElementById('" + id + "'); s.value = '" + value +
              "'; s.dispatchEvent(new Event('change'));");
    };
    const auto row = &Browser::row;
    const auto text_of = [&](const std::string& name, const std::string& css) {
        return b.row_text(name, css);
    };
    const auto ends_on_either = [&](const std::string& name, const std::string& state,
                                    const std::string& other) { return b.ends_on(name, state, other); };
    const auto ends_on = [&](const std::string& name, const std::string& state) {
        return b.ends_on(name, state);
    };
    struct Drive {
        std::string name, type, server, port, user, password, encryption, key_file = "";
    };
    const auto add = [&](const Drive& d) {
        b.type("#f-name", d.name);
        choose("f-type", d.type);
        b.type("#f-server", d.server);
        if (!d.port.empty()) b.type("#f-port", d.port);
        b.type("#f-username", d.user);
        b.type("#f-password", d.password);
        if (!d.encryption.empty()) choose("f-authentication", d.encryption);
        if (!d.key_file.empty()) b.type("#f-keyFile", d.key_file);
        const std::string point = tmp_.path + "/mnt-" + d.name;
        std::filesystem::create_directories(point);
        b.type("#f-mountpoint", point);
        b.click("#save");
        ASSERT_TRUE(b.wait_for("return !!(" + row(d.name, "td") + ");")) << d.name;
    };

    // Refused inputs: each shows its reason beside its field and writes nothing.
    std::ofstream(tmp_.path + "/a-file") << "not a folder";
    b.type("#f-name", std::string(111, 'n'));
    choose("f-type", "webdav");
    b.type("#f-server", "http://127.0.0.1:1/");
    b.click("#save");
    ASSERT_TRUE(b.wait_for("return document.getElementById('err-name').textContent !== '';"));
    EXPECT_NE(b.text("#err-name").find("at most 110 bytes"), std::string::npos) << b.text("#err-name");
    b.type("#f-name", "Filed");
    b.type("#f-mountpoint", tmp_.path + "/a-file");
    b.click("#save");
    ASSERT_TRUE(b.wait_for("return document.getElementById('err-mountpoint').textContent !== '';"));
    EXPECT_NE(b.text("#err-mountpoint").find("is a file, not a folder"), std::string::npos);
    choose("f-type", "sftp");
    b.type("#f-port", "22x");
    b.click("#save");
    EXPECT_EQ(b.text("#err-port"), "The port is a number, e.g. 22.");
    EXPECT_EQ(drives_json(), json::array());
    b.click("#cancel");

    // SFTP from the page alone: port, first-use host key question, mounted.
    const std::string sftp_port = env_of("ORVO_SFTP_PORT"), sftp_user = env_of("ORVO_SFTP_USER");
    add({"Sftp", "sftp", "127.0.0.1", sftp_port, sftp_user, env_of("ORVO_SFTP_PASS"), ""});
    b.press("button[aria-label='Mount Sftp']");
    // The host-key question waits for the user: no failure badge, no plain "Mount" beside it.
    ASSERT_TRUE(ends_on("Sftp", "Waiting for you")) << text_of("Sftp", ".status");
    EXPECT_NE(text_of("Sftp", ".host-key").find(env_of("ORVO_SFTP_HOSTKEY")), std::string::npos)
        << text_of("Sftp", "td:nth-child(5)");
    EXPECT_EQ(b.run("return !!document.querySelector(\"button[aria-label='Mount Sftp']\");"), false);
    b.press("button[aria-label='Trust the host key of Sftp']");
    EXPECT_TRUE(ends_on("Sftp", "Mounted")) << text_of("Sftp", "td:nth-child(5)");
    EXPECT_EQ(drives_json()[0].value("hostKeyFingerprint", ""), env_of("ORVO_SFTP_HOSTKEY"));
    EXPECT_TRUE(b.screenshot(artefacts + "/webui-sftp-mounted.png"));
    b.press("button[aria-label='Unmount Sftp']");
    ASSERT_TRUE(b.wait_for("return (" + row("Sftp", ".status") + ")?.textContent === 'Not mounted';"));

    // SFTP with a key file and its pass phrase, from the page alone.
    add({"SftpKey", "sftp", "127.0.0.1", sftp_port, sftp_user, env_of("ORVO_SFTP_KEY_PASS"), "",
         env_of("ORVO_SFTP_KEY")});
    b.press("button[aria-label='Mount SftpKey']");
    ASSERT_TRUE(ends_on("SftpKey", "Waiting for you")) << text_of("SftpKey", "td:nth-child(5)");
    b.press("button[aria-label='Trust the host key of SftpKey']");
    EXPECT_TRUE(ends_on("SftpKey", "Mounted")) << text_of("SftpKey", "td:nth-child(5)");
    b.press("button[aria-label='Unmount SftpKey']");
    ASSERT_TRUE(b.wait_for("return (" + row("SftpKey", ".status") + ")?.textContent === 'Not mounted';"));

    // A WebDAV drive on a server that is not WebDAV (this page's own server): "Failed", with the reason in
    // words, not the server's error page.
    add({"NotDav", "webdav", "http://127.0.0.1:" + std::to_string(server_->port()) + "/", "", "u", "p", ""});
    b.press("button[aria-label='Mount NotDav']");
    ASSERT_TRUE(ends_on("NotDav", "Failed")) << text_of("NotDav", ".status");
    EXPECT_NE(text_of("NotDav", ".status-text").find("the server answered"), std::string::npos)
        << text_of("NotDav", ".status-text");
    EXPECT_EQ(text_of("NotDav", ".status-text").find('<'), std::string::npos);

    // A Windows share (SMB) from the page: mounted at its mount point, its file there; unmounted again.
    if (!env_of("ORVO_SMB_PORT").empty() && env_of("ORVO_SMB_UNAVAILABLE").empty()) {
        std::ofstream(env_of("ORVO_SMB_DATA") + "/from-the-share.txt") << "shared";
        add({"Share", "smb", "\\\\" + env_of("ORVO_SMB_HOST") + "\\" + env_of("ORVO_SMB_SHARE"),
             env_of("ORVO_SMB_PORT"), env_of("ORVO_SMB_USER"), env_of("ORVO_SMB_PASS"), ""});
        b.press("button[aria-label='Mount Share']");
        ASSERT_TRUE(ends_on("Share", "Mounted")) << text_of("Share", "td:nth-child(5)");
        EXPECT_EQ(read_file(tmp_.path + "/mnt-Share/from-the-share.txt"), "shared");
        b.press("button[aria-label='Unmount Share']");
        ASSERT_TRUE(b.wait_for("return (" + row("Share", ".status") + ")?.textContent === 'Not mounted';"));
        EXPECT_FALSE(std::filesystem::exists(tmp_.path + "/mnt-Share/from-the-share.txt"));
    }

    // A wrong password on each kind of server: "Failed", with the drive's own reason.
    const std::vector<std::pair<Drive, std::string>> refused = {
        {{"Dav", "webdav", "http://127.0.0.1:" + env_of("ORVO_APACHE_HTTP_PORT") + "/basic/", "",
          env_of("ORVO_APACHE_USER"), "wrong", ""},
         "the server refused the sign-in (HTTP 401)"},
        {{"SftpWrong", "sftp", "127.0.0.1", sftp_port, sftp_user, "wrong", ""}, "Could not authenticate"},
        {{"Ftps", "ftp", "127.0.0.1:" + env_of("ORVO_PROFTPD_PORT"), "", env_of("ORVO_PROFTPD_USER"), "wrong",
          "ENC_REQ"},
         "Invalid credentials"},
    };
    for (const auto& [drive, reason] : refused) {
        SCOPED_TRACE(drive.name);
        add(drive);
        b.press("button[aria-label='Mount " + drive.name + "']");
        ASSERT_TRUE(ends_on_either(drive.name, "Failed", "Waiting for you"))
            << text_of(drive.name, ".status");
        if (!text_of(drive.name, ".host-key").empty()) {  // the SFTP server is new to this drive too
            b.press("button[aria-label='Trust the host key of " + drive.name + "']");
            ASSERT_TRUE(b.wait_for("return (" + row(drive.name, ".status") +
                                   ")?.textContent !== 'Waiting for you';"));
            ASSERT_TRUE(ends_on(drive.name, "Failed"));
        }
        EXPECT_NE(text_of(drive.name, ".status-text").find(reason), std::string::npos)
            << text_of(drive.name, ".status-text");
        // The message names the drive and its failure once: "did not start" or "could not be mounted".
        const std::string message = b.text("#message");
        EXPECT_EQ(message.rfind("\u201C" + drive.name + "\u201D ", 0), 0u) << message;
        const size_t said = (message.find("could not be mounted") != std::string::npos) +
                            (message.find("did not start") != std::string::npos);
        EXPECT_EQ(said, 1u) << message;
        EXPECT_EQ(message.find("The drive"), std::string::npos) << message;
    }
    EXPECT_EQ(b.run("return window.pageMarker;"), 9);
    EXPECT_TRUE(b.screenshot(artefacts + "/webui-failed.png"));
}

// Long text without blanks (a server address, a mount point, a drive name, a failure's reason, a host key)
// wraps inside its cell: at 1280 px the table stays in its card and every button in view.
TEST_F(BrowserTest, LongTextWrapsAndEveryButtonStaysInView) {
    ASSERT_EQ(::access(kChromium, X_OK), 0) << "Debian's chromium package is not installed";
    ASSERT_EQ(::access(kChromedriver, X_OK), 0) << "Debian's chromium-driver package is not installed";
    const std::string reason = "the server https://dav.example.com/" + std::string(160, 'r') + " refused";
    const std::string key = "SHA256:" + std::string(43, 'K');
    write_script(program_,
                 "case \"$ORVO_SERVICE_NAME\" in\n"
                 "  *Asking*) echo 'CORVIMOUNT_PROMPT:The host key of 127.0.0.1 port 22 is " +
                     key +
                     ". Trust it? (yes/no)'; exit 1;;\n"
                     "  *) echo 'orvo: " +
                     reason + "'; exit 1;;\nesac\n");
    start_server();
    add_drive("Long", {{"server", "https://dav.example.com/" + std::string(180, 'x') + "/"},
                       {"mountpoint", mount_folder(std::string(120, 'm'))}});
    add_drive(std::string(100, 'N'));
    add_drive("Broken");
    add_drive("Asking", {{"type", "sftp"}, {"server", "sftp-" + std::string(150, 's') + ".example.com"}});
    ASSERT_TRUE(services_->create_and_start("Broken").ok);
    ASSERT_TRUE(services_->create_and_start("Asking").ok);
    const std::string artefacts = std::string(ORVO_BINARY_DIR) + "/test-artefacts";
    std::filesystem::create_directories(artefacts);
    Browser b(tmp_.path + "/profile", artefacts + "/chromedriver-long.log", "1280,900");
    ASSERT_TRUE(b.ready()) << "chromedriver did not start a browser session";
    b.go(server_->url());
    ASSERT_TRUE(b.ends_on("Broken", "Failed"));
    ASSERT_TRUE(b.ends_on("Asking", "Waiting for you"));
    EXPECT_NE(b.row_text("Broken", ".status-text").find(std::string(160, 'r')), std::string::npos);
    EXPECT_NE(b.row_text("Asking", ".host-key").find(key), std::string::npos);
    EXPECT_TRUE(b.screenshot(artefacts + "/webui-long-text.png"));
    const json boxes = b.run(
        "const w = document.documentElement.clientWidth;"
        "const card = document.getElementById('drives').closest('section').getBoundingClientRect();"
        "const table = document.getElementById('drives').getBoundingClientRect();"
        "const buttons = [...document.querySelectorAll('#drives button')];"
        "return {width: w, scroll: document.documentElement.scrollWidth, buttons: buttons.length,"
        " out: buttons.filter(x => { const r = x.getBoundingClientRect(); return r.left < 0 || r.right > w ||"
        "  r.right > card.right; }).map(x => x.getAttribute('aria-label')),"
        " table: table.right, card: card.right};");
    ASSERT_TRUE(boxes.is_object()) << boxes.dump();
    EXPECT_GE(boxes["width"].get<int>(), 1250) << boxes.dump();  // the window, but for a scroll bar
    EXPECT_EQ(boxes["buttons"], 12) << boxes.dump();  // three a row: Mount (or Trust), Edit, Remove
    EXPECT_EQ(boxes["out"], json::array()) << boxes.dump();
    EXPECT_LE(boxes["scroll"].get<int>(), boxes["width"].get<int>()) << boxes.dump();
    EXPECT_LE(boxes["table"].get<double>(), boxes["card"].get<double>()) << boxes.dump();
}

// A mounted drive whose program dies (a crash, a kill) shows "Failed" with the reason on the open page,
// without a reload; its process is collected at once, and its dead mount point is unmounted, so that the
// next mount is the only one there.
TEST_F(BrowserTest, AMountedDriveThatDiesShowsFailedAndLeavesNoDeadMount) {
    ASSERT_EQ(::access(kChromium, X_OK), 0) << "Debian's chromium package is not installed";
    ASSERT_EQ(::access(kChromedriver, X_OK), 0) << "Debian's chromium-driver package is not installed";
    ASSERT_FALSE(env_of("ORVO_APACHE_HTTP_PORT").empty()) << "the loopback Apache is not running";
    use_the_real_program();
    start_server();
    const std::string point = tmp_.path + "/mnt-Dav";
    std::filesystem::create_directories(point);
    add_drive("Dav", {{"server", "http://127.0.0.1:" + env_of("ORVO_APACHE_HTTP_PORT") + "/basic/"},
                      {"username", env_of("ORVO_APACHE_USER")},
                      {"password", env_of("ORVO_APACHE_PASS")},
                      {"mountpoint", point}});
    const auto mounts_at = [&point] {
        std::ifstream in("/proc/mounts");
        std::string device, where, rest;
        int count = 0;
        while (in >> device >> where && std::getline(in, rest)) count += where == point;
        return count;
    };
    const std::string artefacts = std::string(ORVO_BINARY_DIR) + "/test-artefacts";
    std::filesystem::create_directories(artefacts);
    Browser b(tmp_.path + "/profile", artefacts + "/chromedriver-dies.log");
    ASSERT_TRUE(b.ready()) << "chromedriver did not start a browser session";
    b.go(server_->url());
    ASSERT_TRUE(b.wait_for("return document.querySelectorAll('tr[data-id]').length === 1;"));
    b.run("window.pageMarker = 5;");
    // Under the sanitizers the crash reporter stands aside: the crash is said by the signal alone.
    const bool reporter = platform::MiniDmpSender::available();
    struct Case {
        int signal;
        std::string says;
    };
    const Case cases[] = {
        {SIGSEGV, reporter ? "Crashed with signal SIGSEGV (Segmentation fault) sent by process " +
                                 std::to_string(::getpid())
                           : "by signal SIG"},  // the sanitizer's report ends it by SIGABRT
        {SIGKILL, "The drive's program was ended by signal SIGKILL (Killed)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signal);
        b.press("button[aria-label='Mount Dav']");
        ASSERT_TRUE(b.ends_on("Dav", "Mounted")) << b.row_text("Dav", "td:nth-child(5)");
        EXPECT_EQ(mounts_at(), 1);  // never one stacked over a dead one
        const pid_t pid = service_pid("Dav");
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, c.signal), 0);
        ASSERT_TRUE(b.ends_on("Dav", "Failed")) << b.row_text("Dav", "td:nth-child(5)");
        EXPECT_TRUE(reaped(pid)) << "the drive's process stays a zombie";
        ASSERT_TRUE(b.wait_for("return (" + Browser::row("Dav", ".status-text") +
                               ")?.textContent.includes('has been unmounted');"))
            << b.row_text("Dav", ".status-text");
        const std::string why = b.row_text("Dav", ".status-text");
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        EXPECT_EQ(why.find("fault address"), std::string::npos) << why;
        EXPECT_NE(why.find("its mount point " + point + " was left unanswered and has been unmounted"),
                  std::string::npos)
            << why;
        EXPECT_EQ(b.text("#message")
                      .rfind("\u201C"
                             "Dav\u201D stopped: ",
                             0),
                  0u)
            << b.text("#message");
        EXPECT_EQ(mounts_at(), 0);
        EXPECT_TRUE(std::filesystem::is_directory(point));  // it answers again
    }
    EXPECT_EQ(b.run("return window.pageMarker;"), 5);
}

}  // namespace
}  // namespace orvo::test
