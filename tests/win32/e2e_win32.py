#!/usr/bin/python3
"""End-to-end tests of the Windows client: build/win32's demoCPPNode.exe and kwDllNode.dll under
wine, against a kwserver of the Linux build on 127.0.0.1 and, as the peer, the Linux demoCPPNode.

    e2e_win32.py CASE      one of the cases at the end of this file

Environment (set by tests/win32/CMakeLists.txt): KW_WINEPREFIX, KW_WIN32_BIN, KWSERVER,
KW_LINUX_CLIENT.

Most cases run the program with pipes for standard input and output, so the console bytes are
exactly the program's. The password case needs a console, and runs the program in a
pseudo-terminal, where wine's conhost draws its screen buffer with escape sequences; those are
turned back into text before matching.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winerun  # noqa: E402

DIALOGUE_HEAD = (
    " Input the velmorra Server type : \r\n"
    "(prompt: 0 is kwConnectSvr,1 is kwTunnelSvr0,0 is default,input realSvrName if need)\r\n"
    "\r\n Input the server address:\r\n"
    "(prompt: default is ")
DIALOGUE_TAIL = (
    " )\r\n"
    "\r\n Input the Full user name:\r\n"
    "(prompt: _LSN_123 is default)\r\n"
    "\r\n Input the user password:\r\n"
    "(prompt: If you don't need a password, just enter)\r\n"
    "\r\n Input called party user:\r\n"
    "(prompt: The called party directly enters the Enter key. )\r\n"
    "\r\n")
STOP_PING = "\nSTOP PING Or If you want to test other accounts, please enter below\n"
START_PING = "\nSTART PING\n"
LOGIN_OK = "OnReply: selfId Login success\r\n"


def rtt_line(callee):
    return re.compile(r"Callerd =%s   Round trip time = ([0-9]+\.[0-9]+) ms\r\n" % re.escape(callee))


class Failure(Exception):
    pass


def env_path(name):
    value = os.environ.get(name)
    if not value:
        raise Failure("%s is not set: run this through ctest" % name)
    return value


# ---- processes ------------------------------------------------------------------------------

class Program:
    """A program with pipes; its standard output is collected on a thread and matched with
    deadlines."""

    def __init__(self, name, argv, env=None, cwd=None, stderr_path=None):
        self.name = name
        self.stderr_path = stderr_path
        stderr = open(stderr_path, "wb") if stderr_path else subprocess.DEVNULL
        # A session of its own: signals go to this program only, and cleanup can end its group.
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=stderr, start_new_session=True)
        if stderr_path:
            stderr.close()
        self._data = b""
        self._cond = threading.Condition()
        self._eof = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(4096)
            with self._cond:
                if not chunk:
                    self._eof = True
                    self._cond.notify_all()
                    return
                self._data += chunk
                self._cond.notify_all()

    @property
    def text(self):
        with self._cond:
            return self._data.decode("latin-1")

    def send(self, text):
        self.proc.stdin.write(text.encode("latin-1"))
        self.proc.stdin.flush()

    def expect(self, pattern, timeout=30, start=0):
        """Waits until the output from offset start on matches pattern (a regex or a literal
        text); returns the match. Fails with the transcript at the deadline."""
        regex = pattern if isinstance(pattern, re.Pattern) else re.compile(re.escape(pattern))
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                m = regex.search(self._data.decode("latin-1"), start)
                if m:
                    return m
                left = deadline - time.monotonic()
                if left <= 0 or self._eof:
                    raise Failure("%s: no %r within %ss (%s); output so far:\n%r"
                                  % (self.name, regex.pattern, timeout,
                                     "it ended" if self._eof else "deadline", self._data))
                self._cond.wait(min(left, 0.5))

    def expect_count(self, pattern, count, timeout=30, start=0):
        regex = pattern if isinstance(pattern, re.Pattern) else re.compile(re.escape(pattern))
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = list(regex.finditer(self._data.decode("latin-1"), start))
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0 or self._eof:
                    raise Failure("%s: %d of %d times %r within %ss; output so far:\n%r"
                                  % (self.name, len(found), count, regex.pattern, timeout, self._data))
                self._cond.wait(min(left, 0.5))

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait(timeout=30)
        self._reader.join(timeout=10)


class KwServer:
    """kwserver of the Linux build on 127.0.0.1, port chosen by the system."""

    def __init__(self, workdir, extra=()):
        self.port_file = os.path.join(workdir, "kwserver.port")
        self.log_path = os.path.join(workdir, "kwserver.log")
        log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([env_path("KWSERVER"), "--listen", "127.0.0.1:0",
                                      "--port-file", self.port_file, *extra],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=log, start_new_session=True)
        log.close()
        deadline = time.monotonic() + 10
        self.port = 0
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                with open(self.port_file) as f:
                    text = f.read()
                if text.endswith("\n"):
                    self.port = int(text)
                    break
            except FileNotFoundError:
                pass
            time.sleep(0.02)
        if not self.port:
            self.stop()
            raise Failure("kwserver did not start: " + open(self.log_path, errors="replace").read())
        self.address = "127.0.0.1:%d" % self.port

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def add_account(db, user, password):
    result = subprocess.run([env_path("KWSERVER"), "user", "add", user, "--db", db],
                            input=(password + "\n").encode(), capture_output=True, timeout=60)
    if result.returncode != 0:
        raise Failure("kwserver user add failed: %r" % result.stderr)


def windows_client(workdir, debug="-all"):
    """demoCPPNode.exe under wine with pipes; its debug output (WINEDEBUG) goes to a file."""
    bindir = env_path("KW_WIN32_BIN")
    exe = os.path.join(bindir, "demoCPPNode.exe")
    if not os.path.isfile(exe):
        raise Failure("%s is missing: build the win32 preset" % exe)
    return Program("demoCPPNode.exe", winerun.wine_command(exe),
                   env=winerun.wine_env(env_path("KW_WINEPREFIX"), debug), cwd=bindir,
                   stderr_path=os.path.join(workdir, "wine-stderr.log"))


def linux_client(workdir):
    return Program("linux demoCPPNode", [env_path("KW_LINUX_CLIENT")],
                   stderr_path=os.path.join(workdir, "linux-client.log"))


def dialogue(server_type="0", address="", user="", password="", callee=""):
    return "%s\n%s\n%s\n%s\n%s\n" % (server_type, address, user, password, callee)


def debug_strings(path):
    """The texts that OutputDebugStringA received, from wine's +debugstr channel:
    0024:warn:debugstr:OutputDebugStringA "text with \\r\\n escaped"."""
    texts = []
    with open(path, "rb") as f:
        for raw in f.read().decode("latin-1").splitlines():
            m = re.search(r':debugstr:OutputDebugStringA "(.*)"$', raw)
            if m:
                texts.append(unescape_debugstr(m.group(1)))
    return texts


def unescape_debugstr(text):
    simple = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\"}
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n in simple:
                out.append(simple[n])
                i += 2
                continue
            if n == "x":
                out.append(chr(int(text[i + 2:i + 4], 16)))
                i += 4
                continue
            if n.isdigit():  # octal
                j = i + 1
                while j < len(text) and j < i + 4 and text[j] in "01234567":
                    j += 1
                out.append(chr(int(text[i + 1:j], 8)))
                i = j
                continue
        out.append(c)
        i += 1
    return "".join(out)


def wait_for_trace(path, wanted, timeout=30):
    """Waits until every text in wanted (each a regex) matches one of the debug strings."""
    deadline = time.monotonic() + timeout
    while True:
        texts = debug_strings(path) if os.path.exists(path) else []
        missing = [w for w in wanted if not any(re.fullmatch(w, t, re.S) for t in texts)]
        if not missing:
            return texts
        if time.monotonic() > deadline:
            raise Failure("trace lines missing: %r\ntrace:\n%r" % (missing, texts))
        time.sleep(0.1)


# ---- the console in a pseudo-terminal ------------------------------------------------------

CSI = re.compile(r"\x1b\[([0-9;?]*)([A-Za-z])")


def render(raw):
    """wine's conhost draws the console through a terminal: a blank becomes "erase to the end of
    the line, move one right", lines end in CRs and a LF. Back to plain text."""
    def replace(m):
        if m.group(2) == "C":
            return " " * int(m.group(1) or "1")
        return ""
    text = CSI.sub(replace, raw)
    return re.sub(r"\r*\n", "\n", text)


class ConsoleProgram:
    def __init__(self, name, argv, env, cwd):
        import pexpect
        self.name = name
        self.child = pexpect.spawn(argv[0], argv[1:], env=env, cwd=cwd, dimensions=(60, 200),
                                   timeout=30)
        self.raw = ""

    def _pump(self, wait):
        import pexpect
        try:
            self.raw += self.child.read_nonblocking(65536, wait).decode("latin-1")
        except pexpect.TIMEOUT:
            pass
        except pexpect.EOF:
            return False
        return True

    @property
    def text(self):
        return render(self.raw)

    def expect(self, pattern, timeout=30):
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            m = regex.search(self.text)
            if m:
                return m
            left = deadline - time.monotonic()
            if left <= 0 or not self._pump(min(left, 0.5)) and not regex.search(self.text):
                raise Failure("%s: no %r within %ss; console so far:\n%r"
                              % (self.name, pattern, timeout, self.text))

    def type_line(self, text):
        # conhost takes CR as the Enter key; a LF would become part of the line.
        self.child.send(text + "\r")

    def stop(self):
        if self.child.isalive():
            try:
                os.killpg(self.child.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.child.close(force=True)


# ---- cases ----------------------------------------------------------------------------------

def case_dialogue_defaults(workdir):
    """Enter at every prompt: the exact prompts, then the defaults at work (server object
    kwConnectSvr, user _LSN_123, the default address)."""
    client = windows_client(workdir)
    try:
        client.send(dialogue())
        head = client.expect(DIALOGUE_HEAD)
        address = client.expect(re.compile(r"([^ \r\n]+:7781)" + re.escape(DIALOGUE_TAIL)), start=head.end())
        assert client.text.startswith(DIALOGUE_HEAD), "the dialogue must be the first output"
        host = address.group(1).rsplit(":", 1)[0]
        client.expect("SvrIP: %s\n\n" % host, start=address.end())
        # Whatever the default server answers (or the 10 s timeout), the reply names the defaults.
        client.expect(re.compile(r" OnReply come in, lpszObj=kwConnectSvr, uErrCode=\d+, lpszData=.*, "
                                 r"lpszParam=demoLogin\. sThisUser=_LSN_123\n"), timeout=40)
    finally:
        client.stop()


def case_password_not_echoed(workdir):
    """In a console the typed password is not shown; the typed user name is. The server runs its
    mock exchange for an unknown user with a password and answers BadPass."""
    server = KwServer(workdir)
    bindir = env_path("KW_WIN32_BIN")
    console = ConsoleProgram("demoCPPNode.exe in a console",
                             winerun.wine_command(os.path.join(bindir, "demoCPPNode.exe")),
                             winerun.wine_env(env_path("KW_WINEPREFIX")), bindir)
    try:
        console.expect(r"input realSvrName if need\)")
        console.type_line("0")
        console.expect(r"Input the server address:")
        console.type_line(server.address)
        console.expect(r"Input the Full user name:")
        console.type_line("winnie")
        console.expect(r"Input the user password:\n\(prompt: If you don't need a password, just enter\)\n")
        console.type_line("Pw-n0t-sh0wn")
        console.expect(r"Input called party user:")
        console.type_line("")
        console.expect(r"SvrIP: 127\.0\.0\.1\n")
        console.expect(r"OnReply: selfId Login error is BadPass\n", timeout=40)
        text = console.text
        assert "winnie" in text.split("Input the user password")[0], "typed text is echoed"
        assert "Pw-n0t-sh0wn" not in text, "the password was shown:\n%r" % text
        assert "Pw-n0t-sh0wn" not in console.raw
    finally:
        console.stop()
        server.stop()


def case_login_and_trace(workdir):
    """A SCRAM login with an account; the trace reaches OutputDebugStringA line by line, with
    CR LF, and neither channel ever holds the password."""
    db = os.path.join(workdir, "accounts.db")
    add_account(db, "wanda", "correct horse")
    server = KwServer(workdir, ["--db", db])
    client = windows_client(workdir, debug="-all,+debugstr")
    try:
        client.send(dialogue("0", server.address, "wanda", "correct horse"))
        client.expect("SvrIP: 127.0.0.1\n\n")
        client.expect(" OnReply come in, lpszObj=kwConnectSvr, uErrCode=0, ")
        client.expect(LOGIN_OK)
        trace_path = os.path.join(workdir, "wine-stderr.log")
        texts = wait_for_trace(trace_path, [
            re.escape("sServer name= kwConnectSvr \r\n\r\n"),
            r" OnReply come in, lpszObj=kwConnectSvr, uErrCode=0, .*sThisUser=wanda\n\r\n",
            re.escape("ThreadProFunc: second Thread start\r\n\r\n"),
        ])
        assert all(t.endswith("\r\n") for t in texts), "every trace line ends in CR LF: %r" % texts
        assert len(texts) > 3, "the library's log lines reach the trace too: %r" % texts
        for where, text in (("console", client.text), ("trace", "".join(texts))):
            assert "correct horse" not in text, "the password is in the %s" % where
    finally:
        client.stop()
        server.stop()


def start_pair(workdir, win_callee="linus", linux_callee="winnie"):
    server = KwServer(workdir)
    linux = linux_client(workdir)
    linux.send(dialogue("0", server.address, "linus", "", linux_callee))
    linux.expect(LOGIN_OK)
    win = windows_client(workdir)
    win.send(dialogue("0", server.address, "winnie", "", win_callee))
    return server, linux, win


def case_ping_both_ways(workdir):
    """The Windows client and the Linux client call each other; both print round-trip times,
    about once a second."""
    server, linux, win = start_pair(workdir)
    try:
        win.expect(LOGIN_OK)
        win.expect("Add linus obj suceess\n")
        win.expect(" OnExtRequest:connect linus success,start PING\r\n")
        linux.expect(" OnExtRequest:connect winnie success,start PING\r\n")
        win.expect_count(rtt_line("linus"), 3)
        linux.expect_count(rtt_line("winnie"), 3)
        for m in rtt_line("linus").finditer(win.text):
            assert float(m.group(1)) < 3000, "RTT above the ping timeout: %s" % m.group(0)
        assert "ping error" not in win.text and "ping error" not in linux.text
    finally:
        win.stop()
        linux.stop()
        server.stop()


def case_ctrl_c(workdir):
    """SIGINT to the wine process arrives as CTRL_C_EVENT: the first stops pinging and asks for
    another called party; after an empty answer the next one starts pinging again; a name
    switches the called party."""
    server, linux, win = start_pair(workdir, linux_callee="")
    try:
        win.expect_count(rtt_line("linus"), 2)
        win.signal(signal.SIGINT)
        stopped = win.expect(STOP_PING)
        win.send("\n")  # empty: pinging stays off, the called party stays
        win.signal(signal.SIGINT)
        started = win.expect(START_PING, start=stopped.end())
        # A reply in flight while the switch went off may still be printed, nothing after it.
        between = list(rtt_line("linus").finditer(win.text, stopped.end(), started.start()))
        assert len(between) <= 1, "pings went on while stopped: %r" % between
        win.expect(rtt_line("linus"), start=started.end())
        win.signal(signal.SIGINT)
        stopped = win.expect(STOP_PING, start=started.end())
        win.send("carol\n")
        win.expect("Add carol obj suceess\n", start=stopped.end())
        assert win.proc.poll() is None, "the program must survive Ctrl+C"
    finally:
        win.stop()
        linux.stop()
        server.stop()


# ---- the node's other Windows programs: kwping.exe, the example, a program of another toolchain

KWPING_REPLY = re.compile(r"reply from bob via direct 127\.0\.0\.1:\d+ seq=(\d+) time=\d+\.\d{3} ms\r?\n")


def start_peer(workdir, server, user="bob"):
    """kwnode_peer of the Linux build, logged in as user: the peer that the programs ping."""
    peer = Program("kwnode_peer " + user, [env_path("KWNODE_PEER"), server.address, user],
                   stderr_path=os.path.join(workdir, "peer-%s.log" % user))
    peer.expect("reply kwConnectSvr 0 login")
    return peer


def windows_program(workdir, exe_name, args, exe=None):
    """A program of the win32 build (or exe) under wine with pipes, run in the win32 bin folder,
    where it finds kwDllNode.dll."""
    bindir = env_path("KW_WIN32_BIN")
    exe = exe or os.path.join(bindir, exe_name)
    if not os.path.isfile(exe):
        raise Failure("%s is missing: build the win32 preset" % exe)
    return Program(exe_name, winerun.wine_command(exe, args),
                   env=winerun.wine_env(env_path("KW_WINEPREFIX")), cwd=bindir,
                   stderr_path=os.path.join(workdir, exe_name + "-stderr.log"))


def wait_exit(program, timeout=60):
    try:
        return program.proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Failure("%s did not end within %ss; output so far:\n%r"
                      % (program.name, timeout, program.text))


def case_kwping_replies(workdir):
    """kwping.exe pings a Linux peer through a Linux kwserver: three replies over the direct
    path, the summary, exit status 0."""
    server = KwServer(workdir)
    peer = start_peer(workdir, server)
    ping = None
    try:
        ping = windows_program(workdir, "kwping.exe",
                               ["-s", server.address, "-u", "alice", "-c", "3", "-i", "0.2", "bob"])
        status = wait_exit(ping)
        out = ping.text
        assert out.startswith("KWPING bob through %s as alice" % server.address), out
        seqs = [int(m.group(1)) for m in KWPING_REPLY.finditer(out)]
        assert seqs == [1, 2, 3], "replies: %r in %r" % (seqs, out)
        assert re.search(r"3 sent, 3 received, 0% loss", out), out
        assert status == 0, "exit status %d: %r" % (status, out)
    finally:
        if ping:
            ping.stop()
        peer.stop()
        server.stop()


def case_kwping_ctrl_c(workdir):
    """SIGINT to the wine process arrives as CTRL_C_EVENT: kwping.exe ends the run with its
    summary instead of dying on the signal, and exits 0 since replies came."""
    server = KwServer(workdir)
    peer = start_peer(workdir, server)
    ping = None
    try:
        ping = windows_program(workdir, "kwping.exe", ["-s", server.address, "-u", "alice",
                                                       "-i", "0.2", "bob"])
        ping.expect(KWPING_REPLY, timeout=60)
        ping.signal(signal.SIGINT)
        ping.expect("--- bob kwping statistics ---", timeout=30)
        status = wait_exit(ping)
        assert re.search(r"(\d+) sent, (\d+) received", ping.text), ping.text
        assert status == 0, "exit status %d: %r" % (status, ping.text)
    finally:
        if ping:
            ping.stop()
        peer.stop()
        server.stop()


def case_example_ping_three(workdir):
    """examples/ping_three.cpp as ping_three.exe: logs in, connects, three RTTs, exit 0."""
    server = KwServer(workdir)
    peer = start_peer(workdir, server)
    example = None
    try:
        example = windows_program(workdir, "ping_three.exe", [server.address, "alice", "bob"])
        status = wait_exit(example)
        rtts = re.findall(r"reply from bob: (\d+\.\d{3}) ms\r?\n", example.text)
        assert len(rtts) == 3, example.text
        assert status == 0, "exit status %d: %r" % (status, example.text)
    finally:
        if example:
            example.stop()
        peer.stop()
        server.stop()


def case_msvc_consumer(workdir):
    """A program built by clang in the MSVC target with lld-link and kwDllNode.lib (see
    msvc_consumer.cpp) uses the MinGW-built DLL: strings, markup, a login and a ping, with the
    handler called across the two compilers' tables of virtual calls."""
    exe = os.environ.get("KW_MSVC_CONSUMER", "")
    if not os.path.isfile(exe):
        raise Failure("%s was not built: it needs clang, lld-link and llvm-dlltool (scripts/setup "
                      "installs the Debian packages clang, lld and llvm) and the win32 build's "
                      "kwDllNode.lib" % (exe or "msvc_consumer.exe"))
    server = KwServer(workdir)
    peer = start_peer(workdir, server)
    consumer = None
    try:
        env = winerun.wine_env(env_path("KW_WINEPREFIX"))
        env.update(KW_SERVER=server.address, KW_USER="alice", KW_PEER="bob")
        consumer = Program("msvc_consumer.exe", winerun.wine_command(exe), env=env,
                           cwd=env_path("KW_WIN32_BIN"),
                           stderr_path=os.path.join(workdir, "consumer-stderr.log"))
        status = wait_exit(consumer)
        out = consumer.text
        for line in ("strings ok", "markup ok", "passed"):
            assert "msvc consumer: %s\n" % line in out, out
        assert re.search(r"login code 0, ping code 0, rtt \d+\.\d{3} ms", out), out
        assert status == 0, "exit status %d: %r" % (status, out)
    finally:
        if consumer:
            consumer.stop()
        peer.stop()
        server.stop()


class TcpOnlyCoturn:
    """coturn on 127.0.0.1:443 over TCP only (no UDP listener, so UDP to it is refused), with a
    REST secret in workdir/turn.secret for kwserver."""

    def __init__(self, workdir):
        import secrets
        import socket
        self.secret_file = os.path.join(workdir, "turn.secret")
        secret = secrets.token_hex(16)
        with open(self.secret_file, "w") as f:
            f.write(secret + "\n")
        conf = os.path.join(workdir, "turnserver.conf")
        with open(conf, "w") as f:
            f.write("\n".join(["listening-ip=127.0.0.1", "listening-port=443",
                               "relay-ip=127.0.0.1", "min-port=52000", "max-port=52999",
                               "use-auth-secret", "static-auth-secret=" + secret,
                               "realm=kw-wine.test", "no-udp", "no-tls", "no-dtls", "no-cli",
                               "allow-loopback-peers", "simple-log",
                               "pidfile=" + os.path.join(workdir, "turnserver.pid"),
                               "log-file=" + os.path.join(workdir, "turnserver.log"), ""]))
        out = open(os.path.join(workdir, "turnserver-out.log"), "wb")
        self.proc = subprocess.Popen(["turnserver", "-c", conf], stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=out, start_new_session=True)
        out.close()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", 443), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.02)
        self.stop()
        raise Failure("coturn did not listen on 127.0.0.1:443 over TCP")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def case_relay_over_tcp(workdir):
    """The Windows console client's RelayCfg names the relay on port 443 (Type 0); coturn there
    serves TCP only, so the node's UDP to it is refused and it allocates over TURN/TCP by
    itself, as its trace says."""
    import shutil
    if not shutil.which("turnserver"):
        raise Failure("turnserver is missing (Debian package coturn)")
    coturn = TcpOnlyCoturn(workdir)
    server = KwServer(workdir, ["--turn-secret-file", coturn.secret_file])
    linux = linux_client(workdir)
    win = windows_client(workdir, debug="-all,+debugstr")
    try:
        linux.send(dialogue("0", server.address, "linus", "", "winnie"))
        linux.expect(LOGIN_OK)
        win.send(dialogue("0", server.address, "winnie", "", "linus"))
        win.expect(LOGIN_OK)
        win.expect(" OnExtRequest:connect linus success,start PING\r\n")
        wait_for_trace(os.path.join(workdir, "wine-stderr.log"), [
            ".*" + re.escape("The relay 127.0.0.1:443 is reached over TURN/TCP.") + ".*",
            r".*gave this node the relayed address 127\.0\.0\.1:\d+ for \d+ s over TURN/TCP.*",
        ])
        win.expect_count(rtt_line("linus"), 2)
    finally:
        win.stop()
        linux.stop()
        server.stop()
        coturn.stop()


def make_ca(workdir, prefix, ip=None):
    """A throwaway CA (prefix-ca.pem) and, with ip, a certificate that it signs for that IP."""
    def path(name):
        return os.path.join(workdir, name)
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    steps = [["req", "-x509", *key, "-keyout", path(prefix + "-ca.key"), "-out",
              path(prefix + "-ca.pem"), "-days", "1", "-subj", "/CN=" + prefix + "-ca"]]
    if ip:
        with open(path("ext.cnf"), "w") as f:
            f.write("subjectAltName=IP:%s\n" % ip)
        steps += [["req", *key, "-keyout", path("relay.key"), "-out", path("relay.csr"),
                   "-subj", "/CN=relay"],
                  ["x509", "-req", "-in", path("relay.csr"), "-CA", path(prefix + "-ca.pem"),
                   "-CAkey", path(prefix + "-ca.key"), "-CAcreateserial", "-out",
                   path("relay.pem"), "-days", "1", "-extfile", path("ext.cnf")]]
    for args in steps:
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)
    return path(prefix + "-ca.pem")


def case_relay_over_tls(workdir):
    """One allocation over TURN/TLS through Schannel under wine, against coturn's TLS listener
    on 127.0.0.1 with a throwaway CA given as CAFile; a CA that signed nothing of coturn's is
    refused with the reason."""
    import base64
    import hashlib
    import hmac
    import secrets
    import shutil
    import socket
    if not shutil.which("turnserver"):
        raise Failure("turnserver is missing (Debian package coturn)")
    ca = make_ca(workdir, "test", "127.0.0.1")
    other = make_ca(workdir, "other")
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    secret = secrets.token_hex(16)
    conf = os.path.join(workdir, "turnserver.conf")
    with open(conf, "w") as f:
        f.write("\n".join(["listening-ip=127.0.0.1", "listening-port=%d" % port,
                           "tls-listening-port=%d" % port, "relay-ip=127.0.0.1",
                           "min-port=53000", "max-port=53999", "use-auth-secret",
                           "static-auth-secret=" + secret, "realm=kw-wine.test", "no-udp",
                           "no-dtls", "no-cli", "allow-loopback-peers", "simple-log",
                           "cert=" + os.path.join(workdir, "relay.pem"),
                           "pkey=" + os.path.join(workdir, "relay.key"),
                           "pidfile=" + os.path.join(workdir, "turnserver.pid"),
                           "log-file=" + os.path.join(workdir, "turnserver.log"), ""]))
    out = open(os.path.join(workdir, "turnserver-out.log"), "wb")
    coturn = subprocess.Popen(["turnserver", "-c", conf], stdin=subprocess.DEVNULL, stdout=out,
                              stderr=out, start_new_session=True)
    out.close()
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                if time.monotonic() > deadline or coturn.poll() is not None:
                    raise Failure("coturn did not listen on 127.0.0.1:%d" % port)
                time.sleep(0.02)
        user = "%d:winnie" % (int(time.time()) + 600)
        password = base64.b64encode(hmac.new(secret.encode(), user.encode(),
                                             hashlib.sha1).digest()).decode()
        exe = os.path.join(env_path("KW_WIN32_BIN"), "turn_tls_probe.exe")
        for ca_file, want in ((ca, r"^allocated 127\.0\.0\.1:\d+ over TLS$"),
                              (other, r"^failed .*the relay's certificate is not accepted")):
            result = subprocess.run(
                winerun.wine_command(exe, ["127.0.0.1", str(port),
                                           "Z:" + ca_file.replace("/", "\\"), user, password]),
                env=winerun.wine_env(env_path("KW_WINEPREFIX")), cwd=os.path.dirname(exe),
                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
            line = result.stdout.strip().splitlines()[-1:] or [""]
            assert re.search(want, line[0]), "with %s: %r (stderr %r)" % (
                os.path.basename(ca_file), result.stdout, result.stderr[-2000:])
    finally:
        coturn.terminate()
        coturn.wait(10)


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in CASES:
        sys.exit("usage: e2e_win32.py {%s}" % ",".join(sorted(CASES)))
    winerun.require_wine()
    with tempfile.TemporaryDirectory(prefix="kw-win32-") as workdir:
        try:
            CASES[sys.argv[1]](workdir)
        except (Failure, AssertionError) as e:
            print("FAILED %s: %s" % (sys.argv[1], e))
            for log in sorted(os.listdir(workdir)):
                if log.endswith(".log"):
                    with open(os.path.join(workdir, log), errors="replace") as f:
                        print("---- %s (tail)\n%s" % (log, f.read()[-3000:]))
            return 1
    print("passed %s" % sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
