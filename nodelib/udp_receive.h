// Reading the node's socket with the time each datagram arrived. Where the system stamps
// datagrams as they enter the host (POSIX: SO_TIMESTAMPNS), that stamp is used, so a ping's RTT
// holds neither the I/O thread's wake-up nor its decryption; elsewhere (Windows, which has no
// per-datagram stamp for UDP) the stamp is the clock read when the receive completes.
#pragma once

#include "nodelib/net.h"

#include <cstdint>
#include <functional>
#include <span>

namespace kw::node {

// Asks the system to stamp each datagram that the socket receives; without it, or where the
// system cannot, the stamps below fall back to the clock at the read.
void enableReceiveTimestamps(asio::ip::udp::socket& socket);

// Arms one receive. Once the socket is readable, each datagram that is waiting (a bounded
// number) is read into buffer with its sender in from and handed to onDatagram with its
// size and arrival time on Clock; then after runs once, with the error that ended the batch
// or none, and may arm the next receive.
void asyncReceiveStamped(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
                         Endpoint& from, std::function<void(std::size_t, TimePoint)> onDatagram,
                         std::function<void(const asio::error_code&)> after);

// The arrival time on Clock of a datagram that the system stamped at stamp on its real-time
// clock, read now as realNow and steadyNow. A stamp that the real-time clock's steps put in
// the future or more than a second back is not trusted: steadyNow is returned.
TimePoint stampToSteady(std::chrono::nanoseconds stamp, std::chrono::nanoseconds realNow,
                        TimePoint steadyNow);

} // namespace kw::node
