"""TURN through firewalls and a relay that heals, across real NAT topologies: network namespaces,
nftables routers, kwserver and coturn (UDP, TCP and TLS on 10.77.0.1:443) on the public host.

Run by ctest (tests/netns/CMakeLists.txt) as root, one case per test:
    DEMO_CPPNODE=... KWSERVER=... KWNETNS_PEER=... /usr/bin/python3 test_netns_firewall.py Case.test

alice is the console client (demoCPPNode, its RelayCfg names the relay on port 443 with Type 0)
and bob the path printer (kwnetns_peer, the same settings), each calling the other; bob's output
shows the path and the library's log lines. kwserver stays reachable over UDP in every case: the
node's stream to kwserver is not part of these cases, only the relay's transport is.

Every case prints its figure on stderr ("figure: ..."), so that the same runs measure it.
"""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))

import services  # noqa: E402
import topology  # noqa: E402
from kwtest import wait_for  # noqa: E402
from netns_case import CONNECT, NetnsCase  # noqa: E402

RESUME = 3.0       # relayed pings resume within this many seconds after coturn answers again
KWSERVER_UDP = "ip daddr %s udp dport %d" % (topology.SERVER_IP, services.SERVER_PORT)
RELAY_TCP = "ip daddr %s tcp dport %d" % (topology.SERVER_IP, services.TURN_PORT)
STREAM_IP = "10.77.0.2"  # kwserver's stream listener, a second address of the public host
STREAM_ADDR = STREAM_IP + ":443"


class Firewalled(NetnsCase):
    """bob's router lets out only kwserver over UDP and TCP 443 to coturn (and, in the TLS case,
    only TLS records on it); alice sits behind a plain cone NAT."""

    def firewalled_pair(self, tls_only):
        router_a = self.topo.add_router("ra", "cone")
        router_b = self.topo.add_router("rb", "cone")
        router_b.restrict_uplink([KWSERVER_UDP, RELAY_TCP])
        if tls_only:
            router_b.allow_only_tls(topology.SERVER_IP, services.TURN_PORT)
        host_a, host_b = router_a.add_host("alice"), router_b.add_host("bob")
        self.serve(streams=True)
        # The relay's certificate chains to the test's CA, which the nodes take as the
        # system's trust store (OpenSSL reads SSL_CERT_FILE).
        os.environ["SSL_CERT_FILE"] = self.public.coturn.ca
        alice = self.console(host_a, "alice", "bob")
        self.console_logged_in(alice)
        bob = self.peer(host_b, "bob", "alice")
        bob_login = self.peer_logged_in(bob)
        return alice, bob, bob_login

    def check_firewall(self, tls_only, transport):
        alice, bob, bob_login = self.firewalled_pair(tls_only)
        up_at, up = self.path_up(bob, "alice", kind="relay")
        first = self.peer_pings(bob, "relay", count=1, after=bob_login, deadline=CONNECT)[0][0]
        alice_up = self.console_connected(alice, "bob")
        rtt = alice.wait(services.rtt_line("bob"), CONNECT)
        self.assertIsNotNone(rtt, "alice: no round-trip line")
        sys.stderr.write("figure: %s-only: bob's relayed path up %.3f s after his login, his "
                         "first ping answered at %.3f s; alice connected at %.3f s, her first "
                         "round trip at %.3f s\n"
                         % (transport, up_at - bob_login, first - bob_login,
                            alice_up - bob_login, rtt[0] - bob_login))
        for _, e in bob.all(lambda e: e.kind == "log" and "relay 10.77.0.1" in e.rest.lower()):
            sys.stderr.write("  bob: %s\n" % e)
        said = [e for _, e in bob.all(lambda e: e.kind == "log"
                                      and "is reached over TURN/" + transport in e.rest)]
        self.assertTrue(said, "bob's log never says that the relay is reached over TURN/%s"
                        % transport)
        self.console_pings_every_second(alice, "bob", count=2, after=alice_up)

    def test_only_tcp_443_connects_relayed_over_tcp(self):
        self.check_firewall(False, "TCP")

    def test_only_tls_443_connects_relayed_over_tls(self):
        self.check_firewall(True, "TLS")


class OnlyTcp443(NetnsCase):
    """bob's network lets out nothing but TCP to port 443 (and, in the TLS case, only TLS records
    on it): no UDP at all, neither to kwserver nor to coturn. kwserver takes streams on a second
    address of the public host (STREAM_ADDR), coturn has 10.77.0.1:443. bob logs in over the
    stream, allocates over TURN/TCP or TURN/TLS, and alice (the console client behind a cone NAT)
    pings him through the relay."""

    def check_only_443(self, tls, transport):
        self.topo.server.add_address(STREAM_IP)
        router_a = self.topo.add_router("ra", "cone")
        router_b = self.topo.add_router("rb", "cone")
        router_b.restrict_uplink([RELAY_TCP, "ip daddr %s tcp dport 443" % STREAM_IP])
        if tls:
            router_b.allow_only_tls(topology.SERVER_IP, services.TURN_PORT)
            router_b.allow_only_tls(STREAM_IP, 443)
        host_a, host_b = router_a.add_host("alice"), router_b.add_host("bob")
        # The stream's certificate is the relay's (the node proves the server by its key, inside).
        self.serve(streams=True, kwserver_stream=STREAM_ADDR,
                   kwserver_tls=(os.path.join(self.workdir, "relay.pem"),
                                 os.path.join(self.workdir, "relay.key")) if tls else None)
        os.environ["SSL_CERT_FILE"] = self.public.coturn.ca
        alice = self.console(host_a, "alice", "bob")
        alice_login = self.console_logged_in(alice)
        bob = services.PeerProgram(host_b, self.workdir, "bob", "alice",
                                   server_cfg=";Stream=" + STREAM_ADDR +
                                   (";StreamTls=1" if tls else ";StreamTls=0"))
        self.clients.append(bob)
        bob_login = self.peer_logged_in(bob)
        over = ("over TLS " if tls else "over TCP ") + STREAM_ADDR
        self.assertIsNotNone(bob.wait(lambda e: e.kind == "log" and "Logged in to" in e.rest
                                      and over in e.rest, 1),
                             "bob's login line does not say %s" % over)
        both = max(alice_login, bob_login)
        up_at, _ = self.path_up(bob, "alice", kind="relay")
        first = self.peer_pings(bob, "relay", count=1, after=bob_login, deadline=CONNECT)[0][0]
        alice_up = self.console_connected(alice, "bob")
        rtt = alice.wait(services.rtt_line("bob"), CONNECT)
        self.assertIsNotNone(rtt, "alice: no round-trip line")
        sys.stderr.write("figure: only %s to 443: bob logged in %.3f s after his start, relayed "
                         "path up %.3f s and first ping answered %.3f s after both logins; "
                         "alice's first round trip at %.3f s\n"
                         % (transport, bob_login - bob.started, up_at - both, first - both,
                            rtt[0] - both))
        said = [e for _, e in bob.all(lambda e: e.kind == "log"
                                      and "is reached over TURN/" + transport in e.rest)]
        self.assertTrue(said, "bob's log never says that the relay is reached over TURN/%s"
                        % transport)
        self.console_pings_every_second(alice, "bob", count=2, after=alice_up)

    def test_only_tcp_443_logs_in_over_tcp_and_pings_relayed_over_tcp(self):
        self.check_only_443(False, "TCP")

    def test_only_tls_443_logs_in_over_tls_and_pings_relayed_over_tls(self):
        self.check_only_443(True, "TLS")


class Heals(NetnsCase):
    """A relayed pair whose relay fails under it: bob behind a symmetric NAT, alice behind a
    cone one, so that only a relayed pair works; bob pings twice a second on a fixed beat."""

    def relayed_pair(self):
        router_a = self.topo.add_router("ra", "cone")
        router_b = self.topo.add_router("rb", "symmetric")
        host_a, host_b = router_a.add_host("alice"), router_b.add_host("bob")
        self.serve()
        alice = self.console(host_a, "alice", "bob")
        self.console_logged_in(alice)
        bob = self.peer(host_b, "bob", "alice")
        self.peer_logged_in(bob)
        self.path_up(bob, "alice", kind="relay")
        alice_up = self.console_connected(alice, "bob")
        self.console_pings_every_second(alice, "bob", count=2, after=alice_up)
        return router_b, alice, bob

    def resumed_after(self, bob, since, deadline):
        """When the first ping that bob sent after since was answered, or None."""
        def answered():
            for t, e in bob.all(lambda e: e.kind == "ping" and e.code == 0):
                rtt = float(e.value("RTT") or 0) / 1000.0
                if t - rtt > since:
                    return t
            return None
        return wait_for(answered, deadline)

    def last_replies(self, bob):
        return [e for _, e in bob.all(lambda e: e.kind in ("ping", "ext"))][-12:]

    def restart_coturn(self, down_until, what):
        """Kills coturn, keeps it away until bob's output shows down_until, starts it again and
        checks that bob's pings resume within RESUME of coturn's first answer."""
        _, alice, bob = self.relayed_pair()
        killed = time.monotonic()
        self.public.coturn.kill()
        got = bob.wait(down_until, 20, after=killed)
        self.assertIsNotNone(got, "bob never showed %s with coturn killed" % what)
        self.public.coturn.start()  # returns once coturn answers a Binding request
        back = time.monotonic()
        resumed = self.resumed_after(bob, back, 15)
        self.assertIsNotNone(resumed, "bob: no ping answered within 15 s of coturn's return; "
                             "last: %s" % self.last_replies(bob))
        sys.stderr.write("figure: coturn restart (%s): bob's pings resumed %.3f s after coturn "
                         "answered again (it was down %.3f s)\n"
                         % (what, resumed - back, back - killed))
        self.assertLess(resumed - back, RESUME)
        # The cause is named once, not once per attempt.
        lost = [e for _, e in bob.all(lambda e: e.kind == "log" and "No relay for this node" in
                                      e.rest and "lost this node's allocation" in e.rest)]
        self.assertLessEqual(len(lost), 2, "the lost allocation was logged %d times: %s"
                             % (len(lost), lost))
        self.console_pings_every_second(alice, "bob", count=2, after=time.monotonic())

    def test_coturn_restarted_while_relayed_pings_resume_within_3_s(self):
        """coturn away until bob's pings fail."""
        self.restart_coturn(lambda e: e.kind == "ping" and e.code != 0, "failed pings")

    def test_coturn_down_past_the_path_timeout_pings_resume_within_3_s(self):
        """coturn away until bob's library reports the path down (8 s in doubt)."""
        self.restart_coturn(lambda e: e.is_path("alice", "0"), "the path down")

    def test_relayed_mapping_moved_pings_resume_within_3_s(self):
        router_b, alice, bob = self.relayed_pair()
        moved = time.monotonic()
        router_b.move_mappings("20000-29999")
        resumed = self.resumed_after(bob, moved, 15)
        self.assertIsNotNone(resumed, "bob: no ping answered within 15 s of the move; last: %s"
                             % self.last_replies(bob))
        sys.stderr.write("figure: mapping moved: bob's pings resumed %.3f s after the move\n"
                         % (resumed - moved))
        self.assertLess(resumed - moved, RESUME)
        self.console_pings_every_second(alice, "bob", count=2, after=time.monotonic())


if __name__ == "__main__":
    try:
        unittest.main(verbosity=2)
    finally:
        # A case ended by a signal skips its tearDown; its namespaces go here.
        topology.close_all()
