// Copies the main monitor's picture to every other monitor, cropped to each
// monitor's aspect ratio and stretched to fill it.
#include <Engine/D3DApp.h>

#include <Engine/Log.h>

// Returns the largest rectangle, centred in the source, that has the target's aspect ratio. For
// example, source 1920x1080 and target 1280x1024 give w = 1080/1024*1280 = 1350, which is less
// than 1920. So left = (1920-1350)/2 = 285 and right = 1635, and the full height is kept.
RECT CD3DApplication::ComputeCropRect(UINT sourceWidth, UINT sourceHeight, UINT targetWidth, UINT targetHeight)
{
    const float sw = static_cast<float>(sourceWidth), sh = static_cast<float>(sourceHeight);
    const float tw = static_cast<float>(targetWidth), th = static_cast<float>(targetHeight);
    RECT rc = {0, 0, static_cast<LONG>(sourceWidth), static_cast<LONG>(sourceHeight)};
    // A zero target side would divide by zero below, so the whole source is used instead.
    if (targetWidth == 0 || targetHeight == 0)
        return rc;
    const float w = sh / th * tw;
    if (w < sw)
    {
        rc.left = static_cast<LONG>((sw - w) / 2.0f);
        rc.right = static_cast<LONG>(static_cast<float>(rc.left) + w);
    }
    else
    {
        // Here the source is narrower than the target's shape, so the full width is kept and the
        // height is cropped. For example, source 1280x1024 and target 1920x1080 give h =
        // 1280/1920*1080 = 720, so top = 152 and bottom = 872.
        const float h = sw / tw * th;
        rc.top = static_cast<LONG>((sh - h) / 2.0f);
        rc.bottom = static_cast<LONG>(static_cast<float>(rc.top) + h);
    }
    return rc;
}

// Takes the back buffer of the main swap chain and, for every ordinal except the current monitor,
// stretches the cropped source onto that target's back buffer. A target that cannot be reached is
// logged and skipped. The return value is the StretchRect result of the last target that got that
// far, or S_OK if none did.
HRESULT CD3DApplication::PresentToAllMonitors()
{
    HRESULT result = S_OK;
    IDirect3DSwapChain9* mainSwapChain = nullptr;
    // With additional swap chains the main picture is in the device's swap chain 0; otherwise it
    // is in the implicit swap chain of the current monitor.
    HRESULT hr = m_pd3dDevice->GetSwapChain(m_nAdditionalSwapChains ? 0 : m_dwCurMonitor, &mainSwapChain);
    if (FAILED(hr) || !mainSwapChain)
    {
        PrintToLog(&g_Log, "m_pd3dDevice->GetSwapChain FAILED: \n");
        return hr;
    }
    IDirect3DSurface9* source = nullptr;
    hr = mainSwapChain->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &source);
    if (FAILED(hr) || !source)
    {
        PrintToLog(&g_Log, "pMainSwapChain->GetBackBuffer FAILED: \n");
        mainSwapChain->Release();
        return hr;
    }
    D3DSURFACE_DESC sourceDesc = {};
    source->GetDesc(&sourceDesc);

    // All adapters are targets when additional swap chains exist; otherwise only the adapters in
    // the device's group are.
    const UINT targetCount = m_nAdditionalSwapChains ? m_pD3D->GetAdapterCount() : m_d3dCaps.NumberOfAdaptersInGroup;
    // Linear filtering is used when the device reports linear minification or magnification for
    // StretchRect; otherwise point filtering is used.
    const D3DTEXTUREFILTERTYPE filter =
        (m_d3dCaps.StretchRectFilterCaps & (D3DPTFILTERCAPS_MINFLINEAR | D3DPTFILTERCAPS_MAGFLINEAR))
            ? D3DTEXF_LINEAR
            : D3DTEXF_POINT;
    // Counts only the ordinals that are not skipped, so the slots of m_pAdditionalSwapChains are
    // taken in order. For example, with current monitor 1 and three targets, ordinal 0 uses slot 0
    // and ordinal 2 uses slot 1.
    UINT nextAdditional = 0;
    for (UINT ordinal = 0; ordinal < targetCount; ++ordinal)
    {
        if (ordinal == m_dwCurMonitor)
            continue;
        IDirect3DSwapChain9* swapChain = nullptr;
        bool implicit = false;
        if (nextAdditional < D3DAPP_MAX_SWAP_CHAINS)
            swapChain = m_pAdditionalSwapChains[nextAdditional];
        ++nextAdditional;
        if (!swapChain)
        {
            if (FAILED(m_pd3dDevice->GetSwapChain(ordinal, &swapChain)) || !swapChain)
            {
                PrintToLog(&g_Log, "m_pd3dDevice->GetSwapChain FAILED: \n");
                continue;
            }
            // Only a swap chain fetched through GetSwapChain is released in this loop. Entries of
            // m_pAdditionalSwapChains keep their references.
            implicit = true;
        }

        IDirect3DSurface9* target = nullptr;
        if (FAILED(swapChain->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &target)) || !target)
        {
            PrintToLog(&g_Log, "pSwapChain->GetBackBuffer FAILED: \n");
            if (implicit)
                swapChain->Release();
            continue;
        }
        D3DSURFACE_DESC targetDesc = {};
        target->GetDesc(&targetDesc);

        const RECT sourceRect =
            ComputeCropRect(sourceDesc.Width, sourceDesc.Height, targetDesc.Width, targetDesc.Height);
        result = m_pd3dDevice->StretchRect(source, &sourceRect, target, nullptr, filter);
        // Each additional swap chain is shown here, right after its copy.
        if (m_nAdditionalSwapChains)
            swapChain->Present(nullptr, nullptr, nullptr, nullptr, 0);
        if (FAILED(result))
            PrintToLog(&g_Log, "m_pd3dDevice->StretchRect FAILED: \n");

        target->Release();
        if (implicit)
            swapChain->Release();
    }

    source->Release();
    mainSwapChain->Release();
    return result;
}
