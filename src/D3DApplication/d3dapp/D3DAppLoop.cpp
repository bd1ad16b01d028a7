// The adapter identity lines and the video memory through DirectDraw.
#include <Engine/D3DApp.h>

#include <Engine/Log.h>
#include <Engine/SystemHelpers.h>
#include <Engine/Timer.h>

#include <ddraw.h>

// Returns the cached m_dwVideoMemory when it holds a real value; otherwise it loads ddraw.dll,
// creates a DirectDraw 7 object and asks it for the total video memory. Any failure along the way
// gives 0. The queried result is not stored back into m_dwVideoMemory, so each call without a
// cached value repeats the query.
DWORD CD3DApplication::GetVideoMemoryViaDirectDraw()
{
    // Both 0 and all-ones count as "no cached value" and fall through to the query.
    if (m_dwVideoMemory != 0 && m_dwVideoMemory != 0xFFFFFFFF)
        return m_dwVideoMemory;
    HMODULE ddraw = LoadSystemLibrary("ddraw.dll");
    if (!ddraw)
        return 0;
    typedef HRESULT(WINAPI * CreateFunc)(GUID*, LPVOID*, REFIID, IUnknown*);
    // The export is looked up at run time instead of being linked. If it is missing, create stays
    // null and the method returns 0.
    CreateFunc create = reinterpret_cast<CreateFunc>(GetProcAddress(ddraw, "DirectDrawCreateEx"));
    DWORD total = 0;
    IDirectDraw7* directDraw = nullptr;
    if (create && SUCCEEDED(create(nullptr, reinterpret_cast<LPVOID*>(&directDraw), IID_IDirectDraw7, nullptr)) &&
        directDraw)
    {
        DDSCAPS2 caps = {};
        caps.dwCaps = DDSCAPS_VIDEOMEMORY;
        DWORD free = 0;
        // GetAvailableVidMem fills both total and free, but only total is returned. A failed call
        // resets total to 0 so no partial value leaks out.
        if (FAILED(directDraw->GetAvailableVidMem(&caps, &total, &free)))
            total = 0;
        directDraw->Release();
    }
    // The interface is released before the library is freed, so Release never runs code from an
    // unloaded module.
    FreeLibrary(ddraw);
    return total;
}

void CD3DApplication::LogAdapterIdentifier(const D3DADAPTER_IDENTIFIER9& id)
{
    PrintToLog(&g_Log, "Adapter description: %s\n", id.Description);
    // The byte count from the query is shifted right by 20 to give megabytes, e.g. 268435456 >> 20
    // = 256.
    PrintToLog(&g_Log, "Free video memory: %uMB\n", static_cast<unsigned>(GetVideoMemoryViaDirectDraw() >> 20));
    PrintToLog(&g_Log, "Chipset VendorId: %u(%x)\n", static_cast<unsigned>(id.VendorId),
               static_cast<unsigned>(id.VendorId));
    PrintToLog(&g_Log, "Chipset DeviceId: %u(%x)\n", static_cast<unsigned>(id.DeviceId),
               static_cast<unsigned>(id.DeviceId));
    PrintToLog(&g_Log, "Chipset SubSysId: %u(%x)\n", static_cast<unsigned>(id.SubSysId),
               static_cast<unsigned>(id.SubSysId));
    PrintToLog(&g_Log, "Chipset Revision: %u(%x)\n", static_cast<unsigned>(id.Revision),
               static_cast<unsigned>(id.Revision));
    PrintToLog(&g_Log, "Driver description: %s\n", id.Driver);
    PrintToLog(&g_Log, "Driver WHQLLevel: %u\n", static_cast<unsigned>(id.WHQLLevel));
    // The 64-bit driver version is split into four 16-bit words. For example, HighPart 0x0006000E
    // and LowPart 0x000A1234 log as Product 6, Version 14.10 and Build 4660.
    const DWORD high = static_cast<DWORD>(id.DriverVersion.HighPart);
    const DWORD low = id.DriverVersion.LowPart;
    PrintToLog(&g_Log, "Product ID: %u\n", static_cast<unsigned>(HIWORD(high)));
    PrintToLog(&g_Log, "Version: %u.%u\n", static_cast<unsigned>(LOWORD(high)), static_cast<unsigned>(HIWORD(low)));
    PrintToLog(&g_Log, "Build: %u\n", static_cast<unsigned>(LOWORD(low)));
}
