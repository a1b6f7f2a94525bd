// Logging: easylogging++ with the loggers "http", "info" and "json", one line per record on standard output.
// Never log a password, token, signature or authorisation code; mask_secrets() cleans text that may hold one.
#pragma once

#include <easylogging++.h>

#include <string>
#include <string_view>

namespace orvo {

// Registers the loggers and their format. verbose adds debug records; quiet keeps only warnings and errors.
void init_logging(bool verbose = false, bool quiet = false);

// Replaces the value of every "password=", "secret=", "token=" ... word and every Authorization header value
// with "***".
std::string mask_secrets(std::string_view text);

}  // namespace orvo

#define LOG_HTTP(level) CLOG(level, "http")
#define LOG_INFO_(level) CLOG(level, "info")
#define LOG_JSON(level) CLOG(level, "json")
