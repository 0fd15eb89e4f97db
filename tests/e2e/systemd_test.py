#!/usr/bin/env python3
"""The Debian package's whole life under a booted systemd: in a throw-away
copy of this machine booted with systemd as PID 1 (booted_system.py), once
every other package providing pop3-server is removed there (a stand-in for
one is installed first), the package installs disabled; a hashed user gets
a Maildir, and the server a certificate (ECDSA P-256, made here) and its
key where README.Debian puts them; orvendal.socket, enabled as the README
says, serves sessions after STLS with poplib, curl and raw requests (RETR
byte for byte, DELE, QUIT) with its unit's sandboxing and system-call filter
in force, refuses logins before STLS, and takes several sessions at once up
to its per-source limit; a logged-in session's lock names the boot; a
service manager that refuses Landlock with an error still serves;
orvendal-pop3s.socket and orvendal.socket serve curl, poplib, openssl
s_client, fetchmail, mpop and neomutt over the server's own TLS; POP3S and
STLS through the shipped stunnel recipes and port 110 through the shipped
xinetd service, each as installed; logrotate rotates the log; and after the
steps README.Debian gives, purge leaves no listener, no unit and only the
documented leftovers. The journal never shows a failed or killed session.

  systemd_test.py PACKAGE.deb           on this machine, as root
  systemd_test.py --inside PACKAGE.deb BOOT-ID  inside the booted copy (run by the former)
"""

import os
import poplib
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import debian_package  # noqa: E402
import harness  # noqa: E402

INSIDE_TIMEOUT = 480
STEP_TIMEOUT = 30.0
USER = "erin"
PASSWORD = "systemd-e2e-secret"
MAILDIR = f"/var/mail/{USER}"
MESSAGES = {
    "1767000001.M1P1.box": b"Subject: first\n\nhello from the socket unit\n.\n..two dots\n",
    "1767000002.M2P2.box": b"Subject: second\r\n\r\nCR LF lines\r\nlast line without an end",
}
# Paths whose names hold "orvendal", compared before the install and after
# the purge.
WATCHED_FOLDERS = ("/etc", "/usr", "/lib", "/var/lib/systemd", "/var/lib/dpkg/info", "/var/log", "/run/systemd")
# The server's own certificate and key, as README.Debian says.
TLS_FOLDER = "/etc/orvendal"
CERTIFICATE = f"{TLS_FOLDER}/pop3.pem"
KEY = f"{TLS_FOLDER}/pop3.key"
REFUSED_BEFORE_TLS = b"-ERR [AUTH] A login needs TLS here: say STLS first.\r\n"
# What the administrator made and purge rightly keeps: the certificate and
# key of the stunnel recipes, the folder with the server's own (the account
# and the mail stay as well).
DOCUMENTED_LEFTOVERS = {"/etc/stunnel/orvendal.pem", "/etc/stunnel/orvendal.key", TLS_FOLDER}
JOURNAL_FAULTS = re.compile(r"code=killed|code=dumped|status=\d+/[A-Z]+|Failed with result|Failed at step")


def sh(command, check=True, text=True, **options):
    done = subprocess.run(command, shell=isinstance(command, str), capture_output=True, text=text,
                          timeout=120, **options)
    if check and done.returncode != 0:
        raise AssertionError(f"{command} exited with {done.returncode}:\n{done.stdout}{done.stderr}")
    return done


def wire(content):
    """What RETR sends for a message file: its lines with CR LF, a leading
    dot doubled, then the end line."""
    lines = harness.file_lines(content)
    return b"".join((b"." + line if line.startswith(b".") else line) + b"\r\n" for line in lines)


def wait_until(predicate, what, timeout=STEP_TIMEOUT):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


def listening(port, host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as probe:
        probe.settimeout(1)
        return probe.connect_ex((host, port)) == 0


def listeners():
    """The local ports something listens on."""
    out = sh(["ss", "-Hltn"]).stdout
    return sorted({int(line.split()[3].rsplit(":", 1)[1]) for line in out.splitlines() if line.strip()})


def named_paths():
    found = sh(["find", *WATCHED_FOLDERS, "-xdev", "-name", "*orvendal*"], check=False).stdout
    return set(found.split())


def log_messages():
    if not os.path.exists("/var/log/orvendal.log"):
        return []
    with open("/var/log/orvendal.log", "rb") as log:
        lines = log.read().splitlines()
    for line in lines:
        assert harness.LOG_PREFIX.match(line), line
    return [harness.LOG_PREFIX.sub(b"", line).decode() for line in lines]


class PackageUnderSystemd(unittest.TestCase):
    """The steps build on each other, in the order of their names."""

    deb = None
    kernel_boot_id = None

    @classmethod
    def setUpClass(cls):
        # What the copy of the machine runs on the POP3 ports is not this
        # test's: xinetd, stunnel and a socket of an installed server stop.
        for unit in ("xinetd.service", "stunnel4.service", "stunnel.target", "orvendal.socket",
                     "orvendal-pop3s.socket"):
            sh(["systemctl", "stop", unit], check=False)
        # A build image's policy-rc.d that forbids maintainer scripts to
        # start and stop services is no part of an installed system.
        if os.path.lexists("/usr/sbin/policy-rc.d"):
            os.unlink("/usr/sbin/policy-rc.d")
        stand_in = debian_package.make_stand_in(tempfile.mkdtemp())
        sh(["dpkg", "-i", stand_in])
        sh(debian_package.REMOVE_CONFLICTING_PACKAGES)
        cls.assert_not_installed("stand-in-pop3d")
        cls.before = named_paths()

    @staticmethod
    def assert_not_installed(package):
        status = sh(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", package], check=False).stdout
        assert not status.startswith("ii"), f"{package} is still installed: {status}"

    def assert_journal_clean(self):
        journal = sh(["journalctl", "-b", "--no-pager", "-o", "cat"]).stdout.splitlines()
        faults = [line for line in journal if "orvendal" in line and JOURNAL_FAULTS.search(line)]
        self.assertEqual(faults, [])
        failed = sh(["systemctl", "list-units", "--failed", "--no-legend", "--plain", "orvendal*"]).stdout
        self.assertEqual(failed.strip(), "")

    def wait_for_no_sessions(self):
        def none_left():
            out = sh(["systemctl", "list-units", "--no-legend", "--plain", "--state=active,activating,deactivating",
                      "orvendal@*"]).stdout
            return out.strip() == ""
        wait_until(none_left, "the sessions to end")

    def login(self, host="127.0.0.1", port=110, client=None):
        """A login; without a client given, over STLS on the port."""
        if client is None:
            client = poplib.POP3(host, port, timeout=harness.CLIENT_TIMEOUT)
            client.stls(self.native_context())
        self.assertTrue(client.getwelcome().startswith(b"+OK Welcome to this Orvendal server! <"))
        client.user(USER)
        self.assertEqual(client.pass_(PASSWORD), b"+OK Authentication passed.")
        return client

    def numbers(self, client):
        """Message number by file name (numbering follows the folder's listing)."""
        _, lines, _ = client.uidl()
        return {uid.decode(): int(number) for number, uid in (line.split() for line in lines)}

    def fetch_and_quit(self, client):
        numbers = self.numbers(client)
        self.assertEqual(set(numbers), set(MESSAGES))
        for name, number in numbers.items():
            _, lines, _ = client.retr(number)
            self.assertEqual(lines, harness.file_lines(MESSAGES[name]))
        self.assertEqual(client.quit(), b"+OK See you later!")

    def fill_mailbox(self):
        for name, content in MESSAGES.items():
            path = os.path.join(MAILDIR, "new", name)
            with open(path, "wb") as message:
                message.write(content)
            shutil.chown(path, "orvendal", "orvendal")

    def native_context(self):
        return ssl.create_default_context(cafile=CERTIFICATE)

    def test_01_installs_disabled_and_checks_clean_with_a_user(self):
        sh(["dpkg", "-i", self.deb])
        for unit in ("orvendal.socket", "orvendal-pop3s.socket"):
            self.assertEqual(sh(["systemctl", "is-enabled", unit], check=False).stdout.strip(), "disabled")
        self.assertEqual([port for port in listeners() if port in (110, 995)], [])
        # As README.Debian says: a hashed user, the Maildir, the certificate
        # and its key readable by the service account alone, the check.
        sh(f"orvendal-admin hash {USER} >> /etc/orvendal.auth", input=PASSWORD + "\n")
        sh(["install", "-d", "-m", "770", "-o", "orvendal", "-g", "orvendal", MAILDIR, f"{MAILDIR}/new",
            f"{MAILDIR}/cur"])
        self.fill_mailbox()
        sh(["install", "-d", "-m", "750", "-o", "root", "-g", "orvendal", TLS_FOLDER])
        sh(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost",
            "-keyout", KEY, "-out", CERTIFICATE])
        sh(["chgrp", "orvendal", KEY])
        os.chmod(KEY, 0o640)
        with open("/etc/orvendal.conf", "a") as config:
            config.write(f"TLSCERT={CERTIFICATE}\nTLSKEY={KEY}\n")
        check = sh(["orvendal-admin", "check"], check=False)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def curl_fetches_each_message(self, url, *options):
        """curl fetches each message as the file's lines with CR LF (the
        numbers, which follow the folder's listing, from one login first)."""
        client = self.login()
        numbers = self.numbers(client)
        client.quit()
        self.wait_for_no_sessions()
        for name, content in MESSAGES.items():
            fetched = sh(["curl", "--silent", "--show-error", "--cacert", CERTIFICATE, *options,
                          f"{url}/{numbers[name]}"], text=False).stdout
            self.assertEqual(fetched, b"".join(line + b"\r\n" for line in harness.file_lines(content)))
            self.wait_for_no_sessions()

    def test_02_socket_unit_serves_with_its_sandboxing(self):
        sh(["systemctl", "enable", "--now", "orvendal.socket"])
        wait_until(lambda: listening(110), "port 110")
        # STLS is offered and a login before it refused.
        with socket.create_connection(("127.0.0.1", 110), timeout=harness.CLIENT_TIMEOUT) as plain:
            self.assertTrue(plain.recv(4096).startswith(b"+OK Welcome to this Orvendal server! <"))
            plain.sendall(f"USER {USER}\r\n".encode())
            self.assertEqual(plain.recv(4096), REFUSED_BEFORE_TLS)
            plain.sendall(b"QUIT\r\n")
            self.assertEqual(plain.recv(4096), b"+OK See you later!\r\n")
        self.wait_for_no_sessions()
        self.curl_fetches_each_message(f"pop3://{USER}:{PASSWORD}@127.0.0.1", "--ssl-reqd")

        client = self.login()
        numbers = self.numbers(client)
        # The logged-in session holds the lock, which names this boot.
        with open(f"{MAILDIR}/lockfile") as lock:
            lines = lock.read().splitlines()
        pid = int(lines[0])
        with open("/proc/sys/kernel/random/boot_id") as boot:
            boot_ids = {boot.read().strip(), self.kernel_boot_id}
        # systemd-nspawn shows its container a boot id of its own, but a
        # service with a /proc of its own (ProtectProc=) sees the kernel's;
        # on a machine of its own both are one.
        self.assertEqual(len(lines), 4, lines)
        self.assertIn(lines[2], {f"boot {boot_id}" for boot_id in boot_ids})
        self.assertEqual([lines[1], lines[3]], [f"host {socket.gethostname()}",
                                                f"pidns {os.stat(f'/proc/{pid}/ns/pid').st_ino}"])
        with open(f"/proc/{pid}/status") as status:
            fields = dict(line.split(":\t", 1) for line in status.read().splitlines() if ":\t" in line)
        self.assertEqual((fields["NoNewPrivs"].strip(), fields["Seccomp"].strip()), ("1", "2"))
        self.assertNotEqual(os.stat(f"/proc/{pid}").st_uid, 0)
        # RETR byte for byte on the wire, then DELE and QUIT.
        first = numbers["1767000001.M1P1.box"]
        client._putcmd(f"RETR {first}")
        answer = b""
        while not answer.endswith(b"\r\n.\r\n"):
            chunk = client.sock.recv(65536)
            self.assertNotEqual(chunk, b"", answer)
            answer += chunk
        self.assertEqual(answer, b"+OK Here comes your message...\r\n" + wire(MESSAGES["1767000001.M1P1.box"])
                         + b".\r\n")
        self.assertEqual(client.dele(first), b"+OK Message has been marked as deleted.")
        self.assertEqual(client.quit(), b"+OK 1 message(s) deleted in this session. See you later!")
        self.wait_for_no_sessions()
        self.assertEqual(sorted(os.listdir(f"{MAILDIR}/new")), ["1767000002.M2P2.box"])
        self.assertFalse(os.path.exists(f"{MAILDIR}/lockfile"))
        self.fill_mailbox()
        messages = log_messages()
        self.assertEqual(messages[0], "Connection received from 127.0.0.1.")
        self.assertIn(f"Successfull (clear-text) authentication for user {USER}", messages)
        self.assertEqual(messages[-1], "1 message(s) deleted.")
        self.assertEqual(sh(["orvendal-admin", "check"], check=False).returncode, 0)
        self.assert_journal_clean()

    def test_03_socket_unit_takes_eight_sessions_of_one_client_at_once(self):
        self.wait_for_no_sessions()
        clients = [socket.create_connection(("127.0.0.1", 110), timeout=harness.CLIENT_TIMEOUT) for _ in range(8)]
        try:
            for client in clients:
                self.assertTrue(client.recv(4096).startswith(b"+OK Welcome to this Orvendal server! <"))
            # The ninth from the same address is closed by systemd at once.
            with socket.create_connection(("127.0.0.1", 110), timeout=harness.CLIENT_TIMEOUT) as ninth:
                self.assertEqual(ninth.recv(4096), b"")
            for client in clients:
                client.sendall(b"QUIT\r\n")
                self.assertEqual(client.recv(4096), b"+OK See you later!\r\n")
        finally:
            for client in clients:
                client.close()
        self.wait_for_no_sessions()
        self.assert_journal_clean()

    def test_04_loglevel_4_names_the_confinement_and_an_error_from_the_manager_leaves_it_served(self):
        with open("/etc/orvendal.conf", "a") as config:
            config.write("LOGLEVEL=4\n")
        dropin = "/etc/systemd/system/orvendal@.service.d/landlock-refused.conf"
        try:
            self.fetch_and_quit(self.login())
            self.wait_for_no_sessions()
            confinement = [line for line in log_messages() if line.startswith("Confinement:")]
            self.assertRegex(confinement[-1], r"^Confinement: Landlock ABI \d+[a-z ,]*; system-call filter on\.$")
            # The filter of a manager that does not know Landlock, with
            # errors instead of kills.
            os.makedirs(os.path.dirname(dropin), exist_ok=True)
            with open(dropin, "w") as drop:
                drop.write("[Service]\nSystemCallErrorNumber=EPERM\nSystemCallFilter=\n"
                           "SystemCallFilter=@system-service\nSystemCallFilter=~@privileged @resources\n")
            sh(["systemctl", "daemon-reload"])
            self.fetch_and_quit(self.login())
            self.wait_for_no_sessions()
            confinement = [line for line in log_messages() if line.startswith("Confinement:")]
            self.assertEqual(confinement[-1],
                             "Confinement: Landlock refused (Operation not permitted); system-call filter on.")
        finally:
            if os.path.exists(dropin):
                os.unlink(dropin)
                sh(["systemctl", "daemon-reload"])
            with open("/etc/orvendal.conf") as config:
                kept = config.read().replace("LOGLEVEL=4\n", "")
            with open("/etc/orvendal.conf", "w") as config:
                config.write(kept)
        self.assert_journal_clean()

    def run_fetcher(self, command, home):
        os.makedirs(home, exist_ok=True)
        done = sh(command, check=False, text=False, stdin=subprocess.DEVNULL,
                  env=dict(os.environ, HOME=home, FETCHMAILHOME=home, TERM="vt100"))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def assert_fetched_and_deleted(self, delivered):
        """What a fetcher delivered (one message per entry) is the mailbox,
        byte for byte as lines with LF; the server deleted it all. The
        mailbox is filled again for the next client."""
        self.wait_for_no_sessions()
        self.assertEqual(sorted(delivered),
                         sorted(b"".join(line + b"\n" for line in harness.file_lines(content))
                                for content in MESSAGES.values()))
        self.assertEqual(os.listdir(f"{MAILDIR}/new"), [])
        self.fill_mailbox()

    def fetchmail(self, port, tls, work):
        """fetchmail as root, each message into a file of its own. It
        matches the certificate's DNS names only, so it polls localhost."""
        spool = os.path.join(work, f"fetchmail-{port}")
        os.makedirs(spool)
        rcfile = os.path.join(work, f"fetchmailrc-{port}")
        with open(rcfile, "w") as rc:
            rc.write("set no bouncemail\n"
                     f"poll localhost protocol pop3 port {port} auth password\n"
                     f"  user \"{USER}\" password \"{PASSWORD}\" is \"root\" here\n"
                     f"  {tls} sslcertck sslcertfile {CERTIFICATE}\n"
                     f"  fetchall nokeep norewrite mda \"cat > {spool}/message.$$\"\n")
        os.chmod(rcfile, 0o600)
        self.run_fetcher(["fetchmail", "--nodetach", "--nosyslog", "--fetchmailrc", rcfile,
                          "--pidfile", os.path.join(work, "fetchmail.pid")], os.path.join(work, "home"))
        delivered = []
        for entry in os.listdir(spool):
            with open(os.path.join(spool, entry), "rb") as message:
                lines = message.read().split(b"\n")
            # Less the Received header that fetchmail puts first.
            if lines[0].startswith(b"Received:"):
                lines.pop(0)
                while lines and lines[0][:1] in (b" ", b"\t"):
                    lines.pop(0)
            delivered.append(b"\n".join(lines))
        self.assert_fetched_and_deleted(delivered)

    def maildir(self, folder):
        for part in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(folder, part))
        return folder

    def maildir_messages(self, folder):
        messages = []
        for part in ("new", "cur"):
            for name in os.listdir(os.path.join(folder, part)):
                with open(os.path.join(folder, part, name), "rb") as message:
                    messages.append(message.read())
        return messages

    def mpop(self, port, starttls, work):
        """mpop into a Maildir of its own."""
        maildir = self.maildir(os.path.join(work, f"mpop-{port}"))
        config = os.path.join(work, f"mpoprc-{port}")
        with open(config, "w") as rc:
            rc.write(f"account default\nhost 127.0.0.1\nport {port}\nuser {USER}\npassword {PASSWORD}\nauth user\n"
                     f"tls on\ntls_starttls {starttls}\ntls_trust_file {CERTIFICATE}\n"
                     f"uidls_file {work}/mpop-{port}.uidls\ndelivery maildir {maildir}\nreceived_header off\n"
                     f"keep off\nonly_new off\ntimeout {int(harness.CLIENT_TIMEOUT)}\n")
        os.chmod(config, 0o600)
        self.run_fetcher(["mpop", "--file", config, "--quiet"], os.path.join(work, "home"))
        self.assert_fetched_and_deleted(self.maildir_messages(maildir))

    def neomutt(self, url, work):
        """<fetch-mail> in the index of a local folder, then <quit>, in a
        terminal that script(1) gives."""
        maildir = self.maildir(os.path.join(work, "neomutt"))
        config = os.path.join(work, "neomuttrc")
        with open(config, "w") as rc:
            rc.write(f"set pop_host=\"{url}\"\nset pop_pass=\"{PASSWORD}\"\nset pop_delete=yes\nset pop_last=no\n"
                     f"set ssl_ca_certificates_file=\"{CERTIFICATE}\"\nset ssl_force_tls=yes\nset ssl_starttls=yes\n"
                     f"set mbox_type=Maildir\nset folder=\"{maildir}\"\nset spool_file=\"{maildir}\"\n"
                     "set quit=yes\nset move=no\nset header_cache=\"\"\nset message_cachedir=\"\"\n")
        command = f"neomutt -n -F {config} -f {maildir} -e 'push <fetch-mail><quit>'"
        self.run_fetcher(["script", "--quiet", "--return", "--command", command, "/dev/null"], os.path.join(work, "home"))
        self.assert_fetched_and_deleted(self.maildir_messages(maildir))

    def test_05_tls_socket_units_serve_real_clients(self):
        sh(["systemctl", "enable", "--now", "orvendal-pop3s.socket"])
        wait_until(lambda: listening(995), "port 995")
        self.wait_for_no_sessions()
        # curl: RETR byte for byte over implicit TLS.
        self.curl_fetches_each_message(f"pop3s://{USER}:{PASSWORD}@127.0.0.1:995")
        # poplib: POP3S on both loopback addresses; capa() then stls() on 110.
        for address in ("127.0.0.1", "::1"):
            self.fetch_and_quit(self.login(client=poplib.POP3_SSL(address, 995, context=self.native_context(),
                                                                  timeout=harness.CLIENT_TIMEOUT)))
            self.wait_for_no_sessions()
        client = poplib.POP3("127.0.0.1", 110, timeout=harness.CLIENT_TIMEOUT)
        capabilities = client.capa()
        self.assertIn("STLS", capabilities)
        self.assertNotIn("USER", capabilities)
        self.assertEqual(client.stls(self.native_context()), b"+OK Begin TLS negotiation.")
        self.assertIn("USER", client.capa())
        self.fetch_and_quit(self.login(client=client))
        self.wait_for_no_sessions()
        # openssl s_client: STLS, then a whole session.
        run = sh(["openssl", "s_client", "-quiet", "-crlf", "-starttls", "pop3", "-CAfile", CERTIFICATE,
                  "-verify_return_error", "-connect", "127.0.0.1:110"], text=False,
                 input=f"USER {USER}\nPASS {PASSWORD}\nSTAT\nQUIT\n".encode())
        self.assertEqual(run.stdout, b"+OK Tell me more.\r\n+OK Authentication passed.\r\n+OK %d %d\r\n"
                         b"+OK See you later!\r\n" % (len(MESSAGES), sum(map(len, MESSAGES.values()))))
        self.wait_for_no_sessions()
        # Mail fetchers: fetchmail on each port, mpop with STLS, neomutt
        # over POP3S; all delivered, all deleted.
        work = tempfile.mkdtemp(prefix="orvendal-fetchers-")
        try:
            self.fetchmail(995, "ssl", work)
            self.fetchmail(110, "sslproto tls1.2+", work)
            self.mpop(110, "on", work)
            self.neomutt(f"pops://{USER}@127.0.0.1:995/", work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        self.assertEqual(sh(["orvendal-admin", "check"], check=False).returncode, 0)
        self.assert_journal_clean()
        # Port 995 goes to the stunnel recipe next.
        sh(["systemctl", "disable", "--now", "orvendal-pop3s.socket"])

    def make_certificate(self):
        if os.path.exists("/etc/stunnel/orvendal.pem"):
            return
        sh(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
            "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1",
            "-keyout", "/etc/stunnel/orvendal.key", "-out", "/etc/stunnel/orvendal.pem"])
        os.chmod("/etc/stunnel/orvendal.key", 0o600)

    def tls_context(self):
        return ssl.create_default_context(cafile="/etc/stunnel/orvendal.pem")

    def start_stunnel(self, name, port):
        shutil.copy(f"/usr/share/doc/orvendal/examples/orvendal-stunnel{name}.conf",
                    f"/etc/stunnel/orvendal{name}.conf")
        self.make_certificate()
        sh(["systemctl", "start", f"stunnel@orvendal{name}"])
        wait_until(lambda: listening(port), f"stunnel on port {port}")

    def test_06_pop3s_through_the_stunnel_recipe(self):
        self.start_stunnel("", 995)
        for address in ("127.0.0.1", "::1"):
            self.fetch_and_quit(self.login(client=poplib.POP3_SSL(address, 995, context=self.tls_context(),
                                                                  timeout=harness.CLIENT_TIMEOUT)))
            self.wait_for_no_sessions()
        fetched = sh(["curl", "--silent", "--show-error", "--cacert", "/etc/stunnel/orvendal.pem",
                      f"pop3s://{USER}:{PASSWORD}@localhost/"]).stdout
        self.assertEqual(sorted(line.split()[1] for line in fetched.splitlines()),
                         sorted(str(len(content)) for content in MESSAGES.values()))
        self.wait_for_no_sessions()
        self.assert_journal_clean()

    def test_07_stls_through_the_stunnel_recipe(self):
        sh(["systemctl", "stop", "orvendal.socket"])
        self.start_stunnel("-stls", 110)
        client = poplib.POP3("127.0.0.1", 110, timeout=harness.CLIENT_TIMEOUT)
        client.stls(context=self.tls_context())
        self.fetch_and_quit(self.login(client=client))
        sh(["systemctl", "stop", "stunnel@orvendal-stls"])
        self.wait_for_no_sessions()
        self.assert_journal_clean()

    def test_08_port_110_through_the_xinetd_recipe(self):
        # Port 110 switched on as README.Debian says; 995 is stunnel's here.
        with open("/usr/share/doc/orvendal/examples/orvendal.xinetd") as example:
            service = example.read()
        self.assertRegex(service, r"\n\s*server\s*= /usr/sbin/orvendal-tls\n")
        switched_on = re.sub(r"(\nservice orvendal\n\{\n\s*disable\s*)= yes\n", r"\1= no\n", service)
        self.assertNotEqual(switched_on, service)
        with open("/etc/xinetd.d/orvendal", "w") as copy:
            copy.write(switched_on)
        sh(["systemctl", "restart", "xinetd"])
        wait_until(lambda: listening(110), "xinetd on port 110")
        # The service's arguments reach the server: no login before STLS.
        client = poplib.POP3("127.0.0.1", 110, timeout=harness.CLIENT_TIMEOUT)
        with self.assertRaises(poplib.error_proto) as refused:
            client.user(USER)
        self.assertEqual(refused.exception.args[0] + b"\r\n", REFUSED_BEFORE_TLS)
        client.quit()
        self.fetch_and_quit(self.login())

    def test_09_logrotate_rotates_and_the_next_session_writes_the_new_log(self):
        before = log_messages()
        sh(["logrotate", "--force", "/etc/logrotate.d/orvendal"])
        with open("/var/log/orvendal.log.1", "rb") as rotated:
            self.assertEqual(len(rotated.read().splitlines()), len(before))
        self.assertEqual(log_messages(), [])
        self.fetch_and_quit(self.login())
        messages = log_messages()
        # xinetd listens with an IPv6 socket where the system has IPv6.
        self.assertIn(messages[0], ("Connection received from 127.0.0.1.",
                                    "Connection received from ::ffff:127.0.0.1."))
        self.assertEqual(messages[-1], "Quit command received.")
        self.assertEqual(os.stat("/var/log/orvendal.log").st_uid, pwd.getpwnam("orvendal").pw_uid)

    def test_10_purge_after_the_documented_steps_leaves_nothing_running(self):
        sh(["systemctl", "start", "stunnel@orvendal"])
        self.assert_journal_clean()
        # What README.Debian says to undo before purging, route by route
        # (xinetd, stunnel; fail2ban was never set up here), but for the
        # socket units: left enabled and listening, they must be stopped by
        # the package itself.
        os.unlink("/etc/xinetd.d/orvendal")
        sh(["systemctl", "reload", "xinetd"])
        self.assertFalse(listening(110))
        sh(["systemctl", "disable", "--now", "stunnel@orvendal", "stunnel@orvendal-stls"])
        sh(["systemctl", "enable", "--now", "orvendal.socket", "orvendal-pop3s.socket"])
        wait_until(lambda: listening(110) and listening(995), "the socket units on ports 110 and 995")
        sh(["rm", "-f", "/etc/stunnel/orvendal.conf", "/etc/stunnel/orvendal-stls.conf"])
        sh(["apt-get", "purge", "--yes", "orvendal"], env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        self.assert_not_installed("orvendal")
        self.assertEqual([port for port in listeners() if port in (110, 995)], [])
        self.assertFalse(listening(110))
        units = sh(["systemctl", "list-units", "--all", "--no-legend", "--plain", "orvendal*"]).stdout
        self.assertEqual([line for line in units.splitlines() if " active " in f" {line} "], [])
        for unit in ("orvendal.socket", "orvendal-pop3s.socket"):
            self.assertEqual(sh(["systemctl", "is-active", unit], check=False).stdout.strip(), "inactive")
        self.assertEqual(named_paths() - self.before, DOCUMENTED_LEFTOVERS)
        # The account and the mail stay.
        self.assertEqual(sh(["getent", "passwd", "orvendal"], check=False).returncode, 0)
        self.assertTrue(os.path.isdir(f"{MAILDIR}/new"))


def run_inside(deb, kernel_boot_id):
    PackageUnderSystemd.deb = deb
    PackageUnderSystemd.kernel_boot_id = kernel_boot_id
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(PackageUnderSystemd)
    # The steps build on each other: the first failure ends the run.
    result = unittest.TextTestRunner(verbosity=2, failfast=True, stream=sys.stdout).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


def run_booted(deb):
    import booted_system
    share = tempfile.mkdtemp(prefix="orvendal-systemd-")
    try:
        shutil.copy(deb, os.path.join(share, "orvendal.deb"))
        with booted_system.BootedSystem(binds=[share], read_only_binds=[HERE]) as box:
            with open("/proc/sys/kernel/random/boot_id") as boot:
                kernel_boot_id = boot.read().strip()
            inside = box.run(["python3", os.path.join(HERE, "systemd_test.py"), "--inside",
                              os.path.join(share, "orvendal.deb"), kernel_boot_id],
                             check=False, timeout=INSIDE_TIMEOUT)
            print(inside.stdout + inside.stderr)
            if inside.returncode != 0:
                journal = box.run(["journalctl", "-b", "--no-pager", "-n", "60"], check=False)
                print("---- the box's journal, last lines ----\n" + journal.stdout)
            return inside.returncode
    finally:
        shutil.rmtree(share, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--inside":
        run_inside(sys.argv[2], sys.argv[3])
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} PACKAGE.deb")
    if os.geteuid() != 0:
        print("SKIPPED: booting a copy of the machine needs root")
        sys.exit(harness.SKIP)
    harness.require_tools(("systemd-nspawn", "systemd-container"), ("nsenter", "util-linux"),
                          ("xinetd", "xinetd"), ("stunnel4", "stunnel4"), ("curl", "curl"), ("openssl", "openssl"),
                          ("fetchmail", "fetchmail"), ("mpop", "mpop"), ("neomutt", "neomutt"),
                          ("script", "bsdutils"), ("logrotate", "logrotate"), ("ss", "iproute2"))
    if not os.path.exists(sys.argv[1]):
        sys.exit(f"{sys.argv[1]} is missing: it is made by debian_package.py (ctest runs it first)")
    sys.exit(run_booted(os.path.abspath(sys.argv[1])))
