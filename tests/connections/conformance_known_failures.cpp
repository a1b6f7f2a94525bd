// The checked-in table of conformance tests that a backend does not pass yet: (backend fixture, test,
// reason). A row makes its test report itself skipped with the reason; a row that names no registered
// fixture or no test of the suite fails ConformanceTable.NoStaleRows. Remove a row once its test passes.
#include "connections/conformance_suite.h"

namespace orvo::test {

const std::vector<KnownFailure>& known_failures() {
    static const std::vector<KnownFailure> table = {
        // {"backend-fixture", "TestName", "why it fails"},
    };
    return table;
}

}  // namespace orvo::test
