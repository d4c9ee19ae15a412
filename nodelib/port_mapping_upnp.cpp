#include "nodelib/port_mapping_upnp.h"

#include <asio/post.hpp>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <string>

namespace kw::node {
namespace {

constexpr int kOnlyPermanentLeases = 725; // UPnP IGD WANIPConnection:1 error

std::string upnpError(int code) {
    const char* text = strupnperror(code);
    return std::to_string(code) + (text ? std::string(" ") + text : std::string());
}

UpnpOutcome discoverNow(std::chrono::milliseconds wait) {
    UpnpOutcome out;
    int error = 0;
    UPNPDev* devices = upnpDiscover(static_cast<int>(wait.count()), nullptr, nullptr,
                                    UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (!devices) {
        out.problem = "no UPnP device answered SSDP discovery within " +
                      std::to_string(wait.count()) + " ms";
        return out;
    }
    UPNPUrls urls{};
    IGDdatas data{};
    char lan[64] = {};
    const int found = UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan);
    freeUPNPDevlist(devices);
    // 1: a connected IGD; 2: an IGD that says it is not connected, which still maps on many
    // routers (miniupnpd reports its WAN link state); 3: a UPnP device that is no IGD.
    if (found == 1 || found == 2) {
        UpnpGateway gateway;
        gateway.controlUrl = urls.controlURL ? urls.controlURL : "";
        gateway.serviceType = data.first.servicetype;
        gateway.lanAddress = lan;
        char external[40] = {};
        asio::error_code ec;
        if (UPNP_GetExternalIPAddress(gateway.controlUrl.c_str(), gateway.serviceType.c_str(),
                                      external) == UPNPCOMMAND_SUCCESS) {
            auto address = asio::ip::make_address_v4(external, ec);
            if (!ec) gateway.external = address;
        }
        out.gateway = std::move(gateway);
    } else {
        out.problem = found == 3 ? "the UPnP devices that answered are no Internet gateway"
                                 : "no UPnP Internet gateway answered";
    }
    if (found != 0) FreeUPNPUrls(&urls);
    return out;
}

UpnpOutcome addNow(const UpnpGateway& gateway, std::uint16_t internalPort,
                   std::uint16_t externalPort, std::uint32_t lease) {
    UpnpOutcome out;
    const std::string in = std::to_string(internalPort), ext = std::to_string(externalPort);
    for (std::uint32_t asked : {lease, 0u}) {
        const std::string leaseText = std::to_string(asked);
        const int r = UPNP_AddPortMapping(gateway.controlUrl.c_str(), gateway.serviceType.c_str(),
                                          ext.c_str(), in.c_str(), gateway.lanAddress.c_str(),
                                          "kwDllNode", "UDP", nullptr, leaseText.c_str());
        if (r == UPNPCOMMAND_SUCCESS) {
            out.externalPort = externalPort;
            out.lease = asked;
            return out;
        }
        out.problem = "AddPortMapping answered " + upnpError(r);
        if (r != kOnlyPermanentLeases || asked == 0) break;
    }
    return out;
}

} // namespace

bool UpnpWorker::available() { return true; }

void UpnpWorker::run(std::function<UpnpOutcome()> work, Done done) {
    // The operation before, if it still runs, is waited for on the new thread, never on the
    // node's: a delete at Stop follows an AddPortMapping that has not returned yet.
    m_thread = std::thread([this, before = std::move(m_thread), work = std::move(work),
                            done = std::move(done)]() mutable {
        if (before.joinable()) before.join();
        UpnpOutcome outcome = work();
        if (done)
            asio::post(m_io, [done = std::move(done), outcome = std::move(outcome)]() mutable {
                done(std::move(outcome));
            });
    });
}

void UpnpWorker::discover(std::chrono::milliseconds wait, Done done) {
    run([wait] { return discoverNow(wait); }, std::move(done));
}

void UpnpWorker::add(const UpnpGateway& gateway, std::uint16_t internalPort,
                     std::uint16_t externalPort, std::uint32_t lease, Done done) {
    run([gateway, internalPort, externalPort,
         lease] { return addNow(gateway, internalPort, externalPort, lease); },
        std::move(done));
}

void UpnpWorker::remove(const UpnpGateway& gateway, std::uint16_t externalPort) {
    run(
        [gateway, externalPort] {
            const std::string ext = std::to_string(externalPort);
            UPNP_DeletePortMapping(gateway.controlUrl.c_str(), gateway.serviceType.c_str(),
                                   ext.c_str(), "UDP", nullptr);
            return UpnpOutcome{};
        },
        nullptr);
}

} // namespace kw::node
