"""The cache store end to end: object files and journal lines, restarts after SIGTERM, SIGHUP
and kill -9, files damaged or orphaned while the daemon was down, bodies the origin cut short
or announced impossibly long, cleaning of a full store, memory-only caching and a store on a
full file system."""
import hashlib
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import (BINARY, ROOT, cache_element, native_status, read, read_to_close, records,
                      wait_until)

sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
import origin as peers  # noqa: E402

ON_DISK, FINAL_BITS = 0x80, 0x1083  # 0x1 writing, 0x2 invalid, 0x1000 discard
WRITING = 0x1


# ---- the store's layout, computed here independently ----------------------------------------

def hash_key(n, key):
    total = 0
    for byte in key:
        c = byte - 256 if byte > 127 else byte
        total = (total + c * 20 + (c >> 2) + (c >> 4) + 8111) & 0xFFFFFFFF
    return total % n


def object_file(store, key):
    return os.path.join(store, "%.2x" % hash_key(256, key), hashlib.md5(key).hexdigest())


class Line:
    FIELDS = ("flags", "key", "size", "mtime", "atime", "minage", "maxage", "defaultage",
              "lmfactor", "checksum")

    def __init__(self, raw):
        values = raw.split(b"\t")
        assert len(values) == len(self.FIELDS), raw
        for name, value in zip(self.FIELDS, values):
            setattr(self, name, value if name in ("key", "checksum") else int(value))

    @property
    def on_disk(self):
        return self.flags & FINAL_BITS == ON_DISK


def journal_bytes(store):
    try:
        with open(os.path.join(store, "journal"), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def journal(store):
    return [Line(raw) for raw in journal_bytes(store).split(b"\n") if raw]


def final_states(store):
    """The last journal line of every key."""
    return {line.key: line for line in journal(store)}


def store_usage(store):
    """Bytes the store's files take or claim, whichever is more."""
    total = 0
    for folder, _, names in os.walk(store):
        for name in names:
            try:
                st = os.stat(os.path.join(folder, name))
            except FileNotFoundError:
                continue
            total += max(st.st_size, st.st_blocks * 512)
    return total


def object_files(store):
    return sorted(os.path.join(folder, name) for folder, _, names in os.walk(store)
                  for name in names if len(name) == 32)


# ---- a client through the proxy ---------------------------------------------------------

class Reply:
    def __init__(self, data):
        head, sep, rest = data.partition(b"\r\n\r\n")
        self.raw = data
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split(" ")[1]) if sep and " " in lines[0] else 0
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()
        self.complete = bool(sep)
        if "chunked" in self.headers.get("transfer-encoding", "").lower():
            self.body, self.complete = self._dechunk(rest)
        elif "content-length" in self.headers:
            n = int(self.headers["content-length"])
            self.body, self.complete = rest[:n], self.complete and len(rest) >= n
        else:
            self.body = rest

    @staticmethod
    def _dechunk(data):
        body = b""
        while True:
            line, sep, data = data.partition(b"\r\n")
            if not sep:
                return body, False
            n = int(line.split(b";")[0], 16)
            if n == 0:
                return body, True
            if len(data) < n + 2:
                return body + data[:n], False
            body, data = body + data[:n], data[n + 2:]

    @property
    def cache(self):
        return self.headers.get("x-cache", "").split(" ")[0]

    def __repr__(self):
        return "Reply(%d, %s, %d bytes, complete=%s)" % (self.status, self.cache,
                                                         len(self.body), self.complete)


def send_get(port, url):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % url)
    return s


def fetch(daemon, url):
    """One GET of url (bytes) through the proxy on a new connection."""
    with send_get(daemon.port, url) as s:
        try:
            data = read_to_close(s)
        except ConnectionResetError:
            data = b""
    return Reply(data)


def access_record(daemon, before):
    assert wait_until(lambda: len(records(daemon.accesslog)) > before, 10)
    return records(daemon.accesslog)[-1]


def assert_hit(daemon, url, body):
    before = len(records(daemon.accesslog))
    r = fetch(daemon, url)
    assert (r.status, r.cache, r.complete) == (200, "HIT", True), r
    assert r.body == body
    assert native_status(access_record(daemon, before)).startswith("TCP_HIT/"), url


def assert_miss(daemon, origin, path, body):
    """The proxy asks the origin again and passes on its whole body."""
    asked = origin.asked(path)
    r = fetch(daemon, origin.url(path).encode("latin-1"))
    assert (r.status, r.cache, r.complete) == (200, "MISS", True), r
    assert r.body == body
    assert origin.asked(path) == asked + 1


# ---- harness ------------------------------------------------------------------------------

@pytest.fixture
def origin():
    o = peers.Origin()
    yield o
    o.stop()


@pytest.fixture
def store(workdir):
    path = os.path.join(workdir, "store")
    os.mkdir(path)
    return path


def start(daemon, stores=(), refresh=({},), **globals_):
    daemon.write_config(sections={"cache": cache_element(stores=stores, refresh=refresh,
                                                         **globals_)})
    daemon.start()
    return daemon


def restart(daemon, run):
    """Starts the stopped daemon again; the log of the earlier run is kept beside."""
    os.replace(daemon.logfile, "%s.%d" % (daemon.logfile, run))
    daemon.start()


def stop(daemon):
    daemon.signal(signal.SIGTERM)
    assert daemon.wait_exit(timeout=20) == 0


def kill(daemon):
    daemon.signal(signal.SIGKILL)
    daemon.wait_exit(timeout=10)


def url_of(origin, path):
    return origin.url(path).encode("latin-1")


def body_of(size, seed):
    """Distinct, non-repeating content, so a body from the wrong place or offset shows."""
    out = bytearray()
    block = 0
    while len(out) < size:
        out += hashlib.sha256(b"%s:%d" % (seed.encode(), block)).digest()
        block += 1
    return bytes(out[:size])


# ---- 1. an object, its file and its journal line --------------------------------------------

REFRESH = dict(minage=5, maxage=86000, defaultage=3500, lmfactor=25)


@pytest.mark.parametrize("path,checksum", [
    ("/plain.bin", False),
    # Bytes above 0x7f weigh in the file name as negative values.
    ("/\xe9t\xe9/\xff?q=\xa0", True),
], ids=["ascii", "high-bytes-checksum"])
def test_a_stored_object_is_its_file_and_journal_line(daemon, origin, store, path, checksum):
    assert object_file("P", b"http://a:80/") == "P/0e/a3f8e0b603718fa2d5fec9fc224aa546"
    assert hash_key(104729, b"http://a:80/") == 10997
    body = body_of(70000, path)
    answer = origin[path] = peers.whole(body)
    start(daemon, stores=[dict(path=store, checksum=checksum)], refresh=[REFRESH])
    key = url_of(origin, path)
    since = time.time()
    assert_miss(daemon, origin, path, body)
    until = time.time()

    file = object_file(store, key)
    assert wait_until(lambda: os.path.exists(file) and final_states(store).get(key)
                      and final_states(store)[key].on_disk, 10), os.listdir(store)
    with open(file, "rb") as f:
        content = f.read()
    assert content == answer.head + body
    assert object_files(store) == [file]

    # Appended lines each start with a newline.
    text = journal_bytes(store)
    assert text.startswith(b"\n") and not text.endswith(b"\n")
    line = final_states(store)[key]
    assert line.size == len(content)
    assert since - 1 <= line.mtime <= until + 1 and line.atime >= line.mtime
    assert (line.minage, line.maxage, line.defaultage, line.lmfactor) == (5, 86000, 3500, 25)
    expected = hashlib.md5(content).hexdigest()[:31] if checksum else "0"
    assert line.checksum == expected.encode()

    assert_hit(daemon, key, body)
    assert origin.asked(path) == 1


# ---- 2. restarts after a journal rewrite ------------------------------------------------------

def stored_set(origin):
    out = {
        "/small": peers.whole(body_of(1500, "small")),
        "/large": peers.whole(body_of(3 << 20, "large")),
        "/chunked": peers.chunked(body_of(200000, "chunked")),
    }
    for path, answer in out.items():
        origin[path] = answer
    return out


def rewritten_journal(store, count):
    """Lines of a journal rewritten in full (a newline after each), or None."""
    text = journal_bytes(store)
    if not text.endswith(b"\n") or text.startswith(b"\n"):
        return None
    lines = [Line(raw) for raw in text[:-1].split(b"\n")]
    return lines if len(lines) == count else None


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=["TERM", "HUP"])
def test_objects_come_back_after_a_journal_rewrite_without_the_origin(daemon, origin, store, sig):
    answers = stored_set(origin)
    start(daemon, stores=[dict(path=store)])
    for path, answer in answers.items():
        assert_miss(daemon, origin, path, answer.body)
    rewrites = daemon.log().count("writing new journal for %s" % store)

    daemon.signal(sig)
    if sig == signal.SIGTERM:
        assert daemon.wait_exit(timeout=20) == 0
    else:
        assert wait_until(lambda: rewritten_journal(store, len(answers)), 20)
        kill(daemon)  # nothing else gets written: the rewritten journal alone must do
    assert daemon.log().count("writing new journal for %s" % store) == rewrites + 1
    lines = rewritten_journal(store, len(answers))
    assert lines, journal_bytes(store)
    assert {line.key for line in lines} == {url_of(origin, p) for p in answers}
    for line in lines:
        assert line.on_disk, line.flags
        assert line.size == os.path.getsize(object_file(store, line.key))
    assert not os.path.exists(os.path.join(store, "journal.new"))

    origin.stop()
    restart(daemon, 1)
    assert "reading journal: %s/journal" % store in daemon.log()
    for path, answer in answers.items():
        assert_hit(daemon, url_of(origin, path), answer.body)


# ---- 3. kill -9 in the middle of writes -------------------------------------------------------

def test_kill_during_writes_leaves_whole_objects_or_misses(daemon, origin, store):
    done = {"/done-a": body_of(400000, "a"), "/done-b": body_of(9000, "b")}
    in_flight = {
        "/slow-length-a": peers.slow(body_of(2 << 20, "la"), pieces=6, pause=0.05, hold=True),
        "/slow-length-b": peers.slow(body_of(300000, "lb"), pieces=6, pause=0.05, hold=True),
        "/slow-chunked-a": peers.slow(body_of(2 << 20, "ca"), pieces=6, pause=0.05, hold=True,
                                      chunked=True),
        "/slow-chunked-b": peers.slow(body_of(300000, "cb"), pieces=6, pause=0.05, hold=True,
                                      chunked=True),
    }
    for path, body in done.items():
        origin[path] = peers.whole(body)
    for path, answer in in_flight.items():
        origin[path] = answer
    start(daemon, stores=[dict(path=store)])
    for path, body in done.items():
        assert_miss(daemon, origin, path, body)

    sockets = [send_get(daemon.port, url_of(origin, p)) for p in in_flight]
    try:
        for path, answer in in_flight.items():
            assert answer.holding.wait(20), path
            key = url_of(origin, path)
            assert wait_until(lambda: any(l.key == key and l.flags & WRITING
                                          for l in journal(store)), 10), path
        time.sleep(0.3)  # the last bytes sent reach the files
        kill(daemon)
    finally:
        for s in sockets:
            s.close()

    states = final_states(store)
    for path in done:
        assert states[url_of(origin, path)].on_disk, path
    for path in in_flight:
        assert not states[url_of(origin, path)].on_disk, path  # the kill landed mid-write

    for path, answer in in_flight.items():
        origin[path] = peers.whole(answer.body)
    restart(daemon, 1)
    for path, body in done.items():
        assert_hit(daemon, url_of(origin, path), body)
    for path, answer in in_flight.items():
        assert_miss(daemon, origin, path, answer.body)
    for path, body in done.items():
        assert origin.asked(path) == 1


# ---- 4. files damaged while the daemon was down ----------------------------------------------

def cut_short(data):
    return data[:-1000]


def flip_body_byte(data):
    i = len(data) - 30000
    return data[:i] + bytes([data[i] ^ 0x01]) + data[i + 1:]


def flip_last_byte(data):
    return data[:-1] + bytes([data[-1] ^ 0x80])


def grown(data):
    return data + b"\0" * 10


def emptied(data):
    return b""


@pytest.mark.parametrize("damage", [cut_short, flip_body_byte, flip_last_byte, grown, emptied])
def test_a_file_damaged_while_down_is_never_served(daemon, origin, store, damage):
    body = body_of(60000, "damaged")
    origin["/obj"] = peers.whole(body)
    start(daemon, stores=[dict(path=store, checksum=True)])
    assert_miss(daemon, origin, "/obj", body)
    stop(daemon)

    file = object_file(store, url_of(origin, "/obj"))
    with open(file, "rb") as f:
        data = f.read()
    with open(file, "wb") as f:
        f.write(damage(data))

    restart(daemon, 1)
    assert_miss(daemon, origin, "/obj", body)
    assert_hit(daemon, url_of(origin, "/obj"), body)


# ---- 5. a lost journal ---------------------------------------------------------------------

def test_a_lost_journal_drops_every_object_and_its_file(daemon, origin, store):
    bodies = {"/o%d" % i: body_of(20000 + i, "lost%d" % i) for i in range(6)}
    for path, body in bodies.items():
        origin[path] = peers.whole(body)
    start(daemon, stores=[dict(path=store)])
    for path, body in bodies.items():
        assert_miss(daemon, origin, path, body)
    stop(daemon)
    files = object_files(store)
    assert len(files) == len(bodies)
    os.remove(os.path.join(store, "journal"))
    assert not os.path.exists(os.path.join(store, "journal.new"))
    other = os.path.join(store, "notes.txt")
    with open(other, "w") as f:
        f.write("not an object\n")

    restart(daemon, 1)
    assert "store: %s journal missing, all cached objects have been lost" % store in daemon.log()
    assert wait_until(lambda: not any(os.path.exists(f) for f in files), 20), object_files(store)
    assert os.path.exists(other)
    for path, body in bodies.items():
        assert_miss(daemon, origin, path, body)
    assert_hit(daemon, url_of(origin, "/o0"), bodies["/o0"])


# ---- 6. bodies the origin cut short --------------------------------------------------------

SHORT_ANSWERS = {
    "length": lambda body: peers.cut(body[:len(body) // 3], announced=len(body)),
    "chunked": lambda body: peers.chunked(body[:len(body) // 3], finish=False),
}


@pytest.mark.parametrize("on_disk", [True, False], ids=["store", "memory"])
@pytest.mark.parametrize("framing", sorted(SHORT_ANSWERS))
def test_a_body_cut_short_by_the_origin_is_not_kept(daemon, origin, store, framing, on_disk):
    body = body_of(500000, "cut")
    origin["/cut"] = SHORT_ANSWERS[framing](body)
    start(daemon, stores=[dict(path=store)] if on_disk else [])
    key = url_of(origin, "/cut")
    r = fetch(daemon, key)
    assert not r.complete and body.startswith(r.body), r
    if on_disk:
        assert wait_until(lambda: not os.path.exists(object_file(store, key)), 10)
        assert not final_states(store)[key].on_disk

    origin["/cut"] = peers.whole(body)
    assert_miss(daemon, origin, "/cut", body)
    assert_hit(daemon, key, body)
    assert daemon.alive()


# ---- 7. an impossible Content-Length -----------------------------------------------------------

@pytest.mark.parametrize("maxsize", ["8M", "0"])
def test_a_huge_announced_length_neither_kills_nor_fills(daemon, origin, store, maxsize):
    size = 4 << 20
    sent = body_of(6 << 20, "huge")
    origin["/huge"] = peers.Answer(sent, length=10 ** 14, pieces=12, pause=0.05)
    start(daemon, stores=[dict(path=store, size="4M")], maxsize=maxsize)
    key = url_of(origin, "/huge")

    result = {}
    client = threading.Thread(target=lambda: result.update(reply=fetch(daemon, key)))
    client.start()
    peak = 0
    deadline = time.monotonic() + 60
    while client.is_alive() and time.monotonic() < deadline:
        peak = max(peak, store_usage(store))
        time.sleep(0.01)
    client.join(timeout=30)
    assert not client.is_alive()
    r = result["reply"]
    assert not r.complete and sent.startswith(r.body), r

    assert daemon.alive()
    assert peak <= size, "the store took %d bytes of its %d" % (peak, size)
    assert wait_until(lambda: not os.path.exists(object_file(store, key)), 10)
    state = final_states(store).get(key)
    assert state is None or not state.on_disk
    small = body_of(5000, "after")
    origin["/after"] = peers.whole(small)
    assert_miss(daemon, origin, "/after", small)
    assert_hit(daemon, url_of(origin, "/after"), small)


# ---- 8. cleaning a full store ------------------------------------------------------------------

def test_cleaning_removes_the_least_recently_used_first(daemon, origin, store):
    # Cleaning frees at least 10 MB, so the store is larger than that; seven objects of 4 MB
    # overfill it and cleaning must take three away to get below the target.
    names = "ABCDEFG"
    bodies = {n: body_of(4000000, n) for n in names}
    for n, body in bodies.items():
        origin["/" + n] = peers.whole(body)
    start(daemon, stores=[dict(path=store, size="24M", freeextra="1M")], cleaninterval=1,
          memorysize="64M")

    def access(name, hit):
        # Access times count in whole seconds: one object per second keeps the order strict.
        time.sleep(1.1)
        if hit:
            assert_hit(daemon, url_of(origin, "/" + name), bodies[name])
        else:
            assert_miss(daemon, origin, "/" + name, bodies[name])

    for n in "ABCDE":
        access(n, hit=False)
    access("A", hit=True)
    access("B", hit=True)
    access("F", hit=False)
    access("G", hit=False)  # past the store's size now
    access("B", hit=True)   # this lookup cleans

    gone = [object_file(store, url_of(origin, "/" + n)) for n in "CDE"]
    kept = [object_file(store, url_of(origin, "/" + n)) for n in "ABFG"]
    assert wait_until(lambda: not any(os.path.exists(f) for f in gone), 20), \
        [n for n, f in zip("CDE", gone) if os.path.exists(f)]
    assert all(os.path.exists(f) for f in kept)
    for n in "AFG":
        assert_hit(daemon, url_of(origin, "/" + n), bodies[n])
    for n in "CDE":
        assert_miss(daemon, origin, "/" + n, bodies[n])


# ---- 9. memory only ----------------------------------------------------------------------------

def mapped_or_open_files(pid):
    """Regular files the process has open or mapped, apart from programs and libraries."""
    out = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except FileNotFoundError:
            continue
        if target.startswith("/") and os.path.isfile(target.removesuffix(" (deleted)")):
            out.add(target)
    for line in read("/proc/%d/maps" % pid).splitlines():
        parts = line.split(None, 5)
        if len(parts) == 6 and parts[5].startswith("/"):
            out.add(parts[5])
    # Shared anonymous memory shows as /dev/zero, /memfd: or /SYSV names: not files.
    system = ("/usr/", "/lib", "/etc/", "/dev/", "/memfd:", "/SYSV",
              os.path.dirname(os.path.realpath(BINARY)))
    return {f for f in out if not f.startswith(system)}


def test_without_a_store_objects_are_served_from_memory_only(daemon, origin, workdir):
    bodies = {"/m1": body_of(300000, "m1"), "/m2": body_of(2 << 20, "m2")}
    for path, body in bodies.items():
        origin[path] = peers.whole(body)
    start(daemon)
    logs = {daemon.logfile, daemon.accesslog, daemon.extlog, daemon.stdout, daemon.stderr,
            daemon.configfile, os.path.join(workdir, "performance.log")}
    for path, body in bodies.items():
        assert_miss(daemon, origin, path, body)
        assert_hit(daemon, url_of(origin, path), body)
    assert {os.path.join(workdir, f) for f in os.listdir(workdir)} <= logs
    assert mapped_or_open_files(daemon.pid) <= logs

    stop(daemon)
    restart(daemon, 1)
    for path, body in bodies.items():
        assert_miss(daemon, origin, path, body)


# ---- 10. a store on a full file system ---------------------------------------------------------

@pytest.fixture
def small_fs(store):
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", store],
                       capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: %s" % r.stderr.strip())
    try:
        yield store
    finally:
        subprocess.run(["umount", "-l", store], capture_output=True, timeout=30)


@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_objects_larger_than_the_free_space_are_passed_on_not_stored(small_fs, daemon, origin,
                                                                    framing):
    # small_fs comes first so that it is unmounted after the daemon has stopped.
    big = body_of(3 << 20, "big")
    origin["/big"] = peers.whole(big) if framing == "length" else peers.chunked(big, pieces=16)
    start(daemon, stores=[dict(path=small_fs, size="100M")])
    for _ in range(2):
        assert_miss(daemon, origin, "/big", big)
    assert wait_until(lambda: not os.path.exists(object_file(small_fs, url_of(origin, "/big"))),
                      10)

    small = body_of(10000, "small")
    origin["/small"] = peers.whole(small)
    assert_miss(daemon, origin, "/small", small)
    assert_hit(daemon, url_of(origin, "/small"), small)
    assert os.path.exists(object_file(small_fs, url_of(origin, "/small")))
    assert daemon.alive()
