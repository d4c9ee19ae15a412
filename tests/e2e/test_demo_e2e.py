"""scripts/demo in a pseudo-terminal, as a person runs it, on the already built tree
(KW_DEMO_SKIP_BUILD=1) and a port of the system's choice (KW_DEMO_PORT=0): the real kwserver,
the real bob and the real console client, through every Ctrl+C flow and back to bob each time,
then Ctrl+\\ ends it and nothing it started is left running.

Run by ctest (tests/e2e/CMakeLists.txt):
    KW_DEMO_SCRIPT=... KW_DEMO_BUILD_DIR=... /usr/bin/python3 test_demo_e2e.py DemoE2E.test_name
"""
import os
import re
import shutil
import signal
import sys
import tempfile
import unittest

import pexpect

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from kwtest import case_failed, sanitizer_report_in, wait_for  # noqa: E402

SCRIPT = os.environ.get("KW_DEMO_SCRIPT", "scripts/demo")
BUILD_DIR = os.environ.get("KW_DEMO_BUILD_DIR", "build/linux")

START = 20     # the demo's server and bob are up
CONNECT = 30   # a called party is connected and pinged; a repeated introduction may wait 10 s
QUIET = 3      # "no round trip for N seconds": the expect must time out


def rtt_line(user):
    return re.compile(rb"Callerd =" + re.escape(user.encode()) +
                      rb"   Round trip time = [0-9]+(\.[0-9]+)? ms\r*\n")


# The terminal as a person has it: each line end reaches the test as CR LF (onlcr).
STOP_PING = b"STOP PING Or If you want to test other accounts, please enter below\r\n"
START_PING = b"START PING\r\n"


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for every purpose but its exit status.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class DemoE2E(unittest.TestCase):
    def setUp(self):
        self.run_dir = tempfile.mkdtemp(prefix="demo-script-")
        env = dict(os.environ, KW_DEMO_SKIP_BUILD="1", KW_DEMO_PORT="0",
                   KW_DEMO_BUILD_DIR=os.path.abspath(BUILD_DIR), KW_DEMO_RUN_DIR=self.run_dir)
        env.pop("KW_TRACE", None)
        self.console = open(os.path.join(self.run_dir, "console"), "wb")
        self.demo = pexpect.spawn(SCRIPT, [], env=env, timeout=START,
                                  cwd=os.path.dirname(os.path.abspath(SCRIPT)))
        self.demo.logfile_read = self.console
        self.pids = []

    def tearDown(self):
        if self.demo.isalive():
            self.demo.kill(signal.SIGKILL)
        self.demo.close(force=True)
        for pid in self.pids:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        self.console.close()
        if case_failed(self):
            for name in ("console", "kwserver.log", "bob.log", "client.trace"):
                try:
                    with open(os.path.join(self.run_dir, name), "rb") as f:
                        sys.stderr.write("---- %s\n%r\n" % (name, f.read()[-6000:]))
                except OSError:
                    pass
        reports = [name for name in ("console", "kwserver.log", "bob.log", "client.trace")
                   if sanitizer_report_in(self._read(name))]
        shutil.rmtree(self.run_dir, ignore_errors=True)
        # Under the sanitizer presets the demo's programs are checked as well.
        if reports:
            self.fail("sanitizer reports in " + ", ".join(reports))

    def _read(self, name):
        try:
            with open(os.path.join(self.run_dir, name), "rb") as f:
                return f.read()
        except OSError:
            return b""

    def expect(self, pattern, timeout=START):
        if isinstance(pattern, bytes):
            return self.demo.expect_exact(pattern, timeout=timeout)
        return self.demo.expect(pattern, timeout=timeout)

    def quiet(self, pattern, seconds=QUIET):
        return self.demo.expect([pattern, pexpect.TIMEOUT, pexpect.EOF], timeout=seconds) == 1

    def ctrl_c(self, expected):
        self.demo.sendintr()
        self.expect(expected)

    def call(self, user):
        """At the prompt after Ctrl+C: a called party, or Enter for none."""
        self.demo.sendline(user)
        if user:
            self.expect(b"Add " + user.encode() + b" obj suceess")

    def connected_to(self, user):
        self.expect(b" OnExtRequest:connect " + user.encode() + b" success,start PING", CONNECT)
        self.expect(rtt_line(user), CONNECT)
        self.expect(rtt_line(user), 5)

    def server_and_bob_alive(self):
        self.assertEqual([pid for pid in self.pids if not alive(pid)], [],
                         "the server and bob live on")

    def test_ctrl_c_flows_and_back_to_bob(self):
        self.expect(re.compile(rb"bob is online at 127\.0\.0\.1:(\d+): enter that address"))
        address = "127.0.0.1:" + self.demo.match.group(1).decode()
        with open(os.path.join(self.run_dir, "pids")) as f:
            self.pids = [int(line) for line in f if line.strip()]
        self.assertEqual(len(self.pids), 2)
        for prompt, answer in ((b"(prompt: 0 is kwConnectSvr", ""),
                               (b"(prompt: default is 127.0.0.1:7781 )", address),
                               (b"(prompt: _LSN_123 is default)", "alice"),
                               (b"(prompt: If you don't need a password, just enter)", ""),
                               (b"(prompt: The called party directly enters the Enter key. )", "bob")):
            self.expect(prompt)
            self.demo.sendline(answer)
        self.expect(b"OnReply: selfId Login success")
        self.connected_to("bob")

        flows = [
            # (what, steps): each step is a Ctrl+C with the line it brings, then an answer
            ("stop pinging, keep bob, start again", [(STOP_PING, ""), (START_PING, None)]),
            ("another called party, then bob again", [(STOP_PING, "carol"), (STOP_PING, "bob")]),
            ("bob again as the called party", [(STOP_PING, "bob")]),
        ]
        for what, steps in flows:
            with self.subTest(what):
                for expected, answer in steps:
                    self.ctrl_c(expected)
                    if answer is None:
                        continue
                    self.call(answer)
                    if answer == "":
                        self.assertTrue(self.quiet(rtt_line("bob")), "pinging stays off")
                if steps[-1][1] == "bob":
                    self.connected_to("bob")
                else:
                    self.expect(rtt_line("bob"), 5)
                    self.expect(rtt_line("bob"), 5)
                self.server_and_bob_alive()

        self.demo.sendcontrol("\\")
        self.expect(b"ctrl-break event")
        self.expect(pexpect.EOF)
        self.demo.close()
        self.assertEqual(self.demo.exitstatus, 0, "the script ends normally after Ctrl+\\")
        self.assertTrue(wait_for(lambda: not any(alive(p) for p in self.pids), START, 0.02),
                        "still running: %r" % [p for p in self.pids if alive(p)])


if __name__ == "__main__":
    unittest.main(verbosity=2)
