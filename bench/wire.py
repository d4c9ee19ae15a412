"""What the benchmark reads off the wire without outside tools (root only): UDP datagrams between
two ports on loopback with the kernel's packet stamps, and ICMP echo round trips.

Both take their stamps where tcpdump and iputils ping take theirs: a packet socket's stamp is the
one the kernel puts on the datagram at the loopback device (the copy that arrives, as libpcap keeps
on lo), and an echo reply is stamped on arrival (SO_TIMESTAMPNS), its request just before the send.

    python3 bench/wire.py icmp TARGET COUNT    one echo round trip a line, in microseconds
"""
import ctypes
import os
import select
import socket
import struct
import sys
import threading
import time

SO_TIMESTAMPNS = 35
SO_ATTACH_FILTER = 26
ETH_P_IP = 0x0800
PACKET_OUTGOING = 4


def _stamp(ancdata):
    for level, kind, data in ancdata:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            sec, nsec = struct.unpack("qq", data[:16])
            return sec * 1_000_000_000 + nsec
    return None


def _udp_port_filter(a, b):
    """Classic BPF on an Ethernet-framed IPv4 packet: UDP, not a fragment, ports {a, b} either way."""
    insns = [
        (0x30, 0, 0, 23),          # 0: ldb [23]          IP protocol
        (0x15, 0, 11, 17),         # 1: jeq UDP, else drop
        (0x28, 0, 0, 20),          # 2: ldh [20]          fragment offset
        (0x45, 9, 0, 0x1FFF),      # 3: jset offset: drop
        (0xB1, 0, 0, 14),          # 4: ldx 4 * ([14] & 0xf)
        (0x48, 0, 0, 14),          # 5: ldh [x + 14]      source port
        (0x15, 1, 0, a),           # 6: jeq a -> 8
        (0x15, 2, 5, b),           # 7: jeq b -> 10, else drop
        (0x48, 0, 0, 16),          # 8: ldh [x + 16]      destination port
        (0x15, 2, 3, b),           # 9: jeq b -> accept, else drop
        (0x48, 0, 0, 16),          # 10: ldh [x + 16]
        (0x15, 0, 1, a),           # 11: jeq a -> accept, else drop
        (0x06, 0, 0, 0x40000),     # 12: accept
        (0x06, 0, 0, 0),           # 13: drop
    ]
    code = b"".join(struct.pack("HBBI", *i) for i in insns)
    buf = ctypes.create_string_buffer(code)
    return buf, struct.pack("HL", len(insns), ctypes.addressof(buf))


class LoopbackCapture:
    """UDP datagrams between ports a and b on lo, as (stamp in ns, source port, destination port,
    UDP payload length), from the moment the constructor returns until stop()."""

    def __init__(self, a, b):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_IP))
        self._filter, prog = _udp_port_filter(a, b)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER, prog)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind(("lo", ETH_P_IP))
        self.ports = {a, b}
        self.packets = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _take(self):
        data, anc, _, addr = self.sock.recvmsg(2048, socket.CMSG_SPACE(16), socket.MSG_DONTWAIT)
        if addr[2] == PACKET_OUTGOING or len(data) < 14 + 20 + 8:
            return
        ihl = (data[14] & 0x0F) * 4
        if data[23] != socket.IPPROTO_UDP:
            return
        sport, dport, ulen = struct.unpack("!HHH", data[14 + ihl:14 + ihl + 6])
        stamp = _stamp(anc)
        if {sport, dport} == self.ports and stamp is not None:
            self.packets.append((stamp, sport, dport, ulen - 8))

    def _read(self):
        while True:
            ready, _, _ = select.select([self.sock], [], [], 0.1)
            if ready:
                try:
                    self._take()
                except BlockingIOError:
                    pass
            elif self._stop.is_set():
                return

    def stop(self):
        """Reads what the socket still holds, then closes it."""
        self._stop.set()
        self._thread.join(timeout=10)
        self.sock.close()
        return self.packets


def icmp_round_trips(target, count, timeout=1.0):
    """Echo requests one after another (the next once the reply is in, as ping -i 0 as root)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    sock.connect((target, 0))  # no address to convert between the request's stamp and its send
    ident = os.getpid() & 0xFFFF
    payload = bytes(range(56))
    times = []
    for seq in range(count):
        header = struct.pack("!BBHHH", 8, 0, 0, ident, seq & 0xFFFF)
        total = sum(struct.unpack(f"!{(len(header) + len(payload)) // 2}H", header + payload))
        total = (total >> 16) + (total & 0xFFFF)
        checksum = ~(total + (total >> 16)) & 0xFFFF
        packet = struct.pack("!BBHHH", 8, 0, checksum, ident, seq & 0xFFFF) + payload
        sent = time.time_ns()
        sock.send(packet)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([sock], [], [], left)[0]:
                break  # lost: no sample, as ping counts it
            data, anc, _, _ = sock.recvmsg(2048, socket.CMSG_SPACE(16))
            ihl = (data[0] & 0x0F) * 4
            kind, _, _, rid, rseq = struct.unpack("!BBHHH", data[ihl:ihl + 8])
            if kind == 0 and rid == ident and rseq == seq & 0xFFFF:
                stamp = _stamp(anc)
                times.append(((stamp if stamp is not None else time.time_ns()) - sent) / 1000)
                break
    sock.close()
    return times


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] != "icmp":
        sys.exit(__doc__)
    for t in icmp_round_trips(sys.argv[2], int(sys.argv[3])):
        print(f"{t:.1f}")
