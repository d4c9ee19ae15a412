"""The fixture of the NAT tests: one topology per case with kwserver and coturn on its public
host, the clients that a case starts, and the checks that the cases share. Everything is removed
in tearDown whatever happened; the files of a failed case are printed first."""
import os
import shutil
import signal
import sys
import tempfile
import unittest

import services
import topology
from kwtest import case_failed, read_text, sanitizer_report_in, wait_for
from services import ConsoleClient, PeerProgram, PublicSide

# Deadlines, never fixed sleeps: every wait ends as soon as its condition holds.
LOGIN = 10        # the library's own login budget
CONNECT = 15      # a path comes up (relay after P2PTryTime=1 plus the allocation)
PING_GAP = 2.0    # the console client pings once a second; a gap above this is a missed beat
SKIP_NOT_ROOT = "needs root: network namespaces, nftables routers and coturn on port 443"
# program: the Debian package that brings it (scripts/setup installs them all)
TOOLS = {"ip": "iproute2", "nft": "nftables", "conntrack": "conntrack",
         "turnserver": "coturn", "turnutils_uclient": "coturn"}


def _stop_on_sigterm(signum, frame):
    # ctest ends a case that runs out of time with a signal; the finally blocks remove the
    # namespaces (a SIGKILL leaves them to the next run's cleanup of dead runs' leftovers).
    raise KeyboardInterrupt("terminated by signal %d" % signum)


signal.signal(signal.SIGTERM, _stop_on_sigterm)


class NetnsCase(unittest.TestCase):
    """One topology per case, removed in tearDown whatever happened."""

    def setUp(self):
        if not topology.is_root():
            raise unittest.SkipTest(SKIP_NOT_ROOT)
        missing = sorted({pkg for tool, pkg in TOOLS.items() if not shutil.which(tool)})
        if missing:
            raise unittest.SkipTest("needs the Debian packages " + ", ".join(missing))
        self.workdir = tempfile.mkdtemp(prefix="kwnetns-")
        self.clients = []
        self.public = None
        self.topo = topology.Topology()

    def tearDown(self):
        try:
            for c in self.clients:
                c.close()
        finally:
            failed = case_failed(self)
            self.topo.close()
            left = topology.run_namespaces(self.topo.prefix)
            sys.stderr.write("topology %s built in %.3f s\n" % (self.topo.prefix,
                                                               self.topo.build_seconds))
            reports = self._sanitizer_reports()
            if failed or reports:
                self._dump()
            shutil.rmtree(self.workdir, ignore_errors=True)
        self.assertEqual(left, [], "namespaces left behind")
        # Under the sanitizer presets the same cases check the real programs' threads and memory.
        self.assertEqual(reports, [], "sanitizer reports")

    def _sanitizer_reports(self):
        return [name for name in sorted(os.listdir(self.workdir))
                if name.endswith((".console", ".peer", ".log"))
                and sanitizer_report_in(read_text(os.path.join(self.workdir, name)))]

    def _dump(self):
        for name in sorted(os.listdir(self.workdir)):
            path = os.path.join(self.workdir, name)
            if os.path.isfile(path) and not name.endswith((".conf", ".secret", ".port", ".pid")):
                text = read_text(path)
                lines = text.splitlines()
                sys.stderr.write("----- %s (last %d of %d lines)\n" % (name, min(80, len(lines)),
                                                                     len(lines)))
                sys.stderr.write("\n".join(lines[-80:]) + "\n")

    # --- building blocks ---------------------------------------------------------------------

    def host(self, where, role):
        """where: None (the public segment itself) or a Router."""
        return self.topo.add_public_host(role) if where is None else where.add_host(role)

    def serve(self, with_turn=True, streams=False, kwserver_stream=None, kwserver_tls=None):
        self.public = PublicSide(self.topo, self.workdir, with_turn=with_turn, streams=streams,
                                 kwserver_stream=kwserver_stream, kwserver_tls=kwserver_tls)

    def console(self, host, user, called):
        c = ConsoleClient(host, self.workdir, user)
        self.clients.append(c)
        c.dial(called)
        return c

    def peer(self, host, user, called, node_cfg=None):
        p = PeerProgram(host, self.workdir, user, called, node_cfg)
        self.clients.append(p)
        return p

    def console_logged_in(self, c, deadline=LOGIN):
        got = c.wait(services.login_ok(), deadline)
        self.assertIsNotNone(got, "%s: no login success within %d s" % (c.user, deadline))
        return got[0]

    def peer_logged_in(self, p, deadline=LOGIN):
        got = p.wait(lambda e: e.kind == "login", deadline)
        self.assertIsNotNone(got, "%s: no login reply within %d s" % (p.user, deadline))
        self.assertEqual(got[1].code, 0, "%s: login failed: %s" % (p.user, got[1]))
        return got[0]

    def path_up(self, p, other, deadline=CONNECT, kind=None, after=None):
        """(time, event) of p's report that a path to other came up, of the given kind (any
        kind when None), reported at or after the given time."""
        got = p.wait(lambda e: e.is_path(other, "1") and (kind is None or e.value("Path") == kind),
                     deadline, after)
        reports = [e for _, e in p.all(lambda e: e.kind == "ext")]
        self.assertIsNotNone(got, "%s: no %s path to %s within %d s; its path reports: %s"
                             % (p.user, kind or "", other, deadline, reports))
        return got

    def console_connected(self, c, other, deadline=CONNECT):
        got = c.wait(services.connect_line(other), deadline)
        self.assertIsNotNone(got, "%s: no connect line for %s within %d s" % (c.user, other,
                                                                            deadline))
        return got[0]

    def console_pings_every_second(self, c, other, count=3, after=0.0):
        """count round-trip lines after the given time, no gap above PING_GAP between them."""
        def lines():
            return [t for t, _ in c.all(services.rtt_line(other)) if t >= after]
        ok = wait_for(lambda: len(lines()) >= count, count * PING_GAP + 3)
        got = lines()
        errors = [line for _, line in c.all(services.ping_error())]
        self.assertTrue(ok, "%s: %d round-trip lines for %s, %d wanted; ping errors: %s"
                        % (c.user, len(got), other, count, errors[-5:]))
        gaps = [b - a for a, b in zip(got, got[1:])]
        self.assertTrue(all(g <= PING_GAP for g in gaps), "%s: gaps between pings %s"
                        % (c.user, ["%.2f" % g for g in gaps]))
        return got

    def peer_pings(self, p, kind, count=3, after=0.0, deadline=5):
        """count successful ping replies on the given kind of path after the given time."""
        def good():
            return [(t, e) for t, e in p.all(lambda e: e.kind == "ping" and e.code == 0)
                    if t >= after and e.value("Path") == kind]
        ok = wait_for(lambda: len(good()) >= count, deadline)
        self.assertTrue(ok, "%s: %d ping replies over a %s path, %d wanted; last replies: %s"
                        % (p.user, len(good()), kind, count,
                           [e for _, e in p.all(lambda e: e.kind == "ping")][-5:]))
        return good()


def address_host(event):
    """The host of an (Addr){ip:port} or (Addr){[ipv6%scope]:port}, without brackets or scope."""
    addr = event.value("Addr") or ""
    return addr.rsplit(":", 1)[0].strip("[]").split("%")[0]
