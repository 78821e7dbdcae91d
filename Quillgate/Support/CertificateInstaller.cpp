#include "Support/CertificateInstaller.h"

#include "Support/Shell.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace qg {

namespace {

constexpr const char* kTemporaryFileName = "quillgate-root-ca.pem";
constexpr const char* kTrustedMessage = "Certificate installed and trusted for this Mac.";
constexpr const char* kKeychainAccessMessage =
    "Keychain Access opened. Double-click \u201CQuillgate Root CA\u201D, expand Trust and choose "
    "\u201CAlways Trust\u201D.";

Status writeFailure(const std::string& path, int error)
{
    return Error{"Could not write " + path + ": " + std::strerror(error)};
}

// Writes a sibling file and renames it over path, so that readers see the old content or the
// new one, never a part.
Status writeAtomically(const std::string& path, std::string_view data)
{
    std::string temporary = path + ".XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return writeFailure(path, errno);
    int error = 0;
    size_t written = 0;
    while (!error && written < data.size()) {
        ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n > 0)
            written += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR)
            error = errno;
    }
    // mkstemp makes the file private; a certificate is public and other programs open it.
    if (!error && ::fchmod(fd, 0644) != 0)
        error = errno;
    if (!error && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && !error)
        error = errno;
    if (!error && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error) {
        ::unlink(temporary.c_str());
        return writeFailure(path, error);
    }
    return Ok{};
}

// Opens the certificate with the desktop's default application and tells the user what to do
// there; a failure to open is reported rather than announced as opened.
Result<std::string> openInKeychainAccess(const std::string& path, const SetupEnvironment& env)
{
    Shell::RunResult result = Shell::run(env.opener, {path});
    if (result.status != 0) {
        std::string reason = Shell::trimmed(result.output);
        return Error{"Could not open " + path + " with its default application" +
                     (reason.empty() ? std::string(".") : ": " + reason)};
    }
    return std::string(kKeychainAccessMessage);
}

bool selectsAdministratorPath(const std::string& output)
{
    return output.find("User interaction is not allowed") != std::string::npos ||
           output.find("authorization") != std::string::npos ||
           output.find("denied") != std::string::npos;
}

} // namespace

Result<std::string> CertificateInstaller::temporaryPEM(const Bytes& pem,
                                                       const SetupEnvironment& env)
{
    std::string path = joinPath(env.temporaryDirectory, kTemporaryFileName);
    Status written = writeAtomically(path, pem.view());
    if (!written)
        return written.error();
    return path;
}

bool CertificateInstaller::isTrusted(const Bytes& pem, const SetupEnvironment& env)
{
    auto path = temporaryPEM(pem, env);
    if (!path)
        return false;
    return Shell::run(env.security, {"verify-cert", "-c", *path, "-L", "-p", "ssl"}).status == 0;
}

Result<std::string> CertificateInstaller::installAndTrust(const Bytes& pem,
                                                          const SetupEnvironment& env)
{
    auto path = temporaryPEM(pem, env);
    if (!path)
        return path.error();

    if (env.variable && env.variable("APP_SANDBOX_CONTAINER_ID"))
        return openInKeychainAccess(*path, env);

    const std::string keychain = joinPath(env.homeDirectory, "Library/Keychains/login.keychain-db");
    Shell::RunResult result =
        Shell::run(env.security, {"add-trusted-cert", "-r", "trustRoot", "-k", keychain, *path});
    if (result.status == 0)
        return std::string(kTrustedMessage);
    // The tool itself is missing: nothing to fall back to, and its start error must not be
    // read as a refusal ("Permission denied").
    if (result.status == -1)
        return Error{result.output};
    if (selectsAdministratorPath(result.output)) {
        auto admin = Shell::runAsAdmin(systemKeychainCommand(*path, env), env);
        if (!admin)
            return admin.error();
        return std::string(kTrustedMessage);
    }
    return openInKeychainAccess(*path, env);
}

Result<std::string>
CertificateInstaller::exportCertificate(const std::string& path, const Bytes& pem, const Bytes& der)
{
    std::string extension = std::filesystem::path(path).extension().string();
    if (!extension.empty())
        extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) {
        return static_cast<char>(std::tolower(c));
    });

    Status written = writeAtomically(path, extension == "cer" ? der.view() : pem.view());
    if (!written)
        return written.error();
    return "Certificate saved to " + path + ".";
}

std::string CertificateInstaller::systemKeychainCommand(const std::string& certificatePath,
                                                        const SetupEnvironment& env)
{
    return Shell::quotedIfNeeded(env.security) +
           " add-trusted-cert -d -r trustRoot -k /Library/Keychains/System.keychain " +
           Shell::quoted(certificatePath);
}

} // namespace qg
