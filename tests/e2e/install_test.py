#!/usr/bin/env python3
"""cmake --install into a staging folder: the files an administrator gets,
units that systemd accepts, man pages clean under mandoc's lint."""

import grp
import os
import pwd
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

import harness

EXPECTED_FILES = {
    "usr/sbin/orvendal",
    "usr/sbin/orvendal-tls",
    "usr/sbin/orvendal-admin",
    "usr/share/man/man8/orvendal.8",
    "usr/share/man/man8/orvendal-tls.8",
    "usr/share/man/man8/orvendal-admin.8",
    "usr/share/man/man5/orvendal.conf.5",
    "usr/share/man/man5/orvendal.auth.5",
    "usr/lib/systemd/system/orvendal.socket",
    "usr/lib/systemd/system/orvendal@.service",
    "usr/lib/systemd/system/orvendal-pop3s.socket",
    "usr/lib/systemd/system/orvendal-pop3s@.service",
    "usr/lib/sysusers.d/orvendal.conf",
    "usr/lib/tmpfiles.d/orvendal.conf",
    "usr/share/doc/orvendal/README.md",
    "usr/share/doc/orvendal/examples/orvendal.conf",
    "usr/share/doc/orvendal/examples/orvendal.auth",
    "usr/share/doc/orvendal/examples/orvendal.xinetd",
    "usr/share/doc/orvendal/examples/orvendal-stunnel.conf",
    "usr/share/doc/orvendal/examples/orvendal-stunnel-stls.conf",
    "usr/share/doc/orvendal/examples/orvendal.logrotate",
    "usr/share/doc/orvendal/examples/fail2ban/filter.d/orvendal.conf",
    "usr/share/doc/orvendal/examples/fail2ban/jail.d/orvendal.conf",
    "usr/share/doc/orvendal/examples/fail2ban/logs/orvendal",
}


def install(build_dir, prefix, destdir=None):
    environment = dict(os.environ)
    environment.pop("DESTDIR", None)
    if destdir:
        environment["DESTDIR"] = destdir
    subprocess.run(["cmake", "--install", build_dir, "--prefix", prefix], env=environment, check=True,
                   capture_output=True, timeout=120)


def installed_files(root):
    return {os.path.relpath(os.path.join(folder, name), root)
            for folder, _, names in os.walk(root) for name in names}


class InstallTest(unittest.TestCase):
    build_dir = None

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="orvendal-install-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def read(self, relative):
        with open(os.path.join(self.root, relative)) as source:
            return source.read()

    def test_destdir_install_lays_out_every_file_and_nothing_in_etc(self):
        install(self.build_dir, "/usr", destdir=self.root)
        self.assertEqual(installed_files(self.root), EXPECTED_FILES)
        self.assertTrue(os.access(os.path.join(self.root, "usr/sbin/orvendal"), os.X_OK))

        # Port 110 offers STLS and refuses logins before it; port 995 is
        # TLS from the first byte. Both sessions run with one sandboxing.
        services = {}
        for name, port, arguments in (("orvendal", 110, "TLSMODE=stls TLSREQUIRED=1"),
                                      ("orvendal-pop3s", 995, "TLSMODE=implicit")):
            service = self.read(f"usr/lib/systemd/system/{name}@.service")
            self.assertIn(f"\nExecStart=/usr/sbin/orvendal-tls {arguments}\n", service)
            self.assertIn("\nUser=orvendal\n", service)
            self.assertIn("\nStandardInput=socket\n", service)
            services[name] = [line for line in service.rsplit("\n[Service]\n", 1)[1].splitlines()
                              if not line.startswith("ExecStart=")]
            socket = self.read(f"usr/lib/systemd/system/{name}.socket")
            for line in (f"ListenStream={port}", "Accept=yes", "KeepAlive=yes"):
                self.assertIn(f"\n{line}\n", socket)
            self.assertRegex(socket, r"\nMaxConnections=\d+\n")
        self.assertEqual(services["orvendal"], services["orvendal-pop3s"])
        self.assertIn("ProtectSystem=strict", services["orvendal"])
        # The xinetd example: both ports, each with its mode, both off until
        # switched on.
        xinetd = self.read("usr/share/doc/orvendal/examples/orvendal.xinetd")
        blocks = {name: "\n".join(harness.service_lines(xinetd.splitlines(), name))
                  for name in ("orvendal", "orvendal-pop3s")}
        for name, port, arguments in (("orvendal", 110, "TLSMODE=stls TLSREQUIRED=1"),
                                      ("orvendal-pop3s", 995, "TLSMODE=implicit")):
            for pattern in (r"\n\s*disable\s*= yes\n", rf"\n\s*port\s*= {port}\n", r"\n\s*server\s*= /usr/sbin/orvendal-tls\n",
                            rf"\n\s*server_args\s*= {arguments}\n"):
                self.assertRegex(blocks[name], pattern)
        for snippet in ("orvendal-stunnel.conf", "orvendal-stunnel-stls.conf"):
            self.assertIn("\nexec = /usr/sbin/orvendal\n", self.read(f"usr/share/doc/orvendal/examples/{snippet}"))

        # The example user table holds no account that would work as it stands.
        for line in self.read("usr/share/doc/orvendal/examples/orvendal.auth").splitlines():
            self.assertTrue(line == "" or line.startswith("#"), line)
        # The example settings are the defaults, with the idle limit on and
        # no login in clear before STLS.
        settings = [line for line in self.read("usr/share/doc/orvendal/examples/orvendal.conf").splitlines()
                    if line and not line.lstrip().startswith("#")]
        self.assertEqual(settings, ["LOGLEVEL=1", "FAKEBOXTRAP=13", "LOGFILE=/var/log/orvendal.log",
                                    "MAILDIR=/var/mail/$USER/", "KEEPMAILS=0", "COMMANDPAUSE=100", "IDLETIMEOUT=600",
                                    "LOCKSTALEAGE=900", "TLSREQUIRED=1"])

    def test_systemd_accepts_the_units(self):
        # A real prefix, so that the units name a server that exists.
        install(self.build_dir, self.root)
        units = os.path.join(self.root, "lib/systemd/system")
        names = ("orvendal.socket", "orvendal@.service", "orvendal-pop3s.socket", "orvendal-pop3s@.service")
        run = subprocess.run(["systemd-analyze", "verify", "--man=no", *(os.path.join(units, name) for name in names)],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual((run.returncode, run.stdout + run.stderr), (0, ""))
        # systemd's own exposure rating of the sandboxing, 0 (best) to 10:
        # the session units must stay at 2.0 or below.
        for service in ("orvendal@.service", "orvendal-pop3s@.service"):
            run = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--threshold=20", "--no-pager",
                                  os.path.join(units, service)], capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, service + run.stdout[-300:])

    def test_service_filter_allows_every_call_of_a_session(self):
        # The unit's filter kills a session at its first call outside it, so
        # every call that sessions of each kind make (traced with strace, on
        # the sandbox servers of this build) must be in it.
        # The TLS sessions run with the arguments of the unit of their port.
        install(self.build_dir, self.root)
        units = os.path.join(self.root, "lib/systemd/system")
        allowed = unit_filter(os.path.join(units, "orvendal@.service"))
        self.assertEqual(unit_filter(os.path.join(units, "orvendal-pop3s@.service")), allowed)
        made = set()
        for case in SESSION_CASES:
            with self.subTest(case["name"]):
                arguments = unit_arguments(os.path.join(units, case["unit"])) if "unit" in case else []
                made |= traced_calls(self.build_dir, case, arguments)
        self.assertGreater(len(made), 20)
        self.assertEqual(sorted(made - allowed), [])

    def test_sysusers_and_tmpfiles_make_the_account_and_the_log(self):
        install(self.build_dir, "/usr", destdir=self.root)
        os.makedirs(os.path.join(self.root, "etc"))
        os.makedirs(os.path.join(self.root, "var/log"))
        for command in (["systemd-sysusers", f"--root={self.root}"],
                        ["systemd-tmpfiles", f"--root={self.root}", "--create"]):
            run = subprocess.run(command, capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
        account = [line.split(":") for line in self.read("etc/passwd").splitlines() if line.startswith("orvendal:")]
        self.assertEqual(len(account), 1)
        self.assertNotEqual(account[0][2], "0")
        self.assertEqual(account[0][5:], ["/var/mail", "/usr/sbin/nologin"])
        log = os.stat(os.path.join(self.root, "var/log/orvendal.log"))
        self.assertEqual((log.st_mode & 0o777, log.st_uid), (0o640, int(account[0][2])))

    def test_logrotate_snippet_rotates_the_log(self):
        install(self.build_dir, "/usr", destdir=self.root)
        log = os.path.join(self.root, "orvendal.log")
        with open(log, "w") as out:
            out.write("[1] 22 Dec 2026 09:05:03 > Connection received.\n")
        # The shipped snippet, for a log in the staging folder owned by the
        # current account.
        owner = f"{pwd.getpwuid(os.getuid()).pw_name} {grp.getgrgid(os.getgid()).gr_name}"
        snippet = self.read("usr/share/doc/orvendal/examples/orvendal.logrotate")
        self.assertIn("create 0640 orvendal orvendal", snippet)
        config = os.path.join(self.root, "logrotate.conf")
        with open(config, "w") as out:
            out.write(snippet.replace("/var/log/orvendal.log", log).replace("orvendal orvendal", owner))
        run = subprocess.run([harness.tool("logrotate"), "--force", "--state", os.path.join(self.root, "state"), config],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        with open(log + ".1") as rotated:
            self.assertIn("Connection received.", rotated.read())
        self.assertEqual((os.path.getsize(log), os.stat(log).st_mode & 0o777), (0, 0o640))

    def test_man_pages_are_clean_under_mandoc_lint(self):
        install(self.build_dir, "/usr", destdir=self.root)
        man = os.path.join(self.root, "usr/share/man")
        pages = [os.path.join(man, page) for page in ("man8/orvendal.8", "man8/orvendal-admin.8", "man5/orvendal.conf.5", "man5/orvendal.auth.5")]
        run = subprocess.run(["mandoc", "-Tlint", *pages], capture_output=True, text=True, timeout=60)
        # Cross references are looked up among the manuals installed on this
        # machine, where these pages (and those of other packages) may be
        # missing; every other message is a fault.
        messages = [line for line in (run.stdout + run.stderr).splitlines()
                    if line and "referenced manual not found" not in line and "mandoc.db" not in line]
        self.assertEqual(messages, [])


MESSAGES = {"1767000001.M1P1.test": b"Subject: one\n\n.dot line\nbody\n", "1767000002.M2P2.test": b"two\r\n"}
LOGIN = b"USER alice\r\nPASS alice-pw\r\n"
# Sessions down every path that reaches the system: logins of each kind, a
# hashed password, the transaction commands, the update at QUIT (removal
# and move into cur/), a stale lock, the decoy, a PROXY header, the idle
# limit, a client gone during RETR, a request too long. "wait" keeps the
# input open that long after the requests.
SESSION_CASES = [
    {"name": "user/pass with pauses, every command, log level 4", "paused": True,
     "config": "LOGLEVEL=4\nCOMMANDPAUSE=1\n",
     "input": LOGIN + b"STAT\r\nLIST\r\nUIDL\r\nTOP 1 1\r\nRETR 1\r\nDELE 1\r\nRSET\r\nNOOP\r\nDELE 2\r\nQUIT\r\n",
     "logged": "1 message(s) deleted."},
    {"name": "auth plain and login, hashed, keepmails", "config": "KEEPMAILS=1\nLOGLEVEL=3\n", "hashed": True,
     "input": b"AUTH PLAIN AGJvYgB3cm9uZw==\r\nAUTH LOGIN\r\nYm9i\r\nYm9iLXB3\r\nDELE 1\r\nQUIT\r\n",
     "logged": "1 message(s) deleted."},
    {"name": "stale lock taken over", "stale_lock": True, "input": LOGIN + b"STAT\r\nQUIT\r\n",
     "logged": "Invalid lock detected (PID 2147483000). This lock has been ignored."},
    {"name": "decoy", "config": "FAKEBOXTRAP=2\n",
     "input": b"USER alice\r\nPASS no\r\nUSER alice\r\nPASS no\r\nSTAT\r\nQUIT\r\n",
     "logged": "The brute-forcer has been redirected into the fake mailbox."},
    {"name": "proxy header", "config": "TRUSTEDPROXIES=127.0.0.1\n", "environment": {"REMOTE_ADDR": "127.0.0.1"},
     "input": b"PROXY TCP4 192.0.2.1 127.0.0.1 5000 110\r\n" + LOGIN + b"QUIT\r\n",
     "logged": "Connection received from 192.0.2.1."},
    {"name": "idle limit", "config": "IDLETIMEOUT=1\n", "input": LOGIN, "wait": 2.5,
     "logged": "Connection closed by the client."},
    {"name": "client gone in retr", "large": True, "input": LOGIN + b"RETR 1\r\n", "close_output": True,
     "logged": "Connection closed by the client."},
    {"name": "STLS on the port 110 unit, then every command over TLS", "tls": "stls", "unit": "orvendal@.service",
     "config": "TLSCERT=run/cert.pem\nTLSKEY=run/key.pem\n",
     "input": LOGIN + b"STAT\r\nLIST\r\nUIDL\r\nTOP 1 1\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n",
     "logged": "1 message(s) deleted."},
    {"name": "implicit TLS on the port 995 unit, then every command", "tls": "implicit",
     "unit": "orvendal-pop3s@.service", "config": "TLSCERT=run/cert.pem\nTLSKEY=run/key.pem\nLOGLEVEL=2\n",
     "input": LOGIN + b"STAT\r\nLIST\r\nUIDL\r\nTOP 1 1\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n",
     "logged": "1 message(s) deleted."},
    {"name": "request too long", "input": b"NOOP " + b"x" * 2000 + b"\r\n",
     "logged": "Overflow attempt detected! Client's request is 2005 bytes long. Connection closed."},
]
SYSCALL = re.compile(r"^\d+\s+([a-z0-9_]+)\(")


def unit_filter(unit):
    """The calls a unit's SystemCallFilter= lines allow, groups expanded by
    systemd itself."""
    def expand(names):
        calls = set()
        for name in names:
            if not name.startswith("@"):
                calls.add(name)
                continue
            listing = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager", name], capture_output=True,
                                     text=True, check=True, timeout=60).stdout
            calls |= expand(line.strip() for line in listing.splitlines()[1:]
                            if line.strip() and not line.strip().startswith("#"))
        return calls
    allowed = set()
    with open(unit) as source:
        for line in source:
            if line.startswith("SystemCallFilter="):
                value = line.split("=", 1)[1].strip()
                if value.startswith("~"):
                    allowed -= expand(value[1:].split())
                else:
                    allowed |= expand(value.split())
    return allowed


def unit_arguments(unit):
    """The arguments after the program on a unit's ExecStart= line."""
    with open(unit) as source:
        lines = [line.split("=", 1)[1].split() for line in source if line.startswith("ExecStart=")]
    assert len(lines) == 1, lines
    return lines[0][1:]


def traced_calls(build_dir, case, arguments):
    sandbox = harness.Sandbox(os.path.join(build_dir, "tests",
                                           "orvendal-sandbox-paused" if case.get("paused") else "orvendal-sandbox"))
    try:
        sandbox.write("etc/orvendal.conf", b"LOGFILE=log/orvendal.log\nMAILDIR=mail/$USER/\n"
                      + case.get("config", "").encode())
        password = "alice-pw"
        if case.get("hashed"):
            password = subprocess.run([os.path.join(build_dir, "orvendal-admin"), "hash", "x"], input="alice-pw\n",
                                      capture_output=True, text=True, check=True).stdout.split(" ", 1)[1].strip()
        sandbox.write("etc/orvendal.auth", f"alice {password}\nbob bob-pw\n".encode())
        messages = {"1767000009.M9P9.big": b"line\n" * 400_000} if case.get("large") else MESSAGES
        for user in ("alice", "bob"):
            sandbox.mailbox(user, messages)
        if case.get("stale_lock"):
            sandbox.write("mail/alice/lockfile", b"2147483000\nhost elsewhere-host\nboot 0\npidns 1\n")
            os.utime(sandbox.path("mail/alice/lockfile"), (1, 1))
        trace = sandbox.path("run/strace.out")
        if case.get("tls"):
            return traced_tls_calls(sandbox, case, trace, arguments)
        process = subprocess.Popen([harness.tool("strace"), "-f", "-qq", "-o", trace, *sandbox.server_command(),
                                    *arguments],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   env=dict(os.environ, **case.get("environment", {})), restore_signals=False)
        process.stdin.write(case["input"])
        process.stdin.flush()
        if case.get("close_output"):
            process.stdout.read(4096)
            process.stdout.close()
        time.sleep(case.get("wait", 0))
        process.stdin.close()
        if not case.get("close_output"):
            process.stdout.read()
            process.stdout.close()
        process.wait(60)
        # The session went down the path it is here for.
        if case["logged"] not in sandbox.log_messages():
            raise AssertionError(f"{case['name']}: no line {case['logged']!r} in {sandbox.log_messages()}")
        with open(trace) as lines:
            return {match.group(1) for match in map(SYSCALL.match, lines) if match}
    finally:
        sandbox.remove()


def traced_tls_calls(sandbox, case, trace, arguments):
    """A session on a socket pair that starts TLS (by STLS after the
    greeting, or at once on an implicit port), then sends the case's input
    over TLS."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-keyout", sandbox.path("run/key.pem"),
                    "-out", sandbox.path("run/cert.pem")], check=True, capture_output=True, timeout=60)
    ours, theirs = socket.socketpair()
    with ours:
        process = subprocess.Popen([harness.tool("strace"), "-f", "-qq", "-o", trace, *sandbox.server_command(),
                                    *arguments],
                                   stdin=theirs, stdout=theirs, stderr=subprocess.DEVNULL, restore_signals=False)
        theirs.close()
        ours.settimeout(60)
        if case["tls"] == "stls":
            greeting = ours.recv(4096)
            ours.sendall(b"USER alice\r\nSTLS\r\n")
            answer = b""
            while answer.count(b"\r\n") < 2:
                answer += ours.recv(4096)
            if not greeting.startswith(b"+OK") or answer != (b"-ERR [AUTH] A login needs TLS here: say STLS first.\r\n"
                                                             b"+OK Begin TLS negotiation.\r\n"):
                raise AssertionError(f"{case['name']}: no STLS: {greeting!r} {answer!r}")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        with context.wrap_socket(ours) as secure:
            secure.sendall(case["input"])
            while secure.recv(65536):
                pass
    process.wait(60)
    if case["logged"] not in sandbox.log_messages():
        raise AssertionError(f"{case['name']}: no line {case['logged']!r} in {sandbox.log_messages()}")
    with open(trace) as lines:
        return {match.group(1) for match in map(SYSCALL.match, lines) if match}


# The tools each test needs besides cmake.
TOOLS = {
    "test_destdir_install_lays_out_every_file_and_nothing_in_etc": [],
    "test_systemd_accepts_the_units": [("systemd-analyze", "systemd")],
    "test_service_filter_allows_every_call_of_a_session": [("systemd-analyze", "systemd"), ("strace", "strace"),
                                                           ("openssl", "openssl")],
    "test_sysusers_and_tmpfiles_make_the_account_and_the_log": [("systemd-sysusers", "systemd"),
                                                                 ("systemd-tmpfiles", "systemd")],
    "test_logrotate_snippet_rotates_the_log": [("logrotate", "logrotate")],
    "test_man_pages_are_clean_under_mandoc_lint": [("mandoc", "mandoc")],
}

# systemd-tmpfiles gives the log to the account.
NEEDS_ROOT = {"test_sysusers_and_tmpfiles_make_the_account_and_the_log"}

if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[2] not in TOOLS:
        sys.exit(f"usage: {sys.argv[0]} BUILD-DIR {'|'.join(TOOLS)}")
    harness.require_tools(*TOOLS[sys.argv[2]])
    if sys.argv[2] == "test_service_filter_allows_every_call_of_a_session" and \
            os.environ.get("ORVENDAL_SYSCALL_FILTER") == "0":
        print("SKIPPED: a sanitizer build makes calls of its own and is never deployed under the unit")
        sys.exit(harness.SKIP)
    if sys.argv[2] in NEEDS_ROOT and os.geteuid() != 0:
        print("SKIPPED: giving files to the orvendal account needs root")
        sys.exit(harness.SKIP)
    InstallTest.build_dir = sys.argv[1]
    unittest.main(argv=[sys.argv[0], "-v", f"InstallTest.{sys.argv[2]}"])
