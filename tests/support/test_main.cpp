// The main of the test binaries of the layers that log: the loggers ("http", "info", "json") are set up
// before any test runs, warnings and errors only, so no record goes to a logger that does not exist yet.
#include <gtest/gtest.h>

#include "common/log.h"

int main(int argc, char** argv) {
    orvo::init_logging(orvo::LogOutput::warnings_only);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
