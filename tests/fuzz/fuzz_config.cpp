// The server's configuration file (/etc/kwserver.conf), through the whole command-line parse
// that reads it (kwserver --config FILE), and its line parser alone: any text gives a
// configuration or an error message, never a crash.
#include "server/config.h"
#include "server/config_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

using namespace kw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<server::ConfigEntry> entries;
    std::string error;
    const bool parsed = server::parseConfigText(text, "fuzz.conf", entries, error);
    if (parsed == !error.empty()) std::abort(); // an error exactly when it fails

    static const std::string path = "/tmp/fuzz_config." + std::to_string(::getpid()) + ".conf";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    std::string out, errors;
    (void)server::parseArguments({"kwserver", "--config", path}, out, errors);
    return 0;
}
