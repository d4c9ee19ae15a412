// Markup: the text form of request and reply bodies, a sequence of elements (Name){Value}.
// A value is text, elements, or both; inside names and values the characters ( ) { } \ are
// escaped with a backslash. The reader never reads outside the text it is given, limits nesting
// and size, and treats anything malformed or truncated as holding no element at all.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::node::markup {

inline constexpr std::size_t kMaxTextSize = 64 * 1024;
inline constexpr int kMaxDepth = 32;

struct Element {
    std::string_view name;  // raw, still escaped
    std::string_view value; // raw, still escaped: the bytes between the braces
    bool holdsElements = false;
};

// The top-level elements of a text, in order, or nullopt when the text is malformed, too large
// or nested deeper than kMaxDepth. Blanks (space, tab, CR, LF) may separate elements.
std::optional<std::vector<Element>> parse(std::string_view text);

// The value at a dotted path ("Redirect.SvrName"): unescaped when it is plain text, the raw
// markup when it holds elements (so that it can be read again with a path). The first of
// several elements with the same name wins. nullopt when there is no such element.
std::optional<std::string> readValue(std::string_view text, std::string_view path);

std::string escape(std::string_view text);
std::string unescape(std::string_view raw);

// Builds a body element by element; add() escapes the value, addMarkup() inserts markup that is
// already well formed (a nested body).
class Writer {
public:
    Writer& add(std::string_view name, std::string_view value);
    Writer& addMarkup(std::string_view name, std::string_view markup);
    const std::string& str() const { return m_text; }
    std::string take() { return std::move(m_text); }

private:
    std::string m_text;
};

} // namespace kw::node::markup
