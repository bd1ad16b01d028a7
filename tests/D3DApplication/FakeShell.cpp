// The stand-in desktop shell as a program of its own (FakeShellWindows.h).
// Usage: FakeShell <record file> [--no-layer] [--layer-colour RRGGBB]
#include "FakeShellWindows.h"

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    bool noLayer = false;
    COLORREF colour = RGB(40, 40, 40);
    for (int i = 2; i < argc; ++i)
    {
        if (strcmp(argv[i], "--no-layer") == 0)
            noLayer = true;
        else if (strcmp(argv[i], "--layer-colour") == 0 && i + 1 < argc)
        {
            const unsigned long rgb = strtoul(argv[++i], nullptr, 16);
            colour = RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
        }
    }
    return RunFakeShell(argv[1], noLayer, colour);
}
