#!/usr/bin/env python3
"""orvendal-admin: `check` on sandbox installations (exit status and the
lines it prints), `hash` from standard input and from a terminal, and a hash
it made used for a real login by the sandbox server."""

import grp
import hashlib
import os
import pty
import pwd
import select
import subprocess
import sys
import time
import warnings

import harness

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # the system's crypt library, to check the tool's hashes independently

import datetime

ADMIN = None
# A yescrypt hash of "tanstaaf".
TANSTAAF = "{CRYPT}$y$j9T$F5Jx5fExrKuPp53xLKQ..1$rRF.D9G8EheNrIkcOH0ViLc7/EArSDCi/nFGFUZtoF9"


# An id that stands for another account and group than the one running the check.
OTHER_ID = 65534


def account_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return f"uid {uid}"


def group_name(gid):
    try:
        return grp.getgrgid(gid).gr_name
    except KeyError:
        return f"gid {gid}"


def admin(*arguments, stdin=b"", cwd=None):
    return subprocess.run([ADMIN, *arguments], input=stdin, capture_output=True, cwd=cwd, timeout=60)


class Installation(harness.SandboxTestCase):
    """A sandbox laid out as a clean installation with absolute paths."""

    def setUp(self):
        super().setUp()
        self.conf = self.sandbox.path("etc/orvendal.conf")
        self.auth = self.sandbox.path("etc/orvendal.auth")
        self.config_lines = [f"LOGFILE={self.sandbox.path('log/orvendal.log')}",
                             f"MAILDIR={self.sandbox.path('mail')}/$USER/", "LOGLEVEL=2"]
        self.user_lines = [f"alice {TANSTAAF}"]
        self.after_write = []  # changes to the two files once they are written
        self.sandbox.mailbox("alice", {})
        for folder in ("", "etc", "mail", "mail/alice", "mail/alice/new", "mail/alice/cur", "log"):
            os.chmod(self.sandbox.path(folder), 0o755)

    def write(self):
        self.sandbox.write("etc/orvendal.conf", ("\n".join(self.config_lines) + "\n").encode())
        self.sandbox.write("etc/orvendal.auth", ("\n".join(self.user_lines) + "\n").encode())
        os.chmod(self.conf, 0o640)
        os.chmod(self.auth, 0o600)
        for change in self.after_write:
            change()

    def check(self, *extra):
        self.write()
        run = admin("check", "--config", self.conf, "--users", self.auth, *extra)
        self.assertEqual(run.stderr, b"")
        return run.returncode, run.stdout.decode().splitlines()

    def check_each_change(self, cases, names):
        """(change, extra arguments, expected status, expected line) in a
        fresh sandbox each; the line's {name}s come from names(line), asked
        after the change."""
        for change, extra, status, expected in cases:
            with self.subTest(expected):
                self.sandbox.remove()
                self.setUp()
                change()
                got_status, lines = self.check(*extra)
                self.assertIn(expected.format(**names(expected)), lines)
                self.assertEqual(got_status, status, "\n".join(lines))


class CheckTest(Installation):

    def test_clean_installation_prints_the_effective_settings_and_exits_0(self):
        self.config_lines.append("loglevel = 3")
        status, lines = self.check()
        self.assertEqual(status, 0, "\n".join(lines))
        self.assertEqual(lines[0], f"Configuration file: {self.conf}")
        self.assertEqual(lines[1], f"User table: {self.auth}")
        start = lines.index("Effective settings:")
        self.assertEqual(lines[start + 1:start + 6], [
            "  LOGLEVEL=3", "  FAKEBOXTRAP=13 (default)", f"  LOGFILE={self.sandbox.path('log/orvendal.log')}",
            f"  MAILDIR={self.sandbox.path('mail')}/$USER/", "  KEEPMAILS=0 (default)"])
        self.assertIn(f"note: {self.conf}:4: LOGLEVEL is set again (first on line 3); the last line wins", lines)
        self.assertEqual(lines[-1], "0 error(s), 0 warning(s)")

    def test_built_in_paths_are_the_servers(self):
        run = admin("check")
        self.assertIn(run.returncode, (0, 1, 2))
        self.assertTrue(run.stdout.startswith(b"Configuration file: /etc/orvendal.conf\nUser table: /etc/orvendal.auth\n"),
                        run.stdout[:200])

    def test_each_finding_with_its_status(self):
        # (what to change, expected status, expected line with {conf}, {auth}, {root} for the sandbox's paths)
        cases = [
            (lambda: self.config_lines.append("LOGLEVL=3"), 1, "warning: {conf}:4: ignored: unknown key \"LOGLEVL\""),
            (lambda: self.config_lines.append("LOGFILE="), 1, "warning: {conf}:4: ignored: no value after the \"=\""),
            (lambda: self.config_lines.append("FAKEBOXTRAP=0"), 1,
             "warning: {conf}:4: FAKEBOXTRAP 0 never leads a client into the decoy mailbox"),
            (lambda: self.config_lines.append("LOGLEVEL=256"), 1,
             "warning: {conf}:4: LOGLEVEL=256 is outside -128 to 127; only its low 8 bits count, so it reads as 0"),
            (lambda: self.config_lines.append("MAILDIR=/srv/shared/"), 2,
             "warning: {conf}:4: MAILDIR=/srv/shared/ holds no $USER: every user shares one mailbox"),
            (lambda: self.config_lines.extend(["#"] * 252 + ["KEEPMAILS=1"]), 1,
             "warning: {conf}:256: ignored: past line 255, where the server stops reading"),
            (lambda: self.config_lines.extend(["IDLETIMEOUT=30", "LOCKSTALEAGE=600"]), 1,
             "warning: {conf}: LOCKSTALEAGE 600 is not longer than the idle limit 600 s: where other hosts share the"
             " mail store, a session waiting for its client can lose its lock to a login there"),
            (lambda: self.config_lines.append("LOCKSTALEAGE=0"), 1,
             "warning: {conf}:4: LOCKSTALEAGE 0 is below 1 second and ignored; the value before stays"),
            (lambda: self.user_lines.append("bob secret"), 2,
             "warning: {auth}:2: user bob has a clear-text password; make a hash with: orvendal-admin hash"),
            (lambda: self.user_lines.append(f"alice {TANSTAAF}"), 1,
             "warning: {auth}:2: user alice repeats line 1: USER/PASS, APOP and AUTH LOGIN take the later password,"
             " AUTH PLAIN takes either"),
            (lambda: self.user_lines.__setitem__(0, f"alice {TANSTAAF} old"), 1,
             "warning: {auth}:1: 3 bytes after the password are ignored (not shown: they may be a secret)"),
            (lambda: self.user_lines.append("bob  secret"), 2,
             "error: {auth}:2: invalid entry: no password after \"bob \" (one blank between name and password);"
             " the server refuses every client while it is there"),
            (lambda: self.user_lines.append(" #bob secret"), 2,
             "error: {auth}:2: invalid entry: the line starts with a blank (empty user name);"
             " the server refuses every client while it is there"),
            (lambda: self.user_lines.append("dave {CRYPT}$6$salt$short"), 2,
             "error: {auth}:2: user dave has a {{CRYPT}} password that is no hash the crypt library can check:"
             " no password matches it"),
            # Hashes judged by their cost parameters, never run: bcrypt 13 is
            # costly, 999999999 SHA-256 rounds would take minutes.
            (lambda: self.user_lines.__setitem__(0, "alice {CRYPT}$2b$13$abcdefghijklmnopqrstuuF5DsG3VB5b0l7EV1XTVf0lqg5gvhZHi"),
             1, "warning: {auth}:1: user alice has a hash whose cost parameters ask for about 344 ms a check: logins of"
             " this user take as long, and those of unknown users and clear-text entries at least as long; make one of"
             " a lower cost with: orvendal-admin hash --cost"),
            (lambda: self.user_lines.__setitem__(0, "alice {CRYPT}$5$rounds=999999999$saltsalt$" + "x" * 43), 2,
             "error: {auth}:1: user alice has a hash whose cost parameters ask for about 169 s a check, more than the"
             " 2 s the server runs: it refuses the entry; make a new hash with: orvendal-admin hash"),
            (lambda: self.user_lines.append(f"erin {TANSTAAF}"), 2, "error: mailbox of erin: {root}/mail/erin is missing"),
            (lambda: os.rmdir(self.sandbox.path("mail/alice/new")), 2,
             "error: mailbox of alice: {root}/mail/alice/new is missing"),
            (lambda: self.user_lines.__setitem__(0, "# nobody"), 2, "error: {auth}: no users: the server refuses every client"),
            (lambda: os.rmdir(self.sandbox.path("log")), 2,
             "error: log: {root}/log/orvendal.log does not exist and {root}/log is missing: every log line is lost"),
        ]
        # The log: its folder writable by others, and a log that is a link,
        # has a second name or belongs to another account.
        others_may_plant = (", who can then put a file of their own by the log's name and read or remove the log:"
                            " make it writable only by {account}")
        cases += [
            (lambda: os.chmod(self.sandbox.path("log"), 0o777), 1,
             "warning: log: {root}/log is writable by every account" + others_may_plant + " (chmod o-w {root}/log)"),
            (lambda: os.chmod(self.sandbox.path("log"), 0o1777), 1,
             "warning: log: {root}/log is writable by every account" + others_may_plant + " (chmod o-w {root}/log)"),
            (lambda: os.symlink("../etc/orvendal.auth", self.sandbox.path("log/orvendal.log")), 2,
             "error: log: {root}/log/orvendal.log is a symbolic link, which the server does not follow:"
             " every log line is lost; set LOGFILE to the file itself"),
            (lambda: (self.sandbox.write("log/orvendal.log", b""),
                      os.link(self.sandbox.path("log/orvendal.log"), self.sandbox.path("log/other-name"))), 2,
             "error: log: {root}/log/orvendal.log has 2 names (hard links), and the server writes to no such file:"
             " every log line is lost; remove its other names or make a new log"),
        ]
        # Folders on the way to the files that others may write; user names
        # that lead out of a mailbox of their own; mailbox folders that every
        # account may write or that are links.
        def replace_with_link(relative, target):
            os.rename(self.sandbox.path(relative), self.sandbox.path(relative + ".real"))
            os.symlink(target, self.sandbox.path(relative))
        not_its_own = (" makes its mailbox {root}/mail/{name}/, no folder of its own: the server serves that folder,"
                       " or refuses the login where it lies outside the folder of the mailboxes; give the user a name"
                       " without \"/\" other than \".\" and \"..\"")
        cases += [
            (lambda: os.chmod(self.sandbox.path("etc"), 0o777), 2,
             "error: {conf}: {root}/etc is writable by every account, who can put a file of their own in its place:"
             " chmod o-w {root}/etc"),
            (lambda: os.chmod(self.sandbox.path(""), 0o777), 2,
             "error: {auth}: {root} is writable by every account, who can put a folder of their own in place of"
             " {root}/etc: chmod o-w {root}"),
            (lambda: (self.user_lines.append(f"alice/sub {TANSTAAF}"), self.sandbox.mailbox("alice/sub", {})), 1,
             "warning: {auth}:2: user alice/sub: a \"/\" in the name" + not_its_own.replace("{name}", "alice/sub")),
            (lambda: (self.user_lines.append(f". {TANSTAAF}"), self.sandbox.mailbox(".", {})), 1,
             "warning: {auth}:2: user .: the name \".\"" + not_its_own.replace("{name}", ".")),
            (lambda: (self.user_lines.append(f".. {TANSTAAF}"), self.sandbox.mailbox("..", {})), 1,
             "warning: {auth}:2: user ..: the name \"..\"" + not_its_own.replace("{name}", "..")),
            (lambda: (self.sandbox.mailbox("bob", {}), os.rename(self.sandbox.path("mail/alice"),
                                                                 self.sandbox.path("mail/alice.old")),
                      os.symlink("bob", self.sandbox.path("mail/alice"))), 2,
             "error: mailbox of alice: {root}/mail/alice is a symbolic link, and the server opens no mailbox folder"
             " through a link: logins of alice will fail; put the folder itself in its place"),
            (lambda: replace_with_link("mail/alice/new", "new.real"), 2,
             "error: mailbox of alice: {root}/mail/alice/new is a symbolic link, which the server does not follow:"
             " alice always finds the mailbox empty; put the folder itself in its place"),
            (lambda: (self.config_lines.append("KEEPMAILS=1"), replace_with_link("mail/alice/cur", "cur.real")), 2,
             "error: mailbox of alice: {root}/mail/alice/cur is a symbolic link, which the server does not follow:"
             " the messages alice deletes stay in new/; put the folder itself in its place"),
        ]
        cases += [(lambda folder=folder, mode=mode: os.chmod(self.sandbox.path(folder), mode), 1,
                   f"warning: mailbox of alice: {{root}}/{folder} is writable by every account, who can take messages"
                   f" away or put their own in: chmod o-w {{root}}/{folder}")
                  for folder, mode in (("mail/alice", 0o777), ("mail/alice/new", 0o1777), ("mail/alice/cur", 0o777))]
        if os.geteuid() == 0:
            def chown(relative, uid, gid, mode):
                if not os.path.exists(self.sandbox.path(relative)):
                    self.sandbox.write(relative, b"")
                os.chown(self.sandbox.path(relative), uid, gid)
                os.chmod(self.sandbox.path(relative), mode)

            def chown_later(path, uid, gid, mode):
                self.after_write.append(lambda: (os.chown(path, uid, gid), os.chmod(path, mode)))
            # The user table readable, or either file writable, by members of
            # another group; files and folders on the way owned by another
            # account.
            cases += [
                (lambda: chown_later(self.auth, -1, OTHER_ID, 0o640), 2,
                 "error: {auth}: readable by the members of group {other_group}, and it holds the passwords:"
                 " chmod g-r {auth}"),
                (lambda: chown_later(self.conf, -1, OTHER_ID, 0o660), 1,
                 "warning: {conf}: writable by the members of group {other_group}, who can change the settings:"
                 " chmod g-w {conf}"),
                (lambda: chown_later(self.auth, -1, OTHER_ID, 0o620), 2,
                 "error: {auth}: writable by the members of group {other_group}, who can add or change logins:"
                 " chmod g-w {auth}"),
                (lambda: chown_later(self.conf, OTHER_ID, -1, 0o644), 1,
                 "warning: {conf}: owned by {other_account}, who can change the settings: chown root {conf}"),
                (lambda: chown_later(self.auth, OTHER_ID, -1, 0o600), 2,
                 "error: {auth}: owned by {other_account}, who can add or change logins: chown {account} {auth}"),
                (lambda: chown("etc", -1, OTHER_ID, 0o775), 2,
                 "warning: {conf}: {root}/etc is writable by the members of group {other_group}, who can put a file"
                 " of their own in its place: chmod g-w {root}/etc"),
                (lambda: chown("etc", OTHER_ID, -1, 0o755), 2,
                 "error: {auth}: {root}/etc belongs to {other_account}, who can put a file of their own in its place:"
                 " chown root {root}/etc"),
                (lambda: chown("etc", OTHER_ID, -1, 0o1777), 2,
                 "error: {conf}: {root}/etc is writable by every account, who can put a file of their own in its"
                 " place: keep the file in a folder only root can write"),
                (lambda: chown("log", -1, OTHER_ID, 0o775), 1,
                 "warning: log: {root}/log is writable by the members of group {other_group}" + others_may_plant +
                 " (chmod g-w {root}/log)"),
                (lambda: chown("log/orvendal.log", OTHER_ID, -1, 0o666), 1,
                 "warning: log: {root}/log/orvendal.log is owned by {other_account}, not by {account}, who can read,"
                 " change or remove what is logged: chown {account} {root}/log/orvendal.log"),
            ]
        names = {"account": pwd.getpwuid(os.geteuid()).pw_name, "other_account": account_name(OTHER_ID),
                 "other_group": group_name(OTHER_ID)}
        for change, status, expected in cases:
            with self.subTest(expected):
                self.sandbox.remove()
                self.setUp()
                change()
                got_status, lines = self.check()
                self.assertIn(expected.format(conf=self.conf, auth=self.auth, root=self.sandbox.root, **names), lines)
                self.assertEqual(got_status, status, "\n".join(lines))

    def test_a_log_folder_only_the_accounts_group_may_write_is_clean(self):
        os.chmod(self.sandbox.path("log"), 0o775)
        self.sandbox.write("log/orvendal.log", b"")
        status, lines = self.check()
        self.assertEqual(status, 0, "\n".join(lines))
        self.assertEqual([line for line in lines if "log:" in line], [])

    def test_layouts_the_check_accepts(self):
        # Rights that are no risk: the service account's own group reading the
        # user table, a sticky folder of a trusted owner, a cur/ that is a
        # link while KEEPMAILS is off, dots inside a name.
        cases = [
            ("user table readable by the service account's group", lambda: self.after_write.append(
                lambda: os.chmod(self.auth, 0o640))),
            ("sticky folder of the files", lambda: os.chmod(self.sandbox.path("etc"), 0o1777)),
            ("cur/ a link without KEEPMAILS", lambda: (
                os.rename(self.sandbox.path("mail/alice/cur"), self.sandbox.path("mail/alice/cur.real")),
                os.symlink("cur.real", self.sandbox.path("mail/alice/cur")))),
            ("dots inside a name", lambda: (self.user_lines.append(f"a..b {TANSTAAF}"),
                                            self.sandbox.mailbox("a..b", {}))),
        ]
        if os.geteuid() == 0:
            cases.append(("files writable by root's group", lambda: self.after_write.append(
                lambda: (os.chmod(self.conf, 0o664), os.chmod(self.auth, 0o660)))))
        for name, change in cases:
            with self.subTest(name):
                self.sandbox.remove()
                self.setUp()
                change()
                status, lines = self.check()
                self.assertEqual(status, 0, "\n".join(lines))
                self.assertEqual([line for line in lines if line.startswith(("warning:", "error:"))], [])

    def test_no_part_of_a_user_table_line_after_the_name_is_printed(self):
        # An administrator who wrote a password with blanks, or kept the old
        # one beside a new hash, finds none of it in the report.
        self.user_lines = ["alice correct horse-battery-staple", f"bob {TANSTAAF} previous-secret"]
        self.sandbox.mailbox("bob", {})
        _, lines = self.check()
        report = "\n".join(lines)
        for secret in ("correct", "horse-battery-staple", "previous-secret", TANSTAAF[len("{CRYPT}"):]):
            self.assertNotIn(secret, report)

    def test_modes_that_expose_the_files(self):
        self.write()
        os.chmod(self.auth, 0o644)
        os.chmod(self.conf, 0o644)
        run = admin("check", "--config", self.conf, "--users", self.auth)
        lines = run.stdout.decode().splitlines()
        self.assertIn(f"error: {self.auth}: readable by every account, and it holds the passwords", lines)
        self.assertIn(f"note: {self.conf}: readable by every account", lines)
        self.assertEqual(run.returncode, 2)

    def test_rights_are_judged_for_the_service_account(self):
        # The sandbox belongs to the account running the test, so another
        # account without rights through group or others is refused.
        self.write()
        os.chmod(self.conf, 0o644)
        os.chmod(self.auth, 0o644)
        os.chmod(self.sandbox.path("mail/alice"), 0o700)

        def check_as_nobody():
            run = admin("check", "--config", self.conf, "--users", self.auth, "--account", "nobody")
            self.assertEqual(run.returncode, 2)
            lines = run.stdout.decode().splitlines()
            self.assertIn("Service account: nobody (uid 65534)", lines)
            return lines

        lines = check_as_nobody()
        self.assertIn(f"error: mailbox of alice: {self.sandbox.path('mail/alice')} is not searchable by nobody", lines)
        self.assertIn(f"error: log: {self.sandbox.path('log/orvendal.log')} does not exist and {self.sandbox.path('log')}"
                      " does not give nobody the write/search rights it needs: every log line is lost", lines)
        os.chmod(self.auth, 0o600)
        self.assertIn(f"error: {self.auth} does not give nobody the read rights it needs: the server refuses every client",
                      check_as_nobody())

    def test_usage_errors(self):
        for arguments in (["check", "--config"], ["check", "--bogus"], ["check", "--account", "no-such-account-x"],
                          ["hash", "--method", "md5"], ["frobnicate"], []):
            with self.subTest(arguments):
                run = admin(*arguments)
                self.assertEqual(run.returncode, 2)
                self.assertIn(b"usage: orvendal-admin check", run.stderr)


# A signing setup for `openssl ca`, which alone of the openssl 3.0 commands
# sets any start and end date (an expired certificate, one not yet valid).
CA_CONFIG = """[ca]
default_ca = sign
[sign]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
[any]
commonName = supplied
"""


def openssl(*arguments, cwd):
    run = subprocess.run(["openssl", *arguments], capture_output=True, cwd=cwd, timeout=60)
    if run.returncode != 0:
        raise AssertionError(f"openssl {' '.join(arguments)}: {run.stderr.decode()}")
    return run.stdout.decode()


def make_key(folder, name):
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", name, cwd=folder)


def make_certificate(folder, name, key, days=365, start=None, end=None):
    """A self-signed certificate for the key: valid for `days` from now, or
    from `start` to `end` (YYYYMMDDHHMMSSZ)."""
    if start is None:
        openssl("req", "-x509", "-key", key, "-out", name, "-days", str(days), "-subj", "/CN=localhost", cwd=folder)
        return
    signing = os.path.join(folder, "signing")
    os.makedirs(signing, exist_ok=True)
    with open(os.path.join(signing, "ca.cnf"), "w") as config:
        config.write(CA_CONFIG)
    open(os.path.join(signing, "index.txt"), "w").close()
    with open(os.path.join(signing, "serial"), "w") as serial:
        serial.write("01\n")
    key_path, out_path = os.path.join(folder, key), os.path.join(folder, name)
    openssl("req", "-new", "-key", key_path, "-out", "request.csr", "-subj", "/CN=localhost", cwd=signing)
    openssl("ca", "-batch", "-config", "ca.cnf", "-selfsign", "-keyfile", key_path, "-in", "request.csr",
            "-out", out_path, "-notext", "-startdate", start, "-enddate", end, cwd=signing)


def certificate_time(path, which):
    """The certificate's notBefore or notAfter as the check prints it, read by openssl."""
    text = openssl("x509", "-in", path, "-noout", "-" + which, cwd=os.path.dirname(path)).strip().split("=", 1)[1]
    moment = datetime.datetime.strptime(text, "%b %d %H:%M:%S %Y GMT")
    return f"{moment.day} {moment:%b %Y %H:%M:%S} UTC"


class TlsCheckTest(Installation):
    """The key and the certificate of a TLS installation."""

    def setUp(self):
        super().setUp()
        self.folder = self.sandbox.path("etc")
        self.cert = self.sandbox.path("etc/server.crt")
        self.key = self.sandbox.path("etc/server.key")
        make_key(self.folder, "server.key")
        make_certificate(self.folder, "server.crt", "server.key")
        os.chmod(self.key, 0o600)
        os.chmod(self.cert, 0o644)
        self.config_lines += ["TLSMODE=implicit", f"TLSCERT={self.cert}", f"TLSKEY={self.key}"]

    def test_clean_tls_installation_notes_the_end_of_the_certificate_and_exits_0(self):
        expires = f"note: {self.cert}: the certificate expires on {certificate_time(self.cert, 'enddate')}"
        for mode in ("implicit", "stls"):
            with self.subTest(mode):
                self.config_lines[-3] = f"TLSMODE={mode}"
                status, lines = self.check()
                self.assertEqual(status, 0, "\n".join(lines))
                self.assertIn(expires, lines)
                self.assertEqual(lines[-1], "0 error(s), 0 warning(s)")

    def test_tls_files_are_not_read_while_tls_is_off(self):
        os.remove(self.cert)
        self.sandbox.write("etc/server.key", b"no key\n")
        os.chmod(self.key, 0o644)
        self.config_lines[-3] = "TLSMODE=off"
        status, lines = self.check()
        self.assertEqual(status, 0, "\n".join(lines))
        self.assertEqual([line for line in lines if "server." in line and not line.startswith("  TLS")], [])

    def test_each_tls_finding_with_its_status(self):
        without_tls = ": the server cannot start TLS: every connection ends"

        def replace_certificate(**validity):
            os.remove(self.cert)
            make_certificate(self.folder, "server.crt", "server.key", **validity)

        def other_key():
            make_key(self.folder, "server.key")
            os.chmod(self.key, 0o600)

        def key_in_open_folder():
            # A folder on the way to the key that every account may write.
            os.mkdir(os.path.join(self.folder, "keys"))
            os.chmod(os.path.join(self.folder, "keys"), 0o777)
            self.key = os.path.join(self.folder, "keys/server.key")
            os.rename(os.path.join(self.folder, "server.key"), self.key)
            self.config_lines[-1] = f"TLSKEY={self.key}"

        # (what to change, extra arguments, expected status, expected line with {cert}, {key}, {folder}, {end})
        cases = [
            (lambda: os.remove(self.cert), (), 2, "error: {cert}: missing" + without_tls),
            (lambda: (os.remove(self.key), self.config_lines.__setitem__(-3, "TLSMODE=stls")), (), 2,
             "error: {key}: missing: the server cannot start TLS: STLS is not offered"),
            (lambda: self.config_lines.pop(), (), 2, "error: TLSKEY is not set" + without_tls),
            (lambda: self.sandbox.write("etc/server.crt", b"not a certificate\n"), (), 2,
             "error: {cert}: holds no usable PEM certificate" + without_tls),
            (lambda: (self.sandbox.write("etc/server.key", open(self.cert, "rb").read()), os.chmod(self.key, 0o600)),
             (), 2, "error: {key}: holds no usable PEM private key" + without_tls),
            (other_key, (), 2, "error: {key}: does not match the certificate in {cert}" + without_tls),
            (lambda: replace_certificate(start="20200101000000Z", end="20200201000000Z"), (), 2,
             "error: {cert}: the certificate expired on 1 Feb 2020 00:00:00 UTC: clients refuse it; put a new one"
             " in its place"),
            (lambda: replace_certificate(start="20990101000000Z", end="21000101000000Z"), (), 2,
             "error: {cert}: the certificate is valid only from 1 Jan 2099 00:00:00 UTC: clients refuse it until"
             " then"),
            (lambda: replace_certificate(days=10), (), 1,
             "warning: {cert}: the certificate expires on {end}, within 30 days: put a new one in its place"),
            (lambda: os.chmod(self.key, 0o644), (), 2,
             "error: {key}: the private key is readable by every account, who can pose as the server:"
             " chmod o-r {key}"),
            (lambda: self.after_write.append(lambda: os.chmod(self.conf, 0o644)), ("--account", "nobody"), 2,
             "error: {key} does not give nobody the read rights it needs" + without_tls),
            (lambda: os.chmod(self.key, 0o602), (), 2,
             "error: {key}: writable by every account, who can put a key of their own in its place and pose as the"
             " server: chmod o-w {key}"),
            (key_in_open_folder, (), 2,
             "error: {key}: {folder}/keys is writable by every account, who can put a file of their own in its"
             " place: chmod o-w {folder}/keys"),
        ]
        if os.geteuid() == 0:
            cases.append((lambda: os.chown(self.key, -1, OTHER_ID) or os.chmod(self.key, 0o640), (), 1,
                          "warning: {key}: the private key is readable by the members of group {other_group}, who can"
                          " pose as the server: chmod g-r {key}"))
            cases.append((lambda: os.chown(self.cert, -1, OTHER_ID) or os.chmod(self.cert, 0o664), (), 1,
                          "warning: {cert}: writable by the members of group {other_group}, who can put a certificate"
                          " of their own in its place: chmod g-w {cert}"))
        self.check_each_change(cases, lambda expected: dict(
            cert=self.cert, key=self.key, folder=self.folder, other_group=group_name(OTHER_ID),
            end=certificate_time(self.cert, "enddate") if "{end}" in expected else ""))

    def test_a_ports_mode_from_the_command_line(self):
        # The file leaves TLS off; the package's units give each port its
        # mode on the server's command line, and check takes the same words.
        self.config_lines[-3] = "TLSMODE=off"
        expires = f"note: {self.cert}: the certificate expires on {certificate_time(self.cert, 'enddate')}"
        status, lines = self.check()
        self.assertEqual(status, 0, "\n".join(lines))
        self.assertNotIn(expires, lines)
        for arguments, shown in ((["TLSMODE=implicit"], ["  TLSMODE=implicit (command line)"]),
                                 (["TLSMODE=stls", "TLSREQUIRED=1"],
                                  ["  TLSMODE=stls (command line)", "  TLSREQUIRED=1 (command line)"])):
            with self.subTest(arguments):
                status, lines = self.check(*arguments)
                self.assertEqual(status, 0, "\n".join(lines))
                self.assertIn(expires, lines)
                for line in shown:
                    self.assertIn(line, lines)
        os.remove(self.key)
        status, lines = self.check("TLSMODE=implicit")
        self.assertEqual(status, 2, "\n".join(lines))
        self.assertIn(f"error: {self.key}: missing: the server cannot start TLS: every connection ends", lines)

    def test_a_key_readable_by_the_accounts_own_group_is_clean(self):
        self.after_write.append(lambda: os.chmod(self.key, 0o640))
        status, lines = self.check()
        self.assertEqual(status, 0, "\n".join(lines))


class TicketKeyCheckTest(Installation):
    """The session ticket key file of a TLS installation."""

    def setUp(self):
        super().setUp()
        folder = self.sandbox.path("etc")
        make_key(folder, "server.key")
        make_certificate(folder, "server.crt", "server.key")
        os.chmod(self.sandbox.path("etc/server.key"), 0o600)
        self.keys = self.sandbox.write("etc/tickets", (os.urandom(80).hex() + "\n" + os.urandom(80).hex() + "\n").encode())
        os.chmod(self.keys, 0o600)
        self.config_lines += ["TLSMODE=implicit", f"TLSCERT={self.sandbox.path('etc/server.crt')}",
                              f"TLSKEY={self.sandbox.path('etc/server.key')}", f"TLSTICKETKEY={self.keys}"]

    def test_each_ticket_key_finding_with_its_status(self):
        not_resumed = ": sessions are not resumed"
        # (what to change, extra arguments, expected status, expected line with {keys})
        cases = [
            (lambda: None, (), 0, "note: {keys}: 2 ticket keys, the first sealing new tickets"),
            (lambda: self.config_lines.__setitem__(-4, "TLSMODE=off"), (), 0,
             "note: TLSTICKETKEY is set but TLSMODE is off: {keys} is not read"),
            (lambda: os.remove(self.keys), (), 2, "error: {keys}: missing" + not_resumed),
            (lambda: self.sandbox.write("etc/tickets", b"# none yet\n"), (), 2,
             "error: the ticket key file {keys} is not usable: it holds no key" + not_resumed),
            (lambda: self.sandbox.write("etc/tickets", os.urandom(79).hex().encode()), (), 2,
             "error: the ticket key file {keys} is not usable: line 1 is not 160 hexadecimal digits" + not_resumed),
            (lambda: os.chmod(self.keys, 0o604), (), 2,
             "error: {keys}: the ticket key file is open to every account, who can decrypt every session resumed"
             " with its keys: chmod o-rw {keys} (until then the server refuses it: sessions are not resumed)"),
            (lambda: self.after_write.append(lambda: os.chmod(self.conf, 0o644)), ("--account", "nobody"), 2, "error: {keys} does not give nobody the read rights it needs" + not_resumed),
        ]
        if os.geteuid() == 0:
            cases.append((lambda: os.chown(self.keys, -1, OTHER_ID) or os.chmod(self.keys, 0o640), (), 1,
                          "warning: {keys}: the ticket key file is readable by the members of group {other_group},"
                          " who can decrypt every session resumed with its keys: chmod g-r {keys}"))
        self.check_each_change(cases, lambda expected: dict(keys=self.keys, other_group=group_name(OTHER_ID)))
        # No byte of a key in what the check prints.
        with open(self.keys) as keys:
            first = keys.readline().strip()
        self.assertFalse([line for line in self.check()[1] if first[:32] in line])


class HashTest(Installation):

    def test_each_method_from_standard_input(self):
        for method, prefix in ((None, "$y$"), ("yescrypt", "$y$"), ("sha512", "$6$"), ("sha256", "$5$"),
                               ("bcrypt", "$2b$")):
            with self.subTest(method):
                run = admin("hash", *(["--method", method] if method else []), stdin=b"pass word\nsecond line\n")
                self.assertEqual(run.returncode, 0, run.stderr)
                entry = run.stdout.decode()
                self.assertTrue(entry.startswith("{CRYPT}" + prefix) and entry.endswith("\n"), entry)
                stored = entry[len("{CRYPT}"):-1]
                self.assertEqual(crypt.crypt("pass word", stored), stored)
                self.assertIn(b"works with AUTH only", run.stderr)

    def test_user_name_and_cost(self):
        run = admin("hash", "--method", "sha512", "--cost", "12345", "alice", stdin=b"pw\r\n")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertRegex(run.stdout.decode(), r"^alice \{CRYPT\}\$6\$rounds=12345\$[./0-9A-Za-z]+\$[./0-9A-Za-z]{86}\n$")
        stored = run.stdout.decode().split(" ", 1)[1][len("{CRYPT}"):-1]
        self.assertEqual(crypt.crypt("pw", stored), stored)
        self.assertEqual(admin("hash", "--cost", "99", stdin=b"pw\n").returncode, 1)
        self.assertEqual(admin("hash", stdin=b"").returncode, 1)
        self.assertEqual(admin("hash", stdin=b"\n").returncode, 1)

    def test_an_entry_that_cannot_be_written_is_a_failure(self):
        # As with "orvendal-admin hash alice >> /etc/orvendal.auth" on a full disk.
        with open("/dev/full", "wb") as full:
            run = subprocess.run([ADMIN, "hash", "alice"], input=b"pw\n", stdout=full, stderr=subprocess.PIPE,
                                 timeout=60)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr, b"orvendal-admin: hash: the entry could not be written\n")

    def test_terminal_input_is_not_echoed(self):
        master, slave = pty.openpty()
        process = subprocess.Popen([ADMIN, "hash"], stdin=slave, stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        seen = b""

        def read_until(text):
            nonlocal seen
            deadline = time.monotonic() + 20
            while text not in seen and time.monotonic() < deadline:
                ready, _, _ = select.select([master], [], [], 0.5)
                if ready:
                    try:
                        seen += os.read(master, 1024)
                    except OSError:
                        break
            self.assertIn(text, seen)

        read_until(b"Password: ")
        os.write(master, b"terminal-secret\n")
        read_until(b"Again: ")
        os.write(master, b"terminal-secret\n")
        output, _ = process.communicate(timeout=30)
        os.close(master)
        self.assertEqual(process.returncode, 0)
        self.assertNotIn(b"terminal-secret", seen)
        stored = output.decode().strip()[len("{CRYPT}"):]
        self.assertEqual(crypt.crypt("terminal-secret", stored), stored)

    def test_terminal_echo_comes_back_when_a_signal_ends_the_prompt(self):
        import signal
        import termios
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(signal.Signals(number).name):
                master, slave = pty.openpty()
                process = subprocess.Popen([ADMIN, "hash"], stdin=slave, stdout=subprocess.PIPE, stderr=slave)
                seen = b""
                deadline = time.monotonic() + 20
                while b"Password: " not in seen and time.monotonic() < deadline:
                    if select.select([master], [], [], 0.5)[0]:
                        seen += os.read(master, 1024)
                self.assertIn(b"Password: ", seen)
                self.assertFalse(termios.tcgetattr(slave)[3] & termios.ECHO, "echo was never off")
                process.send_signal(number)
                output, _ = process.communicate(timeout=30)
                self.assertEqual(process.returncode, -number)
                self.assertEqual(output, b"")
                self.assertTrue(termios.tcgetattr(slave)[3] & termios.ECHO, "the terminal was left without echo")
                os.close(slave)
                os.close(master)

    def test_a_made_hash_logs_in_with_pass_and_fails_apop(self):
        entry = admin("hash", "alice", stdin=b"hashed-secret\n").stdout
        self.sandbox.write("etc/orvendal.auth", entry)
        run = subprocess.run(self.sandbox.server_command(), input=b"USER alice\r\nPASS hashed-secret\r\nQUIT\r\n",
                             capture_output=True, timeout=30)
        self.assertIn(b"+OK Authentication passed.\r\n", run.stdout)
        timestamp = run.stdout.split(b"\r\n")[0].rsplit(b" ", 1)[1].decode()
        digest = hashlib.md5((timestamp + "hashed-secret").encode()).hexdigest()
        self.sandbox.write("etc/orvendal.conf", b"LOGFILE=log/orvendal.log\nMAILDIR=mail/$USER/\nFAKEBOXTRAP=2\n")
        run = subprocess.run(self.sandbox.server_command(),
                             input=f"APOP alice {digest}\r\nAPOP alice {digest}\r\nQUIT\r\n".encode(),
                             capture_output=True, timeout=30)
        self.assertEqual(run.stdout.split(b"\r\n")[1:3],
                         [b"-ERR [AUTH] Authentication failed. Check carefully your login and password...",
                          b"+OK Authentication OK."])
        self.assertIn("APOP auth failed for user alice.", self.sandbox.log_messages())


if __name__ == "__main__":
    ADMIN = sys.argv.pop(2)
    harness.main()
