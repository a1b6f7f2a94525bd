#include "connections/formats/xml_stream.h"

#include <optional>

namespace orvo {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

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
        std::string_view end = ">";
        if (starts("<!--"))
            end = "-->";
        else if (starts("<![CDATA["))
            end = "]]>";
        else if (starts("<?"))
            end = "?>";
        const size_t found = text_.find(end, pos_ + 2);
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
    // Reads the tag at pos (which starts with '<'), quoted attribute values taken whole.
    std::optional<Tag> tag() {
        Tag t;
        size_t i = pos_ + 1;
        if (i < text_.size() && text_[i] == '/') {
            t.closing = true;
            ++i;
        }
        const size_t name_start = i;
        while (i < text_.size() && !is_space(text_[i]) && text_[i] != '>' && text_[i] != '/') ++i;
        t.name = text_.substr(name_start, i - name_start);
        if (t.name.empty()) return std::nullopt;
        for (; i < text_.size(); ++i) {
            const char c = text_[i];
            if (c == '"' || c == '\'') {
                const size_t close = text_.find(c, i + 1);
                if (close == std::string_view::npos) return std::nullopt;
                i = close;
            } else if (c == '>') {
                t.self_closing = !t.closing && text_[i - 1] == '/';
                pos_ = i + 1;
                return t;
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
    Scanner s(text);
    // The prolog: the declaration, comments, a document type.
    for (;;) {
        s.skip_space();
        if (s.at_end()) return fail(not_well_formed + ": no root element");
        if (!s.starts("<")) return fail(not_well_formed + ": text before the root element");
        if (!s.at_special()) break;
        if (!s.skip_special()) return fail(not_well_formed + ": an unterminated declaration");
    }
    const auto root = s.tag();
    if (!root || root->closing) return fail(not_well_formed + ": a broken root tag");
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
            // The child runs to the end tag that brings the depth back to 0; tinyxml2 checks the names.
            int depth = first->self_closing ? 0 : 1;
            while (depth > 0) {
                s.skip_text();
                if (s.at_end()) return fail(not_well_formed + ": an element does not end");
                if (s.at_special()) {
                    if (!s.skip_special())
                        return fail(not_well_formed + ": an unterminated comment or section");
                    continue;
                }
                const auto t = s.tag();
                if (!t) return fail(not_well_formed + ": a broken tag");
                if (t->closing)
                    --depth;
                else if (!t->self_closing)
                    ++depth;
            }
            tinyxml2::XMLDocument doc;
            const std::string_view piece = text.substr(start, s.pos() - start);
            if (doc.Parse(piece.data(), piece.size()) != tinyxml2::XML_SUCCESS)
                return fail(not_well_formed + ": " + doc.ErrorName());
            if (!each(*doc.RootElement())) return false;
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
