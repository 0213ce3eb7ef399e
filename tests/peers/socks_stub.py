"""A scripted SOCKS server for the end-to-end tests: the refusals and silences a real SOCKS
server cannot be made to give on demand. It never relays; it records every byte each
connection sent it and answers as its script says:

- "socks4": reads one SOCKS4 request and answers it with reply code `code` (91 refused,
  92 and 93 identity failures);
- "socks5-method": answers the greeting by choosing method `code` (0xff: none acceptable);
- "socks5-reply": accepts the greeting without authentication and answers the CONNECT with
  reply code `code` (e.g. 5, connection refused);
- "silent": reads and never answers.

After its answer the stub reads until the client closes, so that anything sent later is
recorded too. The server runs in threads of the test process; stop() ends them all."""
import socket
import threading

from tcpserver import TcpServer

MODES = ("socks4", "socks5-method", "socks5-reply", "silent")
READ_LIMIT = 1 << 16  # bytes recorded per connection
WAIT_SECONDS = 30


class Closed(Exception):
    pass


class SocksStub(TcpServer):
    def __init__(self, mode, code=0):
        assert mode in MODES, mode
        self.mode = mode
        self.code = code
        self._lock = threading.Lock()
        self._received = {}  # connection number -> bytearray
        self.listen()

    def received(self):
        """The bytes of every connection so far, in the order the connections came."""
        with self._lock:
            return [bytes(self._received[n]) for n in sorted(self._received)]

    def _serve(self, c, number):
        c.settimeout(WAIT_SECONDS)
        with self._lock:
            record = self._received.setdefault(number, bytearray())
        reader = _Reader(c, record, self._lock)
        try:
            if self.mode == "socks4":
                self._socks4(c, reader)
            elif self.mode in ("socks5-method", "socks5-reply"):
                self._socks5(c, reader)
            reader.drain()
        except (OSError, Closed):
            pass
        finally:
            self._forget(c)
            c.close()

    def _socks4(self, c, reader):
        reader.exactly(8)
        reader.until_nul()  # the user id
        c.sendall(bytes([0, self.code, 0, 0, 0, 0, 0, 0]))

    def _socks5(self, c, reader):
        version, methods = reader.exactly(2)
        reader.exactly(methods)
        if self.mode == "socks5-method":
            c.sendall(bytes([version, self.code]))
            return
        c.sendall(bytes([5, 0]))
        _, _, _, kind = reader.exactly(4)
        if kind == 3:
            reader.exactly(reader.exactly(1)[0])
        else:
            reader.exactly(16 if kind == 4 else 4)
        reader.exactly(2)
        c.sendall(bytes([5, self.code, 0, 1, 0, 0, 0, 0, 0, 0]))


class _Reader:
    """Reads from one connection and records every byte as it comes."""

    def __init__(self, sock, record, lock):
        self.sock, self.record, self.lock = sock, record, lock
        self.buf = b""

    def _more(self):
        data = self.sock.recv(4096)
        if not data:
            raise Closed()
        with self.lock:
            if len(self.record) < READ_LIMIT:
                self.record += data[:READ_LIMIT - len(self.record)]
        self.buf += data

    def exactly(self, n):
        while len(self.buf) < n:
            self._more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def until_nul(self):
        while b"\0" not in self.buf:
            if len(self.buf) > READ_LIMIT:
                raise Closed()
            self._more()
        out, _, self.buf = self.buf.partition(b"\0")
        return out

    def drain(self):
        try:
            while True:
                self._more()
        except (Closed, socket.timeout):
            return
