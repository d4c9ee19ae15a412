#include "nodelib/markup.h"

namespace kw::node::markup {
namespace {

bool isSpecial(char c) { return c == '(' || c == ')' || c == '{' || c == '}' || c == '\\'; }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Recursive descent over one text. Every read goes through peek()/pos checks, so a truncated
// text ends the parse as malformed rather than reading past its end.
class Parser {
public:
    explicit Parser(std::string_view text) : m_text(text) {}

    bool sequence(std::vector<Element>* out) {
        for (;;) {
            while (m_pos < m_text.size() && isBlank(m_text[m_pos])) ++m_pos;
            if (m_pos == m_text.size()) return true;
            if (m_text[m_pos] != '(') return false;
            Element e;
            if (!element(1, e)) return false;
            if (out) out->push_back(e);
        }
    }

private:
    // At '(' of an element at the given depth.
    bool element(int depth, Element& out) {
        if (depth > kMaxDepth) return false;
        ++m_pos; // '('
        const std::size_t nameStart = m_pos;
        if (!scanTo(')', depth, nullptr)) return false;
        out.name = m_text.substr(nameStart, m_pos - nameStart);
        ++m_pos; // ')'
        if (m_pos >= m_text.size() || m_text[m_pos] != '{') return false;
        ++m_pos;
        const std::size_t valueStart = m_pos;
        bool nested = false;
        if (!scanTo('}', depth, &nested)) return false;
        out.value = m_text.substr(valueStart, m_pos - valueStart);
        out.holdsElements = nested;
        ++m_pos; // '}'
        return true;
    }

    // Moves to the `close` that ends a name or a value, over escaped characters. Where
    // `nested` is given (in a value), an '(' starts an element one level below `depth` and sets
    // it; any other special character, or the end of the text, makes the text malformed.
    bool scanTo(char close, int depth, bool* nested) {
        for (;;) {
            if (m_pos >= m_text.size()) return false;
            const char c = m_text[m_pos];
            if (c == '\\') {
                if (m_pos + 1 >= m_text.size()) return false;
                m_pos += 2;
            } else if (c == close) {
                return true;
            } else if (c == '(' && nested) {
                Element inner;
                if (!element(depth + 1, inner)) return false;
                *nested = true;
            } else if (isSpecial(c)) {
                return false;
            } else {
                ++m_pos;
            }
        }
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

} // namespace

std::optional<std::vector<Element>> parse(std::string_view text) {
    if (text.size() > kMaxTextSize) return std::nullopt;
    std::vector<Element> out;
    Parser p(text);
    if (!p.sequence(&out)) return std::nullopt;
    return out;
}

std::optional<std::string> readValue(std::string_view text, std::string_view path) {
    if (path.empty()) return std::nullopt;
    std::string_view current = text;
    for (;;) {
        std::size_t dot = path.find('.');
        std::string_view name = path.substr(0, dot);
        if (name.empty()) return std::nullopt;
        auto elements = parse(current);
        if (!elements) return std::nullopt;
        const Element* found = nullptr;
        for (const Element& e : *elements) {
            if (unescape(e.name) == name) {
                found = &e;
                break;
            }
        }
        if (!found) return std::nullopt;
        if (dot == std::string_view::npos) {
            if (found->holdsElements) return std::string(found->value);
            return unescape(found->value);
        }
        current = found->value;
        path.remove_prefix(dot + 1);
    }
}

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (isSpecial(c)) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string unescape(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        out.push_back(raw[i]);
    }
    return out;
}

Writer& Writer::add(std::string_view name, std::string_view value) {
    m_text += '(';
    m_text += escape(name);
    m_text += "){";
    m_text += escape(value);
    m_text += '}';
    return *this;
}

Writer& Writer::addMarkup(std::string_view name, std::string_view markup) {
    m_text += '(';
    m_text += escape(name);
    m_text += "){";
    m_text += markup;
    m_text += '}';
    return *this;
}

} // namespace kw::node::markup
