// The drive checks of drive_guards.h.
#include "frontend/drive_guards.h"

namespace orvo {

namespace {

using nlohmann::json;

constexpr const char* kNameAndPathKeys[] = {"name",      "type",       "protocol", "username", "mountpoint",
                                            "mountType", "remotePath", "root",     "keyFile",  "region"};

// What the drive is signed in to and how: a secret given for one of these is not sent to another.
constexpr const char* kSignInKeys[] = {"type",     "protocol", "server",        "port",
                                       "username", "keyFile",  "authentication"};

// A field's value as compared: absent, null and "" are alike.
json compared(const json& drive, const char* key) {
    const auto it = drive.find(key);
    if (it == drive.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty()))
        return json();
    return *it;
}

}  // namespace

std::optional<FieldProblem> control_character_problem(const json& drive) {
    for (const char* key : kNameAndPathKeys) {
        const auto it = drive.find(key);
        if (it == drive.end() || !it->is_string()) continue;
        for (const unsigned char c : it->get_ref<const std::string&>())
            if (c < 0x20 || c == 0x7f)
                return FieldProblem{std::string("\"") + key +
                                        "\" holds a control character (a line end, a tab, a NUL...): "
                                        "type it without one",
                                    key};
    }
    return std::nullopt;
}

std::optional<FieldProblem> kept_secret_problem(const json& stored, const json& sent,
                                                const std::string& secret_key) {
    for (const char* key : kSignInKeys)
        if (compared(stored, key) != compared(sent, key))
            return FieldProblem{"the " + secret_key +
                                    " must be typed again for the new server: the stored one " +
                                    "was given for another (\"" + key + "\" changed)",
                                secret_key};
    return std::nullopt;
}

}  // namespace orvo
