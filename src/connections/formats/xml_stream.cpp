#include "connections/formats/xml_stream.h"

#include <cctype>
#include <optional>
#include <vector>

namespace orvo {

namespace {

// XML's white space; tinyxml2 also takes a form feed or a vertical tab, which XML does not allow and this
// reader refuses (a text tinyxml2 reads otherwise than this scanner must fail, never be read differently).
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Characters of an element name as tinyxml2 reads them (any byte of a UTF-8 sequence counts as a letter).
bool name_start(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || std::isalpha(u) || c == '_' || c == ':';
}
bool name_char(char c) {
    return name_start(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-';
}

// A scanner over the text: the bounds of markup, not its meaning (each child is parsed by tinyxml2).
class Scanner {
  public:
    explicit Scanner(std::string_view text) : text_(text) {}

    size_t pos() const { return pos_; }
    bool at_end() const { return pos_ >= text_.size(); }
    bool starts(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }

    void skip_space() {
        while (!at_end() && is_space(text_[pos_])) ++pos_;
    }
    // Skips to the next '<' (character data).
    void skip_text() {
        const size_t lt = text_.find('<', pos_);
        pos_ = lt == std::string_view::npos ? text_.size() : lt;
    }
    // Skips a comment, a processing instruction, a CDATA section or a declaration at pos (which starts with
    // "<!" or "<?"); false when it does not end.
    bool skip_special() {
        // The end is looked for after the whole opener, as tinyxml2 does: "<!-->" opens a comment that
        // its own dashes do not close.
        std::string_view open = "<!", end = ">";
        if (starts("<!--"))
            open = "<!--", end = "-->";
        else if (starts("<![CDATA["))
            open = "<![CDATA[", end = "]]>";
        else if (starts("<?"))
            open = "<?", end = "?>";
        const size_t found = text_.find(end, pos_ + open.size());
        if (found == std::string_view::npos) return false;
        pos_ = found + end.size();
        return true;
    }
    bool at_special() const { return starts("<!") || starts("<?"); }

    struct Tag {
        std::string_view name;
        bool closing = false;       // </name>
        bool self_closing = false;  // <name/>
    };
    // Reads the tag at pos (which starts with '<'), quoted attribute values taken whole. The name follows
    // the '<' (or "</") at once and is a name as tinyxml2 reads one; after it comes white space, '>' or
    // "/>"; an end tag holds nothing but white space after its name. nullopt for anything else.
    std::optional<Tag> tag() {
        Tag t;
        size_t i = pos_ + 1;
        if (i < text_.size() && text_[i] == '/') {
            t.closing = true;
            ++i;
        }
        const size_t name_start_at = i;
        if (i >= text_.size() || !name_start(text_[i])) return std::nullopt;
        while (i < text_.size() && name_char(text_[i])) ++i;
        t.name = text_.substr(name_start_at, i - name_start_at);
        if (i >= text_.size()) return std::nullopt;
        if (!is_space(text_[i]) && text_[i] != '>' && (t.closing || text_[i] != '/')) return std::nullopt;
        for (; i < text_.size(); ++i) {
            const char c = text_[i];
            if (c == '"' || c == '\'') {
                if (t.closing) return std::nullopt;
                const size_t close = text_.find(c, i + 1);
                if (close == std::string_view::npos) return std::nullopt;
                i = close;
            } else if (c == '<') {
                return std::nullopt;
            } else if (c == '>') {
                t.self_closing = !t.closing && text_[i - 1] == '/';
                pos_ = i + 1;
                return t;
            } else if (t.closing && !is_space(c)) {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

  private:
    std::string_view text_;
    size_t pos_ = 0;
};

std::string_view local_part(std::string_view name) {
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace

bool for_each_root_child(std::string_view text, std::string_view root_name,
                         const std::function<bool(const tinyxml2::XMLElement& child)>& each, std::string* why,
                         const std::function<void(size_t)>& read_to) {
    auto fail = [&](std::string reason) {
        if (why) *why = std::move(reason);
        return false;
    };
    const std::string not_well_formed = "not well-formed XML";
    // XML has no NUL character; tinyxml2 would end the text at one and read the rest as missing.
    if (text.find('\0') != std::string_view::npos) return fail(not_well_formed + ": a NUL character");
    Scanner s(text);
    // The prolog: the declaration, comments, a document type.
    for (;;) {
        s.skip_space();
        if (s.at_end()) return fail(not_well_formed + ": no root element");
        if (!s.starts("<")) return fail(not_well_formed + ": text before the root element");
        if (!s.at_special()) break;
        if (!s.skip_special()) return fail(not_well_formed + ": an unterminated declaration");
    }
    const size_t root_at = s.pos();
    const auto root = s.tag();
    if (!root || root->closing) return fail(not_well_formed + ": a broken root tag");
    {
        // The root's own tag (its attributes) is checked by tinyxml2 as well, as an element of its own.
        std::string alone(text.substr(root_at, s.pos() - root_at));
        if (!root->self_closing) alone += "</" + std::string(root->name) + ">";
        tinyxml2::XMLDocument doc;
        if (doc.Parse(alone.data(), alone.size()) != tinyxml2::XML_SUCCESS)
            return fail(not_well_formed + ": " + doc.ErrorName());
    }
    if (local_part(root->name) != root_name) return fail("no " + std::string(root_name) + " root element");
    if (!root->self_closing) {
        for (;;) {
            s.skip_text();
            if (s.at_end()) return fail(not_well_formed + ": the root element does not end");
            if (s.at_special()) {
                if (!s.skip_special()) return fail(not_well_formed + ": an unterminated comment or section");
                continue;
            }
            const size_t start = s.pos();
            const auto first = s.tag();
            if (!first) return fail(not_well_formed + ": a broken tag");
            if (first->closing) {
                if (first->name != root->name) return fail(not_well_formed + ": mismatched end of the root");
                break;
            }
            // The child runs to the end tag of its start tag; every end tag must close the element open.
            std::vector<std::string_view> open;
            if (!first->self_closing) open.push_back(first->name);
            while (!open.empty()) {
                s.skip_text();
                if (s.at_end()) return fail(not_well_formed + ": an element does not end");
                if (s.at_special()) {
                    if (!s.skip_special())
                        return fail(not_well_formed + ": an unterminated comment or section");
                    continue;
                }
                const auto t = s.tag();
                if (!t) return fail(not_well_formed + ": a broken tag");
                if (t->closing) {
                    if (t->name != open.back()) return fail(not_well_formed + ": mismatched end tag");
                    open.pop_back();
                } else if (!t->self_closing) {
                    open.push_back(t->name);
                }
            }
            tinyxml2::XMLDocument doc;
            const std::string_view piece = text.substr(start, s.pos() - start);
            if (doc.Parse(piece.data(), piece.size()) != tinyxml2::XML_SUCCESS)
                return fail(not_well_formed + ": " + doc.ErrorName());
            // The piece is exactly the element scanned: tinyxml2 read it as that one element.
            const tinyxml2::XMLElement* child = doc.RootElement();
            if (!child || child->Name() != first->name || child->NextSiblingElement())
                return fail(not_well_formed + ": an element read otherwise than it was scanned");
            if (!each(*child)) return false;
            if (read_to) read_to(s.pos());
        }
    }
    // After the root: only space, comments and processing instructions.
    for (;;) {
        s.skip_space();
        if (s.at_end()) return true;
        if (!s.starts("<") || !s.at_special() || s.starts("<![CDATA["))
            return fail(not_well_formed + ": content after the root element");
        if (!s.skip_special()) return fail(not_well_formed + ": an unterminated comment");
    }
}

}  // namespace orvo
