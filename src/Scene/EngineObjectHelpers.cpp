/*
 * Creates a default material with all-zero colours, and collects an object together with all its
 * descendants into a flat list in breadth-first order.
 */
#include "Engine/EngineHelpers.h"

#include <cstring>

#include "Engine/Material.h"
#include "Engine/Object.h"

Material* CreateDefaultMaterial()
{
    Material* material = new Material();
    D3DMATERIAL9 colours;
    memset(&colours, 0, sizeof(colours));
    material->SetColours(colours);
    return material;
}

int CollectObjectHierarchy(Object* root, std::vector<Object*>& objects)
{
    objects.push_back(root);
    // The bound is re-read each pass, so children appended here are visited too; the result counts
    // every entry in the vector.
    for (size_t i = 0; i < objects.size(); ++i)
        for (unsigned int child = 0; child < objects[i]->GetChildCount(); ++child)
            objects.push_back(objects[i]->GetChild(child));
    return static_cast<int>(objects.size());
}
