/*
 * Checks how the root certificate is written out, tested for trust, installed and exported, with
 * fakes for the security, osascript and open commands. Control files decide how the fakes answer,
 * and the tests compare the resulting message and often the exact calls. Installing starts with
 * the login keychain; the text of a refusal decides whether the system keychain or Keychain Access
 * comes next. Trust checks and installs go through one temporary PEM file, so a folder that cannot
 * be written makes both fail, while export writes straight to the path it is given.
 */
#include "Support/CertificateInstaller.h"

#include "FakeTools.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace qg {
namespace {

using test::FakeTools;
using test::readFile;
using test::ToolCall;

const Bytes kPEM("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
// The length is given because the bytes include a zero; without it the string would end after
// three bytes.
const Bytes kDER(std::string("\x30\x82\x01\x00\xff", 5));

// The same message is expected for the login keychain and for the system keychain.
constexpr const char* kTrusted = "Certificate installed and trusted for this Mac.";
// Also a success result, though the user still has to set the trust by hand.
constexpr const char* kKeychainAccess =
    "Keychain Access opened. Double-click \u201CQuillgate Root CA\u201D, expand Trust and choose "
    "\u201CAlways Trust\u201D.";

class CertificateInstallerTest : public ::testing::Test
{
  protected:
    std::string temporaryFile() const
    {
        return (std::filesystem::path(tools.env.temporaryDirectory) / "quillgate-root-ca.pem")
            .string();
    }

    FakeTools tools;
};

// The old content is longer than the certificate, so a write that did not truncate would leave a
// tail and fail the comparison.
TEST_F(CertificateInstallerTest, TemporaryPEMIsRewrittenInPlace)
{
    test::writeFile(temporaryFile(),
                    "stale and much longer than the certificate itself ...............");
    auto path = CertificateInstaller::temporaryPEM(kPEM, tools.env);
    ASSERT_TRUE(path.ok()) << path.error().description();
    EXPECT_EQ(*path, temporaryFile());
    EXPECT_EQ(readFile(*path), kPEM.str());
    // Declares a zeroed variable of the system's stat type; it does not define a new type.
    struct stat info
    {
    };
    ASSERT_EQ(::stat(path->c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: writable by the owner,
    // readable by everyone.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    // No sibling from the atomic write is left behind.
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(tools.env.temporaryDirectory))
        ++files;
    EXPECT_EQ(files, 1u);

    tools.env.temporaryDirectory = (tools.state() / "gone").string();
    auto failed = CertificateInstaller::temporaryPEM(kPEM, tools.env);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().description().find("gone/quillgate-root-ca.pem"), std::string::npos);
}

// The answer follows the exit status of "security verify-cert", which the control file turns to
// success. With no place for the temporary PEM the answer is a plain false, as the function has no
// error to return.
TEST_F(CertificateInstallerTest, IsTrustedFollowsTheVerifyStatus)
{
    EXPECT_FALSE(CertificateInstaller::isTrusted(kPEM, tools.env));
    tools.write("security.trusted");
    EXPECT_TRUE(CertificateInstaller::isTrusted(kPEM, tools.env));
    EXPECT_EQ(tools.calls().back(),
              (ToolCall{"security", {"verify-cert", "-c", temporaryFile(), "-L", "-p", "ssl"}}));

    tools.env.temporaryDirectory = (tools.state() / "gone").string();
    EXPECT_FALSE(CertificateInstaller::isTrusted(kPEM, tools.env));
}

// Refusals about interaction, authorization or write permission lead to a second try with
// administrator rights. Another refusal, such as an item that already exists, goes to Keychain
// Access without that try.
TEST_F(CertificateInstallerTest, RefusalTextSelectsTheSystemKeychainOrKeychainAccess)
{
    const std::string userKeychain =
        tools.env.homeDirectory + "/Library/Keychains/login.keychain-db";
    const ToolCall userInstall{
        "security", {"add-trusted-cert", "-r", "trustRoot", "-k", userKeychain, temporaryFile()}};
    // Run with administrator rights; the path with its quote arrived as one argument.
    const ToolCall systemInstall{"security",
                                 {"add-trusted-cert",
                                  "-d",
                                  "-r",
                                  "trustRoot",
                                  "-k",
                                  "/Library/Keychains/System.keychain",
                                  temporaryFile()}};
    const ToolCall open{"open", {temporaryFile()}};

    struct Case
    {
        const char* refusal; // nullptr: the login keychain accepts
        std::vector<ToolCall> calls;
        const char* message;
    } cases[] = {
        {nullptr, {userInstall}, kTrusted},
        {"SecTrustSettingsSetTrustSettings: User interaction is not allowed.",
         {userInstall, {"osascript", {}}, systemInstall},
         kTrusted},
        {"SecTrustSettingsSetTrustSettings: The authorization was canceled by the user.",
         {userInstall, {"osascript", {}}, systemInstall},
         kTrusted},
        {"Error: write permissions denied",
         {userInstall, {"osascript", {}}, systemInstall},
         kTrusted},
        {"SecCertificateAddToKeychain: The specified item already exists in the keychain.",
         {userInstall, open},
         kKeychainAccess},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal ? c.refusal : "accepted");
        tools.clearCalls();
        // The refusal file lasts between cases, so it is either replaced or removed for each one.
        if (c.refusal)
            tools.write("security.refusal", c.refusal);
        else
            tools.remove("security.refusal");

        auto result = CertificateInstaller::installAndTrust(kPEM, tools.env);
        ASSERT_TRUE(result.ok()) << result.error().description();
        EXPECT_EQ(*result, c.message);
        auto calls = tools.calls();
        // The script text given to osascript is blanked, not compared. That it ran the right
        // command shows in the security call recorded after it.
        for (auto& call : calls) {
            if (call.tool == "osascript")
                call.arguments.clear();
        }
        EXPECT_EQ(calls, c.calls);
    }
}

// A single quote cannot stand inside single quotes in a shell, so it's becomes 'it'\''s': close,
// an escaped quote, open again. The doubled backslash is only the C++ spelling.
TEST_F(CertificateInstallerTest, SystemKeychainCommandQuotesThePath)
{
    tools.env.security = "/usr/bin/security";
    EXPECT_EQ(
        CertificateInstaller::systemKeychainCommand("/tmp/it's/quillgate-root-ca.pem", tools.env),
        "/usr/bin/security add-trusted-cert -d -r trustRoot -k /Library/Keychains/System.keychain "
        "'/tmp/it'\\''s/quillgate-root-ca.pem'");
}

// Cancelling the administrator dialog ends the attempt with an error; Keychain Access must not
// open as a further fallback.
TEST_F(CertificateInstallerTest, CancelledAdministratorDialog)
{
    tools.write("security.refusal", "User interaction is not allowed.");
    tools.write("osascript.cancel");
    auto result = CertificateInstaller::installAndTrust(kPEM, tools.env);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().description(), "Cancelled.");
    EXPECT_TRUE(tools.calls("open").empty());
}

// macOS sets this variable for sandboxed apps. With it present the security tool is not even
// tried, so opening the file is the only call.
TEST_F(CertificateInstallerTest, AppStoreBuildOnlyOpensKeychainAccess)
{
    tools.variables["APP_SANDBOX_CONTAINER_ID"] = "com.example.quillgate";
    auto result = CertificateInstaller::installAndTrust(kPEM, tools.env);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, kKeychainAccess);
    EXPECT_EQ(tools.calls(), (std::vector<ToolCall>{{"open", {temporaryFile()}}}));
}

TEST_F(CertificateInstallerTest, FailuresAreNotReportedAsOpened)
{
    // The file could not be opened.
    tools.write("security.refusal", "SecCertificateAddToKeychain: unknown error");
    // The refusal is not about permissions, so the installer goes on to open the file; when that
    // fails too, its error text must reach the caller.
    tools.write("open.fail");
    auto unopened = CertificateInstaller::installAndTrust(kPEM, tools.env);
    ASSERT_FALSE(unopened.ok());
    EXPECT_NE(unopened.error().description().find("No application knows how to open"),
              std::string::npos);

    // No security tool (a file without the execute bit counts as none): its start error
    // ("Permission denied") must not pass for a keychain refusal. The desktop's ways are tried
    // instead, and here there are none either.
    tools.env.security = (tools.state() / "security").string();
    test::writeFile(tools.env.security, "not a program");
    tools.clearCalls();
    auto missing = CertificateInstaller::installAndTrust(kPEM, tools.env);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().description(),
              "The certificate cannot be trusted here: neither certutil (libnss3-tools) nor "
              "pkexec was found.");
    // Not even the fake open may have run, since a success from it would hide that nothing could
    // install the certificate.
    EXPECT_TRUE(tools.calls().empty());

    tools.env.temporaryDirectory = (tools.state() / "gone").string();
    EXPECT_FALSE(CertificateInstaller::installAndTrust(kPEM, tools.env).ok());
}

// Only the last extension counts, in any case: "root.cer.pem" gets PEM, and so does "cer", which
// is a bare name without an extension.
TEST_F(CertificateInstallerTest, ExportWritesDERForCerInAnyCaseAndPEMOtherwise)
{
    struct Case
    {
        const char* name;
        const Bytes& content;
    } cases[] = {
        {"root.cer", kDER},
        {"root.CER", kDER},
        {"root.Cer", kDER},
        {"root.pem", kPEM},
        {"root.crt", kPEM},
        {"root", kPEM},
        {"cer", kPEM},
        {"root.cer.pem", kPEM},
    };
    for (const auto& c : cases) {
        auto path = (tools.state() / c.name).string();
        auto result = CertificateInstaller::exportCertificate(path, kPEM, kDER);
        ASSERT_TRUE(result.ok()) << c.name;
        EXPECT_EQ(*result, "Certificate saved to " + path + ".");
        EXPECT_EQ(readFile(path), c.content.str()) << c.name;
    }

    // A missing target folder is not created; the error names the path.
    auto failed = CertificateInstaller::exportCertificate(
        (tools.state() / "gone/root.pem").string(), kPEM, kDER);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().description().find("gone/root.pem"), std::string::npos);
}

} // namespace
} // namespace qg
