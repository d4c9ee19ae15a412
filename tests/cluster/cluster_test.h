// What the cluster tests share: a skip when nats-server is missing (a failure on CI), and a loop that runs the
// io_context on the test thread until a condition holds or a deadline passes.
#pragma once

#include "tests/cluster/nats_cluster.h"
#include "tests/support/scram_login.h"

#include "server/cluster/bus.h"

#include "proto/scram.h"

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

namespace kw::test {

// CI has every package: there a missing nats-server fails the test instead of skipping it.
#define KW_NEEDS_NATS_SERVER()                                                                     \
    do {                                                                                           \
        if (!::kw::test::natsServerAvailable()) {                                                  \
            if (std::getenv("CI")) FAIL() << "nats-server is needed (Debian package nats-server)"; \
            GTEST_SKIP() << "needs nats-server (Debian package nats-server): not installed";       \
        }                                                                                          \
    } while (0)

template <class Pred>
bool runUntil(asio::io_context& io, Pred pred,
              std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A verifier for the password (fails the test when it cannot be made).
proto::ScramVerifier verifierFor(const std::string& password);

// A bus connected with the cluster's member credentials to the given URLs.
std::unique_ptr<server::cluster::Bus> connectBus(asio::io_context& io, const NatsCluster& cluster,
                                                 std::vector<std::string> urls,
                                                 const std::string& name);

} // namespace kw::test
