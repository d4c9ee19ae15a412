#include "server_fixture.h"

#include <sys/wait.h>

namespace kw::test {

std::string fingerprintFromLog(const KwServerProcess& server) {
    const std::string key = "static key fingerprint ";
    if (!server.waitForLog(key)) return {};
    const std::string log = server.log();
    return log.substr(log.find(key) + key.size(), 64);
}

void sendMarker(UdpSocket& socket, int port, std::uint32_t markerIndex) {
    proto::EcKeyPair e;
    proto::ecGenerate(e);
    socket.sendTo(port, serverInit(markerIndex, e.pub, proto::Cookie{}));
}

std::optional<std::vector<Bytes>> answersBeforeMarker(UdpSocket& socket, std::uint32_t markerIndex,
                                                      std::size_t* bytesWithMarker) {
    std::vector<Bytes> before;
    std::size_t bytes = 0;
    for (;;) {
        auto datagram = socket.receive(5s);
        if (!datagram) return std::nullopt;
        bytes += datagram->size();
        if (proto::ServerHandshakeInitiator::parseCookieReply(*datagram, markerIndex)) break;
        before.push_back(std::move(*datagram));
    }
    if (bytesWithMarker) *bytesWithMarker = bytes;
    return before;
}

void addUser(const std::string& db, const std::string& name, const std::string& password) {
    std::string output;
    const int status =
        runProgram({kwserverPath(), "user", "add", name, "--db", db}, password + "\n", output);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output.find(password), std::string::npos) << "the password was echoed";
}

} // namespace kw::test
