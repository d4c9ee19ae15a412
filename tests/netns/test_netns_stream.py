"""kwserver over TCP and TLS on port 443 for a network that lets only TCP 443 out: alice's router
drops every other packet it would forward (no answer, as a corporate firewall does), so UDP to
kwserver at 10.77.0.1:7781 vanishes. kwserver also listens for streams on a second address of the
public host, 10.77.0.2:443 (coturn may then have 10.77.0.1:443). bob is on the public segment and
logs in over UDP.

Run by ctest (tests/netns/CMakeLists.txt) as root, one case per test:
    KWSERVER=... KWNETNS_PEER=... /usr/bin/python3 test_netns_stream.py Stream.test_name

What the relay over TCP/TLS adds (peers meeting through coturn on 443) is not here: alice's
introduction to bob arrives over the stream, and the pair then has no path (alice can send no
UDP at all).
"""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))

import services  # noqa: E402
import topology  # noqa: E402
from kwtest import read_text, reported_port, wait_for  # noqa: E402
from netns_case import LOGIN, NetnsCase  # noqa: E402

STREAM_IP = "10.77.0.2"
STREAM_ADDR = STREAM_IP + ":443"
RUNS = 10
# The node's own limit of server silence (docs/protocol.md 8.4): a session that outlives it
# has kept its keepalives answered over the stream.
SESSION_SILENCE = 15


class Stream(NetnsCase):
    def start_kwserver(self, tls):
        self.topo.server.add_address(STREAM_IP)
        args = [services.KWSERVER, "--listen", services.SERVER_ADDR,
                "--listen-stream", STREAM_ADDR,
                "--port-file", os.path.join(self.workdir, "kwserver.port")]
        if tls:
            # In a directory of its own, which the dump of a failed case leaves out.
            tls_dir = os.path.join(self.workdir, "tls")
            os.mkdir(tls_dir)
            cert, key = (os.path.join(tls_dir, n) for n in ("cert.pem", "key.pem"))
            subprocess.run(["/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "1", "-subj", "/CN=kw-netns"],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            args += ["--tls-cert", cert, "--tls-key", key]
        self.server_log = os.path.join(self.workdir, "kwserver.log")
        with open(self.server_log, "wb") as log:
            proc = self.topo.server.popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        reported_port(proc, os.path.join(self.workdir, "kwserver.port"),
                      lambda: read_text(self.server_log), services.START)

    def login_seconds(self, p):
        """From the library's 'Logging in' line to the login reply, and the reply's code."""
        asked = p.wait(lambda e: e.kind == "log" and "Logging in to" in e.rest, LOGIN)
        got = p.wait(lambda e: e.kind == "login", LOGIN + 1)
        self.assertIsNotNone(asked, "%s: no login started" % p.user)
        self.assertIsNotNone(got, "%s: no login reply within %d s" % (p.user, LOGIN))
        return got[1].t - asked[1].t, got[1].code

    def check_only_443_out(self, tls):
        router = self.topo.add_router("ra", "cone")
        router.allow_out_only("tcp dport 443")
        alice_host = router.add_host("alice")
        bob_host = self.host(None, "bob")
        self.start_kwserver(tls)
        bob = self.peer(bob_host, "bob", "alice0")
        self.peer_logged_in(bob)
        # TLS is the node's choice on port 443 (ServerCfg StreamTls unset); plain TCP is asked
        # for with StreamTls=0.
        cfg = ";Stream=" + STREAM_ADDR + ("" if tls else ";StreamTls=0")
        over = "over TLS " if tls else "over TCP "
        times = []
        for run in range(RUNS):
            alice = services.PeerProgram(alice_host, self.workdir, "alice%d" % run, "bob",
                                         server_cfg=cfg)
            self.clients.append(alice)
            seconds, code = self.login_seconds(alice)
            self.assertEqual(code, 0, "alice%d: login failed over the stream" % run)
            self.assertTrue(alice.wait(lambda e: e.kind == "log" and over + STREAM_ADDR in e.rest
                                       and "Logged in to" in e.rest, 1),
                            "alice%d: the login line does not name the stream" % run)
            times.append(seconds)
            if run < RUNS - 1:
                alice.close()
        sys.stderr.write("login over %s to %s, %d runs: %s s\n"
                         % ("TLS" if tls else "TCP", STREAM_ADDR, RUNS,
                            " ".join("%.3f" % t for t in times)))
        # Presence over the stream: alice is introduced to bob, whom it asked for.
        self.assertIsNotNone(alice.wait(lambda e: e.kind == "log" and "Introduced to bob" in e.rest,
                                        5), "alice: no introduction to bob over the stream")
        # The session outlives the node's limit of server silence without a login again.
        logged_in = alice.all(lambda e: e.kind == "login")[0][0]
        wait_for(lambda: time.monotonic() > logged_in + SESSION_SILENCE + 1, SESSION_SILENCE + 2,
                 step=0.2)
        lost = [e for _, e in alice.all(lambda e: e.kind == "log" and (
            "Logging in again" in e.rest or "Logged in again" in e.rest))]
        self.assertEqual(lost, [], "alice lost its session over the stream")
        self.assertTrue(alice.alive())

    def test_only_tcp_443_out_logs_in_over_tcp_and_keeps_its_session(self):
        self.check_only_443_out(tls=False)

    def test_only_tcp_443_out_logs_in_over_tls_and_keeps_its_session(self):
        self.check_only_443_out(tls=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
