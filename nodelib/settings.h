// The six settings strings of a node, read once by Start. Each is Key=Value;Key=Value... with
// ; = and \ inside a value escaped by a backslash; RelayCfg is markup instead.
#pragma once

#include "nodelib/birthday.h"
#include "nodelib/log.h"
#include "proto/crypto.h"
#include "proto/endpoint.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::node {

struct KeyValue {
    std::string key;
    std::string value;
};

// Splits and unescapes a settings string. nullopt when it is malformed; error then says why.
std::optional<std::vector<KeyValue>> parseKeyValues(std::string_view text, std::string& error);
std::string escapeSettingValue(std::string_view value);

// "1.2.3.4:7781", "[::1]:7781" or "name.example:7781" (proto::kConfiguredAddress).
using proto::HostPort;
std::optional<std::uint32_t> parseUnsigned(std::string_view text, std::uint32_t max);

struct ServerConfig {
    std::string name; // the server object
    HostPort addr;
    std::optional<proto::Digest> keyPin; // SHA-256 of the server's static public key
    // Stream=HOST:PORT: the server's TCP/TLS listener, for when UDP to addr gets no answer.
    std::optional<HostPort> stream;
    std::optional<bool> streamTls; // StreamTls=0|1; unset: TLS on port 443 only
};

struct LocalConfig {
    std::string candidateIpv4; // offered to peers; empty when none (0.0.0.0)
    std::uint16_t port = 0;    // 0: an ephemeral port
};

// NodeCfg PortMapping: the protocols that the node may ask its router with for a mapping.
struct PortMappingConfig {
    bool pcp = true;
    bool natPmp = true;
    bool upnp = true;
    bool any() const { return pcp || natPmp || upnp; }
};

struct NodeConfig {
    unsigned p2pTryTimeSeconds = 5;
    bool peersOnly = false; // PeersOnly=1: introductions only from users with a peer object
    PortMappingConfig portMapping;
    bool netCheck = false;   // NetCheck=1: what the NAT probe learned goes to the handler too
    BirthdayConfig birthday; // Birthday=0 turns it off; BirthdayPorts=lo-hi where it probes
};

// RelayCfg (Type){n}: 0 TURN over UDP, then TCP, then TLS where UDP gets no answer; 1 TCP;
// 2 TLS; 3 UDP only. A Type beyond these is kept as kUnknownRelayType, logged and skipped.
inline constexpr unsigned kMaxRelayType = 3;
inline constexpr unsigned kUnknownRelayType = ~0u;

struct RelayServer {
    unsigned type = 0;
    std::string caFile; // (CAFile){path}: the CAs that a TLS relay's certificate must chain to
    unsigned load = 0;
    HostPort addr;
};

struct Settings {
    ServerConfig server;
    LocalConfig local;
    NodeConfig node;
    unsigned logMask = Logger::kDefaultMask;
    std::vector<RelayServer> relays;
};

struct SettingsTexts {
    std::string control, classes, server, local, relay, node;
};

// Reads all six strings. ControlCfg comes first and sets the logger's levels for the rest.
// Unknown keys are logged and ignored; a malformed or missing required value is logged and
// gives nullopt, so that Start fails with a line that says what to fix.
std::optional<Settings> readSettings(const SettingsTexts& texts, Logger& log);

} // namespace kw::node
