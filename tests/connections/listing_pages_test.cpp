// Folder listings handed over a page at a time (Connection::listdir_pages) by the backends that page their
// listings as JSON: each family lists a folder of five files two to a page. The sink gets the pages as they
// are read: a file the service gains while the first page is being stored still shows, because the later
// pages are asked for only then. A later page that fails fails the listing, and a sink that says stop ends
// it (CANCELLED) without asking for more pages. The bound on a listing's entries counts every page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/nativity.h"
#include "connections/b2/fake_b2.h"
#include "connections/box/fake_box.h"
#include "connections/clouddrive/fake_clouddrive.h"
#include "connections/conformance_suite.h"
#include "connections/dropbox/fake_dropbox.h"
#include "connections/formats/listing_bounds.h"
#include "connections/gcloud/fake_gcs.h"
#include "connections/object_store_test_support.h"
#include "connections/onedrive/fake_onedrive.h"
#include "connections/onedrive/onedrive_test_support.h"

namespace orvo::test {
namespace {

constexpr int kFiles = 5;  // listed two to a page: three pages

// A folder of kFiles files ("f0".."f4") on one backend, listed two entries to a page.
struct PagedFolder {
    std::shared_ptr<void> service;  // the fake, kept alive with the connection
    std::unique_ptr<Connection> conn;
    std::string path, id;
    std::vector<std::string> extras;              // what the listing shows besides the files
    std::function<void(const std::string&)> add;  // a new file in the folder, as the service gains it
    std::function<size_t()> requests;             // listing requests so far (null: not counted)
    std::function<void()> fail_second_page;       // the next listing's second page fails (null: cannot)
    std::function<void()> cleanup;
};

struct Family {
    const char* name;
    std::function<PagedFolder()> make;
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

const ServersEnv& pages_env() {
    static ServersEnv e;
    return e;
}

std::string paged_file_name(int i) { return "f" + std::to_string(i); }

PagedFolder box_folder() {
    auto fake = std::make_shared<FakeBox>(pages_env());
    fake->start();
    fake->page_size = 2;
    for (int i = 0; i < kFiles; ++i) fake->add("0", paged_file_name(i), false, "x");
    PagedFolder f;
    f.conn = fake_box_drive(*fake);
    f.path = "";  // the root: its virtual folder (shown while a UI is served) comes with the last page
    f.extras = {".corvimount"};
    f.cleanup = [served = ui_disabled.exchange(0)] { ui_disabled = served; };
    f.add = [fake = fake.get()](const std::string& name) { fake->add("0", name, false, "x"); };
    f.requests = [fake = fake.get()] { return fake->log.count("/items"); };
    f.fail_second_page = [fake = fake.get()] {
        fake->failures.add({.path_part = "/items", .status = 404, .skip = 1});
    };
    f.service = fake;
    return f;
}

PagedFolder dropbox_folder() {
    auto fake = std::make_shared<FakeDropbox>(pages_env());
    fake->start();
    fake->page_size = 2;
    fake->add("/big", true);
    for (int i = 0; i < kFiles; ++i) fake->add("/big/" + paged_file_name(i), false, "x");
    PagedFolder f;
    f.conn = fake_dropbox_drive(*fake);
    f.path = "/big";
    f.add = [fake = fake.get()](const std::string& name) { fake->add("/big/" + name, false, "x"); };
    f.requests = [fake = fake.get()] { return fake->log.count("/list_folder"); };
    f.fail_second_page = [fake = fake.get()] {
        fake->failures.add({.path_part = "/list_folder/continue", .status = 404});
    };
    f.service = fake;
    return f;
}

PagedFolder clouddrive_folder() {
    auto fake = std::make_shared<FakeCloudDrive>(pages_env());
    fake->start();
    fake->page_size = 2;
    const std::string folder = fake->add_folder("big");
    for (int i = 0; i < kFiles; ++i) fake->add_file(paged_file_name(i), folder, "x");
    PagedFolder f;
    f.conn = fake_clouddrive_drive(*fake);
    f.path = "/big";
    f.id = folder;
    f.add = [fake = fake.get(), folder](const std::string& name) { fake->add_file(name, folder, "x"); };
    f.requests = [fake = fake.get()] { return fake->log.count("/children"); };
    f.fail_second_page = [fake = fake.get()] {
        fake->failures.add({.path_part = "/children", .status = 404, .skip = 1});
    };
    f.service = fake;
    return f;
}

PagedFolder onedrive_folder() {
    auto fake = std::make_shared<FakeOneDrive>(pages_env());
    fake->page_size = 2;
    for (int i = 0; i < kFiles; ++i) fake->add(fake->personal_drive, "", paged_file_name(i), false, "x");
    fake->start(pages_env().ca);
    PagedFolder f;
    f.conn = onedrive_connection(OneDriveKind::personal);
    f.path = "";  // the root: "Shared with Me" comes with the last page
    f.id = "root";
    f.extras = {"Shared with Me"};
    f.add = [fake = fake.get()](const std::string& name) {
        fake->add(fake->personal_drive, "", name, false, "x");
    };
    f.requests = [fake = fake.get()] { return fake->requests("GET", "/children").size(); };
    f.fail_second_page = [fake = fake.get()] {
        fake->fail({.method = "GET", .path_part = "/children", .status = 404, .skip = 1});
    };
    f.service = fake;
    return f;
}

PagedFolder b2_folder() {
    auto fake = std::make_shared<FakeB2>(pages_env());
    fake->add_bucket("photos");
    for (int i = 0; i < kFiles; ++i) fake->put("photos", "big/" + paged_file_name(i), "x");
    fake->start();
    PagedFolder f;
    auto conn = fake_b2_drive(*fake, "/photos");
    conn->list_page_size = 2;
    f.conn = std::move(conn);
    f.path = "/big";
    f.add = [fake = fake.get()](const std::string& name) { fake->put("photos", "big/" + name, "x"); };
    f.requests = [fake = fake.get()] { return fake->log.count("b2_list_file_names"); };
    f.fail_second_page = [fake = fake.get()] {
        fake->failures.add({.path_part = "b2_list_file_names", .status = 404, .skip = 1});
    };
    f.service = fake;
    return f;
}

PagedFolder gcs_folder() {
    auto fake = std::make_shared<FakeGcs>(pages_env());
    fake->add_bucket("proj", "photos");
    for (int i = 0; i < kFiles; ++i) fake->put("photos", "big/" + paged_file_name(i), "x");
    fake->start();
    fake->page_size = 2;
    PagedFolder f;
    f.conn = fake_gcloud_drive(*fake, "proj");
    f.path = "/photos/big";
    f.add = [fake = fake.get()](const std::string& name) { fake->put("photos", "big/" + name, "x"); };
    f.requests = [fake = fake.get()] { return fake->log.count("/photos/o"); };
    f.fail_second_page = [fake = fake.get()] {
        fake->failures.add({.path_part = "/photos/o", .status = 404, .skip = 1});
    };
    f.service = fake;
    return f;
}

// The loopback Swift (its own API): no requests counted, no failures planned (swift_connection_test.cpp
// fails a later page of a fake Swift).
PagedFolder swift_folder() {
    const std::string root = "pages-" + std::to_string(getpid());
    swift_drop(root);
    auto conn = swift_drive(root);
    PagedFolder f;
    if (!conn) return f;
    for (int i = 0; i < kFiles; ++i) EXPECT_TRUE(put_file(*conn, "/" + paged_file_name(i), "x").ok());
    conn->page_limit = 2;
    f.path = "";
    f.add = [c = conn.get()](const std::string& name) { EXPECT_TRUE(put_file(*c, "/" + name, "x").ok()); };
    f.cleanup = [root] { swift_drop(root); };
    f.conn = std::move(conn);
    return f;
}

class ListingPages : public testing::TestWithParam<Family> {
  protected:
    void SetUp() override {
        if (std::string(GetParam().name) == "swift") {
            ASSERT_TRUE(swift_unavailable().empty()) << swift_unavailable();
        } else {
            ORVO_REQUIRE_SERVERS(pages_env());
        }
        folder_ = GetParam().make();
        ASSERT_TRUE(folder_.conn) << "no connection";
    }
    void TearDown() override {
        if (folder_.cleanup) folder_.cleanup();
        folder_.conn.reset();
        folder_.service.reset();
        set_http_test_routing({});
    }

    // Lists the folder a page at a time; the entries the sink got.
    size_t list_counting(ConnectionResult& r) {
        size_t handed = 0;
        r = folder_.conn->listdir_pages(folder_.path, folder_.id, [&](std::vector<RepoObject>& page) {
            handed += page.size();
            return true;
        });
        return handed;
    }

    PagedFolder folder_;
};

TEST_P(ListingPages, PagesReachTheSinkAsTheyAreRead) {
    std::vector<size_t> sizes;
    std::vector<size_t> asked;  // listing requests made when each page came
    std::set<std::string> names;
    ConnectionResult r =
        folder_.conn->listdir_pages(folder_.path, folder_.id, [&](std::vector<RepoObject>& page) {
            if (sizes.empty()) folder_.add("zz-late");  // the service gains a file while page one is stored
            sizes.push_back(page.size());
            if (folder_.requests) {
                asked.push_back(folder_.requests());
            }
            for (const auto& e : page) names.insert(e.name);
            return true;
        });
    ASSERT_TRUE(r.ok()) << r.describe();
    std::set<std::string> expected(folder_.extras.begin(), folder_.extras.end());
    for (int i = 0; i < kFiles; ++i) expected.insert(paged_file_name(i));
    expected.insert("zz-late");
    EXPECT_EQ(names, expected) << "the pages after the first are asked for once it was handed over";
    ASSERT_GE(sizes.size(), 3u);
    for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_LE(sizes[i], 2u) << "page " << i;
    if (folder_.requests) {
        EXPECT_EQ(asked.front(), 1u) << "the first page is handed over before the next is asked for";
        EXPECT_EQ(asked.back(), folder_.requests());
        EXPECT_LT(asked.front(), asked.back());
    }
}

TEST_P(ListingPages, ALaterPageThatFailsFailsTheListing) {
    if (!folder_.fail_second_page)
        GTEST_SKIP() << "no failure can be planned on the real server; the fake Swift of "
                        "swift_connection_test.cpp fails a later page";
    folder_.fail_second_page();
    ConnectionResult r;
    const size_t handed = list_counting(r);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(handed, 2u) << "the first page came as it was read, then the second failed";
}

TEST_P(ListingPages, ASinkThatSaysStopEndsTheListing) {
    int calls = 0;
    const size_t before = folder_.requests ? folder_.requests() : 0;
    ConnectionResult r = folder_.conn->listdir_pages(folder_.path, folder_.id, [&](std::vector<RepoObject>&) {
        ++calls;
        return false;
    });
    EXPECT_EQ(r.code, ConnectionResult::CANCELLED) << r.describe();
    EXPECT_EQ(calls, 1);
    if (folder_.requests) {
        EXPECT_EQ(folder_.requests() - before, 1u) << "no page is asked for after the stop";
    }
}

TEST_P(ListingPages, TheEntryBoundHoldsAcrossPages) {
    ListingLimits limits;
    limits.entries = 3;  // the second page passes it
    ListingScope scope(folder_.path, limits);
    ConnectionResult r;
    const size_t handed = list_counting(r);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.message.find("more than 3 entries"), std::string::npos) << r.describe();
    EXPECT_EQ(handed, 2u) << "the first page came before the bound was passed";
}

// A listing stopped by its bound of pages or of time fails whole, on every backend: the pages read so far
// are not the folder.
TEST_P(ListingPages, AListingStoppedByItsBoundFails) {
    struct Bound {
        const char* name;
        ListingLimits limits;
        const char* why;
    };
    ListingLimits pages;
    pages.pages = 2;  // the third page passes it
    ListingLimits time;
    time.time = std::chrono::milliseconds(0);  // up before the first request
    for (const Bound& bound :
         {Bound{"pages", pages, "more than 2 pages"}, Bound{"time", time, "took longer"}}) {
        ListingScope scope(folder_.path, bound.limits);
        ConnectionResult r;
        const size_t handed = list_counting(r);
        EXPECT_FALSE(r.ok()) << bound.name << ": " << handed << " entries handed";
        EXPECT_TRUE(scope.passed()) << bound.name;
        EXPECT_NE(scope.why().find(bound.why), std::string::npos) << bound.name << ": " << scope.why();
    }
}

INSTANTIATE_TEST_SUITE_P(JsonBackends, ListingPages,
                         testing::Values(Family{"box", box_folder}, Family{"dropbox", dropbox_folder},
                                         Family{"clouddrive", clouddrive_folder},
                                         Family{"onedrive", onedrive_folder}, Family{"b2", b2_folder},
                                         Family{"gcs", gcs_folder}, Family{"swift", swift_folder}),
                         [](const testing::TestParamInfo<Family>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace orvo::test
