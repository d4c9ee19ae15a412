// kwserver's configuration file: one "key = value" per line, a key for every command-line
// option ("listen = 0.0.0.0:7781", "name = ..." once per name, "no-anonymous = true"), blank
// lines and lines starting with '#' ignored. Options on the command line win over the file.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace kw::server {

struct ConfigEntry {
    std::string key;
    std::string value;
    int line = 0;
};

// Reads the file; false with "FILE:LINE: what is wrong" (or why it cannot be read) in error.
bool readConfigFile(const std::string& path, std::vector<ConfigEntry>& entries, std::string& error);
// The same for the file's text; path only names it in the errors.
bool parseConfigText(std::string_view text, const std::string& path,
                     std::vector<ConfigEntry>& entries, std::string& error);

// Gives the entries to the options of app that its command line left unset, as if given there.
// where gets "FILE:LINE: key" for every option set from the file, for later messages about its
// value. false with "FILE:LINE: what is wrong" in error: an unknown key, a key set twice, a
// value that the option refuses.
bool applyConfigEntries(CLI::App& app, const std::string& path,
                        const std::vector<ConfigEntry>& entries,
                        std::map<std::string, std::string>& where, std::string& error);

} // namespace kw::server
