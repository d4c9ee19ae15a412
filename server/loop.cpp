#include "server/loop.h"

#include "proto/packet.h"

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>

#include <pthread.h>
#include <sys/socket.h>

namespace kw::server {
namespace {

constexpr auto kSweepInterval = std::chrono::seconds(1);

} // namespace

Loop::Loop(std::size_t number, asio::io_context& home, NowFunction now)
    : m_number(number), m_ownIo(number == 0 ? nullptr : std::make_unique<asio::io_context>(1)),
      m_io(m_ownIo ? *m_ownIo : home), m_now(std::move(now)), m_socket(m_io), m_sweepTimer(m_io),
      m_mailbox(m_io) {}

Loop::~Loop() { stop(); }

bool Loop::open(const udp::endpoint& local, bool reusePort, std::string& error) {
    asio::error_code ec;
    m_socket.open(local.protocol(), ec);
    if (!ec && local.address().is_v6()) m_socket.set_option(asio::ip::v6_only(false), ec);
    if (!ec && reusePort) {
        // The kernel spreads datagrams over the sockets by a hash of their 4-tuple
        // (socket(7), SO_REUSEPORT), so one source's datagrams reach one loop until its
        // address or port changes.
        const int on = 1;
        if (::setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
            ec = asio::error_code(errno, asio::system_category());
    }
    if (!ec) m_socket.bind(local, ec);
    if (!ec) m_socket.non_blocking(true, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    return true;
}

void Loop::start(Receive receive) {
    m_receive = std::move(receive);
    m_mailbox.start([this](const std::function<void()>& runAll) {
        // The answers that the tasks produce leave together, as those of a batch do.
        const bool outer = m_batching;
        m_batching = true;
        const Mailbox::WakeLater later;
        runAll();
        if (!outer) {
            flush();
            m_batching = false;
        }
    });
    if (m_socket.is_open()) this->receive();
    if (m_number == 0) return;
    armSweep();
    m_thread = std::thread([this] {
        const std::string name = "kwserver-loop" + std::to_string(m_number);
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        m_io.run();
    });
}

void Loop::stop() {
    if (m_number == 0) {
        if (m_stopping) return;
        m_stopping = true;
        asio::error_code ec;
        m_socket.close(ec);
        m_mailbox.close();
        return;
    }
    if (!m_thread.joinable()) return;
    m_mailbox.post([this] {
        m_stopping = true;
        asio::error_code ec;
        m_socket.close(ec);
        m_sweepTimer.cancel();
        m_mailbox.close();
    });
    m_thread.join();
}

void Loop::receive() {
    m_socket.async_wait(udp::socket::wait_read, [this](const asio::error_code& ec) {
        if (m_stopping || ec == asio::error::operation_aborted) return;
        drainSocket();
        receive();
    });
}

void Loop::drainSocket() {
    // A bounded number of batches per wake-up, so that timers, signals and the mailbox get
    // their turn under a flood.
    constexpr int kRounds = 16;
    const int fd = m_socket.native_handle();
    m_batching = true;
    for (int round = 0; round < kRounds; ++round) {
        const Mailbox::WakeLater later; // once per batch for each loop it hands work to
        int error = 0;
        const std::size_t count = m_batch.receive(fd, error);
        for (std::size_t i = 0; i < count; ++i) {
            m_moreToRead = i + 1 < count || count == DatagramBatch::kBatch;
            if (m_batch.truncated(i))
                drop(DropReason::Oversized);
            else
                dispatch(m_batch.datagram(i), m_batch.source(i));
        }
        if (m_batch.pending()) flush();
        // Other errors are ICMP reports for earlier sends (Linux returns them on the next
        // receive, e.g. ECONNREFUSED): they say nothing about this socket, so go on.
        if (count < DatagramBatch::kBatch && error == 0) break;
    }
    m_batching = false;
}

void Loop::dispatch(proto::ByteView datagram, const udp::endpoint& from) {
    if (!m_awaiting.empty()) {
        if (auto it = m_awaiting.find(from); it != m_awaiting.end()) {
            if (it->second.held.size() >= kMaxHeldPerSource || m_held >= kMaxHeld)
                return drop(DropReason::HandoffLimit);
            it->second.held.emplace_back(datagram.begin(), datagram.end());
            ++m_held;
            return;
        }
    }
    m_receive(*this, datagram, from);
}

void Loop::sendRaw(proto::ByteView datagram, const udp::endpoint& to) {
    if (m_batching) {
        if (m_batch.queue(datagram, to)) flush();
        return;
    }
    asio::error_code ec;
    m_socket.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
    if (ec) drop(DropReason::SendFailed);
}

void Loop::settled(const udp::endpoint& from) {
    auto it = m_awaiting.find(from);
    if (it == m_awaiting.end() || --it->second.count > 0) return;
    std::vector<proto::Bytes> held = std::move(it->second.held);
    m_awaiting.erase(it);
    m_held -= held.size();
    // In order; one of them may make the source wait again, and the rest then wait too.
    for (const auto& datagram : held) dispatch(datagram, from);
}

void Loop::flush() {
    for (std::size_t failed = m_batch.flush(m_socket.native_handle()); failed > 0; --failed)
        drop(DropReason::SendFailed);
}

void Loop::hintSessionUnknown(std::uint32_t index, const udp::endpoint& from) {
    const std::string source = endpointText(from);
    const auto now = m_now();
    auto it = m_hintSent.find(source);
    if (it != m_hintSent.end()) {
        if (now - it->second < kHintInterval) return;
        it->second = now;
    } else {
        if (m_hintSent.size() >= kMaxHintSources) return;
        m_hintSent.emplace(source, now);
    }
    // 8 bytes for a Data packet of at least 32: never more than the source sent.
    const proto::Bytes hint = proto::buildSessionUnknown(index);
    sendRaw(hint, from);
}

void Loop::sweepHints(Clock::time_point now) {
    std::erase_if(m_hintSent, [&](const auto& e) { return now - e.second >= kHintInterval; });
}

void Loop::armSweep() {
    m_sweepTimer.expires_after(kSweepInterval);
    m_sweepTimer.async_wait([this](const asio::error_code& ec) {
        if (ec || m_stopping) return;
        sweepHints(m_now());
        armSweep();
    });
}

} // namespace kw::server
