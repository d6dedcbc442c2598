// Turns the path strings the program builds (Windows style, mixed separators, ".." parts) into
// the file the platform's file layer means by them.
#pragma once

#include <filesystem>
#include <string>

namespace qdt {

// On Windows a drive path has "/" made "\" and its ".." parts resolved, as Windows itself
// resolves them; a network path is passed through unchanged.
// Elsewhere "\" becomes "/", ".." parts are resolved, and a drive path ("C:\...") is looked up in
// the Wine prefix the game runs in.
std::filesystem::path nativePath(const std::string& utf8Path);

} // namespace qdt
