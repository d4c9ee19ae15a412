#include "nodelib/interfaces.h"

#include "nodelib/candidates.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace kw::node {

std::vector<asio::ip::address> interfaceAddresses() {
    std::vector<asio::ip::address> out;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
        buffer.resize(size);
        rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (rc != NO_ERROR) return out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            asio::ip::address address;
            if (sa->sa_family == AF_INET) {
                sockaddr_in in;
                std::memcpy(&in, sa, sizeof in);
                asio::ip::address_v4::bytes_type bytes;
                std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
                address = asio::ip::address_v4(bytes);
            } else if (sa->sa_family == AF_INET6) {
                sockaddr_in6 in6;
                std::memcpy(&in6, sa, sizeof in6);
                asio::ip::address_v6::bytes_type bytes;
                std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
                address = asio::ip::address_v6(bytes);
            } else {
                continue;
            }
            if (isLocalOnly(address)) continue;
            if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
        }
    }
    return out;
}

} // namespace kw::node
