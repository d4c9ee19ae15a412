#!/usr/bin/env python3
"""Connect latency across two cone NATs: network namespaces with nftables routers, as the NAT
tests build them (tests/netns/topology.py). Needs root.

    bench/netns_connect.py [--runs N] [--pin CPU] [--bin DIR]

kwserver runs on the public segment (10.77.0.1); the caller's host sits behind one router and
the callee's behind another, both port-restricted cone NATs (nftables masquerade). Every link is
a veth pair with nothing added, well under a millisecond. connect_bench then makes N fresh
callers one after another, each logging in and calling the callee, which stays logged in
(AddObject to the caller's (Action){1}); it prints its header and one line of percentiles in
milliseconds and how many runs took over 10 ms. --pin runs kwserver and connect_bench (both
nodes) on that one CPU.

Where nice_peer was built (bench/CMakeLists.txt, with Debian's libnice-dev), the same topology
then measures libnice as the reference: N times a fresh pair of agents, one on each host, with
coturn on the public host as their STUN server. Each agent gathers its candidates first (not
timed); then each is handed the other's candidates and credentials, the callee's first in even
runs and the caller's first in odd ones. The figures are the controlling (caller's) agent's
times from being handed them to its component's CONNECTED (a checked pair carries data: the
counterpart of (Action){1}) and to READY (the checks over, a pair nominated). It prints a line
of the same shape for each.

Every namespace is named kwnetns-<pid>-<random>-<role>; all are removed at the end, on failure
and on SIGINT or SIGTERM too, and a later run removes those of a run that was killed outright.
"""
import argparse
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "netns"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import topology  # noqa: E402
from kwtest import end_process, read_text, reported_port  # noqa: E402

SERVER_ADDR = topology.SERVER_IP + ":7781"
STUN_PORT = 3478
LABEL = "%-26s"


def summary(label, samples):
    """The line connect_bench prints, for samples in ms (the same percentile convention)."""
    v = sorted(samples)
    at = lambda percent: v[min(len(v) - 1, len(v) * percent // 100)]  # noqa: E731
    slow = sum(1 for x in v if x > 10)
    return (LABEL + " %9.3f %9.3f %9.3f %9.3f %6d %9d\n") % (
        label, v[len(v) // 2], at(90), at(99), v[-1], len(v), slow)


def line_from(proc, prefix, deadline):
    """The first line of proc's output that starts with prefix, or None. proc's pipes are
    unbuffered (bufsize=0): a readline then takes no more than the line, so select sees the
    rest."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        ready, _, _ = select.select([proc.stdout], [], [], max(0.0, end - time.monotonic()))
        if not ready:
            return None
        line = proc.stdout.readline().decode(errors="replace")
        if not line:
            return None
        if line.startswith(prefix):
            return line
    return None


def nice_runs(topo, caller, callee, runs, pin_argv, nice_peer, work):
    """{"connected": [ms], "ready": [ms]}: the caller's agent's times from the remote
    candidates to CONNECTED and to READY, one each a run."""
    log_path = os.path.join(work, "turnserver.log")
    with open(log_path, "wb") as log:
        topo.server.popen(["turnserver", "-n", "--stun-only", "-L", topology.SERVER_IP,
                           "--listening-port", str(STUN_PORT), "--no-cli", "--no-tls",
                           "--no-dtls", "--no-tcp", "--log-file", "stdout"],
                          stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    if not topology.stun_binding_answers(topo.server.ns, topology.SERVER_IP, STUN_PORT, 10):
        raise RuntimeError("coturn did not answer STUN: " + read_text(log_path))
    samples = {"connected": [], "ready": []}
    for i in range(runs):
        agents = {}
        try:
            for role, host, controlling in (("callee", callee, "0"), ("caller", caller, "1")):
                with open(os.path.join(work, "nice-%s-%d.log" % (role, i)), "wb") as err:
                    agents[role] = host.popen(pin_argv + [nice_peer, controlling,
                                                          topology.SERVER_IP, str(STUN_PORT)],
                                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                              stderr=err, bufsize=0)
            local = {role: line_from(a, "local ", 10) for role, a in agents.items()}
            if not all(local.values()):
                raise RuntimeError("libnice run %d: an agent gathered no candidates" % i)
            order = ("callee", "caller") if i % 2 == 0 else ("caller", "callee")
            for role in order:
                other = "caller" if role == "callee" else "callee"
                agents[role].stdin.write(local[other].encode())
            for state in ("connected", "ready"):
                got = line_from(agents["caller"], state + " ", 10)
                if not got:
                    raise RuntimeError("libnice run %d: the caller's agent was not %s in 10 s: %s"
                                       % (i, state.upper(), read_text(os.path.join(
                                           work, "nice-caller-%d.log" % i))[-3000:]))
                samples[state].append(float(got.split()[1]))
        finally:
            for a in agents.values():
                a.stdin.close()
            for a in agents.values():
                try:
                    a.wait(5)
                except subprocess.TimeoutExpired:
                    a.kill()
                    a.wait()
    return samples


def _stop_on_signal(signum, frame):
    # The finally below removes the namespaces.
    raise KeyboardInterrupt("terminated by signal %d" % signum)


def measure(runs, pin, bin_dir):
    pin_argv = ["taskset", "-c", str(pin)] if pin is not None else []
    work = tempfile.mkdtemp(prefix="kwbench-netns-")
    topo, server = None, None
    try:
        topo = topology.Topology()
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
        out = r.stdout
        nice_peer = os.path.join(bin_dir, "nice_peer")
        if not os.path.exists(nice_peer):
            sys.stderr.write("netns_connect: no %s (libnice-dev was not installed when it was "
                             "built); libnice not measured\n" % nice_peer)
        else:
            nice = nice_runs(topo, caller, callee, runs, pin_argv, nice_peer, work)
            out += summary("libnice: to CONNECTED", nice["connected"])
            out += summary("libnice: to READY", nice["ready"])
        return out
    finally:
        if server:
            end_process(server, 5)
        if topo:
            topo.close()
            left = topology.run_namespaces(topo.prefix)
            if left:
                sys.stderr.write("netns_connect: namespaces left behind: %s\n" % left)
        shutil.rmtree(work, ignore_errors=True)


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
