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

// The per-user application-support folder. Inside the sandbox HOME already points into the
// app's container, so the same rule gives the container's folder.
std::filesystem::path Persistence::platformDataRoot()
{
    return homeDirectory() / "Library" / "Application Support";
}

} // namespace qg
