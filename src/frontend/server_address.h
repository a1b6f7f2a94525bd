// The server address each kind of drive can take, checked where a drive is saved (the web API) and where it
// starts (the command line), so that a drive never sends a transfer anywhere its own protocol would not go:
// no file://, gopher:// or other scheme, no address that only holds "http://" somewhere inside.
#pragma once

#include <optional>
#include <string>

namespace orvo {

// Why the drive type's "server" cannot be the given address, in words naming the field; nullopt when it
// can. An empty address passes (a type that needs one says so itself); blanks and control characters are
// the caller's to refuse. A type without a rule of its own (the network share) passes.
std::optional<std::string> server_address_problem(const std::string& type, const std::string& server);

}  // namespace orvo
