#!/usr/bin/env python3
"""The relay's figures through firewalls and failures, measured from outside in network
namespaces (tests/netns/test_netns_firewall.py builds them). Needs root.

    bench/netns_relay_figures.py [--runs N] [--bin DIR] [--deadline S] [CASE ...]

Runs each case N times (default 10) with the programs of DIR (default build/linux/bin:
demoCPPNode, kwserver, kwnetns_peer), so that the same runs measure an older build too, and
prints for each case how many runs passed and every "figure:" line's numbers as min, median and
max. CASE is Firewalled.test_... or Heals.test_...; all five by default. A run that does not get
through (an older build) counts as failed, with its first failure line.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TEST = os.path.join(HERE, os.pardir, "tests", "netns", "test_netns_firewall.py")
CASES = [
    "Firewalled.test_only_tcp_443_connects_relayed_over_tcp",
    "Firewalled.test_only_tls_443_connects_relayed_over_tls",
    "Heals.test_coturn_restarted_while_relayed_pings_resume_within_3_s",
    "Heals.test_coturn_down_past_the_path_timeout_pings_resume_within_3_s",
    "Heals.test_relayed_mapping_moved_pings_resume_within_3_s",
]
NUMBER = re.compile(r"(\d+\.\d+) s")


def run_case(case, env, deadline):
    try:
        out = subprocess.run([sys.executable, TEST, case], env=env, capture_output=True,
                             text=True, timeout=deadline).stderr
    except subprocess.TimeoutExpired:
        return False, [], "timed out after %d s" % deadline
    # unittest's verbose line ("test_x (...) ... ") may precede a figure on its line.
    figures = [line[line.index("figure:"):] for line in out.splitlines() if "figure:" in line]
    passed = re.search(r"^OK", out, re.M) is not None
    why = ""
    if not passed:
        lines = [ln for ln in out.splitlines() if "AssertionError" in ln or "Error:" in ln]
        why = lines[0].strip() if lines else out.strip().splitlines()[-1:]
    return passed, figures, why


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--bin", default=os.path.join(HERE, os.pardir, "build", "linux", "bin"))
    ap.add_argument("--deadline", type=int, default=120)
    ap.add_argument("cases", nargs="*", default=CASES)
    args = ap.parse_args()
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1",
               DEMO_CPPNODE=os.path.join(args.bin, "demoCPPNode"),
               KWSERVER=os.path.join(args.bin, "kwserver"),
               KWNETNS_PEER=os.path.join(args.bin, "kwnetns_peer"))
    for case in args.cases:
        passed, numbers, whys = 0, [], []
        for _ in range(args.runs):
            ok, figures, why = run_case(case, env, args.deadline)
            passed += ok
            if why:
                whys.append(why)
            for line in figures:
                numbers.append([float(n) for n in NUMBER.findall(line)])
        print("%s: %d of %d passed" % (case, passed, args.runs))
        if numbers:
            columns = list(zip(*[n for n in numbers if len(n) == len(numbers[0])]))
            for i, col in enumerate(columns):
                print("  figure %d: min %.3f s, median %.3f s, max %.3f s (%d runs)"
                      % (i + 1, min(col), statistics.median(col), max(col), len(col)))
        if whys:
            print("  first failure: %s" % whys[0])
        sys.stdout.flush()


if __name__ == "__main__":
    main()
