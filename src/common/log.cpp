// Logger set-up and secret masking.
#include "common/log.h"

#include <array>
#include <cctype>

namespace orvo {

void init_logging(bool verbose, bool quiet) {
    el::Configurations conf;
    conf.setToDefault();
    conf.setGlobally(
        el::ConfigurationType::Format,
        R"({"time": "%datetime{%Y-%M-%dT%H:%m:%s}", "logger": "%logger", "level": "%level", "msg": "%msg"})");
    conf.setGlobally(el::ConfigurationType::ToFile, "false");
    conf.setGlobally(el::ConfigurationType::ToStandardOutput, "true");
    conf.set(el::Level::Debug, el::ConfigurationType::Enabled, verbose ? "true" : "false");
    conf.set(el::Level::Trace, el::ConfigurationType::Enabled, "false");
    if (quiet) {
        conf.set(el::Level::Info, el::ConfigurationType::Enabled, "false");
        conf.set(el::Level::Verbose, el::ConfigurationType::Enabled, "false");
    }
    for (const char* name : {"default", "http", "info", "json"}) {
        el::Loggers::getLogger(name);
        el::Loggers::reconfigureLogger(name, conf);
    }
}

std::string mask_secrets(std::string_view text) {
    static constexpr std::array<std::string_view, 9> keys = {
        "password=", "passwd=",        "secret=",    "token=",       "code=",
        "key=",      "authorization:", "signature=", "x-auth-token:"};
    std::string out(text);
    std::string lower(text);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto key : keys) {
        size_t pos = 0;
        while ((pos = lower.find(key, pos)) != std::string::npos) {
            size_t start = pos + key.size();
            while (start < out.size() && out[start] == ' ') ++start;
            size_t end = start;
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
