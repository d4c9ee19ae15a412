// Built only while the tree has no TURN client: the node then tries direct paths only and says
// so when it would have needed the relay.
#include "nodelib/relay_port.h"

namespace kw::node {

RelayFactory turnRelayFactory() { return {}; }

} // namespace kw::node
