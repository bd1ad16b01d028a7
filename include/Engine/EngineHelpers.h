#pragma once

#include <string>
#include <vector>

// Replaces lines with the pieces of a text file read through the main storage,
// split at every "\r" and every "\n" (so "\r\n" yields an empty piece); a file
// that cannot be opened or is empty is logged and leaves lines unchanged.
void LoadTextLines(const std::string& fileName, std::vector<std::string>& lines);
