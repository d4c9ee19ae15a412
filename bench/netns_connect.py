#!/usr/bin/env python3
"""Connect latency across two cone NATs: network namespaces with nftables routers, as the NAT
tests build them (tests/netns/topology.py). Needs root.

    bench/netns_connect.py [--runs N] [--pin CPU] [--bin DIR]

kwserver runs on the public segment (10.77.0.1); the caller's host sits behind one router and
the callee's behind another, both port-restricted cone NATs (nftables masquerade). Every link is
a veth pair with nothing added, well under a millisecond. connect_bench then makes N fresh
callers one after another, each logging in and calling the callee, which stays logged in
(AddObject to the caller's (Action){1}); it prints its header and one line of percentiles in
milliseconds. --pin runs kwserver and connect_bench (both nodes) on that one CPU.

Every namespace is named kwnetns-<pid>-<random>-<role>; all are removed at the end, on failure
and on SIGINT or SIGTERM too, and a later run removes those of a run that was killed outright.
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
from kwtest import end_process, read_text, reported_port  # noqa: E402

SERVER_ADDR = topology.SERVER_IP + ":7781"


def _stop_on_signal(signum, frame):
    # The finally below removes the namespaces.
    raise KeyboardInterrupt("terminated by signal %d" % signum)


def measure(runs, pin, bin_dir):
    pin_argv = ["taskset", "-c", str(pin)] if pin is not None else []
    topo = topology.Topology()
    work = tempfile.mkdtemp(prefix="kwbench-netns-")
    server = None
    try:
        caller = topo.add_router("rcaller", "cone").add_host("caller")
        callee = topo.add_router("rcallee", "cone").add_host("callee")
        port_file = os.path.join(work, "kwserver.port")
        log_path = os.path.join(work, "kwserver.log")
        with open(log_path, "wb") as log:
            server = topo.server.popen(pin_argv + [os.path.join(bin_dir, "kwserver"), "--listen",
                                                   SERVER_ADDR, "--port-file", port_file],
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        reported_port(server, port_file, lambda: read_text(log_path), 10)
        r = subprocess.run(pin_argv + [os.path.join(bin_dir, "connect_bench"), "--runs",
                                       str(runs), "--server", SERVER_ADDR,
                                       "--caller", "%s,%s" % (caller.ns, caller.ip),
                                       "--callee", "%s,%s" % (callee.ns, callee.ip)],
                           capture_output=True, text=True, timeout=60 + runs * 20)
        sys.stderr.write(r.stderr)
        if r.returncode != 0:
            raise RuntimeError("connect_bench failed (%d): %s%s\nkwserver: %s"
                               % (r.returncode, r.stderr, r.stdout, read_text(log_path)))
        return r.stdout
    finally:
        if server:
            end_process(server, 5)
        topo.close()
        left = topology.run_namespaces(topo.prefix)
        if left:
            sys.stderr.write("netns_connect: namespaces left behind: %s\n" % left)
        subprocess.run(["rm", "-rf", work])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--pin", type=int, default=None, metavar="CPU")
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "linux", "bin"))
    args = parser.parse_args()
    if not topology.is_root():
        sys.exit("netns_connect: needs root (network namespaces and nftables)")
    signal.signal(signal.SIGTERM, _stop_on_signal)
    signal.signal(signal.SIGINT, _stop_on_signal)
    try:
        sys.stdout.write(measure(args.runs, args.pin, args.bin))
    except KeyboardInterrupt as e:
        sys.exit("netns_connect: stopped (%s); its namespaces are removed" % e)


if __name__ == "__main__":
    main()
