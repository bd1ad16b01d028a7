#!/usr/bin/env python3
"""Real-time sink for ALSA's file plugin: the sound tests' ALSA configuration pipes
the played PCM into this script ("|/usr/bin/python3 tools/sound-capture.py OUT RATE"),
which appends it to OUT and reads no faster than RATE bytes per second. The null
device alone takes data as fast as it comes, so Wine's mixer would play sounds
several times faster than real time; the blocked pipe paces it instead.
"""
import sys
import time


def main():
    path, rate = sys.argv[1], int(sys.argv[2])
    with open(path, 'wb') as out:
        start = time.monotonic()
        total = 0
        while True:
            data = sys.stdin.buffer.read1(4096)
            if not data:
                break
            out.write(data)
            total += len(data)
            ahead = total / rate - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)


if __name__ == '__main__':
    main()
