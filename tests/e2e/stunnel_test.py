#!/usr/bin/env python3
"""POP3S: the server behind stunnel in exec mode, with a self-signed
certificate made for the test; poplib and curl trust only that one. The
shipped listening address serves IPv6 and IPv4 clients alike, seen in a
network namespace of the test's own (needs root)."""

import contextlib
import ctypes
import fcntl
import os
import poplib
import re
import socket
import ssl
import struct
import subprocess

import harness

PASSWORD = "stunnel-e2e-secret"

MESSAGES = {
    "1700000301.M1.e2e": b"Subject: over TLS\r\n\r\n.hidden dot\r\nsecond line\r\n",
    "1700000302.M2.e2e": b"Subject: another\n\nbody",
}

CLONE_NEWNET = 0x40000000
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1
ACCEPT = re.compile(r"^accept\s*=\s*(.+?)\s*$", re.M)


@contextlib.contextmanager
def private_network(test):
    """Moves this process into a new network namespace whose only interface
    is loopback, and back at the end: a wildcard address bound there reaches
    loopback and nothing else. Processes started inside stay in it. Skips
    the test where no namespace can be made (not root), except under CI."""
    libc = ctypes.CDLL(None, use_errno=True)
    with open("/proc/self/ns/net") as home:
        if libc.unshare(CLONE_NEWNET) != 0:
            reason = f"no network namespace here: {os.strerror(ctypes.get_errno())}"
            if os.environ.get("CI"):
                test.fail(reason)
            test.skipTest(reason)
        try:
            # ifreq: the interface name, then its flags.
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as control:
                fcntl.ioctl(control, SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", IFF_UP))
            yield
        finally:
            if libc.setns(home.fileno(), CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "could not return to the first network namespace")


class ShippedAddress:
    """Mixin for the harness's stunnel daemons: the snippet's own accept
    addresses with only the port changed, and a certificate for both
    loopback addresses. For use inside private_network()."""

    template = None  # the snippet's name in packaging/

    def __enter__(self):
        # The harness's certificate names 127.0.0.1 only.
        self.certificate, self.key = harness.make_certificate(self.sandbox, "localhost", "IP:127.0.0.1,IP:::1")
        return harness.Daemon.__enter__(self)

    def config(self):
        config = super().config()
        with open(os.path.join(harness.PACKAGING, self.template)) as source:
            shipped = ACCEPT.findall(source.read())
        for address in shipped:
            own = re.sub(r"\d+$", str(self.port), address)
            config = config.replace(f"accept = 127.0.0.1:{self.port}\n", f"accept = {own}\n", 1)
        return config

    def listening(self):
        """Whether anything listens on the port, over IPv4 or IPv6; in the
        private network only this daemon can."""
        wanted = f":{self.port:04X}"
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as rows:
                if any(fields[1].endswith(wanted) and fields[3] == "0A"
                       for fields in (line.split() for line in rows.readlines()[1:])):
                    return True
        return False


class DualStackStunnel(ShippedAddress, harness.Stunnel):
    template = "orvendal-stunnel.conf.in"


class StunnelTest(harness.SandboxTestCase):

    def setUp(self):
        super().setUp()
        self.sandbox.users([("carol", PASSWORD)])
        self.sandbox.mailbox("carol", MESSAGES)

    def login(self, host, daemon):
        """A poplib client over TLS, logged in with USER/PASS."""
        context = ssl.create_default_context(cafile=daemon.certificate)
        client = poplib.POP3_SSL(host, daemon.port, context=context, timeout=harness.CLIENT_TIMEOUT)
        self.assertTrue(client.getwelcome().startswith(b"+OK Welcome to this Orvendal server! <"))
        client.user("carol")
        self.assertEqual(client.pass_(PASSWORD), b"+OK Authentication passed.")
        return client

    def assert_curl_fetches_first(self, host, daemon, name):
        """curl over pop3s fetches message 1, the file of that name."""
        run = subprocess.run(
            ["curl", "--silent", "--show-error", "--cacert", daemon.certificate,
             f"pop3s://carol:{PASSWORD}@{host}:{daemon.port}/1"],
            capture_output=True, timeout=harness.CLIENT_TIMEOUT)
        self.assertEqual(run.returncode, 0, run.stderr)
        content = harness.file_lines(self.sandbox.read(f"mail/carol/new/{name}"))
        self.assertEqual(run.stdout, b"".join(line + b"\r\n" for line in content))

    def test_poplib_and_curl_over_tls(self):
        with harness.Stunnel(self.sandbox) as daemon:
            client = self.login("127.0.0.1", daemon)
            self.assertEqual(client.stat()[0], len(MESSAGES))
            _, uids, _ = client.uidl()
            names = {int(n): name.decode() for n, name in (line.split() for line in uids)}
            for number, name in names.items():
                _, lines, _ = client.retr(number)
                self.assertEqual(lines, harness.file_lines(self.sandbox.read(f"mail/carol/new/{name}")))
            client.dele(1)
            self.assertEqual(client.quit(), b"+OK 1 message(s) deleted in this session. See you later!")
            self.assertEqual(self.sandbox.messages("carol"), [names[2]])
            self.assert_curl_fetches_first("127.0.0.1", daemon, names[2])

            # A client that trusts other certificates does not get through.
            with self.assertRaises(ssl.SSLCertVerificationError):
                poplib.POP3_SSL("127.0.0.1", daemon.port, context=ssl.create_default_context(),
                                timeout=harness.CLIENT_TIMEOUT)

        self.assert_no_lock("carol")
        log = self.sandbox.log_messages()
        self.assertEqual(log.count("Connection received from 127.0.0.1."), 2)
        self.assertEqual(log.count("Successfull (clear-text) authentication for user carol"), 1)
        self.assertEqual(log.count("Successfull AUTH/PLAIN authentication for carol."), 1)

    def test_the_shipped_address_serves_ipv6_and_ipv4_clients(self):
        with private_network(self), DualStackStunnel(self.sandbox) as daemon:
            client = self.login("::1", daemon)
            _, uids, _ = client.uidl()
            names = {int(n): name.decode() for n, name in (line.split() for line in uids)}
            _, lines, _ = client.retr(1)
            self.assertEqual(lines, harness.file_lines(self.sandbox.read(f"mail/carol/new/{names[1]}")))
            client.dele(1)
            self.assertEqual(client.quit(), b"+OK 1 message(s) deleted in this session. See you later!")

            client = self.login("127.0.0.1", daemon)
            self.assertEqual(client.stat()[0], len(MESSAGES) - 1)
            self.assertEqual(client.quit(), b"+OK See you later!")
            self.assert_curl_fetches_first("[::1]", daemon, names[2])
        self.assertEqual(self.sandbox.messages("carol"), [names[2]])
        # One socket for both: stunnel reports an IPv4 client in its mapped
        # IPv6 form.
        self.assertEqual([line for line in self.sandbox.log_messages() if line.startswith("Connection received")],
                         ["Connection received from ::1.", "Connection received from ::ffff:127.0.0.1.",
                          "Connection received from ::1."])


if __name__ == "__main__":
    harness.main(("stunnel4", "stunnel4"), ("openssl", "openssl"), ("curl", "curl"))
