// Trust of the root on Linux desktops, over fake certutil, pkexec, update-ca-certificates and
// trust that record their arguments.

#include "Support/DesktopTrust.h"

#include "FakeTools.h"
#include "Support/CertificateInstaller.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace qg {
namespace {

namespace fs = std::filesystem;
using test::FakeTools;
using test::ToolCall;

const Bytes kPEM("-----BEGIN CERTIFICATE-----\nMIIBquillgate\n-----END CERTIFICATE-----\n");
const Bytes kOtherPEM("-----BEGIN CERTIFICATE-----\nMIIBsomeoneelse\n-----END CERTIFICATE-----\n");
constexpr const char* kCopyScript = "install -D -m 0644 -- \"$1\" \"$2\" && exec \"$3\"";

class DesktopTrustTest : public ::testing::Test
{
  public:
    DesktopTrustTest() { tools.useDesktopTools(); }

    std::string temporaryFile() const
    {
        return (fs::path(tools.env.temporaryDirectory) / "quillgate-root-ca.pem").string();
    }
    std::string userDatabase() const { return tools.env.homeDirectory + "/.pki/nssdb"; }
    fs::path firefox() const { return fs::path(tools.env.homeDirectory) / ".mozilla/firefox"; }
    std::string systemFile() const
    {
        return tools.env.systemCertificateFolder + "/quillgate-root-ca.crt";
    }
    void makeDatabase(const fs::path& folder) const { test::writeFile(folder / "cert9.db", ""); }
    std::string missing() const { return (tools.state() / "missing-tool").string(); }
    // The certutil additions, as the database each went to.
    std::vector<std::string> additions() const
    {
        std::vector<std::string> out;
        for (const auto& call : tools.calls("certutil")) {
            if (call.arguments.at(0) != "-A")
                continue;
            EXPECT_EQ(call.arguments,
                      (std::vector<std::string>{"-A",
                                                "-d",
                                                call.arguments.at(2),
                                                "-t",
                                                "C,,",
                                                "-n",
                                                "Quillgate Root CA",
                                                "-i",
                                                temporaryFile()}));
            out.push_back(call.arguments.at(2));
        }
        return out;
    }

    // Two good profiles (one relative, one absolute below the folder) among ones that lead out
    // of it or hold no database.
    std::vector<std::string> makeFirefoxProfiles() const
    {
        const fs::path ff = firefox();
        makeDatabase(ff / "abcd.default-release");
        makeDatabase(ff / "Profiles/work it's $HOME");
        makeDatabase(tools.state() / "outside");
        makeDatabase(ff / "../escaped");
        fs::create_directories(ff / "no-database");
        fs::create_symlink(tools.state() / "outside", ff / "link-out");
        test::writeFile(ff / "profiles.ini",
                        "[Install4F96D1932A9F858E]\nDefault=abcd.default-release\n\n"
                        "[Profile0]\nName=default-release\nIsRelative=1\n"
                        "Path=abcd.default-release\nDefault=1\n\n"
                        "[Profile1]\nName=work\nIsRelative=0\nPath=" +
                            (ff / "Profiles/work it's $HOME").string() +
                            "\n\n"
                            "[Profile2]\nIsRelative=1\nPath=../escaped\n\n"
                            "[Profile3]\nIsRelative=0\nPath=" +
                            (tools.state() / "outside").string() +
                            "\n\n"
                            "[Profile4]\nIsRelative=1\nPath=link-out\n\n"
                            "[Profile5]\nIsRelative=1\nPath=no-database\n\n"
                            "[Profile6]\nIsRelative=1\nPath=abcd.default-release\n\n"
                            "[General]\nStartWithLastProfile=1\nPath=/etc\n");
        return {fs::canonical(ff / "abcd.default-release").string(),
                fs::canonical(ff / "Profiles/work it's $HOME").string()};
    }

    FakeTools tools;
};

TEST_F(DesktopTrustTest, FirefoxProfilesStayInsideTheFirefoxFolder)
{
    EXPECT_TRUE(DesktopTrust::firefoxProfiles(tools.env).empty());
    const auto expected = makeFirefoxProfiles();
    EXPECT_EQ(DesktopTrust::firefoxProfiles(tools.env), expected);
}

TEST_F(DesktopTrustTest, InstallAndTrust)
{
    struct Case
    {
        const char* name;
        std::function<void(DesktopTrustTest&)> arrange;
        bool ok;
        std::string message;
        bool userDatabase; // the root went into ~/.pki/nssdb
        bool firefox;      // and into the two good profiles
        bool systemStore;  // and into the system store
    } cases[] = {
        {"every tool, no Firefox",
         [](DesktopTrustTest&) {},
         true,
         "Certificate trusted for Chromium and Chrome for this user, and for system tools.",
         true,
         false,
         true},
        {"every tool and Firefox profiles",
         [](DesktopTrustTest& t) { t.makeFirefoxProfiles(); },
         true,
         "Certificate trusted for Chromium, Chrome and Firefox for this user, and for system "
         "tools.",
         true,
         true,
         true},
        {"p11-kit's trust without update-ca-certificates",
         [](DesktopTrustTest& t) { t.tools.env.updateCACertificates = t.missing(); },
         true,
         "Certificate trusted for Chromium and Chrome for this user, and for system tools.",
         true,
         false,
         true},
        {"the password dialog dismissed",
         [](DesktopTrustTest& t) { t.tools.write("pkexec.dismiss"); },
         true,
         "Certificate trusted for Chromium and Chrome for this user. Not trusted for system "
         "tools: Cancelled.",
         true,
         false,
         false},
        {"no pkexec",
         [](DesktopTrustTest& t) { t.tools.env.pkexec = t.missing(); },
         true,
         "Certificate trusted for Chromium and Chrome for this user. Not trusted for system "
         "tools: pkexec was not found.",
         true,
         false,
         false},
        {"no system store tool",
         [](DesktopTrustTest& t) {
             t.tools.env.updateCACertificates = t.missing();
             t.tools.env.trust = t.missing();
         },
         true,
         "Certificate trusted for Chromium and Chrome for this user. Not trusted for system "
         "tools: neither update-ca-certificates nor trust was found.",
         true,
         false,
         false},
        {"no certutil",
         [](DesktopTrustTest& t) { t.tools.env.certutil = t.missing(); },
         true,
         "Certificate trusted for system tools. Install libnss3-tools (certutil) to trust it for "
         "Chromium, Chrome and Firefox as well.",
         false,
         false,
         true},
        {"no certutil, dialog dismissed",
         [](DesktopTrustTest& t) {
             t.tools.env.certutil = t.missing();
             t.tools.write("pkexec.dismiss");
         },
         false,
         "Cancelled.",
         false,
         false,
         false},
        {"no certutil, no store tool",
         [](DesktopTrustTest& t) {
             t.tools.env.certutil = t.missing();
             t.tools.env.updateCACertificates = t.missing();
             t.tools.env.trust = t.missing();
         },
         false,
         "Neither update-ca-certificates nor trust was found.",
         false,
         false,
         false},
        {"no certutil, no pkexec",
         [](DesktopTrustTest& t) {
             t.tools.env.certutil = t.missing();
             t.tools.env.pkexec = t.missing();
         },
         false,
         "The certificate cannot be trusted here: neither certutil (libnss3-tools) nor pkexec "
         "was found.",
         false,
         false,
         false},
        {"the database refuses",
         [](DesktopTrustTest& t) { t.tools.write("certutil.fail"); },
         false,
         "Could not add the certificate to the certificate database of Chromium and Chrome "
         "(USERDB): certutil: could not add certificate: SEC_ERROR_READ_ONLY",
         false,
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home, system folder and tools for each case.
        fs::remove_all(tools.env.homeDirectory);
        fs::create_directories(tools.env.homeDirectory);
        fs::remove_all(tools.env.systemCertificateFolder);
        fs::remove(tools.env.systemBundles.front());
        fs::remove_all(tools.state() / "anchors");
        for (const char* f : {"pkexec.dismiss", "certutil.fail"})
            tools.remove(f);
        tools.useDesktopTools();
        c.arrange(*this);
        const auto profiles = DesktopTrust::firefoxProfiles(tools.env);
        tools.clearCalls();

        auto result = CertificateInstaller::installAndTrust(kPEM, tools.env);
        std::string message = c.message;
        if (auto at = message.find("USERDB"); at != std::string::npos)
            message.replace(at, 6, userDatabase());
        ASSERT_EQ(result.ok(), c.ok) << (result ? *result : result.error().description());
        EXPECT_EQ(result ? *result : result.error().description(), message);

        std::vector<std::string> databases;
        if (c.userDatabase)
            databases.push_back("sql:" + userDatabase());
        if (c.firefox) {
            ASSERT_EQ(profiles.size(), 2u);
            for (const auto& profile : profiles)
                databases.push_back("sql:" + profile);
        }
        if (c.userDatabase || c.ok) {
            EXPECT_EQ(additions(), databases);
        }
        EXPECT_EQ(fs::exists(fs::path(userDatabase()) / "cert9.db"),
                  c.userDatabase || fs::exists(tools.state() / "certutil.fail"));
        EXPECT_EQ(fs::exists(systemFile()) || fs::exists(tools.state() / "anchors/anchor.pem"),
                  c.systemStore);
        EXPECT_EQ(DesktopTrust::isTrusted(kPEM, tools.env), c.userDatabase || c.systemStore);
    }
}

TEST_F(DesktopTrustTest, OneAdministratorDialogAndNoPathInAScript)
{
    // The temporary folder has quotes, a space, a dollar and a backslash in its name.
    auto result = CertificateInstaller::installAndTrust(kPEM, tools.env);
    ASSERT_TRUE(result.ok()) << result.error().description();
    const auto elevated = tools.calls("pkexec");
    ASSERT_EQ(elevated.size(), 1u);
    EXPECT_EQ(elevated[0].arguments,
              (std::vector<std::string>{tools.env.shell,
                                        "-c",
                                        kCopyScript,
                                        "sh",
                                        temporaryFile(),
                                        systemFile(),
                                        tools.env.updateCACertificates}));
    EXPECT_EQ(test::readFile(systemFile()), kPEM.str());
    EXPECT_EQ(tools.calls("update-ca-certificates").size(), 1u);

    tools.env.updateCACertificates = (tools.state() / "missing-tool").string();
    tools.clearCalls();
    ASSERT_TRUE(CertificateInstaller::installAndTrust(kPEM, tools.env).ok());
    EXPECT_EQ(tools.calls("pkexec"),
              (std::vector<ToolCall>{
                  {"pkexec", {tools.env.trust, "anchor", "--store", temporaryFile()}}}));
}

TEST_F(DesktopTrustTest, IsTrusted)
{
    struct Case
    {
        const char* name;
        const Bytes* inUserDatabase; // nullptr: no database
        const char* flags;
        const Bytes* inBundle;
        bool trusted;
    } cases[] = {
        {"nothing anywhere", nullptr, "", nullptr, false},
        {"our root, trusted for TLS servers", &kPEM, "C,,", nullptr, true},
        {"our root, trusted for TLS and mail", &kPEM, "CT,C,", nullptr, true},
        {"our root without TLS trust", &kPEM, ",C,", nullptr, false},
        {"another root under our name", &kOtherPEM, "C,,", nullptr, false},
        {"the system bundle holds it", nullptr, "", &kPEM, true},
        {"the bundle holds another", nullptr, "", &kOtherPEM, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(userDatabase());
        fs::remove(tools.env.systemBundles.front());
        if (c.inUserDatabase) {
            makeDatabase(userDatabase());
            test::writeFile(fs::path(userDatabase()) / "fake-Quillgate Root CA.pem",
                            c.inUserDatabase->str());
            test::writeFile(fs::path(userDatabase()) / "fake-Quillgate Root CA.trust", c.flags);
            // A look-alike nickname with full trust must not count.
            test::writeFile(fs::path(userDatabase()) / "fake-Quillgate Root CA 2.trust", "C,,");
        }
        if (c.inBundle)
            test::writeFile(tools.env.systemBundles.front(),
                            kOtherPEM.str() + c.inBundle->str() + kOtherPEM.str());
        EXPECT_EQ(DesktopTrust::isTrusted(kPEM, tools.env), c.trusted);
    }
}

// Store by store, as the footer reads it: each database and the bundle answer for themselves,
// and Firefox counts as trusting only when every profile with a database does.
TEST_F(DesktopTrustTest, TrustReportNamesEachStore)
{
    struct Case
    {
        const char* name;
        bool haveCertutil;
        bool userTrusts;
        int firefoxTrusting; // of the two good profiles; -1: no Firefox
        bool bundleHolds;
        TrustReport report;
    } cases[] = {
        {"nothing anywhere",
         true,
         false,
         -1,
         false,
         {{"Chromium and Chrome", false}, {"system tools", false}}},
        {"browsers only",
         true,
         true,
         -1,
         false,
         {{"Chromium and Chrome", true}, {"system tools", false}}},
        {"system tools only",
         true,
         false,
         -1,
         true,
         {{"Chromium and Chrome", false}, {"system tools", true}}},
        {"one Firefox profile of two",
         true,
         true,
         1,
         true,
         {{"Chromium and Chrome", true}, {"Firefox", false}, {"system tools", true}}},
        {"everywhere",
         true,
         true,
         2,
         true,
         {{"Chromium and Chrome", true}, {"Firefox", true}, {"system tools", true}}},
        // Without certutil the databases cannot be read: only the bundle is reported on.
        {"no certutil", false, true, 2, true, {{"system tools", true}}},
    };
    const auto profiles = makeFirefoxProfiles();
    const auto trustIn = [](const fs::path& folder, bool trusted) {
        fs::remove(folder / "fake-Quillgate Root CA.pem");
        fs::remove(folder / "fake-Quillgate Root CA.trust");
        if (!trusted)
            return;
        test::writeFile(folder / "fake-Quillgate Root CA.pem", kPEM.str());
        test::writeFile(folder / "fake-Quillgate Root CA.trust", "C,,");
    };
    const fs::path profilesIni = firefox() / "profiles.ini";
    const std::string ini = test::readFile(profilesIni);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tools.env.certutil = c.haveCertutil ? tools.fake("certutil") : missing();
        makeDatabase(userDatabase());
        trustIn(userDatabase(), c.userTrusts);
        if (c.firefoxTrusting < 0) {
            fs::remove(profilesIni);
        } else {
            test::writeFile(profilesIni, ini);
            for (std::size_t i = 0; i < profiles.size(); ++i)
                trustIn(profiles[i], static_cast<int>(i) < c.firefoxTrusting);
        }
        fs::remove(tools.env.systemBundles.front());
        if (c.bundleHolds)
            test::writeFile(tools.env.systemBundles.front(), kOtherPEM.str() + kPEM.str());
        EXPECT_EQ(DesktopTrust::trustReport(kPEM, tools.env), c.report);
        EXPECT_EQ(CertificateInstaller::trustReport(kPEM, tools.env), c.report);
    }
}

TEST_F(DesktopTrustTest, RemoveUndoesBoth)
{
    makeFirefoxProfiles();
    ASSERT_TRUE(CertificateInstaller::installAndTrust(kPEM, tools.env).ok());
    ASSERT_TRUE(DesktopTrust::isTrusted(kPEM, tools.env));
    tools.clearCalls();

    auto removed = CertificateInstaller::removeTrust(kPEM, tools.env);
    ASSERT_TRUE(removed.ok()) << removed.error().description();
    EXPECT_EQ(*removed,
              "Certificate removed for Chromium, Chrome and Firefox for this user, and from "
              "system tools.");
    EXPECT_FALSE(DesktopTrust::isTrusted(kPEM, tools.env));
    EXPECT_FALSE(fs::exists(systemFile()));
    for (const auto& profile : DesktopTrust::firefoxProfiles(tools.env))
        EXPECT_FALSE(fs::exists(fs::path(profile) / "fake-Quillgate Root CA.pem")) << profile;
    const auto elevated = tools.calls("pkexec");
    ASSERT_EQ(elevated.size(), 1u);
    EXPECT_EQ(elevated[0].arguments,
              (std::vector<std::string>{tools.env.shell,
                                        "-c",
                                        "rm -f -- \"$1\" && exec \"$2\" --fresh",
                                        "sh",
                                        systemFile(),
                                        tools.env.updateCACertificates}));

    // Nothing left: said so, and no password dialog.
    tools.clearCalls();
    auto again = CertificateInstaller::removeTrust(kPEM, tools.env);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, "The certificate was not trusted anywhere Quillgate can remove it from.");
    EXPECT_TRUE(tools.calls("pkexec").empty());

    // A dismissed dialog after the user's databases were cleaned says what is left.
    ASSERT_TRUE(CertificateInstaller::installAndTrust(kPEM, tools.env).ok());
    tools.write("pkexec.dismiss");
    auto partly = CertificateInstaller::removeTrust(kPEM, tools.env);
    ASSERT_TRUE(partly.ok());
    EXPECT_EQ(*partly,
              "Certificate removed for Chromium, Chrome and Firefox for this user. Still trusted "
              "by system tools: Cancelled.");
}

} // namespace
} // namespace qg
