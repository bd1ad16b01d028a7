#include "Engine/Languages.h"

// The scene program's translated texts come from its resource 111.
CLanguageTable g_Languages("", 111);
