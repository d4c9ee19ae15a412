// The control socket: a Unix stream socket on the server's own io_context. A client sends one
// request line ("status") and gets the report, then the server closes the connection. The
// socket file is made 0600 (the server's user, and root), never world-writable, and removed
// when the server stops.
#pragma once

// A standard header first: asio decides on std::aligned_alloc from a libstdc++ macro, and a
// file that includes asio before any standard header would pair its new with another's free.
#include <chrono>
#include <functional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>

namespace kw::server {

inline constexpr auto kControlRequestDeadline = std::chrono::seconds(2);
inline constexpr std::size_t kMaxControlClients = 16;

class ControlSocket {
public:
    using Report = std::function<std::string()>;
    ControlSocket(asio::io_context& io, Report status);
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    // Binds the path (a stale socket left by a killed server is replaced; a live one, or a
    // file that is not a socket, is an error); false with a reason.
    bool open(const std::string& path, std::string& error);
    void close();
    const std::string& path() const { return m_path; }

private:
    class Connection;
    void accept();

    asio::io_context& m_io;
    asio::local::stream_protocol::acceptor m_acceptor;
    Report m_status;
    std::string m_path;
    std::size_t m_clients = 0;
};

// `kwserver status`: asks the server at path and prints the report; the exit code.
int runStatusCommand(const std::string& path);

} // namespace kw::server
