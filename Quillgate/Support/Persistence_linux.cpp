#include "Persistence.h"

#include "Support/HomeDirectory.h"

#include <cstdlib>

namespace qg {

namespace {

std::filesystem::path homeDirectory()
{
    std::string home = userHomeDirectory();
    return home.empty() ? std::filesystem::path(".") : std::filesystem::path(home);
}

} // namespace

// The XDG base directory rules: $XDG_DATA_HOME when set to an absolute path, else
// ~/.local/share.
std::filesystem::path Persistence::platformDataRoot()
{
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        return xdg;
    return homeDirectory() / ".local" / "share";
}

} // namespace qg
