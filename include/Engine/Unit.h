#pragma once

#include <d3dx9math.h>

// One scripted actor of the scene (a walking person, a duck or a swan); its
// script objects are of the class "Unit". So far only its position, which
// the script objects of the scene read.
class CUnit
{
public:
    const D3DXVECTOR3& GetPosition() const { return m_position; }
    void SetPosition(const D3DXVECTOR3& position) { m_position = position; }

private:
    D3DXVECTOR3 m_position{0.0f, 0.0f, 0.0f};
};
