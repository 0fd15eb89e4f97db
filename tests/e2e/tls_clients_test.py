#!/usr/bin/env python3
"""Mail fetchers against the server's own TLS through xinetd on loopback:
fetchmail, mpop and neomutt, each on an implicit-TLS port and with STLS on a
plain port, trusting only the test's certificate. Each one logs in, delivers
every message into the sandbox and deletes them on the server; what it
delivered must be the messages, byte for byte."""

import os
import subprocess

import harness
from tls_test import make_pair

PASSWORD = "tls-clients-e2e-secret"
# Large enough to cross many TLS records; a dot-stuffed line and a line
# that looks like an mbox separator.
MESSAGES = {
    "1700000301.M1.tlsc": b"From: one@example.org\nSubject: one\n\n.dot line\n..two dots\nFrom the start\nend\n",
    "1700000302.M2.tlsc": b"From: two@example.org\nSubject: two\n\n" +
                          b"".join(b"line %06d of a long message\n" % n for n in range(40_000)),
}
MODES = (("implicit", "implicit TLS port"), ("stls", "STLS on a plain port"))


def delivered_form(content):
    """A message as a client delivers it locally: the server's lines, each
    ended by LF."""
    return b"".join(line + b"\n" for line in harness.file_lines(content))


def without_added_received(message):
    """The message less the Received header that fetchmail puts first."""
    lines = message.split(b"\n")
    if lines[0].startswith(b"Received:"):
        lines.pop(0)
        while lines and lines[0][:1] in (b" ", b"\t"):
            lines.pop(0)
    return b"\n".join(lines)


class TlsClientsTest(harness.SandboxTestCase):

    def setUp(self):
        super().setUp()
        self.sandbox.users([("carol", PASSWORD)])
        self.certificate, self.key = make_pair(self.sandbox.path("run"), "server")
        self.home = self.sandbox.path("run/home")
        os.makedirs(self.home)

    def configure(self, mode):
        self.sandbox.write("etc/orvendal.conf", (
            f"LOGFILE=log/orvendal.log\nMAILDIR=mail/$USER/\nLOGLEVEL=2\nTLSMODE={mode}\n"
            f"TLSCERT={self.certificate}\nTLSKEY={self.key}\nTLSREQUIRED={1 if mode == 'stls' else 0}\n").encode())
        if os.path.exists(self.sandbox.path("log/orvendal.log")):
            os.remove(self.sandbox.path("log/orvendal.log"))
        self.sandbox.mailbox("carol", MESSAGES)

    def run_client(self, command, **environment):
        run = subprocess.run(command, env=dict(os.environ, HOME=self.home, **environment), capture_output=True,
                             stdin=subprocess.DEVNULL, timeout=harness.CLIENT_TIMEOUT)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        return run

    def assert_fetched_and_deleted(self, delivered):
        """The delivered messages are the mailbox's, and the server deleted
        them over TLS (a login on the STLS port needs TLS first)."""
        self.assertEqual(sorted(delivered), sorted(delivered_form(content) for content in MESSAGES.values()))
        self.assertEqual(self.sandbox.messages("carol"), [])
        self.assert_no_lock("carol")
        log = self.sandbox.log_messages()
        self.assertEqual(sum(line.startswith("TLS handshake done: TLSv1.") for line in log), 1, log)
        self.assertEqual(log[-1], f"{len(MESSAGES)} message(s) deleted.")

    def make_maildir(self, name):
        folder = self.sandbox.path(f"run/{name}")
        for part in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(folder, part))
        return folder

    def maildir_messages(self, folder):
        """Every message in new/ and cur/ (a client that opens the folder
        moves them to cur/)."""
        messages = []
        for part in ("new", "cur"):
            for name in os.listdir(os.path.join(folder, part)):
                with open(os.path.join(folder, part, name), "rb") as source:
                    messages.append(source.read())
        return messages

    def test_fetchmail(self):
        for mode, name in MODES:
            with self.subTest(name):
                self.configure(mode)
                spool = self.sandbox.path(f"run/fetchmail-{mode}")
                os.makedirs(spool)
                # One file per message: $$ is the delivering shell's PID.
                rcfile = self.sandbox.write("run/fetchmailrc", (
                    "set no bouncemail\n"
                    f"poll 127.0.0.1 protocol pop3 port PORT auth password\n"
                    f"  user \"carol\" password \"{PASSWORD}\" is \"{harness.pwd.getpwuid(os.getuid()).pw_name}\" here\n"
                    f"  {'ssl' if mode == 'implicit' else 'sslproto tls1.2+'} sslcertck sslcertfile {self.certificate}\n"
                    f"  fetchall nokeep norewrite mda \"cat > {spool}/message.$$\"\n").encode())
                with harness.Xinetd(self.sandbox) as daemon:
                    with open(rcfile, "r+b") as text:
                        content = text.read().replace(b"PORT", str(daemon.port).encode())
                        text.seek(0)
                        text.write(content)
                        text.truncate()
                    os.chmod(rcfile, 0o600)
                    self.run_client(["fetchmail", "--nodetach", "--nosyslog", "--fetchmailrc", rcfile,
                                     "--pidfile", self.sandbox.path("run/fetchmail.pid")],
                                    FETCHMAILHOME=self.home)
                delivered = []
                for entry in os.listdir(spool):
                    with open(os.path.join(spool, entry), "rb") as source:
                        delivered.append(without_added_received(source.read()))
                self.assert_fetched_and_deleted(delivered)

    def test_mpop(self):
        for mode, name in MODES:
            with self.subTest(name):
                self.configure(mode)
                maildir = self.make_maildir(f"mpop-{mode}")
                with harness.Xinetd(self.sandbox) as daemon:
                    config = self.sandbox.write("run/mpoprc", (
                        "account default\nhost 127.0.0.1\n"
                        f"port {daemon.port}\nuser carol\npassword {PASSWORD}\nauth user\n"
                        f"tls on\ntls_starttls {'off' if mode == 'implicit' else 'on'}\n"
                        f"tls_trust_file {self.certificate}\n"
                        f"uidls_file {self.sandbox.path(f'run/mpop-{mode}.uidls')}\n"
                        f"delivery maildir {maildir}\nreceived_header off\nkeep off\nonly_new off\n"
                        f"timeout {int(harness.CLIENT_TIMEOUT)}\n").encode())
                    os.chmod(config, 0o600)
                    self.run_client(["mpop", "--file", config, "--quiet"])
                self.assert_fetched_and_deleted(self.maildir_messages(maildir))

    def test_neomutt(self):
        # <fetch-mail> in the index of the local folder, then <quit>; the
        # screen needs a terminal, which script(1) provides.
        for mode, name in MODES:
            with self.subTest(name):
                self.configure(mode)
                maildir = self.make_maildir(f"neomutt-{mode}")
                with harness.Xinetd(self.sandbox) as daemon:
                    config = self.sandbox.write("run/neomuttrc", (
                        f"set pop_host=\"{'pops' if mode == 'implicit' else 'pop'}://carol@127.0.0.1:{daemon.port}/\"\n"
                        f"set pop_pass=\"{PASSWORD}\"\nset pop_delete=yes\nset pop_last=no\n"
                        f"set ssl_ca_certificates_file=\"{self.certificate}\"\nset ssl_force_tls=yes\n"
                        "set ssl_starttls=yes\nset mbox_type=Maildir\n"
                        f"set folder=\"{maildir}\"\nset spool_file=\"{maildir}\"\n"
                        "set quit=yes\nset move=no\nset header_cache=\"\"\nset message_cachedir=\"\"\n").encode())
                    command = f"neomutt -n -F {config} -f {maildir} -e 'push <fetch-mail><quit>'"
                    self.run_client([harness.tool("script"), "--quiet", "--return", "--command", command, "/dev/null"],
                                    TERM="vt100")
                self.assert_fetched_and_deleted(self.maildir_messages(maildir))


if __name__ == "__main__":
    harness.main(("xinetd", "xinetd"), ("openssl", "openssl"), ("fetchmail", "fetchmail"), ("mpop", "mpop"),
                 ("neomutt", "neomutt"), ("script", "bsdutils"))
