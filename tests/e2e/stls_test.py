#!/usr/bin/env python3
"""STLS on a plain POP3 port: stunnel in front of the server in exec mode
with its pop3 protocol, which offers STLS and starts TLS on it. Stock
fetchmail (which insists on STLS when it is offered), curl with
--ssl-reqd and poplib's stls() all get in; the APOP timestamp of the
server's greeting reaches the client unchanged. The shipped listening address
serves IPv6 and IPv4 clients alike (in a network namespace of the test's
own; needs root)."""

import poplib
import re
import socket
import ssl
import subprocess

import harness
from stunnel_test import ShippedAddress, private_network

PASSWORD = "stls-e2e-secret"

MESSAGES = {
    f"17000004{n:02d}.M{n}.e2e": f"Subject: over STLS {n}\n\nbody {n}\n.dotted {n}\n".encode()
    for n in range(1, 4)
}

# stunnel passes the greeting on with " + stunnel" appended; the timestamp
# stays whole.
GREETING = re.compile(rb"^\+OK Welcome to this Orvendal server! (<\d+\.[0-9.e+]+@Orvendal>) \+ stunnel\r\n$")


class DualStackStunnelStls(ShippedAddress, harness.StunnelStls):
    template = "orvendal-stunnel-stls.conf.in"


class StlsTest(harness.SandboxTestCase):

    def setUp(self):
        super().setUp()
        self.sandbox.users([("dave", PASSWORD)])
        self.sandbox.mailbox("dave", MESSAGES)

    def test_plain_text_port_offers_only_stls_before_tls(self):
        self.sandbox.write("etc/orvendal.conf", b"LOGFILE=log/orvendal.log\nMAILDIR=mail/$USER/\nLOGLEVEL=3\n")
        with harness.StunnelStls(self.sandbox) as daemon:
            with socket.create_connection(("127.0.0.1", daemon.port), timeout=harness.CLIENT_TIMEOUT) as plain:
                reader = plain.makefile("rb")
                self.assertRegex(reader.readline(), GREETING)
                plain.sendall(b"CAPA\r\n")
                listing = []
                while (line := reader.readline()) not in (b".\r\n", b""):
                    listing.append(line)
                self.assertTrue(listing[0].startswith(b"+OK"))
                self.assertIn(b"STLS\r\n", listing[1:])
                # A command other than STLS ends the connection before it
                # reaches the server, so no credential crosses in the clear.
                plain.sendall(b"USER dave\r\n")
                try:
                    answer = reader.readline()
                except ConnectionResetError:
                    answer = b""
                self.assertFalse(answer.startswith(b"+OK"), answer)
        log = self.sandbox.log_messages()
        self.assertEqual(log[0], "Connection received from 127.0.0.1.")
        self.assertEqual([line for line in log if "dave" in line or "USER" in line], [])

    def stls_apop_session(self, host, daemon):
        """poplib over STLS with APOP: fetches and deletes the first message;
        returns the count that STAT gave."""
        client = poplib.POP3(host, daemon.port, timeout=harness.CLIENT_TIMEOUT)
        self.assertRegex(client.getwelcome() + b"\r\n", GREETING)
        self.assertTrue(client.stls(ssl.create_default_context(cafile=daemon.certificate)).startswith(b"+OK"))
        # poplib computes the digest over the timestamp it found in the
        # greeting.
        self.assertEqual(client.apop("dave", PASSWORD), b"+OK Authentication passed.")
        count = client.stat()[0]
        _, uids, _ = client.uidl()
        name = dict(line.split() for line in uids)[b"1"].decode()
        _, lines, _ = client.retr(1)
        self.assertEqual(lines, harness.file_lines(self.sandbox.read(f"mail/dave/new/{name}")))
        client.dele(1)
        self.assertEqual(client.quit(), b"+OK 1 message(s) deleted in this session. See you later!")
        return count

    def test_poplib_stls_keeps_the_apop_timestamp(self):
        with harness.StunnelStls(self.sandbox) as daemon:
            self.assertEqual(self.stls_apop_session("127.0.0.1", daemon), len(MESSAGES))
        self.assertEqual(len(self.sandbox.messages("dave")), len(MESSAGES) - 1)
        self.assert_no_lock("dave")
        self.assertIn("Successfull APOP authentication for user dave", self.sandbox.log_messages())

    def test_the_shipped_address_serves_ipv6_and_ipv4_clients(self):
        with private_network(self), DualStackStunnelStls(self.sandbox) as daemon:
            self.assertEqual(self.stls_apop_session("::1", daemon), len(MESSAGES))
            self.assertEqual(self.stls_apop_session("127.0.0.1", daemon), len(MESSAGES) - 1)
        self.assertEqual(len(self.sandbox.messages("dave")), len(MESSAGES) - 2)
        # One socket for both: stunnel reports an IPv4 client in its mapped
        # IPv6 form.
        self.assertEqual([line for line in self.sandbox.log_messages() if line.startswith("Connection received")],
                         ["Connection received from ::1.", "Connection received from ::ffff:127.0.0.1."])

    def test_curl_with_ssl_reqd(self):
        with harness.StunnelStls(self.sandbox) as daemon:
            run = subprocess.run(
                ["curl", "--silent", "--show-error", "--ssl-reqd", "--cacert", daemon.certificate,
                 f"pop3://dave:{PASSWORD}@127.0.0.1:{daemon.port}/"],
                capture_output=True, timeout=harness.CLIENT_TIMEOUT)
            self.assertEqual(run.returncode, 0, run.stderr)
            sizes = [int(line.split()[1]) for line in run.stdout.splitlines()]
            self.assertEqual(sorted(sizes), sorted(len(content) for content in MESSAGES.values()))

    def test_stock_fetchmail_negotiates_stls(self):
        with harness.StunnelStls(self.sandbox) as daemon:
            # No TLS option at all: fetchmail finds STLS in CAPA and uses it;
            # only the test's own certificate authority is named.
            run = harness.fetchmail(self.sandbox, daemon.port, "dave", PASSWORD,
                                    tls=f"sslcertfile \"{daemon.certificate}\"", options=("-v",))
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertIn("STLS", run.stdout + run.stderr)
        fetched = self.sandbox.read("run/fetched.mbox").replace(b"\r\n", b"\n")
        for content in MESSAGES.values():
            self.assertTrue(harness.fetched_once(fetched, content))
        self.assertEqual(self.sandbox.messages("dave"), [])
        self.assert_no_lock("dave")


if __name__ == "__main__":
    harness.main(("stunnel4", "stunnel4"), ("openssl", "openssl"), ("curl", "curl"), ("fetchmail", "fetchmail"))
