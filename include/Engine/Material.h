#pragma once

#include <Engine/Effect/Material.h>
