// Logging: easylogging++ with the loggers "http", "info" and "json", one line per record on standard output.
// Never log a password, token, signature or authorisation code; mask_secrets() cleans text that may hold one.
#pragma once

#include <easylogging++.h>

#include <string>
#include <string_view>

namespace orvo {

// The logging configuration of the daemon, in easylogging++'s configuration format: every record on
// standard output as one JSON-like line of time, logger and message; debug records carry their message as
// it is (a JSON value), the others quoted.
extern const char kLoggingConfiguration[];

enum class LogOutput { all, warnings_only };
// Registers the loggers "http", "info" and "json" and configures every registered logger (easylogging++'s
// own included) from kLoggingConfiguration; warnings_only (tests) keeps only warnings and errors.
void init_logging(LogOutput output = LogOutput::all);

// Replaces the value of every "password=", "secret=", "token=" ... word and every Authorization header value
// with "***".
std::string mask_secrets(std::string_view text);

}  // namespace orvo

namespace orvo::log_detail {
// The levels the logging macros name, as easylogging++'s levels.
inline constexpr el::Level DEBUG = el::Level::Debug;
inline constexpr el::Level INFO = el::Level::Info;
inline constexpr el::Level WARNING = el::Level::Warning;
inline constexpr el::Level ERROR = el::Level::Error;
// True when the logger writes records of the level (an unknown logger writes none).
bool enabled(const char* logger, el::Level level);
// Turns the record expression into void, so that the macro below is one expression.
struct Voidify {
    void operator&(const el::base::Writer&) const {}
};
}  // namespace orvo::log_detail

// A record's arguments are formatted only when its logger writes its level: a debug line that serialises
// a whole answer costs nothing (and cannot fail) while debug records are dropped.
#define ORVO_LOG(level, logger)                                     \
    !::orvo::log_detail::enabled(logger, ::orvo::log_detail::level) \
        ? (void)0                                                   \
        : ::orvo::log_detail::Voidify() & CLOG(level, logger)

#define LOG_HTTP(level) ORVO_LOG(level, "http")
#define LOG_INFO_(level) ORVO_LOG(level, "info")
#define LOG_JSON(level) ORVO_LOG(level, "json")
