"""miniupnpd (Debian's miniupnpd-nftables) on a router of the NAT tests, from a config file that
the test writes: the router's LAN and WAN interfaces, NAT-PMP/PCP and UPnP IGD as a case asks, and
one allow rule for the router's LAN. It runs in the foreground (-d) with a pid file and is
stopped by its pid with the topology's other processes."""
import os
import re
import subprocess
import uuid

import topology
from kwtest import read_text, wait_for

MINIUPNPD = os.environ.get("MINIUPNPD", "/usr/sbin/miniupnpd")
START = 10


class Miniupnpd:
    def __init__(self, router, workdir, pcp_pmp=True, upnp=True):
        self.router = router
        name = os.path.basename(router.ns)
        self.conf = os.path.join(workdir, name + ".miniupnpd.conf")
        self.log_path = os.path.join(workdir, name + ".miniupnpd.log")
        pid_file = os.path.join(workdir, name + ".miniupnpd.pid")
        with open(self.conf, "w") as f:
            f.write("\n".join([
                "ext_ifname=wan",
                "listening_ip=lan",
                "port=0",
                "enable_natpmp=%s" % ("yes" if pcp_pmp else "no"),
                "enable_upnp=%s" % ("yes" if upnp else "no"),
                "secure_mode=yes",
                "system_uptime=yes",
                "uuid=%s" % uuid.uuid4(),
                "allow 1024-65535 %s.0/24 1024-65535" % router.lan_prefix,
                "deny 0-65535 0.0.0.0/0 0-65535",
                "",
            ]))
        host = topology.Host(router.topo, router.ns, router.lan_prefix + ".1")
        with open(self.log_path, "wb") as log:
            self.proc = host.popen([MINIUPNPD, "-f", self.conf, "-d", "-P", pid_file],
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        # Ready once it listens for NAT-PMP/PCP (UDP 5351) or SSDP (UDP 1900) on the LAN.
        port = ":5351 " if pcp_pmp else ":1900 "
        if not wait_for(lambda: port in self._udp_listeners() or self.proc.poll() is not None,
                        START) or self.proc.poll() is not None:
            raise RuntimeError("miniupnpd did not start: " + self.log())

    def _udp_listeners(self):
        return topology.run("ip", "netns", "exec", self.router.ns, "ss", "-lunH", check=False)

    def redirects(self):
        """The (external port, internal ip, internal port) that its DNAT chain holds."""
        out = topology.run("ip", "netns", "exec", self.router.ns, "nft", "list", "chain", "inet",
                           "filter", "prerouting_miniupnpd", check=False)
        return {(int(m.group(1)), m.group(2), int(m.group(3)))
                for m in re.finditer(r"th dport (\d+) dnat ip to ([\d.]+):(\d+)", out)}

    def log(self):
        return read_text(self.log_path)
