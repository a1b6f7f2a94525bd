// The conformance suite against the loopback OpenStack Swift's own API, signed in with tempauth (v1).
#include "connections/object_store_test_support.h"

namespace orvo::test {
namespace {

std::vector<BackendFixture> swift_fixtures() {
    BackendFixture f;
    f.name = "swift-v1";
    f.unavailable = [] { return swift_unavailable(); };
    f.make = [](const std::string& root) -> std::unique_ptr<Connection> { return swift_drive(root); };
    f.drop = [](const std::string& root) { swift_drop(root); };
    f.classified_errors = true;
    f.has_quota = false;
    register_fixture_name(f.name);
    return {f};
}

INSTANTIATE_TEST_SUITE_P(Swift, Conformance, testing::ValuesIn(swift_fixtures()), fixture_name);

}  // namespace
}  // namespace orvo::test
