"""A stand-in for the single sign-on authentication service the proxy relays NTLM messages to.

It speaks the service's side of the exchange: each request is "GET http://<host>/authenticate"
carrying the client's X-Forwarded-For and Proxy-Authorization; the answer is 407 with the next
challenge in Proxy-Authenticate, or 200 with the user name in Proxy-Authenticate (and, when
configured, a Location). The messages are not real NTLM: a negotiate message (type 1) is
answered with CHALLENGE, an authenticate message (type 3) names its user in the bytes after its
12-byte head, and anything else is refused with 403. Every request is recorded with the number
of the connection it came on.

In a test it runs in the test's threads (`SsoService(port=...)`); run as a program it serves
until killed and appends each record to a file as a JSON line."""
import argparse
import base64
import json
import socket
import threading

from tcpserver import TcpServer

NTLM_HEAD = b"NTLMSSP\0"


def ntlm_message(kind, payload=b"\x07\x82\x08\xa2"):
    """The Base64 text of a message of type `kind` with `payload` after its 12-byte head."""
    return base64.b64encode(NTLM_HEAD + bytes([kind, 0, 0, 0]) + payload).decode()


def ntlm_type(token):
    """The type of the NTLM message in a Proxy-Authorization value, and its payload; (None, b"")
    for anything else."""
    scheme, _, text = token.partition(" ")
    if scheme.lower() not in ("ntlm", "negotiate"):
        return None, b""
    try:
        raw = base64.b64decode(text.strip(), validate=True)
    except ValueError:
        return None, b""
    if len(raw) < 12 or not raw.startswith(NTLM_HEAD):
        return None, b""
    return raw[8], raw[12:]


# The challenge (type 2) every negotiate message gets.
CHALLENGE = "NTLM " + ntlm_message(2, b"\x05\x82\x89\xa2" + b"\x11\x22\x33\x44\x55\x66\x77\x88")


class Record:
    def __init__(self, connection, line, headers):
        self.connection = connection  # numbered from 1 in order of arrival
        self.line = line
        self.headers = headers  # lower-case name -> value
        self.authorization = headers.get("proxy-authorization", "")
        self.forwarded_for = headers.get("x-forwarded-for")
        self.kind = ntlm_type(self.authorization)[0]

    def as_dict(self):
        return {"connection": self.connection, "line": self.line, "headers": self.headers}


class SsoService(TcpServer):
    """`port`: where it listens on 127.0.0.1 (the proxy knows only 8080). `user_answer(name)`
    gives the (Proxy-Authenticate, Location) of the 200 for a type 3 naming `name`: the name
    itself by default; None for the header leaves the line out. `challenge` replaces CHALLENGE."""

    def __init__(self, port=8080, user_answer=None, challenge=CHALLENGE, record_file=None):
        self.user_answer = user_answer or (lambda name: (name, None))
        self.challenge = challenge
        self.record_file = record_file
        self._lock = threading.Lock()
        self._records = []
        self._port_wanted = port
        self.listen()

    def listen(self):
        # TcpServer's listener takes any free port; the proxy only ever asks this one.
        self.connections = 0
        self.stopping = threading.Event()
        self._socks = set()
        self._threads = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", self._port_wanted))
        self.sock.listen(64)
        self.port = self._port_wanted
        self._accepter = threading.Thread(target=self._accept, daemon=True)
        self._accepter.start()

    def records(self):
        with self._lock:
            return list(self._records)

    def _answer(self, record):
        kind, payload = ntlm_type(record.authorization)
        if kind == 1:
            return "407 Proxy Authentication Required", [("Proxy-Authenticate", self.challenge)]
        if kind == 3 and payload:
            user, location = self.user_answer(payload.decode("latin-1"))
            lines = [] if user is None else [("Proxy-Authenticate", user)]
            if location is not None:
                lines.append(("Location", location))
            return "200 OK", lines
        return "403 Forbidden", []

    def _request(self, c, lines, buffered, number):
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        record = Record(number, lines[0], headers)
        with self._lock:
            self._records.append(record)
            if self.record_file:
                with open(self.record_file, "a") as f:
                    f.write(json.dumps(record.as_dict()) + "\n")
        status, extra = self._answer(record)
        text = "HTTP/1.1 %s\r\n%sContent-Length: 0\r\n\r\n" % (
            status, "".join("%s: %s\r\n" % h for h in extra))
        c.sendall(text.encode("latin-1"))
        return buffered


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--record", help="file the records are appended to (JSON lines)")
    args = parser.parse_args()
    service = SsoService(port=args.port, record_file=args.record)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        service.stop()


if __name__ == "__main__":
    main()
