"""Two users across real NAT topologies: network namespaces, nftables routers, kwserver and coturn
on the public host, the console client and the path printer on the client hosts.

Run by ctest (tests/netns/CMakeLists.txt) as root, one case per test:
    DEMO_CPPNODE=... KWSERVER=... KWNETNS_PEER=... /usr/bin/python3 test_netns.py Case.test_name

In every two-user case alice is the console client (demoCPPNode) and bob the path printer
(kwnetns_peer, the same library with the console client's settings), each calling the other; bob's
output shows which path the library reports. The Harness cases check the topology itself.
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
from netns_case import LOGIN, NetnsCase, address_host  # noqa: E402

# name: (alice's NAT, bob's NAT, one router for both, the path bob's library must report,
#        which address bob must see alice at, connected within this many seconds of the second
#        login, runs: pairs that connect one after another in the same topology, who logs in
#        first: "alice", "bob", or each in turn)
PATHS = {
    # the same LAN, no NAT at all: each other's own address
    "same_lan_without_nat": (None, None, False, "direct", "alice-own", None, 1, "alice"),
    # two port-restricted cone NATs: both open their NAT, the hole is punched at once. Which
    # side's first packet reaches the other's NAT first is a race, so it is run ten times.
    "cone_cone": ("cone", "cone", False, "direct", "alice-router", 0.3, 10, "in turn"),
    # a symmetric NAT on either side: no direct pair can complete, coturn relays. The console
    # client sits behind the cone NAT and logs in first, then behind the symmetric one second.
    "cone_symmetric": ("cone", "symmetric", False, "relay", "relay", None, 1, "alice"),
    "symmetric_cone": ("symmetric", "cone", False, "relay", "relay", None, 1, "bob"),
    "symmetric_symmetric": ("symmetric", "symmetric", False, "relay", "relay", None, 1, "alice"),
    # both behind one router that has no hairpin: only their LAN addresses reach each other,
    # which the library must offer itself (the console client's settings name 127.0.0.1)
    "one_router_without_hairpin": ("cone", "cone", True, "direct", "alice-own", None, 1, "alice"),
}


class Paths(NetnsCase):
    """alice (console client) and bob (path printer) log in one after the other and call each
    other."""

    def check_path(self, name):
        nat_a, nat_b, shared, kind, seen_at, within, runs, first = PATHS[name]
        router_a = self.topo.add_router("ra", nat_a) if nat_a else None
        router_b = router_a if shared else (self.topo.add_router("rb", nat_b) if nat_b else None)
        host_a = self.host(router_a, "alice")
        host_b = self.host(router_b, "bob")
        self.serve()
        pairs = []
        for run in range(runs):
            names = ("alice", "bob") if runs == 1 else ("alice%d" % run, "bob%d" % run)
            console_first = first == "alice" or (first == "in turn" and run % 2 == 0)
            pairs.append(self.connect_pair(host_a, host_b, names, kind, within, console_first))
        for (alice, bob, up_at, up, alice_up) in pairs:
            # alice's own addresses: her LAN's IPv4 or any of her IPv6 ones, link-local too
            want = {"alice-own": host_a.addresses(), "relay": {topology.SERVER_IP},
                    "alice-router": {router_a.wan_ip} if router_a else set()}[seen_at]
            self.assertIn(address_host(up), want, "%s's path to %s: %s"
                          % (bob.user, alice.user, up))
            self.console_pings_every_second(alice, bob.user, after=alice_up)
            self.peer_pings(bob, kind, after=up_at)
            downs = bob.all(lambda e: e.is_down(alice.user))
            self.assertEqual(downs, [], "%s's path to %s went down" % (bob.user, alice.user))

    def connect_pair(self, host_a, host_b, names, kind, within, console_first=True):
        """Logs both in, one after the other; times count from the second login, when the
        server introduces them."""
        a_name, b_name = names
        if console_first:
            alice = self.console(host_a, a_name, b_name)
            self.console_logged_in(alice)
            bob = self.peer(host_b, b_name, a_name)
            bob_login = self.peer_logged_in(bob)
        else:
            bob = self.peer(host_b, b_name, a_name)
            self.peer_logged_in(bob)
            alice = self.console(host_a, a_name, b_name)
            bob_login = self.console_logged_in(alice)
        up_at, up = self.path_up(bob, a_name, kind=kind)
        alice_up = self.console_connected(alice, b_name)
        sys.stderr.write("%s's %s path to %s at %s came up %.3f s after the second login; %s's "
                         "%.3f s after\n" % (b_name, kind, a_name, up.value("Addr"),
                                              up_at - bob_login, a_name, alice_up - bob_login))
        if within is not None:
            self.assertLess(up_at - bob_login, within, "%s connected %.3f s after the second "
                            "login" % (b_name, up_at - bob_login))
            self.assertLess(alice_up - bob_login, within, "%s connected %.3f s after the second "
                            "login" % (a_name, alice_up - bob_login))
        return alice, bob, up_at, up, alice_up


for _name in PATHS:
    setattr(Paths, "test_" + _name, lambda self, n=_name: self.check_path(n))


class Changes(NetnsCase):
    """A running pair whose network changes under it."""

    def running_pair(self, nat_a, nat_b, kind):
        """alice behind a router of the first kind, bob behind one of the second, connected over
        the given kind of path with alice pinging: (router_a, router_b, host_a, alice, bob)."""
        router_a = self.topo.add_router("ra", nat_a)
        router_b = self.topo.add_router("rb", nat_b)
        host_a, host_b = router_a.add_host("alice"), router_b.add_host("bob")
        self.serve()
        alice = self.console(host_a, "alice", "bob")
        self.console_logged_in(alice)
        bob = self.peer(host_b, "bob", "alice")
        self.peer_logged_in(bob)
        self.path_up(bob, "alice", kind=kind)
        alice_up = self.console_connected(alice, "bob")
        self.console_pings_every_second(alice, "bob", count=2, after=alice_up)
        return router_a, router_b, host_a, alice, bob

    def test_relay_then_direct_when_the_symmetric_router_turns_cone(self):
        router_a, router_b, _, alice, bob = self.running_pair("cone", "symmetric", "relay")

        # The router reloads in cone mode: every flow maps anew, now to one port for all
        # destinations, so a direct pair can complete; the relayed path must give way to it.
        switched = time.monotonic()
        router_b.set_mode("cone")
        router_b.flush_conntrack()
        direct_at, direct = self.path_up(bob, "alice", kind="direct", after=switched)
        sys.stderr.write("bob moved to the direct path %.2f s after the switch\n"
                         % (direct_at - switched))
        self.assertEqual(address_host(direct), router_a.wan_ip, "bob's new path: %s" % direct)
        self.peer_pings(bob, "direct", after=switched)
        self.console_pings_every_second(alice, "bob", count=2, after=time.monotonic())

    def test_moved_mapping_pings_resume_within_3_s(self):
        router_a, _, host_a, alice, bob = self.running_pair("cone", "cone", "direct")

        before = router_a.mappings(host_a.ip)
        self.assertTrue(before, "alice's router maps none of her flows")
        moved = time.monotonic()
        router_a.move_mappings("20000-29999")
        # bob pings twice a second on a fixed beat: the first ping sent after the move that is
        # answered shows when the path works again.
        def answered_after_move():
            for t, e in bob.all(lambda e: e.kind == "ping" and e.code == 0):
                rtt = float(e.value("RTT") or 0) / 1000.0
                if t - rtt > moved:
                    return t
            return None
        resumed = wait_for(answered_after_move, 15)
        self.assertIsNotNone(resumed, "bob: no ping answered within 15 s of the move; replies: %s"
                             % [e for _, e in bob.all(lambda e: e.kind == "ping")][-12:])
        sys.stderr.write("bob's pings resumed %.2f s after the move\n" % (resumed - moved))
        self.assertLess(resumed - moved, 3.0, "bob's pings resumed %.2f s after the move"
                        % (resumed - moved))
        # The console client waits out its 3 s ping timeout and its 1 s pause before it pings
        # again, so its own round-trip lines resume at most that much later.
        resumed_alice = wait_for(
            lambda: [t for t, _ in alice.all(services.rtt_line("bob")) if t > moved + 0.01],
            3.0 + 4.5)
        self.assertTrue(resumed_alice, "alice: no round-trip line within 7.5 s of the move")
        after = router_a.mappings(host_a.ip)
        self.assertTrue(after, "alice's router maps none of her flows after the move")
        self.assertFalse(before & after, "the mapping did not move: %s before, %s after"
                         % (sorted(before), sorted(after)))
        self.assertTrue(all(20000 <= p <= 29999 for p in after), "mapped ports %s" % sorted(after))


class Failures(NetnsCase):
    def test_no_relay_and_no_direct_pair_is_reported_with_the_reason(self):
        """Symmetric NATs on both sides and coturn stopped: no path can be made. bob's handler
        is told why, a warning names the relay that failed, pings report errors, nothing ends."""
        router_a = self.topo.add_router("ra", "symmetric")
        router_b = self.topo.add_router("rb", "symmetric")
        host_a, host_b = router_a.add_host("alice"), router_b.add_host("bob")
        self.serve(with_turn=True)
        self.public.coturn.stop()
        alice = self.console(host_a, "alice", "bob")
        self.console_logged_in(alice)
        bob = self.peer(host_b, "bob", "alice")
        self.peer_logged_in(bob)

        # An Allocate over UDP is given up after RFC 8489's 39.5 s at the most.
        told = bob.wait(lambda e: e.kind == "ext" and e.rest.startswith("alice 0 ")
                        and e.value("Reason"), 45)
        self.assertIsNotNone(told, "bob's handler was not told that no path to alice could be "
                             "made; its reports: %s" % [e for _, e in bob.all(
                                 lambda e: e.kind == "ext")])
        def warning(e):
            return e.kind == "log" and e.rest.split(" ", 1)[0] in ("0", "1")
        named = bob.wait(lambda e: warning(e) and "alice" in e.rest
                         and services.RELAY_ADDR in e.rest, 1)
        self.assertIsNotNone(named, "no warning names alice and the relay %s; warnings: %s"
                             % (services.RELAY_ADDR, [e.rest for _, e in bob.all(warning)]))
        # The console client pings only a connected called party, or when Ctrl+C starts it.
        alice.ping_without_a_path()
        errors = wait_for(lambda: alice.all(services.ping_error()), 8)
        self.assertTrue(errors, "alice's pings report no errors")
        bob_errors = wait_for(
            lambda: bob.all(lambda e: e.kind == "ping" and e.code in (11, 12)), 5)
        self.assertTrue(bob_errors, "bob's pings report no errors")
        self.assertEqual(bob.all(lambda e: e.is_path("alice", "1")), [], "a path came up")
        self.assertEqual(alice.all(services.connect_line("bob")), [], "alice reported a path")
        self.assertTrue(alice.alive() and bob.alive(), "a client ended")


RUNS = 10
LOSS = 20
PING_OUTCOME = rb"^(Callerd =|OnReply: ping error is )"  # a round-trip line or a ping error


class Loss(NetnsCase):
    def test_loss_of_a_fifth_on_both_uplinks_in_10_runs(self):
        """20 % loss each way on both routers' uplinks, 10 pairs at once (each its own users,
        sockets, mappings and introduction): every login within 3 s, every pair connected within
        5 s, and pings go on, failing only as the loss makes them (timeouts, never "no path")."""
        router_a = self.topo.add_router("ra", "cone")
        router_b = self.topo.add_router("rb", "cone")
        host_a, host_b = router_a.add_host("alices"), router_b.add_host("bobs")
        self.serve()
        router_a.set_loss(LOSS)
        router_b.set_loss(LOSS)
        alices = [self.console(host_a, "alice%d" % i, "bob%d" % i) for i in range(RUNS)]
        bobs = [self.peer(host_b, "bob%d" % i, "alice%d" % i) for i in range(RUNS)]

        # Every figure is taken before any is judged, so a failure shows all ten runs.
        # One deadline for all the runs of a phase, so that the waits do not add up.
        def left(end):
            return max(0.0, end - time.monotonic())
        logins = {}
        end = time.monotonic() + LOGIN
        for a in alices:
            got = a.wait(services.login_ok(), left(end))
            logins[a.user] = got[0] - a.login_sent if got else None
        for b in bobs:
            got = b.wait(lambda e: e.kind == "login" and e.code == 0, left(end))
            logins[b.user] = got[0] - b.started if got else None
        connected = {}
        end = time.monotonic() + 8
        for i, (a, b) in enumerate(zip(alices, bobs)):
            if logins[a.user] is None or logins[b.user] is None:
                connected[i] = (None, None)
                continue
            both_in = max(a.login_sent + logins[a.user], b.started + logins[b.user])
            up_b = b.wait(lambda e: e.is_path(a.user, "1") and e.value("Path") == "direct",
                          left(end))
            up_a = a.wait(services.connect_line(b.user), left(end))
            connected[i] = tuple(round(x[0] - both_in, 2) if x else None for x in (up_a, up_b))
        sys.stderr.write("logins (s): %s\nconnected after both logins (alice, bob) (s): %s\n"
                         % ({u: round(s, 3) if s is not None else None
                             for u, s in logins.items()}, connected))
        slow = {u: s for u, s in logins.items() if s is None or s >= 3.0}
        self.assertEqual(slow, {}, "logins that took 3 s or more (None: none within %d s)" % LOGIN)
        slow = {i: v for i, v in connected.items() if None in v or max(v) >= 5.0}
        self.assertEqual(slow, {}, "runs not connected within 5 s of both logins (alice, bob)")

        # Pings go on: each bob has had 20 ping replies (10 s on its beat), the console clients
        # 2 outcomes each on average, since all were connected.
        watch_from = time.monotonic()
        def replies(b):
            return [e for t, e in b.all(lambda e: e.kind == "ping") if t >= watch_from]
        def console_outcomes():
            return sum(1 for a in alices for t, _ in a.all(PING_OUTCOME) if t >= watch_from)
        self.assertTrue(wait_for(lambda: all(len(replies(b)) >= 20 for b in bobs), 15),
                        "pings stopped: %s" % {b.user: len(replies(b)) for b in bobs})
        self.assertTrue(wait_for(lambda: console_outcomes() >= 2 * RUNS, 20),
                        "the console clients stopped pinging: %d outcomes" % console_outcomes())
        for b in bobs:
            self.assertTrue(any(e.code == 0 for e in replies(b)), "%s: no ping answered" % b.user)
            self.assertFalse([e for e in replies(b) if e.code not in (0, 12)],
                             "%s: pings failed other than by timeout" % b.user)
            self.assertEqual(b.all(lambda e: e.is_down(b.user.replace("bob", "alice"))),
                             [], "%s: the path went down" % b.user)
        answered = sum(1 for a in alices for t, _ in a.all(services.rtt_line(a.user.replace(
            "alice", "bob"))) if t >= watch_from)
        failed = [line for a in alices for t, line in a.all(services.ping_error())
                  if t >= watch_from]
        self.assertGreater(answered, 0, "no console client's ping was answered")
        self.assertFalse([f for f in failed if b"Timeout" not in f],
                         "console pings failed other than by timeout")


def mapped(client, server):
    """The public address that server sees client's datagram come from."""
    client.sendto(b"probe", server.getsockname())
    data, source = server.recvfrom(64)
    return source


class Harness(NetnsCase):
    """The topology itself: the NAT kinds, the loss, the moved mapping, the cleanup."""

    def probe_pair(self, mode):
        n = len(self.topo.routers)
        router = self.topo.add_router("r%d" % n, mode)
        host = router.add_host("h%d" % n)
        client = host.socket()
        client.bind(("0.0.0.0", 0))
        servers = []
        for _ in range(3):
            s = self.topo.server.socket()
            s.bind((topology.SERVER_IP, 0))
            s.settimeout(2)
            servers.append(s)
        client.settimeout(0.5)
        self.addCleanup(lambda: [x.close() for x in [client] + servers])
        return router, host, client, servers

    def test_cone_and_symmetric_mappings_differ(self):
        # mode at start, mode after the switch (None: no switch), one mapping for all
        # destinations before and after
        cases = [("cone", None, True, None),
                 ("symmetric", None, False, None),
                 ("symmetric", "cone", False, True)]
        for mode, switch, same_before, same_after in cases:
            with self.subTest(mode=mode, switch=switch):
                router, host, client, (one, two, stranger) = self.probe_pair(mode)
                a, b = mapped(client, one), mapped(client, two)
                self.assertEqual(a[0], router.wan_ip)
                self.assertEqual(a == b, same_before, "%s: %s and %s" % (mode, a, b))
                # port-restricted filtering: only the address and port that was sent to gets in
                stranger.sendto(b"unsolicited", a)
                with self.assertRaises(OSError, msg="%s let an unsolicited datagram in" % mode):
                    client.recvfrom(64)
                one.sendto(b"reply", a)
                self.assertEqual(client.recvfrom(64)[1], one.getsockname())
                if switch:
                    router.set_mode(switch)
                    router.flush_conntrack()
                    a, b = mapped(client, one), mapped(client, two)
                    self.assertEqual(a == b, same_after, "%s: %s and %s" % (switch, a, b))

    def test_one_router_has_no_hairpin(self):
        router, host_a, a, (one, _, _) = self.probe_pair("cone")
        host_b = router.add_host("b")
        b = host_b.socket()
        b.bind(("0.0.0.0", 0))
        b.settimeout(0.5)
        self.addCleanup(b.close)
        public_b = mapped(b, one)
        # through the router's public address: nothing comes back round to the LAN
        a.sendto(b"hairpin", public_b)
        with self.assertRaises(OSError, msg="the router turned a datagram back into its LAN"):
            b.recvfrom(64)
        # over the LAN itself, directly
        a.sendto(b"lan", (host_b.ip, b.getsockname()[1]))
        self.assertEqual(b.recvfrom(64), (b"lan", (host_a.ip, a.getsockname()[1])))

    def test_moved_mapping_really_moves(self):
        router, host, client, (one, _, _) = self.probe_pair("cone")
        before = mapped(client, one)
        self.assertEqual(router.mappings(host.ip), {before[1]})
        router.move_mappings("20000-29999")
        after = mapped(client, one)
        self.assertEqual(after[0], router.wan_ip)
        self.assertNotEqual(after[1], before[1])
        self.assertTrue(20000 <= after[1] <= 29999, after)
        self.assertEqual(router.mappings(host.ip), {after[1]})

    def test_loss_drops_a_fifth_each_way(self):
        router, host, client, (one, _, _) = self.probe_pair("cone")
        public = mapped(client, one)
        router.set_loss(LOSS)
        n = 2000
        for s in (client, one):
            s.setsockopt(topology.socket.SOL_SOCKET, 33, 1 << 22)  # SO_RCVBUFFORCE: keep them all
        for i in range(n):
            client.sendto(b"%d" % i, one.getsockname())
        up = self._drain(one)
        for i in range(n):
            one.sendto(b"%d" % i, public)
        down = self._drain(client)
        for name, got in (("uplink", up), ("downlink", down)):
            lost = 1 - got / n
            self.assertTrue(0.14 < lost < 0.26, "%s lost %.1f %% of %d" % (name, lost * 100, n))

    def _drain(self, s):
        s.settimeout(0.3)  # a quiet spell ends the count: nothing is in flight any more
        count = 0
        while True:
            try:
                s.recvfrom(64)
            except OSError:
                return count
            count += 1

    def test_coturn_relays_for_rest_credentials_through_a_symmetric_nat(self):
        """coturn answers on 10.77.0.1:443 and relays, from behind a symmetric NAT to a peer in
        the test range, for REST credentials made with the secret that kwserver issues its own
        with (coturn's own client computes them)."""
        router = self.topo.add_router("r", "symmetric")
        host = router.add_host("h")
        peer_host = self.topo.add_public_host("peer")
        self.serve()
        secret = open(os.path.join(self.workdir, "turn.secret")).read().strip()
        peer = peer_host.popen(["turnutils_peer", "-L", peer_host.ip, "-p", "3480"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertIsNone(peer.poll())
        r = subprocess.run(host.argv("turnutils_uclient", "-p", "443", "-W", secret, "-u", "kwtest",
                                     "-e", peer_host.ip, "-r", "3480", "-n", "20", "-c", "-X",
                                     topology.SERVER_IP),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        out = r.stdout.decode(errors="replace")
        m = re.search(r"Total lost packets (\d+) \(([\d.]+)%\)", out)
        self.assertIsNotNone(m, out[-2000:])
        totals = re.findall(r"start_mclient: tot_send_msgs=(\d+), tot_recv_msgs=(\d+)", out)
        self.assertTrue(totals, out[-2000:])
        self.assertEqual(totals[-1], ("20", "20"), out[-2000:])
        self.assertEqual(int(m.group(1)), 0, out[-2000:])

    def test_cleanup_removes_every_namespace_and_process(self):
        topo = topology.Topology()
        try:
            host = topo.add_router("r", "cone").add_host("h")
            proc = host.popen(["sleep", "600"])
            names = topology.run_namespaces(topo.prefix)
            self.assertEqual(len(names), 5, names)
        finally:
            topo.close()
        self.assertEqual(topology.run_namespaces(topo.prefix), [])
        self.assertIsNotNone(proc.poll())

    def test_cleanup_after_a_killed_run(self):
        here = os.path.dirname(os.path.abspath(__file__))
        holder = subprocess.Popen(
            [sys.executable, "-c",
             "import sys, time, topology\n"
             "t = topology.Topology()\n"
             "t.add_router('r', 'cone').add_host('h').popen(['sleep', '600'])\n"
             "print(t.prefix, flush=True)\n"
             "sys.stdin.read()\n"],
            cwd=here, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            prefix = holder.stdout.readline().decode().strip()
            self.assertTrue(prefix.startswith(topology.RUN_TAG + "-"), prefix)
            self.assertEqual(len(topology.run_namespaces(prefix)), 5)
        finally:
            holder.kill()
            holder.wait()
        removed = topology.cleanup_leftovers()
        self.assertEqual(len([n for n in removed if n.startswith(prefix + "-")]), 5, removed)
        self.assertEqual(topology.run_namespaces(prefix), [])


if __name__ == "__main__":
    try:
        unittest.main(verbosity=2)
    finally:
        # A case ended by a signal skips its tearDown; its namespaces go here.
        topology.close_all()
