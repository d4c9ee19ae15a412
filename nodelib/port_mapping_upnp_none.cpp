// Builds without miniupnpc (Windows: Debian packages no miniupnpc for MinGW). The port mapper
// sees available() false, says so in its log, and maps with PCP and NAT-PMP only.
#include "nodelib/port_mapping_upnp.h"

namespace kw::node {

bool UpnpWorker::available() { return false; }

void UpnpWorker::run(std::function<UpnpOutcome()>, Done) {}

void UpnpWorker::discover(std::chrono::milliseconds, Done) {}

void UpnpWorker::add(const UpnpGateway&, std::uint16_t, std::uint16_t, std::uint32_t, Done) {}

void UpnpWorker::remove(const UpnpGateway&, std::uint16_t) {}

} // namespace kw::node
