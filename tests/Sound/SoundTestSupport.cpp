/*
 * Builds test sounds and measures what the sound output played. Tone makes interleaved 16-bit sine
 * PCM. WaveBytes wraps that PCM in a RIFF WAVE header, and OggBytes encodes it with libvorbis into
 * one Ogg page per packet. WithOggChecksums, WithOggFormat and OggHeaderBitFlips rewrite Ogg bytes
 * in place and recompute the page CRCs, while GarbledPage leaves one page failing its CRC.
 * ReadCapture loads the raw 44100 Hz stereo capture named by SOUND_CAPTURE_FILE, and
 * AnalyseCapture and ToneSequence count rising zero crossings in it. ThreadCount and HandleCount
 * report this process's thread and handle counts.
 */
#include "SoundTestSupport.h"

#include <tlhelp32.h>
#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Every channel of a frame gets the same sample, so a stereo tone is identical left and right. The
// frame count is truncated: 0.5 s at 44100 Hz gives 22050 frames, or 44100 values for two
// channels. amplitude scales full scale 32767, so 0.5 peaks at lround(16383.5) = 16384.
std::vector<int16_t> Tone(double frequency, double seconds, int rate, int channels, double amplitude)
{
    const size_t frames = static_cast<size_t>(seconds * rate);
    std::vector<int16_t> pcm(frames * channels);
    for (size_t i = 0; i < frames; ++i)
    {
        const double value = amplitude * 32767.0 * sin(2.0 * M_PI * frequency * i / rate);
        for (int c = 0; c < channels; ++c)
            pcm[i * channels + c] = static_cast<int16_t>(lround(value));
    }
    return pcm;
}

namespace
{
// Lowest byte first, as RIFF fields are little-endian: 36 becomes 24 00 00 00.
void Put32(std::vector<BYTE>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<BYTE>(v >> (8 * i)));
}
void Put16(std::vector<BYTE>& out, uint16_t v)
{
    out.push_back(static_cast<BYTE>(v));
    out.push_back(static_cast<BYTE>(v >> 8));
}
// Copies exactly four characters, so the tag's terminating zero is never written.
void PutTag(std::vector<BYTE>& out, const char* tag)
{
    out.insert(out.end(), tag, tag + 4);
}
// A page on disk is its header bytes followed directly by its body bytes; libogg keeps both only
// until the next call on the stream, so they are copied at once.
void PutPage(std::vector<BYTE>& out, const ogg_page& page)
{
    out.insert(out.end(), page.header, page.header + page.header_len);
    out.insert(out.end(), page.body, page.body + page.body_len);
}
}

// Lays out the 44-byte header of plain PCM. The RIFF size counts everything after its own field,
// hence 36 + dataSize (4 for WAVE, 24 for the fmt chunk, 8 for the data chunk header). One second
// of stereo at 44100 Hz gives dataSize 176400 and a RIFF size of 176436.
std::vector<BYTE> WaveBytes(const std::vector<int16_t>& pcm, int channels, int rate)
{
    const uint32_t dataSize = static_cast<uint32_t>(pcm.size() * 2);
    std::vector<BYTE> out;
    PutTag(out, "RIFF");
    Put32(out, 36 + dataSize);
    PutTag(out, "WAVE");
    PutTag(out, "fmt ");
    // A fmt chunk of 16 bytes with format tag 1 marks integer PCM with no extension fields.
    Put32(out, 16);
    Put16(out, 1);
    Put16(out, static_cast<uint16_t>(channels));
    Put32(out, rate);
    // Byte rate and block align follow from 16-bit samples: 44100 Hz stereo gives 176400 bytes per
    // second and 4 bytes per frame.
    Put32(out, rate * channels * 2);
    Put16(out, static_cast<uint16_t>(channels * 2));
    Put16(out, 16);
    PutTag(out, "data");
    Put32(out, dataSize);
    // The samples are copied in memory order, which is already WAVE's little-endian order on
    // Windows.
    const BYTE* bytes = reinterpret_cast<const BYTE*>(pcm.data());
    out.insert(out.end(), bytes, bytes + dataSize);
    return out;
}

// Encodes at VBR quality 0.5. The three header packets are flushed onto pages of their own before
// any audio, because Vorbis audio must begin on a fresh page. Frames are then fed in chunks of at
// most 4096 until the end-of-stream page appears. Each libvorbis and libogg init is matched by its
// clear at the end.
std::vector<BYTE> OggBytes(const std::vector<int16_t>& pcm, int channels, int rate, int serial)
{
    vorbis_info info;
    vorbis_info_init(&info);
    vorbis_encode_init_vbr(&info, channels, rate, 0.5f);
    vorbis_comment comment;
    vorbis_comment_init(&comment);
    vorbis_dsp_state dsp;
    vorbis_analysis_init(&dsp, &info);
    vorbis_block block;
    vorbis_block_init(&dsp, &block);
    ogg_stream_state stream;
    ogg_stream_init(&stream, serial);

    std::vector<BYTE> out;
    ogg_packet header, headerComment, headerCode;
    vorbis_analysis_headerout(&dsp, &comment, &header, &headerComment, &headerCode);
    ogg_stream_packetin(&stream, &header);
    ogg_stream_packetin(&stream, &headerComment);
    ogg_stream_packetin(&stream, &headerCode);
    ogg_page page;
    while (ogg_stream_flush(&stream, &page))
        PutPage(out, page);

    // pcm is interleaved, so its size divided by channels is the frame count. Empty pcm gives zero
    // frames, and the first pass signals the end at once.
    const size_t frames = pcm.size() / channels;
    size_t done = 0;
    bool eos = false;
    while (!eos)
    {
        const size_t chunk = std::min<size_t>(4096, frames - done);
        // Once every frame is in, writing zero frames tells the encoder the input is over. The
        // encoder then flushes its last blocks and marks the final packet end-of-stream, which is
        // what ends the loop.
        if (chunk == 0)
            vorbis_analysis_wrote(&dsp, 0);
        else
        {
            // libvorbis takes planar floats, one buffer per channel, so each interleaved sample is
            // scattered to its channel and scaled by 1/32768 into [-1, 1).
            float** buffer = vorbis_analysis_buffer(&dsp, static_cast<int>(chunk));
            for (size_t i = 0; i < chunk; ++i)
                for (int c = 0; c < channels; ++c)
                    buffer[c][i] = pcm[(done + i) * channels + c] / 32768.0f;
            vorbis_analysis_wrote(&dsp, static_cast<int>(chunk));
            done += chunk;
        }
        // Drains every block the encoder can build from the input so far. Each analysed block may
        // yield zero or more packets through the bitrate manager.
        while (vorbis_analysis_blockout(&dsp, &block) == 1)
        {
            vorbis_analysis(&block, nullptr);
            vorbis_bitrate_addblock(&block);
            ogg_packet packet;
            while (vorbis_bitrate_flushpacket(&dsp, &packet))
            {
                ogg_stream_packetin(&stream, &packet);
                // A page per packet: many small pages, like a long recording has.
                while (ogg_stream_flush(&stream, &page))
                {
                    PutPage(out, page);
                    // Only the page carrying the last packet has the end-of-stream flag, and only
                    // then does the outer loop stop.
                    if (ogg_page_eos(&page))
                        eos = true;
                }
            }
        }
    }
    ogg_stream_clear(&stream);
    vorbis_block_clear(&block);
    vorbis_dsp_clear(&dsp);
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
    return out;
}

// Walks the pages from offset 0 and recomputes each CRC in place. A page is 27 fixed header bytes,
// then as many lacing values as byte 26 says, then a body as long as those values add up to. The
// walk stops at the first position not starting with "OggS", or at a page that would run past the
// end, and leaves the bytes after it untouched. The ogg_page points straight into the vector, so
// ogg_page_checksum_set writes into the returned copy.
std::vector<BYTE> WithOggChecksums(std::vector<BYTE> ogg)
{
    size_t at = 0;
    while (at + 27 <= ogg.size() && memcmp(&ogg[at], "OggS", 4) == 0)
    {
        const size_t segments = ogg[at + 26];
        if (at + 27 + segments > ogg.size())
            break;
        size_t body = 0;
        for (size_t i = 0; i < segments; ++i)
            body += ogg[at + 27 + i];
        if (at + 27 + segments + body > ogg.size())
            break;
        ogg_page page;
        page.header = &ogg[at];
        page.header_len = long(27 + segments);
        page.body = &ogg[at + 27 + segments];
        page.body_len = long(body);
        ogg_page_checksum_set(&page);
        at += 27 + segments + body;
    }
    return ogg;
}

// Assumes the data begins with the first page and that this page's body begins with the
// identification packet. Byte 11 of that packet is the channel count and bytes 12 to 15 are the
// little-endian rate, so 48000 is stored as 80 BB 00 00. The CRCs are then recomputed so the
// changed page still passes page checks.
std::vector<BYTE> WithOggFormat(std::vector<BYTE> ogg, int channels, uint32_t rate)
{
    // The identification packet opens the first page's body: type, "vorbis", version,
    // channels, rate.
    const size_t body = 27 + ogg[26];
    ogg[body + 11] = static_cast<BYTE>(channels);
    for (int i = 0; i < 4; ++i)
        ogg[body + 12 + i] = static_cast<BYTE>(rate >> (8 * i));
    return WithOggChecksums(ogg);
}

// Finds the second page by searching for the capture pattern from offset 4, past the first page's
// own, and finds the third page as the next pattern after that. The flipped range is the second
// page's body. Flip n goes to first + (end - first) * n / count and toggles bit n % 8. With a
// 3000-byte body and count 10, the offsets step by 300 and the bits run 0 to 7, then 0 and 1.
std::vector<std::vector<BYTE>> OggHeaderBitFlips(const std::vector<BYTE>& ogg, size_t count)
{
    // The second page holds the comment and the setup header (the code books).
    const char capture[] = "OggS";
    const auto second = std::search(ogg.begin() + 4, ogg.end(), capture, capture + 4);
    // Byte 26 of the second page can be read only if its 27 header bytes are all present.
    if (second == ogg.end() || second + 27 >= ogg.end())
        return {};
    const size_t first = size_t(second - ogg.begin()) + 27 + second[26];
    const auto audio = std::search(second + 4, ogg.end(), capture, capture + 4);
    // With no third page, audio is end(), so the range runs to the end of the data.
    const size_t end = std::min<size_t>(size_t(audio - ogg.begin()), ogg.size());
    std::vector<std::vector<BYTE>> copies;
    for (size_t n = 0; n < count && end > first; ++n)
    {
        std::vector<BYTE> copy = ogg;
        const size_t at = first + (end - first) * n / count;
        copy[at] ^= static_cast<BYTE>(1 << (n % 8));
        copies.push_back(WithOggChecksums(copy));
    }
    return copies;
}

// Finds the first page that starts at or after two thirds of the data. It then inverts up to 50
// bytes, starting 10 bytes into that page's body and stopping at the end of the data. The CRC is
// left as it was, so the page no longer verifies. Data with no page that late comes back
// unchanged.
std::vector<BYTE> GarbledPage(std::vector<BYTE> ogg)
{
    const char capture[] = "OggS";
    auto at = std::search(ogg.begin() + ogg.size() * 2 / 3, ogg.end(), capture, capture + 4);
    if (at == ogg.end())
        return ogg;
    const size_t page = at - ogg.begin();
    const size_t body = page + 27 + ogg[page + 26];
    for (size_t i = body + 10; i < body + 60 && i < ogg.size(); ++i)
        ogg[i] = static_cast<BYTE>(~ogg[i]);
    return ogg;
}

// An empty vector still creates or truncates the file and counts as success. Otherwise the whole
// vector is written as a single item, and a failing fclose also makes the result false.
bool WriteBytes(const std::string& path, const std::vector<BYTE>& bytes)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (!file)
        return false;
    const bool ok = bytes.empty() || fwrite(bytes.data(), bytes.size(), 1, file) == 1;
    return fclose(file) == 0 && ok;
}

// Joins the current directory and the name with a backslash; the name itself is used as given.
std::string WorkPath(const std::string& name)
{
    char folder[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, folder);
    return std::string(folder) + "\\" + name;
}

namespace
{
// Maps the Unix path to drive Z: by prefixing "Z:" and turning slashes into backslashes, so
// /tmp/out.raw becomes Z:\tmp\out.raw. An unset or empty variable gives an empty string, which
// HasCapture treats as no capture.
std::string CapturePath()
{
    const char* unixPath = getenv("SOUND_CAPTURE_FILE");
    if (!unixPath || !*unixPath)
        return std::string();
    std::string path = std::string("Z:") + unixPath;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}
}

bool HasCapture()
{
    return !CapturePath().empty();
}

// Reads the whole file as native 16-bit samples, and halving the size drops an odd trailing byte.
// A failed open or read yields an empty vector, the same result as an empty capture.
std::vector<int16_t> ReadCapture()
{
    std::vector<int16_t> samples;
    FILE* file = fopen(CapturePath().c_str(), "rb");
    if (!file)
        return samples;
    fseek(file, 0, SEEK_END);
    const long size = ftell(file);
    fseek(file, 0, SEEK_SET);
    samples.resize(size / 2);
    if (!samples.empty() && fread(samples.data(), samples.size() * 2, 1, file) != 1)
        samples.clear();
    fclose(file);
    return samples;
}

// A first pass finds the peaks and the loud segments; a frame is quiet only when both channels are
// under threshold. A quiet run of 200 frames or more starts a new segment at the next loud frame,
// while a shorter one is absorbed into the current segment. The longest gap is updated only when a
// loud frame follows an existing segment, so leading and trailing silence never count. A second
// pass counts crossings per segment, at a fixed rate of 44100 Hz.
CaptureAnalysis AnalyseCapture(const std::vector<int16_t>& stereo, int threshold)
{
    const size_t joinGap = 200;
    CaptureAnalysis result;
    const size_t frames = stereo.size() / 2;
    std::vector<std::pair<size_t, size_t>> segments;
    size_t gap = 0;
    for (size_t i = 0; i < frames; ++i)
    {
        const int left = abs(stereo[2 * i]);
        const int right = abs(stereo[2 * i + 1]);
        result.m_fPeakLeft = std::max<double>(result.m_fPeakLeft, left);
        result.m_fPeakRight = std::max<double>(result.m_fPeakRight, right);
        if (left < threshold && right < threshold)
        {
            ++gap;
            continue;
        }
        if (!segments.empty())
            result.m_nLongestGap = std::max(result.m_nLongestGap, gap);
        if (segments.empty() || gap >= joinGap)
            segments.push_back(std::make_pair(i, i));
        segments.back().second = i;
        gap = 0;
    }
    if (segments.empty())
        return result;
    result.m_nSegments = segments.size();
    result.m_nFirst = segments.front().first;
    result.m_nLast = segments.back().second;
    // Crossings are counted in the channel with the higher peak; on a tie the left channel is
    // used.
    const int channel = result.m_fPeakRight > result.m_fPeakLeft ? 1 : 0;
    // Crossings use hysteresis: a sample must drop below -band and later rise above +band, so
    // noise near zero is not counted. With threshold 1500 the band is ±750.
    const int band = threshold / 2;
    size_t crossings = 0;
    for (const auto& segment : segments)
    {
        const size_t before = crossings;
        result.m_nContent += segment.second - segment.first + 1;
        // low restarts in every segment, so a crossing never spans the gap between two segments.
        bool low = false;
        for (size_t i = segment.first; i <= segment.second; ++i)
        {
            const int v = stereo[2 * i + channel];
            if (v < -band)
                low = true;
            else if (v > band && low)
            {
                ++crossings;
                low = false;
            }
        }
        const double seconds = (segment.second - segment.first + 1) / 44100.0;
        result.m_SegmentSeconds.push_back(seconds);
        // A segment of 22050 frames holding 220 crossings reports 0.5 s and 440 Hz.
        result.m_SegmentFrequency.push_back((crossings - before) / seconds);
    }
    // The total crossings are divided by the length of all segments, which leaves out gaps of 200
    // or more frames between them.
    result.m_fFrequency = crossings / result.Seconds();
    return result;
}

// Slices the capture into 2205-frame windows, 50 ms at 44100 Hz, and drops a trailing partial
// window. Each frame contributes whichever channel sample is larger in magnitude, the left one on
// a tie. A window is loud when at least half its frames reach threshold. Its frequency is its
// rising crossings times 20, so the resolution is 20 Hz and 22 crossings read as 440 Hz.
std::vector<double> ToneSequence(const std::vector<int16_t>& stereo, int threshold)
{
    const size_t window = 2205;
    const size_t frames = stereo.size() / 2;
    std::vector<double> runs;
    double runFrequency = 0;
    int runWindows = 0;
    // Ends the current run. The run is kept only once it spans two windows (0.1 s), and it is
    // dropped when it lies within 6 % of the last kept frequency.
    auto close = [&]() {
        // A tone interrupted by a stall of the output is still one tone.
        if (runWindows >= 2 && (runs.empty() || fabs(runs.back() - runFrequency) >= 0.06 * runFrequency))
            runs.push_back(runFrequency);
        runWindows = 0;
    };
    for (size_t start = 0; start + window <= frames; start += window)
    {
        size_t crossings = 0;
        size_t loud = 0;
        bool low = false;
        for (size_t i = start; i < start + window; ++i)
        {
            const int left = stereo[2 * i];
            const int right = stereo[2 * i + 1];
            const int v = abs(left) >= abs(right) ? left : right;
            if (abs(v) >= threshold)
                ++loud;
            if (v < -threshold / 2)
                low = true;
            else if (v > threshold / 2 && low)
            {
                ++crossings;
                low = false;
            }
        }
        // A quiet window ends any run in progress and contributes no frequency.
        if (loud < window / 2)
        {
            close();
            continue;
        }
        const double frequency = crossings * 44100.0 / window;
        // A window within 6 % of the run's mean joins the run and updates the mean incrementally:
        // a 440 Hz run of two windows joined by 460 Hz becomes (880 + 460) / 3 ≈ 446.7. Otherwise
        // the old run closes and this window starts a new one.
        if (runWindows > 0 && fabs(frequency - runFrequency) < 0.06 * runFrequency)
        {
            runFrequency = (runFrequency * runWindows + frequency) / (runWindows + 1);
            ++runWindows;
        }
        else
        {
            close();
            runFrequency = frequency;
            runWindows = 1;
        }
    }
    close();
    return runs;
}

// Takes a snapshot of every thread in the system and counts those owned by this process; it
// returns 0 if the snapshot cannot be taken.
DWORD ThreadCount()
{
    DWORD count = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == self)
            ++count;
    CloseHandle(snapshot);
    return count;
}

// Returns 0 if GetProcessHandleCount fails, since count starts at zero.
DWORD HandleCount()
{
    DWORD count = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count);
    return count;
}
