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

#define LOG_HTTP(level) CLOG(level, "http")
#define LOG_INFO_(level) CLOG(level, "info")
#define LOG_JSON(level) CLOG(level, "json")
