"""What each node learns of its NAT, and what the pair does with it: real nftables NATs, real
coturn (with RFC 5780's NAT behaviour discovery, which it offers when it listens on two
addresses) and real kwserver in network namespaces.

Run by ctest (tests/netns/CMakeLists.txt) as root, one case per test:
    KWSERVER=... KWNETNS_PEER=... KWPING=... /usr/bin/python3 test_netns_nat.py Case.test_name

Both users are the path printer (kwnetns_peer: the library with the console client's settings,
P2PTryTime=1), each calling the other.
"""
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))

import services  # noqa: E402
import topology  # noqa: E402
from kwtest import wait_for  # noqa: E402
from netns_case import NetnsCase, address_host  # noqa: E402

# coturn's second address, for the tests of RFC 5780 (its OTHER-ADDRESS)
OTHER_IP = "10.77.0.2"
KWPING = os.environ.get("KWPING", "kwping")

# What the probe must find behind each kind of router: Linux keeps the source port for every
# destination (endpoint-independent) and lets in only what answers a flow (address and port);
# "masquerade random" maps every flow anew (endpoint-dependent).
NAT_SEEN = {
    "cone": ("endpoint-independent", "address-and-port-dependent"),
    "symmetric": ("endpoint-dependent", "address-and-port-dependent"),
}
NAT_LINE = re.compile(r"This node's NAT: (\S+) mapping, (\S+) filtering\.$")
AT_ONCE = "the relayed pairs join at once"

# name: (alice's NAT, bob's NAT, the path both must report, whether the relay joins at once)
PAIRS = {
    "symmetric_symmetric": ("symmetric", "symmetric", "relay", True),
    "cone_symmetric": ("cone", "symmetric", "relay", True),
    "symmetric_cone": ("symmetric", "cone", "relay", True),
    # direct may work: P2PTryTime keeps its meaning, and the hole is punched
    "cone_cone": ("cone", "cone", "direct", False),
}


def with_rfc5780(public, topo):
    """coturn listening on a second address of the server host too, which makes it answer
    CHANGE-REQUEST and name its OTHER-ADDRESS (coturn's own rule), restarted that way."""
    topology.run("ip", "-n", topo.server.ns, "addr", "add", OTHER_IP + "/16", "dev", "wan")
    public.coturn.stop()
    with open(public.coturn.conf, "a") as f:
        f.write("listening-ip=%s\n" % OTHER_IP)
    public.coturn.start()


class Nat(NetnsCase):
    def serve_nat_aware(self):
        self.serve()
        with_rfc5780(self.public, self.topo)

    def nat_seen(self, p, deadline=services.START):
        got = p.wait(lambda e: e.kind == "log" and NAT_LINE.search(e.rest), deadline)
        self.assertIsNotNone(got, "%s: no line about its NAT within %d s" % (p.user, deadline))
        return NAT_LINE.search(got[1].rest).groups()

    def check_pair(self, name):
        nat_a, nat_b, kind, at_once = PAIRS[name]
        router_a = self.topo.add_router("ra", nat_a)
        router_b = self.topo.add_router("rb", nat_b)
        host_a, host_b = router_a.add_host("alice"), router_b.add_host("bob")
        self.serve_nat_aware()
        # The verdict and the relay at once, without the birthday case's spares and probes
        # that would take a symmetric/cone pair direct after it (test_netns_birthday.py).
        alice = self.peer(host_a, "alice", "bob", "Birthday=0")
        self.peer_logged_in(alice)
        bob = self.peer(host_b, "bob", "alice", "Birthday=0")
        second = self.peer_logged_in(bob)
        for p, nat in ((alice, nat_a), (bob, nat_b)):
            self.assertEqual(self.nat_seen(p), NAT_SEEN[nat], "%s behind a %s NAT" % (p.user, nat))
        ups = []
        for p, other in ((alice, "bob"), (bob, "alice")):
            at, up = self.path_up(p, other)
            ups.append(at - second)
            self.assertEqual(up.value("Path"), kind, "%s's path to %s: %s" % (p.user, other, up))
            said = p.all(lambda e: e.kind == "log" and AT_ONCE in e.rest)
            self.assertEqual(bool(said), at_once, "%s: %s" % (p.user, [e for _, e in said]))
        sys.stderr.write("%s: both paths up %.3f and %.3f s after the second login\n"
                         % (name, ups[0], ups[1]))
        self.peer_pings(bob, kind, after=second)

    def test_probe_without_rfc5780_knows_a_symmetric_nat_only(self):
        # One coturn address, on the server's host: the same mapping toward both ports says
        # nothing about other destinations (unknown), a different one proves endpoint-dependent.
        router_a = self.topo.add_router("ra", "cone")
        router_b = self.topo.add_router("rb", "symmetric")
        self.serve()
        alice = self.peer(router_a.add_host("alice"), "alice", "bob")
        bob = self.peer(router_b.add_host("bob"), "bob", "alice")
        self.assertEqual(self.nat_seen(alice), ("unknown", "unknown"))
        self.assertEqual(self.nat_seen(bob), ("endpoint-dependent", "unknown"))
        # a symmetric NAT and one that may filter anything: P2PTryTime holds
        _, up = self.path_up(bob, "alice", kind="relay")
        said = bob.all(lambda e: e.kind == "log" and AT_ONCE in e.rest)
        self.assertEqual(said, [])


class Netcheck(NetnsCase):
    """kwping --netcheck behind each kind of router, one line each."""

    def netcheck(self, nat, rfc5780=True):
        router = self.topo.add_router("r", nat)
        host = router.add_host("alice")
        self.serve()
        if rfc5780:
            with_rfc5780(self.public, self.topo)
        r = subprocess.run(host.argv(KWPING, "--netcheck", "-s", services.SERVER_ADDR, "-u",
                                     "alice", "--relay", services.RELAY_ADDR),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        out = r.stdout.decode()
        self.assertEqual(r.returncode, 0, out + r.stderr.decode())
        return router, out

    def test_cone(self):
        router, out = self.netcheck("cone")
        seen = router.wan_ip + r":\d+"
        self.assertRegex(out, r"(?m)^UDP to the server: yes, %s sees this node at %s$"
                         % (re.escape(services.SERVER_ADDR), seen))
        self.assertRegex(out, r"(?m)^UDP to the relay: yes, %s sees this node at %s$"
                         % (re.escape(services.RELAY_ADDR), seen))
        self.assertRegex(out, r"(?m)^relay's other address \(RFC 5780\): %s:\d+ sees this "
                         r"node at %s$" % (re.escape(OTHER_IP), seen))
        self.assertRegex(out, r"(?m)^mapping varies by destination: no \(endpoint-independent "
                         r"mapping\)$")
        self.assertRegex(out, r"(?m)^filtering: address-and-port-dependent$")
        self.assertRegex(out, r"(?m)^port mapping: no router answered$")
        self.assertRegex(out, r"(?m)^IPv6: (yes|no)")
        self.assertRegex(out, r"(?m)^relay round trip: \d+\.\d{3} ms$")

    def test_symmetric(self):
        router, out = self.netcheck("symmetric", rfc5780=False)
        ports = [int(p) for p in re.findall(r"sees this node at %s:(\d+)"
                                            % re.escape(router.wan_ip), out)]
        self.assertEqual(len(ports), 2, out)
        self.assertNotEqual(ports[0], ports[1], "one mapping per destination: " + out)
        self.assertRegex(out, r"(?m)^mapping varies by destination: yes \(endpoint-dependent "
                         r"mapping\)$")
        self.assertRegex(out, r"(?m)^filtering: unknown \(the relay names no other address")


class Traffic(NetnsCase):
    """What a relayed pair sends to addresses that never answer."""

    WINDOW = 30.0  # s: the two rechecks that the backoff allows before it stops (6 s, 18 s)

    def test_relayed_pair_sends_at_most_one_datagram_a_second_to_silent_addresses(self):
        # Two symmetric NATs: every direct check goes to a public or LAN address of the peer
        # that never answers. An nftables counter in each client host counts what it sends
        # anywhere but the server host (the server and the relay) and the router's port mapping
        # services (PCP and NAT-PMP on 5351, SSDP on 1900), which have schedules of their own.
        routers = [self.topo.add_router("ra", "symmetric"), self.topo.add_router("rb", "symmetric")]
        hosts = [routers[0].add_host("alice"), routers[1].add_host("bob")]
        for h in hosts:
            topology.run("ip", "netns", "exec", h.ns, "nft", "-f", "-", input=(
                "table ip count {\n"
                "  chain out { type filter hook output priority 0; policy accept;\n"
                "    ip daddr != { %s, %s } udp dport != { 1900, 5351 } counter\n  }\n}\n"
                % (topology.SERVER_IP, OTHER_IP)).encode())
        self.serve()
        with_rfc5780(self.public, self.topo)
        alice = self.peer(hosts[0], "alice", "bob")
        self.peer_logged_in(alice)
        bob = self.peer(hosts[1], "bob", "alice")
        self.peer_logged_in(bob)
        self.path_up(alice, "bob", kind="relay")
        self.path_up(bob, "alice", kind="relay")

        def counts():
            return [int(re.search(r"counter packets (\d+)", topology.run(
                "ip", "netns", "exec", h.ns, "nft", "list", "table", "ip", "count")).group(1))
                for h in hosts]

        start, started = counts(), time.monotonic()
        # The window is what is measured: the path must stay up through it, so the wait ends
        # early only if it goes down.
        down = wait_for(lambda: any(t >= started for p, o in ((alice, "bob"), (bob, "alice"))
                                    for t, _ in p.all(lambda e: e.is_down(o))),
                        self.WINDOW, step=0.2)
        self.assertFalse(down, "the relayed path went down")
        elapsed = time.monotonic() - started
        sent = [b - a for a, b in zip(start, counts())]
        sys.stderr.write("to silent addresses in %.1f s: alice %d, bob %d\n"
                         % (elapsed, sent[0], sent[1]))
        for name, n in zip(("alice", "bob"), sent):
            self.assertLessEqual(n, elapsed, "%s sent %d datagrams in %.1f s" % (name, n, elapsed))
        self.peer_pings(bob, "relay", after=started)


for _name in PAIRS:
    setattr(Nat, "test_" + _name, lambda self, n=_name: self.check_pair(n))


if __name__ == "__main__":
    unittest.main(verbosity=2)
