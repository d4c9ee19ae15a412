// Windows has no per-datagram receive stamp for UDP sockets, so a datagram is stamped when its
// overlapped receive completes on the I/O thread.
#include "nodelib/udp_stamps.h"

namespace kw::node {

void enableReceiveTimestamps(asio::ip::udp::socket&) {}

void asyncReceiveStamped(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
                         Endpoint& from, std::function<void(std::size_t, TimePoint)> onDatagram,
                         std::function<void(const asio::error_code&)> after) {
    socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), from,
                              [onDatagram = std::move(onDatagram),
                               after = std::move(after)](const asio::error_code& ec,
                                                         std::size_t size) {
                                  const TimePoint arrived = Clock::now();
                                  if (!ec) onDatagram(size, arrived);
                                  after(ec);
                              });
}

} // namespace kw::node

namespace kw::node {

TimePoint sendStamped(asio::ip::udp::socket&, const std::function<void()>& send,
                      std::vector<Endpoint>&) {
    const TimePoint left = Clock::now();
    send();
    return left;
}

} // namespace kw::node
