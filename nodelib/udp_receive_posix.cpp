// Kernel receive stamps through recvmsg. SO_TIMESTAMPNS stamps each datagram on the real-time
// clock when it enters the network stack (socket(7)); the stamp is moved onto the steady clock
// by the age that the real-time clock gives it at the read.
#include "nodelib/udp_receive.h"

#include <asio/error.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <sys/socket.h>
#include <sys/uio.h>

namespace kw::node {
namespace {

// Enough for one wake-up under load; then the timers get their turn.
constexpr int kReadsPerWakeup = 64;

std::chrono::nanoseconds sinceEpoch(const timespec& ts) {
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// One waiting datagram without blocking; its size, or the error (would_block when none waits).
std::size_t readOne(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
                    Endpoint& from, TimePoint& arrived, asio::error_code& ec) {
    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))];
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
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp{}, now{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        ::clock_gettime(CLOCK_REALTIME, &now);
        arrived = stampToSteady(sinceEpoch(stamp), sinceEpoch(now), arrived);
    }
    return static_cast<std::size_t>(n);
}

} // namespace

void enableReceiveTimestamps(asio::ip::udp::socket& socket) {
    int on = 1;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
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
