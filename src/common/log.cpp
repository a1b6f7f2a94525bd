// Logger set-up and secret masking.
#include "common/log.h"

#include <array>
#include <cctype>
#include <memory>

#include "common/ui_text.h"

namespace orvo {

// Sets up the process's easylogging++ loggers and masks credentials in text bound for a record.
// init_logging parses this configuration, optionally switches the lower levels off, and gives the
// loggers a builder that flattens each finished record to one line. The level check works on the
// loggers registered there, so records written through it before init_logging find no "http",
// "info" or "json" logger and are dropped. mask_secrets is separate: the builder does not call it,
// so callers apply it themselves.
const char kLoggingConfiguration[] =
    "*GLOBAL:\n"
    "TO_STANDARD_OUTPUT = true\n"
    "TO_FILE = false\n"
    R"(FORMAT = { "time\": \"%datetime\", \"logger\": \"%logger\", \"message\": \"%msg\"})"
    "\n"
    "\n"
    "*DEBUG:\n"
    "ENABLED = true\n"
    R"(FORMAT = { "time\": \"%datetime\", \"logger\": \"%logger\", \"message\": %msg })"
    "\n";

namespace {

// Every record is one line: a server's reply or a name in a message cannot start a line of its own on the
// standard output that the UI reads.
class OneLineLogBuilder : public el::base::DefaultLogBuilder {
  public:
    el::base::type::string_t build(const el::LogMessage* message, bool append_new_line) const override {
        // The base builder is asked for no newline, so the terminator is added after flattening
        // and stays the record's only line break.
        el::base::type::string_t line = one_line(el::base::DefaultLogBuilder::build(message, false));
        if (append_new_line) line += '\n';
        return line;
    }
};

}  // namespace

void init_logging(LogOutput output) {
    el::Configurations conf;
    conf.setToDefault();
    conf.parseFromText(kLoggingConfiguration);
    if (output == LogOutput::warnings_only) {
        // Must follow the parse, whose text enables debug records; the later setting wins.
        for (auto level : {el::Level::Debug, el::Level::Info, el::Level::Verbose, el::Level::Trace})
            conf.set(level, el::ConfigurationType::Enabled, "false");
    }
    el::LogBuilderPtr builder = std::make_shared<OneLineLogBuilder>();
    el::Loggers::setDefaultLogBuilder(builder);
    // Registration comes before reconfigureAllLoggers, which reaches only loggers that already
    // exist.
    for (const char* name : {"http", "info", "json"}) el::Loggers::getLogger(name);
    el::Loggers::reconfigureAllLoggers(conf);
    // The default builder applies only to loggers created later, so those easylogging++ registered
    // itself need it set directly.
    for (const std::string& id : {std::string("default"), std::string("performance"), std::string("http"),
                                  std::string("info"), std::string("json")})
        if (el::Logger* logger = el::Loggers::getLogger(id, false)) logger->setLogBuilder(builder);
}

namespace log_detail {

bool enabled(const char* logger, el::Level level) {
    // Passing false looks the logger up without registering it; an unknown name gives null.
    el::Logger* l = el::Loggers::getLogger(logger, false);
    return l && l->enabled(level);
}

}  // namespace log_detail

std::string mask_secrets(std::string_view text) {
    static constexpr std::array<std::string_view, 9> keys = {
        "password=", "passwd=",        "secret=",    "token=",       "code=",
        "key=",      "authorization:", "signature=", "x-auth-token:"};
    std::string out(text);
    // Keys are matched in this lower-case copy; each replacement is made in both strings so their
    // offsets stay equal.
    std::string lower(text);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto key : keys) {
        size_t pos = 0;
        while ((pos = lower.find(key, pos)) != std::string::npos) {
            size_t start = pos + key.size();
            while (start < out.size() && out[start] == ' ') ++start;
            size_t end = start;
            // A header value runs to the line's end because it may contain spaces; "code=ab12&x=1"
            // stops at '&' and becomes "code=***&x=1".
            bool header = key.back() == ':';
            while (end < out.size() && out[end] != '\n' && out[end] != '\r' &&
                   (header || (out[end] != '&' && out[end] != ' ' && out[end] != '"' && out[end] != ',')))
                ++end;
            if (end > start) {
                out.replace(start, end - start, "***");
                lower.replace(start, end - start, "***");
            }
            pos = start + 3;
        }
    }
    return out;
}

}  // namespace orvo
