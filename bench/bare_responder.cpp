// The baseline of the keepalive rows: a UDP responder that does nothing but answer, with the
// same batched calls that kwserver uses (recvmmsg and sendmmsg, up to 32 datagrams a call), so
// that keepalives per server CPU-second can be read against what the kernel alone costs on the
// same CPU in the same run.
//
//   bare_responder PORT_FILE     listens on 127.0.0.1 (system-chosen port, written to the file)
//                                and echoes every datagram to its sender until SIGTERM
#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;

constexpr int kBatch = 32;
constexpr int kSize = 2048;

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bare_responder PORT_FILE\n");
        return 2;
    }
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int big = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    socklen_t length = sizeof local;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        std::perror("bare_responder");
        return 1;
    }
    if (FILE* f = std::fopen(argv[1], "w")) {
        std::fprintf(f, "%d\n", ntohs(local.sin_port));
        std::fclose(f);
    }
    static std::array<std::array<unsigned char, kSize>, kBatch> buffers;
    std::array<iovec, kBatch> iov{};
    std::array<sockaddr_in, kBatch> from{};
    std::array<mmsghdr, kBatch> msgs{};
    while (!g_stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        for (;;) {
            for (int i = 0; i < kBatch; ++i) {
                iov[i] = {buffers[i].data(), kSize};
                msgs[i].msg_hdr = {};
                msgs[i].msg_hdr.msg_name = &from[i];
                msgs[i].msg_hdr.msg_namelen = sizeof from[i];
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            const int got = ::recvmmsg(fd, msgs.data(), kBatch, 0, nullptr);
            if (got <= 0) break;
            for (int i = 0; i < got; ++i) iov[i].iov_len = msgs[i].msg_len;
            ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(got), 0);
            if (got < kBatch) break;
        }
    }
    ::close(fd);
    return 0;
}
