#!/usr/bin/env python3
"""The Debian package for the tests that install it.

Run as a program, it builds the package with dpkg-buildpackage from a copy
of the source tree and leaves it as OUT/orvendal.deb (CTest runs it once as
the fixture of the package tests):

  debian_package.py SOURCE-DIR OUT-DIR

As a module it gives what those tests share: the shell lines that remove
every other package providing pop3-server (which the package conflicts
with) from the machine they run on, and a stand-in for such a package."""

import os
import shutil
import subprocess
import sys
import tempfile

BUILD_TIMEOUT = 600

# Shell lines, run as root where the package is to be installed: purge
# every installed package that provides pop3-server, and the package itself
# when a copy of the machine already has it.
REMOVE_CONFLICTING_PACKAGES = r"""
conflicting=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev} ${Provides}\n' 2>/dev/null |
  awk '$2 ~ /^.i/ && ($1 == "orvendal" || / pop3-server([ ,(]|$)/) { print $1 }')
if [ -n "$conflicting" ]; then
  echo "removing: $conflicting"
  DEBIAN_FRONTEND=noninteractive dpkg --purge --force-depends $conflicting
fi
"""


def source_files(source):
    listing = subprocess.run(["git", "-C", source, "ls-files", "-z", "-co", "--exclude-standard"],
                             capture_output=True, check=True).stdout
    return [name for name in listing.decode().split("\0")
            if name and not name.startswith("build/") and os.path.lexists(os.path.join(source, name))]


def build(source, out):
    """Builds the package from a copy of the tree; returns OUT/orvendal.deb."""
    work = tempfile.mkdtemp(prefix="orvendal-deb-")
    try:
        tree = os.path.join(work, "orvendal")
        for name in source_files(source):
            os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
            shutil.copy2(os.path.join(source, name), os.path.join(tree, name), follow_symlinks=False)
        # The build's jobs as the caller limits them for CMake, else one per core.
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or os.cpu_count() or 2
        environment = dict(os.environ, DEB_BUILD_OPTIONS=f"nocheck parallel={jobs}")
        run = subprocess.run(["dpkg-buildpackage", "-us", "-uc", "-b"], cwd=tree, env=environment,
                             capture_output=True, text=True, timeout=BUILD_TIMEOUT)
        if run.returncode != 0:
            sys.exit("dpkg-buildpackage failed:\n" + run.stdout[-4000:] + run.stderr[-4000:])
        debs = [name for name in os.listdir(work) if name.startswith("orvendal_") and name.endswith(".deb")]
        if len(debs) != 1:
            sys.exit(f"expected one orvendal_*.deb, found {debs}")
        os.makedirs(out, exist_ok=True)
        target = os.path.join(out, "orvendal.deb")
        shutil.copy(os.path.join(work, debs[0]), target)
        return target
    finally:
        shutil.rmtree(work, ignore_errors=True)


def make_stand_in(folder, name="stand-in-pop3d"):
    """A package that provides and conflicts with pop3-server as every POP3
    server package does, for proving that the tests remove such packages."""
    root = os.path.join(folder, name)
    os.makedirs(os.path.join(root, "DEBIAN"), exist_ok=True)
    with open(os.path.join(root, "DEBIAN", "control"), "w") as control:
        control.write(f"Package: {name}\nVersion: 1.0\nArchitecture: all\nMaintainer: Tests <tests@example.org>\n"
                      "Provides: pop3-server\nConflicts: pop3-server\n"
                      "Description: stand-in for another POP3 server package\n")
    deb = os.path.join(folder, f"{name}.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", root, deb], capture_output=True, check=True)
    return deb


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(f"usage: {sys.argv[0]} SOURCE-DIR OUT-DIR")
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import harness
    harness.require_tools(("dpkg-buildpackage", "dpkg-dev"), ("dh", "debhelper"), ("git", "git"))
    print(build(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))
