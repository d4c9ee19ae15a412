// The relay as the TURN client (RFC 8656) implements it.
#include "nodelib/relay_port.h"

namespace kw::node {
namespace {

// Forwards every RelayPort call to the TurnClient it owns, adding no state or checks, so the path
// layer sees the client's behaviour unchanged. Time comes in as a parameter and is passed on; no
// clock is read here.
class TurnRelay final : public RelayPort {
public:
    TurnRelay(NodeContext& ctx, TurnServerConfig config, TurnClient::Callbacks callbacks)
        : m_client(ctx, std::move(config), std::move(callbacks)) {}
    const Endpoint& server() const override { return m_client.server(); }
    void start(TimePoint now) override { m_client.start(now); }
    void stop() override { m_client.stop(); }
    void setCredentials(const std::string& username, const std::string& password) override {
        m_client.setCredentials(username, password);
    }
    bool allocated() const override { return m_client.allocated(); }
    std::optional<Endpoint> relayedAddress() const override { return m_client.relayedAddress(); }
    // Overrides the interface's default, which would report at most the one address of
    // relayedAddress() and so hide a second family.
    std::vector<Endpoint> relayedAddresses() const override { return m_client.relayedAddresses(); }
    std::string familyProblem() const override { return m_client.familyProblem(); }
    void permit(const Endpoint& peer, TimePoint now) override { m_client.permit(peer, now); }
    void forget(const Endpoint& peer) override { m_client.forget(peer); }
    bool sendTo(const Endpoint& peer, proto::ByteView data, TimePoint now) override {
        return m_client.sendTo(peer, data, now);
    }
    void onDatagram(proto::ByteView datagram, TimePoint now) override {
        m_client.onDatagram(datagram, now);
    }
    void onTimer(TimePoint now) override { m_client.onTimer(now); }
    std::optional<TimePoint> nextDeadline() const override { return m_client.nextDeadline(); }
    // Without this override and the one of probe() the defaults would apply: answered() would be
    // true from the start and probe() would do nothing.
    bool answered() const override { return m_client.answered(); }
    void probe(TimePoint now) override { m_client.probe(now); }

private:
    TurnClient m_client;
};

} // namespace

// The returned function is never empty here, and it captures nothing, so each call makes a
// separate relay that the caller owns.
RelayFactory turnRelayFactory() {
    return [](NodeContext& ctx, TurnServerConfig config, TurnClient::Callbacks callbacks) {
        return std::make_unique<TurnRelay>(ctx, std::move(config), std::move(callbacks));
    };
}

} // namespace kw::node
