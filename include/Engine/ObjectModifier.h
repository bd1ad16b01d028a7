#pragma once

#include <cstdlib>
#include <string>

class Object;

// A per-frame behaviour attached to a scene object. The object keeps a plain
// pointer; whoever creates the modifier owns it and deletes it by its own type.
class ObjectModifier
{
public:
    virtual void Update(Object* object) = 0;
    virtual std::string GetName() { return "Undefined"; }
};

// A number from min to max through the C library generator; both ends can come out.
inline float RandomFloat(float min, float max)
{
    return float(std::rand() / 32767.0 * (max - min) + min);
}
