#pragma once

#include <string>
#include <vector>

struct IDirect3DBaseTexture9;
class Material;
class Object;
class TuningControl;

// Replaces lines with the pieces of a text file read through the main storage,
// split at every "\r" and every "\n" (so "\r\n" yields an empty piece); a file
// that cannot be opened or is empty is logged and leaves lines unchanged.
void LoadTextLines(const std::string& fileName, std::vector<std::string>& lines);

// Draws the texture into the screen rectangle of the tuning values prefix + "X", "Y",
// "Width", "Height" and "Alpha" (created with 200, 10, 300, 300, 255) while prefix +
// "Enable" (created with 0) is not 0. A "." is appended to the prefix unless it ends in one.
// Defined with the tuning editor, above the graphics library.
void DrawTunedTexture(IDirect3DBaseTexture9* texture, TuningControl* tuning, const std::string& prefix);

// A default material whose lighting colours and power are all zero; the caller owns it.
// Defined with the scene objects.
Material* CreateDefaultMaterial();

// Appends the root, then the children of every entry of the list in list order, so the
// list holds the hierarchy level by level. Returns the list's length. Defined with the
// scene objects.
int CollectObjectHierarchy(Object* root, std::vector<Object*>& objects);
