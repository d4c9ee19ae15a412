// turn_tls_probe.exe HOST PORT CAFILE USER PASS: one TURN allocation over TLS through the node
// library's Schannel client, run under wine by e2e_win32.py against a Linux coturn. Prints
// "allocated <relayed address> over <TLS version>" and exits 0, or "failed <reason>" and exits 1,
// within 15 s.
#include "nodelib/turn_client.h"

#include <asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace kw::node;

// A NodeContext reduced to what lets one TurnClient run alone. It supplies a real io_context and
// logger, drops whatever reaches sendTo, reply and notify, and answers each index claim with 1,
// which suffices because main makes a single client.
class ProbeContext final : public NodeContext {
public:
    asio::io_context& io() override { return m_io; }
    const Logger& log() const override { return m_log; }
    void sendTo(const Endpoint&, kw::proto::ByteView) override {}
    std::uint32_t claimIndex() override { return 1; }
    void releaseIndex(std::uint32_t) override {}
    void reply(const std::string&, unsigned, const std::string&, const std::string&) override {}
    void notify(const std::string&, unsigned, const std::string&, const std::string&) override {}
    bool socketIsIpv6() const override { return false; }

private:
    asio::io_context m_io;
    Logger m_log;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: turn_tls_probe HOST PORT CAFILE USER PASS\n");
        return 2;
    }
    // The context and the result variables come before the client, which refers to them, so they
    // are destroyed after it.
    ProbeContext ctx;
    std::string version, outcome;
    bool done = false, ok = false;
    TurnServerConfig config{Endpoint(asio::ip::make_address(argv[1]),
                                     static_cast<std::uint16_t>(std::atoi(argv[2]))),
                            argv[4], argv[5], RelayTransport::Tls};
    config.tlsName = argv[1];
    config.caFile = argv[3];
    TurnClient turn(ctx, config,
                    TurnClient::Callbacks{[&](const Endpoint& relayed, const Endpoint&) {
                                              outcome = "allocated " + endpointText(relayed);
                                              done = ok = true;
                                          },
                                          [&](const std::string& reason) {
                                              outcome = "failed " + reason;
                                              done = true;
                                          },
                                          {}});
    turn.start(Clock::now());
    const TimePoint end = Clock::now() + std::chrono::seconds(15);
    while (!done && Clock::now() < end) {
        // Each pass runs the network for at most 20 ms, so a due timer waits about that long at
        // worst. An io_context that runs out of work counts as stopped and later runs return at
        // once, hence the restart.
        ctx.io().run_for(std::chrono::milliseconds(20));
        ctx.io().restart();
        // The client keeps no timer of its own here: it names its next deadline, and this loop has
        // to call onTimer once that is reached.
        if (const auto due = turn.nextDeadline(); due && *due <= Clock::now())
            turn.onTimer(Clock::now());
    }
    // ok is still false here, so a timeout exits with 1 like a reported failure.
    if (!done) outcome = "failed no outcome within 15 s";
    std::printf("%s%s\n", outcome.c_str(), ok ? " over TLS" : "");
    std::fflush(stdout);
    return ok ? 0 : 1;
}
