#include "game/platform/NativePath.h"

#include <algorithm>

#include "core/FileIo.h"
#include "game/platform/WinePrefix.h"

namespace qdt {

std::filesystem::path nativePath(const std::string& utf8Path)
{
#ifdef _WIN32
    // Windows resolves ".." by the text too, before the file system sees the path: the tidied
    // form names the same file, and is the one messages and the run log show. Only a drive path
    // is tidied: the C++ library's tidying loses the second backslash of a network path
    // ("\\server\share"), which would name another file.
    if (isDrivePath(utf8Path))
        return pathFromUtf8(utf8Path).lexically_normal();
    return pathFromUtf8(utf8Path);
#else
    // A drive path comes from the registry or a Wine process: it means a file in the prefix.
    if (isDrivePath(utf8Path))
        return unixPathInPrefix(winePrefix(), utf8Path);
    std::string s = utf8Path;
    std::replace(s.begin(), s.end(), '\\', '/');
    if (s.empty())
        return {};
    return pathFromUtf8(s).lexically_normal();
#endif
}

} // namespace qdt
