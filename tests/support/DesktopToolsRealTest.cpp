// The Linux setup routines against the real tools, where this machine has them: gsettings over
// its keyfile backend in a scratch configuration folder, and certutil on a scratch NSS
// database. Nothing outside the scratch folders is read or changed.

#include "QuillgateCore/tls/CertificateAuthority.h"
#include "Support/CertificateInstaller.h"
#include "Support/DesktopProxy.h"
#include "Support/DesktopTrust.h"
#include "Support/Shell.h"
#include "Support/SystemProxy.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace qg {
namespace {

namespace fs = std::filesystem;

const std::vector<std::pair<std::string, std::string>> kKeys = {
    {"org.gnome.system.proxy", "mode"},
    {"org.gnome.system.proxy.http", "host"},
    {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"},
    {"org.gnome.system.proxy.https", "port"},
    {"org.gnome.system.proxy", "ignore-hosts"},
};

class DesktopToolsRealTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "qg-real-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        scratch_ = pattern;
        const std::string missing = (scratch_ / "missing-tool").string();
        env = SetupEnvironment::current();
        env.networksetup = missing;
        env.security = missing;
        env.osascript = missing;
        // The system store is never touched from a test.
        env.pkexec = missing;
        env.systemBundles = {(scratch_ / "bundle.crt").string()};
        env.systemCertificateFolder = (scratch_ / "ca-certificates").string();
        env.homeDirectory = (scratch_ / "home").string();
        env.temporaryDirectory = (scratch_ / "tmp").string();
        env.dataDirectory = (scratch_ / "data").string();
        env.variable = [](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_CURRENT_DESKTOP")
                return std::string("GNOME");
            return std::nullopt;
        };
        fs::create_directories(env.homeDirectory);
        fs::create_directories(env.temporaryDirectory);
    }

    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(scratch_, ignored);
    }

    std::vector<std::string> gnome() const
    {
        std::vector<std::string> values;
        for (const auto& [schema, key] : kKeys)
            values.push_back(
                Shell::trimmed(Shell::run(env.gsettings, {"get", schema, key}).output));
        return values;
    }
    void set(const std::string& schema, const std::string& key, const std::string& value) const
    {
        ASSERT_EQ(Shell::run(env.gsettings, {"set", schema, key, value}).status, 0);
    }

    SetupEnvironment env;
    fs::path scratch_;
};

TEST_F(DesktopToolsRealTest, GsettingsSwitchedOnReadBackAndRestored)
{
    if (!isExecutableFile(env.gsettings) ||
        Shell::run(env.gsettings, {"list-keys", "org.gnome.system.proxy"}).status != 0)
        GTEST_SKIP() << "gsettings or the org.gnome.system.proxy schema is missing "
                        "(scripts/setup.sh installs libglib2.0-bin and gsettings-desktop-schemas)";
    // The keyfile backend keeps the settings in a file below XDG_CONFIG_HOME: the user's own
    // settings are never seen.
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CONFIG_HOME", (scratch_ / "config").c_str(), 1);

    set("org.gnome.system.proxy", "mode", "'auto'");
    set("org.gnome.system.proxy.http", "host", "'proxy.corp.example'");
    set("org.gnome.system.proxy.https", "port", "3129");
    set("org.gnome.system.proxy", "ignore-hosts", "['localhost', '*.corp.example']");
    const auto before = gnome();
    ASSERT_EQ(before[0], "'auto'");

    ASSERT_TRUE(SystemProxy::enable(18090, env).ok());
    EXPECT_EQ(gnome(),
              (std::vector<std::string>{"'manual'",
                                        "'127.0.0.1'",
                                        "18090",
                                        "'127.0.0.1'",
                                        "18090",
                                        "['localhost', '*.corp.example']"}));
    EXPECT_TRUE(SystemProxy::isEnabled(18090, env));
    EXPECT_FALSE(SystemProxy::isEnabled(18091, env));
    ASSERT_TRUE(SystemProxy::disable(env).ok());
    EXPECT_EQ(gnome(), before);
    EXPECT_FALSE(SystemProxy::isEnabled(18090, env));

    // A run that died with the proxy on: the next start puts the user's values back.
    ASSERT_TRUE(SystemProxy::enable(18090, env).ok());
    EXPECT_TRUE(SystemProxy::restoreAfterCrash(env).has_value());
    EXPECT_EQ(gnome(), before);
    EXPECT_FALSE(fs::exists(DesktopProxy::savedFilePath(env)));

    ::unsetenv("GSETTINGS_BACKEND");
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(DesktopToolsRealTest, CertutilTrustsTheRootForChromiumAndFirefox)
{
    if (!isExecutableFile(env.certutil))
        GTEST_SKIP() << "certutil is missing (libnss3-tools)";
    auto ca = CertificateAuthority::loadOrCreate(scratch_ / "ca", "Quillgate Root CA");
    ASSERT_TRUE(ca.ok()) << ca.error().description();
    const Bytes pem((*ca)->rootCertificatePEM());

    // A Firefox profile as Firefox makes it: its own NSS database.
    const fs::path profile = fs::path(env.homeDirectory) / ".mozilla/firefox/q1.default-release";
    fs::create_directories(profile);
    ASSERT_EQ(Shell::run(env.certutil, {"-N", "-d", "sql:" + profile.string(), "--empty-password"})
                  .status,
              0);
    std::ofstream(profile.parent_path() / "profiles.ini")
        << "[Profile0]\nName=default-release\nIsRelative=1\nPath=q1.default-release\n";

    EXPECT_FALSE(CertificateInstaller::isTrusted(pem, env));
    auto installed = CertificateInstaller::installAndTrust(pem, env);
    ASSERT_TRUE(installed.ok()) << installed.error().description();
    EXPECT_EQ(*installed,
              "Certificate trusted for Chromium, Chrome and Firefox for this user. Not trusted "
              "for system tools: pkexec was not found.");
    EXPECT_TRUE(CertificateInstaller::isTrusted(pem, env));

    // What certutil itself now lists, in both databases.
    for (const std::string& db : {env.homeDirectory + "/.pki/nssdb", profile.string()}) {
        auto listing = Shell::run(env.certutil, {"-L", "-d", "sql:" + db});
        EXPECT_NE(listing.output.find("Quillgate Root CA"), std::string::npos) << listing.output;
        EXPECT_NE(listing.output.find("C,,"), std::string::npos) << listing.output;
    }

    auto removed = CertificateInstaller::removeTrust(pem, env);
    ASSERT_TRUE(removed.ok()) << removed.error().description();
    EXPECT_EQ(*removed, "Certificate removed for Chromium, Chrome and Firefox for this user.");
    EXPECT_FALSE(CertificateInstaller::isTrusted(pem, env));
}

} // namespace
} // namespace qg
