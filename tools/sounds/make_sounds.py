#!/usr/bin/env python3
"""Synthesizes the scene program's sounds and its music track and encodes them as Ogg Vorbis.

usage: make_sounds.py [--cache CACHE_DIR] OUTPUT_DIR

Everything is made here from code with fixed random seeds (numpy), written as 16-bit WAVE and
encoded by oggenc (Debian's vorbis-tools). Positional sounds are mono at 22050 Hz; the music
is stereo at 44100 Hz.

Looping sounds are rendered circularly: noise is shaped in the frequency domain over exactly
the loop's length, envelopes have whole cycles per loop, and every event's tail wraps round
to the start, so the last sample leads into the first as any two neighbours do.

Besides the .ogg files it writes "sounds.txt", one line per file:
    <resource id> <file name> <sample rate> <channels> <frames> <loops 0|1>
which the tests use to check what the tool meant.

With --cache, the files are kept in CACHE_DIR/<hash of this script and the encoder's version>
and copied from there when that folder is complete, so that a new build folder does not
synthesize them again. A cache that cannot be written is skipped.
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

RATE = 22050
MUSIC_RATE = 44100


# ---------------------------------------------------------------------------------------------
# Building blocks.

def seconds(n, rate=RATE):
    return int(round(n * rate))


def periodic_noise(n, rng, shape, rate=RATE):
    """Noise of exactly n samples that repeats seamlessly; shape(frequencies) gives the magnitude."""
    freqs = np.fft.rfftfreq(n, 1.0 / rate)
    spectrum = (rng.normal(size=freqs.size) + 1j * rng.normal(size=freqs.size)) * shape(freqs)
    spectrum[0] = 0.0
    x = np.fft.irfft(spectrum, n)
    return x / np.max(np.abs(x))


def lowpass_shape(cutoff, order=2.0):
    return lambda f: 1.0 / (1.0 + (f / cutoff) ** (2 * order)) ** 0.5


def band_shape(centre, width):
    return lambda f: np.exp(-0.5 * ((f - centre) / width) ** 2)


def periodic_envelope(n, rng, cycles, depth):
    """A slow positive envelope with whole cycles over n samples (so it loops)."""
    t = np.arange(n) / n
    env = np.zeros(n)
    for c in cycles:
        env += rng.uniform(0.5, 1.0) * np.cos(2 * np.pi * (c * t + rng.uniform()))
    env /= np.max(np.abs(env))
    return 1.0 - depth * 0.5 * (1.0 - env)


def add_at(buffer, event, start, circular):
    """Adds the event at a sample offset; circular buffers take the overhang at their start."""
    n = buffer.shape[0]
    start = int(start)
    if circular:
        start %= n
        done = 0
        while done < event.shape[0]:
            count = min(n - start, event.shape[0] - done)
            buffer[start:start + count] += event[done:done + count]
            done += count
            start = 0
    else:
        end = min(n, start + event.shape[0])
        if end > start:
            buffer[start:end] += event[: end - start]


def decay(length, tau, rate=RATE, attack=0.002):
    t = np.arange(length) / rate
    env = np.exp(-t / tau)
    a = max(1, int(attack * rate))
    env[:a] *= np.linspace(0.0, 1.0, a)
    return env


def partials(length, freqs, amps, taus, rate=RATE, rng=None, attack=0.002):
    t = np.arange(length) / rate
    out = np.zeros(length)
    for f, a, tau in zip(freqs, amps, taus):
        if f >= rate / 2 * 0.95:
            continue
        phase = rng.uniform(0, 2 * np.pi) if rng is not None else 0.0
        out += a * np.sin(2 * np.pi * f * t + phase) * decay(length, tau, rate, attack)
    return out


def noise_burst(rng, length, tau, cutoff, rate=RATE):
    x = rng.normal(size=length)
    # One-pole low pass, then the decay.
    alpha = np.exp(-2 * np.pi * cutoff / rate)
    y = np.empty(length)
    acc = 0.0
    for i in range(length):
        acc = (1 - alpha) * x[i] + alpha * acc
        y[i] = acc
    y /= np.max(np.abs(y)) + 1e-12
    return y * decay(length, tau, rate, 0.0005)


def formant_voice(length, f0_start, f0_end, formants, rate=RATE, rng=None, jitter=0.0):
    """A voiced sound by additive synthesis: harmonics of a gliding f0 weighted by formants."""
    t = np.arange(length) / rate
    f0 = np.linspace(f0_start, f0_end, length)
    if jitter and rng is not None:
        f0 = f0 * (1.0 + jitter * np.interp(t, np.linspace(0, t[-1], 12), rng.normal(size=12)))
    phase = 2 * np.pi * np.cumsum(f0) / rate
    out = np.zeros(length)
    mean_f0 = 0.5 * (f0_start + f0_end)
    k = 1
    while k * mean_f0 < rate * 0.45 and k <= 60:
        fk = k * mean_f0
        gain = 0.0
        for centre, bandwidth, level in formants:
            gain += level / (1.0 + ((fk - centre) / bandwidth) ** 2)
        out += gain / k ** 0.5 * np.sin(k * phase)
        k += 1
    return out


def fade_ends(x, fade_in, fade_out, rate=RATE):
    a = max(1, int(fade_in * rate))
    b = max(1, int(fade_out * rate))
    x = x.copy()
    x[:a] *= np.linspace(0.0, 1.0, a)
    x[-b:] *= np.linspace(1.0, 0.0, b)
    return x


def normalise(x, peak):
    return x * (peak / np.max(np.abs(x)))


# ---------------------------------------------------------------------------------------------
# The sounds. Each returns (samples as float array of shape (n,) or (n, 2), rate, loops).

def make_wind(rng):
    n = seconds(12.0)
    body = periodic_noise(n, rng, lowpass_shape(420.0, 2.0))
    whistle = periodic_noise(n, rng, band_shape(720.0, 90.0))
    hiss = periodic_noise(n, rng, band_shape(2600.0, 900.0))
    gusts = periodic_envelope(n, rng, [1, 2, 3, 5], 0.8)
    howl = periodic_envelope(n, rng, [2, 3, 4], 1.0) ** 2
    x = body * gusts + 0.35 * whistle * howl + 0.12 * hiss * gusts ** 2
    return normalise(x, 0.6), RATE, True


def make_seashore(rng):
    n = seconds(16.0)
    surf = periodic_noise(n, rng, lowpass_shape(1800.0, 1.5))
    rumble = periodic_noise(n, rng, lowpass_shape(160.0, 2.0))
    # Four waves of different shape: a swell, a crash and a long receding hiss, wrapping round.
    env = np.full(n, 0.18)
    t = np.arange(n) / RATE
    for start, rise, fall, height in [(0.4, 1.6, 2.4, 1.0), (4.3, 1.2, 2.9, 0.8), (8.1, 1.8, 2.2, 0.95),
                                      (12.2, 1.4, 2.7, 0.7)]:
        d = (t - start) % (n / RATE)
        wave_env = np.where(d < rise, (d / rise) ** 2, np.exp(-(d - rise) / fall))
        env += height * wave_env
    x = surf * env + 0.5 * rumble * (0.5 + 0.5 * env / np.max(env))
    return normalise(x, 0.6), RATE, True


def bell_strike(rng, length, nominal, level=1.0):
    # Partials of a church bell relative to its nominal: hum, prime, tierce, quint, nominal and above.
    ratios = [0.5, 1.0, 1.19, 1.5, 2.0, 2.51, 2.66, 3.01, 4.1]
    amps = [0.55, 0.45, 0.5, 0.25, 0.8, 0.3, 0.2, 0.2, 0.12]
    taus = [4.5, 3.0, 2.4, 1.6, 1.8, 0.9, 0.8, 0.6, 0.35]
    base = nominal / 2.0
    x = partials(length, [base * r for r in ratios], amps, taus, rng=rng, attack=0.003)
    click = noise_burst(rng, seconds(0.03), 0.006, 3500.0)
    x[: click.size] += 0.25 * click
    return level * x


def make_church(rng):
    n = seconds(20.0)
    x = np.zeros(n)
    strike_length = seconds(9.0)
    for when, nominal, level in [(0.2, 392.0, 1.0), (3.2, 392.0, 0.9), (6.2, 392.0, 0.95), (9.2, 329.6, 0.8)]:
        add_at(x, bell_strike(rng, strike_length, nominal, level), seconds(when), True)
    x += 0.02 * periodic_noise(n, rng, lowpass_shape(300.0))
    return normalise(x, 0.7), RATE, True


def coin_clink(rng):
    length = seconds(0.25)
    base = rng.uniform(2600.0, 3600.0)
    return partials(length, [base, base * 1.47, base * 2.09, base * 2.76], [1.0, 0.6, 0.4, 0.25],
                    [0.06, 0.045, 0.03, 0.02], rng=rng, attack=0.0005)


def room_tone(n, rng, level):
    return level * periodic_noise(n, rng, lowpass_shape(250.0, 1.0))


def make_bank(rng):
    n = seconds(10.0)
    x = room_tone(n, rng, 0.08)
    for when in sorted(rng.uniform(0.0, 10.0, size=9)):
        for j in range(rng.integers(2, 5)):
            add_at(x, 0.5 * coin_clink(rng), seconds(when + j * rng.uniform(0.05, 0.11)), True)
    # The counter bell, once a loop.
    add_at(x, 0.7 * partials(seconds(2.0), [1760.0, 4420.0, 6100.0], [1.0, 0.4, 0.2], [0.7, 0.3, 0.15], rng=rng),
           seconds(6.3), True)
    # Murmur of the customers.
    for when in np.arange(0.3, 10.0, 0.45):
        length = seconds(rng.uniform(0.15, 0.35))
        v = formant_voice(length, rng.uniform(110, 180), rng.uniform(100, 170),
                          [(600, 150, 1.0), (1100, 200, 0.6)], rng=rng, jitter=0.05)
        add_at(x, 0.05 * fade_ends(v, 0.04, 0.08), seconds(when + rng.uniform(0, 0.2)), True)
    return normalise(x, 0.6), RATE, True


def stamp(rng):
    length = seconds(0.35)
    thud = partials(length, [95.0, 160.0, 310.0], [1.0, 0.5, 0.25], [0.06, 0.04, 0.02], rng=rng, attack=0.001)
    click = noise_burst(rng, seconds(0.04), 0.008, 2500.0)
    thud[: click.size] += 0.4 * click
    return thud


def make_post(rng):
    n = seconds(10.0)
    x = room_tone(n, rng, 0.08)
    # Two rounds of stamping, then paper being sorted.
    for start in (0.5, 5.4):
        for k in range(int(rng.integers(3, 6))):
            add_at(x, 0.9 * stamp(rng), seconds(start + k * 0.42 + rng.uniform(-0.03, 0.03)), True)
    for when in rng.uniform(0.0, 10.0, size=14):
        length = seconds(rng.uniform(0.12, 0.3))
        rustle = periodic_noise(length, rng, band_shape(3200.0, 1400.0)) * np.hanning(length)
        add_at(x, 0.25 * rustle, seconds(when), True)
    return normalise(x, 0.6), RATE, True


def make_school(rng):
    n = seconds(12.0)
    x = room_tone(n, rng, 0.05)
    vowels = [[(800, 120, 1.0), (1300, 160, 0.7), (2800, 300, 0.2)],
              [(400, 100, 1.0), (2300, 250, 0.6), (3000, 300, 0.3)],
              [(600, 120, 1.0), (1000, 150, 0.8), (2600, 300, 0.2)],
              [(350, 90, 1.0), (900, 150, 0.5), (2500, 300, 0.2)]]
    # Children's voices in the yard: many short syllables at high, lively pitches.
    for voice in range(7):
        pitch = rng.uniform(260.0, 420.0)
        level = rng.uniform(0.4, 1.0)
        when = rng.uniform(0.0, 1.0)
        while when < 12.0:
            length = seconds(rng.uniform(0.1, 0.28))
            start_f = pitch * rng.uniform(0.9, 1.25)
            v = formant_voice(length, start_f, start_f * rng.uniform(0.75, 1.15), vowels[rng.integers(0, 4)],
                              rng=rng, jitter=0.03)
            add_at(x, 0.06 * level * fade_ends(v, 0.02, 0.06), seconds(when), True)
            when += length / RATE + rng.uniform(0.05, 0.5) + (rng.uniform(0.5, 1.5) if rng.uniform() < 0.15 else 0)
    # A ball bouncing now and then.
    for when in (2.1, 2.7, 3.15, 8.4, 8.95):
        add_at(x, 0.35 * partials(seconds(0.2), [140.0, 410.0], [1.0, 0.3], [0.05, 0.02], rng=rng), seconds(when),
               True)
    return normalise(x, 0.6), RATE, True


def jingle(rng):
    length = seconds(0.18)
    base = rng.uniform(3200.0, 5200.0)
    return partials(length, [base, base * 1.34, base * 1.9], [1.0, 0.6, 0.3], [0.035, 0.025, 0.015], rng=rng,
                    attack=0.0003)


def make_keys(rng):
    n = seconds(1.2)
    x = np.zeros(n)
    for cluster in (0.05, 0.35, 0.7):
        for when in cluster + np.sort(rng.uniform(0.0, 0.2, size=int(rng.integers(4, 8)))):
            add_at(x, rng.uniform(0.4, 1.0) * jingle(rng), seconds(when), False)
    # The key turning in the lock.
    click = noise_burst(rng, seconds(0.05), 0.01, 2000.0)
    add_at(x, 0.6 * click, seconds(0.95), False)
    return normalise(fade_ends(x, 0.003, 0.05), 0.8), RATE, False


def latch(rng, level=1.0):
    x = noise_burst(rng, seconds(0.06), 0.008, 3000.0)
    x += 0.6 * partials(x.size, [1900.0, 3300.0], [1.0, 0.5], [0.015, 0.01], rng=rng, attack=0.0003)
    return level * x


def make_door_open(rng):
    n = seconds(1.4)
    x = np.zeros(n)
    add_at(x, 0.8 * latch(rng), seconds(0.03), False)
    # The hinge's creak: a stick-slip buzz with a wandering pitch through wooden resonances.
    length = seconds(0.95)
    creak = formant_voice(length, 70.0, 125.0, [(520, 80, 1.0), (1250, 150, 0.7), (2600, 250, 0.4)], rng=rng,
                          jitter=0.18)
    creak *= np.hanning(length) ** 0.7
    add_at(x, 0.5 * creak, seconds(0.2), False)
    return normalise(fade_ends(x, 0.003, 0.1), 0.8), RATE, False


def make_door_close(rng):
    n = seconds(0.9)
    x = np.zeros(n)
    thud = partials(seconds(0.5), [68.0, 115.0, 240.0], [1.0, 0.6, 0.3], [0.12, 0.07, 0.04], rng=rng, attack=0.001)
    thud[: seconds(0.06)] += 0.5 * noise_burst(rng, seconds(0.06), 0.015, 900.0)
    add_at(x, thud, seconds(0.03), False)
    add_at(x, 0.5 * latch(rng), seconds(0.09), False)
    return normalise(fade_ends(x, 0.003, 0.1), 0.8), RATE, False


def knock(rng):
    length = seconds(0.25)
    x = partials(length, [175.0, 310.0, 540.0, 890.0], [1.0, 0.7, 0.4, 0.2], [0.045, 0.03, 0.02, 0.012], rng=rng,
                 attack=0.0005)
    x[: seconds(0.02)] += 0.5 * noise_burst(rng, seconds(0.02), 0.004, 2500.0)
    return x


def make_knocking(rng):
    n = seconds(1.3)
    x = np.zeros(n)
    for when, level in ((0.04, 1.0), (0.31, 0.9), (0.58, 0.95)):
        add_at(x, level * knock(rng), seconds(when), False)
    return normalise(fade_ends(x, 0.002, 0.1), 0.8), RATE, False


def bark(rng, pitch, length_s):
    length = seconds(length_s)
    v = formant_voice(length, pitch * 1.15, pitch * 0.8, [(700, 180, 1.0), (1500, 250, 0.7), (2700, 400, 0.3)],
                      rng=rng, jitter=0.04)
    v += 0.6 * np.max(np.abs(v)) * periodic_noise(length, rng, band_shape(1400.0, 700.0))
    env = np.minimum(1.0, np.arange(length) / (0.012 * RATE)) * np.exp(-np.arange(length) / (0.09 * RATE))
    return v * env


def make_dogs(rng, barks):
    n = seconds(0.4 + 0.38 * len(barks) + 0.3)
    x = np.zeros(n)
    when = 0.05
    for pitch, level in barks:
        add_at(x, level * bark(rng, pitch, 0.28), seconds(when), False)
        when += rng.uniform(0.3, 0.42)
    return normalise(fade_ends(x, 0.003, 0.15), 0.8), RATE, False


def chirp(rng, length_s, f_start, f_end, vibrato):
    length = seconds(length_s)
    t = np.arange(length) / RATE
    f = np.linspace(f_start, f_end, length) * (1.0 + vibrato * np.sin(2 * np.pi * 38.0 * t))
    phase = 2 * np.pi * np.cumsum(f) / RATE
    x = np.sin(phase) + 0.15 * np.sin(2 * phase)
    return x * np.hanning(length)


def make_birds(rng):
    n = seconds(2.6)
    x = np.zeros(n)
    when = 0.08
    # A call, a trill and a closing phrase.
    for _ in range(3):
        add_at(x, chirp(rng, 0.09, 3200.0, 4600.0, 0.01), seconds(when), False)
        when += 0.15
    for _ in range(8):
        add_at(x, 0.8 * chirp(rng, 0.045, 5200.0, 3900.0, 0.0), seconds(when), False)
        when += 0.065
    when += 0.15
    for f_start, f_end, length_s in ((2900.0, 3900.0, 0.14), (4100.0, 2600.0, 0.22), (3500.0, 4800.0, 0.12)):
        add_at(x, chirp(rng, length_s, f_start, f_end, 0.03), seconds(when), False)
        when += length_s + 0.06
    return normalise(fade_ends(x, 0.003, 0.1), 0.7), RATE, False


# ---------------------------------------------------------------------------------------------
# The music: sixteen bars in D major at 100 beats a minute, rendered circularly (tails and
# echoes wrap round), so that the track loops without a seam.

NOTE_NAMES = {"C": 0, "C#": 1, "D": 2, "D#": 3, "E": 4, "F": 5, "F#": 6, "G": 7, "G#": 8, "A": 9, "A#": 10, "B": 11}


def midi(name):
    pitch, octave = name[:-1], int(name[-1])
    return 12 * (octave + 1) + NOTE_NAMES[pitch]


def hz(m):
    return 440.0 * 2 ** ((m - 69) / 12.0)


CHORDS = ["D", "Bm", "G", "A", "D", "F#m", "G", "A", "Bm", "G", "D", "A", "G", "A", "D", "D"]
CHORD_NOTES = {"D": ["D3", "F#3", "A3"], "Bm": ["B2", "D3", "F#3"], "G": ["G2", "B2", "D3"], "A": ["A2", "C#3", "E3"],
               "F#m": ["F#2", "A2", "C#3"]}
# Melody: (bar, beat, length in beats, note).
MELODY = [
    (0, 0, 1.5, "F#5"), (0, 1.5, 0.5, "E5"), (0, 2, 2, "D5"),
    (1, 0, 1, "D5"), (1, 1, 1, "C#5"), (1, 2, 2, "B4"),
    (2, 0, 1.5, "B4"), (2, 1.5, 0.5, "C#5"), (2, 2, 1, "D5"), (2, 3, 1, "G5"),
    (3, 0, 3, "E5"), (3, 3, 1, "A4"),
    (4, 0, 1.5, "F#5"), (4, 1.5, 0.5, "G5"), (4, 2, 2, "A5"),
    (5, 0, 1, "A5"), (5, 1, 1, "F#5"), (5, 2, 2, "C#5"),
    (6, 0, 1, "B4"), (6, 1, 1, "D5"), (6, 2, 1, "G5"), (6, 3, 1, "F#5"),
    (7, 0, 4, "E5"),
    (8, 0, 1.5, "D5"), (8, 1.5, 0.5, "C#5"), (8, 2, 2, "B4"),
    (9, 0, 1, "B4"), (9, 1, 1, "D5"), (9, 2, 2, "G5"),
    (10, 0, 1.5, "F#5"), (10, 1.5, 0.5, "E5"), (10, 2, 2, "D5"),
    (11, 0, 2, "C#5"), (11, 2, 1, "E5"), (11, 3, 1, "A5"),
    (12, 0, 1.5, "B5"), (12, 1.5, 0.5, "A5"), (12, 2, 2, "G5"),
    (13, 0, 1, "E5"), (13, 1, 1, "F#5"), (13, 2, 2, "G5"),
    (14, 0, 4, "F#5"),
    (15, 0, 3, "D5"), (15, 3, 1, "E5"),
]


_note_cache = {}


def cached(kind, key, make):
    """Repeated notes are rendered once."""
    if (kind, key) not in _note_cache:
        _note_cache[(kind, key)] = make()
    return _note_cache[(kind, key)]


def pluck(length, f, rate):
    k = np.arange(1, 7)
    return cached("pluck", (length, f), lambda: partials(length, f * k, 0.9 ** k / k ** 0.6, 0.9 / k ** 0.8,
                                                           rate=rate, attack=0.002))


def flute(length, f, rate):
    t = np.arange(length) / rate
    vib = 1.0 + 0.004 * np.sin(2 * np.pi * 5.2 * t) * np.minimum(1.0, t / 0.3)
    phase = 2 * np.pi * f * np.cumsum(vib) / rate
    x = np.sin(phase) + 0.25 * np.sin(2 * phase) + 0.08 * np.sin(3 * phase)
    a, r = int(0.06 * rate), int(0.18 * rate)
    env = np.ones(length)
    env[:a] = np.linspace(0.0, 1.0, a)
    env[-r:] *= np.linspace(1.0, 0.0, r)
    return x * env


def pad(length, f, rate, detune):
    return cached("pad", (length, f, detune), lambda: render_pad(length, f, rate, detune))


def render_pad(length, f, rate, detune):
    t = np.arange(length) / rate
    x = np.zeros(length)
    for k, amp in ((1, 1.0), (2, 0.35), (3, 0.18), (4, 0.08)):
        x += amp * (np.sin(2 * np.pi * f * k * t) + np.sin(2 * np.pi * f * k * (1 + detune) * t))
    a = int(0.5 * rate)
    env = np.ones(length)
    env[:a] = np.linspace(0.0, 1.0, a) ** 2
    env[-a:] *= np.linspace(1.0, 0.0, a) ** 2
    return x * env


def make_music(rng):
    rate = MUSIC_RATE
    beat = 60.0 / 100.0
    bar = 4 * beat
    n = int(round(16 * bar * rate))
    left = np.zeros(n)
    right = np.zeros(n)

    def place(signal, at_seconds, pan):
        # pan -1 left .. 1 right, constant power.
        angle = (pan + 1) * np.pi / 4
        start = int(round(at_seconds * rate))
        add_at(left, np.cos(angle) * signal, start, True)
        add_at(right, np.sin(angle) * signal, start, True)

    for index, chord in enumerate(CHORDS):
        notes = [hz(midi(name)) for name in CHORD_NOTES[chord]]
        t0 = index * bar
        # Pad: the chord held over the bar, overlapping into the next.
        for i, f in enumerate(notes):
            place(0.09 * pad(int((bar + 0.6) * rate), f, rate, 0.003), t0, -0.5 + 0.5 * i)
        # Bass on beats one and three.
        root = notes[0] / 2
        for b, f in ((0, root), (2, root * (1.5 if index % 2 else 1.0))):
            bass = cached("bass", f, lambda: partials(int(1.4 * rate), [f, 2 * f, 3 * f], [1.0, 0.35, 0.1],
                                                      [0.5, 0.3, 0.2], rate=rate, attack=0.005))
            place(0.32 * bass, t0 + b * beat, 0.0)
        # Arpeggio in eighths, up and down the chord an octave higher.
        pattern = [0, 1, 2, 1, 0, 1, 2, 1] if index % 4 != 3 else [0, 1, 2, 2, 1, 2, 1, 0]
        for e, p in enumerate(pattern):
            f = notes[p] * 2
            level = 0.16 if e % 2 == 0 else 0.12
            place(level * pluck(int(1.2 * rate), f, rate), t0 + e * beat / 2, 0.45)
    for bar_index, beat_index, length_beats, name in MELODY:
        at = bar_index * bar + beat_index * beat
        place(0.2 * flute(int(length_beats * beat * rate), hz(midi(name)), rate), at, -0.1)

    # Echoes and a soft room, circular like everything else.
    def room(x, delays, gains):
        out = x.copy()
        for d, g in zip(delays, gains):
            out += g * np.roll(x, int(d * rate))
        return out

    delays = [0.031, 0.047, 0.071, 0.113, 0.167, beat * 0.75]
    wet_left = room(left, delays, [0.3, 0.25, 0.2, 0.15, 0.1, 0.18])
    wet_right = room(right, [d * 1.07 for d in delays], [0.3, 0.25, 0.2, 0.15, 0.1, 0.18])
    stereo = np.stack([wet_left, wet_right], axis=1)
    return normalise(stereo, 0.8), rate, True


# (resource id, file name, maker, seed)
SOUNDS = [
    (200, "music.ogg", make_music, 200),
    (201, "wind.ogg", make_wind, 201),
    (212, "knocking_01.ogg", make_knocking, 212),
    (213, "door_open_01.ogg", make_door_open, 213),
    (214, "door_close_01.ogg", make_door_close, 214),
    (215, "keys_dooropen.ogg", make_keys, 215),
    (220, "dogs_1.ogg", lambda rng: make_dogs(rng, [(420.0, 1.0), (440.0, 0.9)]), 220),
    (221, "dogs_3.ogg", lambda rng: make_dogs(rng, [(300.0, 1.0), (320.0, 0.9), (290.0, 0.95)]), 221),
    (222, "birds_01.ogg", make_birds, 222),
    (223, "church01.ogg", make_church, 223),
    (224, "bank01.ogg", make_bank, 224),
    (225, "Post01.ogg", make_post, 225),
    (227, "school01.ogg", make_school, 227),
    (228, "seashore01.ogg", make_seashore, 228),
]


def write_wave(path, samples, rate):
    pcm = np.clip(np.round(samples * 32767.0), -32767, 32767).astype("<i2")
    channels = 1 if pcm.ndim == 1 else pcm.shape[1]
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())
    return channels, pcm.shape[0]


def cache_folder(root):
    with open(os.path.abspath(__file__), "rb") as f:
        digest = hashlib.sha256(f.read())
    version = subprocess.run(["oggenc", "--version"], check=True, capture_output=True).stdout
    digest.update(version)
    return os.path.join(root, digest.hexdigest()[:16])


def file_names():
    return [s[1] for s in SOUNDS] + ["sounds.txt"]


def from_cache(folder, out_dir):
    if not all(os.path.isfile(os.path.join(folder, name)) for name in file_names()):
        return False
    for name in file_names():
        shutil.copyfile(os.path.join(folder, name), os.path.join(out_dir, name))
    return True


def to_cache(folder, out_dir):
    try:
        os.makedirs(folder, exist_ok=True)
        staging = tempfile.mkdtemp(dir=folder)
        for name in file_names():
            shutil.copyfile(os.path.join(out_dir, name), os.path.join(staging, name))
        # The list last: a folder with the list is complete.
        for name in file_names():
            os.replace(os.path.join(staging, name), os.path.join(folder, name))
        os.rmdir(staging)
    except OSError as error:
        print("make_sounds: cache not written: %s" % error)


def synthesize(out_dir):
    lines = []
    with tempfile.TemporaryDirectory() as tmp:
        for resource_id, name, maker, seed in SOUNDS:
            samples, rate, loops = maker(np.random.default_rng(seed))
            wav = os.path.join(tmp, name + ".wav")
            channels, frames = write_wave(wav, samples, rate)
            # Short sounds get more bits: at low rates Vorbis rings well above their high, pure peaks.
            quality = "3" if rate == MUSIC_RATE else ("2" if loops else "4")
            subprocess.run(["oggenc", "-Q", "-q", quality, "-s", str(resource_id), "-o",
                            os.path.join(out_dir, name), wav], check=True)
            lines.append("%d %s %d %d %d %d\n" % (resource_id, name, rate, channels, frames, 1 if loops else 0))
    with open(os.path.join(out_dir, "sounds.txt"), "w") as f:
        f.writelines(lines)


def main():
    args = sys.argv[1:]
    cache = None
    if len(args) == 3 and args[0] == "--cache":
        cache = args[1]
        args = args[2:]
    if len(args) != 1:
        sys.exit(__doc__)
    out_dir = args[0]
    os.makedirs(out_dir, exist_ok=True)
    started = time.time()
    folder = cache_folder(cache) if cache else None
    if folder and from_cache(folder, out_dir):
        print("make_sounds: copied from %s" % folder)
        return
    synthesize(out_dir)
    if folder:
        to_cache(folder, out_dir)
    total = sum(os.path.getsize(os.path.join(out_dir, s[1])) for s in SOUNDS)
    print("make_sounds: %d files, %d bytes, %.1f s" % (len(SOUNDS), total, time.time() - started))


if __name__ == "__main__":
    main()
