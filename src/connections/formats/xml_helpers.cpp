// Local-name lookups and trimmed texts over tinyxml2 elements.
#include "connections/formats/xml_helpers.h"

#include "common/helpers.h"

namespace orvo {

// The result is a view into the element's own name, valid only while its document lives and the
// name is unchanged; a null element gives an empty view.
std::string_view xml_local_name(const tinyxml2::XMLElement* e) {
    std::string_view n = e && e->Name() ? e->Name() : "";
    size_t colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

const tinyxml2::XMLElement* xml_child(const tinyxml2::XMLElement* parent, std::string_view name) {
    if (!parent) return nullptr;
    // Only direct children are compared; a match deeper in the tree is not found.
    for (auto* e = parent->FirstChildElement(); e; e = e->NextSiblingElement())
        if (xml_local_name(e) == name) return e;
    return nullptr;
}

std::vector<const tinyxml2::XMLElement*> xml_children(const tinyxml2::XMLElement* parent,
                                                      std::string_view name) {
    std::vector<const tinyxml2::XMLElement*> out;
    if (!parent) return out;
    for (auto* e = parent->FirstChildElement(); e; e = e->NextSiblingElement())
        if (xml_local_name(e) == name) out.push_back(e);
    return out;
}

std::string xml_text(const tinyxml2::XMLElement* e) {
    // GetText() is null when the content begins with a child element: <a><b>x</b></a> gives "" for
    // a.
    std::string s = e && e->GetText() ? e->GetText() : "";
    trim(s);
    return s;
}

std::string xml_child_text(const tinyxml2::XMLElement* parent, std::string_view name) {
    // A missing child and an empty one both give ""; xml_child tells them apart.
    return xml_text(xml_child(parent, name));
}

std::optional<bool> xml_boolean(std::string_view text) {
    std::string s(text);
    trim(s);
    // " True " becomes "true" here, while blank text matches neither list and gives nullopt, not
    // false.
    s = to_lower(s);
    if (s == "true" || s == "1") return true;
    if (s == "false" || s == "0") return false;
    return std::nullopt;
}

}  // namespace orvo
