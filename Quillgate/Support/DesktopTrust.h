#pragma once

#include "QuillgateCore/base/Bytes.h"
#include "QuillgateCore/base/Result.h"
#include "Support/SetupEnvironment.h"
#include "Support/TrustReport.h"

#include <string>
#include <vector>

namespace qg {

// Trust of the root where the macOS security tool is missing: the user's NSS database
// (~/.pki/nssdb, read by Chromium and Chrome), every Firefox profile's database, and the
// system store that command-line tools read, changed through pkexec. No shell ever sees a
// path or a name: every tool gets them as arguments of their own. Every call blocks while the
// tools run: background jobs only.
class DesktopTrust
{
  public:
    static constexpr const char* kNickname = "Quillgate Root CA";
    static constexpr const char* kSystemFileName = "quillgate-root-ca.crt";

    // True when the user's NSS database holds this root trusted for TLS servers, or a system
    // bundle holds it.
    static bool isTrusted(const Bytes& pem, const SetupEnvironment& env);
    // Store by store, the ones installAndTrust writes to: with certutil, the user's database
    // ("Chromium and Chrome") and, when there are Firefox profiles with a database, "Firefox"
    // (trusted when every such profile trusts it); always "system tools" (the system bundle).
    static TrustReport trustReport(const Bytes& pem, const SetupEnvironment& env);

    // Adds the root (written at certificatePath) to the user's NSS database (created when
    // missing), to each Firefox profile's, and to the system store. The message names what
    // trusts it now.
    static Result<std::string> installAndTrust(const std::string& certificatePath,
                                               const SetupEnvironment& env);

    // Undoes installAndTrust: the root leaves every NSS database and the system store.
    static Result<std::string>
    remove(const Bytes& pem, const std::string& certificatePath, const SetupEnvironment& env);

    // The Firefox profile folders named by ~/.mozilla/firefox/profiles.ini that hold a
    // certificate database, in the file's order, each once. A path that leads outside the
    // Firefox folder (absolute elsewhere, "..", a symbolic link out) is ignored.
    static std::vector<std::string> firefoxProfiles(const SetupEnvironment& env);

    // The base64 bodies of the PEM blocks in text, without line breaks.
    static std::vector<std::string> pemBodies(std::string_view text);
};

} // namespace qg
