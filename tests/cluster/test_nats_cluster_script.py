#!/usr/bin/python3
"""scripts/nats-cluster on ports of the caller's choosing, and a member started as the README
starts one (with --control) that `kwserver status` reaches.

Usage: test_nats_cluster_script.py SOURCE_DIR BUILD_DIR."""

import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = sys.argv.pop(2) if len(sys.argv) > 2 else ""
SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else ""
SCRIPT = os.path.join(SOURCE, "scripts", "nats-cluster")
KWSERVER = os.path.join(BUILD, "bin", "kwserver")


def free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def three_free_bases():
    """Three ranges of three free TCP ports each (client, route, monitoring)."""
    for _ in range(200):
        bases = random.sample(range(20000, 60000, 3), 3)
        if all(free(b + i) for b in bases for i in range(3)):
            return bases
    raise RuntimeError("no free ports")


def wait_for(predicate, deadline):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


class NatsClusterScript(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kw-nats-script-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.nats = os.path.join(self.dir, "nats")

    def script(self, *args, env=None):
        return subprocess.run([SCRIPT] + list(args), capture_output=True, text=True,
                              timeout=60, env=dict(os.environ, **(env or {})))

    def test_the_ports_are_the_callers_and_a_readme_member_answers_status(self):
        client, route, monitor = three_free_bases()
        r = self.script("--route-port", str(route), "--monitor-port", str(monitor), "start",
                        self.nats, env={"KW_NATS_CLIENT_PORT": str(client)})
        self.addCleanup(self.script, "stop", self.nats)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        urls = ",".join("nats://127.0.0.1:%d" % (client + i) for i in range(3))
        self.assertIn("three nodes with JetStream at " + urls, r.stdout)
        for i in range(3):
            with open(os.path.join(self.nats, "n%d.conf" % (i + 1))) as f:
                conf = f.read()
            self.assertIn("listen: 127.0.0.1:%d\n" % (client + i), conf)
            self.assertIn("http: 127.0.0.1:%d\n" % (monitor + i), conf)
            self.assertIn("  listen: 127.0.0.1:%d\n" % (route + i), conf)

        # The README's member, with its --control.
        control = os.path.join(self.nats, "m1.control")
        member = subprocess.Popen(
            [KWSERVER, "--listen", "127.0.0.1:0", "--member", "m1", "--cluster",
             "nats://127.0.0.1:%d" % client, "--cluster-creds",
             os.path.join(self.nats, "m1.creds"), "--control", control],
            stderr=subprocess.PIPE, text=True, env=dict(os.environ, KWSERVER_CONFIG="/dev/null"))
        try:
            status = lambda: subprocess.run([KWSERVER, "status", "--control", control],
                                            capture_output=True, text=True, timeout=10)
            self.assertTrue(wait_for(lambda: status().returncode == 0, 20))
            self.assertRegex(status().stdout, r"^kwserver \d+\.\d+\.\d+, up ")
        finally:
            member.send_signal(signal.SIGTERM)
            _, err = member.communicate(timeout=10)
        self.assertEqual(member.returncode, 0, err)

        r = self.script("stop", self.nats)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(self.nats))

    def test_a_bad_port_is_a_usage_error(self):
        for args in (["--client-port", "x", "start"], ["--route-port", "0", "start"],
                     ["--monitor-port"], ["--other", "1", "start"]):
            with self.subTest(args):
                r = self.script(*(args + [self.nats]))
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn("usage: scripts/nats-cluster", r.stderr)
                self.assertFalse(os.path.exists(self.nats))


if __name__ == "__main__":
    unittest.main(verbosity=2)
