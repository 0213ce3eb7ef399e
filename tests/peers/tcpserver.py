"""What the scripted peers share: a listener on a free loopback port, one thread per
connection, and a stop that ends every connection and thread it started."""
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
    """Subclasses set their own fields first, then call `listen()`, and define
    `_serve(sock, number)` for one connection (numbered from 1), calling `_forget(sock)` when
    it ends."""

    JOIN_SECONDS = 10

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
