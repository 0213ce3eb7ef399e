"""ICP (UDP) for the end-to-end tests: a scripted peer cache that answers every query with a
hit, a miss, nothing, or a hit sent from another port than the one queried, recording each
query it got; and a client that asks a proxy's ICP port from a chosen source address.

Packets follow the ICP layout: opcode, version, message length (the whole packet), request
number, options, option data, sender address, then the payload; every field in network byte
order."""
import select
import socket
import struct
import threading
from collections import namedtuple

ICP_OP_INVALID, ICP_OP_QUERY, ICP_OP_HIT, ICP_OP_MISS, ICP_OP_SECHO = 0, 1, 2, 3, 10
HEADER = struct.Struct("!BBHIII4s")
ANSWERS = {"hit": ICP_OP_HIT, "miss": ICP_OP_MISS, "silent": None, "hit-elsewhere": ICP_OP_HIT}

Packet = namedtuple("Packet", "opcode version length number options option_data sender payload")


def build(opcode, number, payload=b"", version=2, sender="0.0.0.0", length=None):
    """A packet; `length` states another message length than the real one."""
    stated = HEADER.size + len(payload) if length is None else length
    return HEADER.pack(opcode, version, stated, number, 0, 0,
                       socket.inet_aton(sender)) + payload


def query(number, url, requester="127.0.0.1", **kw):
    return build(ICP_OP_QUERY, number, socket.inet_aton(requester) + url.encode() + b"\0", **kw)


def parse(data):
    if len(data) < HEADER.size:
        return None
    fields = HEADER.unpack_from(data)
    return Packet(*fields[:6], socket.inet_ntoa(fields[6]), data[HEADER.size:])


def query_url(packet):
    """The URL of a query: after the 4-byte requester address, up to the NUL."""
    return packet.payload[4:].partition(b"\0")[0].decode("latin-1")


def requester(packet):
    return socket.inet_ntoa(packet.payload[:4])


class IcpPeer:
    """Answers every query with `answer` ("hit", "miss", "silent" or "hit-elsewhere": a hit
    sent from a second socket). The reply carries the query's request number and version and
    the queried URL at offset 20."""

    def __init__(self, answer, address="127.0.0.1"):
        self.opcode = ANSWERS[answer]
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 0))
        self.port = self.sock.getsockname()[1]
        self.other = None
        if answer == "hit-elsewhere":
            self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.other.bind((address, 0))
        self._lock = threading.Lock()
        self._queries = []  # (source address, Packet)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def queries(self):
        with self._lock:
            return list(self._queries)

    def _run(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self.sock], [], [], 0.1)
            if not ready:
                continue
            try:
                data, source = self.sock.recvfrom(65536)
            except OSError:
                return
            packet = parse(data)
            if packet is None:
                continue
            with self._lock:
                self._queries.append((source, packet))
            if self.opcode is None or packet.opcode != ICP_OP_QUERY:
                continue
            url = packet.payload[4:].partition(b"\0")[0]
            reply = build(self.opcode, packet.number, url + b"\0", version=packet.version,
                          sender=self.sock.getsockname()[0])
            (self.other or self.sock).sendto(reply, source)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self.sock.close()
        if self.other:
            self.other.close()


class IcpClient:
    """A UDP socket on `source` asking an ICP server."""

    def __init__(self, source="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((source, 0))

    def send(self, port, data, address="127.0.0.1"):
        self.sock.sendto(data, (address, port))

    def receive(self, timeout):
        """The next datagram and its sender, or (None, None) after `timeout` seconds."""
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return None, None
        return self.sock.recvfrom(65536)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
