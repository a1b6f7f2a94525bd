#include "connections/formats/json_stream.h"

#include <stdio_ext.h>

#include "connections/formats/json_nesting.h"

namespace orvo {

namespace {

// Thrown out of the parser's callback once each() refused an element, or the text nests too deep: nothing
// after it is parsed.
struct JsonStreamStopped {};

template <class Input>
bool json_stream_elements(Input&& input, std::string_view member,
                          const std::function<bool(nlohmann::json& element)>& each, nlohmann::json* rest,
                          std::string* why) {
    using nlohmann::json;
    // Depths as the parser counts them: the root is 0, its members 1, the member array's elements 2.
    std::string last_key;
    bool in_member = false;
    auto callback = [&](int depth, json::parse_event_t event, json& parsed) -> bool {
        switch (event) {
            case json::parse_event_t::key:
                if (depth == 1) last_key = parsed.get<std::string>();
                return true;
            case json::parse_event_t::array_start:
            case json::parse_event_t::object_start:
                // An element handed on may be walked recursively: a hostile nesting ends the reading here.
                if (static_cast<size_t>(depth) >= kMaxJsonNesting) {
                    if (why) *why = "nested deeper than " + std::to_string(kMaxJsonNesting) + " levels";
                    throw JsonStreamStopped{};
                }
                if (event == json::parse_event_t::array_start && depth == 1 && last_key == member)
                    in_member = true;
                return true;
            case json::parse_event_t::array_end:
                if (depth == 1) in_member = false;
                [[fallthrough]];
            case json::parse_event_t::object_end:
            case json::parse_event_t::value:
                if (depth != 2 || !in_member) return true;
                if (!each(parsed)) throw JsonStreamStopped{};
                return false;  // handed on: not kept in the document
        }
        return true;
    };
    try {
        json doc = json::parse(std::forward<Input>(input), callback, false);
        if (doc.is_discarded()) {
            if (why) *why = "not JSON";
            return false;
        }
        if (rest) *rest = std::move(doc);
        return true;
    } catch (const JsonStreamStopped&) {
        return false;
    }
}

}  // namespace

bool for_each_member_element(std::string_view text, std::string_view member,
                             const std::function<bool(nlohmann::json& element)>& each, nlohmann::json* rest,
                             std::string* why) {
    return json_stream_elements(text, member, each, rest, why);
}

bool for_each_member_element(std::FILE* text, std::string_view member,
                             const std::function<bool(nlohmann::json& element)>& each, nlohmann::json* rest,
                             std::string* why) {
    // The parser takes the text a character at a time: without the stream's lock on each.
    __fsetlocking(text, FSETLOCKING_BYCALLER);
    return json_stream_elements(text, member, each, rest, why);
}

}  // namespace orvo
