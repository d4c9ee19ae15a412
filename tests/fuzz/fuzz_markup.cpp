// The node's markup (request and reply bodies, which carry what servers and peers sent): any
// text parses or is refused without reading outside it, a dotted path from the input is looked
// up, and escaping round-trips: what Writer wrote is read back as it was given.
#include "nodelib/markup.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace kw::node;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first line, if any, is a path to look up in the rest.
    const std::size_t newline = input.find('\n');
    const std::string_view path = newline == std::string_view::npos ? "" : input.substr(0, newline);
    const std::string_view text = newline == std::string_view::npos ? input
                                                                    : input.substr(newline + 1);

    if (auto elements = markup::parse(text)) {
        for (const auto& e : *elements) {
            // Every element lies inside the text it came from.
            if (e.name.data() < text.data() || e.value.data() + e.value.size() > text.end())
                std::abort();
            if (e.holdsElements) (void)markup::parse(e.value); // may hold text beside them
            (void)markup::unescape(e.value);
        }
    }
    (void)markup::readValue(text, path);
    (void)markup::readValue(text, "Redirect.SvrName");

    // Any name and value survive the writer and the reader.
    const std::string name(path.empty() ? std::string_view("Name") : path.substr(0, 64));
    if (name.find('.') == std::string::npos) {
        const std::string written = markup::Writer().add(name, text).take();
        const auto back = markup::readValue(written, name);
        if (text.size() < markup::kMaxTextSize / 2 && (!back || *back != text)) std::abort();
    }
    if (markup::unescape(markup::escape(text)) != text) std::abort();
    return 0;
}
