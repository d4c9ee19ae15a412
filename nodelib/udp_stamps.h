// When datagrams really arrived and left the node's socket. Where the system stamps them in its
// network stack (POSIX: SO_TIMESTAMPNS on receipt, SO_TIMESTAMPING on transmit) those stamps
// are used, so a ping's RTT holds neither the I/O thread's wake-up, nor the encryption, nor the
// send call's own delivery work; elsewhere (Windows, which has no per-datagram stamps for UDP)
// a stamp is the clock read when the receive completes or right before the send.
#pragma once

#include "nodelib/net.h"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace kw::node {

// Asks the system to stamp each datagram that the socket receives, and to be ready to stamp
// the transmit of those sent through sendStamped. Without it, or where the system cannot, the
// stamps below fall back to the clock.
void enableReceiveTimestamps(asio::ip::udp::socket& socket);

// Arms one receive. Once the socket is readable, each datagram that is waiting (a bounded
// number) is read into buffer with its sender in from and handed to onDatagram with its
// size and arrival time on Clock; then after runs once, with the error that ended the batch
// or none, and may arm the next receive.
void asyncReceiveStamped(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
                         Endpoint& from, std::function<void(std::size_t, TimePoint)> onDatagram,
                         std::function<void(const asio::error_code&)> after);

// Runs send (which sends one datagram on socket) and returns when that datagram left, on
// Clock. Reading the transmit stamp takes three more system calls, so it is for the few
// datagrams whose departure is measured. Error reports for earlier datagrams that come off
// the error queue on the way are added to unreachable.
TimePoint sendStamped(asio::ip::udp::socket& socket, const std::function<void()>& send,
                      std::vector<Endpoint>& unreachable);

// The time on Clock of a stamp that the system took at stamp on its real-time clock, read now
// as realNow and steadyNow. A stamp that the real-time clock's steps put in the future or more
// than a second back is not trusted: steadyNow is returned.
TimePoint stampToSteady(std::chrono::nanoseconds stamp, std::chrono::nanoseconds realNow,
                        TimePoint steadyNow);

} // namespace kw::node
