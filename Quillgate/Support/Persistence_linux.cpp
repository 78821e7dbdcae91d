#include "Persistence.h"
#include "Support/HomeDirectory.h"

#include <cstdlib>

namespace qg {

// The XDG base directory rules: $XDG_DATA_HOME when set to an absolute path, else
// ~/.local/share.
std::filesystem::path Persistence::platformDataRoot()
{
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        return xdg;
    const std::string home = userHomeDirectory();
    return std::filesystem::path(home.empty() ? "." : home) / ".local" / "share";
}

} // namespace qg
