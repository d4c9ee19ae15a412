// The Windows build's TLS is Schannel through SSPI; until that file is in this build, a relay
// of a TLS type is reported as unusable here, and TURN over TCP serves where UDP is blocked.
#include "nodelib/tls_session.h"

namespace kw::node {

std::unique_ptr<TlsSession> makeTlsSession(const TlsConfig&, std::string& why) {
    why = "this build of the node has no TLS client (Windows: Schannel is not built in yet)";
    return nullptr;
}

} // namespace kw::node
