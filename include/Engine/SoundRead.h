#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <cstdio>

#include <vorbis/vorbisfile.h>

// A source of the PCM data and format of one sound. Open looks for an
// RT_RCDATA resource of the program (by number when id is not 0, else by
// name) and reads it in memory; without one, the name is a file path.
class CSoundRead
{
public:
    virtual ~CSoundRead() {}
    virtual HRESULT Open(DWORD id, const char* name) = 0;
    // Back to the first sample.
    virtual HRESULT Reset() = 0;
    virtual HRESULT Read(DWORD size, BYTE* destination, DWORD* bytesRead) = 0;
    virtual HRESULT Close() = 0;
    virtual DWORD GetSize() = 0;
    virtual WAVEFORMATEX GetFormat() = 0;
    virtual DWORD GetSamplesLeft() = 0;
};

// RIFF WAVE data through the multimedia I/O functions.
class CWaveSoundRead : public CSoundRead
{
public:
    CWaveSoundRead();
    ~CWaveSoundRead() override;
    HRESULT Open(DWORD id, const char* name) override;
    HRESULT Reset() override;
    HRESULT Read(DWORD size, BYTE* destination, DWORD* bytesRead) override;
    HRESULT Close() override;
    // Bytes of the "data" chunk not read yet.
    DWORD GetSize() override;
    WAVEFORMATEX GetFormat() override;
    DWORD GetSamplesLeft() override;

    WAVEFORMATEX* m_pwfx;
    HMMIO m_hmmioIn;
    MMCKINFO m_ckIn;
    MMCKINFO m_ckInRiff;
};

// True when DirectSound can play the format from a plain WAVEFORMATEX: PCM of 8 or 16 bits,
// 1 to 8 channels, a rate DirectSound takes, and a block alignment and byte rate that agree
// with them. Otherwise logs why, naming the source, and returns false.
bool IsPlayableFormat(const WAVEFORMATEX& format, const char* source);

// Reads the RIFF header and the "fmt " chunk; the format is allocated with new[].
HRESULT ReadMMIO(HMMIO hmmio, MMCKINFO* riffChunk, WAVEFORMATEX** format);

// Ogg Vorbis decoded to 16-bit signed little-endian PCM.
class COggSoundRead : public CSoundRead
{
public:
    COggSoundRead();
    ~COggSoundRead() override;
    HRESULT Open(DWORD id, const char* name) override;
    HRESULT Reset() override;
    HRESULT Read(DWORD size, BYTE* destination, DWORD* bytesRead) override;
    HRESULT Close() override;
    DWORD GetSize() override;
    WAVEFORMATEX GetFormat() override;
    // Samples per channel still to decode.
    DWORD GetSamplesLeft() override;

    // A resource held in memory, read by vorbisfile through the callbacks.
    struct MemorySource
    {
        const unsigned char* m_pData;
        size_t m_nSize;
        size_t m_nPosition;
    };
    static size_t MemoryRead(void* buffer, size_t elementSize, size_t count, void* source);
    static int MemorySeek(void* source, ogg_int64_t offset, int origin);
    static int MemoryClose(void* source);
    static long MemoryTell(void* source);

    OggVorbis_File m_Decoder;
    ov_callbacks m_Callbacks;
    MemorySource m_Source;
    DWORD m_dwSize;
    WAVEFORMATEX m_Format;
    HGLOBAL m_hResource;
    FILE* m_pFile;
    bool m_bOpen;
};
