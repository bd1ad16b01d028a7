#include "Engine/Languages.h"

// The settings program's translated texts come from its resource 11.
CLanguageTable g_Languages("", 11);
