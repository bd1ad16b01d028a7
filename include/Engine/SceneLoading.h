#pragma once

#include <cstdint>
#include <vector>

#include <google/protobuf/io/zero_copy_stream.h>

#include "Engine/Storage.h"

// Feeds a storage file to the protobuf reader through one 10 MiB buffer. The file is not owned.
class StorageFileInputStream : public google::protobuf::io::ZeroCopyInputStream
{
public:
    static const uint32_t BufferSize = 10485760;

    explicit StorageFileInputStream(Storage::IStorageFile* file);
    ~StorageFileInputStream() override;

    // A short read ends the stream after the bytes that really arrived.
    bool Next(const void** data, int* size) override;
    void BackUp(int count) override;
    bool Skip(int count) override;
    int64_t ByteCount() const override { return m_nByteCount; }

private:
    Storage::IStorageFile* m_pFile;
    std::vector<uint8_t> m_Buffer;
    uint32_t m_nByteCount;
    uint32_t m_nBytesLeft;
};
