/*
 * Serves a one-request status protocol on a Unix socket, and holds the client that asks for it.
 * The server side is asynchronous on the caller's io_context: open() claims the path and starts
 * accept(), which re-arms itself and gives each admitted client a Connection. A Connection is kept
 * alive only by the shared pointers in its pending handlers, and its destruction gives its place
 * in m_clients back. runStatusCommand is the other end, written with plain blocking calls, and
 * takes the server closing the connection as the end of the report.
 */
#include "server/control.h"

#include "server/log.h"

#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kw::server {

using asio::local::stream_protocol;

namespace {

// The cap of the request buffer: if 256 bytes arrive without a newline, async_read_until fails and
// the client is closed without an answer.
constexpr std::size_t kMaxRequest = 256;

// A Unix socket path must fit sun_path with its terminating zero.
bool fitsSunPath(const std::string& path) { return path.size() < sizeof(sockaddr_un{}.sun_path); }

// Whether a server answers on the socket file at path.
bool someoneListens(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The + 1 copies the terminating zero; open() has checked with fitsSunPath that both fit.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // A socket file whose server is gone refuses the connection, which is how a stale file is told
    // from a live one. Nothing is sent, so a live server just sees this client leave.
    const bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answered;
}

} // namespace

// One client: its request line within the deadline, then the answer, then close.
class ControlSocket::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(ControlSocket& owner, stream_protocol::socket socket)
        : m_owner(owner), m_socket(std::move(socket)), m_timer(m_owner.m_io),
          m_request(kMaxRequest) {}
    // Matches the increment in accept(), and runs once the last handler has let go of its shared
    // pointer.
    ~Connection() { --m_owner.m_clients; }

    // Separate from the constructor because shared_from_this needs a shared_ptr that already owns
    // the object.
    void start() {
        auto self = shared_from_this();
        m_timer.expires_after(kControlRequestDeadline);
        // The deadline spans both reading the request and writing the answer, since only close()
        // cancels the timer. Closing the socket here makes the pending operation finish with an
        // error, and its handler then calls close().
        m_timer.async_wait([self](const asio::error_code& ec) {
            if (!ec) self->m_socket.close();
        });
        asio::async_read_until(m_socket, m_request, '\n',
                               [self](const asio::error_code& ec, std::size_t size) {
                                   self->onRequest(ec, size);
                               });
    }

private:
    void onRequest(const asio::error_code& ec, std::size_t size) {
        if (ec) return close();
        // size counts up to and including the newline; the buffer may hold bytes beyond it, which
        // are ignored.
        std::string line(asio::buffers_begin(m_request.data()),
                         asio::buffers_begin(m_request.data()) + static_cast<long>(size));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        const bool known = line == "status";
        logLine(LogLevel::Debug,
                known ? std::string("status asked on the control socket")
                      : "unknown request on the control socket: " + printable(line.substr(0, 64)));
        // Kept in a member because async_write only refers to the bytes, which must stay valid
        // until its handler runs.
        m_answer = known ? m_owner.m_status()
                         : "error: unknown request; the one request is status\n";
        auto self = shared_from_this();
        asio::async_write(m_socket, asio::buffer(m_answer),
                          [self](const asio::error_code&, std::size_t) { self->close(); });
    }
    void close() {
        asio::error_code ignored;
        // A timer left running would keep this object, and its place among the clients, until the
        // deadline.
        m_timer.cancel();
        m_socket.shutdown(stream_protocol::socket::shutdown_both, ignored);
        m_socket.close(ignored);
    }

    // Declared first because the constructor reads m_owner to set up m_timer. The owner has to
    // outlive its connections.
    ControlSocket& m_owner;
    stream_protocol::socket m_socket;
    asio::steady_timer m_timer;
    asio::streambuf m_request;
    std::string m_answer;
};

ControlSocket::ControlSocket(asio::io_context& io, Report status)
    : m_io(io), m_acceptor(io), m_status(std::move(status)) {}

ControlSocket::~ControlSocket() { close(); }

bool ControlSocket::open(const std::string& path, std::string& error) {
    if (!fitsSunPath(path)) {
        error = "the control socket path " + path + " is longer than a Unix socket path may be";
        return false;
    }
    // lstat does not follow links, so a symbolic link is refused as "not a socket" even if it
    // points to one.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = "the control socket path " + path +
                    " exists and is not a socket; remove it "
                    "or give another --control";
            return false;
        }
        if (someoneListens(path)) {
            error = "another server answers on the control socket " + path;
            return false;
        }
        ::unlink(path.c_str()); // left behind by a server that was killed
    }
    asio::error_code ec;
    m_acceptor.open(stream_protocol(), ec);
    if (!ec) {
        // Made 0600 from the start, not chmod-ed afterwards: no moment where others may connect.
        const mode_t saved = ::umask(0177);
        // The umask 0177 leaves 0600 of 0777. It applies to the whole process, hence it is put
        // back right after bind, whether that worked or not.
        m_acceptor.bind(stream_protocol::endpoint(path), ec);
        ::umask(saved);
    }
    if (!ec) m_acceptor.listen(static_cast<int>(kMaxControlClients), ec);
    if (ec) {
        error = "cannot open the control socket " + path + ": " + ec.message();
        asio::error_code ignored;
        m_acceptor.close(ignored);
        return false;
    }
    // Set only on success, so close() never unlinks a file that this object did not bind.
    m_path = path;
    accept();
    return true;
}

// May be called repeatedly; the destructor does so too. Clients already accepted are not cut off
// here.
void ControlSocket::close() {
    if (!m_acceptor.is_open()) return;
    asio::error_code ignored;
    m_acceptor.close(ignored);
    if (!m_path.empty()) ::unlink(m_path.c_str());
}

void ControlSocket::accept() {
    m_acceptor.async_accept([this](const asio::error_code& ec, stream_protocol::socket socket) {
        // An aborted accept returns on the first test, before any member is read. The second
        // catches an accept that had completed just before close() ran.
        if (ec == asio::error::operation_aborted || !m_acceptor.is_open()) return;
        if (!ec) {
            // With 16 clients being served, the next one is closed without an answer.
            if (m_clients < kMaxControlClients) {
                ++m_clients;
                std::make_shared<Connection>(*this, std::move(socket))->start();
            } // else: closed at once by leaving this scope; the client may ask again
        }
        accept();
    });
}

// Returns 0 with the report on stdout, 2 for a path that cannot be a socket address, and 1 for
// other failures, with the reason on stderr.
int runStatusCommand(const std::string& path) {
    if (!fitsSunPath(path)) {
        std::fprintf(stderr, "kwserver: status: %s is too long for a Unix socket path\n",
                     path.c_str());
        return 2;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr,
                     "kwserver: status: cannot reach the server on its control socket "
                     "%s: %s (is kwserver running, and may this user open it?)\n",
                     path.c_str(), std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return 1;
    }
    const char request[] = "status\n";
    std::string answer;
    // sizeof counts the terminating zero, so 7 of the 8 bytes are sent. MSG_NOSIGNAL turns a
    // connection already closed by the server into an error instead of a SIGPIPE that would end
    // the process.
    bool complete = ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(sizeof request - 1);
    // Each wait lasts up to 4 seconds, twice the server's own deadline, and starts anew after
    // every piece read.
    for (char buffer[4096]; complete;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1,
                   static_cast<int>(
                       std::chrono::milliseconds(kControlRequestDeadline * 2).count())) <= 0) {
            complete = false;
            break;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read of 0 is the normal end and leaves complete true; only an error clears it.
        if (n < 0) complete = false;
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!complete || answer.empty()) {
        std::fprintf(stderr, "kwserver: status: the server on %s did not answer in time\n",
                     path.c_str());
        return 1;
    }
    // The prefix that onRequest puts before its refusal; that text brings its own newline.
    if (answer.starts_with("error: ")) {
        std::fprintf(stderr, "kwserver: status: %s", answer.c_str());
        return 1;
    }
    std::fputs(answer.c_str(), stdout);
    return 0;
}

} // namespace kw::server
