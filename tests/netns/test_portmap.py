"""Port mapping on a real router: miniupnpd (Debian's miniupnpd-nftables) on the router of a
symmetric NAT, whose per-destination mappings no direct check can get through, and a cone NAT on
the other side. alice, behind the symmetric NAT, maps her port with the protocol a case allows;
bob reaches her at the mapped address, so the pair goes direct. When alice stops, her mapping is
gone from miniupnpd's table.

Run by ctest (tests/netns/CMakeLists.txt) as root, one case per test:
    KWSERVER=... KWNETNS_PEER=... /usr/bin/python3 test_portmap.py PortMapping.test_pcp
"""
import os
import re
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))

import miniupnpd  # noqa: E402
import topology  # noqa: E402
from kwtest import wait_for  # noqa: E402
from netns_case import CONNECT, NetnsCase, address_host  # noqa: E402

GONE = 5  # a stopped node's mapping leaves miniupnpd's table within this many seconds

# name: (miniupnpd speaks NAT-PMP/PCP, miniupnpd speaks UPnP IGD, alice's NodeCfg, pairs in a
#        row, the path both must report, the protocol alice's log names or None, bob starts
#        only once alice's mapping is there)
CASES = {
    # PCP answers first (miniupnpd speaks PCP and NAT-PMP on one port); the mapping is in
    # alice's login, so in the Intro
    "pcp": (True, True, "PortMapping=1", 10, "direct", "pcp", False),
    "natpmp": (True, True, "PortMapping=natpmp", 2, "direct", "nat-pmp", False),
    # UPnP's mapping comes a second after the login (SSDP discovery): it reaches a peer that
    # comes later through CandidateOffer. (A peer introduced before it finds alice's NAT holding
    # her own first flow toward it, which keeps the forwarded port from it: relayed.)
    "upnp": (False, True, "PortMapping=upnp", 2, "direct", "upnp", True),
    # no mapping asked for: what a symmetric NAT allows, the relay
    "off": (True, True, "PortMapping=0", 1, "relay", None, False),
}


class PortMapping(NetnsCase):
    def setUp(self):
        # Before the fixture builds its topology: a skip in setUp gets no tearDown.
        if not os.path.exists(miniupnpd.MINIUPNPD):
            raise unittest.SkipTest("needs the Debian package miniupnpd-nftables")
        super().setUp()

    def check(self, name):
        pcp_pmp, upnp, node_cfg, runs, kind, protocol, later = CASES[name]
        router_a = self.topo.add_mapping_router("ra", "symmetric")
        router_b = self.topo.add_router("rb", "cone")
        daemon = miniupnpd.Miniupnpd(router_a, self.workdir, pcp_pmp=pcp_pmp, upnp=upnp)
        host_a = router_a.add_host("alice")
        host_b = router_b.add_host("bob")
        self.serve()
        outcomes = []
        for run in range(runs):
            a_name, b_name = "alice%d" % run, "bob%d" % run
            alice = self.peer(host_a, a_name, b_name, node_cfg)
            if later:
                self.peer_logged_in(alice)
                self.assertIsNotNone(self.mapping_line(alice, protocol))
            bob = self.peer(host_b, b_name, a_name)
            self.peer_logged_in(alice)
            self.peer_logged_in(bob)
            got_b = bob.wait(lambda e: e.is_path(a_name, "1"), CONNECT)
            got_a = alice.wait(lambda e: e.is_path(b_name, "1"), CONNECT)
            self.assertIsNotNone(got_b, "%s: no path to %s" % (b_name, a_name))
            self.assertIsNotNone(got_a, "%s: no path to %s" % (a_name, b_name))
            outcomes.append((got_b[1].value("Path"), got_a[1].value("Path")))
            sys.stderr.write("run %d: %s sees %s over %s\n" % (run, b_name, got_b[1].value("Addr"),
                                                               got_b[1].value("Path")))
            if kind == "direct":
                self.assertEqual(address_host(got_b[1]), router_a.wan_ip,
                                 "%s reaches %s at her router's mapping" % (b_name, a_name))
            port = self.node_port(alice)
            if protocol:
                self.assertIsNotNone(self.mapping_line(alice, protocol),
                                     "%s: no %s mapping in its log" % (a_name, protocol))
                self.assertIn(port, [p for p, ip, _ in daemon.redirects() if ip == host_a.ip])
            # A clean stop deletes the mapping.
            os.killpg(alice.proc.pid, signal.SIGTERM)
            self.assertIsNotNone(alice.wait(lambda e: e.kind == "stopped", GONE),
                                 "%s did not stop" % a_name)
            left = wait_for(lambda: all(ip != host_a.ip or internal != port
                                        for _, ip, internal in daemon.redirects()), GONE)
            self.assertTrue(left, "%s's mapping is still in miniupnpd's table: %s"
                            % (a_name, daemon.redirects()))
            bob.close()
        paths = [b for b, _ in outcomes] + [a for _, a in outcomes]
        sys.stderr.write("figure: %s: %s in %d of %d pairs\n"
                         % (name, kind, sum(1 for b, _ in outcomes if b == kind), runs))
        self.assertEqual(paths, [kind] * (2 * runs), "paths of each pair: %s" % outcomes)

    def mapping_line(self, p, protocol):
        return p.wait(lambda e: e.kind == "log" and "Port mapping: the router" in e.rest
                      and "(%s," % protocol in e.rest, CONNECT)

    def node_port(self, p):
        got = p.wait(lambda e: e.kind == "log" and "Node started on UDP port" in e.rest, CONNECT)
        self.assertIsNotNone(got)
        return int(re.search(r"UDP port (\d+)", got[1].rest).group(1))


for _name in CASES:
    setattr(PortMapping, "test_" + _name, lambda self, n=_name: self.check(n))

if __name__ == "__main__":
    try:
        unittest.main(verbosity=2)
    finally:
        topology.close_all()
