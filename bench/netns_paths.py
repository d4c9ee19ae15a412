#!/usr/bin/env python3
"""Which path two users get, N pairs in a row, in two network-namespace topologies that the
netns tests build (tests/netns/topology.py, test_portmap.py, test_families.py). Needs root.

    bench/netns_paths.py [--runs N] [--peer KWNETNS_PEER] [--kwserver KWSERVER]

- symmetric NAT with miniupnpd (miniupnpd-nftables) on its router / port-restricted cone NAT:
  how many pairs go direct (the mapped port is the only way in);
- IPv4-only host / IPv6-only host, kwserver on [::] and coturn relaying in IPv4 and IPv6: how
  many pairs meet through the relay, and the first pair's path-down reason when one does not.

It runs the kwnetns_peer it is given with the console client's settings and nothing else, so
the same script measures a build of any version (point --peer at that build's kwnetns_peer;
its libkwDllNode comes from beside it). kwserver and coturn are the same for both.
"""
import argparse
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "netns"))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "support"))
BIN = os.path.join(HERE, os.pardir, "build", "linux", "bin")


def path_of(p, other, deadline):
    got = p.wait(lambda e: e.is_path(other, "1"), deadline)
    return got[1].value("Path") if got else "none"


def mapped_router(runs, services, topology, miniupnpd):
    wd = tempfile.mkdtemp(prefix="kwbench-")
    topo = topology.Topology()
    out = []
    try:
        ra = topo.add_mapping_router("ra", "symmetric")
        rb = topo.add_router("rb", "cone")
        miniupnpd.Miniupnpd(ra, wd)
        ha, hb = ra.add_host("alice"), rb.add_host("bob")
        services.PublicSide(topo, wd)
        for i in range(runs):
            a = services.PeerProgram(ha, wd, "alice%d" % i, "bob%d" % i)
            b = services.PeerProgram(hb, wd, "bob%d" % i, "alice%d" % i)
            out.append((path_of(b, "alice%d" % i, 15), path_of(a, "bob%d" % i, 1)))
            a.close()
            b.close()
    finally:
        topo.close()
    return out


def families(runs, services, topology):
    wd = tempfile.mkdtemp(prefix="kwbench-")
    topo = topology.Topology()
    out = []
    try:
        topo.add_server_ipv6()
        secret = os.urandom(16).hex()
        secret_file = os.path.join(wd, "turn.secret")
        with open(secret_file, "w") as f:
            f.write(secret + "\n")
        coturn = services.Coturn(topo.server, wd, secret)
        with open(coturn.conf) as f:
            lines = [line for line in f.read().splitlines() if line]
        lines += ["listening-ip=" + topology.SERVER_IP6, "relay-ip=" + topology.SERVER_IP6,
                  "allowed-peer-ip=fd77::-fd77::ffff:ffff:ffff:ffff"]
        with open(coturn.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        coturn.start()
        services.KwServer(topo.server, wd, secret_file, listen="[::]:7781")
        ha, hb = topo.add_public_host("alice"), topo.add_public_host_v6only("bob")
        server6 = "[%s]:%d" % (topology.SERVER_IP6, services.SERVER_PORT)
        for i in range(runs):
            a = services.PeerProgram(ha, wd, "alice%d" % i, "bob%d" % i)
            b = services.PeerProgram(hb, wd, "bob%d" % i, "alice%d" % i, server=server6)
            paths = (path_of(b, "alice%d" % i, 8), path_of(a, "bob%d" % i, 1))
            down = b.all(lambda e: e.is_path("alice%d" % i, "0"))
            out.append((paths, down[0][1].value("Reason") if down else ""))
            a.close()
            b.close()
        coturn.stop()
    finally:
        topo.close()
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--peer", default=os.path.join(BIN, "kwnetns_peer"))
    parser.add_argument("--kwserver", default=os.path.join(BIN, "kwserver"))
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench/netns_paths.py needs root (network namespaces)")
    os.environ["KWNETNS_PEER"] = os.path.abspath(args.peer)
    os.environ["KWSERVER"] = os.path.abspath(args.kwserver)
    import miniupnpd
    import services
    import topology
    try:
        m = mapped_router(args.runs, services, topology, miniupnpd)
        direct = sum(1 for b, a in m if b == a == "direct")
        print("symmetric NAT + miniupnpd / cone: direct in %d of %d (%s)"
              % (direct, args.runs, ", ".join("%s/%s" % p for p in m)))
        f = families(args.runs, services, topology)
        relayed = sum(1 for (b, a), _ in f if b == a == "relay")
        print("IPv4-only / IPv6-only: relayed in %d of %d (%s)"
              % (relayed, args.runs, ", ".join("%s/%s" % p for p, _ in f)))
        reasons = [r for _, r in f if r]
        if reasons:
            print("  the IPv6-only side's reason: " + reasons[0])
    finally:
        topology.close_all()


if __name__ == "__main__":
    main()
