#!/usr/bin/env python3
"""Login time over kwserver's stream for a network that lets only TCP 443 out. Needs root.

    bench/netns_stream_login.py [--runs N] [--tls] [--no-stream] [--bin DIR]

The topology of the NAT tests (tests/netns/topology.py): kwserver on the public host, UDP at
10.77.0.1:7781 and (unless --no-stream) TCP/TLS at the host's second address 10.77.0.2:443; the
node (kwnetns_peer) behind a cone NAT whose router passes only TCP to port 443 out and drops
everything else without an answer. N fresh nodes log in one after another with ServerCfg
Stream=10.77.0.2:443 (StreamTls=0, or TLS with --tls); each figure is the time from the
library's "Logging in" line to the login's reply, and the code of that reply. --no-stream runs
kwserver without --listen-stream, as a server (or a node) without the stream did: the login
then ends with code 12 when its 10 s deadline passes.

Every namespace is removed at the end, also on failure or SIGINT/SIGTERM.
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "netns"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import topology  # noqa: E402
from kwtest import read_text, reported_port  # noqa: E402

SERVER_ADDR = topology.SERVER_IP + ":7781"
STREAM_IP = "10.77.0.2"
STREAM_ADDR = STREAM_IP + ":443"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("--no-stream", action="store_true")
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "linux", "bin"))
    args = ap.parse_args()
    if not topology.is_root():
        sys.exit("needs root: network namespaces and nftables routers")
    os.environ.setdefault("KWNETNS_PEER", os.path.join(args.bin, "kwnetns_peer"))
    import services  # reads KWNETNS_PEER at import

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    work = tempfile.mkdtemp(prefix="kwstream-")
    topo = topology.Topology()
    try:
        router = topo.add_router("ra", "cone")
        router.allow_out_only("tcp dport 443")
        host = router.add_host("alice")
        topo.server.add_address(STREAM_IP)
        argv = [os.path.join(args.bin, "kwserver"), "--listen", SERVER_ADDR,
                "--port-file", os.path.join(work, "kwserver.port")]
        if not args.no_stream:
            argv += ["--listen-stream", STREAM_ADDR]
        if args.tls:
            cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
            subprocess.run(["/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "1", "-subj", "/CN=kw-bench"], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            argv += ["--tls-cert", cert, "--tls-key", key]
        log_path = os.path.join(work, "kwserver.log")
        with open(log_path, "wb") as log:
            server = topo.server.popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        reported_port(server, os.path.join(work, "kwserver.port"), lambda: read_text(log_path), 10)
        cfg = ";Stream=" + STREAM_ADDR + ("" if args.tls else ";StreamTls=0")
        results = []
        for run in range(args.runs):
            p = services.PeerProgram(host, work, "alice%d" % run, "bob", server_cfg=cfg)
            try:
                asked = p.wait(lambda e: e.kind == "log" and "Logging in to" in e.rest, 12)
                got = p.wait(lambda e: e.kind == "login", 12)
                if not asked or not got:
                    results.append((None, None))
                else:
                    results.append((got[1].t - asked[1].t, got[1].code))
            finally:
                p.close()
        kind = "none (no --listen-stream)" if args.no_stream else ("TLS" if args.tls else "TCP")
        print("login over the stream, only TCP 443 out; stream %s; %d runs" % (kind, args.runs))
        for i, (seconds, code) in enumerate(results):
            print("  run %2d: %s" % (i, "no reply" if seconds is None else
                                     "code %d after %.3f s" % (code, seconds)))
        ok = [s for s, c in results if c == 0]
        print("  %d of %d logged in%s" % (len(ok), len(results),
                                         "; median %.3f s, max %.3f s" %
                                         (sorted(ok)[len(ok) // 2], max(ok)) if ok else ""))
    finally:
        topo.close()


if __name__ == "__main__":
    main()
