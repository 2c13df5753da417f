#!/usr/bin/python3
# The console examples of skarn(1), run as a reader would type them.
#
# usage: skarn_man_examples_test.py MANPAGE SOURCE_DIR SKARN SKARNFS
#
# Every block of the EXAMPLES section whose first line begins with "$ " is a
# session: its commands (after "$ ") run in order, in one working directory
# (a "cd" changes it), with HOME in a fresh temporary directory, the built
# skarn and skarnfs first on PATH, and /usr/share/doc/skarnfs/examples
# standing for the source tree's examples. The lines up to the next command
# are the command's standard output; a last line "..." stands for the rest.
# A command ending in "&" runs in the background. A session that mounts is
# skipped (and said so) when FUSE cannot mount here (SKARNFS_FUSE_PROBE).
# Exit status 77: skipped.
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile


def unescape(line):
    for roff, text in (("\\-", "-"), ("\\(aq", "'"), ("\\&", ""), ("\\e", "\\")):
        line = line.replace(roff, text)
    return line


def sessions(page):
    with open(page, encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = lines.index(".SH EXAMPLES")
    end = next(i for i in range(start + 1, len(lines)) if lines[i].startswith(".SH "))
    blocks, block = [], None
    for line in lines[start:end]:
        if line == ".EX":
            block = []
        elif line == ".EE":
            if block and block[0].startswith("$ "):
                blocks.append(block)
            block = None
        elif block is not None:
            block.append(unescape(line))
    out = []
    for block in blocks:
        steps = []
        for line in block:
            if line.startswith("$ "):
                steps.append([line[2:], []])
            else:
                steps[-1][1].append(line)
        out.append(steps)
    return out


def fuse_usable():
    probe = os.environ.get("SKARNFS_FUSE_PROBE")
    if not probe:
        return False, "SKARNFS_FUSE_PROBE is not set"
    r = subprocess.run([probe], capture_output=True, text=True)
    return r.returncode == 0, r.stdout.strip()


def main():
    page, source, skarn, skarnfs = (os.path.abspath(a) for a in sys.argv[1:5])
    home = tempfile.mkdtemp(prefix="skarn-man-")
    env = dict(os.environ)
    env["HOME"] = home
    env["PATH"] = os.pathsep.join([os.path.dirname(skarn), os.path.dirname(skarnfs), env.get("PATH", "")])
    env["LC_ALL"] = "C"
    background = []
    failures = 0
    ran = 0
    try:
        for steps in sessions(page):
            mounts = any(re.match(r"skarnfs\s", cmd) for cmd, _ in steps)
            if mounts:
                ok, why = fuse_usable()
                if not ok:
                    print("SKIP session (no FUSE: %s): %s" % (why, steps[0][0]))
                    continue
            cwd = home
            status = 0
            for cmd, want in steps:
                cmd = cmd.replace("/usr/share/doc/skarnfs/examples", os.path.join(source, "examples"))
                cmd = cmd.replace("$?", str(status))
                ran += 1
                if cmd.startswith("cd "):
                    cwd = os.path.join(cwd, cmd[3:].strip().replace("~", home))
                    continue
                if cmd.endswith("&"):
                    background.append(subprocess.Popen(["sh", "-c", cmd[:-1]], cwd=cwd, env=env,
                                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                                       start_new_session=True))
                    continue
                try:
                    r = subprocess.run(["sh", "-c", cmd], cwd=cwd, env=env, capture_output=True, text=True,
                                       timeout=30)
                except subprocess.TimeoutExpired:
                    failures += 1
                    print("FAIL: $ %s\n  did not end within 30 s" % cmd)
                    break
                status = r.returncode
                got = r.stdout.split("\n")
                if got and got[-1] == "":
                    got.pop()
                if want and want[-1] == "...":
                    same = got[:len(want) - 1] == want[:-1]
                else:
                    same = got == want
                if not same:
                    failures += 1
                    print("FAIL: $ %s\n  wanted: %r\n  got:    %r\n  stderr: %s" % (cmd, want, got, r.stderr))
    finally:
        mnt = os.path.join(home, "mnt")
        if os.path.ismount(mnt):
            subprocess.run(["fusermount3", "-u", "-z", mnt], capture_output=True)
        for p in background:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        shutil.rmtree(home, ignore_errors=True)
    if ran == 0:
        print("SKIP: no example ran")
        return 77
    if failures:
        return 1
    print("PASS: %d example commands of %s" % (ran, page))
    return 0


if __name__ == "__main__":
    sys.exit(main())
