#!/usr/bin/env python3
"""Benchmarks of the mailbox paths, for one or more source trees side by side
(built and paired as in speed_bench.py: within a round each tree runs once, in
alternating order; medians with the lowest and highest round).

  scan    login + STAT + QUIT on mailboxes of 100,000 and 300,000 small
          messages, against two reference processes on the same folder:
          readdir + fstatat of every entry, and readdir + open + fstat +
          close of every entry; also login + STAT + LIST + QUIT. Every tree
          serves the same folder (its mailbox is a link to it). Peak RSS of
          the session and the system calls of the scan per message
          (strace -c, the session with the mailbox against the same session
          with an empty one).
  fetch   a fetch session as a mail fetcher makes it: UIDL, then RETR of
          each of 1,000 messages of 4 KB, QUIT; its CPU (user + system) and
          wall time against its limit on the same folder, a process that
          lists the folder and opens, reads and closes every message; and
          the system calls per RETR (strace -c, the session against the
          same one without the RETRs), by name.
  shared-scan, shared-fetch
          the same on a shared store: a GlusterFS volume of one brick, made
          for the run in a folder of its own and mounted with its FUSE
          client, where every metadata call is a round trip to the brick:
          set up as the README's recipe for several hosts has it (the
          client's metadata cache off, the mount with entry-timeout=0 and
          attribute-timeout=0), or with --gluster-caches default as
          GlusterFS sets a volume up by default.
          The scan on mailboxes of 5,000 and 50,000 messages (STAT and
          STAT+LIST) against a readdir + statx loop on the same mount, the
          fetch against its open + read + close loop. The whole benchmark
          then runs in a network and mount namespace of its own (unshare):
          the volume's glusterd, its brick and the FUSE client meet no other
          glusterd of the machine, and its state folders (/var/lib/glusterd,
          /var/log/glusterfs and /run, where glusterd's command socket lies)
          are private folders bound over the machine's. Everything made is
          removed at the end; the processes started are ended by their PIDs.

With --server-cpus the sessions and the reference loops run on those CPUs;
with --store-cpus glusterd, the brick and the FUSE client run on those.

Example, the landed commit beside the working tree:
  git worktree add /tmp/base main
  bench/mailbox_speed_bench.py --tree /tmp/base --tree . scan fetch
  bench/mailbox_speed_bench.py --tree /tmp/base --tree . --server-cpus 9-11 --store-cpus 6-8 \\
      shared-scan shared-fetch
"""

import argparse
import contextlib
import glob
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import types

from speed_bench import (PinnedTo, add_tree_arguments, built_trees, cpu_list, fail, login, median_spread, paired,
                         peak_rss, spawn_session, text_lines, tool)

SCAN_COUNTS = (100_000, 300_000)
SHARED_SCAN_COUNTS = (5_000, 50_000)
# Set in the benchmark's own namespaces (see in_private_namespaces).
PRIVATE_NAMESPACE_MARK = "ORVENDAL_BENCH_PRIVATE_NAMESPACES"
# The folders glusterd keeps its state, logs, PID files and sockets in: its
# command socket (/run/glusterd.socket) lies in /run itself, so the whole of
# /run is private, or the gluster command would reach whichever glusterd of
# the machine made that socket last.
GLUSTER_STATE_FOLDERS = ("/var/lib/glusterd", "/var/log/glusterfs", "/run")
# The README's recipe for several hosts: what the lock needs to see every
# other host's changes at once (--gluster-caches default measures without).
GLUSTER_COHERENT_VOLUME_OPTIONS = (("performance.stat-prefetch", "off"),)
GLUSTER_COHERENT_MOUNT_OPTIONS = "entry-timeout=0,attribute-timeout=0"
GLUSTER_VOLUME = "orvendal-bench"
GLUSTER_START_SECONDS = 30
# The FUSE client keeps what it learnt of names and file status for 1 s:
# a run this long after the one before finds none of it, as a session that
# comes some time after the last one does.
SHARED_SETTLE_SECONDS = 1.5
FETCH_COUNT = 1_000
FETCH_MESSAGE_BYTES = 4096
SCAN_SESSION = b"STAT\r\nQUIT\r\n"
LIST_SESSION = b"STAT\r\nLIST\r\nQUIT\r\n"


def reference_program(tree):
    """Builds the reference loops of the first tree beside its server."""
    program = os.path.join(tree.build, "scan_reference")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scan_reference.cpp")
    done = subprocess.run(["c++", "-O2", "-std=c++20", "-o", program, source], capture_output=True, text=True)
    if done.returncode != 0:
        fail(f"building the reference loops failed:\n{done.stderr}")
    return program


def shared_mailbox(root, count, size_of):
    """A mailbox folder of count messages; message i gets size_of(i) bytes."""
    folder = os.path.join(root, f"mailbox-{count}")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "new"))
    os.makedirs(os.path.join(folder, "cur"))
    new = os.path.join(folder, "new")
    filler = text_lines(max(size_of(i) for i in range(min(count, 1000))) + 64, 5)
    for i in range(count):
        name = f"{1766370000 + i // 1000}.M{i:06d}P4242.bench"
        head = f"Subject: message {i}\n\n".encode()
        with open(os.path.join(new, name), "wb") as out:
            out.write(head + filler[:max(size_of(i) - len(head) - 1, 0)] + b"\n")  # messages end with a line end
    os.sync()
    return folder


def serve_from(tree, user, folder):
    """The tree's fixture serves user's mailbox from folder: MAILDIR names it
    whole, so that a confined session reaches it (a link from the fixture's
    mail/ would lead out of the folders it may touch)."""
    tree.fixture.prepare()
    tree.fixture.write_users([user])
    with open(tree.fixture.config, "w") as out:
        out.write(f"LOGFILE={tree.fixture.root}/orvendal.log\nMAILDIR={folder}/\nLOGLEVEL=1\n")


def timed(command, session_input=b""):
    """Wall seconds and CPU seconds (user + system) of one run."""
    with tempfile.TemporaryFile() as source:
        source.write(session_input)
        source.seek(0)
        start = time.perf_counter()
        process = subprocess.Popen(command, stdin=source, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd="/")
        _, status, usage = os.wait4(process.pid, 0)
        seconds = time.perf_counter() - start
        errors = process.stderr.read()
        process.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0 or errors:
        fail(f"{command[0]} went wrong: {errors[:300]!r}")
    return seconds, usage.ru_utime + usage.ru_stime


def system_call_counts(server, session_input):
    """System calls of one session by name (strace -c -f)."""
    with tempfile.NamedTemporaryFile() as report:
        spawn_session(server, session_input, prefix=(tool("strace"), "-f", "-c", "-o", report.name))
        text = open(report.name).read()
    counts = {}
    for match in re.finditer(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", text, re.M):
        if match.group(2) != "total":
            counts[match.group(2)] = int(match.group(1))
    if not counts:
        fail(f"no strace counts for {server}:\n{text}")
    return counts


def count_difference(more, fewer, divisor):
    """Per-unit difference of two strace counts, by name, the largest first."""
    names = sorted(set(more) | set(fewer), key=lambda name: fewer.get(name, 0) - more.get(name, 0))
    parts = [f"{name} {(more.get(name, 0) - fewer.get(name, 0)) / divisor:g}" for name in names
             if more.get(name, 0) != fewer.get(name, 0)]
    total = (sum(more.values()) - sum(fewer.values())) / divisor
    return total, ", ".join(parts)


def answer_of(tree, session_input):
    with tempfile.TemporaryFile() as output:
        _, _, errors, status = spawn_session(tree.server, session_input, output)
        output.seek(0)
        answer = output.read()
    if status != 0 or errors or not answer.endswith(b"See you later!\r\n"):
        fail(f"{tree.name}: the session went wrong:\n{answer[-300:]!r}\n{errors!r}")
    return answer


def settled(run, settle):
    """run after a pause of settle seconds (none for 0)."""
    def after_pause():
        if settle:
            time.sleep(settle)
        return run()
    return after_pause


def steady_peak_rss(server, session_input):
    """The highest of three peak RSS figures, the server's program file read
    whole before: a page fault maps the neighbouring pages of the program
    that are in the page cache too, so a program only partly cached shows
    less resident memory than the same program cached whole."""
    with open(server, "rb") as program:
        while program.read(1 << 20):
            pass
    return max(peak_rss(server, session_input) for _ in range(3))


def bench_scan(trees, rounds, root, counts, references, where="", settle=0):
    """references: (label, scan_reference mode) of the loops timed beside the
    sessions; the first is the one the ratios are to. Each timed run comes
    settle seconds after the one before."""
    reference = reference_program(trees[-1])
    print(f"\n== Scan{where}: login + STAT + QUIT against reference loops on the same folder, {rounds} rounds"
          f"{f', each run {settle:g} s after the one before' if settle else ''} ==")
    print("   ms median [lowest .. highest]")
    previous = {}
    empty = os.path.join(root, "mailbox-empty")
    os.makedirs(os.path.join(empty, "new"), exist_ok=True)
    limit_label = references[0][0]
    for count in counts:
        folder = shared_mailbox(root, count, lambda i: 200 + i % 800)
        name_bytes = sum(len(name) for name in os.listdir(os.path.join(folder, "new")))
        expected_stat = None
        for tree in trees:
            serve_from(tree, "alice", folder)
            answer = answer_of(tree, login("alice") + SCAN_SESSION)
            stat_line = re.search(rb"\+OK (\d+) \d+\r\n\+OK See you later", answer)
            if not stat_line or int(stat_line.group(1)) != count:
                fail(f"{tree.name}: STAT did not count {count} messages: {answer[-200:]!r}")
            if expected_stat is not None and stat_line.group(0) != expected_stat:
                fail("the trees answer STAT differently")
            expected_stat = stat_line.group(0)
        new = os.path.join(folder, "new")
        for _ in range(2):  # warm the caches for everyone alike
            timed([reference, references[0][1], new])
        sides = {f"{tree.name} STAT": (lambda tree=tree: timed([tree.server], login("alice") + SCAN_SESSION))
                 for tree in trees}
        sides.update({f"{tree.name} STAT+LIST": (lambda tree=tree: timed([tree.server], login("alice") + LIST_SESSION))
                      for tree in trees})
        for label, mode in references:
            sides[label] = lambda mode=mode: timed([reference, mode, new])
        sides = {label: settled(run, settle) for label, run in sides.items()}
        labels = list(sides)
        results = {label: [] for label in labels}
        for round_number in range(rounds):
            order = labels if round_number % 2 == 0 else list(reversed(labels))
            for label in order:
                results[label].append(sides[label]()[0])
        print(f"-- {count:,} messages ({name_bytes:,} bytes of names)")
        limit = statistics.median(results[limit_label])
        for label in labels:
            median = statistics.median(results[label])
            line = f"  {label:48} ms {median_spread(results[label], 1e3, 1):>28}  x{median / limit:.2f} of {limit_label}"
            if label in previous:
                line += f"  growth x{median / previous[label]:.2f}"
            print(line)
            previous[label] = median
        for tree in trees:
            rss = steady_peak_rss(tree.server, login("alice") + SCAN_SESSION)
            with_mail = system_call_counts(tree.server, login("alice") + SCAN_SESSION)
            serve_from(tree, "alice", empty)
            without = system_call_counts(tree.server, login("alice") + SCAN_SESSION)
            serve_from(tree, "alice", folder)
            per_message, by_name = count_difference(with_mail, without, count)
            print(f"  {tree.name:48} peak RSS {rss:,} KiB; system calls per message {per_message:.3f} ({by_name})")
        shutil.rmtree(folder)
        for tree in trees:
            tree.fixture.prepare()


FETCH_LIMIT = "readdir + open + read + close"


def bench_fetch(trees, rounds, root, fetch_count, where="", settle=0):
    folder = shared_mailbox(root, fetch_count, lambda i: FETCH_MESSAGE_BYTES)
    new = os.path.join(folder, "new")
    reference = reference_program(trees[-1])
    fetch = login("alice") + b"UIDL\r\n" + b"".join(f"RETR {i}\r\n".encode() for i in range(1, fetch_count + 1)) + \
        b"QUIT\r\n"
    no_retr = login("alice") + b"UIDL\r\nQUIT\r\n"
    print(f"\n== Fetch{where}: UIDL + RETR of {fetch_count:,} messages of {FETCH_MESSAGE_BYTES:,} bytes + QUIT,"
          f" {rounds} rounds{f', each run {settle:g} s after the one before' if settle else ''},"
          f" against its limit ({FETCH_LIMIT} of every message) ==")
    answers = set()
    for tree in trees:
        serve_from(tree, "alice", folder)
        answer = answer_of(tree, fetch)
        answers.add(answer[answer.find(b"+OK UIDL"):])
    if len(answers) != 1:
        fail("the trees answer the fetch session differently")
    for _ in range(2):  # warm the caches for everyone alike
        timed([reference, "read", new])
    limit_side = types.SimpleNamespace(name=FETCH_LIMIT)
    figures = paired([*trees, limit_side], rounds,
                     lambda side: settled(lambda: timed([reference, "read", new]) if side is limit_side
                                          else timed([side.server], fetch), settle)())
    limit_wall = statistics.median(w for w, _ in figures[FETCH_LIMIT])
    limit_cpu = statistics.median(c for _, c in figures[FETCH_LIMIT])
    for side in [*trees, limit_side]:
        wall = [w for w, _ in figures[side.name]]
        cpu = [c for _, c in figures[side.name]]
        print(f"  {side.name:32} wall ms {median_spread(wall, 1e3, 1):>24} x{statistics.median(wall) / limit_wall:.2f}"
              f"  CPU ms {median_spread(cpu, 1e3, 1):>24} x{statistics.median(cpu) / limit_cpu:.2f}"
              f"  (x: of the limit's)")
    for tree in trees:
        rss = steady_peak_rss(tree.server, fetch)
        per_retr, by_name = count_difference(system_call_counts(tree.server, fetch),
                                             system_call_counts(tree.server, no_retr), fetch_count)
        print(f"  {tree.name:32} peak RSS {rss:,} KiB; system calls per RETR {per_retr:g} ({by_name})")
    shutil.rmtree(folder)
    for tree in trees:
        tree.fixture.prepare()


def checked(command, what):
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        fail(f"{what} failed: {' '.join(command)}\n{done.stdout}{done.stderr}")
    return done.stdout


@contextlib.contextmanager
def gluster_volume(work, store_cpus, coherent):
    """A GlusterFS volume of one brick in work/brick, mounted at work/mount
    with the FUSE client; yields the mount. Made inside the private
    namespaces: its glusterd's state folders are folders of work bound over
    the machine's. Everything is taken down at the end, also after a
    failure."""
    state = os.path.join(work, "state")
    brick = os.path.join(work, "brick")
    mount = os.path.join(work, "mount")
    bound = []
    glusterd = None
    mounted = False
    gluster = [tool("gluster"), "--mode=script"]
    glusterd_program = tool("glusterd")
    for folder in GLUSTER_STATE_FOLDERS:
        if not os.path.isdir(folder):  # bound over, never made on the machine
            fail(f"{folder} is missing: are glusterfs-server and glusterfs-client installed?")
    try:
        for folder in GLUSTER_STATE_FOLDERS:
            private = os.path.join(state, folder.strip("/").replace("/", "-"))
            os.makedirs(private)
            checked([tool("mount"), "--bind", private, folder], "binding a private state folder")
            bound.append(folder)
        os.makedirs("/run/gluster")
        os.makedirs(brick)
        os.makedirs(mount)
        with PinnedTo(store_cpus or os.sched_getaffinity(0)):
            # -N: glusterd stays in the foreground, so that its PID is the child's.
            glusterd = subprocess.Popen([glusterd_program, "-N"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + GLUSTER_START_SECONDS
            while subprocess.run([*gluster, "volume", "list"], capture_output=True).returncode != 0:
                if time.monotonic() > deadline or glusterd.poll() is not None:
                    fail("glusterd did not start")
                time.sleep(0.2)
            # The brick lies on the root file system, which glusterd accepts only with force.
            host = socket.gethostname()
            checked([*gluster, "volume", "create", GLUSTER_VOLUME, f"{host}:{brick}", "force"], "volume create")
            mount_command = [tool("mount"), "-t", "glusterfs"]
            if coherent:
                # As the README's recipe sets it up for several hosts: the
                # client's metadata cache off, the mount without the
                # kernel's caches of names and attributes.
                for option, value in GLUSTER_COHERENT_VOLUME_OPTIONS:
                    checked([*gluster, "volume", "set", GLUSTER_VOLUME, option, value], "volume set")
                mount_command += ["-o", GLUSTER_COHERENT_MOUNT_OPTIONS]
            checked([*gluster, "volume", "start", GLUSTER_VOLUME], "volume start")
            checked([*mount_command, f"{host}:/{GLUSTER_VOLUME}", mount], "mounting the volume")
            mounted = True
        print(f"GlusterFS volume {GLUSTER_VOLUME} (one brick, {brick}) mounted at {mount}, "
              + ("as the README's recipe has it (performance.stat-prefetch off, "
                 f"{GLUSTER_COHERENT_MOUNT_OPTIONS})" if coherent else "with GlusterFS's default caches"))
        yield mount
    finally:
        if mounted and subprocess.run([tool("umount"), mount], capture_output=True).returncode != 0:
            # Still in use: detached now, the FUSE client ends once the last user has gone.
            subprocess.run([tool("umount"), "--lazy", mount], capture_output=True)
        if glusterd is not None:
            if glusterd.poll() is None:
                subprocess.run([*gluster, "volume", "stop", GLUSTER_VOLUME, "force"], capture_output=True)
                subprocess.run([*gluster, "volume", "delete", GLUSTER_VOLUME], capture_output=True)
            # A brick that the stop left running: glusterd started it, its PID file says which,
            # and its command line names this brick (a PID file may outlive its process).
            for pid_file in glob.glob("/run/gluster/vols/*/*.pid"):
                with contextlib.suppress(OSError, ValueError):
                    pid = int(open(pid_file).read().strip())
                    if brick.encode() in open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0"):
                        os.kill(pid, signal.SIGTERM)
            if glusterd.poll() is None:
                glusterd.terminate()
            glusterd.wait()
        for folder in reversed(bound):
            subprocess.run([tool("umount"), folder], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


def in_private_namespaces():
    """Runs this benchmark again, with the same arguments, in a network and
    mount namespace of its own (its loopback up, mounts not propagated to
    the machine's); returns its exit status."""
    inner = ("mount --make-rprivate / && ip link set lo up && exec \"$@\"")
    command = [tool("unshare"), "--net", "--mount", "--fork", "--", "sh", "-c", inner, "sh",
               sys.executable, os.path.abspath(__file__), *sys.argv[1:]]
    return subprocess.run(command, env=dict(os.environ, **{PRIVATE_NAMESPACE_MARK: "1"})).returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_tree_arguments(parser)
    parser.add_argument("--scan-counts", default=",".join(map(str, SCAN_COUNTS)),
                        help="mailbox sizes of the scan, comma-separated")
    parser.add_argument("--shared-scan-counts", default=",".join(map(str, SHARED_SCAN_COUNTS)),
                        help="mailbox sizes of the scan on the shared store, comma-separated")
    parser.add_argument("--fetch-count", type=int, default=FETCH_COUNT, help="messages of the fetch session")
    parser.add_argument("--server-cpus", help="CPUs of the sessions and the reference loops (taskset list)")
    parser.add_argument("--store-cpus", help="CPUs of glusterd, the brick and the FUSE client (taskset list)")
    parser.add_argument("--settle", type=float, default=SHARED_SETTLE_SECONDS,
                        help="pause before each timed run on the shared store, in seconds (0: none)")
    parser.add_argument("--gluster-caches", choices=["off", "default"], default="off",
                        help="off: the volume and mount as the README's recipe for several hosts sets them up"
                             " (the client's metadata cache and the kernel's name and attribute caches off);"
                             " default: GlusterFS's default caches")
    parser.add_argument("benchmarks", nargs="+", choices=["scan", "fetch", "shared-scan", "shared-fetch"])
    options = parser.parse_args()
    shared = [benchmark for benchmark in options.benchmarks if benchmark.startswith("shared-")]
    if shared and not os.environ.get(PRIVATE_NAMESPACE_MARK):
        sys.exit(in_private_namespaces())
    trees = built_trees(options)
    if options.server_cpus:
        os.sched_setaffinity(0, cpu_list(options.server_cpus))
    store_cpus = cpu_list(options.store_cpus) if options.store_cpus else None
    root = tempfile.mkdtemp(prefix="orvendal-mailbox-bench-")
    try:
        with contextlib.ExitStack() as stack:
            shared_root = stack.enter_context(gluster_volume(os.path.join(root, "gluster"), store_cpus,
                                                                options.gluster_caches == "off")) \
                if shared else None
            for benchmark in options.benchmarks:
                if benchmark == "scan":
                    bench_scan(trees, options.rounds, root, [int(n) for n in options.scan_counts.split(",")],
                               [("readdir + fstatat", "stat"), ("readdir + open + fstat + close", "open")])
                elif benchmark == "fetch":
                    bench_fetch(trees, options.rounds, root, options.fetch_count)
                elif benchmark == "shared-scan":
                    bench_scan(trees, options.rounds, shared_root,
                               [int(n) for n in options.shared_scan_counts.split(",")],
                               [("readdir + statx", "statx")], " on GlusterFS", options.settle)
                elif benchmark == "shared-fetch":
                    bench_fetch(trees, options.rounds, shared_root, options.fetch_count, " on GlusterFS",
                                options.settle)
    finally:
        shutil.rmtree(root, ignore_errors=True)
        for tree in trees:
            tree.fixture.prepare()


if __name__ == "__main__":
    main()
