// A real coturn (Debian's turnserver) for tests: its own config file in a temporary directory,
// UDP on 127.0.0.1 (or ::1) with a free port, REST credentials (use-auth-secret) with a random secret,
// loopback peers allowed. With streams, also TCP on the same port and TLS on tlsPort(), under a
// throwaway CA that the fixture makes with openssl (caFile(), the certificate names host). The constructor returns once coturn answers a STUN Binding request;
// the destructor stops it (SIGTERM, then SIGKILL at a deadline).
#pragma once

#include "tests/support/kwserver_process.h"

#include <string>

#include <sys/types.h>

namespace kw::test {

class CoturnProcess {
public:
    // extraConfig: more lines for the config file, e.g. "stale-nonce=2". host: "127.0.0.1" or
    // "::1", where coturn listens and relays.
    explicit CoturnProcess(const std::string& extraConfig = "",
                           const std::string& host = "127.0.0.1", bool streams = false);
    ~CoturnProcess();
    CoturnProcess(const CoturnProcess&) = delete;
    CoturnProcess& operator=(const CoturnProcess&) = delete;

    static bool installed();
    // False (with log() saying why) when turnserver is missing or never answered.
    bool running() const { return m_pid > 0; }
    int port() const { return m_port; }
    int tlsPort() const { return m_tlsPort; }
    // The throwaway CA's certificate (PEM), with streams.
    std::string caFile() const { return m_dir.file("ca.pem"); }
    // A CA that signed nothing of this coturn's: a client that trusts it must refuse the relay.
    std::string otherCaFile() const { return m_dir.file("other-ca.pem"); }
    // Stops coturn (SIGKILL: no goodbye to anyone) and starts it again on the same ports; true
    // once it answers again.
    bool restart();
    int minRelayPort() const { return m_minPort; }
    int maxRelayPort() const { return m_maxPort; }
    const std::string& secret() const { return m_secret; }
    std::string log() const;

private:
    bool launch(const std::string& extraConfig);
    bool makeCertificates();
    bool spawn();
    bool answersBinding(std::chrono::milliseconds deadline);
    void stop();

    TempDir m_dir;
    std::string m_host;
    pid_t m_pid = -1;
    int m_port = 0;
    int m_tlsPort = 0;
    bool m_streams = false;
    int m_minPort = 0;
    int m_maxPort = 0;
    std::string m_secret;
    std::string m_error;
};

} // namespace kw::test
