"""End-to-end tests of the console client: the real demoCPPNode in a pseudo-terminal, against
real kwserver processes on 127.0.0.1 with system-chosen ports.

Run by ctest (tests/e2e/CMakeLists.txt) with DEMO_CPPNODE and KWSERVER set to the binaries:
    DEMO_CPPNODE=... KWSERVER=... /usr/bin/python3 test_client_e2e.py ClientE2E.test_name
"""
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
from kwtest import (PROMPTS, add_account, answer_prompts, case_failed,  # noqa: E402
                    end_process, reported_port, sanitizer_report_in, wait_for)

DEMO = os.environ.get("DEMO_CPPNODE", "demoCPPNode")
KWSERVER = os.environ.get("KWSERVER", "kwserver")

# Deadlines, never fixed sleeps: every wait ends as soon as its condition holds.
START = 10       # a process is up
LOGIN = 20       # a login reply arrives
CONNECT = 30     # a peer path comes up and pings flow
QUIET = 4        # a "nothing for N seconds" check: the expect must time out

LOGIN_OK = b"OnReply: selfId Login success\r\n"
STOP_PING = b"\nSTOP PING Or If you want to test other accounts, please enter below\n"
START_PING = b"\nSTART PING\n"


def rtt_line(user):
    return re.compile(rb"Callerd =" + re.escape(user.encode()) + rb"   Round trip time = [0-9]+(\.[0-9]+)? ms\r\n")


def connect_line(user):
    return b" OnExtRequest:connect " + user.encode() + b" success,start PING\r\n"


def add_line(user):
    return b"Add " + user.encode() + b" obj suceess\n"


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class Server:
    """A kwserver on 127.0.0.1 with a port of the system's choice."""

    def __init__(self, workdir, *args, port=0):
        self.dir = tempfile.mkdtemp(dir=workdir, prefix="kwserver-")
        port_file = os.path.join(self.dir, "port")
        self.log_path = os.path.join(self.dir, "stderr")
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [KWSERVER, "--listen", "127.0.0.1:%d" % port, "--port-file", port_file, *args],
            stdin=subprocess.DEVNULL, stdout=self.log_file, stderr=self.log_file)
        self.port = reported_port(self.proc, port_file, self.log, START)
        self.address = "127.0.0.1:%d" % self.port

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def stop(self):
        end_process(self.proc, START)
        self.log_file.close()


class Client:
    """demoCPPNode in a pseudo-terminal whose output is not translated (stty -onlcr).

    Its standard error goes to a file of its own: where no syslog daemon listens the trace is
    written there, and the terminal shows only the console's standard output, byte for byte."""

    def __init__(self, workdir, name, env=None, core_files=False):
        self.log_path = os.path.join(workdir, name + ".console")
        self.stderr_path = os.path.join(workdir, name + ".stderr")
        self.log = open(self.log_path, "wb")
        # core_files: as large a core file as the hard limit allows, so that a signal whose
        # default action dumps core would leave one (the wait status says so).
        limit = 'ulimit -c "$(ulimit -H -c)"; ' if core_files else ""
        self.child = pexpect.spawn("/bin/sh", ["-c", limit + 'stty -onlcr; exec "$0" 2>"$1"',
                                               DEMO, self.stderr_path],
                                   cwd=workdir, timeout=LOGIN, env=env)
        # Only what the terminal shows: the lines the test types are not part of it.
        self.child.logfile_read = self.log

    def expect(self, pattern, timeout=LOGIN):
        """Waits for an exact byte string or a compiled regex; returns the index or raises."""
        if isinstance(pattern, bytes):
            return self.child.expect_exact(pattern, timeout=timeout)
        return self.child.expect(pattern, timeout=timeout)

    def quiet(self, pattern, seconds=QUIET):
        """True when pattern does not show up for the given time."""
        i = self.child.expect([pattern, pexpect.TIMEOUT, pexpect.EOF], timeout=seconds)
        return i == 1

    def answer(self, server_type="", address="", user="", password="", called=""):
        """Answers the five prompts; the password only once the terminal's echo is off."""
        answer_prompts(self.child, (server_type, address, user, password, called), START)

    def login(self, address, user, password="", called="", server_type=""):
        self.answer(server_type, address, user, password, called)
        self.expect(LOGIN_OK)

    def pings(self, called, added=LOGIN):
        """The called party is added within `added` seconds, then connected and pinged."""
        self.expect(add_line(called), added)
        self.expect(connect_line(called), CONNECT)
        self.expect(rtt_line(called), CONNECT)

    def call_after_ctrl_c(self, called):
        """Ctrl+C stops pinging; the answer to the question it asks names the called party."""
        self.child.sendintr()
        self.expect(STOP_PING, START)
        self.child.sendline(called)

    def stderr(self):
        try:
            return read_bytes(self.stderr_path)
        except OSError:
            return b""

    def close(self):
        if self.child.isalive():
            self.child.kill(signal.SIGKILL)
        self.child.close(force=True)
        self.log.close()


class E2ECase(unittest.TestCase):
    """Servers and clients of one case, stopped at its end; their output is shown on failure."""

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="demo-e2e-")
        self.servers = []
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        for s in self.servers:
            s.stop()
        reports = self._sanitizer_reports()
        if case_failed(self) or reports:
            self._dump()
        shutil.rmtree(self.workdir, ignore_errors=True)
        # Under the sanitizer presets the same cases check the threading and the memory use of
        # the real programs: any report they wrote fails the case.
        if reports:
            self.fail("sanitizer reports in " + ", ".join(reports))

    def _sanitizer_reports(self):
        found = []
        for name in sorted(os.listdir(self.workdir)):
            if name.endswith((".console", ".stderr")) and \
                    sanitizer_report_in(read_bytes(os.path.join(self.workdir, name))):
                found.append(name)
        for s in self.servers:
            if sanitizer_report_in(s.log()):
                found.append("kwserver " + s.address)
        return found

    def _dump(self):
        for name in sorted(os.listdir(self.workdir)):
            path = os.path.join(self.workdir, name)
            if name.endswith((".console", ".stderr")):
                sys.stderr.write("---- %s\n%r\n" % (name, read_bytes(path)[-20000:]))
        for s in self.servers:
            sys.stderr.write("---- kwserver %s\n%s\n" % (s.address, s.log()[-4000:]))

    def server(self, *args, port=0):
        s = Server(self.workdir, *args, port=port)
        self.servers.append(s)
        return s

    def client(self, name, env=None, core_files=False):
        c = Client(self.workdir, name, env, core_files)
        self.clients.append(c)
        return c

    def pinging_pair(self, called="bob", core_files=False):
        """A server, bob logged in without a called party, and alice pinging bob."""
        srv = self.server()
        bob = self.client("bob")
        bob.login(srv.address, "bob")
        alice = self.client("alice", core_files=core_files)
        alice.login(srv.address, "alice", called=called)
        alice.pings(called)
        return srv, alice, bob


class ClientE2E(E2ECase):
    # ---- dialogue and login

    def test_dialogue_bytes_and_defaults(self):
        srv = self.server()
        c = self.client("client")
        c.expect(PROMPTS[0], START)
        self.assertEqual(c.child.before, b"", "nothing before the first prompt")
        c.child.sendline("")
        c.expect(PROMPTS[1], START)
        self.assertEqual(c.child.before, b"\n", "only the echo of the Enter key")
        c.child.sendline(srv.address)
        c.expect(PROMPTS[2], START)
        c.child.sendline("")
        c.expect(PROMPTS[3], START)
        self.assertTrue(c.child.waitnoecho(START))
        c.child.sendline("")
        c.expect(PROMPTS[4], START)
        self.assertEqual(c.child.before, b"", "the password's Enter is not echoed")
        c.child.sendline("")
        c.expect(b"\n\r\nSvrIP: 127.0.0.1\n\n", START)
        c.expect(re.compile(rb" OnReply come in, lpszObj=kwConnectSvr, uErrCode=0, lpszData=[^\n]*, "
                            rb"lpszParam=demoLogin\. sThisUser=_LSN_123\n"))
        c.expect(LOGIN_OK)
        # No called party: no peer object.
        self.assertTrue(c.quiet(b"obj suceess", 2))

    def test_all_defaults_reach_port_7781(self):
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.bind(("127.0.0.1", 7781))
        except OSError:
            # On CI nothing else runs there, so a taken port is a fault, not a reason to skip.
            if os.environ.get("CI"):
                raise
            self.skipTest("127.0.0.1:7781 is in use")
        finally:
            probe.close()
        self.server(port=7781)
        c = self.client("client")
        c.answer()
        c.expect(b"SvrIP: 127.0.0.1\n\n", START)
        c.expect(re.compile(rb"lpszObj=kwConnectSvr, uErrCode=0, .*sThisUser=_LSN_123\n"))
        c.expect(LOGIN_OK)

    def test_server_type_with_blanks_is_one(self):
        srv = self.server("--name", "kwTunnelSvr0")
        c = self.client("client")
        c.answer(" \t1 \t", srv.address, "alice")
        c.expect(re.compile(rb" OnReply come in, lpszObj=kwTunnelSvr0, uErrCode=0, "))
        c.expect(LOGIN_OK)

    def test_password_is_never_shown(self):
        db = os.path.join(self.workdir, "accounts.db")
        secret = "Zq7-e2e-Secret-Zq7"
        add_account(KWSERVER, db, "alice", secret)
        srv = self.server("--db", db)
        c = self.client("alice")
        c.login(srv.address, "alice", password=secret)
        c.child.kill(signal.SIGTERM)
        c.expect(pexpect.EOF, START)
        c.log.flush()
        shown = read_bytes(c.log_path)
        self.assertIn(LOGIN_OK, shown)
        self.assertNotIn(b"Zq7", shown)
        self.assertNotIn(b"Zq7", c.stderr(), "nor in the trace")

    def test_wrong_password_still_adds_the_peer(self):
        db = os.path.join(self.workdir, "accounts.db")
        add_account(KWSERVER, db, "alice", "right-one")
        srv = self.server("--db", db)
        c = self.client("alice")
        c.answer("", srv.address, "alice", "wrong-one", "bob")
        c.expect(b"OnReply: selfId Login error is BadPass\r\n")
        c.expect(add_line("bob"))

    def test_over_long_input_is_refused_and_asked_again(self):
        srv = self.server()
        c = self.client("client")
        c.expect(PROMPTS[0], START)
        c.child.sendline("k" * 64)
        c.expect(b"Input too long (at most 63 characters), please enter it again:\r\n", START)
        c.child.sendline("0")
        c.expect(PROMPTS[1], START)
        c.child.sendline(srv.address)
        c.expect(PROMPTS[2], START)
        c.child.sendline("u" * 300)
        c.expect(b"Input too long (at most 127 characters), please enter it again:\r\n", START)
        c.child.sendline("alice")
        c.expect(PROMPTS[3], START)
        self.assertTrue(c.child.waitnoecho(START))
        c.child.sendline("")
        c.expect(PROMPTS[4], START)
        c.child.sendline("")
        c.expect(re.compile(rb"sThisUser=alice\n"))
        c.expect(LOGIN_OK)

    # ---- pinging

    def test_alice_pings_bob_once_a_second(self):
        srv, alice, bob = self.pinging_pair()
        for _ in range(3):
            alice.expect(rtt_line("bob"), 5)

    def test_redirect_to_a_second_server(self):
        target = self.server()
        front = self.server("--redirect", "kwConnectSvr@" + target.address)
        bob = self.client("bob")
        bob.login(target.address, "bob")
        alice = self.client("alice")
        alice.answer("", front.address, "alice", "", "bob")
        alice.expect((" need Redirect and new ServerAddr=%s ,new ServerName =kwConnectSvr\r\n"
                      % target.address).encode())
        alice.expect(b"SvrIP: 127.0.0.1\n\n", START)
        alice.expect(LOGIN_OK)
        alice.pings("bob")
        alice.expect(rtt_line("bob"), 5)

    # A server's redirect that would write to the terminal: a title (OSC), a colour and CR/LF
    # that fake a ping line. The library refuses it (System error) and nothing of it reaches
    # the terminal raw.
    def test_a_redirect_cannot_write_to_the_terminal(self):
        fake = "\x1b]0;owned\x07\x1b[31m\r\nCallerd =bob   Round trip time = 0.001 ms\r\n"
        front = self.server("--redirect", fake + "@127.0.0.1:9")
        alice = self.client("alice")
        alice.answer("", front.address, "alice")
        alice.expect(b"OnReply: selfId Login error is System error\r\n")
        shown = alice.child.before + alice.child.after
        self.assertNotIn(b"\x1b", shown)
        self.assertNotIn(b"Callerd =", shown)
        self.assertNotIn(b"need Redirect", shown)

    # A redirect to an address where no server answers (anyone's): the new node sends it three
    # ServerInits, not a login deadline's worth, and its login fails with Timeout.
    def test_a_redirect_target_gets_three_handshakes(self):
        victim = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(victim.close)
        victim.bind(("127.0.0.1", 0))
        target = "127.0.0.1:%d" % victim.getsockname()[1]
        front = self.server("--redirect", "kwConnectSvr@" + target)
        alice = self.client("alice")
        alice.answer("", front.address, "alice")
        alice.expect((" need Redirect and new ServerAddr=%s ,new ServerName =kwConnectSvr\r\n"
                      % target).encode())
        alice.expect(b"OnReply: selfId Login error is Timeout\r\n")
        victim.setblocking(False)
        received = []
        while True:
            try:
                received.append(victim.recv(2048))
            except BlockingIOError:
                break
        self.assertEqual(len(received), 3, received)
        self.assertTrue(all(d[0] == 1 for d in received), "ServerInits only")

    # ---- control events

    def test_ctrl_c_stops_and_starts_pinging(self):
        srv, alice, bob = self.pinging_pair()
        alice.call_after_ctrl_c("")
        self.assertTrue(alice.quiet(rtt_line("bob")), "pinging stays off after an empty line")
        alice.child.sendintr()
        alice.expect(START_PING, START)
        alice.expect(rtt_line("bob"), 5)
        alice.expect(rtt_line("bob"), 5)

    def test_ctrl_c_switches_to_another_called_party(self):
        srv, alice, bob = self.pinging_pair()
        carol = self.client("carol")
        carol.login(srv.address, "carol")
        alice.call_after_ctrl_c("carol")
        alice.pings("carol", START)
        alice.expect(rtt_line("carol"), 5)

    def test_ctrl_c_names_the_first_called_party(self):
        srv = self.server()
        bob = self.client("bob")
        bob.login(srv.address, "bob")
        alice = self.client("alice")
        alice.login(srv.address, "alice")
        alice.call_after_ctrl_c("bob")
        alice.pings("bob", START)

    def test_ctrl_break_reports_and_ends(self):
        # Ends as Windows ends a console program on Ctrl+Break: an ordinary exit, with the status
        # a shell shows for SIGQUIT, and no core file although the limit allows one.
        srv, alice, bob = self.pinging_pair(core_files=True)
        alice.child.sendcontrol("\\")
        alice.expect(b"ctrl-break event\n\n", START)
        alice.expect(pexpect.EOF, START)
        alice.child.close()
        status = alice.child.status
        self.assertTrue(os.WIFEXITED(status), "ended by a signal: status %#x" % status)
        self.assertFalse(os.WCOREDUMP(status), "core dumped: status %#x" % status)
        self.assertEqual(os.WEXITSTATUS(status), 128 + signal.SIGQUIT)
        cores = [n for n in os.listdir(self.workdir) if n.startswith("core")]
        self.assertEqual(cores, [])

    def test_sigterm_ends_the_program(self):
        srv, alice, bob = self.pinging_pair()
        alice.child.kill(signal.SIGTERM)
        alice.expect(pexpect.EOF, START)
        alice.child.close()
        self.assertEqual(alice.child.signalstatus, signal.SIGTERM)

    def test_ctrl_c_at_the_password_prompt_gives_the_echo_back(self):
        c = self.client("client")
        for prompt in PROMPTS[:3]:
            c.expect(prompt, START)
            c.child.sendline("")
        c.expect(PROMPTS[3], START)
        self.assertTrue(c.child.waitnoecho(START))
        c.child.sendintr()
        c.expect(pexpect.EOF, START)
        self.assertTrue(c.child.getecho(), "echo is on again")
        c.child.close()
        self.assertEqual(c.child.signalstatus, signal.SIGINT)

    def test_ctrl_c_during_the_final_wait(self):
        # The redirect names a host longer than the client takes: the new node is not started,
        # the first node's processing ends, and the program waits for Enter with its control
        # handler still installed.
        front = self.server("--redirect", "kwConnectSvr@" + "h" * 200 + ":7781")
        c = self.client("client")
        c.answer("", front.address, "alice")
        c.expect(b" need Redirect and new ServerAddr=", START)
        c.expect(b"Server host too long (at most 127 characters), the node is not started\n", START)
        c.child.sendintr()
        c.expect(b"No client is running.\n", START)
        self.assertTrue(c.child.isalive())
        c.child.sendline("")
        c.expect(pexpect.EOF, START)
        c.child.close()
        self.assertEqual(c.child.exitstatus, 0)

    # ---- where the trace goes

    def test_trace_goes_to_syslog_or_else_to_stderr(self):
        """The client in a mount namespace whose /dev is private: /dev/log is either absent or a
        datagram socket of this test's own, so both the daemon's presence and its absence are
        real, whatever the host runs."""
        if not namespace_prefix():
            if os.environ.get("CI"):
                self.fail("a private mount namespace is needed (root or user namespaces)")
            self.skipTest("needs root or unprivileged user namespaces for a private /dev")
        srv = self.server()
        cases = [
            # (what, a syslog listener?, KW_TRACE, where the trace must arrive)
            ("no syslog listener", False, None, "stderr"),
            ("no syslog listener, KW_TRACE=stderr", False, "stderr", "stderr"),
            ("a syslog listener", True, None, "syslog"),
            ("a syslog listener, KW_TRACE=stderr", True, "stderr", "stderr"),
            ("a syslog listener, KW_TRACE=syslog", True, "syslog", "syslog"),
        ]
        for i, (what, listening, switch, where) in enumerate(cases):
            with self.subTest(what):
                listener = None
                sock_path = os.path.join(self.workdir, "log-%d.sock" % i)
                if listening:
                    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
                    listener.bind(sock_path)
                    self.addCleanup(listener.close)
                env = dict(os.environ)
                env.pop("KW_TRACE", None)
                if switch:
                    env["KW_TRACE"] = switch
                c = PrivateDevClient(self.workdir, "trace-%d" % i, env,
                                     sock_path if listening else "")
                self.clients.append(c)
                # A name of its own per case: an anonymous login never takes over a name that a
                # client of an earlier case may still hold on the server.
                user = "alice%d" % i
                c.login(srv.address, user)
                server_line = b"sServer name= kwConnectSvr "
                library_line = (b"kwDllNode[" + user.encode() + b"]: Logged in to kwConnectSvr at " +
                                srv.address.encode() + b" as " + user.encode())
                if where == "stderr":
                    self.assertTrue(wait_for(lambda: library_line in c.stderr(), START),
                                    c.stderr())
                    self.assertIn(b"demoCPPNode: " + server_line + b"\n", c.stderr())
                    self.assertNotIn(b"\r", c.stderr())
                    if listener:
                        self.assertEqual(drain(listener), [], "nothing to syslog")
                else:
                    got = []
                    self.assertTrue(wait_for(lambda: got.extend(drain(listener)) or
                                             any(library_line in d for d in got), START), got)
                    self.assertTrue(any(re.search(rb"^<15>.*demoCPPNode\[\d+\]: " +
                                                  re.escape(server_line) + rb"$", d)
                                        for d in got), got)
                    self.assertEqual(c.stderr(), b"", "nothing on stderr")
                console = read_bytes(c.log_path)
                self.assertNotIn(server_line, console, "the console shows no trace")
                c.close()


def drain(listener):
    """The datagrams a syslog listener holds now, without waiting."""
    got = []
    listener.setblocking(False)
    while True:
        try:
            got.append(listener.recv(65536))
        except BlockingIOError:
            return got


def namespace_prefix():
    """The unshare command that gives a private mount namespace here, or None."""
    for argv in (["unshare", "--mount"], ["unshare", "--mount", "--map-root-user"]):
        if shutil.which("unshare") and subprocess.run(
                argv + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            return argv
    return None


# Inside the namespace /dev becomes a fresh tmpfs holding only what the client uses (the
# terminal's pts, null, the random devices) and /dev/log only when the test listens: a symbolic
# link to its socket. Mounts made here never reach the host (unshare makes them private).
PRIVATE_DEV = r"""
set -e
old="$1/olddev-$$"
mkdir -p "$old"
mount --rbind /dev "$old"
mount -t tmpfs -o mode=755 kwdev /dev
for n in null zero random urandom tty; do
  touch "/dev/$n"; mount --bind "$old/$n" "/dev/$n"
done
mkdir /dev/pts
mount --rbind "$old/pts" /dev/pts
ln -s /proc/self/fd /dev/fd
if [ -n "$2" ]; then ln -s "$2" /dev/log; fi
stty -onlcr
exec "$3" 2>"$4"
"""


class PrivateDevClient(Client):
    """demoCPPNode as Client runs it, in a mount namespace with a /dev of the test's making."""

    def __init__(self, workdir, name, env, log_socket):
        self.log_path = os.path.join(workdir, name + ".console")
        self.stderr_path = os.path.join(workdir, name + ".stderr")
        self.log = open(self.log_path, "wb")
        self.child = pexpect.spawn(namespace_prefix()[0], namespace_prefix()[1:] + [
            "/bin/sh", "-c", PRIVATE_DEV, "sh", workdir, log_socket, DEMO, self.stderr_path],
            cwd=workdir, timeout=LOGIN, env=env)
        self.child.logfile_read = self.log


if __name__ == "__main__":
    unittest.main(verbosity=2)
