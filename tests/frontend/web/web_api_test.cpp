// The web UI's JSON API over HTTP on loopback: the drives round trip with the file checked after each step,
// error statuses with JSON errors that leave the file unchanged, the Host and Origin checks, masked
// secrets, the service actions and their failures, concurrent writers, the page and landing routes, and an
// FTP drive's encryption from the page's choice to the backend's settings.
#include "frontend/web_api.h"

#include <signal.h>

#include <fstream>
#include <set>

#include "frontend/cmdline.h"
#include "web_fixture.h"

namespace orvo::test {
namespace {

using nlohmann::json;

// Adds, reads, changes, renames and deletes drives over HTTP, and reads the drives file after each
// write to compare it with the answer.
TEST_F(WebServerTest, DrivesRoundTripKeepsTheFileInStep) {
    start_server();
    auto r = send("GET", "/api/drives");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(body_of(r), json::array());

    const std::string id = add_drive("Work");
    EXPECT_EQ(id.size(), 10u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    json file = drives_json();
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(file[0]["name"], "Work");
    EXPECT_EQ(file[0]["id"], id);
    // serviceStatus is worked out for the answers, as the GET below shows, and must not end up in
    // the file.
    EXPECT_FALSE(file[0].contains("serviceStatus"));

    // Unique names: Work (1), Work (2).
    add_drive("Work");
    add_drive("Work");
    file = drives_json();
    // New drives are appended, so positions in the file follow the order of the additions. Later
    // steps rely on this when they read entry 0.
    ASSERT_EQ(file.size(), 3u);
    EXPECT_EQ(file[1]["name"], "Work (1)");
    EXPECT_EQ(file[2]["name"], "Work (2)");

    r = send("GET", "/api/drives/" + id);
    EXPECT_EQ(r->status, 200);
    // An empty status means that the drive has no service, which is not the same as "stopped".
    EXPECT_EQ(body_of(r)["serviceStatus"], "");

    // A change replaces the entry; the id stays even when the body lacks it.
    r = send_json("PATCH", "/api/drives/" + id,
                  {{"name", "Home"},
                   {"type", "webdav"},
                   {"server", "http://127.0.0.1:2/"},
                   {"mountpoint", mnt("home")},
                   {"extra", 5}});
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(body_of(r)["name"], "Home");
    file = drives_json();
    // Comparing the whole object shows that the new body replaces the old entry instead of being
    // merged into it. The field extra, unknown to the page, is kept with its number type, and the
    // id is put back by the server.
    EXPECT_EQ(file[0], json({{"id", id},
                             {"name", "Home"},
                             {"type", "webdav"},
                             {"server", "http://127.0.0.1:2/"},
                             {"mountpoint", mnt("home")},
                             {"extra", 5}}));
    // Renaming onto another drive's name is a conflict.
    r = send_json("PATCH", "/api/drives/" + id,
                  {{"name", "Work (1)"}, {"type", "webdav"}, {"mountpoint", mnt("home")}});
    // A taken name is handled in two ways: an added drive gets a number behind its name, while a
    // change is refused with 409 and names the field.
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(body_of(r)["field"], "name");

    r = send("DELETE", "/api/drives/" + id, "", "");
    EXPECT_EQ(r->status, 204);
    file = drives_json();
    ASSERT_EQ(file.size(), 2u);
    // The entries behind the deleted one move up, so "Work (1)" is now first.
    EXPECT_EQ(file[0]["name"], "Work (1)");
    EXPECT_EQ(send("GET", "/api/drives/" + id)->status, 404);
}

// Every case must give its status, a JSON error with the right field and an unchanged drives file.
// The file is prepared by hand first, because one of the cases needs an entry that the API would
// not store.
TEST_F(WebServerTest, BadRequestsGetJsonErrorsAndLeaveTheFileAlone) {
    start_server();
    const std::string id = add_drive("Work");
    struct Case {
        std::string method, path, body, type;
        int status;
        // The input field the error must point at. Empty means that the error must not name one.
        std::string field;
    };
    const std::string d = "/api/drives/" + id;
    const std::string a_file = tmp_.path + "/a-file";
    std::ofstream(a_file) << "not a folder";
    // A drive stored without a mount point (the file written by hand): mounting it is refused.
    json stored = drives_json();
    // Added to the parsed list and written back as a whole, so the drive "Work" keeps its entry
    // beside the new one.
    stored.push_back({{"name", "Nowhere"}, {"type", "webdav"}, {"id", "NOWHERE"}});
    std::ofstream(drives_path()) << stored.dump();
    const std::string no_mount_point = "/api/drives/NOWHERE";
    // Entry 0 is "Work". Its folder serves as the taken mount point in the 409 cases below.
    const std::string work_point = stored[0]["mountpoint"];
    // Taken after the file was rewritten by hand, since each case is compared with this text.
    const std::string before = drives_text();
    // Some bodies are wrong in more than one way and so pin the order of the checks. The
    // networkRead case has no mount point either, yet the answer must name networkRead, and the
    // text/plain body gets its 415 before its missing mount point is noticed. The second 409 case
    // writes the taken folder with a slash at the end, so paths cannot be compared as plain text.
    // The last body is 2 << 20 = 2,097,152 spaces and must be refused for its size, not as bad
    // JSON.
    const std::vector<Case> cases = {
        {"POST", "/api/drives", "{\"name\": \"x\",", "application/json", 400, ""},
        {"POST", "/api/drives", "[1,2]", "application/json", 400, ""},
        {"POST", "/api/drives", R"({"type":"webdav"})", "application/json", 400, "name"},
        {"POST", "/api/drives", R"({"name":7,"type":"webdav"})", "application/json", 400, "name"},
        {"POST", "/api/drives", R"({"name":"a/b","type":"webdav"})", "application/json", 400, "name"},
        {"POST", "/api/drives", R"({"name":"tab\there","type":"webdav"})", "application/json", 400, "name"},
        {"POST", "/api/drives", R"({"name":")" + std::string(201, 'n') + R"(","type":"webdav"})",
         "application/json", 400, "name"},
        {"POST", "/api/drives", R"({"name":")" + std::string(111, 'n') + R"(","type":"webdav"})",
         "application/json", 400, "name"},  // its service name would not fit the service manager
        {"POST", "/api/drives", R"({"name":"x"})", "application/json", 400, "type"},
        {"POST", "/api/drives", R"({"name":"x","type":"s3compatible"})", "application/json", 400, "type"},
        {"POST", "/api/drives", R"({"name":"x","type":"smb"})", "application/json", 400, "mountpoint"},
        {"POST", "/api/drives",
         R"({"name":"x","type":"webdav","server":"not a url","mountpoint":")" + mnt("x") + R"("})",
         "application/json", 400, "server"},
        {"POST", "/api/drives",
         R"({"name":"x","type":"webdav","server":"dav.example.com/f","mountpoint":"/m"})", "application/json",
         400, "server"},
        {"PATCH", d,
         R"({"name":"Work","type":"webdav","server":"http:///x","mountpoint":")" + mnt("x") + R"("})",
         "application/json", 400, "server"},
        {"POST", "/api/drives", R"({"name":"x","type":"ftp","server":"ftp .example.com","mountpoint":"/m"})",
         "application/json", 400, "server"},
        // Each type's own rule: no scheme a transfer could take elsewhere, not even with "http://" inside.
        {"POST", "/api/drives",
         R"({"name":"x","type":"s3","server":"gopher://127.0.0.1:6379/_FLUSHALL%0D%0Ahttp://","mountpoint":"/m"})",
         "application/json", 400, "server"},
        {"POST", "/api/drives",
         R"({"name":"x","type":"s3","server":"file:///srv/list.xml?http://","mountpoint":"/m"})",
         "application/json", 400, "server"},
        {"POST", "/api/drives", R"({"name":"x","type":"sftp","server":"http://h","mountpoint":"/m"})",
         "application/json", 400, "server"},
        {"POST", "/api/drives",
         R"({"name":"x","type":"gdrive","server":"dict://h:11211/","mountpoint":"/m"})", "application/json",
         400, "server"},
        {"POST", "/api/drives", R"({"name":"x","type":"webdav","mountpoint":")" + a_file + R"("})",
         "application/json", 400, "mountpoint"},
        {"POST", "/api/drives", R"({"name":"x","type":"webdav","mountpoint":""})", "application/json", 400,
         "mountpoint"},
        {"POST", "/api/drives", R"({"name":"x","type":"webdav"})", "application/json", 400, "mountpoint"},
        {"POST", "/api/drives", R"({"name":"x","type":"webdav","mountpoint":"mnt/x"})", "application/json",
         400, "mountpoint"},  // relative: to wherever the drive's process would start
        {"PATCH", d, R"({"name":"Work","type":"webdav"})", "application/json", 400, "mountpoint"},
        {"PUT", no_mount_point, R"({"action":"mount"})", "application/json", 400, "mountpoint"},
        {"POST", "/api/drives", R"({"name":"x","type":"webdav","networkRead":"yes"})", "application/json",
         400, "networkRead"},
        {"POST", "/api/drives", R"({"name":"x","type":"webdav","networkWrite":true})", "application/json",
         400, "networkWrite"},
        {"POST", "/api/drives", R"({"name":"x","type":"webdav"})", "text/plain", 415, ""},
        {"POST", "/api/drives", "name=x&type=webdav", "application/x-www-form-urlencoded", 415, ""},
        {"PATCH", d, "nope", "application/json", 400, ""},
        {"PATCH", d, R"({"name":"","type":"webdav"})", "application/json", 400, "name"},
        {"PATCH", "/api/drives/NOSUCHID",
         R"({"name":"x","type":"webdav","mountpoint":")" + mnt("x") + R"("})", "application/json", 404, ""},
        {"DELETE", "/api/drives/NOSUCHID", "", "", 404, ""},
        {"GET", "/api/drives/NOSUCHID", "", "", 404, ""},
        {"PUT", "/api/drives/NOSUCHID", R"({"action":"mount"})", "application/json", 404, ""},
        {"PUT", d, R"({"action":"eject"})", "application/json", 400, "action"},
        {"PUT", d, R"("mount")", "application/json", 400, ""},
        {"GET", "/api/nothing", "", "", 404, ""},
        // A mount point another drive has (also written otherwise) is refused at save.
        {"POST", "/api/drives", R"({"name":"x","type":"webdav","mountpoint":")" + work_point + R"("})",
         "application/json", 409, "mountpoint"},
        {"PATCH", no_mount_point,
         R"({"name":"Nowhere","type":"webdav","mountpoint":")" + work_point + R"(/"})", "application/json",
         409, "mountpoint"},
        {"POST", "/api/drives", std::string(2 << 20, ' '), "application/json", 413, ""},
    };
    for (const auto& c : cases) {
        auto r = send(c.method, c.path, c.body, c.type);
        ASSERT_TRUE(r) << c.method << " " << c.path;
        EXPECT_EQ(r->status, c.status)
            << c.method << " " << c.path << " " << c.body.substr(0, 60) << ": " << r->body;
        const json error = body_of(r);
        // contains() comes first because reading a missing key of a constant JSON object is
        // undefined. With && the second half is skipped when the key is absent.
        EXPECT_TRUE(error.contains("error") && !error["error"].get<std::string>().empty()) << r->body;
        // value() gives "" when the answer has no field, which matches the empty entries of the
        // table.
        EXPECT_EQ(error.value("field", ""), c.field) << c.body.substr(0, 60);
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        // Checked after each case rather than once at the end, so a failure names the request that
        // changed the file.
        EXPECT_EQ(drives_text(), before) << c.method << " " << c.path;
    }
    // A drives file that is not a drives list is reported, not overwritten.
    std::ofstream(drives_path()) << "{broken";
    auto r = send_json("POST", "/api/drives", {{"name", "y"}, {"type", "webdav"}, {"mountpoint", mnt("y")}});
    // The request itself is valid, so the status is a server error and not a 400. The message has
    // to name the file, which is the only hint at what needs repair.
    EXPECT_EQ(r->status, 500);
    EXPECT_NE(body_of(r)["error"].get<std::string>().find("favorites.json"), std::string::npos) << r->body;
    EXPECT_EQ(drives_text(), "{broken");
    // Reading must fail as well. An empty list would look as if there were no drives.
    EXPECT_EQ(send("GET", "/api/drives")->status, 500);
}

// Each request carries one header that does not belong to the page, and each must get a 403,
// whatever its method or path. At the end the page's own preflight and the name localhost show
// what is still let in.
TEST_F(WebServerTest, RequestsFromElsewhereAreRefused) {
    start_server();
    add_drive("Work", {{"password", "s3cret"}});
    const std::string before = drives_text();
    // This body has no mount point and would get a 400 by itself, so a 403 shows that the headers
    // are judged before the content.
    const std::string post = json{{"name", "Evil"}, {"type", "webdav"}}.dump();
    struct Case {
        std::string name, method, path;
        httplib::Headers headers;
    };
    // "rebound Host" has the right port under a foreign name, and "other port" has the right
    // address with a wrong port, so name and port must both match. The text "null" counts as a
    // foreign origin and not as a missing one.
    const std::vector<Case> cases = {
        {"foreign Host", "GET", "/api/drives", {{"Host", "evil.example:80"}}},
        {"rebound Host",
         "POST",
         "/api/drives",
         {{"Host", "attacker.test:" + std::to_string(server_->port())}}},
        {"foreign Host on the page", "GET", "/", {{"Host", "evil.example"}}},
        {"foreign Origin read", "GET", "/api/drives", {{"Origin", "http://evil.example"}}},
        {"foreign Origin write", "POST", "/api/drives", {{"Origin", "http://evil.example"}}},
        {"null Origin", "POST", "/api/drives", {{"Origin", "null"}}},
        {"other port", "POST", "/api/drives", {{"Origin", "http://127.0.0.1:1"}}},
        {"cross-site fetch", "POST", "/api/drives", {{"Sec-Fetch-Site", "cross-site"}}},
        {"foreign preflight", "OPTIONS", "/api/drives", {{"Origin", "http://evil.example"}}},
        {"foreign sign-in", "POST", "/oauth/authorize/gdrive", {{"Origin", "http://evil.example"}}},
    };
    for (const auto& c : cases) {
        auto r = send(c.method, c.path, c.method == "GET" ? "" : post, "application/json", c.headers);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, 403) << c.name << ": " << r->body;
        EXPECT_EQ(r->body.find("s3cret"), std::string::npos);
        // get_header_value() gives "" for a missing header, so an answer without the header passes
        // too. Just the wildcard is ruled out.
        EXPECT_NE(r->get_header_value("Access-Control-Allow-Origin"), "*") << c.name;
        EXPECT_FALSE(body_of(r).value("error", "").empty()) << c.name;
    }
    EXPECT_EQ(drives_text(), before);

    // The UI's own preflight is answered for its origin only, never for everyone.
    auto r = send("OPTIONS", "/api/drives/ANY", "", "");
    EXPECT_EQ(r->status, 204);
    // The answer must repeat the exact origin of the page, since a browser compares the two as
    // text.
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), origin());
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Methods"), "GET,POST,PATCH,DELETE,PUT");
    // localhost names the server as well.
    r = send("GET", "/api/drives", "", "",
             {{"Host", "localhost:" + std::to_string(server_->port())},
              {"Origin", "http://localhost:" + std::to_string(server_->port())}});
    EXPECT_EQ(r->status, 200);
}

// Reads the kernel's own table of sockets instead of trying to connect, so a listener on another
// address would show up even if nothing could reach it from here.
TEST_F(WebServerTest, ListensOnLoopbackOnly) {
    start_server();
    // /proc/net/tcp lists listening sockets (state 0A) as hex address:port; loopback is 0100007F.
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    // A colon, four digits and the closing null take 6 of the 8 bytes, and port 65535 is FFFF, so
    // the text fits. Port 8080, for example, becomes ":1F90", in upper case as the kernel writes
    // it.
    char port_hex[8];
    std::snprintf(port_hex, sizeof port_hex, ":%04X", server_->port());
    int listening = 0;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        // The first four columns are enough. The table's heading line is read in the same way and
        // drops out because its fourth word is not "0A".
        fields >> slot >> local >> remote >> state;
        // The colon is part of the text searched for, so only a whole port number can match and
        // not the end of the address.
        if (state != "0A" || !local.ends_with(port_hex)) continue;
        ++listening;
        EXPECT_EQ(local.substr(0, 8), "0100007F") << line;
    }
    // Without this count the test would also pass if no line had matched and no address had been
    // checked.
    EXPECT_EQ(listening, 1);
    // No second server can listen on the same port beside it.
    WebServerOptions again;
    again.port = server_->port();
    again.services = services_.get();
    WebServer second(again);
    // On Linux two sockets can share a port when both ask for SO_REUSEPORT. The second bind has to
    // fail, or requests could be spread over two servers.
    EXPECT_FALSE(second.bind());
}

// The drive is read with the mask, sent back with another change and read from the file again,
// which is the path of an edit in the page.
TEST_F(WebServerTest, SecretsAreMaskedAndKeptWhenTheMaskComesBack) {
    start_server();
    const std::string id = add_drive("Work", {{"password", "s3cret"}, {"username", "me"}});
    // The list and the single drive are separate routes, and both have to mask.
    for (const std::string& path : std::vector<std::string>{"/api/drives", "/api/drives/" + id}) {
        auto r = send("GET", path);
        EXPECT_EQ(r->body.find("s3cret"), std::string::npos) << path;
        // The mask must be present too. Leaving the field out would hide the secret, but the page
        // could not tell that one is stored.
        EXPECT_NE(r->body.find(kSecretMask), std::string::npos) << path;
    }
    EXPECT_EQ(drives_json()[0]["password"], "s3cret");

    // This is the answer as it came, with the mask for the password and with serviceStatus, so the
    // PATCH sends both back.
    json drive = body_of(send("GET", "/api/drives/" + id));
    drive["remotePath"] = "/elsewhere";
    auto r = send_json("PATCH", "/api/drives/" + id, drive);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body.find("s3cret"), std::string::npos);
    EXPECT_EQ(drives_json()[0]["password"], "s3cret");
    EXPECT_EQ(drives_json()[0]["remotePath"], "/elsewhere");
    // serviceStatus was part of the body just sent, so it has to be dropped before the entry is
    // stored.
    EXPECT_FALSE(drives_json()[0].contains("serviceStatus"));

    // Another server gets the secret only when it is typed again.
    drive["server"] = "http://127.0.0.1:9/";
    // A new password in place of the mask lets the change of server through. With the mask still
    // there it would be refused.
    drive["password"] = "n3w";
    send_json("PATCH", "/api/drives/" + id, drive);
    EXPECT_EQ(drives_json()[0]["password"], "n3w");
    EXPECT_EQ(drives_json()[0]["server"], "http://127.0.0.1:9/");
}

// Follows one drive from no service to running, back to none, and through a DELETE while it runs,
// with the manager's list as a second witness beside the API.
TEST_F(WebServerTest, MountUnmountAndTheServiceStatus) {
    start_server();
    const std::string id = add_drive("Work");
    EXPECT_EQ(wait_status(id, ""), "");

    auto r = send_json("PUT", "/api/drives/" + id, {{"action", "mount"}});
    ASSERT_EQ(r->status, 200) << r->body;
    // The mount answers before the drive is necessarily running, so the status has to be waited
    // for.
    EXPECT_EQ(wait_status(id, "running"), "running");
    // The list route reports the same status as the route of the single drive.
    EXPECT_EQ(body_of(send("GET", "/api/drives"))[0]["serviceStatus"], "running");
    // Mounting again leaves the running service alone.
    EXPECT_EQ(send_json("PUT", "/api/drives/" + id, {{"action", "mount"}})->status, 200);
    // A mounted drive cannot be renamed: its service carries the name.
    r = send_json("PATCH", "/api/drives/" + id,
                  {{"name", "Other"}, {"type", "webdav"}, {"mountpoint", mnt("o")}});
    EXPECT_EQ(r->status, 409);
    // The refusal must come before anything is written, so the file still has the old name.
    EXPECT_EQ(drives_json()[0]["name"], "Work");

    r = send_json("PUT", "/api/drives/" + id, {{"action", "unmount"}});
    ASSERT_EQ(r->status, 200) << r->body;
    // No waiting is needed here: when the unmount answers, the service is already stopped and
    // removed.
    EXPECT_EQ(body_of(r)["serviceStatus"], "");
    EXPECT_TRUE(manager_->list().empty());
    // Unmounting a drive without a service is fine.
    EXPECT_EQ(send_json("PUT", "/api/drives/" + id, {{"action", "unmount"}})->status, 200);

    // DELETE of a mounted drive stops and removes its service first.
    send_json("PUT", "/api/drives/" + id, {{"action", "mount"}});
    // Wait until the service runs, so that the DELETE really has something to stop.
    EXPECT_EQ(wait_status(id, "running"), "running");
    EXPECT_EQ(send("DELETE", "/api/drives/" + id, "", "")->status, 204);
    EXPECT_TRUE(manager_->list().empty());
    EXPECT_EQ(drives_json(), json::array());
}

// A drive's state follows what the drive says: starting with its last status line until it runs, failed with
// the first failure it reported (or the fact that it ended without one), stopped when it ended cleanly.
TEST_F(WebServerTest, DriveStatesFollowWhatTheDriveSays) {
    // One script plays all the drives. It picks its branch by the service name, which contains the
    // drive's name, and a name without a branch, such as "Good", falls through to the last line,
    // where it creates the ready file and stays alive. exec puts sleep in the place of the shell,
    // so a signal sent to the process reaches sleep directly.
    write_script(
        program_,
        "case \"$ORVO_SERVICE_NAME\" in\n"
        "*Refused*) echo CORVIMOUNT_STATUS:Signing in; echo CORVIMOUNT_CONNECT_FAILURE:Invalid credentials\n"
        "  echo 'CORVIMOUNT_CONNECT_FAILURE:The drive could not be set up'; echo 'orvo: set-up failed'\n"
        "  echo '1 1066 1' >> \"$ORVO_SCM_STATUS_FILE\"; exit 1;;\n"
        "*Slow*) echo 'CORVIMOUNT_STATUS:Cannot list /: still trying'; exec sleep 60;;\n"
        "*Clean*) echo '1 0 0' >> \"$ORVO_SCM_STATUS_FILE\"; exit 0;;\n"
        "*Killed*) exit 3;;\n"
        "esac\n"
        ": > \"$ORVO_SERVICE_READY_FILE\"; exec sleep 60\n");
    start_server();
    struct Case {
        std::string drive, status, text;
    };
    // "Refused" prints two failures and must show the first. "Killed" exits with 3 and reports
    // neither a failure nor a status, so it gets the general text. "Clean" also ends early, but it
    // writes a status line first and therefore counts as stopped.
    const std::vector<Case> cases = {
        {"Refused", "failed", "Invalid credentials"},
        {"Slow", "starting", "Cannot list /: still trying"},
        {"Clean", "stopped", ""},
        {"Killed", "failed", "the drive's program ended without saying why"},
        {"Good", "running", ""},
    };
    for (const auto& c : cases) {
        const std::string id = add_drive(c.drive);
        // Even the drives that fail later get a 200 here: the answer says that the service was
        // started, not that the drive works.
        ASSERT_EQ(send_json("PUT", "/api/drives/" + id, {{"action", "mount"}})->status, 200);
        EXPECT_EQ(wait_status(id, c.status), c.status) << c.drive;
        json drive = json::object();
        // Up to 250 tries with 20 ms between them, about 5 seconds, since the text may arrive
        // later than the status does.
        for (int i = 0; i < 250 && drive.value("statusText", "").find(c.text) == std::string::npos; ++i) {
            drive = body_of(send("GET", "/api/drives/" + id));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A result of 0 means that the text begins with the expected words, without the
        // CORVIMOUNT_ prefix that the script prints before them.
        EXPECT_EQ(drive.value("statusText", "").find(c.text), 0u) << c.drive << ": " << drive.dump();
        EXPECT_EQ(drive.contains("statusText"), !c.text.empty()) << c.drive;
    }
    // The page's type list is the program's: what it mounts, sign-in only where the page can sign in.
    const json types = body_of(send("GET", "/api/types"));
    // A map keeps two facts apart: whether a type is listed, from count(), and whether it can sign
    // in, from the value.
    std::map<std::string, bool> sign_in;
    for (const auto& t : types) sign_in[t["type"]] = t["signIn"];
    for (const char* type :
         {"webdav", "sftp", "ftp", "s3", "onedrive", "sharepoint", "cloudfiles", "hubic", "smb"})
        EXPECT_EQ(sign_in.count(type), 1u) << type;
    EXPECT_EQ(sign_in.count("s3compatible"), 0u);
    // operator[] gives false for a type that is not in the map, so for smb and webdav the count()
    // checks above must come first.
    EXPECT_FALSE(sign_in["smb"]);
    EXPECT_TRUE(sign_in["box"]);
    EXPECT_FALSE(sign_in["dropbox"]);
    EXPECT_FALSE(sign_in["webdav"]);
}

// Two kinds of failure: a program that cannot be started and a process that will not stop. In both
// cases the answer has to be a 500 with a reason.
TEST_F(WebServerTest, ServiceFailuresAreReported) {
    // The services object is swapped before the server starts, so the server works with the
    // missing program from its first request.
    services_ = std::make_unique<DriveServices>(*manager_, tmp_.path + "/missing-program",
                                                std::chrono::milliseconds(300));
    start_server();
    const std::string id = add_drive("Work");
    auto r = send_json("PUT", "/api/drives/" + id, {{"action", "mount"}});
    EXPECT_EQ(r->status, 500);
    // The message has to name the drive, so a user with several drives knows which one failed.
    EXPECT_NE(body_of(r)["error"].get<std::string>().find("Work"), std::string::npos) << r->body;
    EXPECT_TRUE(manager_->list().empty());  // no half-made service left behind

    // A drive whose process ignores the stop request is not dropped: the answer says why.
    const std::string stubborn = tmp_.path + "/stubborn";
    const std::string pid_file = tmp_.path + "/stubborn.pid";
    // The script writes its own process id for the clean-up below, then ignores SIGTERM and
    // creates the ready file, so the drive counts as running. Ignored signals are inherited, so
    // the short sleeps in the loop do not react to SIGTERM either.
    write_script(stubborn,
                 "echo $$ > " + pid_file +
                     "\ntrap '' TERM\n: > \"$ORVO_SERVICE_READY_FILE\"\nwhile :; do sleep 0.05; done\n");
    services_ = std::make_unique<DriveServices>(*manager_, stubborn, std::chrono::milliseconds(300));
    stop_server();
    // The drive added before the restart is still in the drives file, so its id remains valid.
    start_server();
    ASSERT_EQ(send_json("PUT", "/api/drives/" + id, {{"action", "mount"}})->status, 200);
    EXPECT_EQ(wait_status(id, "running"), "running");
    r = send("DELETE", "/api/drives/" + id, "", "");
    EXPECT_EQ(r->status, 500);
    EXPECT_NE(body_of(r)["error"].get<std::string>().find("did not stop"), std::string::npos) << r->body;
    // The entry must stay as long as the process lives. Otherwise a running drive would be left
    // that the page no longer shows.
    EXPECT_EQ(drives_json().size(), 1u);
    // Clean up the stubborn process (and its sleep) by its own id.
    const int pid = std::stoi(read_file(pid_file));
    // The minus sign in the next call addresses a whole process group, and kill(-1) would signal
    // every process this user may signal. The id must therefore be greater than 1 before it is
    // used.
    ASSERT_GT(pid, 1);
    ::kill(-pid, SIGKILL);
    // Asked after the kill, because before it the process would have ignored the request once
    // more.
    manager_->stop(DriveServices::service_name("Work"), std::chrono::milliseconds(3000));
}

// A mounted drive refuses to be renamed, but a service that is not running can be moved to the new
// name. This test covers that second case.
TEST_F(WebServerTest, RenameMovesAStoppedService) {
    start_server();
    const std::string id = add_drive("Work");
    // Created directly in the manager and never started, which gives the drive a stopped service
    // without a mount and an unmount. A return value of 0 means success.
    ASSERT_EQ(manager_->create({DriveServices::service_name("Work"), program_, {}}), 0u);
    auto r = send_json("PATCH", "/api/drives/" + id,
                       {{"name", "Home"}, {"type", "webdav"}, {"mountpoint", mnt("h")}});
    ASSERT_EQ(r->status, 200) << r->body;
    // The list must hold exactly this one name, so the service under the old name is gone and not
    // merely joined by a new one.
    EXPECT_EQ(manager_->list(), std::vector<std::string>{DriveServices::service_name("Home")});
    // The status is "stopped" and not "running", so the move did not start the service.
    EXPECT_EQ(body_of(r)["serviceStatus"], "stopped");
}

// 8 threads add 5 drives each at the same time. Every addition reads, extends and rewrites the
// same file, so two overlapping ones could lose a drive if the server did not take them one after
// another.
TEST_F(WebServerTest, ConcurrentAdditionsAreAllKept) {
    start_server();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([this, t] {
            // Each thread has its own client and sets the token itself, because these requests do
            // not go through send().
            httplib::Client c("127.0.0.1", server_->port());
            c.set_bearer_token_auth(server_->token().c_str());
            for (int i = 0; i < 5; ++i) {
                // Thread and round are both part of the name and the folder, "D3-4" for example,
                // so no addition gets a number behind its name or a 409 for a taken mount point.
                const json drive = {{"name", "D" + std::to_string(t) + "-" + std::to_string(i)},
                                    {"type", "webdav"},
                                    {"mountpoint", mnt("d" + std::to_string(t) + "-" + std::to_string(i))}};
                auto r = c.Post("/api/drives", {{"Origin", origin()}}, drive.dump(), "application/json");
                // r is tested before its status is read, because a failed connection leaves it
                // empty.
                EXPECT_TRUE(r && r->status == 201);
            }
        });
    // All writers must have finished before the file is read.
    for (auto& t : threads) t.join();
    const json file = drives_json();
    // 8 × 5 = 40. A smaller number would mean that one writer had overwritten the entry of
    // another.
    ASSERT_EQ(file.size(), 40u);
    std::set<std::string> ids;
    for (const auto& d : file) ids.insert(d["id"].get<std::string>());
    // A set drops duplicates, so 40 ids here mean that no two drives were given the same one.
    EXPECT_EQ(ids.size(), 40u);
}

TEST_F(WebServerTest, PageSettingsAndLanding) {
    start_server();
    // Both paths must deliver the same page, so the page also opens when it is loaded by the
    // address /drives.
    for (const char* path : {"/", "/drives"}) {
        auto r = send("GET", path, "", "");
        ASSERT_EQ(r->status, 200);
        EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
        EXPECT_NE(r->body.find("<title>Corvimount</title>"), std::string::npos);
    }
    auto r = send("GET", "/oauth?code=abc", "", "");
    // The landing page answers with this fixed sentence, and the code in the query does not appear
    // in it.
    EXPECT_EQ(r->body, "All set, please return to Corvimount.");
    r = send("GET", "/api/settings", "", "");
    const json settings = body_of(r);
    EXPECT_EQ(settings["version"], "2021.7.2");
    EXPECT_TRUE(settings["hostname"].is_string());
    // Looked for in the raw body, since the indent is lost once the JSON is parsed.
    EXPECT_NE(r->body.find("\n  \""), std::string::npos);  // two-space indent
}

// The page offers FTPS for an FTP drive, and the choice made there reaches the drive's entry and, from it,
// the settings the FTP backend is set up with.
TEST_F(WebServerTest, AnFtpDrivesEncryptionReachesItsEntry) {
    start_server();
    const std::string page = send("GET", "/", "", "")->body;
    // The search text covers the start of the tag exactly, so a changed order of the attributes in
    // the page would make it fail too.
    const size_t select = page.find("<select id=\"f-authentication\" name=\"authentication\"");
    ASSERT_NE(select, std::string::npos);
    // Cut at the closing tag, so the same values elsewhere in the page cannot satisfy the checks.
    // The assertion above has to come first, because substr() throws when it starts at npos.
    const std::string choices = page.substr(select, page.find("</select>", select) - select);
    for (const char* value : {"value=\"\"", "value=\"ENC_REQ\"", "value=\"ENC_WANT\""})
        EXPECT_NE(choices.find(value), std::string::npos) << value;

    const std::string id = add_drive(
        "Files",
        {{"type", "ftp"}, {"server", "127.0.0.1:21"}, {"username", "u"}, {"authentication", "ENC_REQ"}});
    // The drive was added with ENC_REQ, so the first round checks what the addition stored, and
    // the other two each change the entry first.
    for (const char* choice : {"ENC_REQ", "ENC_WANT", ""}) {
        // choice is a pointer, and comparing it directly with the literal would compare addresses,
        // hence the std::string.
        if (std::string(choice) != "ENC_REQ") {
            // Starts from the entry in the file and changes one field, so the PATCH, which
            // replaces the whole entry, keeps the rest.
            json entry = drives_json()[0];
            entry["authentication"] = choice;
            ASSERT_EQ(send_json("PATCH", "/api/drives/" + id, entry)->status, 200) << choice;
        }
        const json entry = drives_json()[0];
        EXPECT_EQ(entry["authentication"], choice);
        const DriveMount m = drive_settings_from_entry(entry.dump(), drives_path(), false);
        // at() throws when the key is missing, so the empty choice must arrive as a setting with
        // an empty value and not be dropped on the way.
        EXPECT_EQ(m.settings.at("authentication"), choice);
    }
}

}  // namespace
}  // namespace orvo::test
