// The scene class as the scene tests make and delete it, without the frame around it.
#pragma once

#include "Dovenmere.h"

#include <Engine/Scene.h>

#include <memory>

// The scene class over the test device and its wrapper, with a 320 x 240 back buffer; the
// main scene (the frame's) is left to the test.
inline std::unique_ptr<CDovenmere> MakeSceneApp(IDirect3DDevice9* device, CDeviceManager* manager)
{
    std::unique_ptr<CDovenmere> app(new CDovenmere(""));
    app->m_pd3dDevice = device;
    app->m_pDeviceManager = manager;
    app->m_d3dsdBackBuffer.Width = 320;
    app->m_d3dsdBackBuffer.Height = 240;
    return app;
}

// As the frame ends: the scene objects, the main scene and the scene class (which deletes its
// sky-box scene), then the managers as the program's own end releases them; the next scene looks
// its sky box up again.
inline void DeleteSceneApp(std::unique_ptr<CDovenmere>& app)
{
    if (app)
    {
        app->DeleteSceneObjects();
        delete app->m_pMainScene;
        app->m_pMainScene = nullptr;
        app.reset();
        CScreensaverApp::ReleaseManagers();
    }
    CDovenmere::s_pSkyboxObject = nullptr;
    CDovenmere::s_bSkyboxObjectLookedUp = false;
}
