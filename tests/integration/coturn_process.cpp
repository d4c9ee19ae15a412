#include "tests/integration/coturn_process.h"

#include "proto/crypto.h"
#include "proto/stun.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kw::test {
namespace {

constexpr const char* kTurnserver = "/usr/bin/turnserver";

// The loopback address of host ("127.0.0.1" or "::1") with a port.
struct LoopbackAddress {
    sockaddr_storage storage{};
    socklen_t size = 0;
    LoopbackAddress(const std::string& host, int port) {
        if (host.find(':') != std::string::npos) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            a->sin6_port = htons(static_cast<std::uint16_t>(port));
            size = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a->sin_port = htons(static_cast<std::uint16_t>(port));
            size = sizeof *a;
        }
    }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// A UDP socket on host's loopback address with a system-chosen port; -1 on failure.
int boundSocket(const std::string& host, int& port) {
    LoopbackAddress addr(host, 0);
    const int fd = ::socket(addr.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t size = addr.size;
    if (fd < 0 || ::bind(fd, addr.get(), addr.size) != 0 ||
        ::getsockname(fd, addr.get(), &size) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(addr.storage.ss_family == AF_INET6
                     ? reinterpret_cast<sockaddr_in6*>(&addr.storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&addr.storage)->sin_port);
    return fd;
}

std::uint32_t randomU32() {
    std::uint32_t v = 0;
    kw::proto::randomBytes(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
    return v;
}

} // namespace

bool CoturnProcess::installed() { return ::access(kTurnserver, X_OK) == 0; }

CoturnProcess::CoturnProcess(const std::string& extraConfig, const std::string& host, bool streams)
    : m_host(host), m_streams(streams) {
    if (!installed()) {
        m_error = "turnserver is not installed (Debian package coturn)";
        return;
    }
    std::array<std::uint8_t, 16> secret{};
    kw::proto::randomBytes(secret);
    m_secret = kw::proto::toHex(secret);
    if (m_streams && !makeCertificates()) {
        m_error = "openssl could not make the test certificates";
        return;
    }
    // The listening port is free when we look; another test may take it before coturn binds,
    // so a coturn that exits at once is started again on another port.
    for (int attempt = 0; attempt < 3 && m_pid <= 0; ++attempt) launch(extraConfig);
}

bool CoturnProcess::launch(const std::string& extraConfig) {
    const int probe = boundSocket(m_host, m_port);
    if (probe < 0) {
        m_error = "no free UDP port on " + m_host;
        return false;
    }
    ::close(probe);
    if (m_streams) {
        const int tls = boundSocket(m_host, m_tlsPort);
        if (tls >= 0) ::close(tls);
    }
    m_minPort = 20000 + static_cast<int>(randomU32() % 40000);
    m_maxPort = m_minPort + 200;
    const std::string conf = m_dir.file("turnserver.conf");
    {
        std::ofstream out(conf);
        out << "listening-ip=" << m_host << "\nlistening-port=" << m_port << "\nrelay-ip=" << m_host
            << "\n"
            << "min-port=" << m_minPort << "\nmax-port=" << m_maxPort << "\n"
            << "use-auth-secret\nstatic-auth-secret=" << m_secret << "\nrealm=kw.test\n"
            << (m_streams ? "tls-listening-port=" + std::to_string(m_tlsPort) +
                                "\ncert=" + m_dir.file("relay.pem") +
                                "\npkey=" + m_dir.file("relay.key") + "\nno-dtls\n"
                          : std::string("no-tls\nno-dtls\nno-tcp\n"))
            << "no-cli\nno-rfc5780\nallow-loopback-peers\n"
            << "userdb=" << m_dir.file("turndb") << "\npidfile=" << m_dir.file("turnserver.pid")
            << "\nlog-file=" << m_dir.file("turn.log") << "\nsimple-log\nno-stdout-log\n"
            << extraConfig << "\n";
    }
    return spawn();
}

bool CoturnProcess::restart() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    return spawn();
}

bool CoturnProcess::spawn() {
    const std::string conf = m_dir.file("turnserver.conf");
    const std::string console = m_dir.file("console.log");
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execl(kTurnserver, kTurnserver, "-c", conf.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) {
        m_error = "fork failed";
        return false;
    }
    m_pid = pid;
    if (answersBinding(std::chrono::seconds(10))) {
        m_error.clear();
        return true;
    }
    m_error = "turnserver did not answer a Binding request on " + m_host + " port " +
              std::to_string(m_port);
    stop();
    return false;
}

bool CoturnProcess::answersBinding(std::chrono::milliseconds deadline) {
    int localPort = 0;
    const int fd = boundSocket(m_host, localPort);
    if (fd < 0) return false;
    LoopbackAddress to(m_host, m_port);
    const auto end = std::chrono::steady_clock::now() + deadline;
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1; // it exited: the port was taken, or the config is wrong
            break;
        }
        const auto request = kw::proto::stun::Message::make(kw::proto::stun::Method::Binding,
                                                            kw::proto::stun::Class::Request);
        const auto wire = kw::proto::stun::encode(*request);
        ::sendto(fd, wire.data(), wire.size(), 0, to.get(), to.size);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) {
            std::uint8_t buf[1500];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            const auto reply = n > 0 ? kw::proto::stun::decode(
                                           kw::proto::ByteView(buf, std::size_t(n)))
                                     : std::nullopt;
            answered = reply && reply->id == request->id &&
                       reply->cls == kw::proto::stun::Class::Success;
        }
    }
    ::close(fd);
    return answered;
}

void CoturnProcess::stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_pid = -1;
}

// A CA and a relay certificate that it signed for m_host (as an IP subjectAltName), and a second
// CA that signed nothing: P-256 keys, valid for a day.
bool CoturnProcess::makeCertificates() {
    const std::string d = m_dir.path();
    {
        std::ofstream ext(m_dir.file("ext.cnf"));
        ext << "subjectAltName=IP:" << m_host << "\n";
    }
    const std::string quiet = " >>" + d + "/openssl.log 2>&1";
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    const std::string commands[] = {
        "openssl req -x509" + key + " -keyout " + d + "/ca.key -out " + d +
            "/ca.pem -days 1 -subj /CN=kw-test-ca",
        "openssl req -x509" + key + " -keyout " + d + "/other-ca.key -out " + d +
            "/other-ca.pem -days 1 -subj /CN=kw-other-ca",
        "openssl req" + key + " -keyout " + d + "/relay.key -out " + d +
            "/relay.csr -subj /CN=kw-test-relay",
        "openssl x509 -req -in " + d + "/relay.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -out " + d + "/relay.pem -days 1 -extfile " + d + "/ext.cnf",
    };
    for (const std::string& c : commands)
        if (std::system((c + quiet).c_str()) != 0) return false;
    return true;
}

CoturnProcess::~CoturnProcess() { stop(); }

std::string CoturnProcess::log() const {
    std::stringstream ss;
    if (!m_error.empty()) ss << m_error << "\n";
    for (const char* name : {"console.log", "turn.log"}) {
        std::ifstream in(m_dir.file(name));
        ss << in.rdbuf();
    }
    return ss.str();
}

} // namespace kw::test
