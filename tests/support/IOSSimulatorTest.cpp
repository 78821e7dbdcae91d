#include "FakeTools.h"
#include "Support/SimulatorSupport.h"

#include <gtest/gtest.h>

namespace qg {
namespace {

using test::FakeTools;
using test::ToolCall;
using Device = SimulatorSupport::Device;
using Platform = SimulatorSupport::Platform;

const Bytes kPEM("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");

// Two booted devices and a shut-down one that the list shows anyway.
constexpr const char* kDevices = R"({
  "devices" : {
    "com.apple.CoreSimulator.SimRuntime.iOS-17-2" : [
      { "udid" : "AAAA-1", "name" : "A", "state" : "Booted", "isAvailable" : true },
      { "udid" : "CCCC-3", "name" : "C", "state" : "Shutdown" },
      { "udid" : "BBBB-2", "name" : "B", "state" : "Booted" }
    ],
    "com.apple.CoreSimulator.SimRuntime.watchOS-10-2" : [ ]
  }
})";

class IOSSimulatorTest : public ::testing::Test
{
  protected:
    std::string temporaryFile() const
    {
        return tools.env.temporaryDirectory + "/quillgate-root-ca.pem";
    }

    FakeTools tools;
};

TEST_F(IOSSimulatorTest, BootedSimulatorsOnly)
{
    tools.write("simctl-devices.json", kDevices);
    EXPECT_EQ(
        SimulatorSupport::bootedIOSSimulators(tools.env),
        (std::vector<Device>{{"AAAA-1", "A", Platform::ios}, {"BBBB-2", "B", Platform::ios}}));
    EXPECT_EQ(tools.calls(),
              (std::vector<ToolCall>{{"xcrun", {"simctl", "list", "devices", "booted", "-j"}}}));
    EXPECT_STREQ(SimulatorSupport::text(Platform::ios), "iOS Simulator");
    EXPECT_STREQ(SimulatorSupport::text(Platform::android), "Android emulator");
}

TEST_F(IOSSimulatorTest, UnreadableListsAreEmpty)
{
    const char* lists[] = {
        "",
        "xcrun: error: unable to find utility \"simctl\"",
        "[]",
        R"({"runtimes": {}})",
        R"({"devices": []})",
        R"({"devices": {"r": {}}})",
        // One malformed runtime spoils the whole list.
        R"({"devices": {"a": [{"udid": "1", "name": "A", "state": "Booted"}], "b": [7]}})",
    };
    for (const char* list : lists) {
        tools.write("simctl-devices.json", list);
        EXPECT_TRUE(SimulatorSupport::bootedIOSSimulators(tools.env).empty()) << list;
    }

    // Entries without text fields are skipped, the rest kept.
    tools.write("simctl-devices.json",
                R"({"devices": {"r": [{"udid": 1, "name": "X", "state": "Booted"},
                                     {"name": "Y", "state": "Booted"},
                                     {"udid": "3", "name": "Z", "state": "Booted"}]}})");
    EXPECT_EQ(SimulatorSupport::bootedIOSSimulators(tools.env),
              (std::vector<Device>{{"3", "Z", Platform::ios}}));

    tools.env.xcrun = (tools.state() / "no-xcrun").string();
    EXPECT_TRUE(SimulatorSupport::bootedIOSSimulators(tools.env).empty());
}

TEST_F(IOSSimulatorTest, TrustAddsTheRootToEveryBootedSimulator)
{
    tools.write("simctl-devices.json", kDevices);
    auto result = SimulatorSupport::trustCertificateInIOSSimulators(kPEM, tools.env);
    ASSERT_TRUE(result.ok()) << result.error().description();
    EXPECT_EQ(*result,
              "Certificate trusted in A, B. The Simulator uses the Mac's proxy, so enable "
              "the macOS proxy too.");
    auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(
        calls[1],
        (ToolCall{"xcrun", {"simctl", "keychain", "AAAA-1", "add-root-cert", temporaryFile()}}));
    EXPECT_EQ(
        calls[2],
        (ToolCall{"xcrun", {"simctl", "keychain", "BBBB-2", "add-root-cert", temporaryFile()}}));
}

TEST_F(IOSSimulatorTest, FirstRefusalStopsWithTheUntrimmedOutput)
{
    tools.write("simctl-devices.json", kDevices);
    tools.write("simctl-refuse-AAAA-1",
                "An error was encountered processing the command (code=1):\n"
                "Invalid certificate\n");
    auto result = SimulatorSupport::trustCertificateInIOSSimulators(kPEM, tools.env);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().description(),
              "simctl failed for A: An error was encountered processing "
              "the command (code=1):\nInvalid certificate\n");
    EXPECT_EQ(tools.calls("xcrun").size(), 2u); // the list and A; B is not tried
}

TEST_F(IOSSimulatorTest, NoBootedSimulatorOrNoFile)
{
    constexpr const char* none =
        "No iOS Simulator is booted. Start one from Xcode or Simulator.app and try again.";
    tools.write("simctl-devices.json",
                R"({"devices": {"r": [{"udid": "1", "name": "A", "state": "Shutdown"}]}})");
    auto result = SimulatorSupport::trustCertificateInIOSSimulators(kPEM, tools.env);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().description(), none);

    tools.env.xcrun = (tools.state() / "no-xcrun").string();
    result = SimulatorSupport::trustCertificateInIOSSimulators(kPEM, tools.env);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().description(), none);

    tools.env.xcrun = tools.fake("xcrun");
    tools.write("simctl-devices.json", kDevices);
    tools.env.temporaryDirectory = (tools.state() / "gone").string();
    result = SimulatorSupport::trustCertificateInIOSSimulators(kPEM, tools.env);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().description().find("gone/quillgate-root-ca.pem"), std::string::npos);
}

} // namespace
} // namespace qg
