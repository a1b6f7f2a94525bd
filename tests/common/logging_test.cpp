// The daemon's logging configuration: one line per record on standard output, time in easylogging++'s
// default pattern, the logger's name and the message, quoted except in debug records.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/log.h"

namespace orvo {
namespace {

TEST(Logging, RecordsAreOneLineOfTimeLoggerAndMessage) {
    EXPECT_EQ(std::string(kLoggingConfiguration).size(), 238u);
    init_logging();
    testing::internal::CaptureStdout();
    LOG_INFO_(INFO) << "Starting up";
    LOG_HTTP(WARNING) << "slow";
    LOG_JSON(DEBUG) << R"({"a":1})";
    CLOG(INFO, "default") << "library";
    const std::string out = testing::internal::GetCapturedStdout();
    init_logging(LogOutput::warnings_only);
    const std::string time = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3})";
    const std::regex expected("\\{ \"time\": \"" + time + R"(", "logger": "info", "message": "Starting up"\}
\{ "time": ")" + time + R"(", "logger": "http", "message": "slow"\}
\{ "time": ")" + time + R"(", "logger": "json", "message": \{"a":1\} \}
\{ "time": ")" + time + R"(", "logger": "default", "message": "library"\}
)");
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

}  // namespace
}  // namespace orvo
