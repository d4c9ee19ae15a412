// The Windows build has no TLS to the server: Debian carries no TLS library for MinGW, and
// Schannel through SSPI is not wired up for the server link. Plain TCP (StreamTls=0) works.
#include "nodelib/stream_channel.h"

namespace kw::node {

std::unique_ptr<StreamChannel> makeTlsChannel(asio::io_context&, const std::string&,
                                              std::string& error) {
    error =
        "this Windows build of kwDllNode has no TLS for the server link; set ServerCfg "
        "StreamTls=0 and a plain TCP stream port";
    return nullptr;
}

} // namespace kw::node
