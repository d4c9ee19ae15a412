// UPnP IGD (WANIPConnection AddPortMapping, as miniupnpc speaks it) for the port mapper.
// miniupnpc's calls block (SSDP discovery waits out its delay; the control calls are HTTP with
// socket timeouts of a few seconds), so each operation runs on a worker thread of its own that
// ends when the call returns, and its outcome is posted to the node's io_context. One operation
// at a time; the destructor waits for the one that runs (at most miniupnpc's timeouts).
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kw::node {

// An Internet gateway device that discovery found, as the control calls need it.
struct UpnpGateway {
    std::string controlUrl;
    std::string serviceType;
    std::string lanAddress; // this host's address toward the device (the internal client)
    std::optional<asio::ip::address_v4> external;
};

struct UpnpOutcome {
    std::optional<UpnpGateway> gateway; // discover: the device
    std::uint16_t externalPort = 0;     // add: the port mapped, 0 when none
    std::uint32_t lease = 0;            // add: the lease granted (0: until deleted)
    std::string problem;                // why nothing was found or mapped
};

class UpnpWorker {
public:
    using Done = std::function<void(UpnpOutcome)>;

    // False where the build has no UPnP client (Windows: Debian has no miniupnpc for MinGW).
    static bool available();

    explicit UpnpWorker(asio::io_context& io) : m_io(io) {}
    ~UpnpWorker() { join(); }
    UpnpWorker(const UpnpWorker&) = delete;
    UpnpWorker& operator=(const UpnpWorker&) = delete;

    // SSDP discovery for wait, then the device's description; done gets the gateway or why not.
    void discover(std::chrono::milliseconds wait, Done done);
    // AddPortMapping UDP externalPort -> lanAddress:internalPort for lease seconds; a device
    // that grants only permanent leases (error 725) is asked again with lease 0.
    void add(const UpnpGateway& gateway, std::uint16_t internalPort, std::uint16_t externalPort,
             std::uint32_t lease, Done done);
    // DeletePortMapping; nothing is reported back.
    void remove(const UpnpGateway& gateway, std::uint16_t externalPort);
    // Waits for the operation that runs, if any.
    void join() {
        if (m_thread.joinable()) m_thread.join();
    }

private:
    void run(std::function<UpnpOutcome()> work, Done done);

    asio::io_context& m_io;
    std::thread m_thread;
};

} // namespace kw::node
