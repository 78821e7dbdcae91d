/*
 * Checks how SimulatorSupport finds adb, lists ready Android devices, and sets or undoes a
 * device's proxy and root certificate, with fakes in place of the command-line tools. A test
 * shapes the fakes through small control files, calls a SimulatorSupport function with tools.env,
 * then compares the returned message and the recorded adb arguments. Control files and the call
 * log last from one call to the next, so loops over cases clear the log and rewrite what differs.
 * The last test swaps in the real openssl to confirm the name under which the certificate is
 * installed and later deleted.
 */
#include "FakeTools.h"
#include "Support/Shell.h"
#include "Support/SimulatorSupport.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace qg {
namespace {

using test::FakeTools;
using test::ToolCall;
using Device = SimulatorSupport::Device;
using Platform = SimulatorSupport::Platform;
using Arguments = std::vector<std::string>;

// The body is a four-character stub and not a parsable certificate, so tests using it depend on
// the fake openssl for a subject hash. The test with the real openssl makes its own PEM.
const Bytes kPEM("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
const Device kEmulator{"emulator-5554", "sdk_gphone64 (emulator-5554)", Platform::android};
const Device kPhone{"R58M12345", "Pixel 8 (R58M12345)", Platform::android};

std::string installedMessage(const Device& device, const std::string& proxy)
{
    return device.name + ": proxy set to " + proxy +
           " and the certificate is installed as a user CA. Restart the app you are testing "
           "(force-stop it, then open it again).";
}

std::string downloadsMessage(const Device& device, const std::string& proxy)
{
    return device.name + ": proxy set to " + proxy +
           ". The certificate is in Downloads. Install it: Settings search \u201CCA "
           "certificate\u201D "
           "\u2192 Install a certificate \u2192 CA certificate \u2192 Install anyway \u2192 "
           "Downloads "
           "\u2192 quillgate-root-ca.crt. Then restart the app you are testing.";
}

// The exact script expected in one adb shell argument. Because of set -e, QUILLGATE_OK is printed
// only if the steps before it worked; restorecon alone may fail, through its "|| true". The file
// name goes in unquoted, so it has to be a plain name such as 9a5ba575.0.
std::string installScript(const std::string& file)
{
    const std::string dir = "/data/misc/user/0/cacerts-added";
    return "set -e\nmkdir -p " + dir + "\ncp /sdcard/Download/quillgate-root-ca.crt " + dir + "/" +
           file + "\nchown -R system:system " + dir + "\nchmod 755 " + dir + "\nchmod 644 " + dir +
           "/" + file + "\nrestorecon -R " + dir + " >/dev/null 2>&1 || true\necho QUILLGATE_OK";
}

// GoogleTest builds a new fixture, and with it a new FakeTools, for each test, which is why tests
// change tools.env and tools.variables without putting them back.
class AndroidDevicesTest : public ::testing::Test
{
  protected:
    // Gives each test a findable adb under ANDROID_HOME and a valid eight-digit subject hash, so
    // the default certificate file name on the device is 9a5ba575.0. Tests of other situations
    // override these.
    AndroidDevicesTest()
    {
        tools.variables["ANDROID_HOME"] = (tools.state() / "sdk").string();
        tools.installAdb(tools.state() / "sdk");
        tools.write("openssl.out", "9a5ba575\n");
    }

    // Where the certificate is expected before openssl reads it and adb pushes it. Built anew on
    // each call, so it follows a test that changes the temporary directory.
    std::string temporaryFile() const
    {
        return tools.env.temporaryDirectory + "/quillgate-root-ca.pem";
    }

    // The adb arguments after "-s SERIAL", in call order.
    std::vector<Arguments> deviceCalls(const std::string& serial) const
    {
        std::vector<Arguments> out;
        for (const auto& call : tools.calls("adb")) {
            // Requiring more than two arguments keeps both index reads in range and leaves at
            // least one argument to report. Calls without a serial, such as "adb devices", are
            // skipped.
            if (call.arguments.size() > 2 && call.arguments[0] == "-s" &&
                call.arguments[1] == serial)
                out.emplace_back(call.arguments.begin() + 2, call.arguments.end());
        }
        return out;
    }

    // Matches only a call whose whole argument list is equal, not one that merely starts the same
    // way. Its position among the calls is not checked.
    bool called(const std::string& serial, const Arguments& arguments) const
    {
        auto calls = deviceCalls(serial);
        return std::find(calls.begin(), calls.end(), arguments) != calls.end();
    }

    FakeTools tools;
};

// Puts an adb in all six places, then disables the current winner after each lookup, so every pass
// has to fall through to the next place. ANDROID_HOME is pointed away from the constructor's adb,
// which therefore cannot win.
TEST_F(AndroidDevicesTest, AdbCandidatesInOrder)
{
    const auto root = tools.state() / "candidates";
    tools.variables["ANDROID_HOME"] = (root / "home-sdk").string();
    tools.variables["ANDROID_SDK_ROOT"] = (root / "sdk-root").string();
    tools.env.adbFallbacks = {(root / "brew/platform-tools/adb").string(),
                              (root / "bin/adb").string()};
    // This list is set-up as well as expectation: installAdb creates the program and gives back
    // its path, and the elements are evaluated from first to last.
    const std::vector<std::string> order = {
        tools.installAdb(root / "home-sdk"),
        tools.installAdb(root / "sdk-root"),
        tools.installAdb(tools.env.homeDirectory + "/Library/Android/sdk"),
        tools.installAdb(tools.env.homeDirectory + "/Android/Sdk"),
        tools.installAdb(root / "brew"),
        tools.env.adbFallbacks[1],
    };
    // The last fallback does not lie in a platform-tools folder, so it is made by hand and given
    // its execute bit separately.
    test::writeFile(order.back(), "#!/bin/sh\n");
    std::filesystem::permissions(
        order.back(), std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);

    for (const auto& expected : order) {
        EXPECT_EQ(SimulatorSupport::adbPath(tools.env), expected);
        // A file that cannot be run is passed over like a missing one.
        std::filesystem::permissions(
            expected, std::filesystem::perms::all, std::filesystem::perm_options::remove);
    }
    EXPECT_EQ(SimulatorSupport::adbPath(tools.env), std::nullopt);
}

// Of the listed lines only those with exactly a serial and the state "device" count. The daemon
// notice, the heading, the blank line and the line with a third field are dropped along with the
// unauthorized and offline devices.
TEST_F(AndroidDevicesTest, ReadyDevicesWithTheirModels)
{
    tools.write("adb-devices",
                "* daemon not running; starting now at tcp:5037\n"
                "List of devices attached\n"
                "emulator-5554\tdevice\n"
                "R58M-UNAUTH\tunauthorized\n"
                "ZX1-OFF\toffline\n"
                "\n"
                "ABC123\tdevice\n"
                "odd\tdevice\textra\n");
    // The trailing space, carriage return and newline must be trimmed before the name is built.
    // ABC123 gets no model answer, so its serial alone serves as its name.
    tools.write("adb-model-emulator-5554", "sdk_gphone64 \r\n");
    EXPECT_EQ(
        SimulatorSupport::androidDevices(tools.env),
        (std::vector<Device>{{"emulator-5554", "sdk_gphone64 (emulator-5554)", Platform::android},
                             {"ABC123", "ABC123", Platform::android}}));
    EXPECT_EQ(tools.calls("adb").front().arguments, (Arguments{"devices"}));
    EXPECT_TRUE(deviceCalls("R58M-UNAUTH").empty());
    EXPECT_TRUE(deviceCalls("ZX1-OFF").empty());
    EXPECT_EQ(deviceCalls("ABC123"),
              (std::vector<Arguments>{{"shell", "getprop", "ro.product.model"}}));
}

// Without ANDROID_HOME the constructor's adb is out of reach. Listing then gives an empty list and
// no error, while configuring and resetting fail, and only the configure message says how to get
// adb.
TEST_F(AndroidDevicesTest, WithoutAdb)
{
    tools.variables.clear();
    EXPECT_TRUE(SimulatorSupport::androidDevices(tools.env).empty());
    auto configured = SimulatorSupport::configureAndroid(kPhone, kPEM, 9090, tools.env);
    ASSERT_FALSE(configured.ok());
    EXPECT_EQ(configured.error().description(),
              "adb was not found. Install Android platform-tools or set ANDROID_HOME.");
    auto reset = SimulatorSupport::resetAndroid(kPhone, kPEM, tools.env);
    ASSERT_FALSE(reset.ok());
    EXPECT_EQ(reset.error().description(), "adb was not found.");
}

TEST_F(AndroidDevicesTest, ProxyHostByDeviceKind)
{
    struct Case
    {
        Device device;
        std::optional<std::string> address;
        std::string proxy;
    } cases[] = {
        {kEmulator, "192.168.1.20", "10.0.2.2:9090"}, // an emulator reaches the Mac there
        {kPhone, "192.168.1.20", "192.168.1.20:9090"},
        {kPhone, std::nullopt, "10.0.2.2:9090"},
    };
    for (const auto& c : cases) {
        tools.clearCalls();
        tools.address = c.address;
        auto result = SimulatorSupport::configureAndroid(c.device, kPEM, 9090, tools.env);
        ASSERT_TRUE(result.ok()) << result.error().description();
        EXPECT_EQ(*result, downloadsMessage(c.device, c.proxy));
        // Setting the proxy must be the first thing done on the device.
        EXPECT_EQ(deviceCalls(c.device.id).front(),
                  (Arguments{"shell", "settings", "put", "global", "http_proxy", c.proxy}));
    }
}

// Pins the full sequence. The push comes before the request for root, so the file is in Downloads
// whether or not root is granted. Asking for root can restart the adb daemon on the device, hence
// wait-for-device before the script is sent.
TEST_F(AndroidDevicesTest, RootedDeviceGetsTheUserCA)
{
    tools.write("adb-root", "ok");
    auto result = SimulatorSupport::configureAndroid(kEmulator, kPEM, 8888, tools.env);
    ASSERT_TRUE(result.ok()) << result.error().description();
    EXPECT_EQ(*result, installedMessage(kEmulator, "10.0.2.2:8888"));

    // The install script copies from this same path, so the push target and the script have to
    // stay in step.
    const std::string onDevice = "/sdcard/Download/quillgate-root-ca.crt";
    EXPECT_EQ(deviceCalls(kEmulator.id),
              (std::vector<Arguments>{
                  {"shell", "settings", "put", "global", "http_proxy", "10.0.2.2:8888"},
                  {"shell", "mkdir", "-p", "/sdcard/Download"},
                  {"push", temporaryFile(), onDevice},
                  {"shell",
                   "am",
                   "broadcast",
                   "-a",
                   "android.intent.action.MEDIA_SCANNER_SCAN_FILE",
                   "-d",
                   "file://" + onDevice},
                  {"root"},
                  {"wait-for-device"},
                  {"shell", installScript("9a5ba575.0")},
              }));
    // Android names its CA files by the old form of the subject hash, so plain -subject_hash would
    // give a name the system does not look up.
    EXPECT_EQ(tools.calls("openssl"),
              (std::vector<ToolCall>{
                  {"openssl", {"x509", "-subject_hash_old", "-noout", "-in", temporaryFile()}}}));
}

// Each case ends in the Downloads message with the security settings opened as the last call. The
// "quiet" case shows that a zero status from "adb root" is not enough to go on: the script must
// not be sent.
TEST_F(AndroidDevicesTest, WithoutRootTheUserIsSentToDownloads)
{
    const Arguments settings = {"shell", "am", "start", "-a", "android.settings.SECURITY_SETTINGS"};
    struct Case
    {
        const char* root; // the fake's answer to "adb root"
        bool scriptFails = false;
        bool scriptRun = false;
    } cases[] = {
        {"refuse"},         // refused with a failing status
        {"quiet"},          // "cannot run as root" with status 0
        {"ok", true, true}, // root, but the script does not confirm
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        tools.clearCalls();
        tools.write("adb-root", c.root);
        // Written for the last case only and not removed afterwards, so a case added after it
        // would inherit the failing script.
        if (c.scriptFails)
            tools.write("adb-script-fails");
        auto result = SimulatorSupport::configureAndroid(kPhone, kPEM, 9090, tools.env);
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(*result, downloadsMessage(kPhone, "10.0.2.2:9090"));
        EXPECT_EQ(deviceCalls(kPhone.id).back(), settings);
        EXPECT_EQ(called(kPhone.id, {"shell", installScript("9a5ba575.0")}), c.scriptRun);
    }
}

// A failure to set the proxy ends the work after a single device call, so nothing is pushed. A
// certificate that cannot be written, here for want of its folder, is an error that names the
// path.
TEST_F(AndroidDevicesTest, ConfigureFailures)
{
    tools.write("adb-offline");
    auto offline = SimulatorSupport::configureAndroid(kPhone, kPEM, 9090, tools.env);
    ASSERT_FALSE(offline.ok());
    EXPECT_EQ(offline.error().description(), "Could not set the proxy: error: device offline\n");
    EXPECT_EQ(deviceCalls(kPhone.id).size(), 1u);

    tools.remove("adb-offline");
    tools.env.temporaryDirectory = (tools.state() / "gone").string();
    auto unwritable = SimulatorSupport::configureAndroid(kPhone, kPEM, 9090, tools.env);
    ASSERT_FALSE(unwritable.ok());
    EXPECT_NE(unwritable.error().description().find("gone/quillgate-root-ca.pem"),
              std::string::npos);
}

// The hash becomes part of a shell script, so after trimming it must be exactly eight hex digits
// in either case. Seven digits, a "g", trailing text or a second line reject the whole output, and
// the fixed name quillgate.0 is used.
TEST_F(AndroidDevicesTest, OnlyAnEightDigitHashReachesTheDevice)
{
    tools.write("adb-root", "ok");
    struct Case
    {
        const char* output;
        const char* file;
    } cases[] = {
        {"  0fA3b2c1\n", "0fA3b2c1.0"},
        {"", "quillgate.0"},
        {"unable to load certificate\n", "quillgate.0"},
        {"1a2b3c4d; reboot", "quillgate.0"},
        {"1a2b3c4d\n5e6f7a8b\n", "quillgate.0"},
        {"1a2b3c4", "quillgate.0"},
        {"1a2b3c4g", "quillgate.0"},
    };
    for (const auto& c : cases) {
        tools.clearCalls();
        tools.write("openssl.out", c.output);
        // An unusable hash is not an error; configuring goes on with the fallback name.
        ASSERT_TRUE(SimulatorSupport::configureAndroid(kPhone, kPEM, 9090, tools.env).ok());
        EXPECT_TRUE(called(kPhone.id, {"shell", installScript(c.file)})) << c.output;
    }
}

// The folder under the test's state directory plays the device's certificate directory, so the
// deletion can be checked on real files. The names include a different hash and the same hash with
// another suffix, which a loose pattern would also remove.
TEST_F(AndroidDevicesTest, ResetDeletesOnlyTheInstalledFile)
{
    const auto folder = tools.state() / "device/cacerts-added";
    const std::string dir = "/data/misc/user/0/cacerts-added";
    const char* files[] = {"9a5ba575.0", "5ed36f99.0", "9a5ba575.1", "quillgate.0"};
    struct Case
    {
        std::string output; // what openssl prints as the subject hash
        std::string removed;
    } cases[] = {
        {"9a5ba575\n", "9a5ba575.0"},
        {"", "quillgate.0"}, // the name configure falls back to
        // Text that would name further files, or run a command, in the device shell line.
        {"5ed36f99.0 " + dir + "/9a5ba575", "quillgate.0"},
        {"x; rm -f " + dir + "/*", "quillgate.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        tools.clearCalls();
        tools.write("openssl.out", c.output);
        // All four files are written again for each case, since the case before has deleted one of
        // them.
        for (const char* file : files)
            test::writeFile(folder / file, "a user CA");

        auto result = SimulatorSupport::resetAndroid(kPhone, kPEM, tools.env);
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(*result, kPhone.name + ": proxy removed. Certificate removed.");
        // Comparing with a std::string compares the characters, so exactly the one expected file
        // must be gone and the other three must remain.
        for (const char* file : files)
            EXPECT_EQ(std::filesystem::exists(folder / file), file != c.removed) << file;
        // The value ":0" is what switches Android's global proxy off, and it is sent before any
        // work on the certificate.
        EXPECT_EQ(deviceCalls(kPhone.id).front(),
                  (Arguments{"shell", "settings", "put", "global", "http_proxy", ":0"}));
    }
}

// When the deletion is not confirmed, reset still succeeds because the proxy is gone, but its
// message asks the user to remove the certificate by hand.
TEST_F(AndroidDevicesTest, ResetWithoutTheMarkerGivesTheManualHint)
{
    const std::string hint = kPhone.name +
                             ": proxy removed. Remove the certificate in Settings \u203A "
                             "Trusted credentials \u203A User if you installed it there.";
    tools.write("adb-shell-denied");
    auto denied = SimulatorSupport::resetAndroid(kPhone, kPEM, tools.env);
    ASSERT_TRUE(denied.ok());
    EXPECT_EQ(*denied, hint);

    // Without the temporary certificate no file name is known and nothing is deleted.
    tools.remove("adb-shell-denied");
    tools.clearCalls();
    tools.env.temporaryDirectory = (tools.state() / "gone").string();
    auto unnamed = SimulatorSupport::resetAndroid(kPhone, kPEM, tools.env);
    ASSERT_TRUE(unnamed.ok());
    EXPECT_EQ(*unnamed, hint);
    // The one call is the proxy reset; no delete command may follow it.
    EXPECT_EQ(deviceCalls(kPhone.id).size(), 1u);

    // The temporary folder is still missing here, yet the error is adb's, which shows that the
    // proxy is reset first. Unlike configure, reset adds no words of its own before adb's text.
    tools.write("adb-offline");
    auto offline = SimulatorSupport::resetAndroid(kPhone, kPEM, tools.env);
    ASSERT_FALSE(offline.ok());
    EXPECT_EQ(offline.error().description(), "error: device offline\n");
}

// The installed file name comes from the real openssl and matches the library's own hash of
// the subject.
TEST_F(AndroidDevicesTest, SubjectHashFromTheRealOpenssl)
{
    // A missing openssl fails this test and does not skip it.
    const std::string openssl = "/usr/bin/openssl";
    ASSERT_TRUE(isExecutableFile(openssl)) << "the openssl package is part of the set-up";
    const auto key = (tools.state() / "key.pem").string();
    const auto cert = (tools.state() / "cert.pem").string();
    // Makes a short-lived self-signed certificate; -nodes leaves the key without a passphrase, so
    // nothing waits for input.
    auto made = Shell::run(openssl,
                           {"req",
                            "-x509",
                            "-newkey",
                            "ec",
                            "-pkeyopt",
                            "ec_paramgen_curve:prime256v1",
                            "-nodes",
                            "-keyout",
                            key,
                            "-out",
                            cert,
                            "-subj",
                            "/O=Quillgate/CN=Quillgate Root CA",
                            "-days",
                            "2"});
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string pem = test::readFile(cert);

    // The memory BIO reads straight from pem without copying it, so pem has to outlive it. The
    // deleters also free both objects when an assertion leaves the test early.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> x509(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    ASSERT_TRUE(x509);
    char expected[16];
    // The padding keeps leading zeros: a hash of 0x1a2b3c becomes 001a2b3c.0. Eight digits, the
    // suffix and the terminator take 11 of the 16 bytes.
    std::snprintf(expected, sizeof expected, "%08lx.0", X509_subject_name_hash_old(x509.get()));

    // Only openssl is real from here on; adb remains the fake.
    tools.env.openssl = openssl;
    tools.write("adb-root", "ok");
    ASSERT_TRUE(SimulatorSupport::configureAndroid(kEmulator, Bytes(pem), 9090, tools.env).ok());
    EXPECT_TRUE(called(kEmulator.id, {"shell", installScript(expected)})) << expected;

    // Gives reset a file to delete under the independently computed name, so it passes only if
    // reset derives that name from the PEM again.
    test::writeFile(tools.state() / "device/cacerts-added" / expected, pem);
    ASSERT_TRUE(SimulatorSupport::resetAndroid(kEmulator, Bytes(pem), tools.env).ok());
    EXPECT_FALSE(std::filesystem::exists(tools.state() / "device/cacerts-added" / expected));
}

} // namespace
} // namespace qg
