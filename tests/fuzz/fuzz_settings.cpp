// The node's settings strings (Start's six Key=Value;... texts, which an application may build
// from what a user typed): any input is read or refused with a log line, never more.
#include "nodelib/settings.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace kw::node;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Six texts, separated by NUL bytes, in Start's order; missing ones are empty.
    SettingsTexts texts;
    std::string* fields[] = {&texts.control, &texts.classes, &texts.server,
                             &texts.local,   &texts.relay,   &texts.node};
    std::size_t at = 0;
    for (std::string* field : fields) {
        if (at > input.size()) break;
        const std::size_t end = std::min(input.find('\0', at), input.size());
        *field = std::string(input.substr(at, end - at));
        at = end + 1;
    }
    Logger log;
    log.setMask(0); // the lines themselves are not what is tested
    (void)readSettings(texts, log);

    std::string error;
    if (auto pairs = parseKeyValues(input, error)) {
        // Written again with the escaping, the pairs read back the same.
        std::string again;
        for (const auto& kv : *pairs) {
            if (kv.key.find_first_of(";=\\") != std::string::npos) return 0;
            again += kv.key + "=" + escapeSettingValue(kv.value) + ";";
        }
        auto back = parseKeyValues(again, error);
        if (!back || back->size() != pairs->size()) std::abort();
        for (std::size_t i = 0; i < pairs->size(); ++i)
            if ((*back)[i].value != (*pairs)[i].value) std::abort();
    }
    (void)parseUnsigned(input, 65535);
    return 0;
}
