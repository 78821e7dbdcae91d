#include "Persistence.h"
#include "Support/HomeDirectory.h"

#include <cstdlib>

namespace qg {

// The per-user application-support folder. Inside the sandbox HOME already points into the
// app's container, so the same rule gives the container's folder.
std::filesystem::path Persistence::platformDataRoot()
{
    const std::string home = userHomeDirectory();
    return std::filesystem::path(home.empty() ? "." : home) / "Library" / "Application Support";
}

} // namespace qg
