#pragma once

// The scene's materials.
#include <Engine/Effect/Material.h>
