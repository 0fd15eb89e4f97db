#!/usr/bin/env python3
"""Two server hosts on one GlusterFS volume behind HAProxy, on loopback.

The volume has one brick in the test's sandbox folder. glusterd is the
machine's when one runs; otherwise the test starts one of its own, with its
state, sockets and log in the sandbox, and stops it at the end. Each host is
xinetd in its own UTS, PID and mount namespaces (haproxy_test.Host) with a
boot id of its own mounted over /proc/sys/kernel/random/boot_id and its own
FUSE mount of the volume, at the same path on both hosts: the mail folder
that both configurations name. HAProxy speaks the PROXY protocol v2 to both;
a client from 127.0.0.2 is sent to pop-a, one from 127.0.0.3 to pop-b, any
other round robin. The test reaches each host's mount through
/proc/PID/root of that host's first process.

Usage: gluster_test.py SANDBOX-SERVER [TEST-NAME]. Needs root for glusterd,
the namespaces and the mounts; exits with 77 (skipped) without it or when a
tool is missing.
"""

import os
import poplib
import shlex
import signal
import socket
import subprocess
import threading
import time
import uuid

import harness
from haproxy_test import CLIENTS, IN_USE, PROXY, BalancedLogins, HAProxy, Host, SourcedPOP3, child_pids

PASSWORD = "gluster-e2e-secret"
LOCK_STALE_AGE = 3
GLUSTER_TIMEOUT = 60.0
GLUSTERD_SOCKET = "/var/run/glusterd.socket"
GLUSTERD_PORT = 24007
# glusterd refuses a brick on a loopback address by its spelling (localhost,
# 127.*); the resolver reads this one as 127.0.0.1 all the same.
BRICK_HOST = "0x7f000001"
# The client's metadata cache (md-cache) answers lookups from what it saw up
# to a second ago: a host that looked at a stale lock just before another
# host took it over would take over the same lock once more. Off, as the
# README's recipe says, and so are the kernel's caches of names and
# attributes of the mount (a second each by default).
VOLUME_OPTIONS = (("performance.stat-prefetch", "off"),)
MOUNT_OPTIONS = "entry-timeout=0,attribute-timeout=0"
# Deliveries of the MDA: this many messages, each written into tmp/ in
# pieces, with a pause between pieces so that sessions run meanwhile.
DELIVERIES = 4
DELIVERY_PIECES = 32
DELIVERY_PIECE_PAUSE = 0.01
DELIVERY_TIMEOUT = 60.0
# A take-over is tried every so often, up to LOCK_STALE_AGE and this margin.
TAKE_OVER_RETRY = 0.2
TAKE_OVER_MARGIN = 15.0
TAKE_OVER_ROUNDS = 5


def message(number, size=0):
    """A message of about size bytes (at least a few lines)."""
    head = f"From: sender{number}@example.org\nSubject: message {number}\n\nbody of message {number}\n.dotted\n"
    lines = [f"line {line} of message {number}\n" for line in range(size // 24)]
    return (head + "".join(lines)).encode()


def read(path):
    with open(path, "rb") as source:
        return source.read()


def process_arguments(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as source:
            return [argument.decode(errors="replace") for argument in source.read().split(b"\0")[:-1]]
    except OSError:
        return []


def descendants(pid):
    found = []
    for child in child_pids(pid):
        found += [child, *descendants(child)]
    return found


def ended(pid):
    """Whether the process is gone or a zombie (its parent, the host's
    xinetd, may not reap it)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting until {what}")
        time.sleep(0.05)


class Glusterd:
    """The machine's glusterd when one answers on its socket and listens in
    this network namespace; else one started here in the foreground, with
    its state and run folder in the sandbox, on 127.0.0.1 only, and stopped
    by its PID at the end. Bricks and their sockets are the volume's
    business."""

    def __init__(self, sandbox):
        self.sandbox = sandbox
        self.process = None
        self.socket = GLUSTERD_SOCKET

    @staticmethod
    def running():
        with socket.socket(socket.AF_UNIX) as probe:
            probe.settimeout(harness.START_TIMEOUT)
            try:
                probe.connect(GLUSTERD_SOCKET)
            except OSError:
                return False
        return harness.tcp_listening(GLUSTERD_PORT, ("127.0.0.1", "0.0.0.0"))

    def __enter__(self):
        if self.running():
            return self
        state = self.sandbox.path("glusterd")
        self.socket = self.sandbox.path("glusterd/run/glusterd.socket")
        os.makedirs(self.sandbox.path("glusterd/run"))
        volfile = self.sandbox.write("glusterd/glusterd.vol", (
            "volume management\n"
            "    type mgmt/glusterd\n"
            f"    option working-directory {state}/lib\n"
            f"    option run-directory {state}/run\n"
            f"    option glusterd-sockfile {self.socket}\n"
            f"    option logging-directory {state}/log\n"
            "    option transport-type socket\n"
            "    option transport.socket.bind-address 127.0.0.1\n"
            f"    option transport.socket.listen-port {GLUSTERD_PORT}\n"
            "    option transport.socket.read-fail-log off\n"
            "    option ping-timeout 0\n"
            "    option event-threads 1\n"
            "end-volume\n").encode())
        log = self.log_path()
        with open(log, "wb") as output:
            self.process = subprocess.Popen(
                [harness.tool("glusterd"), "--no-daemon", "-f", volfile, "-p", f"{state}/run/glusterd.pid",
                 "-l", log, "-L", "WARNING"], stdin=subprocess.DEVNULL, stdout=output, stderr=output)
        deadline = time.monotonic() + GLUSTER_TIMEOUT
        while self.process.poll() is None and time.monotonic() < deadline:
            if os.path.exists(self.socket) and harness.tcp_listening(GLUSTERD_PORT):
                return self
            time.sleep(0.05)
        harness.stop(self.process)
        raise RuntimeError(f"glusterd did not start (is port {GLUSTERD_PORT} taken?); see {log}")

    def __exit__(self, *_):
        if self.process is not None:
            harness.stop(self.process)

    def log_path(self):
        return self.sandbox.path("glusterd/glusterd.log")

    def cli(self, *arguments):
        run = subprocess.run(
            [harness.tool("gluster"), "--mode=script", f"--glusterd-sock={self.socket}",
             f"--log-file={self.sandbox.path('glusterd/cli.log')}", *arguments],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=GLUSTER_TIMEOUT)
        if run.returncode != 0:
            raise RuntimeError(f"gluster {' '.join(arguments)}: {run.stdout}{run.stderr}")
        return run.stdout


class Volume:
    """A volume of one brick in the sandbox, named after the sandbox; at the
    end stopped, deleted, and its brick process, socket and log gone."""

    def __init__(self, glusterd, sandbox):
        self.glusterd = glusterd
        self.name = os.path.basename(sandbox.root)
        self.brick = sandbox.path("brick")

    def __enter__(self):
        # A brick on the root file system needs force.
        self.glusterd.cli("volume", "create", self.name, f"{BRICK_HOST}:{self.brick}", "force")
        try:
            for option, value in VOLUME_OPTIONS:
                self.glusterd.cli("volume", "set", self.name, option, value)
            self.glusterd.cli("volume", "start", self.name)
        except RuntimeError:
            self.glusterd.cli("volume", "delete", self.name)
            raise
        return self

    def brick_processes(self):
        """(PID, arguments) of the brick process of this volume."""
        found = []
        for entry in filter(str.isdigit, os.listdir("/proc")):
            arguments = process_arguments(int(entry))
            if "--brick-name" in arguments and arguments[arguments.index("--brick-name") + 1:][:1] == [self.brick]:
                found.append((int(entry), arguments))
        return found

    def __exit__(self, *_):
        bricks = self.brick_processes()
        try:
            self.glusterd.cli("volume", "stop", self.name)
        finally:
            self.glusterd.cli("volume", "delete", self.name)
            for pid, arguments in bricks:
                if process_arguments(pid) == arguments:
                    os.kill(pid, signal.SIGKILL)
                # glusterd leaves the brick's socket and log in the machine's
                # folders.
                for option in ("-S", "-l"):
                    if option in arguments:
                        try:
                            os.remove(arguments[arguments.index(option) + 1])
                        except OSError:
                            pass


class GlusterHost(Host):
    """A host that mounts the volume at mount in its own mount namespace,
    with a boot id of its own, before its xinetd starts."""

    START_TIMEOUT = GLUSTER_TIMEOUT

    def __init__(self, sandbox, name, first_pid, volume, mount):
        super().__init__(sandbox, name, first_pid)
        self.volume = volume
        self.mount = mount
        self.boot_id = str(uuid.uuid4())
        sandbox.write("run/boot_id", f"{self.boot_id}\n".encode())

    def setup_steps(self):
        boot_id = shlex.quote(self.sandbox.path("run/boot_id"))
        options = f"{MOUNT_OPTIONS},log-file={self.sandbox.path('run/glusterfs.log')},log-level=WARNING"
        return [*super().setup_steps(),
                f"mount --bind {boot_id} /proc/sys/kernel/random/boot_id",
                f"mount -t glusterfs -o {shlex.quote(options)} 127.0.0.1:/{self.volume.name} {shlex.quote(self.mount)}"]

    def first_process(self):
        return child_pids(self.process.pid)[0]

    def view(self, relative):
        """A path on the volume as this host's mount shows it."""
        return f"/proc/{self.first_process()}/root{self.mount}/{relative}"

    def fuse_client(self):
        for pid in descendants(self.first_process()):
            arguments = process_arguments(pid)
            if arguments and os.path.basename(arguments[0]) == "glusterfs" and self.mount in arguments:
                return pid
        raise AssertionError(f"{self.name} has no FUSE client")

    def kill(self):
        """Ends every process of the host at once, as a crash would."""
        first = self.first_process()
        for pid in [first, *descendants(first)]:
            os.kill(pid, signal.SIGKILL)
        self.process.wait(harness.STOP_TIMEOUT)


class Balancer(HAProxy):
    """HAProxy with the PROXY protocol v2 to both hosts, choosing the host
    by the client's source address."""

    SEND_PROXY = ("send-proxy-v2", "send-proxy-v2")

    def backend_rules(self):
        return [f"use-server {host.name} if {{ src {source} }}" for host, source in zip(self.hosts, CLIENTS)]


class GlusterHostsTest(BalancedLogins):

    server = None
    password = PASSWORD

    @classmethod
    def setUpClass(cls):
        cls.shared = harness.Sandbox(cls.server)
        cls.addClassCleanup(cls.shared.remove)
        cls.volume = cls.enterClassContext(Volume(cls.enterClassContext(Glusterd(cls.shared)), cls.shared))
        cls.mount = cls.shared.path("mount")
        os.mkdir(cls.mount)

    def setUp(self):
        self.host_sandboxes = []
        for _ in range(2):
            sandbox = harness.Sandbox(self.server)
            self.addCleanup(sandbox.remove)
            sandbox.users([("alice", PASSWORD)])
            self.host_sandboxes.append(sandbox)
        self.configure(self._testMethodName)

    def configure(self, folder):
        """Both hosts serve the mail below that folder of the volume."""
        self.folder = folder
        self.maildir = f"{self.mount}/{folder}/alice/"
        for sandbox in self.host_sandboxes:
            sandbox.write("etc/orvendal.conf", (
                f"LOGFILE=log/orvendal.log\nMAILDIR={self.mount}/{folder}/$USER/\nLOGLEVEL=2\n"
                f"TRUSTEDPROXIES={PROXY}\nLOCKSTALEAGE={LOCK_STALE_AGE}\n").encode())

    def deployment(self, test):
        with GlusterHost(self.host_sandboxes[0], "pop-a", 10000, self.volume, self.mount) as first, \
                GlusterHost(self.host_sandboxes[1], "pop-b", 20000, self.volume, self.mount) as second:
            with Balancer(self.shared, (first, second)) as balancer:
                test(balancer.port, first, second)

    def mailbox(self, host, count, size=0):
        """Makes the mailbox through the host's mount; returns its messages."""
        names = {f"17000003{number:02}.M{number}.gluster": message(number, size) for number in range(1, count + 1)}
        for folder in ("new", "cur", "tmp"):
            os.makedirs(host.view(f"{self.folder}/alice/{folder}"))
        for name, content in names.items():
            with open(host.view(f"{self.folder}/alice/new/{name}"), "wb") as out:
                out.write(content)
        return names

    def listing(self, host):
        return sorted(os.listdir(host.view(f"{self.folder}/alice/new")))

    def lock_path(self, host):
        return host.view(f"{self.folder}/alice/lockfile")

    def fetch_all(self, client, names):
        """Fetches every message of the session and checks it byte for byte;
        returns {number: name}."""
        number_to_name = {int(n): name.decode() for n, name in (line.split() for line in client.uidl()[1])}
        self.assertEqual(sorted(number_to_name.values()), sorted(names))
        for number, name in number_to_name.items():
            self.assertEqual(client.retr(number)[1], harness.file_lines(names[name]), name)
        return number_to_name

    def take_over(self, port, source, lock_path):
        """Logs in from source while the lock of a host that is gone is in the
        way: refused as in use until the lock is older than LOCKSTALEAGE,
        then taken over. Returns the session and the PID the lock named."""
        lock_pid = int(read(lock_path).split(b"\n", 1)[0])
        renewed = int(os.stat(lock_path).st_mtime)
        refusals = 0
        deadline = time.monotonic() + LOCK_STALE_AGE + TAKE_OVER_MARGIN
        while True:
            client = SourcedPOP3(port, source)
            client.user("alice")
            try:
                client.pass_(PASSWORD)
                break
            except poplib.error_proto as refusal:
                client.close()
                self.assertEqual(refusal.args[0], IN_USE)
                refusals += 1
                self.assertLess(time.monotonic(), deadline, "the lock was not taken over in time")
                time.sleep(TAKE_OVER_RETRY)
        # Taken over once the lock's time, renewed no more, is older than
        # LOCKSTALEAGE in whole seconds, not before.
        self.assertGreaterEqual(time.time(), renewed + LOCK_STALE_AGE + 1)
        self.assertGreater(refusals, 0)
        return client, lock_pid

    def test_clients_through_the_balancer_log_in_fetch_and_delete(self):
        def test(port, first, second):
            names = self.mailbox(first, 5)
            client = self.login(port, CLIENTS[0])
            self.assertEqual(client.stat()[0], 5)
            number_to_name = self.fetch_all(client, names)
            client.dele(1)
            self.assertEqual(client.quit(), b"+OK 1 message(s) deleted in this session. See you later!")
            del names[number_to_name[1]]
            self.assertEqual(self.listing(second), sorted(names))

            run = harness.fetchmail(self.shared, port, "alice", PASSWORD)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            fetched = self.shared.read("run/fetched.mbox").replace(b"\r\n", b"\n")
            for name, content in names.items():
                self.assertTrue(harness.fetched_once(fetched, content), name)
            for host in (first, second):
                self.assertEqual(self.listing(host), [])
                self.assertFalse(os.path.lexists(self.lock_path(host)))
            # poplib's session was pop-a's; fetchmail's came from the
            # balancer's own address.
            served = [line for host in (first, second) for line in host.connection_lines()]
            self.assertEqual(first.connection_lines()[0], f"Connection received from {CLIENTS[0]}.")
            self.assertEqual(sorted(served), sorted([f"Connection received from {CLIENTS[0]}.",
                                                     f"Connection received from {PROXY}."]))
            self.assertIn(f"{len(names)} message(s) deleted.",
                          [line for host in (first, second) for line in host.sandbox.log_messages()])

        self.deployment(test)

    def test_one_user_through_both_hosts_gets_one_session(self):
        def test(port, first, second):
            names = self.mailbox(first, 3)
            hosts = (first, second)
            for holder, other in ((0, 1), (1, 0)):
                client = self.login(port, CLIENTS[holder])
                lock = read(self.lock_path(hosts[other])).decode().splitlines()
                self.assertEqual(lock[1:3], [f"host {hosts[holder].name}", f"boot {hosts[holder].boot_id}"])
                self.assertRegex(lock[3], r"^pidns \d+$")
                self.assertEqual(self.refused_answer(port, CLIENTS[other]), IN_USE + b"\r\n")
                self.assertEqual(hosts[other].sandbox.log_messages()[-1],
                                 f"Connection closed: mailbox already LOCKed ({self.maildir}lockfile) by PID {int(lock[0])}.")
                if holder == 0:
                    # The holder's flock, seen through the other client,
                    # keeps the lock once its time is older than
                    # LOCKSTALEAGE.
                    wait_until(lambda: time.time() - os.stat(self.lock_path(second)).st_mtime > LOCK_STALE_AGE + 1,
                               LOCK_STALE_AGE + TAKE_OVER_MARGIN, "the lock's time is stale")
                    self.assertEqual(self.refused_answer(port, CLIENTS[other]), IN_USE + b"\r\n")
                self.fetch_all(client, names)
                self.assertEqual(client.quit(), b"+OK See you later!")
                for host in hosts:
                    self.assertFalse(os.path.lexists(self.lock_path(host)))
            self.assertEqual(self.listing(second), sorted(names))

        self.deployment(test)

    def refused_answer(self, port, source):
        """The bytes that answer PASS of a login from source, CR LF included."""
        with socket.create_connection((PROXY, port), harness.CLIENT_TIMEOUT, source_address=(source, 0)) as peer:
            stream = peer.makefile("rwb")
            stream.readline()
            stream.write(b"USER alice\r\n")
            stream.flush()
            stream.readline()
            stream.write(f"PASS {PASSWORD}\r\n".encode())
            stream.flush()
            return stream.readline()

    def test_delivery_through_one_mount_is_listed_whole_by_the_other_host(self):
        def test(port, first, second):
            names = self.mailbox(first, 2)
            delivered = {f"17000004{number:02}.M{number}.mda": message(100 + number, 256 * 1024)
                         for number in range(1, DELIVERIES + 1)}
            renamed = {}  # name: when the rename was done (monotonic)
            failures = []

            def deliver():
                try:
                    for name, content in delivered.items():
                        piece = len(content) // DELIVERY_PIECES + 1
                        with open(first.view(f"{self.folder}/alice/tmp/{name}"), "wb") as out:
                            for start in range(0, len(content), piece):
                                out.write(content[start:start + piece])
                                out.flush()
                                time.sleep(DELIVERY_PIECE_PAUSE)
                        os.rename(first.view(f"{self.folder}/alice/tmp/{name}"),
                                  first.view(f"{self.folder}/alice/new/{name}"))
                        renamed[name] = time.monotonic()
                except OSError as error:
                    failures.append(error)

            every = {**names, **delivered}
            sessions = []  # (start, names listed)
            deliverer = threading.Thread(target=deliver)
            deliverer.start()
            deadline = time.monotonic() + DELIVERY_TIMEOUT
            while deliverer.is_alive() and time.monotonic() < deadline:
                start = time.monotonic()
                client = self.login(port, CLIENTS[1])
                listed = {name.decode() for _, name in (line.split() for line in client.uidl()[1])}
                self.assertLessEqual(listed, set(every), "a message of tmp/ was listed")
                sessions.append((start, listed))
                self.fetch_all(client, {name: every[name] for name in listed})
                client.quit()
            deliverer.join(DELIVERY_TIMEOUT)
            self.assertEqual(failures, [])
            client = self.login(port, CLIENTS[1])
            self.fetch_all(client, every)
            client.quit()
            # Each session that began after a rename listed that message;
            # some sessions ran while a message was still in tmp/.
            for start, listed in sessions:
                self.assertLessEqual({name for name, at in renamed.items() if at < start}, listed)
            self.assertTrue([listed for _, listed in sessions if listed < set(every)])
            self.assertEqual(second.connection_lines(), [f"Connection received from {CLIENTS[1]}."] * (len(sessions) + 1))

        self.deployment(test)

    def test_host_killed_during_a_session_other_host_takes_over(self):
        def test(port, first, second):
            names = self.mailbox(second, 4)
            client = self.login(port, CLIENTS[0])
            number_to_name = self.fetch_all(client, names)
            client.dele(1)
            client.dele(2)
            first.kill()
            client.close()

            survivor, lock_pid = self.take_over(port, CLIENTS[1], self.lock_path(second))
            # Nothing lost: the killed session's deletions were never made.
            self.assertEqual(survivor.stat()[0], 4)
            self.fetch_all(survivor, names)
            self.assertEqual(survivor.quit(), b"+OK See you later!")
            self.assertIn(f"Invalid lock detected (PID {lock_pid}). This lock has been ignored.",
                          second.sandbox.log_messages())
            self.assertEqual(first.sandbox.log_messages()[-2:],
                             ["Marking message #1 as deleted.", "Marking message #2 as deleted."])
            self.assertEqual(self.listing(second), sorted(names))
            self.assertFalse(os.path.lexists(self.lock_path(second)))

        self.deployment(test)

    def test_two_hosts_taking_over_one_stale_lock_get_one_session(self):
        def test(port, first, second):
            names = self.mailbox(first, 2)
            for _ in range(TAKE_OVER_ROUNDS):
                # The lock of a host that died long ago, which pop-b's
                # client has just looked at.
                with open(self.lock_path(first), "wb") as out:
                    out.write(f" 999\nhost pop-x\nboot {uuid.uuid4()}\npidns 1\n".encode())
                os.utime(self.lock_path(first), (time.time() - 100, time.time() - 100))
                read(self.lock_path(second))
                holder = self.login(port, CLIENTS[0])
                self.assertEqual(first.sandbox.log_messages()[-1],
                                 "Invalid lock detected (PID 999). This lock has been ignored.")
                self.assertEqual(self.refused_answer(port, CLIENTS[1]), IN_USE + b"\r\n")
                self.fetch_all(holder, names)
                self.assertEqual(holder.quit(), b"+OK See you later!")
                self.assertFalse(os.path.lexists(self.lock_path(first)))
            self.assertNotIn("Invalid lock detected (PID 999). This lock has been ignored.",
                             second.sandbox.log_messages())

        self.deployment(test)

    def test_mount_gone_under_a_session_ends_it_and_touches_nothing_else(self):
        # SIGKILL leaves a mount without its client; SIGTERM makes the
        # client unmount, so that the mount point shows the local folder
        # below.
        for end in (signal.SIGKILL, signal.SIGTERM):
            with self.subTest(signal=end.name):
                self.configure(f"{self._testMethodName}.{end.name}")
                self.deployment(lambda port, first, second: self.mount_gone(port, first, second, end))

    def mount_gone(self, port, first, second, end):
        names = self.mailbox(first, 3)
        client = self.login(port, CLIENTS[1])
        number_to_name = self.fetch_all(client, names)
        fuse = second.fuse_client()
        os.kill(fuse, end)
        wait_until(lambda: ended(fuse), harness.STOP_TIMEOUT, "the FUSE client ended")
        with self.assertRaises(poplib.error_proto) as refusal:
            client.retr(1)
        self.assertEqual(refusal.exception.args[0], b"-ERR [SYS/PERM] Unable to open the requested message!")
        client.dele(1)
        self.assertEqual(client.quit(), b"+OK See you later!")
        log = second.sandbox.log_messages()
        self.assertEqual(log[-6:], [
            "Retrieving message #1.",
            f"ERROR: Unable to open the {self.maildir}new/{number_to_name[1]} file!",
            "Marking message #1 as deleted.",
            "Quit command received.",
            f"ERROR: Could not remove {self.maildir}new/{number_to_name[1]}!",
            "ERROR: Unlocking the account alice failed!"])
        # The other mount sees every message; the lock left behind names the
        # session of pop-b, whose flock went with its client, and pop-a takes
        # it over once it is stale.
        self.assertEqual(self.listing(first), sorted(names))
        lock = read(self.lock_path(first)).decode().splitlines()
        self.assertEqual(lock[1:3], ["host pop-b", f"boot {second.boot_id}"])
        survivor, _ = self.take_over(port, CLIENTS[0], self.lock_path(first))
        self.fetch_all(survivor, names)
        self.assertEqual(survivor.quit(), b"+OK See you later!")
        self.assertEqual(self.listing(first), sorted(names))
        self.assertFalse(os.path.lexists(self.lock_path(first)))


def main():
    tools = (("xinetd", "xinetd"), ("haproxy", "haproxy"), ("fetchmail", "fetchmail"), ("unshare", "util-linux"),
             ("glusterd", "glusterfs-server"), ("gluster", "glusterfs-cli"), ("mount.glusterfs", "glusterfs-client"))
    harness.main_as_root(GlusterHostsTest, tools, "glusterd, the hosts' namespaces and their mounts need root")


if __name__ == "__main__":
    main()
