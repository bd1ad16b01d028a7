#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// Sounds made by the tests: sine tones as 16-bit PCM, written as RIFF WAVE
// or encoded to Ogg Vorbis with libvorbisenc.
std::vector<int16_t> Tone(double frequency, double seconds, int rate, int channels, double amplitude = 0.5);
std::vector<BYTE> WaveBytes(const std::vector<int16_t>& pcm, int channels, int rate);
std::vector<BYTE> OggBytes(const std::vector<int16_t>& pcm, int channels, int rate, int serial = 1234);
// The Ogg data with every page's check sum made valid again (after a change).
std::vector<BYTE> WithOggChecksums(std::vector<BYTE> ogg);
// The Ogg data with the identification header claiming another channel count and rate.
std::vector<BYTE> WithOggFormat(std::vector<BYTE> ogg, int channels, uint32_t rate);
// Copies of the Ogg data, each with one bit of its header page changed (spread over the
// page's body) and valid check sums: the damaged files that pass the page checks.
std::vector<std::vector<BYTE>> OggHeaderBitFlips(const std::vector<BYTE>& ogg, size_t count);
// The Ogg data with the body of a page two thirds in made unreadable (its check
// sum fails): the stream opens but decoding meets a hole.
std::vector<BYTE> GarbledPage(std::vector<BYTE> ogg);
bool WriteBytes(const std::string& path, const std::vector<BYTE>& bytes);
// A path in the working folder.
std::string WorkPath(const std::string& name);

// What the sound output played: the ALSA file plugin of the test's own
// configuration writes 16-bit stereo at 44100 Hz to the file named by
// SOUND_CAPTURE_FILE (a Unix path). The file is complete once the
// DirectSound device has been released.
bool HasCapture();
std::vector<int16_t> ReadCapture();

// The captured output cut into loud segments: runs of frames at or above the
// threshold in either channel, quiet runs shorter than 200 frames (a sine's
// crossings) belonging to the segment around them.
struct CaptureAnalysis
{
    size_t m_nSegments = 0;
    size_t m_nFirst = 0;      // first loud frame
    size_t m_nLast = 0;       // last loud frame
    size_t m_nContent = 0;    // frames of all segments
    size_t m_nLongestGap = 0; // longest quiet run between first and last
    double m_fFrequency = 0;  // rising crossings of the louder channel per second of content
    double m_fPeakLeft = 0;
    double m_fPeakRight = 0;
    std::vector<double> m_SegmentSeconds;
    std::vector<double> m_SegmentFrequency;
    bool Loud() const { return m_nSegments > 0; }
    double Seconds() const { return m_nContent / 44100.0; }
    double Span() const { return m_nSegments ? (m_nLast - m_nFirst + 1) / 44100.0 : 0.0; }
};
CaptureAnalysis AnalyseCapture(const std::vector<int16_t>& stereo, int threshold = 1500);

// The tones heard one after the other: the frequency of every run of at least
// 0.1 s in which 50 ms windows of the louder channel keep one frequency; runs of
// the same frequency in a row count once.
std::vector<double> ToneSequence(const std::vector<int16_t>& stereo, int threshold = 1500);

// The number of threads and handles of this process.
DWORD ThreadCount();
DWORD HandleCount();
