// The NATS cluster fixture itself: it forms a routed cluster with JetStream, lets one node be
// killed and restarted, and leaves nothing behind.
#include "tests/cluster/cluster_test.h"

#include <filesystem>

#include <signal.h>
#include <sys/stat.h>

namespace kw::test {
namespace {

TEST(NatsFixture, FormsARoutedClusterAndCleansUp) {
    KW_NEEDS_NATS_SERVER();
    std::string dir;
    std::vector<pid_t> pids;
    {
        NatsCluster cluster(3);
        std::string why;
        EXPECT_TRUE(cluster.ready(why)) << why;
        dir = cluster.dir().path();
        for (int i = 0; i < cluster.size(); ++i) {
            pids.push_back(cluster.pid(i));
            EXPECT_EQ(::kill(cluster.pid(i), 0), 0) << "node " << i << " is not running";
        }
        // The configs hold the cluster's passwords: private files.
        struct stat st {};
        ASSERT_EQ(::stat(cluster.dir().file("n1.conf").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u);
        EXPECT_EQ(cluster.urlList().size(), 3u);
        EXPECT_NE(cluster.url(0), cluster.url(1));
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
    for (pid_t pid : pids) EXPECT_NE(::kill(pid, 0), 0) << "process " << pid << " survived";
}

TEST(NatsFixture, KilledNodeRejoinsAfterRestart) {
    KW_NEEDS_NATS_SERVER();
    NatsCluster cluster(3);
    const pid_t before = cluster.pid(1);
    cluster.kill(1);
    EXPECT_FALSE(cluster.running(1));
    EXPECT_NE(::kill(before, 0), 0);
    // The two that are left see one route each and keep JetStream.
    std::string why;
    EXPECT_TRUE(waitFor([&] { return cluster.ready(why); }, std::chrono::seconds(20))) << why;
    EXPECT_EQ(cluster.routes(0), 1);
    EXPECT_EQ(cluster.routes(2), 1);
    ASSERT_TRUE(cluster.restart(1, why)) << why;
    EXPECT_TRUE(cluster.running(1));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cluster.routes(i), 2) << "node " << i;
}

} // namespace
} // namespace kw::test
