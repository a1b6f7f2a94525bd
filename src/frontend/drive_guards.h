// Further checks of a drive the web API is sent: names and paths without control characters (a NUL or a
// line end would be stored whole and cut at the mount, or change what a line of the UI channel says), and
// the rule that a stored secret sent back as the mask stays with the server it was given for.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace orvo {

// A refusal of one field: the text for the user and the field it names.
struct FieldProblem {
    std::string text, field;
};

// The first name or path field ("name", "username", "mountpoint", "keyFile", "remotePath", ...) that holds
// a control character, or nullopt.
std::optional<FieldProblem> control_character_problem(const nlohmann::json& drive);

// Whether the stored secret may be kept for the changed drive: not when the drive now goes elsewhere or signs
// in otherwise (its type, server address with its scheme, port, user name, key file or encryption changed),
// where the secret must be typed again. The refusal names the secret's field.
std::optional<FieldProblem> kept_secret_problem(const nlohmann::json& stored, const nlohmann::json& sent,
                                                const std::string& secret_key);

}  // namespace orvo
