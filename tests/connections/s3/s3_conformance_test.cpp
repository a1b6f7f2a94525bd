// The conformance suite against the S3 API of the loopback OpenStack Swift (s3api), signed with AWS
// signature version 2 (a plain endpoint) and version 4 (an endpoint of a version-4 service, routed to it).
#include "connections/object_store_test_support.h"

namespace orvo::test {
namespace {

BackendFixture s3_fixture(int signature) {
    BackendFixture f;
    f.name = "swift-s3-v" + std::to_string(signature);
    f.unavailable = [] { return swift_unavailable(); };
    f.make = [signature](const std::string& root) -> std::unique_ptr<Connection> {
        return s3_drive(signature, root);
    };
    f.drop = [signature](const std::string& root) { s3_drop(signature, root); };
    f.classified_errors = false;
    f.has_quota = false;
    return f;
}

std::vector<BackendFixture> s3_fixtures() {
    std::vector<BackendFixture> out = {s3_fixture(2), s3_fixture(4)};
    for (const auto& f : out) register_fixture_name(f.name);
    return out;
}

INSTANTIATE_TEST_SUITE_P(S3, Conformance, testing::ValuesIn(s3_fixtures()), fixture_name);

}  // namespace
}  // namespace orvo::test
