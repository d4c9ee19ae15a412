#!/usr/bin/env python3
"""Connect time across NAT kinds, and the traffic of a relayed pair, in network namespaces with
nftables routers (tests/netns/topology.py), real kwserver and real coturn. Needs root.

    bench/netns_nat.py [--runs N] [--bin DIR] [--case NAME]... [--one-coturn-address]
                       [--relayed-seconds S] [--delay-server MS --delay-peers MS]

For each case (alice's NAT / bob's NAT) and run, a fresh topology: alice logs in, then bob, each
with kwnetns_peer (the library with the console client's settings, P2PTryTime=1) calling the
other. The figure is the time from bob's login reply to the later of the two path reports
((Action){1}), in milliseconds, with the kind of path; one line per case with the median,
the 90th percentile, the worst and the kinds seen.

coturn listens on a second address of the server host (10.77.0.2) unless --one-coturn-address
is given, which makes it run RFC 5780's NAT behaviour discovery (CHANGE-REQUEST, OTHER-ADDRESS).

--relayed-seconds S: one symmetric/symmetric pair stays relayed for S seconds after its path is
up; an nftables counter in each client host's namespace counts the UDP datagrams it sends
anywhere but the server host's addresses (the server and the relay): the direct checks to the
peer's public and LAN addresses, which never answer there. Printed per host, in all and per
second.

--delay-server MS --delay-peers MS: delayed links (vde2's wirefilter, tests/netns/topology.py):
MS of round trip between each client network and the server host (kwserver and coturn), and
between the two client networks. The peers reach each other across the public segment, through
both routers' WAN links, so each router's WAN link holds frames peers/4 ms each way and the server
host's link server/2 - peers/4 ms: 40 and 60 give 15 ms on each uplink and 5 ms on the server's.
Each run then also prints the relay's round trip (a STUN Binding from alice's host to coturn,
node <-> coturn), the relayed round trip (bob's first answered ping's RTT, bob -> coturn ->
alice and back) and the time from bob's login reply to his first answered ping; the line per case
ends with the goal (relayed round trip + 2 relay round trips) and how many runs met it.

--birthday: for each run of the symmetric/cone cases, whether both path reports say direct
within 5 s of bob's login reply (the relay comes first, the birthday case's spares and probes
take the pair direct when they meet): "direct in N of M within 5 s", with each run's time to
the later direct report (or "relay"). --node-cfg adds to both peers' NodeCfg (Birthday=0: the
pair as it was without the birthday case).
"""
import argparse
import os
import re
import secrets
import socket
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "netns"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

CASES = {
    "symmetric_symmetric": ("symmetric", "symmetric"),
    "cone_symmetric": ("cone", "symmetric"),
    "symmetric_cone": ("symmetric", "cone"),
    "cone_cone": ("cone", "cone"),
}
OTHER_IP = "10.77.0.2"


def setup_env(bin_dir):
    os.environ["KWSERVER"] = os.path.join(bin_dir, "kwserver")
    os.environ["KWNETNS_PEER"] = os.path.join(bin_dir, "kwnetns_peer")


def public_side(topology, services, topo, work, two_addresses):
    public = services.PublicSide(topo, work)
    if two_addresses:
        topology.run("ip", "-n", topo.server.ns, "addr", "add", OTHER_IP + "/16", "dev", "wan")
        public.coturn.stop()
        with open(public.coturn.conf, "a") as f:
            f.write("listening-ip=%s\n" % OTHER_IP)
        public.coturn.start()
    return public


def link_delays(server_rtt, peers_rtt):
    """(server host's one-way delay, each router's one-way delay) in ms for the round trips asked
    for: client <-> server crosses one uplink and the server's link, client <-> client both
    uplinks."""
    uplink = peers_rtt / 4.0
    server = server_rtt / 2.0 - uplink
    if server < 0 or uplink != int(uplink) or server != int(server):
        sys.exit("--delay-server %s --delay-peers %s: no whole-millisecond links give these "
                 "(needs server/2 >= peers/4, both whole)" % (server_rtt, peers_rtt))
    return int(server), int(uplink)


def stun_rtt(topology, ns, host, port, tries=5):
    """The shortest of a few STUN Binding round trips (RFC 8489 section 6) from ns to
    host:port, in ms: the relay's round trip as a node sees it."""
    s = topology.socket_in(ns)
    best = None
    try:
        s.settimeout(1.0)
        for _ in range(tries):
            tid = secrets.token_bytes(12)
            sent = time.monotonic()
            s.sendto(b"\x00\x01\x00\x00\x21\x12\xa4\x42" + tid, (host, port))
            try:
                while True:
                    data, _ = s.recvfrom(2048)
                    if data[8:20] == tid:
                        break
            except socket.timeout:
                continue
            ms = (time.monotonic() - sent) * 1000.0
            best = ms if best is None else min(best, ms)
    finally:
        s.close()
    return best


def one_run(topology, services, nat_a, nat_b, two_addresses, delays=(0, 0)):
    """(ms to both paths up, kinds, extra): extra is None without delays, else (relay RTT,
    relayed RTT, ms to bob's first answered ping, ms to the first of the two path reports), all
    in ms."""
    topo = topology.Topology(server_delay_ms=delays[0])
    work = tempfile.mkdtemp(prefix="kwbench-nat-")
    peers = []
    try:
        ra = topo.add_router("ra", nat_a, delay_ms=delays[1])
        rb = topo.add_router("rb", nat_b, delay_ms=delays[1])
        ha, hb = ra.add_host("alice"), rb.add_host("bob")
        public_side(topology, services, topo, work, two_addresses)
        alice = services.PeerProgram(ha, work, "alice", "bob")
        peers.append(alice)
        if not alice.wait(lambda e: e.kind == "login", 10):
            raise RuntimeError("alice did not log in")
        bob = services.PeerProgram(hb, work, "bob", "alice")
        peers.append(bob)
        got = bob.wait(lambda e: e.kind == "login", 10)
        if not got:
            raise RuntimeError("bob did not log in")
        second = got[0]
        ups = []
        for p, other in ((alice, "bob"), (bob, "alice")):
            up = p.wait(lambda e: e.is_path(other, "1"), 15)
            if not up:
                raise RuntimeError("%s: no path to %s" % (p.user, other))
            ups.append(up)
        at = max(u[0] for u in ups) - second
        kinds = "/".join(sorted({u[1].value("Path") for u in ups}))
        extra = None
        if delays != (0, 0):
            ping = bob.wait(lambda e: e.kind == "ping" and e.code == 0, 10)
            if not ping:
                raise RuntimeError("bob: no answered ping")
            relay_port = int(services.RELAY_ADDR.rsplit(":", 1)[1])
            relay = stun_rtt(topology, ha.ns, topology.SERVER_IP, relay_port)
            # (RTT) is in milliseconds
            extra = (relay, float(ping[1].value("RTT")), (ping[0] - second) * 1000.0,
                     (min(u[0] for u in ups) - second) * 1000.0)
        return at * 1000.0, kinds, extra
    finally:
        for p in peers:
            p.close()
        topo.close()


def relayed_traffic(topology, services, seconds, two_addresses):
    topo = topology.Topology()
    work = tempfile.mkdtemp(prefix="kwbench-nat-")
    peers = []
    try:
        ra = topo.add_router("ra", "symmetric")
        rb = topo.add_router("rb", "symmetric")
        hosts = {"alice": ra.add_host("alice"), "bob": rb.add_host("bob")}
        for h in hosts.values():
            topology.run("ip", "netns", "exec", h.ns, "nft", "-f", "-", input=(
                "table ip count {\n"
                "  chain out { type filter hook output priority 0; policy accept;\n"
                "    ip daddr != { %s, %s } meta l4proto udp counter\n  }\n}\n"
                % (topology.SERVER_IP, OTHER_IP)).encode())
        public_side(topology, services, topo, work, two_addresses)
        alice = services.PeerProgram(hosts["alice"], work, "alice", "bob")
        peers.append(alice)
        alice.wait(lambda e: e.kind == "login", 10)
        bob = services.PeerProgram(hosts["bob"], work, "bob", "alice")
        peers.append(bob)
        bob.wait(lambda e: e.kind == "login", 10)
        for p, other in ((alice, "bob"), (bob, "alice")):
            if not p.wait(lambda e: e.is_path(other, "1"), 15):
                raise RuntimeError("%s: no path to %s" % (p.user, other))

        def counts():
            out = {}
            for name, h in hosts.items():
                text = topology.run("ip", "netns", "exec", h.ns, "nft", "list", "table", "ip",
                                    "count")
                m = re.search(r"counter packets (\d+)", text)
                out[name] = int(m.group(1)) if m else 0
            return out

        start = counts()
        started = time.monotonic()
        # The window is the measurement: the pair must stay up through it (a client that dies
        # ends it early, and the figure says so).
        while time.monotonic() - started < seconds and alice.alive() and bob.alive():
            time.sleep(0.5)
        elapsed = time.monotonic() - started
        end = counts()
        for name in hosts:
            n = end[name] - start[name]
            print("relayed %5.1f s  %-6s %6d datagrams to addresses that never answered, "
                  "%.2f a second" % (elapsed, name, n, n / elapsed))
    finally:
        for p in peers:
            p.close()
        topo.close()


def birthday_run(topology, services, nat_a, nat_b, node_cfg, window=5.0):
    topo = topology.Topology()
    work = tempfile.mkdtemp(prefix="kwbench-bday-")
    peers = []
    try:
        ra = topo.add_router("ra", nat_a)
        rb = topo.add_router("rb", nat_b)
        ha, hb = ra.add_host("alice"), rb.add_host("bob")
        public_side(topology, services, topo, work, True)
        alice = services.PeerProgram(ha, work, "alice", "bob", node_cfg)
        peers.append(alice)
        if not alice.wait(lambda e: e.kind == "login", 10):
            raise RuntimeError("alice did not log in")
        bob = services.PeerProgram(hb, work, "bob", "alice", node_cfg)
        peers.append(bob)
        got = bob.wait(lambda e: e.kind == "login", 10)
        if not got:
            raise RuntimeError("bob did not log in")
        second = got[0]
        left = lambda: max(0.0, second + window - time.monotonic())  # noqa: E731
        ats = []
        for p, other in ((alice, "bob"), (bob, "alice")):
            up = p.wait(lambda e: e.is_path(other, "1") and e.value("Path") == "direct", left())
            if not up or up[0] - second > window:
                return None
            ats.append(up[0])
        return (max(ats) - second) * 1000.0
    finally:
        for p in peers:
            p.close()
        topo.close()


def percentile(v, p):
    return v[min(len(v) - 1, len(v) * p // 100)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "linux", "bin"))
    ap.add_argument("--case", action="append", choices=sorted(CASES))
    ap.add_argument("--one-coturn-address", action="store_true")
    ap.add_argument("--relayed-seconds", type=float, default=0)
    ap.add_argument("--birthday", action="store_true")
    ap.add_argument("--node-cfg", default=None)
    ap.add_argument("--delay-server", type=int, default=0, metavar="MS")
    ap.add_argument("--delay-peers", type=int, default=0, metavar="MS")
    args = ap.parse_args()
    delays = (link_delays(args.delay_server, args.delay_peers)
              if args.delay_server or args.delay_peers else (0, 0))
    setup_env(os.path.abspath(args.bin))
    import services  # noqa: E402  (reads the environment)
    import topology  # noqa: E402
    if not topology.is_root():
        sys.exit("needs root")
    two = not args.one_coturn_address
    try:
        if args.birthday:
            for name in args.case or ["symmetric_cone", "cone_symmetric"]:
                results = [birthday_run(topology, services, *CASES[name], args.node_cfg)
                           for _ in range(args.runs)]
                direct = [r for r in results if r is not None]
                print("%-20s direct in %d of %d within 5 s  (%s)"
                      % (name, len(direct), len(results),
                         " ".join("relay" if r is None else "%.0f" % r for r in results)))
                sys.stdout.flush()
            return
        if delays != (0, 0):
            print("delayed links: server host %d ms, each router %d ms, each way"
                  % delays)
        for name in args.case or ([] if args.relayed_seconds else sorted(CASES)):
            times, kinds, extras = [], set(), []
            for _ in range(args.runs):
                ms, kind, extra = one_run(topology, services, *CASES[name], two, delays)
                times.append(ms)
                kinds.add(kind)
                if extra:
                    extras.append(extra)
                    print("  %-20s path up %6.0f ms (first side %6.0f ms)  first ping %6.0f ms  "
                          "relay RTT %5.1f ms  relayed RTT %5.1f ms"
                          % (name, ms, extra[3], extra[2], extra[0], extra[1]))
            v = sorted(times)
            print("%-20s runs %2d  median %8.1f ms  p90 %8.1f ms  max %8.1f ms  paths %s  (%s)"
                  % (name, len(v), v[len(v) // 2], percentile(v, 90), v[-1],
                     ",".join(sorted(kinds)), " ".join("%.0f" % t for t in times)))
            if extras:
                relay = sorted(e[0] for e in extras)[len(extras) // 2]
                relayed = sorted(e[1] for e in extras)[len(extras) // 2]
                goal = relayed + 2 * relay
                pings = sorted(e[2] for e in extras)
                firsts = sorted(e[3] for e in extras)
                print("%-20s relay RTT %.1f ms, relayed RTT %.1f ms: goal %.0f ms; both paths up "
                      "within it in %d of %d; first side's path median %.0f ms; first ping median "
                      "%.0f ms, max %.0f ms"
                      % (name, relay, relayed, goal, sum(t <= goal for t in times), len(times),
                         firsts[len(firsts) // 2], pings[len(pings) // 2], pings[-1]))
            sys.stdout.flush()
        if args.relayed_seconds:
            relayed_traffic(topology, services, args.relayed_seconds, two)
    finally:
        topology.close_all()


if __name__ == "__main__":
    main()
