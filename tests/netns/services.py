"""The real programs of the NAT tests, each started inside a namespace of a Topology: kwserver and
coturn on the server host, the console client (demoCPPNode, in a pseudo-terminal) and the path
printer (kwnetns_peer) on the client hosts. Every line a client prints is kept with the time it
arrived, so that cases can wait for a line with a deadline and measure between lines."""
import os
import re
import secrets
import subprocess
import threading
import time

import pexpect

import topology
from kwtest import answer_prompts, read_text, reported_port

DEMO = os.environ.get("DEMO_CPPNODE", "demoCPPNode")
KWSERVER = os.environ.get("KWSERVER", "kwserver")
PEER = os.environ.get("KWNETNS_PEER", "kwnetns_peer")
TURNSERVER = os.environ.get("TURNSERVER", "turnserver")

START = 10                      # a process is up
SERVER_PORT = 7781
TURN_PORT = 443
SERVER_ADDR = "%s:%d" % (topology.SERVER_IP, SERVER_PORT)
RELAY_ADDR = "%s:%d" % (topology.SERVER_IP, TURN_PORT)


class KwServer:
    """kwserver on 10.77.0.1:7781, issuing TURN credentials under the secret in secret_file."""

    def __init__(self, host, workdir, secret_file, listen=None, stream=None, tls=None):
        """listen: another address than SERVER_ADDR ("[::]:7781" serves IPv4 and IPv6);
        stream: HOST:PORT of a TCP listener as well (--listen-stream), with TLS on it when tls
        is (cert.pem, key.pem)."""
        self.dir = workdir
        port_file = os.path.join(workdir, "kwserver.port")
        self.log_path = os.path.join(workdir, "kwserver.log")
        args = [KWSERVER, "--listen", listen or SERVER_ADDR, "--port-file", port_file,
                "--turn-secret-file", secret_file]
        if stream:
            args += ["--listen-stream", stream]
        if tls:
            args += ["--tls-cert", tls[0], "--tls-key", tls[1]]
        with open(self.log_path, "wb") as log:
            self.proc = host.popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        reported_port(self.proc, port_file, self.log, START)

    def log(self):
        return read_text(self.log_path)


def make_test_ca(workdir, ip):
    """A throwaway CA and a certificate that it signs for ip (as an IP subjectAltName), made with
    openssl in workdir: (ca.pem, relay.pem, relay.key)."""
    def path(name):
        return os.path.join(workdir, name)
    with open(path("ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:%s\n" % ip)
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    for args in (["req", "-x509", *key, "-keyout", path("ca.key"), "-out", path("ca.pem"),
                  "-days", "1", "-subj", "/CN=kw-netns-ca"],
                 ["req", *key, "-keyout", path("relay.key"), "-out", path("relay.csr"),
                  "-subj", "/CN=kw-netns-relay"],
                 ["x509", "-req", "-in", path("relay.csr"), "-CA", path("ca.pem"), "-CAkey",
                  path("ca.key"), "-CAcreateserial", "-out", path("relay.pem"), "-days", "1",
                  "-extfile", path("ext.cnf")]):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return path("ca.pem"), path("relay.pem"), path("relay.key")


class Coturn:
    """coturn on 10.77.0.1:443 over UDP only, with the REST secret that kwserver shares. With
    streams, also TCP and TLS on the same port (coturn tells TLS from plain TCP by itself), under
    a throwaway CA (self.ca)."""

    def __init__(self, host, workdir, secret, streams=False):
        self.host = host
        self.ca = None
        listeners = ["no-tls", "no-dtls", "no-tcp"]
        if streams:
            self.ca, cert, pkey = make_test_ca(workdir, topology.SERVER_IP)
            listeners = ["no-dtls", "cert=" + cert, "pkey=" + pkey]
        self.conf = os.path.join(workdir, "turnserver.conf")
        self.log_path = os.path.join(workdir, "turnserver.log")
        self.proc = None
        with open(self.conf, "w") as f:
            f.write("\n".join([
                "listening-ip=" + topology.SERVER_IP,
                "listening-port=%d" % TURN_PORT,
                "relay-ip=" + topology.SERVER_IP,
                "min-port=49152",
                "max-port=49999",
                "use-auth-secret",
                "static-auth-secret=" + secret,
                "realm=kwnetns.test",
                # Debian's coturn relays to any address unless told otherwise, private ranges
                # included; here only the test's own 10.0.0.0/8 is a peer it may relay to.
                "allowed-peer-ip=10.0.0.0-10.255.255.255",
                "denied-peer-ip=0.0.0.0-9.255.255.255",
                "denied-peer-ip=11.0.0.0-255.255.255.255",
                *listeners, "no-tcp-relay", "no-cli", "no-multicast-peers",
                "fingerprint",
                "pidfile=" + os.path.join(workdir, "turnserver.pid"),
                "log-file=" + self.log_path,
                "simple-log",
                "",
            ]))

    def start(self):
        with open(os.path.join(os.path.dirname(self.conf), "turnserver.out"), "wb") as out:
            self.proc = self.host.popen([TURNSERVER, "-c", self.conf], stdin=subprocess.DEVNULL,
                                        stdout=out, stderr=out)
        if not topology.stun_binding_answers(self.host.ns, topology.SERVER_IP, TURN_PORT, START):
            raise RuntimeError("coturn did not answer a STUN Binding request: " + self.log())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(START)

    def kill(self):
        """Ends coturn at once (SIGKILL), as a crash does: every allocation is gone."""
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(START)

    def log(self):
        return read_text(self.log_path)


class PublicSide:
    """kwserver and, unless told otherwise, coturn on the topology's server host."""

    def __init__(self, topo, workdir, with_turn=True, streams=False, kwserver_stream=None,
                 kwserver_tls=None):
        secret = secrets.token_hex(16)
        secret_file = os.path.join(workdir, "turn.secret")
        with open(secret_file, "w") as f:
            f.write(secret + "\n")
        os.chmod(secret_file, 0o600)
        self.coturn = Coturn(topo.server, workdir, secret, streams=streams)
        if with_turn:
            self.coturn.start()
        self.kwserver = KwServer(topo.server, workdir, secret_file, stream=kwserver_stream,
                                 tls=kwserver_tls)


class Lines:
    """Lines with their arrival times; waits on them with deadlines."""

    def __init__(self):
        self._items = []
        self._cond = threading.Condition()

    def add(self, item):
        with self._cond:
            self._items.append((time.monotonic(), item))
            self._cond.notify_all()

    def snapshot(self):
        with self._cond:
            return list(self._items)

    def wait(self, select, deadline, after=None):
        """The first (time, item) that arrived at or after the given time for which select(item)
        holds, or None after the deadline."""
        end = time.monotonic() + deadline
        seen = 0
        with self._cond:
            while True:
                for entry in self._items[seen:]:
                    if (after is None or entry[0] >= after) and select(entry[1]):
                        return entry
                seen = len(self._items)
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(min(left, 0.1))


class PeerEvent:
    """One line of kwnetns_peer: '<t> <kind> <rest>'."""
    PATTERN = re.compile(r"(\d+\.\d+) (\w+) (.*)")

    def __init__(self, text):
        m = self.PATTERN.match(text)
        self.t, self.kind, self.rest = (float(m.group(1)), m.group(2), m.group(3)) if m else \
            (0.0, "junk", text)
        self.text = text

    def value(self, name):
        m = re.search(r"\(" + name + r"\)\{([^}]*)\}", self.rest)
        return m.group(1) if m else None

    @property
    def code(self):
        return int(self.rest.split(" ", 1)[0]) if self.kind in ("login", "ping") else None

    def is_path(self, peer, action):
        return (self.kind == "ext" and self.rest.startswith(peer + " 0 ")
                and self.value("Action") == action)

    def is_down(self, peer):
        """A path to peer reported down, or no path to be had; not (Online){0}, which says that
        the peer was not logged in when this node asked for it."""
        return self.is_path(peer, "0") and self.value("Online") != "0"

    def __repr__(self):
        return self.text


class PeerProgram:
    """kwnetns_peer: a node with the console client's settings that prints what the library
    reports (login, path up or down with its kind and address, ping replies, log lines)."""

    def __init__(self, host, workdir, user, peer, node_cfg=None, server=None, server_cfg=""):
        """node_cfg: more NodeCfg keys ("PortMapping=0"), after the console client's own;
        server: another server address than SERVER_ADDR (the relay is on its host, port 443);
        server_cfg: more ServerCfg keys, ";Stream=HOST:PORT" for instance."""
        self.user = user
        self.log_path = os.path.join(workdir, user + ".peer")
        self.events = Lines()
        self._log = open(self.log_path, "w")
        extra = [node_cfg] if node_cfg else []
        env = dict(os.environ, KWNETNS_SERVERCFG=server_cfg) if server_cfg else None
        self.proc = host.popen([PEER, server or SERVER_ADDR, user, peer] + extra,
                               stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self.started = time.monotonic()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            text = raw.decode(errors="replace").rstrip("\n")
            self._log.write(text + "\n")
            self._log.flush()
            self.events.add(PeerEvent(text))

    def wait(self, select, deadline, after=None):
        return self.events.wait(select, deadline, after)

    def all(self, select=lambda e: True):
        return [(t, e) for t, e in self.events.snapshot() if select(e)]

    def alive(self):
        return self.proc.poll() is None

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self._reader.join(5)
        self._log.close()


class ConsoleClient:
    """demoCPPNode in a pseudo-terminal (stty -onlcr keeps its bytes exact), inside a host's
    namespace. After the dialogue a thread keeps every line it prints with its arrival time."""

    def __init__(self, host, workdir, user):
        self.user = user
        self.log_path = os.path.join(workdir, user + ".console")
        self._log = open(self.log_path, "wb")
        self.child = pexpect.spawn("ip", host.argv("/bin/sh", "-c", 'stty -onlcr; exec "$0"', DEMO)[1:],
                                   cwd=workdir, timeout=START)
        self.child.logfile_read = self._log
        self.lines = Lines()
        self.login_sent = None
        self._reader = None

    def dial(self, called, address=SERVER_ADDR, password=""):
        """Answers the five prompts; the login starts with the last answer."""
        answer_prompts(self.child, ("", address, self.user, password, called), START)
        self.login_sent = time.monotonic()
        self._reader = threading.Thread(target=self._read, args=(self.child.buffer,), daemon=True)
        self.child.buffer = b""
        self._reader.start()

    def _read(self, pending):
        while True:
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                self.lines.add(line + b"\n")
            try:
                pending += self.child.read_nonblocking(4096, timeout=0.2)
            except pexpect.TIMEOUT:
                continue
            except (pexpect.EOF, OSError, ValueError):
                if pending:
                    self.lines.add(pending)
                return

    def wait(self, pattern, deadline):
        """The first (time, line) that matches the bytes regex, or None."""
        rx = re.compile(pattern)
        return self.lines.wait(lambda line: rx.search(line), deadline)

    def all(self, pattern):
        rx = re.compile(pattern)
        return [(t, line) for t, line in self.lines.snapshot() if rx.search(line)]

    def alive(self):
        return self.child.isalive()

    def ping_without_a_path(self, deadline=START):
        """What a person does to make the client ping a called party that never came up: Ctrl+C
        stops pinging and asks for a called party (Enter keeps it), the next Ctrl+C starts."""
        asked = time.monotonic()
        self.child.sendintr()
        if not self.lines.wait(lambda line: line.startswith(b"STOP PING "), deadline, after=asked):
            raise AssertionError("Ctrl+C did not stop pinging")
        self.child.sendline("")
        self.child.sendintr()
        if not self.lines.wait(lambda line: line == b"START PING\n", deadline, after=asked):
            raise AssertionError("the second Ctrl+C did not start pinging")

    def close(self):
        if self.child.isalive():
            self.child.kill(9)
        self.child.close(force=True)
        if self._reader:
            self._reader.join(5)
        self._log.close()


def login_ok():
    return rb"^OnReply: selfId Login success\r\n"


def connect_line(user):
    return rb"^ OnExtRequest:connect " + re.escape(user.encode()) + rb" success,start PING\r\n"


def rtt_line(user):
    return (rb"^Callerd =" + re.escape(user.encode()) +
            rb"   Round trip time = [0-9]+(\.[0-9]+)? ms\r\n")


def ping_error():
    return rb"^OnReply: ping error is (\w+)\r\n"
