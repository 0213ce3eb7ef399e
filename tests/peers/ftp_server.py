"""FTP stand-in for answers vsftpd never gives, on pyftpdlib.

Serves --root to "anonymous" (any password) and to "alice" with password "secret". By user
name: "nopass" is logged in by USER alone (230), "denied" gets 530 to USER. By option:
  --dos                  LIST answers in the DOS format
  --abort-half           RETR sends about half of the file, then 426
  --pasv-address ADDR    the 227 reply names ADDR; a trap listening on ADDR at the same port
                         appends every connection it gets to --trap FILE
  --intruder ADDR        on PORT, first connects to the client's data port from ADDR and
                         sends "INTRUDER" before the server's own data connection
Every command received is appended to --log FILE (passwords written as "*")."""
import argparse
import os
import socket
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

OPTIONS = None


def note(path, text):
    if path:
        with open(path, "a") as f:
            f.write(text + "\n")


class HalfFile:
    """A file whose reads fail once about half of it was delivered."""

    def __init__(self, f):
        self.f = f
        self.name = f.name
        self.closed = False
        self.left = max(1, os.fstat(f.fileno()).st_size // 2)

    def read(self, n=-1):
        if self.left <= 0:
            raise OSError("transfer aborted by the stand-in")
        data = self.f.read(min(n if n > 0 else self.left, self.left))
        self.left -= len(data)
        return data

    def close(self):
        self.closed = True
        self.f.close()

    def __getattr__(self, name):
        return getattr(self.f, name)


class StandInFS(AbstractedFS):
    def open(self, filename, mode):
        f = super().open(filename, mode)
        if OPTIONS.abort_half and "r" in mode:
            return HalfFile(f)
        return f

    def format_list(self, basedir, listing, ignore_err=True):
        if not OPTIONS.dos:
            yield from super().format_list(basedir, listing, ignore_err)
            return
        for name in listing:
            st = os.stat(os.path.join(basedir, name))
            when = time.strftime("%m-%d-%y  %I:%M%p", time.localtime(st.st_mtime))
            size = "<DIR>" if os.path.isdir(os.path.join(basedir, name)) else str(st.st_size)
            yield ("%s %14s %s\r\n" % (when, size, name)).encode("utf8")


class StandInHandler(FTPHandler):
    abstracted_fs = StandInFS

    def pre_process_command(self, line, cmd, arg):
        shown = "PASS *" if cmd == "PASS" else line
        note(OPTIONS.log, shown)
        return super().pre_process_command(line, cmd, arg)

    def ftp_USER(self, line):
        if line == "denied":
            self.respond("530 Not for you.")
            return
        if line == "nopass":
            self.username = line
            self.handle_auth_success(OPTIONS.root, "", "Logged in without a password.")
            return
        return super().ftp_USER(line)

    def respond(self, resp, logfun=None):
        if OPTIONS.pasv_address and resp.startswith("227 "):
            nums = [int(x) for x in resp[resp.index("(") + 1:resp.index(")")].split(",")]
            port = nums[4] * 256 + nums[5]
            trap(OPTIONS.pasv_address, port)
            ip = OPTIONS.pasv_address.replace(".", ",")
            resp = "227 Entering passive mode (%s,%d,%d)." % (ip, port // 256, port % 256)
        if logfun is None:
            return super().respond(resp)
        return super().respond(resp, logfun)

    def ftp_PORT(self, line):
        if OPTIONS.intruder:
            try:
                nums = [int(x) for x in line.split(",")]
                s = socket.socket()
                s.bind((OPTIONS.intruder, 0))
                s.settimeout(2)
                s.connect((".".join(map(str, nums[:4])), nums[4] * 256 + nums[5]))
                s.sendall(b"INTRUDER")
                threading.Timer(3, s.close).start()
                note(OPTIONS.trap, "intruder connected")
            except OSError as e:
                note(OPTIONS.trap, "intruder failed: %s" % e)
        return super().ftp_PORT(line)


def trap(address, port):
    """Listens on address:port for a while and notes whoever connects."""
    try:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, port))
        s.listen(4)
        s.settimeout(5)
    except OSError as e:
        note(OPTIONS.trap, "trap not set: %s" % e)
        return

    def watch():
        try:
            conn, peer = s.accept()
            note(OPTIONS.trap, "connection to the named address from %s" % (peer,))
            conn.close()
        except OSError:
            pass
        finally:
            s.close()

    threading.Thread(target=watch, daemon=True).start()


def main():
    global OPTIONS
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--root", required=True)
    p.add_argument("--log")
    p.add_argument("--trap")
    p.add_argument("--dos", action="store_true")
    p.add_argument("--abort-half", action="store_true")
    p.add_argument("--pasv-address")
    p.add_argument("--intruder")
    OPTIONS = p.parse_args()
    auth = DummyAuthorizer()
    auth.add_anonymous(OPTIONS.root, perm="elr")
    auth.add_user("alice", "secret", OPTIONS.root, perm="elradfmw")
    auth.add_user("nopass", "", OPTIONS.root, perm="elr")
    StandInHandler.authorizer = auth
    StandInHandler.permit_foreign_addresses = False
    # Reads must go through the file object for --abort-half to cut them.
    StandInHandler.use_sendfile = False
    server = FTPServer(("127.0.0.1", OPTIONS.port), StandInHandler)
    note(OPTIONS.log, "READY")
    server.serve_forever(timeout=0.5)


if __name__ == "__main__":
    main()
