"""The birthday case: alice behind a NAT that maps every flow to a new random port
(endpoint-dependent, nftables "masquerade random"), bob behind one that keeps one port for every
destination and lets in only answers (Linux's plain masquerade). No check gets through either
way; alice's spare sockets and bob's probes of her public ports must meet, over the relayed path
that comes up first. Real nftables NATs, real coturn (with RFC 5780, so that both know their
NATs) and real kwserver in network namespaces.

The meeting is left to chance over a NAT's whole range (bench/netns_birthday.py measures that
figure); here alice's router maps from 512 ports only and bob probes just those, so a spare's
port is among his probes for certain, and the case cannot flake. The direct path must be on a
spare (alice's router's flow toward bob that carries it comes from another LAN port than her
main socket's flow to the server); with the birthday off at alice and bob's probes where her
NAT maps nothing the pair stays relayed.

Run by ctest (tests/netns/CMakeLists.txt) as root, one case per test:
    KWSERVER=... KWNETNS_PEER=... /usr/bin/python3 test_netns_birthday.py Birthday.test_name
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))

import services  # noqa: E402
from netns_case import CONNECT, NetnsCase, address_host  # noqa: E402
from test_netns_nat import with_rfc5780  # noqa: E402

MET = "The birthday case met"
MISSED = "met none of its spare sockets"
OPENED = "spare sockets each sent one datagram"

# name: (the ports that alice's router maps from, alice's extra NodeCfg, bob's, the path that
# both end on)
CASES = {
    "meets_and_goes_direct": ("20000-20511", "", "BirthdayPorts=20000-20511", "direct"),
    # No spares: bob's probes, all of them outside the router's range, meet nothing (within
    # the range they would find the port of alice's main socket's flow toward him), and the
    # relayed path carries on through them.
    "off_at_the_opener_stays_relayed": ("20000-65535", "Birthday=0", "BirthdayPorts=10000-10511",
                                        "relay"),
}


class Birthday(NetnsCase):
    def check(self, name):
        ports, cfg_a, cfg_b, kind = CASES[name]
        router_a = self.topo.add_router("ra", "symmetric")
        router_a.set_mode("symmetric", ports=ports)
        router_b = self.topo.add_router("rb", "cone")
        host_a, host_b = router_a.add_host("alice"), router_b.add_host("bob")
        self.serve()
        with_rfc5780(self.public, self.topo)
        alice = self.peer(host_a, "alice", "bob", cfg_a or None)
        self.peer_logged_in(alice)
        bob = self.peer(host_b, "bob", "alice", cfg_b)
        second = self.peer_logged_in(bob)
        # relay first: it carries the traffic while the spares and probes look for each other
        relayed = {}
        for p, other in ((alice, "bob"), (bob, "alice")):
            relayed[p.user], _ = self.path_up(p, other, kind="relay")
        if kind == "direct":
            for p, other in ((alice, "bob"), (bob, "alice")):
                at, up = self.path_up(p, other, kind="direct", after=relayed[p.user])
                sys.stderr.write("%s: direct %.3f s after the second login\n"
                                 % (p.user, at - second))
            self.assertTrue(alice.wait(lambda e: e.kind == "log" and MET in e.rest, CONNECT))
            self.assertTrue(bob.all(lambda e: e.kind == "log" and MET in e.rest))
            # bob's direct path names alice's public port: the router's flow behind it must
            # come from a spare, not from her main socket (whose flow to the server says its port)
            _, up = self.path_up(bob, "alice", kind="direct")
            public = int(up.value("Addr").rsplit(":", 1)[1])
            self.assertEqual(address_host(up), router_a.wan_ip)
            flows = router_a.flows(host_a.ip)
            main = {s for s, dst, _ in flows if dst == services.SERVER_ADDR}
            carrier = {s for s, dst, p in flows if p == public and dst.startswith(router_b.wan_ip)}
            self.assertEqual(len(main), 1, flows)
            self.assertEqual(len(carrier), 1, flows)
            self.assertNotEqual(carrier, main, "the direct path is on the main socket: %s" % flows)
            self.peer_pings(bob, "direct", after=second)
            self.peer_pings(alice, "direct", after=second)
            return
        self.assertTrue(bob.wait(lambda e: e.kind == "log" and MISSED in e.rest, CONNECT),
                        "bob: no line that his probes met nothing")
        self.assertEqual(alice.all(lambda e: e.kind == "log" and OPENED in e.rest), [])
        for p, other in ((alice, "bob"), (bob, "alice")):
            self.assertEqual(p.all(lambda e: e.is_path(other, "1") and e.value("Path") == "direct"),
                             [], "%s went direct" % p.user)
        self.peer_pings(bob, "relay", after=second)


for _name in CASES:
    setattr(Birthday, "test_" + _name, lambda self, n=_name: self.check(n))


if __name__ == "__main__":
    unittest.main(verbosity=2)
