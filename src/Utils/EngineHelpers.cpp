#include "Engine/EngineHelpers.h"

#include <d3d9.h>

#include "Engine/DXUtil.h"
#include "Engine/Log.h"
#include "Engine/Storage.h"
#include "Engine/TuningControl.h"

void LoadTextLines(const std::string& fileName, std::vector<std::string>& lines)
{
    Storage::IStorage* storage = GetMainStorage();
    Storage::IStorageFile* file = storage->OpenFile(fileName.c_str());
    uint32_t size = file ? file->GetSize() : 0;
    if (size == 0)
    {
        PrintToLog(&g_Log, "Error: Failed to open strings file name \"%s\".\n", fileName.c_str());
        storage->CloseFile(file);
        return;
    }
    std::string text(size, '\0');
    file->Read(&text[0], size);
    storage->CloseFile(file);

    lines.clear();
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '\r' || text[i] == '\n')
        {
            lines.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    lines.push_back(text.substr(start));
}

void DrawTunedTexture(IDirect3DBaseTexture9* texture, TuningControl* tuning, const std::string& prefix)
{
    if (!texture || !tuning)
        return;
    std::string path = prefix;
    if (path.empty() || path.back() != '.')
        path += ".";
    if (*tuning->GetValuePtr(path + "Enable") == 0.0f)
        return;
    const int x = static_cast<int>(*tuning->GetValuePtrWithDefault(200.0f, path + "X"));
    const int y = static_cast<int>(*tuning->GetValuePtrWithDefault(10.0f, path + "Y"));
    const int width = static_cast<int>(*tuning->GetValuePtrWithDefault(300.0f, path + "Width"));
    const int height = static_cast<int>(*tuning->GetValuePtrWithDefault(300.0f, path + "Height"));
    const int alpha = static_cast<int>(*tuning->GetValuePtrWithDefault(255.0f, path + "Alpha"));
    IDirect3DDevice9* device = nullptr;
    if (FAILED(texture->GetDevice(&device)) || !device)
        return;
    DXUtil::DrawTexture(device, x, y, x + width, y + height, texture, static_cast<BYTE>(alpha), D3DBLEND_SRCALPHA,
                        D3DBLEND_INVSRCALPHA, true, 0xFFFFFFFF);
    device->Release();
}
