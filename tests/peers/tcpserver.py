"""What the scripted peers share: a listener on a free loopback port, one thread per
connection, the reading of HTTP heads on it, and a stop that ends every connection and thread
it started."""
import socket
import threading


def read_head(c, buffered, limit):
    """The next HTTP head on connection `c`, `buffered` holding what was read past the last
    one: (its lines, the bytes after it), or None when the peer closed or the head grew past
    `limit` bytes."""
    while b"\r\n\r\n" not in buffered:
        if len(buffered) > limit:
            return None
        data = c.recv(65536)
        if not data:
            return None
        buffered += data
    head, _, rest = buffered.partition(b"\r\n\r\n")
    return head.decode("latin-1").split("\r\n"), rest


class TcpServer:
    """Subclasses set their own fields first, then call `listen()`, and define either
    `_request(sock, lines, rest, number)` for each HTTP head on a connection (numbered from
    1), or `_serve(sock, number)` for a connection of another protocol, calling
    `_forget(sock)` when it ends."""

    JOIN_SECONDS = 10
    HEAD_LIMIT = 65536  # bytes of one head
    IDLE_SECONDS = 30   # a connection silent this long is closed

    def _serve(self, c, number):
        """Reads heads until the peer closes or `_request` returns None; `_request` gets the
        head's lines and the bytes read past it, and returns those it has not consumed (a
        body it read takes its bytes)."""
        c.settimeout(self.IDLE_SECONDS)
        buffered = b""
        try:
            while not self.stopping.is_set():
                got = read_head(c, buffered, self.HEAD_LIMIT)
                if got is None:
                    return
                buffered = self._request(c, got[0], got[1], number)
                if buffered is None:
                    return
        except (OSError, ValueError):
            return
        finally:
            self._forget(c)
            c.close()

    def listen(self):
        self.connections = 0
        self.stopping = threading.Event()
        self._lock = getattr(self, "_lock", None) or threading.Lock()
        self._socks = set()
        self._threads = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self._accepter = threading.Thread(target=self._accept, daemon=True)
        self._accepter.start()

    def stop(self):
        if self.stopping.is_set():
            return
        self.stopping.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        with self._lock:
            socks = list(self._socks)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._accepter.join(timeout=5)
        with self._lock:
            threads = list(self._threads)
        for t in threads:
            t.join(timeout=self.JOIN_SECONDS)

    def _forget(self, sock):
        with self._lock:
            self._socks.discard(sock)

    def _accept(self):
        while not self.stopping.is_set():
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self._lock:
                if self.stopping.is_set():
                    c.close()
                    return
                self.connections += 1
                self._socks.add(c)
                t = threading.Thread(target=self._serve, args=(c, self.connections), daemon=True)
                self._threads = [x for x in self._threads if x.is_alive()] + [t]
            t.start()
