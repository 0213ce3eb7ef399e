"""A scripted DNS server for the end-to-end tests: the answers no real server gives on demand
(late ones, oversized ones, wrong record counts, name pointers that loop, truncation over UDP,
a TCP connection that closes unanswered).

It listens over UDP and TCP on one address and port. The first label of the question's name
chooses the answer (see ANSWERS); every query is recorded as (transport, name, type). The
server runs in threads of the test process; stop() ends them all, late answers included."""
import socket
import struct
import threading

TYPE_A, TYPE_MX = 1, 15
CLASS_IN = 1
FLAGS = 0x8180        # a response, recursion desired and available, no error
FLAG_TC = 0x0200
QNAME = 12            # the question's name follows the head
MAX_QUERY = 4096


class Query:
    def __init__(self, data):
        self.id, self.flags, self.qdcount = struct.unpack(">HHH", data[:6])
        labels, at = [], QNAME
        while data[at]:
            n = data[at]
            labels.append(data[at + 1:at + 1 + n].decode("ascii", "replace").lower())
            at += 1 + n
        self.name = ".".join(labels)
        self.first = labels[0] if labels else ""
        self.type, = struct.unpack(">H", data[at + 1:at + 3])
        self.question = data[QNAME:at + 5]  # name, type and class as the client sent them


def encode_name(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode("ascii")
    return out + b"\0"


def record(rtype, data, owner=b"\xc0\x0c"):
    """A record owned by the question's name (a pointer to it) with `data` as its data."""
    return owner + struct.pack(">HHIH", rtype, CLASS_IN, 60, len(data)) + data


def mx(preference, exchange):
    return record(TYPE_MX, struct.pack(">H", preference) + encode_name(exchange))


def message(query, records=(), ancount=None, flags=FLAGS, tail=b""):
    """A response to `query`: its id and question, then `records`; `ancount` (the number of
    records by default) is what the head claims."""
    count = len(records) if ancount is None else ancount
    head = struct.pack(">HHHHHH", query.id, flags, 1, count, 0, 0)
    return head + query.question + b"".join(records) + tail


def good(query):
    if query.type == TYPE_A:
        return message(query, [record(TYPE_A, socket.inet_aton("127.0.0.2"))])
    return message(query, [mx(80, "porn"), mx(5, "chat")])


def looping(query):
    # The exchange is a pointer to itself: head 12 + question + owner 2 + fixed part 10 +
    # preference 2.
    at = QNAME + len(query.question) + 2 + 10 + 2
    data = struct.pack(">HH", 9, 0xc000 | at)
    return message(query, [record(TYPE_MX, data)])


def counts(query):
    return message(query, [mx(80, "porn")], ancount=40)


def oversized(query):
    # 400 records: far more than a resolver keeps of one answer.
    return message(query, [mx(80, "porn")] * 400)


def truncated_udp(query):
    return message(query, flags=FLAGS | FLAG_TC)


# Per first label: (the UDP answer, the TCP answer); None: no answer (the connection closes).
ANSWERS = {
    "good": (good, good),
    "slow": (good, good),  # after the server's delay
    "loop": (looping, looping),
    "counts": (counts, counts),
    "oversized": (oversized, oversized),
    "oversizedtcp": (truncated_udp, oversized),
    "truncated": (truncated_udp, good),
    "tcpbad": (truncated_udp, None),
}


class DnsStub:
    def __init__(self, address, port, delay=3.0):
        self.address, self.port, self.delay = address, port, delay
        self.queries = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.udp.bind((address, port))
            self.tcp.bind((address, port))
            self.tcp.listen(16)
        except OSError:
            self.udp.close()
            self.tcp.close()
            raise
        self.udp.settimeout(0.2)
        self.tcp.settimeout(0.2)
        self.threads = [threading.Thread(target=self._serve_udp, daemon=True),
                        threading.Thread(target=self._serve_tcp, daemon=True)]
        for t in self.threads:
            t.start()

    def asked(self, transport=None, name=None):
        with self.lock:
            return [q for q in self.queries
                    if (transport is None or q[0] == transport) and (name is None or q[1] == name)]

    def _answer(self, data, transport):
        try:
            query = Query(data)
        except (IndexError, struct.error, UnicodeError):
            return None
        with self.lock:
            self.queries.append((transport, query.name, query.type))
        udp, tcp = ANSWERS.get(query.first, (good, good))
        if query.first == "slow" and self.stopping.wait(self.delay):
            return None
        build = udp if transport == "udp" else tcp
        return build(query) if build else None

    def _serve_udp(self):
        while not self.stopping.is_set():
            try:
                data, peer = self.udp.recvfrom(MAX_QUERY)
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._reply_udp, args=(data, peer), daemon=True).start()

    def _reply_udp(self, data, peer):
        reply = self._answer(data, "udp")
        if reply is not None and not self.stopping.is_set():
            try:
                self.udp.sendto(reply, peer)
            except OSError:
                pass

    def _serve_tcp(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.tcp.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._reply_tcp, args=(conn,), daemon=True).start()

    def _reply_tcp(self, conn):
        with conn:
            conn.settimeout(5)
            try:
                data = b""
                while len(data) < 2 or len(data) < 2 + struct.unpack(">H", data[:2])[0]:
                    chunk = conn.recv(MAX_QUERY)
                    if not chunk:
                        return
                    data += chunk
                reply = self._answer(data[2:], "tcp")
                if reply is not None and not self.stopping.is_set():
                    conn.sendall(struct.pack(">H", len(reply)) + reply)
            except OSError:
                pass

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(timeout=5)
        self.udp.close()
        self.tcp.close()
