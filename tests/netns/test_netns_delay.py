"""Pairs on delayed links: 40 ms round trip between each client network and the server host
(kwserver and coturn), 60 ms between the two client networks, made with vde2's wirefilter
(topology.py's delayed links: 15 ms each way on each router's WAN link, 5 ms on the server
host's). Real nftables NATs, real coturn (with RFC 5780, so that both nodes know their NATs) and
real kwserver in network namespaces.

A pair whose direct path cannot work must take the relay as soon as both NAT verdicts are in,
not when P2PTryTime lets the relayed pairs join. Both peers run with P2PTryTime=30: a relayed
path within CONNECT (15 s) can only come from the verdict, so the case holds on a slow machine
too and fails on a node that waits for P2PTryTime.

Run by ctest (tests/netns/CMakeLists.txt) as root, one case per test:
    KWSERVER=... KWNETNS_PEER=... /usr/bin/python3 test_netns_delay.py Case.test_name
"""
import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))

import topology  # noqa: E402
from netns_case import CONNECT, NetnsCase  # noqa: E402
from test_netns_nat import AT_ONCE, with_rfc5780  # noqa: E402

SERVER_MS = 5   # one way, on the server host's link
UPLINK_MS = 15  # one way, on each router's WAN link
SERVER_RTT = 2 * (SERVER_MS + UPLINK_MS)  # 40 ms
PEERS_RTT = 4 * UPLINK_MS                 # 60 ms
TRY_TIME = 30   # s: far beyond CONNECT, so that only the verdict can bring the relay in time

# name: (alice's NAT, bob's NAT, bob's extra NodeCfg). No birthday case at cone/symmetric: its
# spares and probes would take the pair direct after the relay, which is another test's matter.
PAIRS = {
    "symmetric_symmetric": ("symmetric", "symmetric", ""),
    "cone_symmetric": ("cone", "symmetric", ";Birthday=0"),
}


def needs_vde2():
    missing = [p for p in ("vde_switch", "wirefilter") if not shutil.which(p)]
    if missing or not os.path.exists("/dev/net/tun"):
        raise unittest.SkipTest("needs the Debian package vde2 and /dev/net/tun")


class Delayed(NetnsCase):
    def setUp(self):
        super().setUp()
        needs_vde2()
        # the server host's link is delayed from the start: a fresh topology with it
        self.topo.close()
        self.topo = topology.Topology(server_delay_ms=SERVER_MS)

    def routers(self, nat_a, nat_b):
        return (self.topo.add_router("ra", nat_a, delay_ms=UPLINK_MS),
                self.topo.add_router("rb", nat_b, delay_ms=UPLINK_MS))

    def min_rtt(self, ns, far_ns, ip, tries=5):
        """The shortest of a few UDP round trips, in ms, from ns to an echo on ip in far_ns."""
        echo, ask = topology.socket_in(far_ns), topology.socket_in(ns)
        try:
            echo.bind((ip, 0))
            echo.settimeout(2.0)
            ask.settimeout(2.0)
            best = None
            for n in range(tries):
                sent = time.monotonic()
                ask.sendto(b"%d" % n, echo.getsockname())
                data, back = echo.recvfrom(64)
                echo.sendto(data, back)
                self.assertEqual(ask.recvfrom(64)[0], b"%d" % n)
                ms = (time.monotonic() - sent) * 1000.0
                best = ms if best is None else min(best, ms)
            return best
        finally:
            echo.close()
            ask.close()

    def test_links_hold_frames_for_their_delays(self):
        # Lower bounds only: every frame waits about its links' delays (what it takes beyond
        # them is the machine's business). wirefilter lets a frame go up to a millisecond or so
        # early (its timers' granularity), hence nine tenths; without the delays a round trip
        # here is well under a millisecond. Pings from router to router cross both WAN links.
        ra, rb = self.routers("cone", "cone")
        rb.nft("insert rule ip filter input_all udp dport 1-65535 accept\n")
        self.assertGreaterEqual(self.min_rtt(ra.ns, self.topo.server.ns, topology.SERVER_IP),
                                0.9 * SERVER_RTT)
        self.assertGreaterEqual(self.min_rtt(ra.ns, rb.ns, rb.wan_ip), 0.9 * PEERS_RTT)
        folder = topology.vde_dir(self.topo.prefix)
        self.assertTrue(os.path.isdir(folder))
        self.topo.close()
        self.assertFalse(os.path.exists(folder), "the delayed links' sockets are left behind")
        self.assertEqual(topology.run_namespaces(self.topo.prefix), [])

    def check_relayed_at_once(self, name):
        nat_a, nat_b, extra = PAIRS[name]
        ra, rb = self.routers(nat_a, nat_b)
        host_a, host_b = ra.add_host("alice"), rb.add_host("bob")
        self.serve()
        with_rfc5780(self.public, self.topo)
        cfg = "P2PTryTime=%d" % TRY_TIME
        alice = self.peer(host_a, "alice", "bob", cfg)
        self.peer_logged_in(alice)
        bob = self.peer(host_b, "bob", "alice", cfg + extra)
        second = self.peer_logged_in(bob)
        for p, other in ((alice, "bob"), (bob, "alice")):
            at, up = self.path_up(p, other, deadline=CONNECT)
            self.assertEqual(up.value("Path"), "relay", "%s's path to %s: %s" % (p.user, other, up))
            said = p.all(lambda e: e.kind == "log" and AT_ONCE in e.rest)
            self.assertTrue(said, "%s: no verdict that the relayed pairs join at once" % p.user)
            self.assertLess(said[0][0], at, "%s: the verdict came after the path" % p.user)
            sys.stderr.write("%s: %s's relayed path up %.3f s after the second login\n"
                             % (name, p.user, at - second))
        self.peer_pings(bob, "relay", after=second)

    def test_symmetric_symmetric_relays_at_once(self):
        self.check_relayed_at_once("symmetric_symmetric")

    def test_cone_symmetric_relays_at_once(self):
        self.check_relayed_at_once("cone_symmetric")


if __name__ == "__main__":
    unittest.main(verbosity=2)
