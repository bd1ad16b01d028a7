/*
 * Reads sound data for the sound classes, each reader behind the same Open, Reset, Read, Close,
 * GetSize, GetFormat and GetSamplesLeft calls. Open looks for a module resource of type 10 by
 * nonzero id or by name, and otherwise opens the name as a file. The wave reader parses RIFF
 * chunks with the mmio API and stops at the data chunk, whose remaining size GetSize reports; the
 * Ogg reader decodes through vorbisfile, from memory callbacks over a resource or from a FILE,
 * into 16-bit PCM. IsPlayableFormat rejects formats DirectSound cannot take before any buffer is
 * made.
 */
#include <Engine/SoundRead.h>

#include <Engine/Log.h>

#include <algorithm>
#include <cstring>

namespace
{
HRSRC FindSoundResource(DWORD id, const char* name)
{
    // A nonzero id wins over the name and only its low 16 bits are used, e.g. 0x10005 looks up 5;
    // zero id and empty name give no resource.
    if (id != 0)
        return FindResourceA(nullptr, MAKEINTRESOURCEA(id & 0xFFFF), MAKEINTRESOURCEA(10));
    if (name && *name)
        return FindResourceA(nullptr, name, MAKEINTRESOURCEA(10));
    return nullptr;
}
}

// Accepts only plain PCM whose fields agree, logging the first failed check. 44100 Hz stereo
// 16-bit needs block alignment 2 * 16 / 8 = 4 and 44100 * 4 = 176400 bytes/s; a block alignment of
// 2 fails the fifth check.
bool IsPlayableFormat(const WAVEFORMATEX& format, const char* source)
{
    // DirectSound's frequency range (DSBFREQUENCY_MIN, DSBFREQUENCY_MAX).
    const DWORD lowestRate = 100;
    const DWORD highestRate = 200000;
    const char* reason = nullptr;
    if (format.wFormatTag != WAVE_FORMAT_PCM)
        reason = "not PCM";
    else if (format.nChannels < 1 || format.nChannels > 8)
        reason = "not 1 to 8 channels";
    else if (format.wBitsPerSample != 8 && format.wBitsPerSample != 16)
        reason = "not 8 or 16 bits a sample";
    else if (format.nSamplesPerSec < lowestRate || format.nSamplesPerSec > highestRate)
        reason = "a rate outside 100 to 200000 Hz";
    else if (format.nBlockAlign != format.nChannels * format.wBitsPerSample / 8)
        reason = "a block alignment that does not fit its channels and bits";
    else if (format.nAvgBytesPerSec != format.nSamplesPerSec * format.nBlockAlign)
        reason = "a byte rate that does not fit its rate and block alignment";
    if (!reason)
        return true;
    PrintToLog(&g_Log,
        "  Sound format error (%s): %s (tag %u, %u channels, %u bits, %u Hz, block %u, %u bytes/s)\n",
        source ? source : "", reason, unsigned(format.wFormatTag), unsigned(format.nChannels),
        unsigned(format.wBitsPerSample), unsigned(format.nSamplesPerSec), unsigned(format.nBlockAlign),
        unsigned(format.nAvgBytesPerSec));
    return false;
}

// ---------------------------------------------------------------------------
// Wave reader

CWaveSoundRead::CWaveSoundRead()
    : m_pwfx(nullptr)
    , m_hmmioIn(nullptr)
    , m_ckIn()
    , m_ckInRiff()
{
}

CWaveSoundRead::~CWaveSoundRead()
{
    if (m_hmmioIn)
        mmioClose(m_hmmioIn, 0);
    // m_pwfx is allocated as a BYTE array in ReadMMIO, so it is freed as one.
    delete[] reinterpret_cast<BYTE*>(m_pwfx);
}

// Descends into the RIFF/WAVE form, finds the fmt chunk, reads it and ascends past it; riffChunk
// is kept by the caller for Reset's later search for data. On success *format is a new BYTE array
// the caller frees with delete[]; on failure *format stays null.
HRESULT ReadMMIO(HMMIO hmmio, MMCKINFO* riffChunk, WAVEFORMATEX** format)
{
    *format = nullptr;
    MMRESULT result = mmioDescend(hmmio, riffChunk, nullptr, 0);
    if (result != 0)
    {
        PrintToLog(&g_Log, "  ReadMMIO error: mmioDescend returned %x\n", result);
        return E_FAIL;
    }
    if (riffChunk->ckid != FOURCC_RIFF || riffChunk->fccType != mmioFOURCC('W', 'A', 'V', 'E'))
    {
        PrintToLog(&g_Log, "  ReadMMIO error: not RIFF/WAVE format\n");
        return E_FAIL;
    }

    MMCKINFO chunk = {};
    chunk.ckid = mmioFOURCC('f', 'm', 't', ' ');
    result = mmioDescend(hmmio, &chunk, riffChunk, MMIO_FINDCHUNK);
    if (result != 0)
    {
        PrintToLog(&g_Log, "  ReadMMIO error: mmioDescend (MMIO_FINDCHUNK) returned %x\n", result);
        return E_FAIL;
    }
    // The fmt chunk must hold at least a full PCMWAVEFORMAT, or the read below would take bytes of
    // the next chunk.
    if (chunk.cksize < sizeof(PCMWAVEFORMAT))
    {
        PrintToLog(&g_Log, "  ReadMMIO error: ckIn.cksize < size of PCMWAVEFORMAT\n");
        return E_FAIL;
    }
    PCMWAVEFORMAT pcm = {};
    if (mmioRead(hmmio, reinterpret_cast<HPSTR>(&pcm), sizeof(pcm)) != static_cast<LONG>(sizeof(pcm)))
    {
        PrintToLog(&g_Log, "  ReadMMIO error: mmioRead returned != size of PCMWAVEFORMAT\n");
        return E_FAIL;
    }

    WAVEFORMATEX* wfx = nullptr;
    if (pcm.wf.wFormatTag == WAVE_FORMAT_PCM)
    {
        // PCM has no extra bytes, so the format is padded to a WAVEFORMATEX with cbSize 0.
        wfx = reinterpret_cast<WAVEFORMATEX*>(new BYTE[sizeof(WAVEFORMATEX)]);
        memcpy(wfx, &pcm, sizeof(pcm));
        wfx->cbSize = 0;
    }
    else
    {
        // Other formats carry a word counting extra bytes, which are read into the space right
        // after the struct; such formats still fail IsPlayableFormat afterwards.
        WORD extra = 0;
        if (mmioRead(hmmio, reinterpret_cast<HPSTR>(&extra), sizeof(extra)) != static_cast<LONG>(sizeof(extra)))
        {
            PrintToLog(&g_Log, "  ReadMMIO error: mmioRead returned != size of WORD\n");
            return E_FAIL;
        }
        wfx = reinterpret_cast<WAVEFORMATEX*>(new BYTE[sizeof(WAVEFORMATEX) + extra]);
        memcpy(wfx, &pcm, sizeof(pcm));
        wfx->cbSize = extra;
        if (mmioRead(hmmio, reinterpret_cast<HPSTR>(wfx + 1), extra) != static_cast<LONG>(extra))
        {
            PrintToLog(&g_Log, "  ReadMMIO error: mmioRead returned != size of cbExtraBytes\n");
            delete[] reinterpret_cast<BYTE*>(wfx);
            return E_FAIL;
        }
    }

    // Ascending moves the file position past the fmt chunk, including any pad byte.
    result = mmioAscend(hmmio, &chunk, 0);
    if (result != 0)
    {
        PrintToLog(&g_Log, "  ReadMMIO error: mmioAscend returned %x\n", result);
        delete[] reinterpret_cast<BYTE*>(wfx);
        return E_FAIL;
    }
    *format = wfx;
    return S_OK;
}

HRESULT CWaveSoundRead::Open(DWORD id, const char* name)
{
    // Any earlier format and handle are released, so a reader can be opened again after Close.
    delete[] reinterpret_cast<BYTE*>(m_pwfx);
    m_pwfx = nullptr;
    if (m_hmmioIn)
    {
        mmioClose(m_hmmioIn, 0);
        m_hmmioIn = nullptr;
    }

    HRSRC resource = FindSoundResource(id, name);
    if (resource)
    {
        // A resource is read in place through a memory mmio handle over the locked resource data;
        // an empty or unloadable resource leaves no handle and fails below.
        HGLOBAL loaded = LoadResource(nullptr, resource);
        const DWORD size = SizeofResource(nullptr, resource);
        void* data = loaded ? LockResource(loaded) : nullptr;
        if (data && size)
        {
            MMIOINFO info = {};
            info.fccIOProc = FOURCC_MEM;
            info.cchBuffer = size;
            info.pchBuffer = static_cast<HPSTR>(data);
            m_hmmioIn = mmioOpenA(nullptr, &info, MMIO_READWRITE);
        }
    }
    else if (name && *name)
        m_hmmioIn = mmioOpenA(const_cast<char*>(name), nullptr, MMIO_ALLOCBUF | MMIO_READ);

    if (!m_hmmioIn)
    {
        PrintToLog(&g_Log, "  WaveOpenFile error: mmioOpen returned NULL\n");
        return E_FAIL;
    }

    HRESULT hr = ReadMMIO(m_hmmioIn, &m_ckInRiff, &m_pwfx);
    // Formats DirectSound cannot play fail the open here, before any buffer is made; the log names
    // the file or "wave resource".
    if (SUCCEEDED(hr) && !IsPlayableFormat(*m_pwfx, name && *name ? name : "wave resource"))
    {
        delete[] reinterpret_cast<BYTE*>(m_pwfx);
        m_pwfx = nullptr;
        hr = E_FAIL;
    }
    if (FAILED(hr))
    {
        mmioClose(m_hmmioIn, 0);
        m_hmmioIn = nullptr;
        return hr;
    }
    // Reset positions the reader at the start of the data chunk, so a successful Open is ready to
    // Read.
    return Reset();
}

// Seeks just past the RIFF form type (dwDataOffset + 4 bytes), finds the data chunk and checks it
// fits in the file: a 1000-byte file whose data starts at 44 and claims 2000 bytes fails, since
// only 956 remain. m_ckIn.cksize then counts the bytes left to read.
HRESULT CWaveSoundRead::Reset()
{
    if (!m_hmmioIn || mmioSeek(m_hmmioIn, m_ckInRiff.dwDataOffset + sizeof(FOURCC), SEEK_SET) == -1)
    {
        PrintToLog(&g_Log, "  WaveStartDataRead error: mmioSeek returned -1\n");
        return E_FAIL;
    }
    m_ckIn.ckid = mmioFOURCC('d', 'a', 't', 'a');
    const MMRESULT result = mmioDescend(m_hmmioIn, &m_ckIn, &m_ckInRiff, MMIO_FINDCHUNK);
    if (result != 0)
    {
        PrintToLog(&g_Log, "  WaveStartDataRead error: mmioDescend returned %x\n", result);
        return E_FAIL;
    }
    // The data chunk sizes the sound's buffer: it must lie within the file.
    const LONG end = mmioSeek(m_hmmioIn, 0, SEEK_END);
    if (end < 0 || m_ckIn.dwDataOffset > DWORD(end) || m_ckIn.cksize > DWORD(end) - m_ckIn.dwDataOffset ||
        mmioSeek(m_hmmioIn, LONG(m_ckIn.dwDataOffset), SEEK_SET) == -1)
    {
        PrintToLog(&g_Log, "  WaveStartDataRead error: the data chunk claims %u bytes, more than the file holds\n",
            unsigned(m_ckIn.cksize));
        return E_FAIL;
    }
    return S_OK;
}

// Copies bytes straight out of the mmio I/O buffer, refilling it with mmioAdvance when used up. At
// most the bytes left in the data chunk are copied, so once the chunk is spent Read returns S_OK
// with 0 bytes; cksize is reduced before the copy.
HRESULT CWaveSoundRead::Read(DWORD size, BYTE* destination, DWORD* bytesRead)
{
    *bytesRead = 0;
    MMIOINFO info = {};
    MMRESULT result = m_hmmioIn ? mmioGetInfo(m_hmmioIn, &info, 0) : MMSYSERR_INVALHANDLE;
    if (result != 0)
    {
        PrintToLog(&g_Log, "  WaveReadFile error: mmioGetInfo returned %x\n", result);
        return E_FAIL;
    }

    const DWORD count = std::min<DWORD>(size, m_ckIn.cksize);
    m_ckIn.cksize -= count;
    for (DWORD i = 0; i < count; ++i)
    {
        if (info.pchNext == info.pchEndRead)
        {
            result = mmioAdvance(m_hmmioIn, &info, MMIO_READ);
            if (result != 0)
            {
                PrintToLog(&g_Log, "  WaveReadFile error: mmioAdvance returned %x\n", result);
                return E_FAIL;
            }
            if (info.pchNext == info.pchEndRead)
            {
                PrintToLog(&g_Log, "  WaveReadFile error: mmioinfoIn.pchNext == mmioinfoIn.pchEndRead\n");
                return E_FAIL;
            }
        }
        destination[i] = static_cast<BYTE>(*info.pchNext++);
    }

    // Writes the advanced buffer pointers back so the next Read continues where this one stopped.
    result = mmioSetInfo(m_hmmioIn, &info, 0);
    if (result != 0)
    {
        PrintToLog(&g_Log, "  WaveReadFile error: mmioSetInfo returned %x\n", result);
        return E_FAIL;
    }
    *bytesRead = count;
    return S_OK;
}

HRESULT CWaveSoundRead::Close()
{
    if (m_hmmioIn)
        mmioClose(m_hmmioIn, 0);
    m_hmmioIn = nullptr;
    return S_OK;
}

// The full data size only right after Open or Reset; it shrinks with each Read.
DWORD CWaveSoundRead::GetSize()
{
    return m_ckIn.cksize;
}

WAVEFORMATEX CWaveSoundRead::GetFormat()
{
    WAVEFORMATEX format = {};
    if (m_pwfx)
        memcpy(&format, m_pwfx, sizeof(WAVEFORMATEX));
    return format;
}

// The wave reader reports no samples left at every position.
DWORD CWaveSoundRead::GetSamplesLeft()
{
    return 0;
}

// ---------------------------------------------------------------------------
// Ogg Vorbis reader

COggSoundRead::COggSoundRead()
    : m_Decoder()
    , m_Callbacks()
    , m_Source()
    , m_dwSize(0)
    , m_Format()
    , m_hResource(nullptr)
    , m_pFile(nullptr)
    , m_bOpen(false)
{
    // vorbisfile reads resource data only through these four callbacks, each given a pointer to
    // m_Source.
    m_Callbacks.read_func = MemoryRead;
    m_Callbacks.seek_func = MemorySeek;
    m_Callbacks.close_func = MemoryClose;
    m_Callbacks.tell_func = MemoryTell;
}

COggSoundRead::~COggSoundRead()
{
    Close();
}

// Copies up to elementSize * count bytes from the current position and returns that byte count; at
// or past the end it returns 0, which vorbisfile takes as end of data.
size_t COggSoundRead::MemoryRead(void* buffer, size_t elementSize, size_t count, void* source)
{
    MemorySource* memory = static_cast<MemorySource*>(source);
    if (memory->m_nPosition >= memory->m_nSize)
        return 0;
    const size_t n = std::min(memory->m_nSize - memory->m_nPosition, elementSize * count);
    memcpy(buffer, memory->m_pData + memory->m_nPosition, n);
    memory->m_nPosition += n;
    return n;
}

// SEEK_SET clamps the offset into 0 to size; SEEK_END goes to the end whatever the offset; any
// other origin leaves the position. The new position is returned.
int COggSoundRead::MemorySeek(void* source, ogg_int64_t offset, int origin)
{
    MemorySource* memory = static_cast<MemorySource*>(source);
    switch (origin)
    {
    case SEEK_SET:
        memory->m_nPosition = offset < 0 ? 0 : std::min<size_t>(static_cast<size_t>(offset), memory->m_nSize);
        break;
    case SEEK_END:
        memory->m_nPosition = memory->m_nSize;
        break;
    default:
        break;
    }
    return static_cast<int>(memory->m_nPosition);
}

// Nothing to free: the data belongs to the resource, which Close releases.
int COggSoundRead::MemoryClose(void*)
{
    return 0;
}

long COggSoundRead::MemoryTell(void* source)
{
    return static_cast<long>(static_cast<MemorySource*>(source)->m_nPosition);
}

HRESULT COggSoundRead::Open(DWORD id, const char* name)
{
    // Close first, so reopening never leaks the previous decoder, file or resource.
    Close();
    HRSRC resource = FindSoundResource(id, name);
    if (resource)
    {
        m_hResource = LoadResource(nullptr, resource);
        const void* data = m_hResource ? LockResource(m_hResource) : nullptr;
        if (!m_hResource || !data)
        {
            PrintToLog(&g_Log, "  CCOggSoundRead::LockResource error: returned NULL\n");
            m_hResource = nullptr;
            return E_FAIL;
        }
        m_Source.m_pData = static_cast<const unsigned char*>(data);
        m_Source.m_nSize = SizeofResource(nullptr, resource);
        m_Source.m_nPosition = 0;
        // The decoder keeps &m_Source, so m_Source must stay in place and unchanged while the
        // reader is open.
        const int result = ov_open_callbacks(&m_Source, &m_Decoder, nullptr, 0, m_Callbacks);
        if (result < 0)
        {
            PrintToLog(&g_Log, "  CCOggSoundRead::Open error: ov_open_callbacks returned %i\n", result);
            m_hResource = nullptr;
            return E_FAIL;
        }
    }
    else
    {
        m_pFile = (name && *name) ? fopen(name, "rb") : nullptr;
        if (!m_pFile)
        {
            PrintToLog(&g_Log, "  CCOggSoundRead::Open error: fopen call failed\n");
            return E_FAIL;
        }
        // A file is handed to vorbisfile; on success ov_clear in Close closes it.
        const int result = ov_open(m_pFile, &m_Decoder, nullptr, 0);
        if (result < 0)
        {
            // The file stays ours when vorbisfile refuses it.
            PrintToLog(&g_Log, "  CCOggSoundRead::Open error: ov_open returned %i\n", result);
            fclose(m_pFile);
            m_pFile = nullptr;
            return E_FAIL;
        }
    }
    // m_bOpen set means the decoder holds state that Close must clear, even when the checks below
    // fail.
    m_bOpen = true;

    // Every link of a chained file must have the first link's format: the buffer has one.
    const vorbis_info* info = ov_info(&m_Decoder, 0);
    const long links = ov_streams(&m_Decoder);
    // Compares channels and rate of each later link with link 0; a stereo first link followed by a
    // mono link fails the open.
    for (long link = 1; info && link < links; ++link)
    {
        const vorbis_info* other = ov_info(&m_Decoder, int(link));
        if (!other || other->channels != info->channels || other->rate != info->rate)
        {
            PrintToLog(&g_Log, "  CCOggSoundRead::Open error: link %ld of %s differs in format from the first\n",
                link, name && *name ? name : "the resource");
            Close();
            return E_FAIL;
        }
    }
    // The same channel and rate limits as IsPlayableFormat.
    if (!info || info->channels < 1 || info->channels > 8 || info->rate < 100 || info->rate > 200000)
    {
        PrintToLog(&g_Log, "  CCOggSoundRead::Open error: %s has %d channels at %ld Hz\n",
            name && *name ? name : "the resource", info ? info->channels : 0, info ? info->rate : 0L);
        Close();
        return E_FAIL;
    }
    // Decoded output is 16-bit PCM: stereo at 44100 Hz gives block 4 and 176400 bytes/s, and 88200
    // frames per channel from ov_pcm_total give 352800 bytes.
    m_Format = WAVEFORMATEX();
    m_Format.wFormatTag = WAVE_FORMAT_PCM;
    m_Format.nChannels = static_cast<WORD>(info->channels);
    m_Format.nSamplesPerSec = static_cast<DWORD>(info->rate);
    m_Format.wBitsPerSample = 16;
    m_Format.nBlockAlign = static_cast<WORD>(m_Format.nChannels * 2);
    m_Format.nAvgBytesPerSec = m_Format.nBlockAlign * m_Format.nSamplesPerSec;
    m_Format.cbSize = 0;
    const ogg_int64_t total = ov_pcm_total(&m_Decoder, -1);
    m_dwSize = total > 0 ? static_cast<DWORD>(total * m_Format.nBlockAlign) : 0;
    return S_OK;
}

HRESULT COggSoundRead::Reset()
{
    m_Source.m_nPosition = 0;
    if (m_pFile)
        fseek(m_pFile, 0, SEEK_SET);
    // Seeking the decoder to raw offset 0 rewinds decoding to the first sample.
    if (m_bOpen)
        ov_raw_seek(&m_Decoder, 0);
    return S_OK;
}

// Fills the request in pieces of at most 4096 bytes, decoding little-endian, 16-bit, signed
// samples. At the stream's end it returns S_OK with fewer bytes, e.g. 6000 of 10000 asked; a
// decode error fails the whole call.
HRESULT COggSoundRead::Read(DWORD size, BYTE* destination, DWORD* bytesRead)
{
    *bytesRead = 0;
    if (!m_bOpen)
    {
        PrintToLog(&g_Log, "  COggSoundRead::Read error: error in the stream\n");
        return E_FAIL;
    }
    int section = 0;
    while (*bytesRead < size)
    {
        const int wanted = static_cast<int>(std::min<DWORD>(size - *bytesRead, 4096));
        const long result =
            ov_read(&m_Decoder, reinterpret_cast<char*>(destination + *bytesRead), wanted, 0, 2, 1, &section);
        if (result == 0)
            break;
        if (result < 0)
        {
            PrintToLog(&g_Log, "  COggSoundRead::Read error: error in the stream\n");
            return E_FAIL;
        }
        *bytesRead += static_cast<DWORD>(result);
    }
    return S_OK;
}

HRESULT COggSoundRead::Close()
{
    // ov_clear also closes a file it was given, so m_pFile is cleared first and fclose below only
    // runs for a file that never reached the decoder.
    if (m_bOpen)
    {
        // With a file, ov_clear closes it as well.
        ov_clear(&m_Decoder);
        m_bOpen = false;
        m_pFile = nullptr;
    }
    if (m_pFile)
    {
        fclose(m_pFile);
        m_pFile = nullptr;
    }
    if (m_hResource)
    {
        FreeResource(m_hResource);
        m_hResource = nullptr;
    }
    // Resetting the memory source keeps a closed reader from pointing at freed resource data.
    m_Source = MemorySource();
    return S_OK;
}

DWORD COggSoundRead::GetSize()
{
    return m_dwSize;
}

WAVEFORMATEX COggSoundRead::GetFormat()
{
    return m_Format;
}

// Counts sample frames left to decode, not bytes; COggStream takes 0 as the end of the sound.
DWORD COggSoundRead::GetSamplesLeft()
{
    if (!m_bOpen)
        return 0;
    const ogg_int64_t left = ov_pcm_total(&m_Decoder, -1) - ov_pcm_tell(&m_Decoder);
    return left > 0 ? static_cast<DWORD>(left) : 0;
}
