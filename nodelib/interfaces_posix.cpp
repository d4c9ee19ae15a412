#include "nodelib/interfaces.h"

#include "nodelib/candidates.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace kw::node {

std::vector<asio::ip::address> interfaceAddresses() {
    std::vector<asio::ip::address> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || !(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
        asio::ip::address address;
        if (it->ifa_addr->sa_family == AF_INET) {
            sockaddr_in sa;
            std::memcpy(&sa, it->ifa_addr, sizeof sa);
            asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), &sa.sin_addr, bytes.size());
            address = asio::ip::address_v4(bytes);
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 sa;
            std::memcpy(&sa, it->ifa_addr, sizeof sa);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &sa.sin6_addr, bytes.size());
            address = asio::ip::address_v6(bytes);
        } else {
            continue;
        }
        if (isLocalOnly(address)) continue;
        if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
    }
    freeifaddrs(list);
    return out;
}

} // namespace kw::node
