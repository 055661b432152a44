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
NEEDED = ["sox", "ffmpeg", "espeak-ng", "sndfile-info", "sndfile-metadata-set", "ffprobe", "head", "bash"]

# name, shell command that writes f.wav, whether to zero the size that counts
# after it (a recorder stopped hard leaves the size it wrote at the start), the
# readers that know the format, the first report expected, and an extra check
# of the result.
READERS = ("wave", "sndfile", "ffprobe")
NO_WAVE = READERS[1:]  # Python's wave reads neither RF64 nor RIFX
SINE = "ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=1"


def title_is(expected):
    def check(path, before):
        out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format_tags=title", "-of",
                              "default=nw=1:nk=1", path], capture_output=True, text=True, check=True).stdout
        assert out.strip() == expected, f"ffprobe shows the title {out.strip()!r}"
    return check


def data_text_in_title(path, before):
    """The title's "data" stands at an even offset before the real data chunk."""
    at = before.find(b"data")
    assert at % 2 == 0 and at < layout(before)[0], f"the title's data text is at {at}"
    title_is("Tak data")(path, before)


CASES = [
    ("sox to a pipe", "sox -n -r 44100 -c 2 -b 16 -t wav - synth 1.3 sine 440 | cat > f.wav",
     False, READERS, "fixed", None),
    ("ffmpeg to a pipe (LIST chunk first)",
     "ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=1.1 -ac 2 -f wav pipe:1 | cat > f.wav",
     False, READERS, "fixed", None),
    ("espeak-ng --stdout", "espeak-ng --stdout 'the quick brown fox' | cat > f.wav", False, READERS, "fixed", None),
    ("recording cut short on a frame", "sox -n -r 44100 -c 2 -b 16 full.wav synth 1 sine 440 && head -c 80044 full.wav > f.wav",
     False, READERS, "fixed", None),
    ("recording cut short mid-frame", "sox -n -r 44100 -c 2 -b 16 full.wav synth 1 sine 440 && head -c 80047 full.wav > f.wav",
     False, READERS, "fixed", None),
    ("bext chunk before the data, size left at 0", SINE + " -write_bext 1 -metadata comment=take1 f.wav",
     True, READERS, "fixed", None),
    # Python's wave module before 3.12 does not read WAVE_FORMAT_EXTENSIBLE.
    ("6 channels, 24-bit, WAVE_FORMAT_EXTENSIBLE", "sox -n -r 48000 -c 6 -b 24 -t wav - synth 0.5 sine 300 | cat > f.wav",
     False, READERS[1:] if sys.version_info < (3, 12) else READERS, "fixed", None),
    ("a complete file", "sox -n -r 44100 -c 1 -b 16 f.wav synth 0.7 sine 440", False, READERS, "correct", None),
    # The committed sample must be what its script makes today.
    ("the sample in samples/, remade by its script",
     f"{shlex.quote(sys.executable)} {shlex.quote(SAMPLES + '/make_tone.py')} f.wav && cmp f.wav {shlex.quote(SAMPLES + '/tone.wav')}",
     False, READERS, "fixed", None),
    # libsndfile writes its LIST chunk after the audio.
    ("a title set by sndfile-metadata-set, after the audio",
     "sox -n -r 44100 -c 2 -b 16 a.wav synth 0.5 sine 440 && sndfile-metadata-set --str-title 'Take 1' a.wav f.wav",
     False, READERS, "correct", title_is("Take 1")),
    ("the same, cut short in the audio",
     "sox -n -r 44100 -c 2 -b 16 a.wav synth 0.5 sine 440 && sndfile-metadata-set --str-title 'Take 1' a.wav b.wav"
     " && head -c 50000 b.wav > f.wav", False, READERS, "fixed", None),
    ("ffmpeg with a title holding data at an even offset, size left at 0",
     SINE + " -metadata title='Tak data' f.wav", True, READERS, "fixed", data_text_in_title),
    ("ffmpeg -rf64 always, complete", SINE + " -rf64 always f.wav", False, NO_WAVE, "correct", None),
    ("ffmpeg -rf64 always, ds64 data size zeroed", SINE + " -rf64 always f.wav", True, NO_WAVE, "fixed", None),
    ("ffmpeg -rf64 always, cut short", SINE + " -rf64 always full.wav && head -c 30001 full.wav > f.wav",
     False, NO_WAVE, "fixed", None),
    ("sox -B (RIFX), complete", "sox -n -B -r 8000 -c 1 -b 16 f.wav synth 0.1 sine 440", False, NO_WAVE, "correct", None),
    ("sox -B (RIFX) to a pipe", "sox -n -B -r 8000 -c 1 -b 16 -t wav - synth 0.3 sine 440 | cat > f.wav",
     False, NO_WAVE, "fixed", None),
]


def layout(data):
    """The data chunk's offset, the block align, and where the size that counts
    is kept (offset, struct format), found by walking the chunks."""
    order = ">" if data[:4] == b"RIFX" else "<"
    pos, align = 12, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack_from(order + "I", data, pos + 4)[0]
        if cid == b"fmt ":
            align = struct.unpack_from(order + "H", data, pos + 20)[0]
        if cid == b"data":
            if data[:4] in (b"RF64", b"BW64") and size == 0xFFFFFFFF:
                return pos, align, 28, "<Q"
            return pos, align, pos + 4, order + "I"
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


def run_case(folder, command, zero_size, readers, expect, extra):
    subprocess.run(["bash", "-c", "set -o pipefail; " + command], cwd=folder, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    path = os.path.join(folder, "f.wav")
    before = bytearray(open(path, "rb").read())
    at, align, field, form = layout(before)
    width = struct.calcsize(form)
    if zero_size:
        before[field:field + width] = bytes(width)
        open(path, "wb").write(before)
    payload = len(before) - at - 8

    lines = {"fixed": f"Header was fixed successfully in {path}.\n",
             "correct": f"The header in {path} appears to be correct.\n"}
    first = subprocess.run([TOOL, path], capture_output=True, text=True)
    assert (first.stdout, first.stderr, first.returncode) == (lines[expect], "", 0), first
    after = open(path, "rb").read()
    # Judged by the bytes first: some readers hide a wrong size.
    assert len(after) == len(before)
    assert after[:field] == before[:field] and after[field + width:] == before[field + width:], \
        "bytes outside the size field changed"
    if expect == "correct":
        assert after == before
    else:
        assert struct.unpack_from(form, after, field)[0] == payload
    second = subprocess.run([TOOL, path], capture_output=True, text=True)
    assert second.stdout == lines["correct"], second
    size = struct.unpack_from(form, after, field)[0]
    for reader in readers:
        got = frames(reader, path)
        assert got == size // align, f"{reader} reads {got} frames, the data chunk holds {size // align}"
    if extra:
        extra(path, before)


def main():
    missing = [t for t in NEEDED if shutil.which(t) is None]
    if missing:
        print("skipped: not installed: " + " ".join(missing))
        return 77
    passed = failed = 0
    for name, command, zero_size, readers, expect, extra in CASES:
        with tempfile.TemporaryDirectory() as folder:
            try:
                run_case(folder, command, zero_size, readers, expect, extra)
                passed += 1
                print(f"ok      {name}")
            except Exception as e:  # report every case, then fail
                failed += 1
                print(f"FAILED  {name}: {e!r}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
