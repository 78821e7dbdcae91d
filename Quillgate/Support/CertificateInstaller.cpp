#include "Support/CertificateInstaller.h"

#include "QuillgateCore/base/AtomicFile.h"
#include "Support/DesktopTrust.h"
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
// A certificate is public and other programs open it, whatever the umask.
constexpr mode_t kPublicMode = 0644;
constexpr const char* kTrustedMessage = "Certificate installed and trusted for this Mac.";
constexpr const char* kKeychainAccessMessage =
    "Keychain Access opened. Double-click \u201CQuillgate Root CA\u201D, expand Trust and choose "
    "\u201CAlways Trust\u201D.";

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
    Status written =
        writeFileAtomically(path, pem.view(), kPublicMode, true, WriteFailureText::asWrite);
    if (!written)
        return written.error();
    return path;
}

bool CertificateInstaller::isTrusted(const Bytes& pem, const SetupEnvironment& env)
{
    if (!isExecutableFile(env.security))
        return DesktopTrust::isTrusted(pem, env);
    auto path = temporaryPEM(pem, env);
    if (!path)
        return false;
    return Shell::run(env.security, {"verify-cert", "-c", *path, "-L", "-p", "ssl"}).status == 0;
}

TrustReport CertificateInstaller::trustReport(const Bytes& pem, const SetupEnvironment& env)
{
    if (!isExecutableFile(env.security))
        return DesktopTrust::trustReport(pem, env);
    return {{"the keychain", isTrusted(pem, env)}};
}

Result<std::string> CertificateInstaller::installAndTrust(const Bytes& pem,
                                                          const SetupEnvironment& env)
{
    auto path = temporaryPEM(pem, env);
    if (!path)
        return path.error();

    if (env.variable && env.variable("APP_SANDBOX_CONTAINER_ID"))
        return openInKeychainAccess(*path, env);
    if (!isExecutableFile(env.security))
        return DesktopTrust::installAndTrust(*path, env);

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

Result<std::string> CertificateInstaller::removeTrust(const Bytes& pem, const SetupEnvironment& env)
{
    if (isExecutableFile(env.security))
        return Error{"Remove \u201CQuillgate Root CA\u201D in Keychain Access."};
    auto path = temporaryPEM(pem, env);
    if (!path)
        return path.error();
    return DesktopTrust::remove(pem, *path, env);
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

    Status written = writeFileAtomically(path,
                                         extension == "cer" ? der.view() : pem.view(),
                                         kPublicMode,
                                         true,
                                         WriteFailureText::asWrite);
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
