"""End-to-end tests of the console client against a cluster: the real demoCPPNode in a
pseudo-terminal, a real nats-server with JetStream, real member kwservers and a front, all on
127.0.0.1 with ports of the system's choice.

Run by ctest (tests/e2e/CMakeLists.txt) with DEMO_CPPNODE, KWSERVER and NATS_SERVER set:
    ... /usr/bin/python3 test_cluster_e2e.py ClusterE2E.test_name
"""
import os
import re
import secrets
import shutil
import socket
import subprocess
import tempfile
import unittest

from test_client_e2e import (CONNECT, LOGIN_OK, START, E2ECase, add_line, connect_line, read_bytes,
                             rtt_line, wait_for)

NATS_SERVER = os.environ.get("NATS_SERVER", "")
if not NATS_SERVER or NATS_SERVER.endswith("NOTFOUND"):
    NATS_SERVER = shutil.which("nats-server") or ""


def free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(port, path):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(("GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
            chunks = []
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    return b"".join(chunks).decode(errors="replace")
                chunks.append(chunk)
    except OSError:
        return ""


class NatsServer:
    """One nats-server with JetStream, a member user with a random password, and the
    credentials file that --cluster-creds takes."""

    def __init__(self, workdir):
        self.dir = tempfile.mkdtemp(dir=workdir, prefix="nats-")
        password = secrets.token_hex(16)
        self.creds = os.path.join(self.dir, "member.creds")
        fd = os.open(self.creds, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("user kwmember\npassword %s\n" % password)
        self.port, monitor = free_tcp_port(), free_tcp_port()
        conf = os.path.join(self.dir, "nats.conf")
        fd = os.open(conf, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write('listen: 127.0.0.1:%d\nhttp: 127.0.0.1:%d\njetstream { store_dir: "%s" }\n'
                    'authorization { users: [ { user: kwmember, password: "%s" } ] }\n'
                    % (self.port, monitor, os.path.join(self.dir, "js"), password))
        self.log_path = os.path.join(self.dir, "nats.log")
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen([NATS_SERVER, "-c", conf], stdin=subprocess.DEVNULL,
                                     stdout=self.log_file, stderr=self.log_file)
        ready = wait_for(lambda: self.proc.poll() is not None or
                         '"ok"' in http_get(monitor, "/healthz"), START)
        if not ready or self.proc.poll() is not None:
            self.stop()
            with open(self.log_path, errors="replace") as f:
                raise RuntimeError("nats-server did not start: " + f.read())
        self.url = "nats://127.0.0.1:%d" % self.port

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(START)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log_file.close()


class ClusterE2E(E2ECase):
    def nats(self):
        if not NATS_SERVER:
            if os.environ.get("CI"):
                self.fail("nats-server is needed (Debian package nats-server)")
            self.skipTest("needs nats-server (Debian package nats-server): not installed")
        n = NatsServer(self.workdir)
        self.addCleanup(n.stop)
        return n

    def cluster_server(self, nats, *args):
        return self.server("--cluster", nats.url, "--cluster-creds", nats.creds, *args)

    def test_console_client_through_the_front(self):
        nats = self.nats()
        member = self.cluster_server(nats, "--member", "m1")
        front = self.cluster_server(nats, "--front", "--member", "front")
        self.assertTrue(wait_for(lambda: "cluster: member m1 is up at %s" % member.address
                                 in front.log(), START), "the front never heard of the member")
        # A node that logs in to the member directly still works.
        bob = self.client("bob")
        bob.login(member.address, "bob")
        alice = self.client("alice")
        alice.answer("", front.address, "alice", "", "bob")
        alice.expect((" need Redirect and new ServerAddr=%s ,new ServerName =kwConnectSvr\r\n"
                      % member.address).encode())
        alice.expect(b"SvrIP: 127.0.0.1\n\n", START)
        alice.expect(LOGIN_OK)
        alice.expect(add_line("bob"))
        alice.expect(connect_line("bob"), CONNECT)
        for _ in range(3):
            alice.expect(rtt_line("bob"), 5)
        self.assertIn("redirect alice (anonymous)", front.log())
        self.assertIn("(member m1, the least loaded)", front.log())
        self.assertIn("login alice (anonymous)", member.log())

    def test_console_client_fails_over_without_a_new_line(self):
        """alice's member dies for good: her node logs in again at the other member by itself,
        her pings to bob go on over their direct path, and her console shows nothing but them."""
        nats = self.nats()
        beat = ("--cluster-heartbeat-ms", "200")
        m1 = self.cluster_server(nats, "--member", "m1", *beat)
        m2 = self.cluster_server(nats, "--member", "m2", *beat)
        front = self.cluster_server(nats, "--front", "--member", "front", *beat)
        for m in (m1, m2):
            self.assertTrue(wait_for(lambda m=m: "is up at %s" % m.address in front.log(), START),
                            "the front never heard of a member")
        bob = self.client("bob")
        bob.login(m2.address, "bob")
        alice = self.client("alice")
        alice.answer("", front.address, "alice", "", "bob")
        # m2 holds bob, so m1 is the least loaded.
        alice.expect((" need Redirect and new ServerAddr=%s ,new ServerName =kwConnectSvr\r\n"
                      % m1.address).encode())
        alice.expect(LOGIN_OK)
        alice.pings("bob")
        alice.expect(rtt_line("bob"), 5)
        killed_at = len(read_bytes(alice.log_path))
        m1.proc.kill()
        self.assertTrue(wait_for(lambda: alice.expect(rtt_line("bob"), 5) == 0 and (
            "login alice" in m2.log() or "resumed alice" in m2.log()), 20),
            "alice did not log in again at m2 by herself")
        for _ in range(3):
            alice.expect(rtt_line("bob"), 5)
        shown = read_bytes(alice.log_path)[killed_at:]
        self.assertEqual(re.sub(rtt_line("bob"), b"", shown), b"",
                         "the console printed more than its pings after the member died")


if __name__ == "__main__":
    unittest.main(verbosity=2)
