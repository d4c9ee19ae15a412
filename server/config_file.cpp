/*
 * Turns configuration text into key, value and line triples, then feeds them to a CLI11 app as if
 * they had been given as command-line options. readConfigFile loads the whole file and hands it to
 * parseConfigText, which cuts it into lines and stops at the first bad one. applyConfigEntries
 * must come after the app has parsed its command line, because it tells by an option's count
 * whether the file may still set it. The line number travels in each entry so that later errors
 * can name the place.
 */
#include "server/config_file.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

namespace kw::server {
namespace {

// Measured on the raw line without its newline, before trimming, so trailing spaces count too.
constexpr std::size_t kMaxLine = 4096;

// The result is a view into text and lives no longer than it. Stripping '\r' is what lets files
// with CRLF line ends parse; a blank line gives an empty view.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

bool validKey(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// Parses one line into entry; "" when it is good, otherwise what is wrong with it.
std::string parseLine(std::string_view text, ConfigEntry& entry) {
    // The first '=' splits the line, so a value may contain more of them: "a = b=c" gives the
    // value "b=c".
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) return "expected key = value";
    const std::string_view key = trimmed(text.substr(0, equals));
    // A '#' after the value is kept as part of it; comments are recognised by parseConfigText only
    // at the start of a line.
    std::string_view value = trimmed(text.substr(equals + 1));
    if (!validKey(key)) return "expected key = value, with a key such as listen or db";
    // A quoted value keeps its spaces; the quotes are not part of it.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    // Tested after the quotes are gone, so "" is refused as well, while quoted spaces count as a
    // value.
    if (value.empty()) return std::string(key) + " has no value";
    entry.key = std::string(key);
    entry.value = std::string(value);
    return {};
}

// A flag takes true or false in the file; CLI11 wants its own spelling of either.
bool flagValue(std::string_view value, std::string& out) {
    // The comparison is case-sensitive: "True" matches neither list and leaves out untouched.
    for (const char* yes : {"true", "yes", "on", "1"})
        if (value == yes) return out = "true", true;
    for (const char* no : {"false", "no", "off", "0"})
        if (value == no) return out = "false", true;
    return false;
}

std::string at(const std::string& path, int line) {
    return path + ":" + std::to_string(line) + ": ";
}

} // namespace

bool readConfigFile(const std::string& path, std::vector<ConfigEntry>& entries,
                    std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the configuration file " + path;
        return false;
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        error = "cannot read the configuration file " + path;
        return false;
    }
    return parseConfigText(text, path, entries, error);
}

// Good entries are appended as they are found, so after a failure entries still holds those from
// before the bad line.
bool parseConfigText(std::string_view file, const std::string& path,
                     std::vector<ConfigEntry>& entries, std::string& error) {
    int number = 0;
    for (std::size_t start = 0; start < file.size();) {
        // Without a final newline find gives npos and min turns that into the text's size. start
        // then lies past the end and the loop stops. "a = 1\n" gives end 5 and start 6, so no
        // empty second line is counted.
        const std::size_t end = std::min(file.find('\n', start), file.size());
        const std::string_view text = file.substr(start, end - start);
        start = end + 1;
        ++number;
        if (text.size() > kMaxLine) {
            error = at(path, number) + "the line is longer than " + std::to_string(kMaxLine) +
                    " bytes";
            return false;
        }
        const std::string_view line = trimmed(text);
        if (line.empty() || line.front() == '#') continue;
        ConfigEntry entry;
        entry.line = number;
        if (std::string why = parseLine(line, entry); !why.empty()) {
            error = at(path, number) + why;
            return false;
        }
        entries.push_back(std::move(entry));
    }
    return true;
}

bool applyConfigEntries(CLI::App& app, const std::string& path,
                        const std::vector<ConfigEntry>& entries,
                        std::map<std::string, std::string>& where, std::string& error) {
    // These are refused like unknown keys, even though the app may have options of those names.
    static const std::set<std::string> kNotInFile = {"config", "help", "version"};
    std::map<std::string, int> firstLine;
    std::set<CLI::Option*> touched;
    for (const ConfigEntry& entry : entries) {
        CLI::Option* option = kNotInFile.count(entry.key)
                                  ? nullptr
                                  : app.get_option_no_throw("--" + entry.key);
        if (!option) {
            error = at(path, entry.line) + "unknown key " + entry.key +
                    " (a key is a command-line option without its --, see kwserver --help)";
            return false;
        }
        const auto [seen, fresh] = firstLine.emplace(entry.key, entry.line);
        // Only an option that takes several values may repeat. This comes before the command-line
        // check, so a doubled key is an error even when the command line overrides it.
        if (!fresh && option->get_items_expected_max() <= 1) {
            error = at(path, entry.line) + entry.key + " is set already on line " +
                    std::to_string(seen->second);
            return false;
        }
        // touched tells the file's own values from those of the command line: after the first
        // "name" line count() is already 1, and without touched the second would be dropped.
        if (option->count() > 0 && !touched.count(option)) continue; // the command line wins
        std::string value = entry.value;
        // An expected maximum of 0 marks a flag. Its value is rewritten to "true" or "false";
        // other options get the text as it stands.
        if (option->get_expected_max() == 0 && !flagValue(entry.value, value)) {
            error = at(path, entry.line) + entry.key + " takes true or false, not " + entry.value;
            return false;
        }
        option->add_result(value);
        touched.insert(option);
        where[entry.key] = at(path, seen->second) + entry.key;
    }
    // Conversion waits until all entries are added, so an option with several values is handled
    // once with the full list. The set is ordered by pointer, so with two bad values the one
    // reported need not be the earlier line.
    for (CLI::Option* option : touched) {
        const std::string key = option->get_name(false, true).substr(2);
        try {
            option->run_callback();
        } catch (const CLI::Error& e) {
            // CLI11 names the option itself ("--max-sessions: Value 5 not in range ...").
            std::string why = e.what();
            // The 4 covers the leading "--" and the ": " after the name. For max-sessions, 16
            // characters go, and the message names the key once, after the file and line.
            if (why.starts_with("--" + key + ": ")) why.erase(0, key.size() + 4);
            error = at(path, firstLine[key]) + key + ": " + why;
            return false;
        }
    }
    return true;
}

} // namespace kw::server
