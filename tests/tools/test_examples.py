"""The example programs of examples/ against a real kwserver on 127.0.0.1 (system-chosen port)
and a real peer node in a process of its own (kwnode_peer).

Run by ctest (tests/tools/CMakeLists.txt) with PING_THREE, KWSERVER and KWNODE_PEER set:
    PING_THREE=... KWSERVER=... KWNODE_PEER=... /usr/bin/python3 test_examples.py
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from kwtest import end_process, read_text, reported_port, sanitizer_report_in, wait_for  # noqa: E402

PING_THREE = os.environ.get("PING_THREE", "ping_three")
KWSERVER = os.environ.get("KWSERVER", "kwserver")
KWNODE_PEER = os.environ.get("KWNODE_PEER", "kwnode_peer")
START = 10


class Examples(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="kw-examples-")
        self.procs = []

    def tearDown(self):
        for proc, log in reversed(self.procs):
            end_process(proc, START)
            log.close()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def background(self, name, argv):
        path = os.path.join(self.workdir, name + ".log")
        log = open(path, "wb")
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.procs.append((proc, log))
        return proc, lambda: read_text(path)

    def server_and_peer(self):
        port_file = os.path.join(self.workdir, "port")
        proc, log = self.background("kwserver", [KWSERVER, "--listen", "127.0.0.1:0",
                                                 "--port-file", port_file])
        address = "127.0.0.1:%d" % reported_port(proc, port_file, log, START)
        peer, peer_log = self.background("peer", [KWNODE_PEER, address, "bob"])
        if not wait_for(lambda: peer.poll() is not None or "reply kwConnectSvr 0 login" in peer_log(),
                        START * 2) or peer.poll() is not None:
            raise RuntimeError("the peer did not log in: " + peer_log())
        return address

    def run_example(self, *args):
        r = subprocess.run([PING_THREE, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
        err = r.stderr.decode(errors="replace")
        self.assertFalse(sanitizer_report_in(err), err)
        return r.returncode, r.stdout.decode(), err

    def test_ping_three_logs_in_connects_and_prints_three_rtts(self):
        address = self.server_and_peer()
        rc, out, err = self.run_example(address, "alice", "bob")
        self.assertEqual(rc, 0, out + err)
        self.assertRegex(out, r"^logged in; connecting to bob\npath to bob up: direct\n")
        self.assertEqual(len(re.findall(r"(?m)^reply from bob: \d+\.\d{3} ms$", out)), 3, out)

    def test_ping_three_reports_a_failed_login(self):
        address = self.server_and_peer()
        # The peer holds the name bob: a second bob is refused, and the example says so.
        rc, out, err = self.run_example(address, "bob", "alice")
        self.assertEqual(rc, 1, out + err)
        self.assertRegex(out, r"^login failed with code \d+\n$")


if __name__ == "__main__":
    unittest.main()
