#include "nodelib/settings.h"

#include "nodelib/markup.h"

#include <asio/ip/address.hpp>

namespace kw::node {
namespace {

constexpr std::size_t kMaxSettingsText = 16 * 1024;

bool isIpv4Literal(std::string_view text) {
    asio::error_code ec;
    asio::ip::make_address_v4(std::string(text), ec);
    return !ec;
}

std::optional<proto::Digest> parseHexDigest(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    proto::Digest out{};
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

std::vector<std::string_view> splitColons(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        std::size_t c = text.find(':');
        parts.push_back(text.substr(0, c));
        if (c == std::string_view::npos) return parts;
        text.remove_prefix(c + 1);
    }
}

// Reads one Key=Value string into a handler per key; false (with a log line) when it is
// malformed or a handler refuses its value.
template <class OnKey>
bool readKeys(const char* what, const std::string& text, const Logger& log, OnKey onKey) {
    std::string error;
    auto pairs = parseKeyValues(text, error);
    if (!pairs) {
        log.print(LogLevel::Error, "%s cannot be read: %s.", what, error.c_str());
        return false;
    }
    std::vector<std::string> seen;
    for (const KeyValue& kv : *pairs) {
        bool duplicate = false;
        for (const auto& s : seen) duplicate = duplicate || s == kv.key;
        if (duplicate) {
            log.print(LogLevel::Warning, "%s names %s twice; the first value is used.", what,
                      kv.key.c_str());
            continue;
        }
        seen.push_back(kv.key);
        int r = onKey(kv);
        if (r < 0) return false; // the handler logged why
        if (r == 0)
            log.print(LogLevel::Warning, "%s key %s is not known and is ignored.", what,
                      kv.key.c_str());
    }
    return true;
}

bool readServer(const std::string& text, const Logger& log, ServerConfig& out) {
    bool haveName = false, haveAddr = false;
    bool ok = readKeys("ServerCfg", text, log, [&](const KeyValue& kv) -> int {
        if (kv.key == "Name") {
            if (kv.value.empty() || kv.value.size() > 255) {
                log.print(LogLevel::Error, "ServerCfg Name must be 1 to 255 bytes long.");
                return -1;
            }
            out.name = kv.value;
            haveName = true;
            return 1;
        }
        if (kv.key == "Addr") {
            auto hp = proto::parseHostPort(kv.value, proto::kConfiguredAddress);
            if (!hp) {
                log.print(LogLevel::Error,
                          "ServerCfg Addr=%s is not host:port (an IPv4 address, a bracketed "
                          "IPv6 address or a DNS name, and a port from 1 to 65535).",
                          kv.value.c_str());
                return -1;
            }
            out.addr = *hp;
            haveAddr = true;
            return 1;
        }
        if (kv.key == "Stream") {
            auto hp = proto::parseHostPort(kv.value, proto::kConfiguredAddress);
            if (!hp) {
                log.print(LogLevel::Error,
                          "ServerCfg Stream=%s is not host:port (an IPv4 address, a bracketed "
                          "IPv6 address or a DNS name, and a port from 1 to 65535).",
                          kv.value.c_str());
                return -1;
            }
            out.stream = *hp;
            return 1;
        }
        if (kv.key == "StreamTls") {
            if (kv.value != "0" && kv.value != "1") {
                log.print(LogLevel::Error, "ServerCfg StreamTls must be 0 or 1.");
                return -1;
            }
            out.streamTls = kv.value == "1";
            return 1;
        }
        if (kv.key == "Digest") {
            if (kv.value != "1") {
                log.print(LogLevel::Error,
                          "ServerCfg Digest=%s is not supported: this node logs in with "
                          "SCRAM-SHA-256 only (Digest=1).",
                          kv.value.c_str());
                return -1;
            }
            return 1;
        }
        if (kv.key == "Key") {
            auto pin = parseHexDigest(kv.value);
            if (!pin) {
                log.print(LogLevel::Error,
                          "ServerCfg Key must be the 64 hex digits of the server key's SHA-256 "
                          "fingerprint.");
                return -1;
            }
            out.keyPin = *pin;
            return 1;
        }
        return 0;
    });
    if (!ok) return false;
    if (!haveName || !haveAddr) {
        log.print(LogLevel::Error, "ServerCfg needs Name=<server object> and Addr=<host:port>.");
        return false;
    }
    return true;
}

bool readLocal(const std::string& text, const Logger& log, LocalConfig& out) {
    return readKeys("LocalCfg", text, log, [&](const KeyValue& kv) -> int {
        if (kv.key != "Addr") return 0;
        auto parts = splitColons(kv.value);
        bool ok = parts.size() == 6;
        std::optional<std::uint32_t> port;
        if (ok) {
            for (int i : {0, 1, 2, 5}) ok = ok && parseUnsigned(parts[i], 0xFFFFFFFFu).has_value();
            ok = ok && isIpv4Literal(parts[3]);
            port = parseUnsigned(parts[4], 65535);
            ok = ok && port.has_value();
        }
        if (!ok) {
            log.print(LogLevel::Error,
                      "LocalCfg Addr=%s is not a:b:c:<ipv4>:<port>:<flags> with numbers and an "
                      "IPv4 address.",
                      kv.value.c_str());
            return -1;
        }
        out.candidateIpv4 = parts[3] == "0.0.0.0" ? std::string() : std::string(parts[3]);
        out.port = static_cast<std::uint16_t>(*port);
        return 1;
    });
}

// "0", "1", or names out of pcp, natpmp, upnp separated by commas.
std::optional<PortMappingConfig> parsePortMapping(std::string_view text) {
    if (text == "1") return PortMappingConfig{};
    PortMappingConfig out{false, false, false};
    if (text == "0") return out;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view name = text.substr(0, comma);
        if (name == "pcp") {
            out.pcp = true;
        } else if (name == "natpmp") {
            out.natPmp = true;
        } else if (name == "upnp") {
            out.upnp = true;
        } else {
            return std::nullopt;
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
        if (text.empty()) return std::nullopt; // a trailing comma
    }
    if (!out.any()) return std::nullopt;
    return out;
}

bool readNode(const std::string& text, const Logger& log, NodeConfig& out) {
    return readKeys("NodeCfg", text, log, [&](const KeyValue& kv) -> int {
        if (kv.key == "P2PTryTime") {
            auto v = parseUnsigned(kv.value, 3600);
            if (!v) {
                log.print(LogLevel::Error,
                          "NodeCfg P2PTryTime=%s is not a number of seconds "
                          "from 0 to 3600.",
                          kv.value.c_str());
                return -1;
            }
            out.p2pTryTimeSeconds = *v;
            return 1;
        }
        if (kv.key == "PeersOnly") {
            if (kv.value != "0" && kv.value != "1") {
                log.print(LogLevel::Error,
                          "NodeCfg PeersOnly=%s must be 0 (answer every "
                          "introduction) or 1 (only those from peer objects).",
                          kv.value.c_str());
                return -1;
            }
            out.peersOnly = kv.value == "1";
            return 1;
        }
        if (kv.key == "PortMapping") {
            auto protocols = parsePortMapping(kv.value);
            if (!protocols) {
                log.print(LogLevel::Error,
                          "NodeCfg PortMapping=%s must be 0 (no port mapping), 1 (PCP, NAT-PMP "
                          "and UPnP) or a comma-separated list of pcp, natpmp and upnp.",
                          kv.value.c_str());
                return -1;
            }
            out.portMapping = *protocols;
            return 1;
        }
        if (kv.key == "Birthday") {
            if (kv.value != "0" && kv.value != "1") {
                log.print(LogLevel::Error,
                          "NodeCfg Birthday=%s must be 0 (no spare sockets and no probes for "
                          "a peer behind a NAT that maps per destination) or 1.",
                          kv.value.c_str());
                return -1;
            }
            out.birthday.enabled = kv.value == "1";
            return 1;
        }
        if (kv.key == "BirthdayPorts") {
            const auto dash = kv.value.find('-');
            const auto lo = dash == std::string::npos
                                ? std::nullopt
                                : parseUnsigned(std::string_view(kv.value).substr(0, dash), 65535);
            const auto hi = dash == std::string::npos
                                ? std::nullopt
                                : parseUnsigned(std::string_view(kv.value).substr(dash + 1), 65535);
            if (!lo || !hi || *lo == 0 || *lo > *hi) {
                log.print(LogLevel::Error,
                          "NodeCfg BirthdayPorts=%s must be a port range lo-hi, 1 <= lo <= hi "
                          "<= 65535 (the ports that the peer's NAT maps from).",
                          kv.value.c_str());
                return -1;
            }
            out.birthday.firstPort = static_cast<std::uint16_t>(*lo);
            out.birthday.lastPort = static_cast<std::uint16_t>(*hi);
            return 1;
        }
        if (kv.key == "NetCheck") {
            if (kv.value != "0" && kv.value != "1") {
                log.print(LogLevel::Error,
                          "NodeCfg NetCheck=%s must be 0 (keep what the node learns of its NAT "
                          "to itself) or 1 (tell the handler too).",
                          kv.value.c_str());
                return -1;
            }
            out.netCheck = kv.value == "1";
            return 1;
        }
        // Accepted for compatibility with existing callers; they do not change what this
        // node does.
        if (kv.key == "Type" || kv.key == "SKTBufSize2" || kv.key == "Option") return 1;
        return 0;
    });
}

bool readControl(const std::string& text, const Logger& log, unsigned& mask) {
    return readKeys("ControlCfg", text, log, [&](const KeyValue& kv) -> int {
        if (kv.key.size() == 9 && kv.key.compare(0, 8, "LogLevel") == 0 && kv.key[8] >= '0' &&
            kv.key[8] <= '3') {
            unsigned bit = 1u << (kv.key[8] - '0');
            if (kv.value == "1") {
                mask |= bit;
            } else if (kv.value == "0") {
                mask &= ~bit;
            } else {
                log.print(LogLevel::Error, "ControlCfg %s=%s must be 0 or 1.", kv.key.c_str(),
                          kv.value.c_str());
                return -1;
            }
            return 1;
        }
        if (kv.key == "Type" || kv.key == "Debug") return 1;
        return 0;
    });
}

bool readRelays(const std::string& text, const Logger& log, std::vector<RelayServer>& out) {
    auto elements = markup::parse(text);
    if (!elements) {
        log.print(LogLevel::Error,
                  "RelayCfg is not well-formed markup "
                  "((Relay0){(Type){0}(Load){0}(Addr){host:port}}...).");
        return false;
    }
    for (const markup::Element& e : *elements) {
        std::string name = markup::unescape(e.name);
        if (name.compare(0, 5, "Relay") != 0) {
            log.print(LogLevel::Warning, "RelayCfg element %s is not known and is ignored.",
                      name.c_str());
            continue;
        }
        RelayServer relay;
        auto addr = markup::readValue(e.value, "Addr");
        auto hp = addr ? proto::parseHostPort(*addr, proto::kConfiguredAddress) : std::nullopt;
        if (!hp) {
            log.print(LogLevel::Error, "RelayCfg %s needs (Addr){host:port}.", name.c_str());
            return false;
        }
        relay.addr = *hp;
        if (auto t = markup::readValue(e.value, "Type")) {
            const auto type = parseUnsigned(*t, kMaxRelayType);
            relay.type = type.value_or(kUnknownRelayType);
            if (!type)
                log.print(LogLevel::Warning,
                          "RelayCfg %s has (Type){%s}, which is not known: 0 is TURN over UDP "
                          "with TCP and then TLS where UDP gets no answer, 1 TURN over TCP, 2 "
                          "TURN over TLS, 3 TURN over UDP only. It is skipped.",
                          name.c_str(), t->c_str());
        }
        if (auto ca = markup::readValue(e.value, "CAFile")) relay.caFile = *ca;
        if (auto l = markup::readValue(e.value, "Load"))
            relay.load = parseUnsigned(*l, 1000000).value_or(0);
        out.push_back(relay);
    }
    return true;
}

} // namespace

std::optional<std::vector<KeyValue>> parseKeyValues(std::string_view text, std::string& error) {
    if (text.size() > kMaxSettingsText) {
        error = "it is longer than 16 KiB";
        return std::nullopt;
    }
    std::vector<KeyValue> out;
    KeyValue current;
    bool inValue = false;
    auto finish = [&]() -> bool {
        if (!inValue) {
            if (current.key.empty()) return true; // empty segment, e.g. a trailing ';'
            error = "\"" + current.key + "\" has no '='";
            return false;
        }
        if (current.key.empty()) {
            error = "a value has no key";
            return false;
        }
        out.push_back(std::move(current));
        current = KeyValue{};
        inValue = false;
        return true;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') {
            if (i + 1 >= text.size()) {
                error = "it ends inside an escape";
                return std::nullopt;
            }
            c = text[++i];
            (inValue ? current.value : current.key) += c;
        } else if (c == ';') {
            if (!finish()) return std::nullopt;
        } else if (c == '=' && !inValue) {
            inValue = true;
        } else {
            (inValue ? current.value : current.key) += c;
        }
    }
    if (!finish()) return std::nullopt;
    return out;
}

std::string escapeSettingValue(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == ';' || c == '=' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::optional<std::uint32_t> parseUnsigned(std::string_view text, std::uint32_t max) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > max) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

std::optional<Settings> readSettings(const SettingsTexts& texts, Logger& log) {
    Settings s;
    if (!readControl(texts.control, log, s.logMask)) return std::nullopt;
    log.setMask(s.logMask);
    if (!readServer(texts.server, log, s.server)) return std::nullopt;
    if (!readLocal(texts.local, log, s.local)) return std::nullopt;
    if (!readNode(texts.node, log, s.node)) return std::nullopt;
    if (!readRelays(texts.relay, log, s.relays)) return std::nullopt;
    // ClassCfg names data classes of an older object model; this node has none to configure.
    return s;
}

} // namespace kw::node
