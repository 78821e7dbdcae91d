#include "Support/SetupEnvironment.h"

#include "Support/HomeDirectory.h"
#include "Support/NetworkInfo.h"
#include "Support/Persistence.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace qg {

namespace {

std::optional<std::string> processVariable(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    if (!value)
        return std::nullopt;
    return std::string(value);
}

std::string homeFolder()
{
    std::string home = userHomeDirectory();
    return home.empty() ? "/" : home;
}

} // namespace

SetupEnvironment SetupEnvironment::current()
{
    SetupEnvironment env;
    env.homeDirectory = homeFolder();
    env.temporaryDirectory = defaultTemporaryDirectory();
    env.dataDirectory = Persistence::directory().string();
    env.variable = processVariable;
    env.localIPv4 = [] { return NetworkInfo::localIPv4(); };
    return env;
}

bool isExecutableFile(const std::string& path)
{
    struct stat info
    {
    };
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::string joinPath(const std::string& directory, const std::string& name)
{
    if (directory.empty())
        return name;
    if (directory.back() == '/')
        return directory + name;
    return directory + "/" + name;
}

} // namespace qg
