// Small helpers over tinyxml2 for the XML answers of WebDAV, S3, Swift and the like: elements are matched
// by local name, whatever namespace prefix the server bound ("D:href" and "href" are both "href").
#pragma once

#include <tinyxml2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

// The local part of an element name ("D:href" -> "href").
std::string_view xml_local_name(const tinyxml2::XMLElement* e);
// The first child element of that local name, or null (null parent: null).
const tinyxml2::XMLElement* xml_child(const tinyxml2::XMLElement* parent, std::string_view name);
// Every child element of that local name, in document order.
std::vector<const tinyxml2::XMLElement*> xml_children(const tinyxml2::XMLElement* parent,
                                                      std::string_view name);
// The element's text, trimmed; "" for a null element or one without text.
std::string xml_text(const tinyxml2::XMLElement* e);
// The text of the named child ("" when there is none).
std::string xml_child_text(const tinyxml2::XMLElement* parent, std::string_view name);
// A boolean as XML Schema writes it ("true", "false", "1", "0", blanks around it), the words in any case
// (servers write "True" too); nullopt for any other text.
std::optional<bool> xml_boolean(std::string_view text);

}  // namespace orvo
