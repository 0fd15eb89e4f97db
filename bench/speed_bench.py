#!/usr/bin/env python3
"""Benchmarks of whole sessions, for one or more source trees side by side.

Each tree given with --tree is built once into TREE/build/speed-bench as a
pause-free Release server whose configuration and user table lie in a
fixture folder beside it (absolute paths, so that a super-server can start it
from any folder). A tree given with --package-tree is built into
TREE/build/speed-bench-package as its Debian package builds it: the flags
dpkg-buildflags gives under the DEB_BUILD_MAINT_OPTIONS that TREE/debian/rules
exports (CPPFLAGS appended to CFLAGS and CXXFLAGS, all handed to CMake
through the environment, as dh_auto_configure does), CMAKE_BUILD_TYPE=None
and the -D arguments that the rules file hands dh_auto_configure, with the
same pause-free fixture server on top. Its name ends in " pkg", so the same
tree may be given with both options. Every figure is taken in paired rounds:
within a round each tree runs once, in alternating order, so that the
machine's drift touches all alike. Medians are printed with the spread
(lowest and highest round).

  startup   a small session (USER/PASS, STAT, LIST, RETR 1 of 4 KB, QUIT):
            instructions (callgrind), system calls (strace -c), peak RSS,
            wall time; the same with a user table of 100,000 entries
  sessions  sessions/s through xinetd on loopback with 1, 8 and 32 parallel
            clients doing USER/PASS, STAT, RETR 1 of 4 KB, QUIT; CPU per
            session counts xinetd and every server it started; xinetd and
            its servers on --server-cpus; every figure also as a ratio to
            the limit's (plain_limit.cpp: canned answers taken from the
            first tree's server, no other work)
  fetch     the same through xinetd for a fetch session: USER/PASS, UIDL,
            RETR of 1,000 messages of 4 KB, QUIT, with 1 and 8 clients;
            checked byte for byte; against the limit as in sessions
  retr      RETR of a 1 MiB and a 256 MiB message against cat of the same
            file into the same kind of pipe; then over loopback TCP (the
            benchmark reads the socket) against the limit, a plain copy of
            the same session's bytes into the same kind of socket at block
            sizes of 8 KiB .. 1 MiB (the best one is the reference), and
            against dd bs=8k of the RETR answer into a pipe; the output is
            checked byte for byte once per tree, outside the timed rounds
  tls-sessions  the sessions benchmark over TLS (TLS 1.3 full handshake,
            ECDSA P-256 certificate, X25519), xinetd and stunnel on the
            server CPUs, the TLS load client (tls_load.cpp) on the others:
            each tree's server with its own TLS (TLSMODE=implicit), behind
            stunnel in inetd mode (xinetd starts stunnel, which starts the
            server), behind a stunnel daemon, and the limit (tls_limit.cpp:
            the same handshake, then canned answers taken from the first
            tree's server); every figure also as a ratio to the limit's.
            Also sessions resumed from each client's last ticket, of the
            limit (sealing tickets with its own key) and of each tree whose
            server takes TLSTICKETKEY (or every tree, --resumption on)
  tls-retr  RETR of a 1 MiB and a 256 MiB message over TLS on loopback TCP,
            each tree's server and the tree behind stunnel in inetd mode
            against the limit writing the same bytes; checked byte for byte
            once per column outside the timed rounds; peak RSS of the
            session's process

Example, the landed commit beside the working tree, and the working tree
as its package builds it:
  git worktree add /tmp/base 87988a5
  bench/speed_bench.py --tree /tmp/base --tree . --package-tree . startup sessions fetch retr
  bench/speed_bench.py --tree /tmp/base --tree . tls-sessions tls-retr
"""

import argparse
import os
import pwd
import re
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SMALL_MESSAGE_BYTES = 4096
LARGE_USER_COUNT = 100_000
CLIENT_COUNTS = (1, 8, 32)
RETR_SIZES = ((1 << 20, "1 MiB"), (256 << 20, "256 MiB"))
TOOL_PATH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])


def fail(message):
    sys.exit(f"speed_bench: {message}")


def tool(name):
    found = shutil.which(name, path=TOOL_PATH)
    if found is None:
        fail(f"{name} not found")
    return found


# ---------------------------------------------------------------- fixtures

def text_lines(size, seed):
    """Deterministic text lines of 0 to 119 bytes, one in sixteen starting
    with a dot, cut to exactly size bytes (the last line may lack its LF)."""
    words = [b"the ", b"mail ", b"server ", b"of ", b"Orvendal ", b"sends ", b"lines ", b"to ", b"client ",
             b"fast "]
    state = seed
    pieces = []
    total = 0
    while total < size:
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        length = (state >> 8) % 120
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        line = bytearray(b"." if (state >> 8) % 16 == 0 else b"")
        while len(line) < length:
            state = (state * 1103515245 + 12345) & 0xFFFFFFFF
            line += words[(state >> 8) % 10]
        line += b"\n"
        pieces.append(bytes(line))
        total += len(line)
    return b"".join(pieces)[:size]


def encoded(message):
    """What RETR must send for the message's bytes, by the line rule."""
    lines = message.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    elif lines and lines[-1].endswith(b"\r"):
        lines[-1] = lines[-1][:-1]
    out = []
    for line in lines:
        if line.endswith(b"\r"):
            line = line[:-1]
        out.append((b"." if line.startswith(b".") else b"") + line + b"\r\n")
    return b"+OK Here comes your message...\r\n" + b"".join(out) + b".\r\n"


class Fixture:
    """The folder a bench server reads: etc/, mail/, log."""

    def __init__(self, root):
        self.root = root
        self.config = os.path.join(root, "etc/orvendal.conf")
        self.users = os.path.join(root, "etc/orvendal.auth")

    def prepare(self):
        shutil.rmtree(self.root, ignore_errors=True)
        os.makedirs(os.path.join(self.root, "etc"))
        self.configure()

    def configure(self, extra=""):
        """The configuration, with extra setting lines after the usual ones."""
        with open(self.config, "w") as out:
            out.write(f"LOGFILE={self.root}/orvendal.log\nMAILDIR={self.root}/mail/$USER/\nLOGLEVEL=1\n{extra}")

    def write_users(self, names, extra=0):
        """names log in with password "pw-NAME"; extra entries come first, so
        the search goes through all of them."""
        with open(self.users, "w") as out:
            for i in range(extra):
                out.write(f"user{i:06d} pw{i:06d}\n")
            for name in names:
                out.write(f"{name} pw-{name}\n")

    def mailbox(self, user, message):
        folder = os.path.join(self.root, "mail", user)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(os.path.join(folder, "new"))
        os.makedirs(os.path.join(folder, "cur"))
        with open(os.path.join(folder, "new", "1766370000.M1P1.bench"), "wb") as out:
            out.write(message)

    def clear_log(self):
        try:
            os.unlink(os.path.join(self.root, "orvendal.log"))
        except FileNotFoundError:
            pass


# Prints the flags dpkg-buildflags gives inside debian/rules, that is with
# the DEB_BUILD_MAINT_OPTIONS and the like that the rules file exports.
PACKAGE_FLAGS_PROBE = """speed-bench-flags:
\t@for flag in CFLAGS CXXFLAGS CPPFLAGS LDFLAGS; do printf '%s=%s\\n' $$flag "$$(dpkg-buildflags --get $$flag)"; done
"""


def package_settings(path):
    """(environment, CMake arguments) of the tree's Debian package build:
    the build flags as dh_auto_configure exports them and the -D arguments
    that debian/rules hands dh_auto_configure (tests off, as under nocheck)."""
    rules = os.path.join(path, "debian/rules")
    if not os.path.exists(rules):
        fail(f"{path} has no debian/rules")
    environment = dict(os.environ, DEB_BUILD_OPTIONS="nocheck")
    probe = subprocess.run([tool("make"), "-s", "-f", rules, "-f", "-", "speed-bench-flags"], cwd=path,
                           input=PACKAGE_FLAGS_PROBE, env=environment, capture_output=True, text=True)
    if probe.returncode != 0:
        fail(f"the build flags of {rules} could not be read:\n{probe.stderr}")
    flags = dict(line.split("=", 1) for line in probe.stdout.splitlines())
    recipe = subprocess.run([tool("make"), "-s", "-n", "-f", rules, "override_dh_auto_configure"], cwd=path,
                            env=environment, capture_output=True, text=True)
    words = shlex.split(recipe.stdout.replace("\\\n", " "))
    if recipe.returncode != 0 or "dh_auto_configure" not in words:
        fail(f"no dh_auto_configure in the override_dh_auto_configure of {rules}:\n{recipe.stderr}")
    after = words[words.index("dh_auto_configure") + 1:]
    arguments = [word for word in after[after.index("--") + 1:] if word.startswith("-D")] if "--" in after else []
    build_environment = dict(os.environ, CFLAGS=f"{flags['CFLAGS']} {flags['CPPFLAGS']}",
                             CXXFLAGS=f"{flags['CXXFLAGS']} {flags['CPPFLAGS']}", LDFLAGS=flags["LDFLAGS"])
    return build_environment, ["-DCMAKE_BUILD_TYPE=None", *arguments]


class Tree:
    """A source tree and its pause-free bench server, built as a Release
    build or, for package=True, as the tree's Debian package builds it."""

    def __init__(self, path, package=False):
        self.path = os.path.abspath(path)
        self.package = package
        self.build = os.path.join(self.path, "build/speed-bench-package" if package else "build/speed-bench")
        self.fixture = Fixture(os.path.join(self.build, "fixture"))
        self.server = os.path.join(self.build, "orvendal")
        # A tree that builds its server with TLS as a program of its own
        # (which the plain one hands TLS sessions over to) serves TLS ports
        # with that program.
        with open(os.path.join(self.path, "CMakeLists.txt")) as lists:
            self.split_tls = "orvendal-tls" in lists.read()
        self.tls_server = os.path.join(self.build, "orvendal-tls") if self.split_tls else self.server
        revision = subprocess.run(["git", "-C", self.path, "describe", "--always", "--dirty"],
                                  capture_output=True, text=True)
        self.name = f"{os.path.basename(self.path)}@{revision.stdout.strip() or '?'}{' pkg' if package else ''}"

    def make(self):
        if self.package:
            environment, flavour = package_settings(self.path)
            # The flags come from the environment only when the cache is new.
            try:
                os.unlink(os.path.join(self.build, "CMakeCache.txt"))
            except FileNotFoundError:
                pass
        else:
            environment = None
            flavour = ["-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"]
        configure = ["cmake", "-S", self.path, "-B", self.build, "-G", "Ninja", *flavour, "-DORVENDAL_PAUSES=OFF",
                     "-DBUILD_TESTING=OFF", f"-DORVENDAL_CONFIG_FILE={self.fixture.config}",
                     f"-DORVENDAL_USERS_FILE={self.fixture.users}"]
        targets = ["orvendal", *(["orvendal-tls"] if self.split_tls else [])]
        for command in (configure, ["cmake", "--build", self.build, "--target", *targets]):
            done = subprocess.run(command, capture_output=True, text=True, env=environment)
            if done.returncode != 0:
                fail(f"building {self.path} failed:\n{done.stdout}{done.stderr}")


def login(user):
    return f"USER {user}\r\nPASS pw-{user}\r\n".encode()


def median_spread(values, scale=1.0, digits=1):
    values = [v * scale for v in values]
    return f"{statistics.median(values):.{digits}f} [{min(values):.{digits}f} .. {max(values):.{digits}f}]"


def paired(trees, rounds, measure):
    """measure(tree) for every tree in every round, alternating the order."""
    results = {tree.name: [] for tree in trees}
    for round_number in range(rounds):
        order = trees if round_number % 2 == 0 else list(reversed(trees))
        for tree in order:
            results[tree.name].append(measure(tree))
    return results


# ---------------------------------------------------------------- start-up

SMALL_SESSION = b"STAT\r\nLIST\r\nRETR 1\r\nQUIT\r\n"


def spawn_session(server, session_input, output=subprocess.DEVNULL, prefix=()):
    """Runs one session on a file as standard input; returns (seconds, peak
    RSS in KiB as the kernel reports it for the child, standard error, exit
    status)."""
    with tempfile.TemporaryFile() as source:
        source.write(session_input)
        source.seek(0)
        start = time.perf_counter()
        process = subprocess.Popen([*prefix, server], stdin=source, stdout=output, stderr=subprocess.PIPE,
                                   cwd="/")
        _, status, usage = os.wait4(process.pid, 0)
        seconds = time.perf_counter() - start
        process.returncode = os.waitstatus_to_exitcode(status)
        errors = process.stderr.read()
        process.stderr.close()
        return seconds, usage.ru_maxrss, errors, process.returncode


def instructions(server, session_input):
    _, _, errors, _ = spawn_session(server, session_input,
                                    prefix=(tool("valgrind"), "--tool=callgrind", "--callgrind-out-file=/dev/null"))
    match = re.search(rb"Collected : (\d+)", errors)
    if not match:
        fail(f"no callgrind total for {server}:\n{errors.decode(errors='replace')}")
    return int(match.group(1))


def system_calls(server, session_input):
    with tempfile.NamedTemporaryFile() as report:
        spawn_session(server, session_input, prefix=(tool("strace"), "-c", "-o", report.name))
        text = open(report.name).read()
    # The total line: a single call that took nearly all the time also shows 100.00.
    match = re.search(r"^100\.00\s+\S+\s+\S+\s+(\d+)\s+(?:\d+\s+)?total$", text, re.M)
    if not match:
        fail(f"no strace total for {server}:\n{text}")
    return int(match.group(1))


def peak_rss(server, session_input):
    """Peak resident memory in KiB, through GNU time: a child forked from the
    interpreter would inherit the interpreter's high-water mark."""
    with tempfile.NamedTemporaryFile() as report:
        spawn_session(server, session_input, prefix=(tool("time"), "-f", "%M", "-o", report.name))
        return int(open(report.name).read().split()[-1])


def check_small_session(tree, user):
    with tempfile.TemporaryFile() as output:
        _, _, errors, status = spawn_session(tree.server, login(user) + SMALL_SESSION, output)
        output.seek(0)
        answer = output.read()
    if status != 0 or errors or b"+OK Authentication passed." not in answer or not answer.endswith(
            b"+OK See you later!\r\n"):
        fail(f"{tree.name}: the small session went wrong:\n{answer[:300]!r}\n{errors!r}")


def startup_figures(server, session_input):
    return {"instructions": instructions(server, session_input),
            "system calls": system_calls(server, session_input),
            "rss": peak_rss(server, session_input),
            "wall": spawn_session(server, session_input)[0]}


def bench_startup(trees, rounds):
    """Every figure in paired rounds. The 100,000-entry table is also set
    against the 3-entry one: instructions and wall time as a ratio, peak RSS
    against the table file's size."""
    message = text_lines(SMALL_MESSAGE_BYTES, 7)
    print(f"\n== Start-up: small session (USER/PASS, STAT, LIST, RETR 1 of 4 KB, QUIT), {rounds} rounds ==")
    print("   median [lowest .. highest]")
    medians = {}
    for label, extra in (("3-entry user table", 2), (f"{LARGE_USER_COUNT:,}-entry user table", LARGE_USER_COUNT)):
        for tree in trees:
            tree.fixture.prepare()
            tree.fixture.write_users(["alice"], extra)
            tree.fixture.mailbox("alice", message)
            check_small_session(tree, "alice")
        size = os.path.getsize(trees[0].fixture.users)
        session_input = login("alice") + SMALL_SESSION
        print(f"-- {label} ({size:,} bytes)")
        runs = paired(trees, rounds, lambda tree: startup_figures(tree.server, session_input))
        for tree in trees:
            figures = {key: [run[key] for run in runs[tree.name]] for key in runs[tree.name][0]}
            medians[(tree.name, extra)] = {key: statistics.median(values) for key, values in figures.items()}
            print(f"  {tree.name:32} instructions {median_spread(figures['instructions'], 1, 0)}"
                  f"   system calls {median_spread(figures['system calls'], 1, 0)}"
                  f"   peak RSS KiB {median_spread(figures['rss'], 1, 0)}"
                  f"   wall ms {median_spread(figures['wall'], 1e3, 2)}")
        if extra == LARGE_USER_COUNT:
            print(f"-- {LARGE_USER_COUNT:,} entries against 3 (medians); peak RSS against the file's"
                  f" {size / 1024:,.0f} KiB")
            for tree in trees:
                large, small = medians[(tree.name, extra)], medians[(tree.name, 2)]
                print(f"  {tree.name:32} instructions x{large['instructions'] / small['instructions']:.2f}"
                      f"   wall x{large['wall'] / small['wall']:.2f}"
                      f"   peak RSS - file = {large['rss'] - size / 1024:,.0f} KiB")
        for tree in trees:
            tree.fixture.clear_log()


# ---------------------------------------------------------------- xinetd

def xinetd_config(tree, port, server=None, server_args=()):
    """The service for the tree's server, or for another program started the
    same way (server, with its arguments)."""
    args = f"\tserver_args\t= {' '.join(server_args)}\n" if server_args else ""
    return f"""defaults
{{
}}
service orvendal-bench
{{
	disable		= no
	type		= UNLISTED
	socket_type	= stream
	protocol	= tcp
	wait		= no
	bind		= 127.0.0.1
	port		= {port}
	user		= {pwd.getpwuid(os.getuid()).pw_name}
	server		= {server or tree.server}
{args}	passenv		=
	instances	= UNLIMITED
	per_source	= UNLIMITED
	cps		= 1000000 1
}}
"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def build_load_client(folder):
    """The C++ load client, built once for every tree: the clients' own
    work must stay small beside the servers' or it hides their difference."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "session_load.cpp")
    binary = os.path.join(folder, "session_load")
    done = subprocess.run([tool("c++"), "-std=c++20", "-O2", "-pthread", "-o", binary, source],
                          capture_output=True, text=True)
    if done.returncode != 0:
        fail(f"building the load client failed:\n{done.stderr}")
    return binary


def build_plain_limit(folder):
    """The canned-answer limit (plain_limit.cpp), static like the server."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plain_limit.cpp")
    binary = os.path.join(folder, "plain_limit")
    done = subprocess.run([tool("c++"), "-std=c++20", "-O2", "-static", "-o", binary, source],
                          capture_output=True, text=True)
    if done.returncode != 0:
        fail(f"building the plain limit failed:\n{done.stderr}")
    return binary


class PlainColumn:
    """One row of the plain xinetd benchmarks: a tree's server, or the limit
    program with its answers file."""

    def __init__(self, name, tree=None, command=None):
        self.name = name
        self.tree = tree
        self.command = command or [tree.server]


def run_xinetd(column, clients, seconds, load_client, expected_file, server_cpus=None, requests_file=None):
    """One timed run: (sessions/s, CPU seconds a session of xinetd and all it
    started). With server_cpus, xinetd and its servers run on those CPUs."""
    port = free_port()
    run = tempfile.mkdtemp(prefix="speed-xinetd-")
    conf = os.path.join(run, "xinetd.conf")
    log = os.path.join(run, "xinetd.log")
    with open(conf, "w") as out:
        out.write(xinetd_config(column.tree, port, column.command[0], column.command[1:]))
    with PinnedTo(server_cpus or os.sched_getaffinity(0)):
        xinetd = subprocess.Popen([tool("xinetd"), "-dontfork", "-f", conf, "-pidfile", os.path.join(run, "pid"),
                                   "-filelog", log], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if os.path.exists(log) and b"Started working" in open(log, "rb").read():
            break
        time.sleep(0.02)
    else:
        xinetd.kill()
        fail(f"xinetd did not start for {column.name}")
    start = time.perf_counter()
    load = subprocess.run([load_client, str(port), str(seconds), str(clients), expected_file,
                           *([requests_file] if requests_file else [])], capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    time.sleep(0.2)  # the last servers end and are reaped by xinetd
    xinetd.send_signal(signal.SIGTERM)
    _, _, usage = os.wait4(xinetd.pid, 0)
    xinetd.returncode = 0
    shutil.rmtree(run, ignore_errors=True)
    if load.returncode != 0:
        fail(f"the load client failed: {load.stderr}")
    sessions, failures, _ = load.stdout.split()
    sessions, failures = int(sessions), int(failures)
    if failures or sessions == 0:
        fail(f"{column.name}: {failures} of {sessions + failures} sessions went wrong with {clients} clients")
    cpu = usage.ru_utime + usage.ru_stime
    return sessions / elapsed, cpu / sessions


def rounds_against_limit(columns, client_counts, rounds, measure, rate_digits, cpu_scale, cpu_digits, cpu_unit):
    """measure(column, clients) -> (sessions/s, CPU seconds a session) for
    every column and client count in every round, the order of the columns
    alternating; then each column's medians and spread, and their ratio to
    the column named "limit"."""
    figures = {}
    for round_number in range(rounds):
        for clients in client_counts:
            order = columns if (round_number + clients) % 2 == 0 else list(reversed(columns))
            for column in order:
                figures.setdefault((column.name, clients), []).append(measure(column, clients))
    for clients in client_counts:
        print(f"-- {clients} parallel client(s)")
        limit_rate = statistics.median(r for r, _ in figures[("limit", clients)])
        limit_cpu = statistics.median(c for _, c in figures[("limit", clients)])
        for column in columns:
            rate = [r for r, _ in figures[(column.name, clients)]]
            cpu = [c for _, c in figures[(column.name, clients)]]
            print(f"  {column.name:32} {median_spread(rate, 1, rate_digits):>28} sessions/s"
                  f"   CPU/session {median_spread(cpu, cpu_scale, cpu_digits)} {cpu_unit}"
                  f"   {ratio(statistics.median(rate), limit_rate)} sessions/s,"
                  f" {ratio(statistics.median(cpu), limit_cpu)} CPU")


def bench_sessions(trees, options):
    rounds, seconds = options.rounds, options.seconds
    server_cpus = cpu_list(options.server_cpus)
    message = text_lines(SMALL_MESSAGE_BYTES, 11)
    expected_retr = encoded(message)
    users = [f"u{i}" for i in range(max(CLIENT_COUNTS))]
    for tree in trees:
        tree.fixture.prepare()
        tree.fixture.write_users(users)
        for user in users:
            tree.fixture.mailbox(user, message)
    work = tempfile.mkdtemp(prefix="speed-load-")
    load_client = build_load_client(work)
    expected_file = os.path.join(work, "expected-retr")
    with open(expected_file, "wb") as out:
        out.write(expected_retr)
    # The limit answers with the first tree's own bytes for this session.
    answers_list = plain_answers(trees[0], "u0", TLS_SESSION_REQUESTS)
    if answers_list[4] != expected_retr:
        fail(f"{trees[0].name}: RETR 1 is not what it should be")
    answers = os.path.join(work, "session-answers")
    write_answers(answers, answers_list)
    columns = [PlainColumn("limit", command=[build_plain_limit(work), answers]),
               *(PlainColumn(tree.name, tree) for tree in trees)]
    print(f"\n== Sessions through xinetd (USER/PASS, STAT, RETR 1 of 4 KB, QUIT), {rounds} rounds of {seconds} s ==")
    print("   sessions/s median [lowest .. highest]; CPU per session (xinetd + servers) in microseconds;"
          f" xinetd and servers on CPUs {options.server_cpus}; the medians' ratio to the limit's (canned answers)")
    rounds_against_limit(columns, CLIENT_COUNTS, rounds,
                         lambda column, clients: run_xinetd(column, clients, seconds, load_client, expected_file,
                                                            server_cpus),
                         rate_digits=0, cpu_scale=1e6, cpu_digits=0, cpu_unit="us")
    for tree in trees:
        tree.fixture.clear_log()
    shutil.rmtree(work, ignore_errors=True)


FETCH_MESSAGES = 1000
FETCH_CLIENT_COUNTS = (1, 8)


def fetch_requests():
    return b"UIDL\r\n" + b"".join(f"RETR {i}\r\n".encode() for i in range(1, FETCH_MESSAGES + 1)) + b"QUIT\r\n"


def bench_fetch(trees, options):
    """UIDL and RETR of 1,000 messages of 4 KB, QUIT, through xinetd."""
    rounds, seconds = options.rounds, options.seconds
    server_cpus = cpu_list(options.server_cpus)
    messages = [text_lines(SMALL_MESSAGE_BYTES, 1000 + i) for i in range(FETCH_MESSAGES)]
    users = [f"u{i}" for i in range(max(FETCH_CLIENT_COUNTS))]
    for tree in trees:
        tree.fixture.prepare()
        tree.fixture.write_users(users)
        for user in users:
            tree.fixture.mailbox(user, messages[0])
            folder = os.path.join(tree.fixture.root, "mail", user, "new")
            for i, message in enumerate(messages[1:], 2):
                with open(os.path.join(folder, f"{1766370000 + i}.M{i}P1.bench"), "wb") as out:
                    out.write(message)
    requests = fetch_requests()
    # Every tree must send every message byte for byte, in the same order as
    # the first tree; the limit sends the first tree's answers.
    wanted = sorted(encoded(message) for message in messages)
    reference = None
    for tree in reversed(trees):
        answers_list = plain_answers(tree, "u0", requests)
        retrs = answers_list[4:4 + FETCH_MESSAGES]
        if sorted(retrs) != wanted:
            fail(f"{tree.name}: the fetch session's RETR answers are not byte-exact")
        if reference is not None and b"".join(retrs) != reference:
            fail(f"{tree.name}: the messages come in another order than in {trees[-1].name}")
        reference = b"".join(retrs)
    work = tempfile.mkdtemp(prefix="speed-fetch-")
    load_client = build_load_client(work)
    expected_file = os.path.join(work, "expected")
    with open(expected_file, "wb") as out:
        out.write(reference)
    requests_file = os.path.join(work, "requests")
    with open(requests_file, "wb") as out:
        out.write(requests)
    answers = os.path.join(work, "fetch-answers")
    write_answers(answers, answers_list)
    del reference
    columns = [PlainColumn("limit", command=[build_plain_limit(work), answers]),
               *(PlainColumn(tree.name, tree) for tree in trees)]
    print(f"\n== Fetch through xinetd (USER/PASS, UIDL, RETR of {FETCH_MESSAGES:,} messages of 4 KB, QUIT),"
          f" {rounds} rounds of {seconds} s ==")
    print("   sessions/s median [lowest .. highest]; server CPU per session (xinetd + servers) in ms;"
          f" xinetd and servers on CPUs {options.server_cpus}; the medians' ratio to the limit's (canned answers)")
    rounds_against_limit(columns, FETCH_CLIENT_COUNTS, rounds,
                         lambda column, clients: run_xinetd(column, clients, seconds, load_client, expected_file,
                                                            server_cpus, requests_file),
                         rate_digits=1, cpu_scale=1e3, cpu_digits=2, cpu_unit="ms")
    for tree in trees:
        tree.fixture.prepare()
    shutil.rmtree(work, ignore_errors=True)


# ---------------------------------------------------------------- RETR

def drain(command, session_input, cwd="/"):
    """Runs the command with the input on a pipe and its output on a pipe
    that is read and counted; returns (seconds, bytes)."""
    read_end, write_end = os.pipe()
    input_read, input_write = os.pipe()
    start = time.perf_counter()
    process = subprocess.Popen(command, stdin=input_read, stdout=write_end, stderr=subprocess.DEVNULL, cwd=cwd)
    os.close(write_end)
    os.close(input_read)
    os.write(input_write, session_input)
    os.close(input_write)
    buffer = bytearray(1 << 20)
    view = memoryview(buffer)
    total = 0
    while True:
        got = os.readv(read_end, [view])
        if got == 0:
            break
        total += got
    os.close(read_end)
    _, status, _ = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        fail(f"{command[0]} ended with {process.returncode}")
    return time.perf_counter() - start, total


def bench_retr(trees, options):
    rounds = options.rounds
    cat = tool("cat")
    print(f"\n== RETR against cat into a pipe, {rounds} rounds ==")
    for size, label in RETR_SIZES:
        message = text_lines(size, 3)
        expected = encoded(message)
        greeting_and_login = None
        peaks = {}
        for tree in trees:
            tree.fixture.prepare()
            tree.fixture.write_users(["big"])
            tree.fixture.mailbox("big", message)
            # Byte for byte, once, outside the timed rounds.
            with tempfile.TemporaryFile() as output:
                spawn_session(tree.server, login("big") + b"RETR 1\r\nQUIT\r\n", output)
                output.seek(0)
                answer = output.read()
            peaks[tree.name] = []
            start = answer.find(b"+OK Here comes your message...")
            if start < 0 or not answer.endswith(b"+OK See you later!\r\n") or \
                    answer[start:start + len(expected)] != expected:
                fail(f"{tree.name}: RETR of {label} is not byte-exact")
            greeting_and_login = len(answer) - len(expected)
        message_path = os.path.join(trees[0].fixture.root, "mail/big/new/1766370000.M1P1.bench")
        session_input = login("big") + b"RETR 1\r\nQUIT\r\n"
        times = {tree.name: [] for tree in trees}
        cat_times = []
        for round_number in range(rounds):
            order = trees if round_number % 2 == 0 else list(reversed(trees))
            for tree in order:
                seconds, total = drain([tree.server], session_input)
                if total < len(expected):
                    fail(f"{tree.name}: RETR sent too little")
                times[tree.name].append(seconds)
                # The peak RSS through GNU time, untimed.
                peaks[tree.name].append(peak_rss(tree.server, session_input))
                seconds, total = drain([cat, message_path], b"")
                if total != size:
                    fail("cat sent too little")
                cat_times.append(seconds)
        cat_median = statistics.median(cat_times)
        print(f"-- {label} message ({len(expected):,} bytes sent, {greeting_and_login} more for the session)")
        print(f"  {'cat':32} ms {median_spread(cat_times, 1e3, 2)}")
        for tree in trees:
            print(f"  {tree.name:32} ms {median_spread(times[tree.name], 1e3, 2)}   throughput / cat "
                  f"{cat_median / statistics.median(times[tree.name]):.2f}"
                  f"  peak RSS KiB {median_spread(peaks[tree.name], 1, 0)}")
        retr_over_tcp(trees, options, label, message_path, expected)
        for tree in trees:
            tree.fixture.prepare()  # the large message goes


LIMIT_BLOCK_SIZES = tuple(8192 << shift for shift in range(8))  # 8 KiB .. 1 MiB


def tcp_session(command, requests, cpus, keep=False):
    """One session over loopback TCP: the program is started on the accepted
    socket (on the given CPUs), this process is the client, sends the
    requests and reads to the end. Returns (seconds, bytes received, the
    bytes if keep, the program's standard error)."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        client = socket.create_connection(listener.getsockname())
        connection, _ = listener.accept()
    with client:
        start = time.perf_counter()
        with connection, PinnedTo(cpus):
            server = subprocess.Popen(command, stdin=connection, stdout=connection, stderr=subprocess.PIPE, cwd="/")
        client.sendall(requests)
        buffer = bytearray(1 << 20)
        kept = bytearray()
        total = 0
        while True:
            got = client.recv_into(buffer)
            if got == 0:
                break
            total += got
            if keep:
                kept += buffer[:got]
        errors = server.stderr.read()
        server.stderr.close()
        server.wait()
        seconds = time.perf_counter() - start
    if server.returncode != 0:
        fail(f"{command[0]} ended with {server.returncode} over TCP: {errors[:300]!r}")
    return seconds, total, bytes(kept) if keep else None, errors


def retr_over_tcp(trees, options, label, message_path, expected):
    """RETR of the message over loopback TCP against the limit, a plain copy
    of the same session's bytes into the same kind of socket at block sizes
    of 8 KiB .. 1 MiB, and against dd bs=8k of the RETR answer into a pipe."""
    cpus = cpu_list(options.server_cpus)
    work = tempfile.mkdtemp(prefix="speed-retr-tcp-")
    limit = build_plain_limit(work)
    requests = login("big") + b"RETR 1\r\nQUIT\r\n"
    answers_list = plain_answers(trees[0], "big", b"RETR 1\r\nQUIT\r\n")
    if answers_list[3] != expected:
        fail(f"{trees[0].name}: RETR of {label} is not byte-exact")
    answers = os.path.join(work, "retr-answers")
    write_answers(answers, answers_list)
    del answers_list
    encoded_path = os.path.join(work, "retr-answer")
    with open(encoded_path, "wb") as out:
        out.write(expected)
    rows = [(f"limit block {size >> 20} MiB" if size >= 1 << 20 else f"limit block {size >> 10} KiB",
             [limit, answers, str(size)]) for size in LIMIT_BLOCK_SIZES]
    rows += [(tree.name, [tree.server]) for tree in trees]
    # Byte for byte and peak RSS, once per row, outside the timed rounds.
    peaks = {}
    for name, command in rows:
        with tempfile.NamedTemporaryFile() as report:
            _, _, received, _ = tcp_session([tool("time"), "-f", "%M", "-o", report.name, *command], requests, cpus,
                                            keep=True)
            peaks[name] = int(open(report.name).read().split()[-1])
        start = received.find(b"+OK Here comes your message...")
        if not received.startswith(b"+OK ") or start < 0 or not received.endswith(b"+OK See you later!\r\n") or \
                received[start:start + len(expected)] != expected:
            fail(f"{name}: RETR of {label} over TCP is not byte-exact")
        del received
    dd = [tool("dd"), f"if={encoded_path}", "bs=8k", "status=none"]
    rates = {name: [] for name, _ in rows}
    rates["dd"] = []
    for round_number in range(options.rounds):
        order = rows if round_number % 2 == 0 else list(reversed(rows))
        for name, command in order:
            seconds, total, _, _ = tcp_session(command, requests, cpus)
            if total < len(expected):
                fail(f"{name}: RETR over TCP sent too little")
            rates[name].append(len(expected) / seconds / 1e6)
        with PinnedTo(cpus):
            seconds, total = drain(dd, b"")
        if total != len(expected):
            fail("dd sent too little")
        rates["dd"].append(len(expected) / seconds / 1e6)
    limits = [name for name, _ in rows[:len(LIMIT_BLOCK_SIZES)]]
    best = max(limits, key=lambda name: statistics.median(rates[name]))
    best_rate = statistics.median(rates[best])
    dd_rate = statistics.median(rates["dd"])
    print(f"-- {label} message over loopback TCP (server on CPUs {options.server_cpus}): MB/s of the RETR answer"
          " over the time from the server's start to the end of the connection, median [lowest .. highest]")
    for name in limits:
        print(f"  {name:32} {median_spread(rates[name], 1, 0):>24} MB/s {ratio(statistics.median(rates[name]), best_rate)}"
              f"  peak RSS KiB {peaks[name]}{'   <- best' if name == best else ''}")
    print(f"  {'dd bs=8k into a pipe':32} {median_spread(rates['dd'], 1, 0):>24} MB/s")
    for tree in trees:
        rate = statistics.median(rates[tree.name])
        print(f"  {tree.name:32} {median_spread(rates[tree.name], 1, 0):>24} MB/s {ratio(rate, best_rate)} limit"
              f" ({best[6:]}), {ratio(rate, dd_rate)} dd  peak RSS KiB {peaks[tree.name]}")
    shutil.rmtree(work, ignore_errors=True)


# ---------------------------------------------------------------- TLS

TICKET_KEY_BYTES = 80  # what the limit takes: key name, HMAC key, AES key
TLS_SESSION_REQUESTS = b"STAT\r\nRETR 1\r\nQUIT\r\n"


def cpu_list(text):
    """The CPUs of a taskset-style list such as "12-14" or "0-3,8"."""
    cpus = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


class TlsKit:
    """What the TLS benchmarks share: an ECDSA P-256 certificate and key made
    once, the limit program (static like the server, and dynamic), the TLS
    load client, a ticket key, and the CPUs of servers and clients."""

    def __init__(self, work, options):
        self.work = work
        self.server_cpus = cpu_list(options.server_cpus)
        self.client_cpus = options.client_cpus
        self.certificate = os.path.join(work, "cert.pem")
        self.key = os.path.join(work, "key.pem")
        made = subprocess.run([tool("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", self.key, "-out",
                               self.certificate, "-days", "30", "-subj", "/CN=127.0.0.1"], capture_output=True)
        if made.returncode != 0:
            fail(f"no certificate:\n{made.stderr.decode(errors='replace')}")
        here = os.path.dirname(os.path.abspath(__file__))
        self.limit = self.compile(os.path.join(here, "tls_limit.cpp"), "tls_limit", ["-static"])
        self.limit_dynamic = self.compile(os.path.join(here, "tls_limit.cpp"), "tls_limit-dynamic", [])
        self.client = self.compile(os.path.join(here, "tls_load.cpp"), "tls_load", ["-pthread"])
        # One ticket key: raw for the limit, as a line of hexadecimal digits
        # (readable by its owner only) for the trees' servers, unless
        # --ticket-key names their file.
        key = os.urandom(TICKET_KEY_BYTES)
        self.limit_ticket_key = os.path.join(work, "limit-ticket.key")
        with open(self.limit_ticket_key, "wb") as out:
            out.write(key)
        self.tree_ticket_key = options.ticket_key or os.path.join(work, "tickets")
        if not options.ticket_key:
            with open(os.open(self.tree_ticket_key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as out:
                out.write(key.hex() + "\n")
        self.stunnel = tool("stunnel4")

    def compile(self, source, name, flags):
        binary = os.path.join(self.work, name)
        done = subprocess.run([tool("c++"), "-std=c++20", "-O2", *flags, "-o", binary, source, "-lssl", "-lcrypto",
                               "-pthread"], capture_output=True, text=True)
        if done.returncode != 0:
            fail(f"building {name} failed:\n{done.stderr}")
        return binary


def tree_resumes(tree):
    """True when the tree's server takes a ticket key file."""
    settings = os.path.join(tree.path, "src/config/settings.cpp")
    return os.path.exists(settings) and "TLSTICKETKEY" in open(settings).read()


class TlsColumn:
    """One way of serving TLS: a tree's server with its own TLS ("native"),
    the tree's server behind stunnel started per connection by xinetd
    ("stunnel inetd") or behind one stunnel daemon ("stunnel daemon"), or the
    limit program ("limit", "limit dynamic"); resumed for sessions resumed
    from a ticket."""

    def __init__(self, kind, tree=None, resumed=False):
        self.kind = kind
        self.tree = tree
        self.resumed = resumed
        label = kind + (" resumed" if resumed else "")
        self.name = f"{tree.name} {label}" if tree else label

    def configure(self, kit):
        """The tree's settings for this column: TLS in the server or not."""
        if self.tree is None:
            return
        if self.kind == "native":
            extra = f"TLSMODE=implicit\nTLSCERT={kit.certificate}\nTLSKEY={kit.key}\n"
            if self.resumed:
                extra += f"TLSTICKETKEY={kit.tree_ticket_key}\n"
            self.tree.fixture.configure(extra)
        else:
            self.tree.fixture.configure()

    def stunnel_config(self, kit, run, port=None):
        """stunnel in front of the tree's server: in inetd mode without a
        port, as a daemon listening on it with one."""
        path = os.path.join(run, "stunnel.conf")
        lines = ["pid =", "syslog = no", f"output = {os.path.join(run, 'stunnel.log')}"]
        if port is not None:
            lines += ["foreground = yes", "[pop3s]", f"accept = 127.0.0.1:{port}"]
        lines += [f"cert = {kit.certificate}", f"key = {kit.key}", "sslVersionMin = TLSv1.2",
                  f"exec = {self.tree.server}", "execArgs = orvendal"]
        with open(path, "w") as out:
            out.write("\n".join(lines) + "\n")
        return path

    def command(self, kit, run, answers):
        """The program and arguments that serve one connection on standard
        input and output (not for the daemon)."""
        if self.kind == "native":
            return [self.tree.tls_server]
        if self.kind == "stunnel inetd":
            return [kit.stunnel, self.stunnel_config(kit, run)]
        if self.kind in ("limit", "limit dynamic"):
            program = kit.limit if self.kind == "limit" else kit.limit_dynamic
            return [program, kit.certificate, kit.key, answers, *([kit.limit_ticket_key] if self.resumed else [])]
        fail(f"no command for {self.kind}")


def split_answers(output, requests):
    """The server's output cut into its answers: the greeting, then one per
    request line (RETR's up to its terminating dot line)."""
    answers = []
    at = output.index(b"\r\n") + 2
    answers.append(output[:at])
    for line in requests.split(b"\r\n")[:-1]:
        multi = (line.startswith(b"RETR") or line in (b"UIDL", b"LIST")) and output.startswith(b"+OK", at)
        end = output.index(b"\r\n.\r\n", at) + 5 if multi else output.index(b"\r\n", at) + 2
        answers.append(output[at:end])
        at = end
    if at != len(output):
        fail("the server's output has bytes after the answer to QUIT")
    return answers


def write_answers(path, answers):
    """The limit's answers file: a line of lengths, then the bytes."""
    with open(path, "wb") as out:
        out.write(" ".join(str(len(answer)) for answer in answers).encode() + b"\n")
        for answer in answers:
            out.write(answer)


def plain_answers(tree, user, requests):
    """What the tree's server answers in clear, cut into answers."""
    tree.fixture.configure()
    with tempfile.TemporaryFile() as output:
        _, _, errors, status = spawn_session(tree.server, login(user) + requests, output)
        output.seek(0)
        answer = output.read()
    if status != 0 or errors or not answer.endswith(b"+OK See you later!\r\n"):
        fail(f"{tree.name}: the plain session went wrong:\n{answer[:300]!r}\n{errors!r}")
    return split_answers(answer, login(user) + requests)


class PinnedTo:
    """Runs the block with this process on the given CPUs, so that what it
    starts runs there."""

    def __init__(self, cpus):
        self.cpus = cpus

    def __enter__(self):
        self.before = os.sched_getaffinity(0)
        os.sched_setaffinity(0, self.cpus)

    def __exit__(self, *_):
        os.sched_setaffinity(0, self.before)


def wait_for_text(path, text, process, what):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if os.path.exists(path) and text in open(path, "rb").read():
            return
        if process.poll() is not None:
            break
        time.sleep(0.02)
    process.kill()
    process.wait()
    fail(f"{what} did not start")


def start_tls_service(column, kit, port, run, answers):
    """The listening side of a column on 127.0.0.1:port, on the server CPUs."""
    column.configure(kit)
    with PinnedTo(kit.server_cpus):
        if column.kind == "stunnel daemon":
            process = subprocess.Popen([kit.stunnel, column.stunnel_config(kit, run, port)],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for_text(os.path.join(run, "stunnel.log"), b"Configuration successful", process, column.name)
            return process
        command = column.command(kit, run, answers)
        conf = os.path.join(run, "xinetd.conf")
        log = os.path.join(run, "xinetd.log")
        with open(conf, "w") as out:
            out.write(xinetd_config(column.tree, port, command[0], command[1:]))
        process = subprocess.Popen([tool("xinetd"), "-dontfork", "-f", conf, "-pidfile", os.path.join(run, "pid"),
                                    "-filelog", log], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_text(log, b"Started working", process, f"xinetd for {column.name}")
    return process


def run_tls_sessions(column, kit, clients, seconds, answers, expected_file):
    """One timed run: (sessions/s, server CPU seconds a session, client CPU
    seconds a session, client CPU share of its CPUs). The server CPU counts
    the super-server (xinetd or the stunnel daemon) and all it started."""
    port = free_port()
    run = tempfile.mkdtemp(prefix="speed-tls-")
    service = start_tls_service(column, kit, port, run, answers)
    start = time.perf_counter()
    load = subprocess.run([tool("taskset"), "-c", kit.client_cpus, kit.client, "sessions", str(port), str(seconds),
                           str(clients), expected_file, "resumed" if column.resumed else "full"],
                          capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    time.sleep(0.2)  # the last servers end and are reaped
    service.send_signal(signal.SIGTERM)
    _, _, usage = os.wait4(service.pid, 0)
    service.returncode = 0
    shutil.rmtree(run, ignore_errors=True)
    if load.returncode != 0:
        fail(f"the TLS load client failed: {load.stderr}")
    sessions, failures, client_cpu, resumed = load.stdout.split()
    sessions, failures, resumed = int(sessions), int(failures), int(resumed)
    if failures or sessions == 0:
        fail(f"{column.name}: {failures} of {sessions + failures} sessions went wrong with {clients} clients"
             + (" (does the server take the ticket key? see --ticket-key)" if column.resumed and column.tree else ""))
    if column.resumed and resumed < sessions - clients:
        fail(f"{column.name}: only {resumed} of {sessions} sessions were resumed")
    if not column.resumed and resumed:
        fail(f"{column.name}: {resumed} sessions were resumed")
    client_cpus = len(cpu_list(kit.client_cpus))
    return (sessions / elapsed, (usage.ru_utime + usage.ru_stime) / sessions, float(client_cpu) / sessions,
            float(client_cpu) / (elapsed * client_cpus))


def tls_columns(trees, options, kinds):
    """The columns for the trees, the limit first; resumed ones where the
    tree's server resumes sessions (or where --resumption on says so)."""
    columns = [TlsColumn("limit")]
    if options.limit_dynamic:
        columns.append(TlsColumn("limit dynamic"))
    resuming = [tree for tree in trees if options.resumption == "on" or
                (options.resumption == "auto" and tree_resumes(tree))]
    if options.resumption != "off":
        columns.append(TlsColumn("limit", resumed=True))
    for tree in trees:
        columns += [TlsColumn(kind, tree) for kind in kinds]
        if tree in resuming:
            columns.append(TlsColumn("native", tree, resumed=True))
    return columns


def ratio(value, reference):
    return f"x{value / reference:.2f}"


def bench_tls_sessions(trees, options, kit):
    message = text_lines(SMALL_MESSAGE_BYTES, 11)
    expected_retr = encoded(message)
    users = [f"u{i}" for i in range(max(CLIENT_COUNTS))]
    for tree in trees:
        tree.fixture.prepare()
        tree.fixture.write_users(users)
        for user in users:
            tree.fixture.mailbox(user, message)
    answers_list = plain_answers(trees[0], "u0", TLS_SESSION_REQUESTS)
    if answers_list[4] != expected_retr:
        fail(f"{trees[0].name}: RETR 1 is not what it should be")
    answers = os.path.join(kit.work, "session-answers")
    write_answers(answers, answers_list)
    expected_file = os.path.join(kit.work, "expected-retr")
    with open(expected_file, "wb") as out:
        out.write(expected_retr)
    columns = tls_columns(trees, options, [kind for kind in ("native", "stunnel inetd", "stunnel daemon")
                                           if kind in options.tls_kinds])
    # Every column once, briefly and untimed: a fault shows before the rounds.
    for column in columns:
        run_tls_sessions(column, kit, 2, 0.3, answers, expected_file)
    rounds, seconds = options.rounds, options.seconds
    print(f"\n== TLS sessions through xinetd on CPUs {options.server_cpus} (TLS 1.3 full handshake, ECDSA P-256,"
          f" X25519; USER/PASS, STAT, RETR 1 of 4 KB, QUIT), {rounds} rounds of {seconds} s ==")
    print("   sessions/s and server CPU per session (super-server + all it starts): median [lowest .. highest],"
          " and the medians' ratio to the limit's; client CPU per session and its share of the client's"
          f" CPUs ({kit.client_cpus})")
    figures = {}
    for round_number in range(rounds):
        for clients in CLIENT_COUNTS:
            order = columns if (round_number + clients) % 2 == 0 else list(reversed(columns))
            for column in order:
                figures.setdefault((column.name, clients), []).append(
                    run_tls_sessions(column, kit, clients, seconds, answers, expected_file))
    for clients in CLIENT_COUNTS:
        print(f"-- {clients} parallel client(s)")
        for column in columns:
            runs = figures[(column.name, clients)]
            rate, cpu, client_cpu, share = ([run[i] for run in runs] for i in range(4))
            reference = figures[("limit resumed" if column.resumed else "limit", clients)]
            limit_rate = statistics.median(run[0] for run in reference)
            limit_cpu = statistics.median(run[1] for run in reference)
            print(f"  {column.name:44} {median_spread(rate, 1, 0):>20} sessions/s"
                  f" {ratio(statistics.median(rate), limit_rate)}"
                  f"   CPU/session {median_spread(cpu, 1e3, 2)} ms {ratio(statistics.median(cpu), limit_cpu)}"
                  f"   client {statistics.median(client_cpu) * 1e3:.2f} ms, {statistics.median(share):.0%}")
    for tree in trees:
        tree.fixture.prepare()


def tls_retr_once(column, kit, user, answers, output="-", rss=False):
    """One session over loopback TCP: the client connects, the column's
    program is started on the accepted socket (pinned to the server CPUs).
    Returns (seconds, bytes received) or, with rss, the program's peak RSS
    in KiB through GNU time."""
    run = tempfile.mkdtemp(prefix="speed-tls-retr-")
    column.configure(kit)
    command = column.command(kit, run, answers)
    report = os.path.join(run, "rss")
    if rss:
        command = [tool("time"), "-f", "%M", "-o", report, *command]
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        client = subprocess.Popen([tool("taskset"), "-c", kit.client_cpus, kit.client, "retr",
                                   str(listener.getsockname()[1]), user, output], stdout=subprocess.PIPE, text=True)
        connection, _ = listener.accept()
        with connection, PinnedTo(kit.server_cpus):
            server = subprocess.Popen(command, stdin=connection, stdout=connection, stderr=subprocess.DEVNULL,
                                      cwd="/")
    out, _ = client.communicate(timeout=300)
    server.wait()
    peak = int(open(report).read().split()[-1]) if rss else None
    shutil.rmtree(run, ignore_errors=True)
    if client.returncode != 0 or server.returncode != 0:
        fail(f"{column.name}: the TLS RETR session failed ({client.returncode}, {server.returncode})")
    seconds, total = out.split()
    return peak if rss else (float(seconds), int(total))


def bench_tls_retr(trees, options, kit):
    columns = tls_columns(trees, argparse.Namespace(limit_dynamic=False, resumption="off"),
                          [kind for kind in ("native", "stunnel inetd") if kind in options.tls_kinds])
    print(f"\n== RETR over TLS on loopback TCP (server on CPUs {options.server_cpus}), {options.rounds} rounds ==")
    print("   MB/s (10^6 bytes of the RETR answer over the time from connect to the server's end):"
          " median [lowest .. highest] and the medians' ratio to the limit's; peak RSS of the session's process")
    for size, label in RETR_SIZES:
        message = text_lines(size, 3)
        expected = encoded(message)
        for tree in trees:
            tree.fixture.prepare()
            tree.fixture.write_users(["big"])
            tree.fixture.mailbox("big", message)
        requests = b"RETR 1\r\nQUIT\r\n"
        # What each tree's server sends in clear after its greeting, which
        # differs from session to session; the limit sends the first tree's.
        after_greeting = {}
        for tree in reversed(trees):
            reference = plain_answers(tree, "big", requests)
            if reference[3] != expected:
                fail(f"{tree.name}: RETR of {label} is not byte-exact in clear")
            after_greeting[tree.name] = b"".join(reference[1:])
        answers = os.path.join(kit.work, "retr-answers")
        write_answers(answers, reference)
        del reference
        # Byte for byte, once per column, outside the timed rounds.
        received_path = os.path.join(kit.work, "received")
        for column in columns:
            tls_retr_once(column, kit, "big", answers, received_path)
            with open(received_path, "rb") as received:
                greeting = received.readline()
                rest = received.read()
            os.unlink(received_path)
            if not greeting.startswith(b"+OK ") or rest != after_greeting[(column.tree or trees[0]).name]:
                fail(f"{column.name}: RETR of {label} over TLS is not byte-exact")
            del rest
        rates = {column.name: [] for column in columns}
        peaks = {column.name: [] for column in columns}
        for round_number in range(options.rounds):
            order = columns if round_number % 2 == 0 else list(reversed(columns))
            for column in order:
                seconds, _ = tls_retr_once(column, kit, "big", answers)
                rates[column.name].append(len(expected) / seconds / 1e6)
                peaks[column.name].append(tls_retr_once(column, kit, "big", answers, rss=True))
        print(f"-- {label} message ({len(expected):,} bytes in the RETR answer)")
        limit_rate = statistics.median(rates["limit"])
        for column in columns:
            print(f"  {column.name:44} {median_spread(rates[column.name], 1, 0):>22} MB/s"
                  f" {ratio(statistics.median(rates[column.name]), limit_rate)}"
                  f"   peak RSS KiB {median_spread(peaks[column.name], 1, 0)}")
        os.unlink(answers)
    for tree in trees:
        tree.fixture.prepare()  # the large message goes


class AddTree(argparse.Action):
    """--tree and --package-tree gather into one list, in the order given."""

    def __call__(self, parser, namespace, value, option_string=None):
        namespace.trees = [*(getattr(namespace, "trees", None) or []), (value, option_string == "--package-tree")]


def add_tree_arguments(parser):
    """The options every side-by-side benchmark takes."""
    parser.add_argument("--tree", action=AddTree, dest="trees", default=[], metavar="PATH",
                        help="source tree, built as a Release build (repeat for several)")
    parser.add_argument("--package-tree", action=AddTree, dest="trees", metavar="PATH",
                        help="source tree, built as its Debian package builds it (repeat for several)")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--no-build", action="store_true", help="use the servers built before")


def built_trees(options):
    """The trees of the options, their servers built unless --no-build."""
    if not options.trees:
        fail("give at least one --tree or --package-tree")
    trees = [Tree(path, package) for path, package in options.trees]
    for tree in trees:
        if not options.no_build:
            tree.make()
        print(f"{tree.name}: {tree.server}")
    return trees


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_tree_arguments(parser)
    parser.add_argument("--seconds", type=float, default=2.0, help="length of one xinetd run")
    parser.add_argument("--server-cpus", default="12-14", help="CPUs of the servers and their super-server"
                        " (taskset list)")
    parser.add_argument("--client-cpus", default="0-11", help="CPUs of the TLS load client (taskset list)")
    parser.add_argument("--resumption", choices=["auto", "on", "off"], default="auto",
                        help="resumed TLS sessions: the limit's and those of trees whose server takes"
                        " TLSTICKETKEY (auto), of every tree (on), none (off)")
    parser.add_argument("--ticket-key", help="ticket key file for the trees' servers (default: one line of 160"
                        " hexadecimal digits, 80 random bytes)")
    parser.add_argument("--limit-dynamic", action="store_true", help="also the limit linked dynamically")
    parser.add_argument("--tls-kinds", type=lambda text: text.split(","), default=["native", "stunnel inetd",
                        "stunnel daemon"], help="the trees' TLS columns beside the limit, comma-separated"
                        " (default: native,stunnel inetd,stunnel daemon)")
    parser.add_argument("benchmarks", nargs="+", choices=["startup", "sessions", "fetch", "retr", "tls-sessions",
                                                                  "tls-retr"])
    options = parser.parse_args()
    trees = built_trees(options)
    kit = None
    if any(benchmark.startswith("tls-") for benchmark in options.benchmarks):
        kit = TlsKit(tempfile.mkdtemp(prefix="speed-tls-kit-"), options)
    for benchmark in options.benchmarks:
        if benchmark == "startup":
            bench_startup(trees, options.rounds)
        elif benchmark == "sessions":
            bench_sessions(trees, options)
        elif benchmark == "fetch":
            bench_fetch(trees, options)
        elif benchmark == "retr":
            bench_retr(trees, options)
        elif benchmark == "tls-sessions":
            bench_tls_sessions(trees, options, kit)
        elif benchmark == "tls-retr":
            bench_tls_retr(trees, options, kit)
    if kit is not None:
        shutil.rmtree(kit.work, ignore_errors=True)


if __name__ == "__main__":
    main()
