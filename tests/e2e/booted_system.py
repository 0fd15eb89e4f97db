"""A booted copy of this machine for tests that need a real systemd as PID 1
(socket units, the service's sandboxing and system-call filter, journald,
the package's maintainer scripts).

The root file system is laid under an overlay whose upper folder is thrown
away at the end, and systemd-nspawn boots it in namespaces of its own with a
network of its own (only its loopback: port 110 inside is not this
machine's). Commands run inside through nsenter into the container's PID 1.
Needs root and the Debian package systemd-container. A box that does not
come up raises BootFailure with the container's last words."""

import os
import shutil
import signal
import subprocess
import tempfile
import time

LANDLOCK_CALLS = ("landlock_create_ruleset", "landlock_add_rule", "landlock_restrict_self")
BOOT_TIMEOUT = 90.0
STOP_TIMEOUT = 30.0


class BootFailure(Exception):
    pass


class BootedSystem:
    """with BootedSystem(binds=[folder]) as box: box.run([...])"""

    def __init__(self, binds=(), read_only_binds=()):
        self.binds = [os.path.abspath(path) for path in binds]
        self.read_only_binds = [os.path.abspath(path) for path in read_only_binds]
        self.base = None
        self.nspawn = None
        self.init_pid = None

    def __enter__(self):
        try:
            self.boot()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *_):
        self.close()

    def boot(self):
        if shutil.which("systemd-nspawn") is None:
            raise BootFailure("systemd-nspawn is missing: apt-get install systemd-container")
        # The upper folder must be on a file system that overlays accept as
        # such; /var/tmp is the disk on Debian.
        self.base = tempfile.mkdtemp(prefix="orvendal-box-", dir="/var/tmp")
        for folder in ("upper", "work", "root"):
            os.mkdir(os.path.join(self.base, folder))
        root = os.path.join(self.base, "root")
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir=/,upperdir={self.base}/upper,workdir={self.base}/work", root], check=True)
        self.mounted = True
        # A machine id of its own, so that journald and the units see a
        # machine of their own.
        machine_id = os.path.join(root, "etc/machine-id")
        if os.path.lexists(machine_id):
            os.unlink(machine_id)
        subprocess.run(["systemd-machine-id-setup", f"--root={root}"], capture_output=True, check=True)
        command = ["systemd-nspawn", "--quiet", "--directory", root, "--machine", f"orvendal-box-{os.getpid()}",
                   "--register=no", "--keep-unit", "--link-journal=no", "--private-network", "--boot",
                   # systemd-nspawn's own filter predates Landlock and would
                   # refuse it to everything the box's systemd starts.
                   "--system-call-filter=" + " ".join(LANDLOCK_CALLS)]
        command += [f"--bind={path}" for path in self.binds]
        command += [f"--bind-ro={path}" for path in self.read_only_binds]
        self.boot_log = open(os.path.join(self.base, "boot.log"), "wb")
        self.nspawn = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.boot_log,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + BOOT_TIMEOUT
        while self.init_pid is None:
            self.init_pid = self.child_of_nspawn()
            self.check_alive(deadline, "no init process")
            time.sleep(0.1)
        state = ""
        while state not in ("running", "degraded"):
            probe = self.run(["systemctl", "is-system-running"], check=False, timeout=10)
            state = probe.stdout.strip()
            self.check_alive(deadline, f"the system did not finish booting (state {state or 'unknown'})")
            time.sleep(0.2)

    def child_of_nspawn(self):
        try:
            with open(f"/proc/{self.nspawn.pid}/task/{self.nspawn.pid}/children") as children:
                pids = children.read().split()
        except FileNotFoundError:
            return None
        return int(pids[0]) if pids else None

    def check_alive(self, deadline, what):
        if self.nspawn.poll() is not None:
            raise BootFailure(f"systemd-nspawn exited with {self.nspawn.returncode}: {self.last_words()}")
        if time.monotonic() > deadline:
            raise BootFailure(f"{what} after {BOOT_TIMEOUT:.0f} s: {self.last_words()}")

    def last_words(self):
        self.boot_log.flush()
        with open(os.path.join(self.base, "boot.log"), errors="replace") as log:
            return "\n".join(log.read().splitlines()[-20:])

    def run(self, command, check=True, timeout=120, **options):
        """Runs a command inside the box (in its namespaces, its root as /)."""
        done = subprocess.run(["nsenter", "-t", str(self.init_pid), "-m", "-u", "-i", "-n", "-p", "-C",
                               "--wd=/", "--root", "--", "env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                               "LANG=C.UTF-8", *command],
                              capture_output=True, text=True, timeout=timeout, **options)
        if check and done.returncode != 0:
            raise AssertionError(f"{' '.join(command)} exited with {done.returncode}:\n{done.stdout}{done.stderr}")
        return done

    def close(self):
        if self.nspawn is not None and self.nspawn.poll() is None:
            if self.init_pid is not None:
                self.run(["systemctl", "poweroff", "--no-block"], check=False, timeout=10)
            try:
                self.nspawn.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.killpg(self.nspawn.pid, signal.SIGKILL)
                self.nspawn.wait()
        if getattr(self, "boot_log", None) is not None:
            self.boot_log.close()
        if self.base is not None:
            root = os.path.join(self.base, "root")
            if getattr(self, "mounted", False):
                if subprocess.run(["umount", root], capture_output=True).returncode != 0:
                    subprocess.run(["umount", "-l", root], capture_output=True)
            shutil.rmtree(self.base, ignore_errors=True)
            self.base = None
