#include "Support/SetupEnvironment.h"

#include <cstdlib>
#include <unistd.h>

namespace qg {

std::string SetupEnvironment::defaultOpener()
{
    return "/usr/bin/open";
}

// The per-user temporary folder, which is what TMPDIR names in a login session; asking the
// system covers processes started without it.
std::string SetupEnvironment::defaultTemporaryDirectory()
{
    char buffer[1024];
    size_t length = confstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer);
    if (length > 0 && length <= sizeof buffer)
        return buffer;
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp)
        return tmp;
    return "/tmp";
}

} // namespace qg
