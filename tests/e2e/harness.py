"""Shared pieces of the end-to-end tests: a sandbox folder for the server,
free loopback ports, xinetd and stunnel in the foreground, and the line rule
by which the server reads message files.

Every test script takes the sandbox server (which reads etc/orvendal.conf and
etc/orvendal.auth below its working folder) as its first argument. A tool
that is missing skips the test with exit status 77, except under CI, where
it fails.
"""

import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SKIP = 77
START_TIMEOUT = 10.0
STOP_TIMEOUT = 10.0
CLIENT_TIMEOUT = 30.0

LOG_PREFIX = re.compile(rb"^\[(\d+)\] \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d > ")


# Users' PATH often lacks the sbin folders where xinetd lives.
TOOL_PATH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])


def tool(program):
    return shutil.which(program, path=TOOL_PATH)


def require_tools(*tools):
    """Exits with the skip status (or fails under CI) when a tool is missing.

    Each tool is a pair (program, Debian package)."""
    missing = [(program, package) for program, package in tools if tool(program) is None]
    if not missing:
        return
    packages = " ".join(sorted({package for _, package in missing}))
    programs = ", ".join(program for program, _ in missing)
    message = f"{programs} not found: install it with: apt-get install {packages}"
    if os.environ.get("CI"):
        sys.exit(f"FAILED: {message}")
    print(f"SKIPPED: {message}")
    sys.exit(SKIP)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def file_lines(content):
    """The lines of a message file as the server reads them: split at LF, one
    CR before each LF dropped, a last line without LF kept, one CR at the
    very end of the file dropped."""
    if content.endswith(b"\r"):
        content = content[:-1]
    lines = content.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return [line[:-1] if line.endswith(b"\r") else line for line in lines]


PACKAGING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging")
SETTING = re.compile(r"^\s*(\w+)\s*\+?=")


def service_lines(lines, name):
    """The lines of one `service NAME { ... }` block of an xinetd file."""
    start = lines.index(f"service {name}")
    return lines[start:lines.index("}", start) + 1]


def adapt_config(template, overrides, add_before, service=None):
    """The shipped super-server file adapted for a test: each `key = value`
    line whose key is in overrides is replaced (None drops it), and the extra
    lines are added before the first line that starts with add_before. With
    a service name, only that xinetd service is kept."""
    with open(os.path.join(PACKAGING, template)) as source:
        lines = source.read().splitlines()
    if service is not None:
        lines = service_lines(lines, service)
    present = {match.group(1) for match in map(SETTING.match, lines) if match}
    adapted, added = [], False
    for line in lines:
        match = SETTING.match(line)
        if not added and line.strip().startswith(add_before):
            adapted += [f"{key} = {value}" for key, value in overrides.items()
                        if value is not None and key not in present]
            added = True
        if match and match.group(1) in overrides:
            if overrides[match.group(1)] is not None:
                adapted.append(f"{match.group(1)} = {overrides[match.group(1)]}")
            continue
        adapted.append(line)
    return "\n".join(adapted) + "\n"


class Sandbox:
    """A temporary folder with etc/, mail/, log/ and run/ for one test."""

    def __init__(self, server):
        self.server = os.path.abspath(server)
        self.root = tempfile.mkdtemp(prefix="orvendal-e2e-")
        for folder in ("etc", "mail", "log", "run"):
            os.mkdir(self.path(folder))
        self.write("etc/orvendal.conf", b"LOGFILE=log/orvendal.log\nMAILDIR=mail/$USER/\nLOGLEVEL=2\n")

    def path(self, relative):
        return os.path.join(self.root, relative)

    def write(self, relative, content):
        path = self.path(relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(content)
        return path

    def read(self, relative):
        with open(self.path(relative), "rb") as source:
            return source.read()

    def users(self, accounts):
        self.write("etc/orvendal.auth", b"".join(f"{name} {password}\n".encode() for name, password in accounts))

    def mailbox(self, user, messages):
        """Makes mail/<user>/new and cur with the given {file name: bytes}."""
        for folder in ("new", "cur"):
            os.makedirs(self.path(f"mail/{user}/{folder}"), exist_ok=True)
        for name, content in messages.items():
            self.write(f"mail/{user}/new/{name}", content)

    def messages(self, user):
        return sorted(os.listdir(self.path(f"mail/{user}/new")))

    def log_messages(self):
        """The message part of every log line; a line without the prefix is
        an error."""
        if not os.path.exists(self.path("log/orvendal.log")):
            return []
        messages = []
        for line in self.read("log/orvendal.log").split(b"\n")[:-1]:
            match = LOG_PREFIX.match(line)
            if match is None:
                raise AssertionError(f"log line without prefix: {line!r}")
            messages.append(line[match.end():].decode("latin-1"))
        return messages

    def server_command(self):
        """The command line that runs the server in the sandbox folder."""
        return ["/usr/bin/env", "-C", self.root, self.server]

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def tcp_listening(port, addresses=("127.0.0.1",)):
    """Whether an IPv4 port of this network namespace is bound on one of the
    addresses, seen without connecting (a connection would start a
    session)."""
    wanted = {f"{socket.inet_aton(address)[::-1].hex().upper()}:{port:04X}" for address in addresses}
    with open("/proc/net/tcp") as table:
        return any(fields[1] in wanted and fields[3] == "0A"
                   for fields in (line.split() for line in table.readlines()[1:]))


def wait_for_text(path, pattern, process, timeout=START_TIMEOUT):
    """Waits until the file holds the pattern; False when the process ended
    or the time ran out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path, "rb") as source:
                if pattern in source.read():
                    return True
        if process.poll() is not None:
            return False
        time.sleep(0.05)
    return False


def stop(process):
    """Ends a process this harness started, by its PID."""
    if process.poll() is None:
        os.kill(process.pid, signal.SIGTERM)
        try:
            process.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.kill(process.pid, signal.SIGKILL)
            process.wait()


class Daemon:
    """A super-server in the foreground on a free loopback port. A port that
    another program took in the meantime is replaced by a fresh one."""

    ATTEMPTS = 3
    START_TIMEOUT = START_TIMEOUT

    def __init__(self, sandbox):
        self.sandbox = sandbox
        self.port = None
        self.process = None

    def __enter__(self):
        for _ in range(self.ATTEMPTS):
            self.port = free_port()
            self.process = self.start()
            if wait_for_text(self.log_path(), self.ready_text(), self.process, self.START_TIMEOUT) and self.listening():
                return self
            stop(self.process)
        raise RuntimeError(f"{type(self).__name__} did not start; see {self.log_path()}")

    def __exit__(self, *_):
        stop(self.process)

    def start(self):
        if os.path.exists(self.log_path()):
            os.remove(self.log_path())
        conf = self.sandbox.write(f"run/{type(self).__name__.lower()}.conf", self.config().encode())
        return subprocess.Popen(self.command(conf), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def listening(self):
        return tcp_listening(self.port)


class Xinetd(Daemon):
    """xinetd serving the sandbox server on 127.0.0.1 with one service of the
    shipped file (SERVICE, by default port 110's), switched on. Unless
    SHIPPED_ARGUMENTS, the service's own server_args are left out and the
    mode comes from the sandbox's configuration file alone."""

    # The shipped limits that a test changes; a load test raises more of them.
    LIMITS = {"cps": "1000 1"}
    SERVICE = "orvendal"
    SHIPPED_ARGUMENTS = False

    def config(self):
        """The shipped service, on a free loopback port as the current user,
        with room for the bursts of a test."""
        command = self.sandbox.server_command()
        arguments = command[1:]
        if self.SHIPPED_ARGUMENTS:
            with open(os.path.join(PACKAGING, "orvendal.xinetd.in")) as source:
                lines = service_lines(source.read().splitlines(), self.SERVICE)
            arguments += [line.split("=", 1)[1].strip() for line in lines
                          if SETTING.match(line) and SETTING.match(line).group(1) == "server_args"]
        return "defaults\n{\n}\n" + adapt_config("orvendal.xinetd.in", {
            "disable": "no", "user": pwd.getpwuid(os.getuid()).pw_name, "group": None, "bind": "127.0.0.1",
            "port": self.port, "server": command[0], "server_args": " ".join(arguments), **self.LIMITS,
        }, "}", service=self.SERVICE)

    def log_path(self):
        return self.sandbox.path("run/xinetd.log")

    def ready_text(self):
        return b"Started working: 1 available service"

    def command(self, conf):
        return [tool("xinetd"), "-dontfork", "-f", conf, "-pidfile", self.sandbox.path("run/xinetd.pid"),
                "-filelog", self.log_path()]


def fetchmail(sandbox, port, user, password, tls="sslproto ''", options=()):
    """Runs fetchmail once against 127.0.0.1 on that port: it fetches every
    message of the user into run/fetched.mbox of the sandbox and deletes
    them on the server. tls is its TLS setting (by default none at all),
    options are more command-line options."""
    home = sandbox.path("run")
    spool = sandbox.path("run/fetched.mbox")
    rcfile = sandbox.write("run/fetchmailrc", (
        "set no bouncemail\n"
        f"poll 127.0.0.1 protocol pop3 port {port} auth password\n"
        f"  user \"{user}\" password \"{password}\" is \"{pwd.getpwuid(os.getuid()).pw_name}\" here\n"
        f"  {tls} fetchall nokeep mda \"cat >> {spool}\"\n"
    ).encode())
    os.chmod(rcfile, 0o600)
    environment = dict(os.environ, HOME=home, FETCHMAILHOME=home)
    # Its own lock file: as root, fetchmail locks /var/run/fetchmail.pid,
    # which another test's fetchmail may hold at the same time.
    return subprocess.run(["fetchmail", "--nodetach", "--nosyslog", "--fetchmailrc", rcfile, *options,
                           "--pidfile", sandbox.path("run/fetchmail.pid")],
                          env=environment, capture_output=True, text=True, timeout=CLIENT_TIMEOUT)


def fetched_once(spool, content):
    """Whether fetchmail's spool (CR LF turned into LF) holds the message's
    header and exactly one copy of its body; fetchmail adds header lines
    of its own."""
    header, body = content.split(b"\n\n", 1)
    return header in spool and spool.count(body) == 1


def make_certificate(sandbox, common_name, alt_names):
    """A self-signed certificate and its key, valid for a day, as run/cert.pem
    and run/key.pem of the sandbox; returns both paths."""
    certificate = sandbox.path("run/cert.pem")
    key = sandbox.path("run/key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
         "-subj", f"/CN={common_name}", "-addext", f"subjectAltName={alt_names}",
         "-keyout", key, "-out", certificate],
        check=True, capture_output=True, timeout=CLIENT_TIMEOUT)
    return certificate, key


class Stunnel(Daemon):
    """The shipped stunnel snippet in exec mode: TLS on 127.0.0.1, one
    sandbox server per connection. Makes a self-signed certificate for
    127.0.0.1 first."""

    def __enter__(self):
        self.certificate, self.key = make_certificate(self.sandbox, "127.0.0.1", "IP:127.0.0.1")
        return super().__enter__()

    def log_path(self):
        return self.sandbox.path("run/stunnel.log")

    def ready_text(self):
        return b"Configuration successful"

    def config(self):
        command = self.sandbox.server_command()
        return adapt_config("orvendal-stunnel.conf.in", {
            "setuid": None, "setgid": None, "syslog": "no", "output": self.log_path(),
            "accept": f"127.0.0.1:{self.port}", "cert": self.certificate, "key": self.key,
            "exec": command[0], "execArgs": "env " + " ".join(command[1:]),
        }, "[pop3s]")

    def command(self, conf):
        return [tool("stunnel4"), conf]


class StunnelStls(Stunnel):
    """The shipped STLS snippet: plain POP3 on 127.0.0.1 until the client
    says STLS, then TLS; one sandbox server per connection."""

    def config(self):
        command = self.sandbox.server_command()
        return adapt_config("orvendal-stunnel-stls.conf.in", {
            "setuid": None, "setgid": None, "syslog": "no", "output": self.log_path(),
            "accept": f"127.0.0.1:{self.port}", "cert": self.certificate, "key": self.key,
            "exec": command[0], "execArgs": "env " + " ".join(command[1:]),
        }, "[pop3-stls]")


class SandboxTestCase(unittest.TestCase):
    """A test case with a fresh sandbox per test; the server path comes from
    the command line."""

    server = None

    def setUp(self):
        self.sandbox = Sandbox(self.server)
        self.addCleanup(self.sandbox.remove)

    def assert_no_lock(self, user):
        self.assertFalse(os.path.lexists(self.sandbox.path(f"mail/{user}/lockfile")), "lock file left behind")

    def assert_confined(self, pid):
        """The running session of that PID has no_new_privs set and its
        system-call filter installed, unless ORVENDAL_SYSCALL_FILTER=0 says
        that the build carries none."""
        with open(f"/proc/{pid}/status") as status:
            fields = dict(line.rstrip("\n").split(":\t", 1) for line in status if ":\t" in line)
        self.assertEqual(fields.get("NoNewPrivs"), "1")
        filtered = os.environ.get("ORVENDAL_SYSCALL_FILTER", "1") != "0"
        self.assertEqual(fields.get("Seccomp"), "2" if filtered else "0")

    def session_pids(self):
        """The PIDs of the log lines, in order."""
        return [int(LOG_PREFIX.match(line).group(1))
                for line in self.sandbox.read("log/orvendal.log").split(b"\n")[:-1]]


def main_as_root(case, tools, reason):
    """Runs the tests of a case that needs root: argv[1] is the server,
    argv[2] (optional) names one test. Skips (exit 77) when a tool, pairs
    (program, Debian package), is missing or when not root, saying why."""
    if len(sys.argv) < 2:
        sys.exit(f"usage: {sys.argv[0]} SANDBOX-SERVER [TEST-NAME]")
    require_tools(*tools)
    if os.geteuid() != 0:
        print(f"SKIPPED: {reason}")
        sys.exit(SKIP)
    case.server = sys.argv[1]
    loader = unittest.TestLoader()
    suite = loader.loadTestsFromName(sys.argv[2], case) if len(sys.argv) > 2 else loader.loadTestsFromTestCase(case)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped:
        sys.exit(SKIP)


def main(*tools):
    """Runs the test cases of the calling script; argv[1] is the server.
    The tools, pairs (program, Debian package), are checked first."""
    if len(sys.argv) < 2:
        sys.exit(f"usage: {sys.argv[0]} SANDBOX-SERVER")
    require_tools(*tools)
    SandboxTestCase.server = sys.argv[1]
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[2:], module="__main__")
