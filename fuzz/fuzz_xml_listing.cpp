// libFuzzer target: the XML listings. The streaming reader (WebDAV and S3 listings) never reads a text that
// tinyxml2 refuses whole (but for processing instructions, which tinyxml2 refuses after the document's
// start), and reads the root's children tinyxml2 reads; a WebDAV listing of any body is read
// or refused without a fault, its entries all named.
#include <tinyxml2.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "connections/formats/xml_stream.h"
#include "connections/webdav/webdav_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> streamed;
    std::string why;
    const bool read = orvo::for_each_root_child(
        text, "multistatus",
        [&](const tinyxml2::XMLElement& child) {
            streamed.emplace_back(child.Name());
            return true;
        },
        &why);
    if (read) {
        tinyxml2::XMLDocument doc;
        const tinyxml2::XMLError parsed = doc.Parse(text.data(), text.size());
        // The root adds a level to each child; and tinyxml2 takes "<?" for a declaration, which it refuses
        // after the document's start, where XML allows a processing instruction (the reader skips it).
        if (parsed == tinyxml2::XML_ELEMENT_DEPTH_EXCEEDED ||
            parsed == tinyxml2::XML_ERROR_PARSING_DECLARATION)
            return 0;
        if (parsed != tinyxml2::XML_SUCCESS || !doc.RootElement()) std::abort();
        std::vector<std::string> whole;
        for (auto* c = doc.RootElement()->FirstChildElement(); c; c = c->NextSiblingElement())
            whole.emplace_back(c->Name());
        if (whole != streamed) std::abort();
    }
    const auto entries = orvo::WebDAVConnection::parse_listing(text, "http://127.0.0.1:1/files/docs/", 1000);
    if (entries)
        for (const auto& e : *entries)
            if (e.name.empty() || e.size < 0) std::abort();
    return 0;
}
