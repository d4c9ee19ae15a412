// The control socket: a real ControlSocket on a Unix socket in this process, and each input
// sent as one client's request (the socket is 0600, but whatever runs as the server's user can
// write anything to it). The server answers the one request it knows or an error line, and
// never crashes or waits past the connection's end.
#include "server/control.h"
#include "server/log.h"

#include <asio/io_context.hpp>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace kw;

namespace {

class World {
public:
    World() : m_control(m_io, [] { return std::string("sessions 0\n"); }) {
        server::setLogLevel(server::LogLevel::Error);
        m_path = "/tmp/fuzz_control." + std::to_string(::getpid()) + ".sock";
        std::string error;
        if (!m_control.open(m_path, error)) std::abort();
    }
    ~World() { m_control.close(); }

    void request(const std::uint8_t* data, std::size_t size) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) std::abort();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        m_path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
        // What fits the socket's buffer goes at once; the server reads at most its request size.
        (void)::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(fd, SHUT_WR);
        std::string answer;
        for (int round = 0; round < 10000; ++round) {
            m_io.poll();
            m_io.restart();
            std::array<char, 4096> buffer{};
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0) break; // the server closed the connection: done
            if (n > 0) answer.append(buffer.data(), static_cast<std::size_t>(n));
        }
        ::close(fd);
        if (!answer.empty() && answer != "sessions 0\n" &&
            answer.rfind("error: unknown request", 0) != 0)
            std::abort();
    }

private:
    asio::io_context m_io;
    server::ControlSocket m_control;
    std::string m_path;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World* const world = new World;
    world->request(data, size);
    return 0;
}
