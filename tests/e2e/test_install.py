"""Installation: the staged tree of `cmake --install` (what `make install` runs) for a prefix,
an existing configuration kept by a second install, the systemd unit checked by
systemd-analyze, the account and folder permissions applied to the staged root, and the unit's
command line serving as an unprivileged user."""
import filecmp
import os
import pathlib
import shlex
import shutil
import signal
import socket
import stat
import subprocess

import pytest

from conftest import BINARY, ROOT, free_port, read, sample_text, wait_until

BUILD_DIR = os.path.dirname(os.path.abspath(BINARY))
UNIT = "lib/systemd/system/quillmoss.service"


@pytest.fixture(scope="module")
def configured():
    """The build folder of the daemon under test, its install rules brought up to date (a
    configure step only: nothing is compiled)."""
    if not os.path.exists(os.path.join(BUILD_DIR, "CMakeCache.txt")):
        pytest.skip("%s is not a CMake build folder" % BUILD_DIR)
    r = subprocess.run(["cmake", "-S", ROOT, "-B", BUILD_DIR], capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stderr
    return BUILD_DIR


def install(build, destdir, prefix):
    r = subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                       env=dict(os.environ, DESTDIR=destdir), capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    return r.stdout


def tree(root):
    """Relative path -> permission bits of every file under root."""
    out = {}
    for base, _, files in os.walk(root):
        for f in files:
            path = os.path.join(base, f)
            out[os.path.relpath(path, root)] = stat.S_IMODE(os.stat(path).st_mode)
    return out


def unit_settings(path):
    """Key -> value of the unit file, continuation lines joined."""
    text = read(path).replace("\\\n", " ")
    out = {}
    for line in text.splitlines():
        if "=" in line and not line.startswith("#"):
            key, _, value = line.partition("=")
            out[key.strip()] = value.strip()
    return out


def staged(configured, tmp_path, prefix="/usr"):
    root = str(tmp_path / "root")
    install(configured, root, prefix)
    return root


@pytest.mark.parametrize("prefix,confdir", [
    ("/usr", "etc/quillmoss"),
    ("/usr/local", "usr/local/etc/quillmoss"),
    ("/opt/qm", "opt/qm/etc/quillmoss"),
])
def test_install_stages_the_daemon_configuration_and_systemd_files(configured, tmp_path, prefix,
                                                                    confdir):
    root = staged(configured, tmp_path, prefix)
    p = prefix.lstrip("/")
    assert tree(root) == {
        p + "/sbin/quillmoss": 0o755,
        confdir + "/section.xml": 0o644,
        confdir + "/quillmoss.xml": 0o640,  # it may hold passwords
        p + "/" + UNIT: 0o644,
        p + "/lib/sysusers.d/quillmoss.conf": 0o644,
        p + "/lib/tmpfiles.d/quillmoss.conf": 0o644,
    }
    assert filecmp.cmp(os.path.join(root, p, "sbin/quillmoss"), BINARY, shallow=False)
    assert filecmp.cmp(os.path.join(root, confdir, "section.xml"),
                       os.path.join(ROOT, "conf", "section.xml"), shallow=False)
    assert filecmp.cmp(os.path.join(root, confdir, "quillmoss.xml"),
                       os.path.join(ROOT, "conf", "quillmoss.xml"), shallow=False)

    unit = unit_settings(os.path.join(root, p, UNIT))
    argv = shlex.split(unit["ExecStart"])
    conf = "/" + confdir
    assert argv[0] == "%s/sbin/quillmoss" % prefix
    options = dict(zip(argv[1::], argv[2::]))
    assert "-f" in argv
    assert (options["-u"], options["-g"], unit["User"], unit["Group"]) == ("quillmoss",) * 4
    assert (options["-c"], options["-s"]) == (conf + "/quillmoss.xml", conf + "/section.xml")
    for flag in ("-l", "-a", "-e", "-r"):
        assert options[flag].startswith("/var/log/quillmoss/"), flag
    assert unit["ExecReload"] == "/bin/kill -HUP $MAINPID"
    assert unit["Restart"] == "on-failure"
    assert unit["LogsDirectory"] == "quillmoss"
    assert unit["ReadWritePaths"] == conf
    tmpfiles = read(os.path.join(root, p, "lib/tmpfiles.d/quillmoss.conf"))
    assert "d %s 0770 root quillmoss -" % conf in tmpfiles
    assert "z %s/quillmoss.xml 0660 root quillmoss -" % conf in tmpfiles


def test_a_second_install_keeps_the_configuration(configured, tmp_path):
    root = staged(configured, tmp_path)
    conf = os.path.join(root, "etc", "quillmoss")
    edited = read(os.path.join(conf, "quillmoss.xml")).replace("<hostname>localhost<",
                                                                "<hostname>edited.example<")
    assert "edited.example" in edited
    with open(os.path.join(conf, "quillmoss.xml"), "w") as f:
        f.write(edited)
    with open(os.path.join(conf, "section.xml"), "a") as f:
        f.write("<!-- stale -->\n")

    install(configured, root, "/usr")
    assert read(os.path.join(conf, "quillmoss.xml")) == edited
    assert filecmp.cmp(os.path.join(conf, "quillmoss.xml.sample"),
                       os.path.join(ROOT, "conf", "quillmoss.xml"), shallow=False)
    # The schema follows the daemon.
    assert filecmp.cmp(os.path.join(conf, "section.xml"),
                       os.path.join(ROOT, "conf", "section.xml"), shallow=False)
    assert sorted(os.listdir(conf)) == ["quillmoss.xml", "quillmoss.xml.sample", "section.xml"]


def test_the_unit_passes_systemd_analyze_verify(configured, tmp_path):
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        pytest.skip("systemd-analyze is not installed")
    root = staged(configured, tmp_path)
    # The unit names the installed path; the copy checked names the staged daemon instead.
    text = read(os.path.join(root, "usr", UNIT))
    assert "ExecStart=/usr/sbin/quillmoss " in text
    text = text.replace("ExecStart=/usr/sbin/quillmoss ",
                        "ExecStart=%s/usr/sbin/quillmoss " % root)
    checked = tmp_path / "quillmoss.service"
    checked.write_text(text)
    r = subprocess.run([analyze, "verify", "--man=no", str(checked)], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    # Unknown keys and bad values are only warned about.
    assert "quillmoss.service" not in r.stderr, r.stderr


def test_the_account_and_folder_permissions_apply_to_the_staged_root(configured, tmp_path):
    sysusers, tmpfiles = shutil.which("systemd-sysusers"), shutil.which("systemd-tmpfiles")
    if not (sysusers and tmpfiles):
        pytest.skip("systemd-sysusers or systemd-tmpfiles is not installed")
    if os.geteuid() != 0:
        pytest.skip("changing owners in the staged root needs root")
    root = staged(configured, tmp_path)
    for tool, name in ((sysusers, "sysusers.d"), (tmpfiles, "tmpfiles.d")):
        args = [tool, "--root=" + root]
        if tool == tmpfiles:
            args.append("--create")
        r = subprocess.run(args + [os.path.join(root, "usr/lib", name, "quillmoss.conf")],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
    users = {l.split(":")[0]: l.split(":") for l in read(os.path.join(root, "etc/passwd")).splitlines()}
    groups = {l.split(":")[0]: l.split(":") for l in read(os.path.join(root, "etc/group")).splitlines()}
    assert "quillmoss" in users and "quillmoss" in groups
    gid = int(groups["quillmoss"][2])
    assert int(users["quillmoss"][3]) == gid
    assert users["quillmoss"][6].endswith("nologin")
    for path, mode in (("etc/quillmoss", 0o770), ("etc/quillmoss/quillmoss.xml", 0o660)):
        st = os.stat(os.path.join(root, path))
        assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (0, gid, mode), path


def test_the_units_command_serves_as_an_unprivileged_user(configured, workdir, nginx):
    """The unit's command line, its paths moved into the test's folder, run as nobody the way
    systemd starts it (User=): it starts, serves, survives the reload signal and the
    rotation signal, and stops with status 0."""
    setpriv = shutil.which("setpriv")
    if not setpriv or os.geteuid() != 0:
        pytest.skip("needs root and setpriv to start the daemon as nobody")
    # Everything nobody must reach lies in the test's folder, opened to others.
    base = pathlib.Path(workdir)
    os.chmod(base, 0o755)
    root = staged(configured, base)
    logs = base / "log"
    logs.mkdir()
    os.chown(logs, 65534, 65534)
    port = free_port()
    conf = base / "quillmoss.xml"
    conf.write_text(sample_text(port))
    os.chmod(conf, 0o644)
    unit = unit_settings(os.path.join(root, "usr", UNIT))
    argv = [a.replace("/var/log/quillmoss", str(logs)) for a in shlex.split(unit["ExecStart"])]
    argv[0] = os.path.join(root, "usr/sbin/quillmoss")
    argv[argv.index("-c") + 1] = str(conf)
    argv[argv.index("-s") + 1] = os.path.join(root, "etc/quillmoss/section.xml")
    argv[argv.index("-u") + 1] = "nobody"
    argv[argv.index("-g") + 1] = "nogroup"
    log = logs / "quillmoss.log"
    proc = subprocess.Popen([setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
                            + argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            cwd="/")
    try:
        if not wait_until(lambda: "listening on 127.0.0.1:%d" % port in read(str(log))):
            proc.kill()
            pytest.fail("no start: %s %s" % (proc.communicate(timeout=5)[1], read(str(log))))
        url = nginx.put("page", b"served\n")

        def fetch():
            """The response, empty while the listener is closed (reopened after SIGHUP)."""
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                    s.sendall(("GET %s HTTP/1.0\r\n\r\n" % url).encode())
                    data = b""
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            return data
                        data += chunk
            except (ConnectionRefusedError, ConnectionResetError):
                return b""
        assert fetch().startswith(b"HTTP/1.1 200")
        assert os.stat(log).st_uid == 65534
        proc.send_signal(signal.SIGHUP)
        assert wait_until(lambda: "Received HUP Signal" in read(str(log)))
        assert wait_until(lambda: fetch().startswith(b"HTTP/1.1 200"))
        proc.send_signal(signal.SIGUSR1)
        # -j 1: the old log is renamed with a time stamp and compressed.
        assert wait_until(lambda: any(n.endswith("-quillmoss.log.gz") for n in os.listdir(logs))), \
            os.listdir(logs)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=5)
        proc.stderr.close()
