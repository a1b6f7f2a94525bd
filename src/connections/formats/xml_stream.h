// A large XML answer read one child of its root at a time: a folder listing of many thousand entries (a
// WebDAV multistatus) would otherwise be held as a whole document tree, some five times the size of its
// text. The text is only scanned for the bounds of each child element; every child is then parsed on its
// own (tinyxml2, which checks it), and handed on while the next is not yet parsed.
#pragma once

#include <tinyxml2.h>

#include <functional>
#include <string>
#include <string_view>

namespace orvo {

// Calls each(child) for every child element of the document's root element, in order, the child parsed as
// a document of its own (namespace prefixes are kept as written; the helpers of xml_helpers.h match local
// names). The root's local name must be root_name. Text, comments, processing instructions and CDATA
// sections between the children are skipped. False, with the reason in *why, when the text is not
// well-formed, the root is another element, or each() returns false (each() sets *why itself then).
// read_to, when set, hears after each child how far the text has been read (a mapped text may give back the
// pages before that).
bool for_each_root_child(std::string_view text, std::string_view root_name,
                         const std::function<bool(const tinyxml2::XMLElement& child)>& each, std::string* why,
                         const std::function<void(size_t)>& read_to = {});

}  // namespace orvo
