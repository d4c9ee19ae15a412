// Shared helpers of the tests that run a real kwserver process.
#pragma once

#include "raw_client.h"

#include "tests/support/kwserver_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kw::test {

// The static key fingerprint from the start line, "" when absent.
std::string fingerprintFromLog(const KwServerProcess& server);

// Sends a cookieless ServerInit with this sender index: the CookieReply it gets is the last
// answer to everything the socket sent before, since the server's loop answers in order. Only a
// ServerResponse may come later when the key work runs on the key pool (--threads above 1).
void sendMarker(UdpSocket& socket, int port, std::uint32_t markerIndex);
// Receives until the marker's CookieReply; returns what came before it. nullopt without it.
std::optional<std::vector<Bytes>> answersBeforeMarker(UdpSocket& socket, std::uint32_t markerIndex,
                                                      std::size_t* bytesWithMarker = nullptr);

// Creates an account with `kwserver user add NAME --db FILE`, the password on standard input.
void addUser(const std::string& db, const std::string& name, const std::string& password);

inline constexpr std::uint32_t kMarker = 0x6d61726b; // "mark"

} // namespace kw::test
