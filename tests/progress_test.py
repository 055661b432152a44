#!/usr/bin/env python3
"""wavlen --progress through a pseudo-terminal: the status line's content, its
erasure before every other line on the terminal, the summary that replaces it,
and nothing of it on standard output. Never its timing: the test build shows
the status line after every file where WAVLEN_PROGRESS_EVERY_FILE is set."""
import os
import pty
import re
import subprocess
import sys
import tempfile

WAVLEN = os.path.abspath(sys.argv[1])
BROKEN = (b"RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x02\x00\x44\xac\x00\x00\x10\xb1\x02\x00"
          b"\x04\x00\x10\x00data\x00\x00\x00\x00abcd")
OK = BROKEN[:4] + b"\x28" + BROKEN[5:40] + b"\x04" + BROKEN[41:]
FIX = b"RIFF size 36 -> 40, data size 0 -> 4"
ERASE = re.escape(b"\r\x1b[K")
failures = []


def check(what, cond):
    if not cond:
        failures.append(what)
        print("FAILED:", what)


def status(files, need, fixed, trouble):
    return (b"\r" + re.escape(b"wavlen: %d looked at, %d need repair, %d fixed, %d in trouble, " %
                              (files, need, fixed, trouble)) + rb"\d+ files/s" + re.escape(b"\x1b[K"))


def summary(files, correct, need, fixed, trouble):
    return re.escape(b"wavlen: %d files looked at: %d correct, %d need repair, %d fixed, %d in trouble, in " %
                     (files, correct, need, fixed, trouble)) + rb"\d+\.\d s"


def run(args, cwd, stdout_on_pty, stderr_on_pty):
    """Runs wavlen; returns (terminal bytes, stdout bytes, stderr bytes, status)."""
    master, slave = pty.openpty()
    env = dict(os.environ, WAVLEN_PROGRESS_EVERY_FILE="1")
    proc = subprocess.Popen([WAVLEN] + args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=slave if stdout_on_pty else subprocess.PIPE,
                            stderr=slave if stderr_on_pty else subprocess.PIPE)
    os.close(slave)
    terminal = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        terminal += chunk
    out, err = proc.communicate()
    os.close(master)
    return terminal.replace(b"\r\n", b"\n"), out or b"", err or b"", proc.returncode


with tempfile.TemporaryDirectory() as d:
    for name, data in (("a.wav", BROKEN), ("b.wav", b"not wave"), ("c.wav", OK)):
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
    names = ["a.wav", "b.wav", "c.wav"]
    for jobs in ("1", "8"):
        # Standard error on the terminal, standard output a pipe.
        term, out, _, code = run(["--progress", "-n", "-j", jobs] + names, d, False, True)
        check("-j %s: status 2" % jobs, code == 2)
        check("-j %s: standard output has the lines alone" % jobs,
              out == b"a.wav: needs repair: " + FIX + b"\nc.wav: correct\n")
        want = (status(1, 1, 0, 0) + ERASE + re.escape(b"wavlen: b.wav: not a WAVE file\n") + status(2, 1, 0, 1) +
                status(3, 1, 0, 1) + ERASE + summary(3, 1, 1, 0, 1) + b"\n")
        check("-j %s: the terminal's status lines, erased before trouble, and the summary: %r" % (jobs, term),
              re.fullmatch(want, term) is not None)
    # Both on one terminal: the status line is erased before each line of standard output too.
    term, _, _, code = run(["--progress", "-n", "-j", "1"] + names, d, True, True)
    want = ERASE.join([re.escape(b"a.wav: needs repair: " + FIX + b"\n") + status(1, 1, 0, 0),
                       re.escape(b"wavlen: b.wav: not a WAVE file\n") + status(2, 1, 0, 1),
                       re.escape(b"c.wav: correct\n") + status(3, 1, 0, 1), summary(3, 1, 1, 0, 1) + b"\n"])
    check("one terminal: %r" % term, re.fullmatch(want, term) is not None)
    # Standard error a pipe: the summary alone, after the trouble lines.
    _, out, err, code = run(["--progress", "-n"] + names, d, False, False)
    check("a pipe: the summary alone: %r" % err,
          re.fullmatch(re.escape(b"wavlen: b.wav: not a WAVE file\n") + summary(3, 1, 1, 0, 1) + b"\n", err))
    check("a pipe: standard output as ever", out == b"a.wav: needs repair: " + FIX + b"\nc.wav: correct\n")
    _, out, err, code = run(["--progress", "--json", "a.wav"], d, False, False)
    check("--json with --progress is a usage error",
          code == 2 and out == b"" and err.startswith(b"wavlen: --progress cannot be given with --json\n"))
    with open(os.path.join(d, "a.wav"), "rb") as f:
        check("nothing written with --check", f.read() == BROKEN)

sys.exit(1 if failures else 0)
