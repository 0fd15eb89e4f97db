#!/usr/bin/env python3
"""The Debian package (built by debian_package.py, the fixture of this test):
lintian finds no error and no warning in it, and in a throw-away copy of
this machine (an overlay over the root file system in a private mount
namespace, entered with chroot), once every other package that provides
pop3-server is removed there, it installs, leaves its systemd units
disabled, passes orvendal-admin check once a hashed user is added, serves a
POP3 session with that user after STLS (and none before) through xinetd
with the shipped example service, and purges without leaving its files
behind. Needs root; nothing
of the install reaches the real machine."""

import os
import poplib
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

import debian_package
import harness

PASSWORD = "package-e2e-secret"
MESSAGE = b"Subject: from the package\n\nhello from the installed server\n"
STEP_TIMEOUT = 120

# Runs inside the copy of the machine; the test waits on the files it makes
# in /share.
INNER_SCRIPT = r"""
set -eu
exec >/share/inner.log 2>&1
set -x
""" + debian_package.REMOVE_CONFLICTING_PACKAGES + r"""
# The copy starts as this machine is; a log that servers run here left
# behind is no part of a fresh install.
rm -f /var/log/orvendal.log
dpkg -i /share/orvendal.deb
getent passwd orvendal
test "$(stat -c %a:%U /etc/orvendal.auth)" = 600:orvendal
test "$(stat -c %a:%U /var/log/orvendal.log)" = 640:orvendal
test -f /etc/logrotate.d/orvendal
test -f /lib/systemd/system/orvendal.socket
# Installed, not enabled.
test -z "$(find /etc/systemd -name 'orvendal*' 2>/dev/null)"
test -x /usr/sbin/orvendal-admin
test -x /usr/sbin/orvendal-tls
test -f /usr/share/man/man8/orvendal-admin.8.gz
test -f /usr/share/doc/orvendal/README.Debian
for file in filter.d/orvendal.conf jail.d/orvendal.conf logs/orvendal; do
  test -f /usr/share/doc/orvendal/examples/fail2ban/$file
done
getent passwd orvendal | cut -d: -f3 >/share/uid
# The check as the administrator runs it: on the fresh install, and once a
# user with a hashed password and a mailbox is there.
status=0
orvendal-admin check >/share/check-fresh.log 2>&1 || status=$?
echo "$status" >/share/check-fresh.status

printf '%s\n' "$PASSWORD" | orvendal-admin hash erin >/etc/orvendal.auth
install -d -o orvendal -g orvendal -m 770 /var/mail/erin /var/mail/erin/new /var/mail/erin/cur
cp /share/message /var/mail/erin/new/1700000501.M1.package
chown orvendal:orvendal /var/mail/erin/new/1700000501.M1.package
# The certificate and key where README.Debian puts them: the key readable
# by the service account alone.
install -d -m 750 -o root -g orvendal /etc/orvendal
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout /etc/orvendal/pop3.key -out /etc/orvendal/pop3.pem
chgrp orvendal /etc/orvendal/pop3.key && chmod 640 /etc/orvendal/pop3.key
cp /etc/orvendal/pop3.pem /share/cert.pem
printf 'TLSCERT=/etc/orvendal/pop3.pem\nTLSKEY=/etc/orvendal/pop3.key\n' >>/etc/orvendal.conf
status=0
orvendal-admin check >/share/check-ready.log 2>&1 || status=$?
echo "$status" >/share/check-ready.status

# The example's port 110 service (STLS), switched on, on a free port.
{ printf 'defaults\n{\n}\n'
  awk '/^service orvendal-pop3s$/ { skip = 1 } !skip { print } /^}$/ { skip = 0 }' \
      /usr/share/doc/orvendal/examples/orvendal.xinetd |
    sed -e "s/^\(\s*port\s*\)= .*/\1= $PORT/" -e 's/^\(\s*disable\s*\)= yes/\1= no/' \
        -e 's/^\(\s*\)cps\s*=.*/\1cps = 1000 1\n\1bind = 127.0.0.1/'
} >/share/xinetd.conf
xinetd -dontfork -f /share/xinetd.conf -pidfile /run/orvendal-test-xinetd.pid -filelog /share/xinetd.log &
xinetd_pid=$!
for _ in $(seq 100); do grep -q 'Started working' /share/xinetd.log 2>/dev/null && break; sleep 0.1; done
touch /share/ready
for _ in $(seq $((STEP_TIMEOUT * 10))); do [ -e /share/done ] && break; sleep 0.1; done
kill "$xinetd_pid"
wait "$xinetd_pid" || true
cp /var/log/orvendal.log /share/orvendal.log
ls /var/mail/erin/new >/share/left-in-new

dpkg --purge orvendal
test -z "$(dpkg-query -W -f='${Status}' orvendal 2>/dev/null | grep ' installed')"
for path in /usr/sbin/orvendal /usr/sbin/orvendal-tls /usr/sbin/orvendal-admin /etc/orvendal.conf /etc/orvendal.auth /etc/logrotate.d/orvendal \
            /var/log/orvendal.log /lib/systemd/system/orvendal.socket /usr/share/doc/orvendal; do
  test ! -e "$path"
done
echo PASS >/share/result
"""

# Makes the copy of the machine and runs the inner script in it.
OUTER_SCRIPT = r"""
set -eu
work=$1
mount -t tmpfs tmpfs "$work/upper"
mkdir "$work/upper/data" "$work/upper/work"
mount --bind / "$work/lower"
mount -t overlay overlay -o "lowerdir=$work/lower,upperdir=$work/upper/data,workdir=$work/upper/work" "$work/root"
mount --rbind /dev "$work/root/dev"
mount -t proc proc "$work/root/proc"
mount -t tmpfs tmpfs "$work/root/run"
mount -t tmpfs tmpfs "$work/root/tmp"
mkdir -p "$work/root/share"
mount --bind "$work/share" "$work/root/share"
exec chroot "$work/root" /bin/sh /share/inner.sh
"""


class PackageTest(unittest.TestCase):
    deb = None

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="orvendal-package-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def test_passes_lintian_installs_serves_and_purges(self):
        deb = self.deb

        lint = subprocess.run(["lintian", "--tag-display-limit", "0", deb], capture_output=True, text=True,
                              timeout=STEP_TIMEOUT)
        complaints = [line for line in lint.stdout.splitlines() if line.startswith(("E:", "W:"))]
        self.assertEqual(complaints, [], lint.stdout)

        for folder in ("upper", "lower", "root", "share"):
            os.mkdir(os.path.join(self.work, folder))
        share = os.path.join(self.work, "share")
        shutil.copy(deb, os.path.join(share, "orvendal.deb"))
        with open(os.path.join(share, "inner.sh"), "w") as script:
            script.write(INNER_SCRIPT)
        with open(os.path.join(share, "message"), "wb") as message:
            message.write(MESSAGE)
        port = harness.free_port()
        environment = dict(os.environ, PORT=str(port), PASSWORD=PASSWORD, STEP_TIMEOUT=str(STEP_TIMEOUT),
                           PATH="/usr/sbin:/usr/bin:/sbin:/bin")
        machine = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", OUTER_SCRIPT,
                                    "outer", self.work], env=environment, stdin=subprocess.DEVNULL)
        try:
            self.wait_for(os.path.join(share, "ready"), machine)
            client = poplib.POP3("127.0.0.1", port, timeout=harness.CLIENT_TIMEOUT)
            self.assertTrue(client.getwelcome().startswith(b"+OK Welcome to this Orvendal server! <"))
            with self.assertRaises(poplib.error_proto) as refused:
                client.user("erin")
            self.assertEqual(refused.exception.args[0], b"-ERR [AUTH] A login needs TLS here: say STLS first.")
            client.stls(ssl.create_default_context(cafile=os.path.join(share, "cert.pem")))
            client.user("erin")
            self.assertEqual(client.pass_(PASSWORD), b"+OK Authentication passed.")
            self.assertEqual(client.stat(), (1, len(MESSAGE)))
            _, lines, _ = client.retr(1)
            self.assertEqual(lines, harness.file_lines(MESSAGE))
            client.dele(1)
            self.assertEqual(client.quit(), b"+OK 1 message(s) deleted in this session. See you later!")
        finally:
            open(os.path.join(share, "done"), "w").close()
            try:
                machine.wait(STEP_TIMEOUT)
            except subprocess.TimeoutExpired:
                machine.kill()
                machine.wait()

        inner_log = self.read(share, "inner.log")
        self.assertEqual(self.read(share, "result"), "PASS\n", inner_log)
        self.assertEqual(machine.returncode, 0, inner_log)
        self.assertEqual(self.read(share, "left-in-new"), "")
        log = [line.split(" > ", 1)[1] for line in self.read(share, "orvendal.log").splitlines()]
        self.assertEqual(log[0], "Connection received from 127.0.0.1.")
        self.assertIn("Successfull (clear-text) authentication for user erin", log)
        self.assertEqual(log[-1], "1 message(s) deleted.")
        # The check of the fresh install: the shipped settings, the only
        # finding that matters being the user table without users.
        uid = self.read(share, "uid").strip()
        self.assertEqual(self.read(share, "check-fresh.log").splitlines(), [
            "Configuration file: /etc/orvendal.conf",
            "User table: /etc/orvendal.auth",
            f"Service account: orvendal (uid {uid})",
            "Effective settings:",
            "  LOGLEVEL=1",
            "  FAKEBOXTRAP=13",
            "  LOGFILE=/var/log/orvendal.log",
            "  MAILDIR=/var/mail/$USER/",
            "  KEEPMAILS=0",
            "  COMMANDPAUSE=100",
            "  TRUSTEDPROXIES= (default)",
            "  IDLETIMEOUT=600",
            "  LOCKSTALEAGE=900",
            "  TLSMODE=off (default)",
            "  TLSCERT= (default)",
            "  TLSKEY= (default)",
            "  TLSTICKETKEY= (default)",
            "  TLSREQUIRED=1",
            "note: /etc/orvendal.conf: readable by every account",
            "error: /etc/orvendal.auth: no users: the server refuses every client",
            "1 error(s), 0 warning(s)",
        ])
        self.assertEqual(self.read(share, "check-fresh.status"), "2\n")
        # With the hashed user and its mailbox the installation is clean.
        ready = self.read(share, "check-ready.log").splitlines()
        self.assertEqual(self.read(share, "check-ready.status"), "0\n", "\n".join(ready))
        self.assertEqual(ready[-2:], ["note: /etc/orvendal.conf: readable by every account", "0 error(s), 0 warning(s)"])

    def wait_for(self, path, process):
        deadline = time.monotonic() + STEP_TIMEOUT
        while not os.path.exists(path):
            if process.poll() is not None or time.monotonic() > deadline:
                self.fail("the installed server did not come up: "
                          + self.read(os.path.dirname(path), "inner.log"))
            time.sleep(0.1)

    @staticmethod
    def read(folder, name):
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as source:
            return source.read()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(f"usage: {sys.argv[0]} PACKAGE.deb")
    if os.geteuid() != 0:
        print("SKIPPED: installing the package into a copy of the machine needs root")
        sys.exit(harness.SKIP)
    harness.require_tools(("lintian", "lintian"), ("xinetd", "xinetd"), ("unshare", "util-linux"), ("openssl", "openssl"))
    if not os.path.exists(sys.argv[1]):
        sys.exit(f"{sys.argv[1]} is missing: it is made by debian_package.py (ctest runs it first)")
    PackageTest.deb = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[2:])
