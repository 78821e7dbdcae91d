#include "Support/SetupEnvironment.h"

#include <cstdlib>

namespace qg {

std::string SetupEnvironment::defaultOpener()
{
    return "/usr/bin/xdg-open";
}

std::string SetupEnvironment::defaultTemporaryDirectory()
{
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp)
        return tmp;
    return "/tmp";
}

} // namespace qg
