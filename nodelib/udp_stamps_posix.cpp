// Kernel stamps through recvmsg (socket(7), Documentation/networking/timestamping.rst). Receive
// stamps come from SO_TIMESTAMPNS, taken when a datagram enters the network stack. Transmit
// stamps come from SO_TIMESTAMPING's software stamp, taken as the device takes the datagram
// (where a capture on that device sees it); it is switched on only around the sends that want
// it and read off the socket's error queue, where the system files it. Both are on the
// real-time clock and are moved onto the steady clock by the age that clock gives them.
#include "nodelib/udp_stamps.h"

#include "nodelib/sockaddr_posix.h"

#include <asio/error.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace kw::node {
namespace {

// Enough for one wake-up under load; then the timers get their turn.
constexpr int kReadsPerWakeup = 64;
// Reported in software, without a copy of the datagram: the stamp is all that is wanted.
constexpr unsigned kReportFlags = SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY;

std::chrono::nanoseconds sinceEpoch(const timespec& ts) {
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TimePoint onSteadyClock(const timespec& stamp) {
    const TimePoint steadyNow = Clock::now();
    timespec realNow{};
    ::clock_gettime(CLOCK_REALTIME, &realNow);
    return stampToSteady(sinceEpoch(stamp), sinceEpoch(realNow), steadyNow);
}

// One waiting datagram without blocking; its size, or the error (would_block when none waits).
std::size_t readOne(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer, Endpoint& from,
                    TimePoint& arrived, asio::error_code& ec) {
    iovec iov{buffer.data(), buffer.size()};
    // Room for SCM_TIMESTAMPNS and the SCM_TIMESTAMPING that the transmit setting adds.
    alignas(cmsghdr) unsigned char
        control[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(scm_timestamping))];
    msghdr msg{};
    msg.msg_name = from.data();
    msg.msg_namelen = static_cast<socklen_t>(from.capacity());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0) {
        ec = asio::error_code(errno, asio::error::get_system_category());
        return 0;
    }
    ec.clear();
    from.resize(msg.msg_namelen);
    arrived = Clock::now();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            arrived = onSteadyClock(stamp);
            break;
        }
    }
    return static_cast<std::size_t>(n);
}

void setTimestamping(asio::ip::udp::socket& socket, unsigned flags) {
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
}

// The transmit stamp off the error queue, passing on the error reports found before it.
bool takeTransmitStamp(asio::ip::udp::socket& socket, TimePoint& left,
                       std::vector<Endpoint>& unreachable) {
    for (int i = 0; i < 8; ++i) {
        ErrorQueueEntry entry;
        if (!entry.read(socket.native_handle())) return false;
        bool stamp = false;
        std::optional<timespec> when;
        for (cmsghdr* c = CMSG_FIRSTHDR(&entry.msg); c; c = CMSG_NXTHDR(&entry.msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING) {
                scm_timestamping ts{};
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                when = ts.ts[0];
            } else if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
                       (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
                sock_extended_err err{};
                std::memcpy(&err, CMSG_DATA(c), sizeof err);
                stamp = err.ee_origin == SO_EE_ORIGIN_TIMESTAMPING;
            }
        }
        if (stamp && when) {
            left = onSteadyClock(*when);
            return true;
        }
        if (!stamp) {
            if (auto ep = endpointOf(entry.addr)) unreachable.push_back(*ep);
        }
    }
    return false;
}

} // namespace

void enableReceiveTimestamps(asio::ip::udp::socket& socket) {
    int on = 1;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    setTimestamping(socket, kReportFlags);
}

TimePoint sendStamped(asio::ip::udp::socket& socket, const std::function<void()>& send,
                      std::vector<Endpoint>& unreachable) {
    // The setting is read when the datagram is sent, so only this one is stamped.
    setTimestamping(socket, kReportFlags | SOF_TIMESTAMPING_TX_SOFTWARE);
    TimePoint left = Clock::now();
    send();
    setTimestamping(socket, kReportFlags);
    // Where the device sends later than the call returns (not loopback, rarely a real NIC),
    // the stamp is not there yet: the clock before the send stands in for it.
    takeTransmitStamp(socket, left, unreachable);
    return left;
}

void asyncReceiveStamped(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
                         Endpoint& from, std::function<void(std::size_t, TimePoint)> onDatagram,
                         std::function<void(const asio::error_code&)> after) {
    // Waiting for readability and reading with recvmsg ourselves is what brings the stamp;
    // asio's own receive calls read no control messages.
    socket.async_wait(asio::ip::udp::socket::wait_read,
                      [&socket, buffer, &from, onDatagram = std::move(onDatagram),
                       after = std::move(after)](const asio::error_code& waitError) {
                          if (waitError) {
                              after(waitError);
                              return;
                          }
                          asio::error_code ec;
                          for (int i = 0; i < kReadsPerWakeup && socket.is_open(); ++i) {
                              TimePoint arrived;
                              const std::size_t size = readOne(socket, buffer, from, arrived, ec);
                              if (ec) break;
                              onDatagram(size, arrived);
                          }
                          if (ec == asio::error::would_block || ec == asio::error::try_again)
                              ec.clear();
                          after(ec);
                      });
}

} // namespace kw::node
