#!/usr/bin/env python3
"""Files made the way real programs make them, run through wavlen_32bit, then
judged: first by the bytes of the header fields (only those that hold sizes may
change, and they must state the audio in whole frames), then by independent
readers, which must all read what the data chunk holds, without an error or a
warning. Files that are not WAVE files must come out as they went in.

Usage: interop_test.py WAVLEN_BINARY. Exits 77 (skipped) when a producer or
reader is not installed.
"""
import concurrent.futures
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import warnings
import wave

TOOL = os.path.abspath(sys.argv[1])
# wavlen, built beside wavlen_32bit, is judged against it on every file.
WAVLEN = os.path.join(os.path.dirname(TOOL), "wavlen")
WAVLEN = WAVLEN if os.access(WAVLEN, os.X_OK) else None
SAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "samples")
NEEDED = ["sox", "ffmpeg", "espeak-ng", "sndfile-info", "sndfile-metadata-set", "ffprobe", "gst-launch-1.0", "head", "bash"]
SINE = "ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=1"
GiB = 1 << 30

try:
    import numpy
    import scipy.io.wavfile
    import soundfile
except ImportError as missing:
    numpy = scipy = soundfile = None
    IMPORT_ERROR = missing
else:
    IMPORT_ERROR = None

LINES = {"fixed": "Header was fixed successfully in {}.\n",
         "correct": "The header in {} appears to be correct.\n",
         "nodata": "Cannot find data block in wave file!\n"}


# The header as this test reads it, apart from the program: the form, the data
# chunk, the frame size of PCM and float formats, and the sizes stored.
class Layout:
    def __init__(self, head, length):
        self.form = head[:4]
        self.order = ">" if self.form == b"RIFX" else "<"
        self.wide = self.form in (b"RF64", b"BW64")
        self.length = length
        self.riff = struct.unpack_from(self.order + "I", head, 4)[0]
        self.ds64 = struct.unpack_from("<QQQ", head, 20) if head[12:16] == b"ds64" else None
        self.data = self.frame = None
        for unpadded in (False, True):
            pos = 12
            while pos + 8 <= len(head):
                cid, size = head[pos:pos + 4], struct.unpack_from(self.order + "I", head, pos + 4)[0]
                if cid == b"fmt " and self.frame is None:
                    tag, channels = struct.unpack_from(self.order + "HH", head, pos + 8)
                    align, bits = struct.unpack_from(self.order + "HH", head, pos + 20)
                    if tag == 0xFFFE:
                        tag = struct.unpack_from(self.order + "H", head, pos + 32)[0]
                    if tag in (1, 3, 6, 7) and align == channels * ((bits + 7) // 8):
                        self.frame = align
                if cid == b"data":
                    self.data = pos
                    break
                pos += 8 + size + (size & 1 and not unpadded)
            if self.data is not None:
                break
        assert self.data is not None, "no data chunk"
        self.size32 = struct.unpack_from(self.order + "I", head, self.data + 4)[0]
        self.size = self.ds64[1] if self.wide and self.ds64 else self.size32
        self.payload = length - self.data - 8
        self.whole = self.payload - self.payload % self.frame if self.frame else self.payload


def expected_header(before, length):
    """The first bytes of a file as a repair must leave them: the data size in
    whole frames, the RIFF size ending the data chunk (pad byte included where
    the file holds one), or in RF64 the marker and ds64's sizes; a RIFF file of
    4 GiB or more with room at 12 becomes RF64."""
    lay = Layout(before, length)
    after = bytearray(before)
    h, whole = lay.data, lay.whole
    count = whole // lay.frame if lay.frame else 0
    if lay.wide:
        after[h + 4:h + 8] = b"\xff\xff\xff\xff"
        sizes = struct.pack("<QQ", length - 8, whole) + (struct.pack("<Q", count) if lay.frame else b"")
        after[20:20 + len(sizes)] = sizes
    elif whole > 0xFFFFFFFF:
        assert lay.form == b"RIFF" and before[12:16] in (b"JUNK", b"ds64"), "too large, no room to upgrade"
        after[20:48] = struct.pack("<QQQI", length - 8, whole, count, 0)
        after[h + 4:h + 8] = b"\xff\xff\xff\xff"
        after[12:16] = b"ds64"
        after[0:8] = b"RF64\xff\xff\xff\xff"
    else:
        end = h + 8 + whole + (1 if whole % 2 and h + 8 + whole < length else 0)
        after[4:8] = struct.pack(lay.order + "I", min(end - 8, 0xFFFFFFFF))
        after[h + 4:h + 8] = struct.pack(lay.order + "I", whole)
    return bytes(after)


# The readers: each returns the frames it reads. After a repair it fails on an
# error or a warning about the file; of a file left as it is (a copy cut inside
# a chunk after its audio) they may say what they like about the cut chunk.
def read_wave(path, strict):
    with wave.open(path) as w:
        return w.getnframes()


def read_scipy(path, strict):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        rate, data = scipy.io.wavfile.read(path)
    # "Reached EOF prematurely" and the like; a chunk that scipy does not know
    # (bext, smpl) is the file's own.
    said = [str(w.message) for w in seen if "Chunk (non-data) not understood" not in str(w.message)]
    assert not (strict and said), said
    return data.shape[0]


def read_soundfile(path, strict):
    return soundfile.info(path).frames


def read_sox(path, strict):
    out = subprocess.run(["sox", "--i", "-s", path], capture_output=True, text=True)
    assert out.returncode == 0 and not (strict and "WARN" in out.stderr), out.stderr
    return int(out.stdout)


def read_sndfile(path, strict):
    out = subprocess.run(["sndfile-info", path], capture_output=True, text=True, check=True).stdout
    # Its note on an odd data size is about the file as written, not the repair.
    complaints = [l for l in out.splitlines() if "should be" in l and "even number of bytes" not in l]
    assert not (strict and complaints), complaints
    return int(next(l for l in out.splitlines() if l.startswith("Frames")).split(":")[1])


def read_ffprobe(path, strict):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                          "stream=duration_ts", "-of", "default=nw=1:nk=1", path],
                         capture_output=True, text=True, check=True)
    assert not (strict and out.stderr), out.stderr
    if os.path.getsize(path) < 64 << 20:  # decode it all, where that is quick
        decode = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"],
                                capture_output=True, text=True)
        assert "Invalid PCM packet" not in decode.stderr, decode.stderr
    return int(out.stdout.strip())


RIFF_READERS = {"wave": read_wave, "scipy": read_scipy, "soundfile": read_soundfile, "sox": read_sox,
                "sndfile": read_sndfile, "ffprobe": read_ffprobe}
ALL = tuple(RIFF_READERS)
NOT_RIFF = ("soundfile", "sox", "sndfile", "ffprobe")  # Python's wave and scipy read neither RF64 nor BW64
RIFX = ("scipy", "soundfile", "sox", "sndfile", "ffprobe")
LARGE = ("sox", "sndfile", "ffprobe")  # readers of RF64 files past 4 GiB


# Changes to a file a program wrote, as a recorder stopped hard leaves it.
def zero_data_size(b):
    lay = Layout(b, len(b))
    if lay.wide and lay.ds64:
        b[28:36] = bytes(8)
    else:
        b[lay.data + 4:lay.data + 8] = bytes(4)


def zero_both_sizes(b):
    zero_data_size(b)
    h = Layout(b, len(b)).data
    b[h + 4:h + 8] = bytes(4)


def bw64(b):
    zero_data_size(b)
    b[0:4] = b"BW64"


def padless_smpl(path):
    """8-bit mono, 8001 samples without the pad byte, then a smpl chunk: at the
    padded position "mpl$" and a size of 0 happen to stand as a header."""
    fmt = struct.pack("<4sIHHIIHH", b"fmt ", 16, 1, 1, 8000, 8000, 1, 8)
    body = b"WAVE" + fmt + b"data" + struct.pack("<I", 8001) + bytes([0x80]) * 8001
    body += b"smpl" + struct.pack("<I", 36) + bytes(36)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


UNCLOSED = ("import os, numpy, soundfile\n"
            "f = soundfile.SoundFile('f.wav', 'w', 44100, 1, 'PCM_16', format='{}')\n"
            "f.write(numpy.zeros(88200, dtype='int16')); f.flush(); os._exit(0)\n")


def zero_riff_and_data_size(b):
    zero_data_size(b)
    b[4:8] = bytes(4)


def data_size_plus(n):
    """A data size `n` bytes too large, as some writers leave it."""
    def change(b):
        lay = Layout(b, len(b))
        b[lay.data + 4:lay.data + 8] = struct.pack(lay.order + "I", lay.size32 + n)
    return change


def sox_take(path, seconds):
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", path, "synth", str(seconds), "sine", "440"],
                   check=True)


def zoom_like(path):
    """As Zoom's multitrack recorders lay out a take: fmt, then a LIST of
    393,164 zero bytes, so that the data chunk stands past 128 KiB."""
    sox_take(path, 1)
    b = open(path, "rb").read()
    lay = Layout(b, len(b))
    body = b"WAVE" + b[12:lay.data] + b"LIST" + struct.pack("<I", 393164) + bytes(393164) + b[lay.data:]
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def with_apev2(path):
    """A sox take with an APEv2 tag appended, header and footer, as taggers write it."""
    sox_take(path, 0.5)
    item = struct.pack("<II", 4, 0) + b"Title\0" + b"Take"
    size = len(item) + 32
    frame = lambda flags: b"APETAGEX" + struct.pack("<IIII", 2000, size, 1, flags) + bytes(8)
    with open(path, "ab") as f:
        f.write(frame(0xA0000000) + item + frame(0x80000000))


def audio_before_list(before, length):
    """The data size ending where the LIST chunk after the audio begins; the
    RIFF size, which ends the file, as it was."""
    lay = Layout(before, length)
    after = bytearray(before)
    after[lay.data + 4:lay.data + 8] = struct.pack(lay.order + "I", before.rfind(b"LIST") - lay.data - 8)
    return bytes(after)


def riff_size_alone(before, length):
    """The first bytes as a repair of the RIFF size alone must leave them, where
    the data size is right and no whole chunk follows the audio: the RIFF size
    ends the audio, with its pad byte where the file holds one."""
    lay = Layout(before, length)
    end = lay.data + 8 + lay.size
    end += 1 if lay.size % 2 and end < length else 0
    after = bytearray(before)
    after[4:8] = struct.pack(lay.order + "I", end - 8)
    return bytes(after)


def cut_into(cid, k):
    """A copy that ends `k` bytes into the chunk `cid` after the audio."""
    def change(b):
        at = b.rfind(cid)
        assert at > 0, f"no {cid!r} chunk"
        del b[at + k:]
    return change


class Case:
    def __init__(self, name, make, expect, readers=ALL, change=None, length=None, extra=None, header=None):
        self.name, self.make, self.expect, self.readers = name, make, expect, readers
        self.change = change    # a change to the bytes made, as a recorder stopped hard leaves them
        self.length = length    # where set: the file is extended to this length, sparse
        self.extra = extra      # one more check of the result
        self.header = header or expected_header  # the first bytes a repair must leave


def title_is(expected):
    def check(path, before):
        out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format_tags=title", "-of",
                              "default=nw=1:nk=1", path], capture_output=True, text=True, check=True).stdout
        assert out.strip() == expected, f"ffprobe shows the title {out.strip()!r}"
    return check


def data_text_in_title(path, before):
    """The title's "data" stands at an even offset before the real data chunk."""
    at = before.find(b"data")
    assert at % 2 == 0 and at < Layout(before, len(before)).data, f"the title's data text is at {at}"
    title_is("Tak data")(path, before)


PY = shlex.quote(sys.executable)
CASES = [
    Case("sox to a pipe", "sox -n -r 44100 -c 2 -b 16 -t wav - synth 1.3 sine 440 | cat > f.wav", "fixed"),
    Case("ffmpeg to a pipe (LIST chunk first)",
         "ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=1.1 -ac 2 -f wav pipe:1 | cat > f.wav",
         "fixed"),
    Case("espeak-ng --stdout", "espeak-ng --stdout 'the quick brown fox' | cat > f.wav", "fixed"),
    Case("libsndfile, never closed: RIFF size 8, data size 0",
         f"{PY} -c {shlex.quote(UNCLOSED.format('WAV'))}", "fixed"),
    Case("libsndfile RF64, never closed: ds64 RIFF size -8, sizes 0",
         f"{PY} -c {shlex.quote(UNCLOSED.format('RF64'))}", "fixed", NOT_RIFF),
    Case("recording cut short on a frame",
         "sox -n -r 44100 -c 2 -b 16 full.wav synth 1 sine 440 && head -c 80044 full.wav > f.wav", "fixed"),
    Case("recording cut short mid-frame",
         "sox -n -r 44100 -c 2 -b 16 full.wav synth 1 sine 440 && head -c 80047 full.wav > f.wav", "fixed"),
    Case("24-bit stereo to a pipe, cut mid-frame",
         "sox -n -r 48000 -c 2 -b 24 -t wav - synth 2 sine 440 | cat > full.wav && head -c 300005 full.wav > f.wav",
         "fixed", ALL[1:] if sys.version_info < (3, 12) else ALL),
    Case("bext chunk before the data, size left at 0", SINE + " -write_bext 1 -metadata comment=take1 f.wav",
         "fixed", change=zero_data_size),
    # Python's wave module before 3.12 does not read WAVE_FORMAT_EXTENSIBLE.
    Case("6 channels, 24-bit, WAVE_FORMAT_EXTENSIBLE",
         "sox -n -r 48000 -c 6 -b 24 -t wav - synth 0.5 sine 300 | cat > f.wav", "fixed",
         ALL[1:] if sys.version_info < (3, 12) else ALL),
    # Python's wave reads PCM alone.
    Case("32-bit float to a pipe", "sox -n -r 44100 -c 2 -e float -b 32 -t wav - synth 0.4 sine 440 | cat > f.wav",
         "fixed", ALL[1:]),
    Case("a complete file", "sox -n -r 44100 -c 1 -b 16 f.wav synth 0.7 sine 440", "correct"),
    # The committed sample must be what its script makes today.
    Case("the sample in samples/, remade by its script",
         f"{PY} {shlex.quote(SAMPLES + '/make_tone.py')} f.wav && cmp f.wav {shlex.quote(SAMPLES + '/tone.wav')}",
         "fixed"),
    # libsndfile writes its LIST chunk after the audio.
    Case("a title set by sndfile-metadata-set, after the audio",
         "sox -n -r 44100 -c 2 -b 16 a.wav synth 0.5 sine 440 && sndfile-metadata-set --str-title 'Take 1' a.wav f.wav",
         "correct", extra=title_is("Take 1")),
    # A copy cut inside the chunks after the audio keeps a RIFF size that states
    # the whole file: it is made to end the audio, and the audio is left as it is.
    Case("the same, copied only partly: cut inside the title",
         "sox -n -r 44100 -c 2 -b 16 a.wav synth 0.5 sine 440 && sndfile-metadata-set --str-title 'Take 1' a.wav b.wav"
         " && head -c -20 b.wav > f.wav", "fixed", header=riff_size_alone),
    Case("a 16-bit mono title cut 2 bytes into its LIST header",
         "sox -r 8000 -n -c 1 -b 16 a.wav synth 4000s sine 440 && sndfile-metadata-set --str-title 'Take 1' a.wav f.wav",
         "fixed", change=cut_into(b"LIST", 2), header=riff_size_alone),
    Case("an 8-bit mono title (odd data, pad byte) cut 3 bytes into its LIST header",
         "sox -r 8000 -n -c 1 -b 8 a.wav synth 4001s sine 440 && sndfile-metadata-set --str-title 'Take 1' a.wav f.wav",
         "fixed", change=cut_into(b"LIST", 3), header=riff_size_alone),
    Case("a 24-bit mono title cut 1 byte into its LIST header",
         "sox -r 8000 -n -c 1 -b 24 a.wav synth 4001s sine 440 && sndfile-metadata-set --str-title 'Take 1' a.wav f.wav",
         "fixed", change=cut_into(b"LIST", 1), header=riff_size_alone),
    Case("GStreamer tags after the audio, cut 2 bytes into the LIST header",
         "gst-launch-1.0 -q audiotestsrc num-buffers=10 ! audio/x-raw,format=S16LE,channels=1,rate=8000"
         " ! taginject tags=title=Take ! wavenc ! filesink location=f.wav",
         "fixed", change=cut_into(b"LIST", 2), header=riff_size_alone),
    Case("GStreamer tags after the audio, cut inside the LIST body",
         "gst-launch-1.0 -q audiotestsrc num-buffers=10 ! audio/x-raw,format=S16LE,channels=1,rate=8000"
         " ! taginject tags=title=Take ! wavenc ! filesink location=f.wav",
         "fixed", change=cut_into(b"LIST", 11), header=riff_size_alone),
    Case("ffmpeg -write_peak on, cut 3 bytes into the levl header", SINE + " -write_peak on f.wav",
         "fixed", change=cut_into(b"levl", 3), header=riff_size_alone),
    Case("ffmpeg -write_peak on, cut inside the levl body", SINE + " -write_peak on f.wav",
         "fixed", change=cut_into(b"levl", 30), header=riff_size_alone),
    Case("the same, cut short in the audio",
         "sox -n -r 44100 -c 2 -b 16 a.wav synth 0.5 sine 440 && sndfile-metadata-set --str-title 'Take 1' a.wav b.wav"
         " && head -c 50000 b.wav > f.wav", "fixed"),
    Case("8-bit audio without its pad byte, then a smpl chunk", padless_smpl, "correct"),
    # Whatever stands before the audio, the walk meets the data chunk.
    Case("a Zoom-like take: the data chunk past 128 KiB", zoom_like, "correct"),
    Case("a Zoom-like take, both sizes 0", zoom_like, "fixed", change=zero_riff_and_data_size),
    # What follows the audio, proven so, is not audio.
    Case("a title set by sndfile-metadata-set, data size 2 too large",
         "sox -n -r 44100 -c 2 -b 16 a.wav synth 0.5 sine 440 && sndfile-metadata-set --str-title 'Take 1' a.wav f.wav",
         "fixed", change=data_size_plus(2), header=audio_before_list, extra=title_is("Take 1")),
    Case("a sox take with an APEv2 tag appended", with_apev2, "correct"),
    Case("ffmpeg with a title holding data at an even offset, size left at 0",
         SINE + " -metadata title='Tak data' f.wav", "fixed", change=zero_data_size, extra=data_text_in_title),
    Case("ffmpeg -rf64 always, complete", SINE + " -rf64 always f.wav", "correct", NOT_RIFF),
    Case("ffmpeg -rf64 always, ds64 data size zeroed", SINE + " -rf64 always f.wav", "fixed", NOT_RIFF,
         change=zero_data_size),
    Case("ffmpeg -rf64 always, both data sizes zeroed", SINE + " -rf64 always f.wav", "fixed", NOT_RIFF,
         change=zero_both_sizes),
    Case("ffmpeg -rf64 always, cut short", SINE + " -rf64 always full.wav && head -c 30001 full.wav > f.wav",
         "fixed", NOT_RIFF),
    # ffprobe alone of these readers opens BW64.
    Case("BW64, ds64 data size zeroed", SINE + " -rf64 always f.wav", "fixed", ("ffprobe",), change=bw64),
    Case("sox -B (RIFX), complete", "sox -n -B -r 8000 -c 1 -b 16 f.wav synth 0.1 sine 440", "correct", RIFX),
    Case("sox -B (RIFX) to a pipe", "sox -n -B -r 8000 -c 1 -b 16 -t wav - synth 0.3 sine 440 | cat > f.wav",
         "fixed", RIFX),
    # A long take: the header ffmpeg -rf64 auto writes to a pipe, room for ds64
    # at 12 and placeholders for the sizes, then a sparse payload past 4 GiB.
    Case("ffmpeg -rf64 auto to a pipe, 2^32 + 64 bytes of audio, upgraded to RF64",
         "ffmpeg -nostdin -loglevel error -f lavfi -i sine=duration=1 -rf64 auto -f wav pipe:1 | cat > f.wav",
         "fixed", LARGE, length=("payload", 2**32 + 64)),
    Case("ffmpeg -rf64 auto to a pipe, a 5 GiB take, upgraded to RF64",
         "ffmpeg -nostdin -loglevel error -f lavfi -i sine=duration=1 -rf64 auto -f wav pipe:1 | cat > f.wav",
         "fixed", LARGE, length=("file", 5 * GiB)),
    # sox is left out here: it reads the whole take, which the case above has it do.
    Case("a recorder's 5 GiB take whose 32-bit sizes wrapped, upgraded to RF64",
         "ffmpeg -nostdin -loglevel error -f lavfi -i sine=duration=1 -rf64 auto -f wav pipe:1 | cat > f.wav",
         "fixed", ("sndfile", "ffprobe"), length=("wrapped", 5 * GiB)),
    # Not WAVE files: never written.
    Case("a list of names, the directory argument forgotten",
         "printf 'session1/take_1.wav\\ndata/take_02.wav\\n' > f.wav", "nodata"),
    Case("Wave64 from sox", "sox -n -t w64 f.wav synth 0.5 sine 440", "nodata"),
    Case("Wave64 from ffmpeg", SINE + " -f w64 f.wav", "nodata"),
    Case("Ogg with the title metadata", SINE + " -metadata title=metadata -f ogg f.wav", "nodata"),
    Case("Matroska", SINE + " -f matroska f.wav", "nodata"),
    Case("CAF", SINE + " -f caf f.wav", "nodata"),
    Case("AIFF", "sox -n -t aiff f.wav synth 0.5 sine 440", "nodata"),
]


def extend(path, how):
    """Makes the file a long take: its header as written, then zeros (sparse)."""
    kind, n = how
    head = bytearray(open(path, "rb").read())
    lay = Layout(head, len(head))
    length = lay.data + 8 + n if kind == "payload" else n
    head = head[:lay.data + 8]
    if kind == "wrapped":  # a recorder that kept 32-bit sizes counting
        head[4:8] = struct.pack("<I", (length - 8) & 0xFFFFFFFF)
        head[lay.data + 4:lay.data + 8] = struct.pack("<I", (length - lay.data - 8) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(length)


def run_case(folder, case):
    path = os.path.join(folder, "f.wav")
    if callable(case.make):
        case.make(path)
    else:
        subprocess.run(["bash", "-c", "set -o pipefail; " + case.make], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if case.length:
        extend(path, case.length)
    if case.change:
        b = bytearray(open(path, "rb").read())
        case.change(b)
        open(path, "wb").write(b)
    length = os.path.getsize(path)
    head_size = min(length, 1 << 20)  # the header, and the whole of every small file
    with open(path, "rb") as f:
        before = f.read(head_size)

    # wavlen, on a copy, must make the same writes: the same bytes after, and a
    # write (a moved mtime) on the same files.
    twin = os.path.join(folder, "twin.wav")
    subprocess.run(["cp", "--sparse=always", path, twin], check=True)
    for each in (path, twin):
        os.utime(each, ns=(10**9, 10**9))

    first = subprocess.run([TOOL, path], capture_output=True, text=True)
    assert (first.stdout, first.stderr, first.returncode) == (LINES[case.expect].format(path), "", 0), first
    with open(path, "rb") as f:
        after = f.read(head_size)
    # Judged by the bytes first: some readers hide a wrong size.
    assert os.path.getsize(path) == length, "the file's length changed"
    if case.expect == "fixed":
        assert after == case.header(before, length), "the header is not as a repair must leave it"
    else:
        assert after == before, "a file that needs no repair was changed"
    if WAVLEN:
        run = subprocess.run([WAVLEN, "--", twin], capture_output=True, text=True)
        assert run.returncode == (2 if case.expect == "nodata" else 0), run
        with open(twin, "rb") as f:
            assert f.read(head_size) == after, "wavlen wrote other bytes than wavlen_32bit"
        assert os.path.getsize(twin) == length, "wavlen changed the file's length"
        moved = [os.stat(each).st_mtime_ns != 10**9 for each in (path, twin)]
        assert moved[0] == moved[1], f"mtime moved: wavlen_32bit {moved[0]}, wavlen {moved[1]}"
    if case.expect == "nodata":
        return
    second = subprocess.run([TOOL, path], capture_output=True, text=True)
    assert second.stdout == LINES["correct"].format(path), second

    lay = Layout(after, length)
    frames = {}
    # A repair of the RIFF size alone leaves the cut chunk after the end it
    # states, which readers may still name.
    strict = case.expect == "fixed" and case.header is expected_header
    for name in case.readers:
        frames[name] = RIFF_READERS[name](path, strict)
    if lay.frame:
        # Every reader reads the frames the data chunk states.
        assert set(frames.values()) == {lay.size // lay.frame}, f"{frames}, the data chunk holds {lay.size // lay.frame}"
    else:
        assert len(set(frames.values())) == 1, f"the readers disagree: {frames}"
    if case.extra:
        case.extra(path, before)


def main():
    missing = [t for t in NEEDED if shutil.which(t) is None]
    if missing or IMPORT_ERROR:
        print("skipped: not installed: " + " ".join(missing) + (f" ({IMPORT_ERROR})" if IMPORT_ERROR else ""))
        return 77
    # The run takes minutes: a line as each case starts and as it ends, flushed,
    # says what it is doing (ctest -V, or --output-on-failure, shows them).
    def say(line):
        print(line, flush=True)

    def attempt(case):
        say(f"start   {case.name}")
        started = time.monotonic()
        with tempfile.TemporaryDirectory() as folder:
            try:
                run_case(folder, case)
                result = f"ok      {case.name}"
            except Exception as e:  # report every case, then fail
                result = f"FAILED  {case.name}: {e!r}"
        say(f"{result} ({time.monotonic() - started:.1f} s)")
        return result

    # sox reads a large RF64 file through (some 40 s for 5 GiB): the cases run
    # side by side, the long ones first.
    # A pattern after the program's path picks the cases whose names match it.
    cases = [c for c in CASES if len(sys.argv) < 3 or re.search(sys.argv[2], c.name)]
    order = sorted(cases, key=lambda c: c.length is None)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(2, os.cpu_count() or 2)) as pool:
        results = dict(zip((c.name for c in order), pool.map(attempt, order)))
    lines = [results[c.name] for c in cases]
    say("\nIn the order of the table:\n" + "\n".join(lines))
    failed = sum(line.startswith("FAILED") for line in lines)
    print(f"{len(lines) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
