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

// An argument is formatted only when its record is written: a dropped level (or an unknown logger) never
// evaluates what would be logged, whatever it costs; a written one does.
TEST(Logging, DroppedRecordsFormatNothing) {
    init_logging(LogOutput::warnings_only);
    int formatted = 0;
    auto costly = [&formatted] { return std::to_string(++formatted); };
    testing::internal::CaptureStdout();
    LOG_HTTP(DEBUG) << costly();
    LOG_INFO_(INFO) << costly();
    LOG_JSON(DEBUG) << costly();
    EXPECT_EQ(formatted, 0);
    LOG_HTTP(WARNING) << costly();
    EXPECT_EQ(formatted, 1);
    if (formatted == 1)
        LOG_HTTP(DEBUG) << costly();
    else
        LOG_HTTP(ERROR) << costly();  // one expression: an else after the macro stays with its own if
    EXPECT_EQ(formatted, 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\"message\": \"1\""), std::string::npos) << out;
    EXPECT_EQ(out.find("\"2\""), std::string::npos) << out;
}

}  // namespace
}  // namespace orvo
