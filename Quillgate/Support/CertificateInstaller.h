#pragma once

#include "QuillgateCore/base/Bytes.h"
#include "QuillgateCore/base/Result.h"
#include "Support/SetupEnvironment.h"
#include "Support/TrustReport.h"

#include <string>

namespace qg {

// Trust of the root certificate on this computer, the temporary PEM file that the simulator
// and Android routines hand to their tools, and the export of the root to a chosen file.
// Every call blocks on the file system or a tool: background jobs only, except
// exportCertificate, which the window calls after its save dialog.
class CertificateInstaller
{
  public:
    // Writes the PEM to "quillgate-root-ca.pem" in the temporary folder, replacing the file in
    // one step so that a concurrent reader never sees half of it; returns the file's path.
    static Result<std::string>
    temporaryPEM(const Bytes& pem, const SetupEnvironment& env = SetupEnvironment::current());

    // True when the security tool verifies the root for SSL; without that tool, when the user's
    // NSS database or the system bundle trusts it (DesktopTrust).
    static bool isTrusted(const Bytes& pem,
                          const SetupEnvironment& env = SetupEnvironment::current());
    // Store by store: with the security tool its one verdict ("the keychain"); without it,
    // DesktopTrust's stores.
    static TrustReport trustReport(const Bytes& pem,
                                   const SetupEnvironment& env = SetupEnvironment::current());

    // Adds the root to the login keychain, trusted for every purpose; falls back to the system
    // keychain with administrator rights when the login keychain refuses, and to opening the
    // file in Keychain Access for the user otherwise (always so in the App Store build).
    // Without the security tool: the NSS databases and the system store (DesktopTrust).
    static Result<std::string>
    installAndTrust(const Bytes& pem, const SetupEnvironment& env = SetupEnvironment::current());

    // Takes the root out of what installAndTrust put it in; with the security tool, tells the
    // user where to remove it by hand.
    static Result<std::string>
    removeTrust(const Bytes& pem, const SetupEnvironment& env = SetupEnvironment::current());

    // Saves the root to path: DER when its extension is "cer" in any letter case, PEM text
    // otherwise, replacing the file in one step. Success carries "Certificate saved to {path}.".
    static Result<std::string>
    exportCertificate(const std::string& path, const Bytes& pem, const Bytes& der);

    // The line run with administrator rights to trust the file in the system keychain.
    static std::string systemKeychainCommand(const std::string& certificatePath,
                                             const SetupEnvironment& env);
};

} // namespace qg
