#include "Support/SystemProxy.h"

#include "FakeTools.h"
#include "Support/Shell.h"

#include <gtest/gtest.h>

namespace qg {
namespace {

using test::FakeTools;
using test::ToolCall;
using Commands = std::vector<std::vector<std::string>>;

constexpr const char* kHeader = "An asterisk (*) denotes that a network service is disabled.\n";

class SystemProxyTest : public ::testing::Test
{
  protected:
    // The set and state commands the fake tool received, without the listing and reading calls.
    Commands changes() const
    {
        Commands out;
        for (const auto& call : tools.calls("networksetup")) {
            const std::string& verb = call.arguments.at(0);
            if (verb != "-listallnetworkservices" && verb != "-getwebproxy")
                out.push_back(call.arguments);
        }
        return out;
    }

    FakeTools tools;
};

TEST_F(SystemProxyTest, ServicesSkipTheHeaderAndDisabledOnes)
{
    struct Case
    {
        std::string listing;
        std::vector<std::string> services;
    } cases[] = {
        {std::string(kHeader) + "Wi-Fi\n*Bluetooth PAN\n\nUSB 10/100 LAN\n",
         {"Wi-Fi", "USB 10/100 LAN"}},
        {kHeader, {}},
        {"", {}},
        {"Wi-Fi\n", {}}, // a lone line is the header
    };
    for (const auto& c : cases) {
        tools.write("services", c.listing);
        EXPECT_EQ(SystemProxy::services(tools.env), c.services) << c.listing;
    }
}

TEST_F(SystemProxyTest, EnableSetsThreeCommandsPerEnabledServiceInOrder)
{
    tools.write("services", std::string(kHeader) + "Wi-Fi\nEthernet\n*Bluetooth PAN\n");
    ASSERT_TRUE(SystemProxy::enable(9090, tools.env).ok());

    const std::vector<std::string> bypass = {"*.local", "169.254/16", "localhost", "127.0.0.1"};
    Commands expected;
    for (const char* service : {"Wi-Fi", "Ethernet"}) {
        expected.push_back({"-setwebproxy", service, "127.0.0.1", "9090"});
        expected.push_back({"-setsecurewebproxy", service, "127.0.0.1", "9090"});
        std::vector<std::string> command = {"-setproxybypassdomains", service};
        command.insert(command.end(), bypass.begin(), bypass.end());
        expected.push_back(command);
    }
    EXPECT_EQ(changes(), expected);
    EXPECT_TRUE(tools.calls("osascript").empty());
}

TEST_F(SystemProxyTest, IsEnabledMatchesOnlyTheSamePort)
{
    tools.write("services", std::string(kHeader) + "Wi-Fi\nEthernet\n");
    EXPECT_FALSE(SystemProxy::isEnabled(9090, tools.env));

    // Only the second service points at the proxy: every service is looked at.
    ASSERT_TRUE(
        SystemProxy::apply({{"-setwebproxy", "Ethernet", "127.0.0.1", "8080"}}, tools.env).ok());
    struct Case
    {
        int port;
        bool enabled;
    } cases[] = {
        {8080, true},
        {9090, false},
        {80, false}, // "Port: 80" is the start of "Port: 8080"
        {808, false},
        {80800, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SystemProxy::isEnabled(c.port, tools.env), c.enabled) << c.port;

    ASSERT_TRUE(SystemProxy::disable(tools.env).ok());
    EXPECT_FALSE(SystemProxy::isEnabled(8080, tools.env));
}

TEST_F(SystemProxyTest, DisableSwitchesBothProxiesOffAndLeavesTheBypassList)
{
    tools.write("services", std::string(kHeader) + "Wi-Fi\n*Bluetooth PAN\nEthernet\n");
    ASSERT_TRUE(SystemProxy::disable(tools.env).ok());
    EXPECT_EQ(changes(),
              (Commands{
                  {"-setwebproxystate", "Wi-Fi", "off"},
                  {"-setsecurewebproxystate", "Wi-Fi", "off"},
                  {"-setwebproxystate", "Ethernet", "off"},
                  {"-setsecurewebproxystate", "Ethernet", "off"},
              }));
}

TEST_F(SystemProxyTest, RefusedChangeRunsWholeListOnceAsAdministrator)
{
    tools.write("services", std::string(kHeader) + "Wi-Fi\nBob's Ethernet\n");
    tools.write("refuse");
    ASSERT_TRUE(SystemProxy::enable(9090, tools.env).ok());

    // The first refusal stops the user run; the administrator line holds all six commands.
    const std::string tool = Shell::quotedIfNeeded(tools.env.networksetup);
    const std::string bypass = " '*.local' '169.254/16' 'localhost' '127.0.0.1'";
    const std::string line = tool + " '-setwebproxy' 'Wi-Fi' '127.0.0.1' '9090'; " + tool +
                             " '-setsecurewebproxy' 'Wi-Fi' '127.0.0.1' '9090'; " + tool +
                             " '-setproxybypassdomains' 'Wi-Fi'" + bypass + "; " + tool +
                             " '-setwebproxy' 'Bob'\\''s Ethernet' '127.0.0.1' '9090'; " + tool +
                             " '-setsecurewebproxy' 'Bob'\\''s Ethernet' '127.0.0.1' '9090'; " +
                             tool + " '-setproxybypassdomains' 'Bob'\\''s Ethernet'" + bypass;
    EXPECT_EQ(
        SystemProxy::administratorLine(
            {{"-setwebproxy", "Wi-Fi", "127.0.0.1", "9090"},
             {"-setsecurewebproxy", "Wi-Fi", "127.0.0.1", "9090"},
             {"-setproxybypassdomains", "Wi-Fi", "*.local", "169.254/16", "localhost", "127.0.0.1"},
             {"-setwebproxy", "Bob's Ethernet", "127.0.0.1", "9090"},
             {"-setsecurewebproxy", "Bob's Ethernet", "127.0.0.1", "9090"},
             {"-setproxybypassdomains",
              "Bob's Ethernet",
              "*.local",
              "169.254/16",
              "localhost",
              "127.0.0.1"}},
            tools.env),
        line);
    // In the script the backslash of each '\'' escape is doubled for AppleScript.
    std::string escaped;
    for (char c : line)
        escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    auto admin = tools.calls("osascript");
    ASSERT_EQ(admin.size(), 1u);
    EXPECT_EQ(admin[0].arguments.at(1),
              "do shell script \"" + escaped + "\" with administrator privileges");

    Commands runs = changes();
    ASSERT_EQ(runs.size(), 1u + 6u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{"-setwebproxy", "Wi-Fi", "127.0.0.1", "9090"}));
    // The quoted name arrived as one argument, and the change took.
    EXPECT_EQ(runs[4],
              (std::vector<std::string>{"-setwebproxy", "Bob's Ethernet", "127.0.0.1", "9090"}));
    EXPECT_TRUE(SystemProxy::isEnabled(9090, tools.env));
}

TEST_F(SystemProxyTest, CancelledAdministratorDialog)
{
    tools.write("services", std::string(kHeader) + "Wi-Fi\n");
    tools.write("refuse");
    tools.write("osascript.cancel");
    auto status = SystemProxy::enable(9090, tools.env);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().description(), "Cancelled.");
    EXPECT_FALSE(SystemProxy::isEnabled(9090, tools.env));
}

TEST_F(SystemProxyTest, NoEnabledServiceIsSuccessWithoutChanges)
{
    tools.write("services", std::string(kHeader) + "*Wi-Fi\n");
    EXPECT_TRUE(SystemProxy::enable(9090, tools.env).ok());
    EXPECT_TRUE(SystemProxy::disable(tools.env).ok());
    EXPECT_TRUE(changes().empty());
}

TEST_F(SystemProxyTest, MissingToolFailsInsteadOfReportingSuccess)
{
    tools.env.networksetup = (tools.state() / "no-networksetup").string();
    EXPECT_TRUE(SystemProxy::services(tools.env).empty());
    EXPECT_FALSE(SystemProxy::isEnabled(9090, tools.env));
    for (const auto& status :
         {SystemProxy::enable(9090, tools.env), SystemProxy::disable(tools.env)}) {
        // Without networksetup the desktop's tools are the way, and there are none here.
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().description(),
                  "The system proxy cannot be switched here: neither gsettings (GNOME) nor "
                  "kwriteconfig5 (KDE) was found.");
    }
}

} // namespace
} // namespace qg
