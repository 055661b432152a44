#!/usr/bin/env python3
"""WAV files made the way real programs make them, repaired by wavlen_32bit, then
read by independent readers: each must see the frames that the payload holds.

Usage: interop_test.py WAVLEN_BINARY. Exits 77 (skipped) when a producer or
reader is not installed.
"""
import os
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import wave

TOOL = os.path.abspath(sys.argv[1])
SAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "samples")
NEEDED = ["sox", "ffmpeg", "espeak-ng", "sndfile-info", "ffprobe", "head", "bash"]

# name, shell command that writes f.wav, whether to zero the stored size after it
# (a recorder stopped hard leaves the size it wrote at the start), the readers
# that know the format, and the first report expected.
READERS = ("wave", "sndfile", "ffprobe")
CASES = [
    ("sox to a pipe", "sox -n -r 44100 -c 2 -b 16 -t wav - synth 1.3 sine 440 | cat > f.wav",
     False, READERS, "fixed"),
    ("ffmpeg to a pipe (LIST chunk first)",
     "ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=1.1 -ac 2 -f wav pipe:1 | cat > f.wav",
     False, READERS, "fixed"),
    ("espeak-ng --stdout", "espeak-ng --stdout 'the quick brown fox' | cat > f.wav", False, READERS, "fixed"),
    ("recording cut short on a frame", "sox -n -r 44100 -c 2 -b 16 full.wav synth 1 sine 440 && head -c 80044 full.wav > f.wav",
     False, READERS, "fixed"),
    ("recording cut short mid-frame", "sox -n -r 44100 -c 2 -b 16 full.wav synth 1 sine 440 && head -c 80047 full.wav > f.wav",
     False, READERS, "fixed"),
    ("bext chunk before the data, size left at 0",
     "ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=1 -write_bext 1 -metadata comment=take1 f.wav",
     True, READERS, "fixed"),
    # Python's wave module before 3.12 does not read WAVE_FORMAT_EXTENSIBLE.
    ("6 channels, 24-bit, WAVE_FORMAT_EXTENSIBLE", "sox -n -r 48000 -c 6 -b 24 -t wav - synth 0.5 sine 300 | cat > f.wav",
     False, READERS[1:] if sys.version_info < (3, 12) else READERS, "fixed"),
    ("a complete file", "sox -n -r 44100 -c 1 -b 16 f.wav synth 0.7 sine 440", False, READERS, "correct"),
    # The committed sample must be what its script makes today.
    ("the sample in samples/, remade by its script",
     f"{shlex.quote(sys.executable)} {shlex.quote(SAMPLES + '/make_tone.py')} f.wav && cmp f.wav {shlex.quote(SAMPLES + '/tone.wav')}",
     False, READERS, "fixed"),
]


def walk(data):
    """The data chunk's offset and the block align, found by walking the chunks."""
    pos, align = 12, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        if cid == b"fmt ":
            align = struct.unpack_from("<H", data, pos + 20)[0]
        if cid == b"data":
            return pos, align
        pos += 8 + size + (size & 1)
    raise AssertionError("no data chunk")


def frames(reader, path):
    if reader == "wave":
        with wave.open(path) as w:
            return w.getnframes()
    if reader == "sndfile":
        out = subprocess.run(["sndfile-info", path], capture_output=True, text=True, check=True).stdout
        return int(next(l for l in out.splitlines() if l.startswith("Frames")).split(":")[1])
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                          "stream=duration_ts", "-of", "default=nw=1:nk=1", path],
                         capture_output=True, text=True, check=True).stdout
    return int(out.strip())


def run_case(folder, command, zero_size, readers, expect):
    subprocess.run(["bash", "-c", "set -o pipefail; " + command], cwd=folder, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    path = os.path.join(folder, "f.wav")
    before = bytearray(open(path, "rb").read())
    at, align = walk(before)
    if zero_size:
        before[at + 4:at + 8] = bytes(4)
        open(path, "wb").write(before)
    payload = len(before) - at - 8

    lines = {"fixed": f"Header was fixed successfully in {path}.\n",
             "correct": f"The header in {path} appears to be correct.\n"}
    first = subprocess.run([TOOL, path], capture_output=True, text=True)
    assert (first.stdout, first.stderr, first.returncode) == (lines[expect], "", 0), first
    after = open(path, "rb").read()
    assert len(after) == len(before)
    assert after[:at + 4] == before[:at + 4] and after[at + 8:] == before[at + 8:], "bytes outside the size field changed"
    assert after[at + 4:at + 8] == struct.pack("<I", payload)
    second = subprocess.run([TOOL, path], capture_output=True, text=True)
    assert second.stdout == lines["correct"], second
    for reader in readers:
        got = frames(reader, path)
        assert got == payload // align, f"{reader} reads {got} frames, the payload holds {payload // align}"


def main():
    missing = [t for t in NEEDED if shutil.which(t) is None]
    if missing:
        print("skipped: not installed: " + " ".join(missing))
        return 77
    passed = failed = 0
    for name, command, zero_size, readers, expect in CASES:
        with tempfile.TemporaryDirectory() as folder:
            try:
                run_case(folder, command, zero_size, readers, expect)
                passed += 1
                print(f"ok      {name}")
            except Exception as e:  # report every case, then fail
                failed += 1
                print(f"FAILED  {name}: {e!r}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
