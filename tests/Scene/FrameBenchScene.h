#pragma once

// The generated frame-cost scene: 2,500 static and 500 animated boxes over 300 materials, read
// from the build's data folder beside the program's own folder.
#include <Engine/GeomObject.h>
#include <Engine/Scene.h>
#include <Engine/Storage.h>

#include <windows.h>

#include <cstdio>
#include <string>

const int FrameBenchStaticObjects = 2500;
const int FrameBenchAnimatedObjects = 500;

// The folder "..\data\Bench\" seen from the program's folder (tests and benchmarks both sit one
// level below the build folder).
inline std::string FrameBenchFolder()
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path);
    folder.erase(folder.find_last_of("\\/") + 1);
    return folder + "..\\data\\Bench\\";
}

inline std::string FrameBenchObjectName(int index)
{
    char name[16];
    std::snprintf(name, sizeof(name), "Box%04d", index);
    return name;
}

// Starts every animated box's endless matrix animation.
inline int StartFrameBenchAnimations(Scene& scene)
{
    int started = 0;
    for (int i = FrameBenchStaticObjects; i < FrameBenchStaticObjects + FrameBenchAnimatedObjects; ++i)
        if (GeomObject* object = scene.GetGeomObject(FrameBenchObjectName(i)))
        {
            object->StartMatrixAnimation(object->GetAnimationStartTime(), object->GetAnimationEndTime(), 0.0f, 1.0f,
                                         -1, false, false);
            ++started;
        }
    return started;
}
