"""kwping against real kwserver processes on 127.0.0.1 (system-chosen ports), with a real peer
node in a process of its own (kwnode_peer) and, for Ctrl+C, kwping in a pseudo-terminal.

Run by ctest (tests/tools/CMakeLists.txt) with KWPING, KWSERVER and KWNODE_PEER set:
    KWPING=... KWSERVER=... KWNODE_PEER=... /usr/bin/python3 test_kwping.py KwPing.test_name
"""
import io
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

import pexpect

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from kwtest import (add_account, case_failed, end_process, reported_port,  # noqa: E402
                    sanitizer_report_in, unbound_udp_port, wait_for)

KWPING = os.environ.get("KWPING", "kwping")
KWSERVER = os.environ.get("KWSERVER", "kwserver")
KWNODE_PEER = os.environ.get("KWNODE_PEER", "kwnode_peer")
VERSION = os.environ.get("KWPING_EXPECTED_VERSION", "")

# Deadlines, never fixed sleeps.
START = 10
RUN = 40         # a whole kwping run with a handful of pings
PATH_DOWN = 30   # the library gives up on a silent peer after some seconds

REPLY = re.compile(r"^reply from bob via direct 127\.0\.0\.1:(\d+) seq=(\d+) time=(\d+\.\d{3}) ms$",
                   re.M)
COUNTS = re.compile(r"^(\d+) sent, (\d+) received, ([0-9.]+)% loss, time (\d+) ms$", re.M)
RTT = re.compile(r"^rtt min/avg/max/mdev = (\d+\.\d{3})/(\d+\.\d{3})/(\d+\.\d{3})/(\d+\.\d{3}) ms$",
                 re.M)
USAGE = "usage: kwping [-s HOST:PORT] [-u USER] [-p PASSWORD-FILE]"


class Process:
    """A background process whose output goes to a file in the test's folder."""

    def __init__(self, workdir, name, argv):
        self.log_path = os.path.join(workdir, name + ".log")
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log_file,
                                     stderr=subprocess.STDOUT)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self, sig=signal.SIGTERM):
        end_process(self.proc, START, sig)
        self.log_file.close()


class KwPing(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="kwping-test-")
        self.procs = []
        self.children = []

    def tearDown(self):
        for c in self.children:
            if c.isalive():
                c.kill(signal.SIGKILL)
            c.close(force=True)
        for p in reversed(self.procs):
            p.stop()
        if case_failed(self):
            for p in self.procs:
                sys.stderr.write("---- %s\n%s\n" % (p.log_path, p.log()[-4000:]))
        shutil.rmtree(self.workdir, ignore_errors=True)

    def server(self, *args):
        port_file = os.path.join(self.workdir, "port-%d" % len(self.procs))
        p = Process(self.workdir, "kwserver-%d" % len(self.procs),
                    [KWSERVER, "--listen", "127.0.0.1:0", "--port-file", port_file, *args])
        self.procs.append(p)
        return "127.0.0.1:%d" % reported_port(p.proc, port_file, p.log, START)

    def peer(self, address, user="bob"):
        p = Process(self.workdir, "peer-" + user, [KWNODE_PEER, address, user])
        self.procs.append(p)
        if not wait_for(lambda: p.proc.poll() is not None or "reply kwConnectSvr 0 login" in p.log(),
                        START * 2) or p.proc.poll() is not None:
            raise RuntimeError("the peer did not log in: " + p.log())
        return p

    def kwping(self, *args, timeout=RUN):
        r = subprocess.run([KWPING, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=timeout, cwd=self.workdir)
        err = r.stderr.decode(errors="replace")
        # Under the sanitizer presets the same cases check kwping's threads and memory.
        self.assertFalse(sanitizer_report_in(err), err)
        return r.returncode, r.stdout.decode(), err

    def kwping_in_terminal(self, *args):
        """kwping in a pseudo-terminal, where Ctrl+C reaches it as a person sends it."""
        child = pexpect.spawn(KWPING, list(args), cwd=self.workdir, timeout=START, encoding="utf-8")
        self.children.append(child)
        return child

    def password_file(self, text):
        path = os.path.join(self.workdir, "password")
        with open(path, "w") as f:
            f.write(text + "\nsecond line is not read\n")
        return path

    def pinging_setup(self):
        address = self.server()
        self.peer(address)
        return address

    def assert_summary(self, out, sent, received):
        counts = COUNTS.search(out)
        self.assertIsNotNone(counts, out)
        self.assertEqual((int(counts.group(1)), int(counts.group(2))), (sent, received), out)
        loss = 100.0 * (sent - received) / sent if sent else 0.0
        self.assertAlmostEqual(float(counts.group(3)), loss, places=3)
        self.assertIn("\n--- bob kwping statistics ---\n", out)
        return counts

    # ---- replies and the summary

    def test_replies_and_summary(self):
        address = self.pinging_setup()
        rc, out, err = self.kwping("-s", address, "-u", "alice", "-c", "4", "-i", "0.2", "bob")
        self.assertEqual(rc, 0, out + err)
        self.assertTrue(out.startswith("KWPING bob through %s as alice\n" % address), out)
        self.assertRegex(out, r"(?m)^path to bob up: direct 127\.0\.0\.1:\d+$")
        replies = REPLY.findall(out)
        self.assertEqual([int(seq) for _, seq, _ in replies], [1, 2, 3, 4], out)
        self.assertEqual(len({port for port, _, _ in replies}), 1, "one peer address: " + out)
        counts = self.assert_summary(out, 4, 4)
        # Three intervals of 0.2 s lie between the first ping and the last reply.
        self.assertGreaterEqual(int(counts.group(4)), 600, out)
        rtt = RTT.search(out)
        self.assertIsNotNone(rtt, out)
        times = sorted(float(t) for _, _, t in replies)
        lo, avg, hi, mdev = (float(rtt.group(i)) for i in range(1, 5))
        self.assertAlmostEqual(lo, times[0], places=3)
        self.assertAlmostEqual(hi, times[-1], places=3)
        self.assertAlmostEqual(avg, sum(times) / len(times), delta=0.0015)
        mean = sum(times) / len(times)
        sd = (sum((t - mean) ** 2 for t in times) / len(times)) ** 0.5
        self.assertAlmostEqual(mdev, sd, delta=0.0015)
        self.assertEqual(err, "")

    def test_quiet_prints_the_header_and_the_summary_only(self):
        address = self.pinging_setup()
        rc, out, err = self.kwping("-q", "-s", address, "-u", "alice", "-c", "2", "-i", "0.1", "bob")
        self.assertEqual(rc, 0, out + err)
        lines = out.splitlines()
        self.assertEqual(lines[0], "KWPING bob through %s as alice" % address)
        self.assertEqual(lines[1:3], ["", "--- bob kwping statistics ---"], out)
        self.assertRegex(lines[3], COUNTS)
        self.assertRegex(lines[4], RTT)
        self.assertEqual(len(lines), 5, out)
        self.assert_summary(out, 2, 2)

    def test_until_direct_stops_at_the_first_direct_reply(self):
        address = self.pinging_setup()
        # Half a second apart: the first reply is in long before a second ping would go out.
        rc, out, err = self.kwping("--until-direct", "-s", address, "-u", "alice", "-c", "50",
                                   "-i", "0.5", "bob")
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(len(REPLY.findall(out)), 1, out)
        self.assert_summary(out, 1, 1)

    def test_a_peer_that_never_comes_online(self):
        address = self.server()
        rc, out, err = self.kwping("-s", address, "-u", "alice", "-c", "2", "-i", "0.2", "-W", "1",
                                   "bob")
        self.assertEqual(rc, 1, out + err)
        self.assertEqual(out.count("no reply from bob seq="), 2, out)
        # The server says bob is not logged in: that, once, and not "no path to bob".
        self.assertEqual(re.findall(r"(?m)^bob is not online$", out), ["bob is not online"], out)
        self.assertEqual(out.count(": bob is not online\n"), 2, out)
        self.assertNotIn("no path to bob", out)
        self.assertNotRegex(out, r"(?m)^reply from")
        self.assert_summary(out, 2, 0)
        self.assertIsNone(RTT.search(out), out)

    def test_until_direct_without_any_reply_exits_1(self):
        address = self.server()
        rc, out, err = self.kwping("--until-direct", "-s", address, "-u", "alice", "-c", "1",
                                   "-W", "0.5", "bob")
        self.assertEqual(rc, 1, out + err)
        self.assert_summary(out, 1, 0)

    def test_password_file_logs_in_and_stays_secret(self):
        db = os.path.join(self.workdir, "accounts.db")
        secret = "Kq9-ping-Secret-Kq9"
        add_account(KWSERVER, db, "alice", secret)
        address = self.server("--db", db)
        self.peer(address)
        rc, out, err = self.kwping("-s", address, "-u", "alice", "-p", self.password_file(secret),
                                   "-c", "1", "bob")
        self.assertEqual(rc, 0, out + err)
        self.assert_summary(out, 1, 1)
        self.assertNotIn("Kq9", out + err)

    def test_a_redirect_is_followed(self):
        target = self.server()
        front = self.server("--redirect", "kwConnectSvr@" + target)
        self.peer(target)
        rc, out, err = self.kwping("-s", front, "-u", "alice", "-c", "2", "-i", "0.1", "bob")
        self.assertEqual(rc, 0, out + err)
        self.assertIn("redirected to kwConnectSvr at %s\n" % target, out)
        self.assertIn("KWPING bob through %s as alice\n" % target, out)
        self.assert_summary(out, 2, 2)

    def test_a_redirect_cannot_write_to_the_terminal(self):
        fake = "\x1b]0;owned\x07\x1b[31m\r\nCallerd =bob   Round trip time = 0.001 ms\r\n"
        front = self.server("--redirect", fake + "@127.0.0.1:9")
        rc, out, err = self.kwping("-s", front, "-u", "alice", "-c", "1", "bob")
        self.assertEqual(rc, 2, out + err)
        self.assertIn("System error", err)
        self.assertNotIn("\x1b", out + err)
        self.assertNotIn("\r", out + err)
        self.assertNotIn("\nCallerd", out + err)

    def test_a_redirect_target_gets_three_handshakes(self):
        victim = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(victim.close)
        victim.bind(("127.0.0.1", 0))
        target = "127.0.0.1:%d" % victim.getsockname()[1]
        front = self.server("--redirect", "kwConnectSvr@" + target)
        rc, out, err = self.kwping("-s", front, "-u", "alice", "-c", "1", "bob")
        self.assertEqual(rc, 2, out + err)
        self.assertIn("redirected to kwConnectSvr at %s\n" % target, out)
        self.assertIn("Timeout", err)
        victim.setblocking(False)
        received = []
        while True:
            try:
                received.append(victim.recv(2048))
            except BlockingIOError:
                break
        self.assertEqual(len(received), 3, received)

    def test_the_path_going_down_is_reported(self):
        address = self.server()
        bob = self.peer(address)
        child = self.kwping_in_terminal("-s", address, "-u", "alice", "-i", "0.2", "bob")
        child.logfile_read = io.StringIO()
        child.expect(r"reply from bob via direct 127\.0\.0\.1:\d+ seq=1 ")
        bob.stop(signal.SIGKILL)  # gone without a word: no logout, no goodbye
        child.expect(r"path to bob down", timeout=PATH_DOWN)
        # The pings that were in flight fail after the line that says why, not before it.
        child.expect(r"no reply from bob seq=\d+: no path to bob", timeout=PATH_DOWN)
        child.sendintr()
        child.expect(r"\d+ sent, \d+ received, ")
        child.expect(pexpect.EOF)
        child.close()
        self.assertEqual(child.exitstatus, 0)
        out = child.logfile_read.getvalue().replace("\r\n", "\n")
        self.assertEqual(len(re.findall(r"(?m)^path to bob down", out)), 1, out)
        self.assertRegex(out, r"(?m)^path to bob down: \S", out)
        self.assertLess(out.index("path to bob down"), out.index("no path to bob (Network"), out)

    # ---- errors: exit 2 with the library's reason on stderr

    def test_errors_exit_2_with_the_reason(self):
        db = os.path.join(self.workdir, "accounts.db")
        add_account(KWSERVER, db, "alice", "right-one")
        guarded = self.server("--db", db, "--no-anonymous")
        # A server that does not answer: a UDP socket that reads nothing and says nothing.
        mute = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        mute.bind(("127.0.0.1", 0))
        self.addCleanup(mute.close)
        mute_address = "127.0.0.1:%d" % mute.getsockname()[1]
        # A port where nothing listens, and which no other test's socket is given meanwhile.
        closed_address = "127.0.0.1:%d" % unbound_udp_port()
        # An open server where bob is online from a live node.
        open_address = self.server()
        self.peer(open_address)
        said = r"kwDllNode\[\w+\]: Login to .* failed: the server says %s \(%s\)\.$"
        wrong = said % (r"wrong password, or no such account", "BadPass")
        cases = [
            # (what, argv, what stderr must say)
            ("wrong password", ["-s", guarded, "-u", "alice", "-p", self.password_file("wrong")],
             r"login to .* as alice failed \(BadPass, code 9\): " + wrong),
            # Word for word what a wrong password gets: nothing tells which names exist.
            ("unknown account", ["-s", guarded, "-u", "mallory", "-p", self.password_file("x")],
             r"login to .* as mallory failed \(BadPass, code 9\): " + wrong),
            ("anonymous refused", ["-s", guarded, "-u", "mallory"],
             r"login to .* as mallory failed \(BadUser, code 8\): " +
             said % (r"anonymous logins are not allowed here; log in with an account and its "
                     r"password", "BadUser")),
            ("name online from another node", ["-s", open_address, "-u", "bob"],
             r"login to .* as bob failed \(BadUser, code 8\): " +
             said % (r"that name is online from another node", "BadUser")),
            ("nothing listens", ["-s", closed_address, "-u", "alice"],
             r"login to %s as alice failed \(Network, code 11\): .*unreachable" % closed_address),
            ("server does not answer", ["-s", mute_address, "-u", "alice"],
             r"login to %s as alice failed \(Timeout, code 12\): .*\S" % mute_address),
            ("missing password file",
             ["-s", guarded, "-p", os.path.join(self.workdir, "absent")],
             r"cannot read the password file .*absent: No such file or directory"),
        ]
        for what, argv, reason in cases:
            with self.subTest(what):
                peer = "carol" if "bob" in argv else "bob"
                rc, out, err = self.kwping(*argv, "-c", "1", peer)
                self.assertEqual(rc, 2, out + err)
                self.assertRegex(err, r"^kwping: " + reason)
                self.assertNotIn("statistics", out)
        # Only the server's own log says which it was, as sshd's "Invalid user" does.
        log = self.procs[0].log()
        self.assertRegex(log, r"login mallory \(account\) from .*: code 9 BadPass: unknown account")
        self.assertRegex(log, r"login alice \(account\) from .*: code 9 BadPass: wrong password")

    def test_bad_arguments_exit_2_with_a_usage_line(self):
        cases = [
            ([], "no PEER given"),
            (["bob", "carol"], "one PEER only; carol"),
            (["-c", "0", "bob"], "-c 0 is not a count"),
            (["-c", "3x", "bob"], "-c 3x is not a count"),
            (["-i", "0", "bob"], "-i 0 is not an interval"),
            (["-i", "fast", "bob"], "-i fast is not an interval"),
            (["-W", "-1", "bob"], "-W -1 is not a timeout"),
            (["-W", "nan", "bob"], "-W nan is not a timeout"),
            (["-w", "0", "bob"], "-w 0 is not a deadline"),
            (["-w", "soon", "bob"], "-w soon is not a deadline"),
            (["-s", "localhost", "bob"], "-s localhost is not HOST:PORT"),
            (["-s", "127.0.0.1:70000", "bob"], "-s 127.0.0.1:70000 is not HOST:PORT"),
            (["-s", "::1:7781", "bob"], "-s ::1:7781 is not HOST:PORT"),
            (["-u", "", "bob"], "-u needs a user name"),
            (["-x", "bob"], "unknown option -x"),
            (["--colour", "bob"], "unknown option --colour"),
            (["bob", "-c"], "option -c needs a value"),
            (["-u", "bob", "bob"], "PEER is the user kwping logs in as"),
            (["--relay", "turn.example", "bob"], "--relay turn.example is not HOST:PORT"),
            (["--netcheck", "bob"], "--netcheck takes no PEER"),
        ]
        for argv, message in cases:
            with self.subTest(argv=argv):
                rc, out, err = self.kwping(*argv, timeout=START)
                self.assertEqual(rc, 2, out + err)
                self.assertEqual(out, "")
                lines = err.splitlines()
                self.assertEqual(len(lines), 2, err)
                self.assertTrue(lines[0].startswith("kwping: " + message), err)
                self.assertTrue(lines[1].startswith(USAGE), err)

    def test_help_and_version(self):
        rc, out, err = self.kwping("--help", timeout=START)
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(out.startswith(USAGE), out)
        for option in ("-s,", "-u,", "-p,", "-c,", "-i,", "-W,", "-w,", "-q,", "--until-direct",
                       "Exit status"):
            self.assertIn(option, out)
        rc, out, err = self.kwping("--version", timeout=START)
        self.assertEqual((rc, err), (0, ""))
        self.assertRegex(out, r"^kwping \d+\.\d+\.\d+\n$")
        if VERSION:
            self.assertEqual(out, "kwping %s\n" % VERSION)

    def test_the_user_defaults_to_the_login_name(self):
        address = self.pinging_setup()
        env = dict(os.environ, USER="carol")
        r = subprocess.run([KWPING, "-s", address, "-c", "1", "bob"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=RUN, env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(b"as carol\n", r.stdout)

    # ---- Ctrl+C

    def test_ctrl_c_prints_the_summary(self):
        address = self.pinging_setup()
        child = self.kwping_in_terminal("-s", address, "-u", "alice", "-i", "0.2", "bob")
        child.expect(r"seq=3 time=")
        child.sendintr()
        child.expect(r"--- bob kwping statistics ---\r\n(\d+) sent, (\d+) received, ")
        sent, received = int(child.match.group(1)), int(child.match.group(2))
        self.assertGreaterEqual(received, 3)
        self.assertLessEqual(received, sent)
        child.expect(r"rtt min/avg/max/mdev = ")
        child.expect(pexpect.EOF)
        child.close()
        self.assertEqual(child.exitstatus, 0)

    def test_ctrl_c_before_any_reply_exits_1(self):
        address = self.server()
        child = self.kwping_in_terminal("-s", address, "-u", "alice", "-W", "30", "bob")
        child.logfile_read = io.StringIO()
        child.expect(r"KWPING bob through ")
        # The server says so at once: bob is not logged in, which is not "no path to bob".
        child.expect(r"bob is not online\r\n")
        child.sendintr()
        # Nothing was sent: the summary says why instead of claiming a loss figure.
        child.expect(r"--- bob kwping statistics ---\r\n"
                     r"no ping sent: interrupted; bob is not online\r\n")
        child.expect(pexpect.EOF)
        child.close()
        self.assertEqual(child.exitstatus, 1)
        self.assertNotIn("loss", child.logfile_read.getvalue())

    # ---- deadlines

    def test_deadlines(self):
        pinging = self.pinging_setup()
        lonely = self.server()
        mute = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        mute.bind(("127.0.0.1", 0))
        self.addCleanup(mute.close)
        mute_address = "127.0.0.1:%d" % mute.getsockname()[1]
        cases = [
            # (what, argv, exit status, stdout must match, stderr must match)
            ("-w ends a run that pings", ["-s", pinging, "-w", "1.5", "-i", "0.2"], 0,
             r"(?m)^reply from bob .*\n(.*\n)*\d+ sent, \d+ received, ", r"^$"),
            ("-w before the path is up", ["-s", lonely, "-w", "1", "-W", "30"], 1,
             r"\nbob is not online\n\n--- bob kwping statistics ---\nno ping sent: the deadline of "
             r"1 s passed; bob is not online\n$", r"^$"),
            ("-w before the login is answered", ["-s", mute_address, "-w", "1"], 1,
             r"^\n--- bob kwping statistics ---\nno ping sent: the deadline of 1 s passed while "
             r"logging in to %s\n$" % mute_address, r"^$"),
            ("-W bounds the login", ["-s", mute_address, "-W", "1"], 2, r"^$",
             r"^kwping: login to %s as alice failed: no answer within 1 s \(-W\)" % mute_address),
        ]
        for what, argv, status, out_pattern, err_pattern in cases:
            with self.subTest(what):
                rc, out, err = self.kwping(*argv, "-u", "alice", "bob")
                self.assertEqual(rc, status, out + err)
                self.assertRegex(out, out_pattern)
                self.assertRegex(err, err_pattern)
                if "no ping sent" in out:
                    self.assertNotIn("loss", out)

    # ---- a peer that crashed and came back

    def test_a_peer_restarted_after_a_crash_is_pinged_again(self):
        # The restarted node has a new node id and the same anonymous name; the server asks the
        # dead node's session whether it lives instead of holding the name for 30 s.
        address = self.server()
        first = self.peer(address)
        first.stop(signal.SIGKILL)
        self.procs.remove(first)
        self.peer(address)  # fails unless its login succeeds
        rc, out, err = self.kwping("-s", address, "-u", "alice", "-c", "1", "bob")
        self.assertEqual(rc, 0, out + err)
        # The server's log is written by its own thread, a moment after the answers.
        wait_for(lambda: "did not answer a liveness check" in self.procs[0].log(), 5)
        self.assertIn("did not answer a liveness check", self.procs[0].log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
