#!/usr/bin/env python3
"""Writes tone.wav: a quarter of a second of 440 Hz (8 kHz, 16-bit, mono) laid
out as a program writing to a pipe leaves it, with the placeholder sizes it
cannot go back to fill in. wavlen_32bit repairs the data size.

Usage: make_tone.py [OUTPUT], by default tone.wav beside this script.
Needs nothing beyond Python's standard library; the bytes are the same on
every run.
"""
import io
import math
import os
import struct
import sys
import wave

RATE = 8000
FRAMES = RATE // 4
FADE = RATE // 100  # 10 ms in and out, so the tone does not click
# What sox writes for a WAV sent to a pipe: the data size 0x7FFFF000, and the
# RIFF size that would go with it.
DATA_PLACEHOLDER = 0x7FFFF000
RIFF_PLACEHOLDER = DATA_PLACEHOLDER + 36


def sample(n):
    envelope = min(1.0, n / FADE, (FRAMES - 1 - n) / FADE)
    return round(12000 * envelope * math.sin(2 * math.pi * 440 * n / RATE))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "tone.wav")
    buffer = io.BytesIO()
    with wave.open(buffer, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", sample(n)) for n in range(FRAMES)))
    data = bytearray(buffer.getvalue())
    # The 44-byte header of a plain PCM file: RIFF size at 4, data size at 40.
    assert data[0:4] == b"RIFF" and data[36:40] == b"data" and len(data) == 44 + 2 * FRAMES
    struct.pack_into("<I", data, 4, RIFF_PLACEHOLDER)
    struct.pack_into("<I", data, 40, DATA_PLACEHOLDER)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
