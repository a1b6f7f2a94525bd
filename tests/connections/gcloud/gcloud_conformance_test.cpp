// The conformance suite against the fake Cloud Storage (no Google server runs here). A "gcloud" drive's
// root is always the project's bucket list, so each test's root folder is a folder of its own in one bucket,
// reached through a thin adapter that puts that folder's path in front of every path the suite hands in.
#include "connections/conformance_suite.h"
#include "connections/gcloud/fake_gcs.h"

namespace orvo::test {
namespace {

constexpr const char* kConformanceProject = "conformance-project";
constexpr const char* kConformanceBucket = "conformance";

FakeGcs& gcloud_fake() {
    static FakeGcs* fake = [] {
        auto* f = new FakeGcs(ServersEnv{});
        f->add_bucket(kConformanceProject, kConformanceBucket);
        f->start();
        return f;
    }();
    return *fake;
}

// A GCloudConnection seen from below one folder: "/x" is prefix + "/x".
class FolderOfGCloud : public Connection {
  public:
    FolderOfGCloud(std::unique_ptr<GCloudConnection> inner, std::string prefix)
        : inner_(std::move(inner)), prefix_(std::move(prefix)) {
        preserves_mtime = inner_->preserves_mtime.load();  // what the service keeps is the inner backend's
        set_features(inner_->features());                  // the service's rules are the inner backend's
    }
    void ensure_authorization() override { inner_->ensure_authorization(); }
    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& out) override {
        return inner_->listdir(at(path), id, out);
    }
    ConnectionResult download(std::string path, std::string id, char* buf, uint64_t offset, uint64_t length,
                              uint64_t filesize, int32_t* delivered) override {
        return inner_->download(at(path), id, buf, offset, length, filesize, delivered);
    }
    void close(std::string path) override { inner_->close(at(path)); }
    ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override {
        return inner_->mkdir(name, at(parent), mtime);
    }
    ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                            std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) override {
        return inner_->upload(at(path), id, parent_id, fd, cancel);
    }
    ConnectionResult rename(std::string from, std::string id, std::string from_parent_id, std::string to,
                            std::string to_parent_id, bool isdir) override {
        return inner_->rename(at(from), id, from_parent_id, at(to), to_parent_id, isdir);
    }
    ConnectionResult remove(std::string path, std::string id, bool isdir) override {
        return inner_->remove(at(path), id, isdir);
    }
    ConnectionResult upload_replacing(const std::string& path, const RepoObject& base,
                                      const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                      std::atomic<bool>* cancel) override {
        return inner_->upload_replacing(at(path), base, parent_id, fd, cancel);
    }
    ConnectionResult remove_unchanged(const std::string& path, const RepoObject& base) override {
        return inner_->remove_unchanged(at(path), base);
    }
    std::pair<int64_t, int64_t> quota() override { return inner_->quota(); }
    std::string root_id() override { return inner_->root_id(); }

  private:
    std::string at(const std::string& path) const {
        return path.empty() || path == "/" ? prefix_ : prefix_ + path;
    }
    std::unique_ptr<GCloudConnection> inner_;
    std::string prefix_;
};

std::vector<BackendFixture> gcloud_fixtures() {
    BackendFixture f;
    f.name = "gcloud-fake";
    f.unavailable = [] {
        const ServersEnv env;
        return env.cert.empty() || env.ca.empty()
                   ? std::string(
                         "the test certificate is missing: run scripts/test.sh, or start "
                         "tests/servers/apache.start.sh and export the variables of servers.env")
                   : std::string();
    };
    f.make = [](const std::string& root) -> std::unique_ptr<Connection> {
        FakeGcs& fake = gcloud_fake();
        fake.put(kConformanceBucket, root + "/", "");
        return std::make_unique<FolderOfGCloud>(fake_gcloud_drive(fake, kConformanceProject),
                                                std::string("/") + kConformanceBucket + "/" + root);
    };
    f.drop = [](const std::string& root) { gcloud_fake().drop_prefix(kConformanceBucket, root + "/"); };
    f.classified_errors = true;
    f.has_quota = false;
    register_fixture_name(f.name);
    return {f};
}

INSTANTIATE_TEST_SUITE_P(GCloud, Conformance, testing::ValuesIn(gcloud_fixtures()), fixture_name);

}  // namespace
}  // namespace orvo::test
