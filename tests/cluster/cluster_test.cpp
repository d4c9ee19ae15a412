/*
 * Registers the shutdown of libnats for the whole test program, and gives tests ready-made
 * verifiers and bus connections, turning a failed setup into a test failure plus an empty result.
 */
#include "tests/cluster/cluster_test.h"

#include "server/accounts.h"

#include <nats/nats.h>

namespace kw::test {
namespace {

// libnats keeps library-wide threads; closing them at the end keeps leak checkers quiet.
class NatsLibrary : public ::testing::Environment {
public:
    void TearDown() override { nats_CloseAndWait(2000); }
};
// GoogleTest takes ownership of the environment, so nothing here deletes it; initialising this
// global is what registers it.
const auto* const g_natsLibrary = ::testing::AddGlobalTestEnvironment(new NatsLibrary);

} // namespace

proto::ScramVerifier verifierFor(const std::string& password) {
    auto v = server::makeVerifier(password);
    EXPECT_TRUE(v);
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded and an
    // empty verifier returned.
    return v ? *v : proto::ScramVerifier{};
}

std::unique_ptr<server::cluster::Bus> connectBus(asio::io_context& io, const NatsCluster& cluster,
                                                 std::vector<std::string> urls,
                                                 const std::string& name) {
    std::string error;
    auto creds = server::cluster::readCredentials(cluster.memberCredentials(), error);
    if (!creds) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    server::cluster::BusOptions options;
    options.urls = std::move(urls);
    options.credentials = *creds;
    options.clientName = name;
    auto bus = server::cluster::Bus::connect(io, options, error);
    if (!bus) ADD_FAILURE() << error;
    return bus;
}

} // namespace kw::test
