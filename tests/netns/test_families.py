"""IPv4 to IPv6 through the relay: alice on an IPv4-only host, bob on an IPv6-only one, both on
the public segment, kwserver and coturn on the dual-stack server host. No direct pair can work
(no common family); the pair meets through coturn when one side's allocation holds a relayed
address of the other's family (RFC 8656 section 7.2, ADDITIONAL-ADDRESS-FAMILY). Where coturn
relays in IPv6 only, nothing can bridge the families, and the reason says so.

Run by ctest (tests/netns/CMakeLists.txt) as root, one case per test:
    KWSERVER=... KWNETNS_PEER=... /usr/bin/python3 test_families.py Families.test_dual_relay
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))

import services  # noqa: E402
import topology  # noqa: E402
from netns_case import CONNECT, NetnsCase  # noqa: E402

SERVER6 = "[%s]:%d" % (topology.SERVER_IP6, services.SERVER_PORT)

# name: (coturn relays in IPv4, coturn relays in IPv6, pairs in a row, what each pair gets:
#        "relay", or None for no path with a reason that names the missing family)
CASES = {
    "dual_relay": (True, True, 10, "relay"),
    # IPv4 relayed addresses only: an allocation's default family, whichever family the
    # client speaks to coturn in, so bob's holds one that alice reaches
    "ipv4_relay": (True, False, 2, "relay"),
    # IPv6 relayed addresses only: alice gets no allocation (440), bob's cannot reach IPv4
    "ipv6_relay": (False, True, 1, None),
}


class Families(NetnsCase):
    def serve_dual(self, relay4, relay6):
        secret = "s" + os.urandom(8).hex()
        secret_file = os.path.join(self.workdir, "turn.secret")
        with open(secret_file, "w") as f:
            f.write(secret + "\n")
        os.chmod(secret_file, 0o600)
        self.topo.add_server_ipv6()
        coturn = services.Coturn(self.topo.server, self.workdir, secret)
        with open(coturn.conf) as f:
            lines = [line for line in f.read().splitlines()
                     if line and not line.startswith("relay-ip=")]
        lines += ["listening-ip=" + topology.SERVER_IP6,
                  "allowed-peer-ip=fd77::-fd77::ffff:ffff:ffff:ffff"]
        if relay4:
            lines.append("relay-ip=" + topology.SERVER_IP)
        if relay6:
            lines.append("relay-ip=" + topology.SERVER_IP6)
        with open(coturn.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        coturn.start()  # stopped with the topology's other processes
        services.KwServer(self.topo.server, self.workdir, secret_file, listen="[::]:7781")

    def check(self, name):
        relay4, relay6, runs, kind = CASES[name]
        self.serve_dual(relay4, relay6)
        host_a = self.topo.add_public_host("alice")
        host_b = self.topo.add_public_host_v6only("bob")
        got = []
        for run in range(runs):
            a_name, b_name = "alice%d" % run, "bob%d" % run
            alice = self.peer(host_a, a_name, b_name)
            bob = services.PeerProgram(host_b, self.workdir, b_name, a_name, server=SERVER6)
            self.clients.append(bob)
            self.peer_logged_in(alice)
            self.peer_logged_in(bob)
            if kind is None:
                for p, other, family in ((bob, a_name, "IPv4"), (alice, b_name, None)):
                    down = p.wait(lambda e: e.is_down(other), CONNECT)
                    self.assertIsNotNone(down, "%s: no path-down report for %s" % (p.user, other))
                    reason = down[1].value("Reason") or ""
                    sys.stderr.write("%s's reason: %s\n" % (p.user, reason))
                    if family:
                        self.assertIn("gives this node no %s relayed address" % family, reason)
                    else:
                        self.assertIn("440", reason)
                got.append(None)
            else:
                up_b = bob.wait(lambda e: e.is_path(a_name, "1"), CONNECT)
                up_a = alice.wait(lambda e: e.is_path(b_name, "1"), CONNECT)
                self.assertIsNotNone(up_b, "%s: no path to %s" % (b_name, a_name))
                self.assertIsNotNone(up_a, "%s: no path to %s" % (a_name, b_name))
                self.peer_pings(bob, kind, after=up_b[0])
                self.peer_pings(alice, kind, after=up_a[0])
                got.append(up_b[1].value("Path"))
                sys.stderr.write("run %d: %s over %s at %s\n" % (run, b_name, got[-1],
                                                               up_b[1].value("Addr")))
            alice.close()
            bob.close()
        sys.stderr.write("figure: %s: %s in %d of %d pairs\n"
                         % (name, kind or "no path", got.count(kind), runs))
        self.assertEqual(got, [kind] * runs)


for _name in CASES:
    setattr(Families, "test_" + _name, lambda self, n=_name: self.check(n))

if __name__ == "__main__":
    try:
        unittest.main(verbosity=2)
    finally:
        topology.close_all()
