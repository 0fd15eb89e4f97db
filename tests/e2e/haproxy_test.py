#!/usr/bin/env python3
"""Two server hosts behind HAProxy on loopback, both on one Maildir.

Each host is xinetd in its own UTS and PID namespaces (its own host name, its
own process ids) on its own port; HAProxy balances between them, speaking the
PROXY protocol v2 to one and v1 to the other. The clients connect from
127.0.0.2 and 127.0.0.3, so that the logs can tell the real client from the
balancer (127.0.0.1), the only trusted proxy.

Usage: haproxy_test.py SANDBOX-SERVER [TEST-NAME]. Needs root for the
namespaces; exits with 77 (skipped) without it or when a tool is missing.
"""

import os
import poplib
import signal
import socket
import subprocess
import threading
import time
import unittest

import harness

PASSWORD = "haproxy-e2e-secret"
PROXY = "127.0.0.1"
CLIENTS = ("127.0.0.2", "127.0.0.3")
IN_USE = b"-ERR [IN-USE] Unable to obtain a lock. You can't use several simulteanous sessions!"
DRAIN_TIMEOUT = 60.0


def message(number):
    return f"Subject: message {number}\n\nbody of message {number}\n".encode()


class SourcedPOP3(poplib.POP3):
    """poplib's client, connecting from a chosen loopback address."""

    def __init__(self, port, source):
        self.source = source
        super().__init__(PROXY, port, timeout=harness.CLIENT_TIMEOUT)

    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout, source_address=(self.source, 0))


def child_pids(pid):
    children = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                children.append(int(entry))
    return children


class Host(harness.Xinetd):
    """xinetd as one server host: new UTS and PID namespaces with /proc
    mounted afresh, its own host name, its own sandbox folder (configuration,
    user table, log) and the shared mail folder."""

    def __init__(self, sandbox, name, first_pid):
        super().__init__(sandbox)
        self.name = name
        self.first_pid = first_pid

    def setup_steps(self):
        """Shell commands run in the new namespaces before xinetd starts; $0
        is the host name, $1 the first PID. Process ids of the two hosts lie
        far apart, as on real machines, so that a PID from one host does not
        by chance name a process on the other."""
        return ['echo "$0" > /proc/sys/kernel/hostname', 'echo "$1" > /proc/sys/kernel/ns_last_pid']

    def command(self, conf):
        # --mount-proc gives the host a mount namespace of its own too.
        # unshare ignores SIGTERM; --kill-child takes the namespace down with
        # it.
        setup = " && ".join([*self.setup_steps(), 'shift', 'exec "$@"'])
        return ["unshare", "--uts", "--pid", "--fork", "--mount-proc", "--kill-child", "--",
                "sh", "-c", setup, self.name, str(self.first_pid), *super().command(conf)]

    def __exit__(self, *_):
        # xinetd is the namespace's first process: ending it ends every
        # session of the host.
        for child in child_pids(self.process.pid):
            os.kill(child, signal.SIGTERM)
        try:
            self.process.wait(harness.STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            harness.stop(self.process)

    def connection_lines(self):
        return [line for line in self.sandbox.log_messages() if line.startswith("Connection received")]


class HAProxy(harness.Daemon):
    """HAProxy in the foreground on a free loopback port, round robin over
    the hosts: the first with send-proxy-v2, the second with send-proxy."""

    SEND_PROXY = ("send-proxy-v2", "send-proxy")

    def backend_rules(self):
        """Lines of the backend before its servers."""
        return []

    def __init__(self, sandbox, hosts):
        super().__init__(sandbox)
        self.hosts = hosts

    def __enter__(self):
        for _ in range(self.ATTEMPTS):
            self.port = harness.free_port()
            self.process = self.start()
            deadline = time.monotonic() + harness.START_TIMEOUT
            while time.monotonic() < deadline and self.process.poll() is None and not self.listening():
                time.sleep(0.05)
            if self.listening():
                return self
            harness.stop(self.process)
        raise RuntimeError(f"HAProxy did not start; see {self.log_path()}")

    def start(self):
        conf = self.sandbox.write("run/haproxy.cfg", self.config().encode())
        with open(self.log_path(), "wb") as log:
            return subprocess.Popen(self.command(conf), stdin=subprocess.DEVNULL, stdout=log, stderr=log)

    def config(self):
        rules = "".join(f"    {rule}\n" for rule in self.backend_rules())
        servers = "".join(f"    server {host.name} {PROXY}:{host.port} {option}\n"
                          for host, option in zip(self.hosts, self.SEND_PROXY))
        return (
            "defaults\n"
            "    mode tcp\n"
            "    timeout connect 5s\n"
            "    timeout client 60s\n"
            "    timeout server 60s\n"
            "frontend pop3\n"
            f"    bind {PROXY}:{self.port}\n"
            "    default_backend hosts\n"
            "backend hosts\n"
            "    balance roundrobin\n"
            f"    source {PROXY}\n"
            f"{rules}{servers}")

    def log_path(self):
        return self.sandbox.path("run/haproxy.log")

    def command(self, conf):
        return [harness.tool("haproxy"), "-db", "-f", conf]


class BalancedLogins(unittest.TestCase):
    """A test case whose user alice, with the case's password, logs in
    through the balancer."""

    password = PASSWORD

    def login(self, port, source):
        client = SourcedPOP3(port, source)
        self.assertTrue(client.getwelcome().startswith(b"+OK Welcome to this Orvendal server! <"))
        client.user("alice")
        self.assertEqual(client.pass_(self.password), b"+OK Authentication passed.")
        return client


class TwoHostsTest(BalancedLogins):

    server = None

    def setUp(self):
        self.shared = harness.Sandbox(self.server)
        self.addCleanup(self.shared.remove)
        self.host_sandboxes = []
        for _ in range(2):
            sandbox = harness.Sandbox(self.server)
            self.addCleanup(sandbox.remove)
            sandbox.write("etc/orvendal.conf", (
                f"LOGFILE=log/orvendal.log\nMAILDIR={self.shared.path('mail')}/$USER/\nLOGLEVEL=2\n"
                f"TRUSTEDPROXIES={PROXY}\n").encode())
            sandbox.users([("alice", PASSWORD)])
            self.host_sandboxes.append(sandbox)

    def mailbox(self, count):
        names = {f"17000002{number:02}.M{number}.e2e": message(number) for number in range(1, count + 1)}
        self.shared.mailbox("alice", names)
        return names

    def deployment(self, test):
        with Host(self.host_sandboxes[0], "pop-a", 10000) as first, \
                Host(self.host_sandboxes[1], "pop-b", 20000) as second:
            with HAProxy(self.shared, (first, second)) as balancer:
                test(balancer.port, (first, second))

    def curl(self, port, source, path, *options):
        run = subprocess.run(["curl", "--silent", "--show-error", "--interface", source, *options,
                              f"pop3://alice:{PASSWORD}@{PROXY}:{port}/{path}"],
                             capture_output=True, timeout=harness.CLIENT_TIMEOUT)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout

    def assert_logs_name_the_clients(self, hosts, expected):
        """Every connection line of both hosts names a real client, each host
        served at least one, and nothing else about the header was logged."""
        lines = [line for host in hosts for line in host.connection_lines()]
        self.assertEqual(sorted(lines), sorted(f"Connection received from {source}." for source in expected))
        for host in hosts:
            self.assertTrue(host.connection_lines(), f"{host.name} served no connection")
            self.assertFalse([line for line in host.sandbox.log_messages() if "PROXY" in line])

    def test_clients_through_the_balancer_log_in_fetch_and_delete(self):
        names = self.mailbox(4)
        # The server numbers the messages in the order the folder lists them,
        # which differs between file systems: UIDL and the contents tell.
        deleted = []

        def test(port, hosts):
            client = self.login(port, CLIENTS[0])
            self.assertEqual(client.stat()[0], 4)
            number_to_name = {int(n): name.decode() for n, name in (line.split() for line in client.uidl()[1])}
            self.assertEqual(sorted(number_to_name.values()), sorted(names))
            for number, name in number_to_name.items():
                self.assertEqual(client.retr(number)[1], harness.file_lines(names[name]))
            client.dele(1)
            self.assertEqual(client.quit(), b"+OK 1 message(s) deleted in this session. See you later!")
            deleted.append(number_to_name[1])

            # The next two connections go to the other host, then back.
            bodies = {b"".join(line + b"\r\n" for line in harness.file_lines(content)): name
                      for name, content in names.items() if name not in deleted}
            body = self.curl(port, CLIENTS[1], "1")
            self.assertIn(body, bodies)
            deleted.append(bodies[body])
            self.curl(port, CLIENTS[1], "1", "-X", "DELE", "-I")
            self.assert_logs_name_the_clients(hosts, [CLIENTS[0], CLIENTS[1], CLIENTS[1]])

        self.deployment(test)
        self.assertEqual(self.shared.messages("alice"), sorted(set(names) - set(deleted)))
        self.assertFalse(os.path.lexists(self.shared.path("mail/alice/lockfile")))

    def test_one_user_through_both_hosts_gets_one_session(self):
        names = self.mailbox(12)

        def test(port, hosts):
            holder = self.login(port, CLIENTS[0])
            # The lock names the host that serves the holder: the other host
            # cannot tell by the PID whether that session lives.
            holder_host = next(host.name for host in hosts
                               if host.connection_lines() == [f"Connection received from {CLIENTS[0]}."])
            with open(self.shared.path("mail/alice/lockfile"), "rb") as lock:
                self.assertIn(f"host {holder_host}".encode(), lock.read().splitlines())
            second = SourcedPOP3(port, CLIENTS[1])
            second.user("alice")
            with self.assertRaises(poplib.error_proto) as refusal:
                second.pass_(PASSWORD)
            self.assertEqual(refusal.exception.args[0], IN_USE)
            second.close()
            # The refused login was served by the other host.
            served = {host.name: host.connection_lines() for host in hosts}
            self.assertIn(sorted(served.values()), [[[f"Connection received from {CLIENTS[0]}."],
                                                     [f"Connection received from {CLIENTS[1]}."]]], served)
            holder.quit()

            # Both clients now empty the mailbox at once, a few messages per
            # session; each retries while the other holds the lock.
            fetched = {source: [] for source in CLIENTS}
            failures = []
            workers = [threading.Thread(target=self.drain, args=(port, source, fetched[source], failures))
                       for source in CLIENTS]
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join(DRAIN_TIMEOUT + harness.CLIENT_TIMEOUT)
            self.assertEqual(failures, [])
            everything = fetched[CLIENTS[0]] + fetched[CLIENTS[1]]
            self.assertEqual(sorted(everything), sorted(harness.file_lines(content) for content in names.values()),
                             "a message was lost or fetched twice")
            for host in hosts:
                self.assertFalse([line for line in host.connection_lines()
                                  if line != f"Connection received from {CLIENTS[0]}."
                                  and line != f"Connection received from {CLIENTS[1]}."])

        self.deployment(test)
        self.assertEqual(self.shared.messages("alice"), [])
        self.assertFalse(os.path.lexists(self.shared.path("mail/alice/lockfile")))

    def drain(self, port, source, fetched, failures):
        """Fetches and deletes up to three messages per session until the
        mailbox is empty; a login refused as in use is tried again."""
        deadline = time.monotonic() + DRAIN_TIMEOUT
        try:
            while time.monotonic() < deadline:
                client = SourcedPOP3(port, source)
                client.user("alice")
                try:
                    client.pass_(PASSWORD)
                except poplib.error_proto as refusal:
                    client.close()
                    if refusal.args[0] != IN_USE:
                        failures.append(refusal.args[0])
                        return
                    time.sleep(0.02)
                    continue
                count = client.stat()[0]
                for number in range(1, min(count, 3) + 1):
                    fetched.append(client.retr(number)[1])
                    client.dele(number)
                client.quit()
                if count == 0:
                    return
            failures.append(f"{source}: the mailbox was not empty in time")
        except (OSError, poplib.error_proto) as error:
            failures.append(f"{source}: {error!r}")


def main():
    tools = (("xinetd", "xinetd"), ("haproxy", "haproxy"), ("curl", "curl"), ("unshare", "util-linux"))
    harness.main_as_root(TwoHostsTest, tools, "the two hosts need root for their UTS and PID namespaces")


if __name__ == "__main__":
    main()
