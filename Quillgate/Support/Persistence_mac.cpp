#include "Persistence.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace qg {

namespace {

std::filesystem::path homeDirectory()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
        return found->pw_dir;
    return ".";
}

} // namespace

// The per-user application-support folder. Inside the sandbox HOME already points into the
// app's container, so the same rule gives the container's folder.
std::filesystem::path Persistence::platformDataRoot()
{
    return homeDirectory() / "Library" / "Application Support";
}

} // namespace qg
