"""Network namespaces for the NAT tests: a public segment, NAT routers built with nftables and
hosts behind them, each host a namespace of its own.

Every namespace of a run is named kwnetns-<pid>-<random>-<role>, so that names are unique per run
and a later run can remove what a killed one left behind (its pid is gone). Interfaces live only
inside those namespaces, so their short names (wan, lan, eth0, p1...) never clash with anything.

A link may be delayed (delay_ms on the server host or a router): its two ends are then tap devices
on two vde_switch instances joined by vde2's wirefilter, which holds every frame for delay_ms in
each direction (this kernel has no netem). The switches' sockets live in /tmp/<run prefix>-vde;
the daemons run inside the namespaces, so that removing a namespace ends them.

Addresses: the public segment is 10.77.0.0/16 (the server host 10.77.0.1, routers 10.77.0.1x,
hosts without NAT 10.77.0.10x); the LAN behind router i is 10.i.0.0/24 with the router at .1.
"""
import ctypes
import glob
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import threading
import time

RUN_TAG = "kwnetns"
NETNS_DIR = "/run/netns"
CLONE_NEWNET = 0x40000000

VDE_ROOT = "/tmp"
VDE_READY = 5.0  # s: a vde_switch or wirefilter daemon is up (it takes milliseconds)

SERVER_IP = "10.77.0.1"
SERVER_IP6 = "fd77::1"  # the server host's IPv6 address, where a case adds it
PUBLIC_PREFIX = 16

# A router's NAT behaviour, as nftables rules on its WAN side. Linux keeps a flow's source port
# when it is free, for every destination (endpoint-independent mapping); conntrack lets in only
# replies from the exact address and port that a flow went to (port-restricted filtering).
# "random" draws a new port for every flow: a different mapping per destination (symmetric).
NAT_RULES = {
    "cone": 'oifname "wan" masquerade',
    "symmetric": 'oifname "wan" masquerade random',
}


class CommandError(RuntimeError):
    pass


def run(*args, input=None, check=True):
    r = subprocess.run(args, input=input, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=20)
    if check and r.returncode != 0:
        raise CommandError("%s failed (%d): %s" % (" ".join(args), r.returncode,
                                                    r.stderr.decode(errors="replace").strip()))
    return r.stdout.decode(errors="replace")


def is_root():
    return os.geteuid() == 0


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def run_namespaces(prefix=None):
    """Names of this tag's namespaces, or of one run's when prefix is given."""
    try:
        names = os.listdir(NETNS_DIR)
    except FileNotFoundError:
        return []
    want = (prefix + "-") if prefix else (RUN_TAG + "-")
    return sorted(n for n in names if n.startswith(want))


def kill_namespace_processes(ns):
    """Every process still inside ns, killed with its whole group."""
    out = run("ip", "netns", "pids", ns, check=False)
    for pid in (int(p) for p in out.split() if p.isdigit()):
        for target in (lambda: os.killpg(os.getpgid(pid), signal.SIGKILL),
                       lambda: os.kill(pid, signal.SIGKILL)):
            try:
                target()
            except (ProcessLookupError, PermissionError):
                pass


def delete_namespace(ns):
    kill_namespace_processes(ns)
    run("ip", "netns", "del", ns, check=False)


def vde_dir(prefix):
    """Where one run's vde_switch sockets live."""
    return os.path.join(VDE_ROOT, prefix + "-vde")


def cleanup_leftovers():
    """Removes the namespaces of runs whose process has died (a run killed by a timeout), with
    the sockets of their delayed links."""
    removed = []
    for ns in run_namespaces():
        m = re.match(RUN_TAG + r"-(\d+)-", ns)
        if m and not _pid_alive(int(m.group(1))):
            delete_namespace(ns)
            removed.append(ns)
    for path in glob.glob(vde_dir(RUN_TAG + "-*")):
        m = re.match(RUN_TAG + r"-(\d+)-", os.path.basename(path))
        if m and not _pid_alive(int(m.group(1))):
            shutil.rmtree(path, ignore_errors=True)
    return removed


def wait_until(check, deadline, what):
    """Polls check() every millisecond until it holds; CommandError naming what after the
    deadline."""
    end = time.monotonic() + deadline
    while not check():
        if time.monotonic() > end:
            raise CommandError("%s: not within %.1f s" % (what, deadline))
        time.sleep(0.001)


# --- sockets inside a namespace, from this process --------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)
_setns_lock = threading.Lock()


def socket_in(ns, family=socket.AF_INET, kind=socket.SOCK_DGRAM):
    """A socket created inside ns. A socket keeps the namespace it was made in, so the thread only
    visits ns for the socket() call and returns to its own namespace at once."""
    with _setns_lock:
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(os.path.join(NETNS_DIR, ns), os.O_RDONLY)
        try:
            if _libc.setns(target, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns into " + ns)
            try:
                return socket.socket(family, kind)
            finally:
                if _libc.setns(own, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back from " + ns)
        finally:
            os.close(own)
            os.close(target)


def stun_binding_answers(ns, host, port, deadline):
    """True once a STUN Binding request (RFC 8489 section 6) to host:port gets its success
    response, resent every 50 ms until the deadline."""
    s = socket_in(ns)
    try:
        s.settimeout(0.05)
        tid = secrets.token_bytes(12)
        request = b"\x00\x01\x00\x00\x21\x12\xa4\x42" + tid
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            s.sendto(request, (host, port))
            try:
                data, _ = s.recvfrom(2048)
            except (socket.timeout, ConnectionRefusedError):
                continue
            if len(data) >= 20 and data[0:2] == b"\x01\x01" and data[8:20] == tid:
                return True
        return False
    finally:
        s.close()


# --- the topology --------------------------------------------------------------------------------

class Router:
    """A NAT router: WAN on the public segment, LAN to a switch (a bridge in a namespace of its
    own, so that no router rule ever sees the traffic between two LAN hosts)."""

    def __init__(self, topo, ns, switch, index, wan_ip, mode):
        self.topo = topo
        self.ns = ns
        self.switch = switch
        self.index = index
        self.wan_ip = wan_ip
        self.lan_prefix = "10.%d.0" % index
        self.mode = mode
        self.hosts = 0

    def nft(self, ruleset):
        run("ip", "netns", "exec", self.ns, "nft", "-f", "-", input=ruleset.encode())

    def set_mode(self, mode, ports=None):
        """Changes the NAT rule; new flows get the new behaviour. ports "lo-hi" limits the mapped
        ports (masquerade to :lo-hi)."""
        rules = [NAT_RULES[mode]]
        if ports:
            # a port range needs the protocol named; other protocols keep the plain rule
            rules.insert(0, NAT_RULES[mode].replace(
                "masquerade", "meta l4proto udp masquerade to :" + ports))
        self.nft("flush chain ip nat masq\n" +
                 "".join("add rule ip nat masq %s\n" % r for r in rules))
        self.mode = mode

    def flush_conntrack(self):
        """Forgets every mapping, as a router does when it reloads: each flow maps anew."""
        run("ip", "netns", "exec", self.ns, "conntrack", "-F")

    def mappings(self, lan_ip):
        """The (public port) of every UDP flow from lan_ip that the router has mapped."""
        out = run("ip", "netns", "exec", self.ns, "conntrack", "-L", "-p", "udp", "-s", lan_ip)
        ports = set()
        for line in out.splitlines():
            # original tuple first, then the reply tuple: its dport is the public port
            dports = re.findall(r"dport=(\d+)", line)
            if len(dports) >= 2:
                ports.add(int(dports[1]))
        return ports

    def flows(self, lan_ip):
        """(LAN source port, destination "ip:port", public port) of every UDP flow from lan_ip
        that the router has mapped."""
        out = run("ip", "netns", "exec", self.ns, "conntrack", "-L", "-p", "udp", "-s", lan_ip)
        flows = []
        for line in out.splitlines():
            dst = re.findall(r"dst=(\S+)", line)
            sports = re.findall(r"sport=(\d+)", line)
            dports = re.findall(r"dport=(\d+)", line)
            if len(dst) >= 1 and len(sports) >= 1 and len(dports) >= 2:
                flows.append((int(sports[0]), "%s:%s" % (dst[0], dports[0]), int(dports[1])))
        return flows

    def move_mappings(self, ports):
        """Every flow gets a new public port from the range: the NAT mapping moves."""
        self.set_mode(self.mode, ports=ports)
        self.flush_conntrack()

    def restrict_uplink(self, allowed):
        """A firewall on the way out: of the LAN's new flows only those that match one of the
        nft expressions in allowed go out (e.g. 'ip daddr 10.77.0.1 tcp dport 443'); everything
        else is dropped without a word, as a corporate firewall does. drop_first lists TCP
        payload expressions whose segments are dropped although their flow is allowed."""
        self.nft("flush chain ip filter forward_lan\n"
                 "add rule ip filter forward_lan ct state established,related accept\n" +
                 "".join('add rule ip filter forward_lan iifname "lan" oifname "wan" %s accept\n'
                         % a for a in allowed))

    def allow_only_tls(self, ip, port):
        """Drops every TCP segment to ip:port whose payload starts like STUN (0x00, 0x01) or
        ChannelData (0x40-0x4f), before the flow's other rules: only TLS records (0x14-0x17)
        and segments without payload pass, as a firewall that inspects for TLS does."""
        self.nft("table ip dpi {\n"
                 "  chain inspect { type filter hook forward priority filter - 10; policy accept;\n"
                 '    iifname "lan" ip daddr %s tcp dport %d @ih,0,8 { 0x00, 0x01, 0x40-0x4f }'
                 " drop\n  }\n}\n" % (ip, port))

    def set_loss(self, percent):
        """Drops percent % of the IPv4 packets on the WAN side, each way, at random."""
        self.nft("add table ip loss\ndelete table ip loss\n"
                 "table ip loss {\n"
                 "  chain from_wan { type filter hook prerouting priority raw; policy accept;\n"
                 '    iifname "wan" numgen random mod 100 < %d drop\n  }\n'
                 "  chain to_wan { type filter hook postrouting priority 300; policy accept;\n"
                 '    oifname "wan" numgen random mod 100 < %d drop\n  }\n'
                 "}\n" % (percent, percent))

    def allow_out_only(self, match):
        """A firewall in front of the NAT: of what the LAN sends out, only what the nftables
        match (e.g. "tcp dport 443") passes; everything else is dropped without an answer, as a
        corporate firewall does. Answers to what passed still come back."""
        self.nft("add table ip egress\ndelete table ip egress\n"
                 "table ip egress {\n"
                 "  chain out { type filter hook forward priority filter - 10; policy accept;\n"
                 '    iifname "lan" oifname "wan" %s accept\n'
                 '    iifname "lan" oifname "wan" drop\n  }\n'
                 "}\n" % match)

    def add_host(self, role):
        """A host namespace on this router's LAN, with the router as its default gateway."""
        started = time.monotonic()
        self.hosts += 1
        ns = self.topo.namespace(role)
        port = "l%d" % self.hosts
        ip = "%s.%d" % (self.lan_prefix, 1 + self.hosts)
        run("ip", "-n", self.switch, "link", "add", "name", port, "type", "veth", "peer", "name",
            "eth0", "netns", ns)
        run("ip", "-n", self.switch, "link", "set", port, "master", "br0", "up")
        run("ip", "-n", ns, "addr", "add", ip + "/24", "dev", "eth0")
        run("ip", "-n", ns, "link", "set", "eth0", "up")
        run("ip", "-n", ns, "route", "add", "default", "via", self.lan_prefix + ".1")
        self.topo.build_seconds += time.monotonic() - started
        return Host(self.topo, ns, ip)


class Host:
    def __init__(self, topo, ns, ip):
        self.topo = topo
        self.ns = ns
        self.ip = ip

    def argv(self, *args):
        return ["ip", "netns", "exec", self.ns, *args]

    def popen(self, args, **kw):
        """A process in this namespace in a session (and process group) of its own."""
        proc = subprocess.Popen(self.argv(*args), start_new_session=True, **kw)
        self.topo.procs.append(proc)
        return proc

    def socket(self, kind=socket.SOCK_DGRAM):
        return socket_in(self.ns, kind=kind)

    def add_address(self, ip, dev="wan"):
        """A second address on the host's public interface (so that two services can both
        have port 443)."""
        run("ip", "-n", self.ns, "addr", "add", "%s/%d" % (ip, PUBLIC_PREFIX), "dev", dev)

    def addresses(self):
        """Every address of the host's interfaces but loopback, IPv4 and IPv6 (link-local too)."""
        out = run("ip", "-n", self.ns, "-o", "addr", "show")
        return {m.group(2) for m in re.finditer(r"^\d+: (\S+)\s+inet6? ([^/\s]+)", out, re.M)
                if m.group(1) != "lo"}


_live = set()


def close_all():
    """Closes every topology of this process that is still open."""
    for topo in list(_live):
        topo.close()


class Topology:
    """One run's namespaces. close() removes them all; use it in a finally or tearDown."""

    def __init__(self, server_delay_ms=0):
        """server_delay_ms: the server host's link to the public segment holds every frame that
        long in each direction (see the module's note on delayed links)."""
        cleanup_leftovers()
        _live.add(self)
        self.prefix = "%s-%d-%s" % (RUN_TAG, os.getpid(), secrets.token_hex(3))
        self.namespaces = []
        self.procs = []
        self.routers = []
        self._public_ports = 0
        self._public_hosts = 0
        self._attached = []      # namespaces with a leg on the public segment
        self._extra_public = []  # public addresses outside 10.77/16 (routers with miniupnpd)
        self.delays = {}         # namespace: one-way delay of its public link, ms
        started = time.monotonic()
        try:
            self.public = self.namespace("pub")
            run("ip", "-n", self.public, "link", "add", "name", "br0", "type", "bridge")
            run("ip", "-n", self.public, "link", "set", "br0", "up")
            self.server = self._public_host("srv", SERVER_IP, server_delay_ms)
        except BaseException:
            self.close()
            raise
        self.build_seconds = time.monotonic() - started

    def namespace(self, role):
        ns = "%s-%s" % (self.prefix, role)
        n = 1
        while ns in self.namespaces:
            n += 1
            ns = "%s-%s%d" % (self.prefix, role, n)
        run("ip", "netns", "add", ns)
        self.namespaces.append(ns)
        run("ip", "-n", ns, "link", "set", "lo", "up")
        return ns

    def _attach_public(self, ns, ip, delay_ms=0):
        self._public_ports += 1
        port = "p%d" % self._public_ports
        if delay_ms:
            self._delayed_link(ns, port, delay_ms)
        else:
            run("ip", "-n", ns, "link", "add", "name", "wan", "type", "veth", "peer", "name",
                port, "netns", self.public)
        run("ip", "-n", self.public, "link", "set", port, "master", "br0", "up")
        run("ip", "-n", ns, "addr", "add", "%s/%d" % (ip, PUBLIC_PREFIX), "dev", "wan")
        run("ip", "-n", ns, "link", "set", "wan", "up")
        for extra in self._extra_public:
            run("ip", "-n", ns, "route", "add", extra + "/32", "dev", "wan")
        self._attached.append(ns)

    def _delayed_link(self, ns, port, delay_ms):
        """ns's "wan" and the public namespace's port as the taps of two vde_switch daemons,
        one in each namespace, joined by a wirefilter that holds each frame delay_ms in both
        directions. Each daemon has made its socket and tap when its command returns; the waits
        below only make sure of it (and of wirefilter's plug in both switches)."""
        folder = vde_dir(self.prefix)
        os.makedirs(folder, mode=0o700, exist_ok=True)
        near, far = os.path.join(folder, port + "n"), os.path.join(folder, port + "f")
        for where, sock, tap in ((ns, near, "wan"), (self.public, far, port)):
            run("ip", "netns", "exec", where, "vde_switch", "-s", sock, "-tap", tap, "-daemon",
                "-p", sock + ".pid")
            wait_until(lambda: os.path.exists(os.path.join(sock, "ctl")), VDE_READY,
                       "vde_switch " + sock)
        run("ip", "netns", "exec", ns, "wirefilter", "-v", near + ":" + far, "-d",
            str(int(delay_ms)), "--daemon", "--pidfile", os.path.join(folder, port + "w.pid"))

        def plugged(sock):
            # a plug's data socket beside the switch's ctl
            return len(os.listdir(sock)) >= 2
        for sock in (near, far):
            wait_until(lambda: plugged(sock), VDE_READY, "wirefilter's plug in " + sock)
        self.delays[ns] = delay_ms

    def _public_host(self, role, ip, delay_ms=0):
        ns = self.namespace(role)
        self._attach_public(ns, ip, delay_ms)
        return Host(self, ns, ip)

    def add_public_host(self, role):
        """A host on the public segment itself: no NAT between it and the server."""
        started = time.monotonic()
        self._public_hosts += 1
        host = self._public_host(role, "10.77.0.%d" % (100 + self._public_hosts))
        self.build_seconds += time.monotonic() - started
        return host

    def add_router(self, role, mode, delay_ms=0):
        """delay_ms: the router's WAN link holds every frame that long in each direction."""
        started = time.monotonic()
        index = len(self.routers) + 1
        ns = self.namespace(role)
        switch = self.namespace(role + "lan")
        router = Router(self, ns, switch, index, "10.77.0.%d" % (10 + index), mode)
        self._attach_public(ns, router.wan_ip, delay_ms)
        run("ip", "-n", switch, "link", "add", "name", "br0", "type", "bridge")
        run("ip", "-n", switch, "link", "set", "br0", "up")
        run("ip", "-n", ns, "link", "add", "name", "lan", "type", "veth", "peer", "name",
            "uplink", "netns", switch)
        run("ip", "-n", switch, "link", "set", "uplink", "master", "br0", "up")
        run("ip", "-n", ns, "addr", "add", router.lan_prefix + ".1/24", "dev", "lan")
        run("ip", "-n", ns, "link", "set", "lan", "up")
        run("ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1")
        # The router itself serves nothing; it forwards its LAN's flows out and lets in only what
        # answers them. No hairpin: a LAN host that sends to the WAN address reaches nothing.
        router.nft("table ip nat {\n"
                   "  chain masq { type nat hook postrouting priority srcnat; policy accept;\n"
                   "    %s\n  }\n"
                   "}\n"
                   "table ip filter {\n"
                   "  chain forward_lan { type filter hook forward priority filter; policy drop;\n"
                   "    ct state established,related accept\n"
                   '    iifname "lan" oifname "wan" accept\n  }\n'
                   "  chain input_all { type filter hook input priority filter; policy drop;\n"
                   "    ct state established,related accept\n  }\n"
                   "}\n" % NAT_RULES[mode])
        self.routers.append(router)
        self.build_seconds += time.monotonic() - started
        return router

    def add_server_ipv6(self):
        """The server host gets SERVER_IP6 beside SERVER_IP (no duplicate address detection, so
        that it is usable at once)."""
        run("ip", "-n", self.server.ns, "addr", "add", SERVER_IP6 + "/64", "dev", "wan", "nodad")

    def add_public_host_v6only(self, role):
        """A host on the public segment with IPv6 only (fd77::1xx/64, no IPv4 address at all)."""
        started = time.monotonic()
        self._public_hosts += 1
        ns = self.namespace(role)
        ip6 = "fd77::%d" % (100 + self._public_hosts)
        self._public_ports += 1
        port = "p%d" % self._public_ports
        run("ip", "-n", ns, "link", "add", "name", "wan", "type", "veth", "peer", "name", port,
            "netns", self.public)
        run("ip", "-n", self.public, "link", "set", port, "master", "br0", "up")
        run("ip", "-n", ns, "addr", "add", ip6 + "/64", "dev", "wan", "nodad")
        run("ip", "-n", ns, "link", "set", "wan", "up")
        self.build_seconds += time.monotonic() - started
        return Host(self, ns, ip6)

    def add_mapping_router(self, role, mode):
        """A router whose WAN address lies outside every private and reserved range, as
        miniupnpd wants one ("Port forwarding is impossible" otherwise): 11.77.0.1x, which exists
        only inside these namespaces (nothing routes it out). The public segment reaches it
        on-link; it reaches 10.77/16 from that address. Its filter lets in what a port forward
        (DNAT) sends to the LAN, and its LAN side may talk to the router itself (PCP, NAT-PMP,
        SSDP and the UPnP control URL)."""
        router = self.add_router(role, mode)
        own = "10.77.0.%d" % (10 + router.index)
        router.wan_ip = "11.77.0.%d" % (10 + router.index)
        run("ip", "-n", router.ns, "addr", "del", "%s/%d" % (own, PUBLIC_PREFIX), "dev", "wan")
        run("ip", "-n", router.ns, "addr", "add", router.wan_ip + "/32", "dev", "wan")
        run("ip", "-n", router.ns, "route", "add", "10.77.0.0/%d" % PUBLIC_PREFIX, "dev", "wan",
            "src", router.wan_ip)
        for ns in self._attached:
            if ns != router.ns:
                run("ip", "-n", ns, "route", "add", router.wan_ip + "/32", "dev", "wan")
        self._extra_public.append(router.wan_ip)
        router.nft("insert rule ip filter forward_lan ct status dnat accept\n"
                   'insert rule ip filter input_all iifname "lan" accept\n')
        # miniupnpd's own table (Debian's nft_init.sh sources a file the package lacks): the
        # chains it fills, entered from base chains that accept whatever it does not change.
        router.nft("table inet filter {\n"
                   "  chain forward { type filter hook forward priority 0; policy accept;\n"
                   "    jump miniupnpd\n  }\n"
                   "  chain miniupnpd { }\n"
                   "  chain prerouting { type nat hook prerouting priority -100; policy accept;\n"
                   "    jump prerouting_miniupnpd\n  }\n"
                   "  chain prerouting_miniupnpd { }\n"
                   "  chain postrouting { type nat hook postrouting priority 100; "
                   "policy accept;\n"
                   "    jump postrouting_miniupnpd\n  }\n"
                   "  chain postrouting_miniupnpd { }\n"
                   "}\n")
        return router

    def stop_processes(self):
        for proc in self.procs:
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        end = time.monotonic() + 3
        for proc in self.procs:
            try:
                proc.wait(max(0.0, end - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()

    def close(self):
        try:
            self.stop_processes()
        finally:
            for ns in reversed(self.namespaces):
                delete_namespace(ns)
            self.namespaces = []
            # the vde daemons ended with their namespaces
            shutil.rmtree(vde_dir(self.prefix), ignore_errors=True)
            _live.discard(self)
