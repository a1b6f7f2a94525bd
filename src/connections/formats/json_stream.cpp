#include "connections/formats/json_stream.h"

namespace orvo {

namespace {

// Thrown out of the parser's callback once each() refused an element: nothing after it is parsed.
struct JsonStreamStopped {};

}  // namespace

bool for_each_member_element(std::string_view text, std::string_view member,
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
                if (depth == 1 && last_key == member) in_member = true;
                return true;
            case json::parse_event_t::array_end:
                if (depth == 1) in_member = false;
                [[fallthrough]];
            case json::parse_event_t::object_end:
            case json::parse_event_t::value:
                if (depth != 2 || !in_member) return true;
                if (!each(parsed)) throw JsonStreamStopped{};
                return false;  // handed on: not kept in the document
            case json::parse_event_t::object_start:
                return true;
        }
        return true;
    };
    try {
        json doc = json::parse(text.begin(), text.end(), callback, false);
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

}  // namespace orvo
