// A large JSON answer read one array element at a time: a folder listing of a million entries in one reply
// would otherwise be held as a whole document tree, many times the size of its text. The text is parsed
// once, front to back; each element of the array named is handed on as soon as it is complete and dropped
// before the next is parsed. The rest of the document is kept as usual. The text may also be read from a
// file (an answer kept on disk as it came), a buffer at a time, so that not even the text is held whole.
#pragma once

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orvo {

// Calls each(element) for every element of the array that is the member `member` of the text's root object,
// in order. *rest receives the document without those elements (the member stays, an empty array; a member
// of another type stays as it is), for the caller to check and to read its other members. False, with the
// reason in *why, when the text is not JSON or nests deeper than kMaxJsonNesting (the elements before the
// fault have been handed on), or each() returns false (each() sets *why itself then, and no further element
// is handed on).
bool for_each_member_element(std::string_view text, std::string_view member,
                             const std::function<bool(nlohmann::json& element)>& each, nlohmann::json* rest,
                             std::string* why);

// The same for the text of a file, read from its current position to its end.
bool for_each_member_element(std::FILE* text, std::string_view member,
                             const std::function<bool(nlohmann::json& element)>& each, nlohmann::json* rest,
                             std::string* why);

}  // namespace orvo
