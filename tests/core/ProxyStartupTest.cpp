// The start-up the application and the headless command share: a prepared server serves the root
// it was given, and each failing step reports the user's text with its cause's kind.

#include "QuillgateCore/proxy/ProxyStartup.h"

#include "ProxyServerHarness.h"
#include "QuillgateCore/model/ProxyState.h"
#include "RawClient.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>
#include <string>
#include <sys/resource.h>

namespace {

namespace fs = std::filesystem;
using qg::ErrorKind;
using qg::ProxyStartup;

constexpr std::string_view kRootPrefix = "Could not create the root certificate: ";

std::shared_ptr<qg::ProxyState> stateOnPort(std::int64_t port)
{
    qg::ProxyConfiguration configuration;
    configuration.port = port;
    return std::make_shared<qg::ProxyState>(configuration, std::vector<qg::MockRule>{});
}

class ProxyStartupTest : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
    }

    ProxyStartup::Options loopback(fs::path dataDirectory) const
    {
        return ProxyStartup::Options{std::move(dataDirectory), "127.0.0.1", {}};
    }

    // A started server on a free loopback port, over a root in the scratch folder.
    std::shared_ptr<qg::ProxyServer> startedServer()
    {
        auto prepared = ProxyStartup::prepare(stateOnPort(0), loopback(directory_));
        if (!prepared) {
            ADD_FAILURE() << prepared.error().description();
            return nullptr;
        }
        if (auto started = ProxyStartup::start(**prepared); !started)
            ADD_FAILURE() << started.error().description();
        return std::move(prepared).value();
    }

    fs::path directory_ = qg::test::makeTemporaryDirectory();
};

// The root made in the data folder is the one the running server hands out on its own page, so
// the authority, the state and the listener were wired to one another.
TEST_F(ProxyStartupTest, PreparedServerServesTheRootOfItsDataFolder)
{
    auto prepared = ProxyStartup::prepare(stateOnPort(0), loopback(directory_));
    ASSERT_TRUE(prepared) << prepared.error().description();
    const std::shared_ptr<qg::ProxyServer> server = std::move(prepared).value();
    EXPECT_FALSE(server->isRunning());
    ASSERT_TRUE(server->certificateAuthority());

    ASSERT_TRUE(ProxyStartup::start(*server));
    const auto port = server->boundPort();
    ASSERT_TRUE(port && *port != 0);
    qg::test::RawClient client(*port);
    ASSERT_TRUE(client.send("GET /quillgate-root-ca.pem HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    std::ifstream file(directory_ / "root-ca.cert.pem");
    const std::string stored{std::istreambuf_iterator<char>(file), {}};
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(response->body, stored);
    EXPECT_EQ(response->body, server->certificateAuthority()->rootCertificatePEM());
}

struct RootFailureCase
{
    const char* name;
    // Spoils the data folder; returns the folder to start from.
    std::function<fs::path(const fs::path& scratch)> spoil;
    std::optional<ErrorKind> kind; // when the cause's kind is known here
};

void PrintTo(const RootFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProxyStartupRootFailure : public ProxyStartupTest,
                                public ::testing::WithParamInterface<RootFailureCase>
{
};

// The failure is the authority's own error behind the user's prefix, kind included.
TEST_P(ProxyStartupRootFailure, ReportsTheAuthoritysErrorWithItsKind)
{
    const fs::path folder = GetParam().spoil(directory_);
    auto direct = qg::CertificateAuthority::loadOrCreate(folder, ProxyStartup::kRootCommonName);
    ASSERT_FALSE(direct);

    auto prepared = ProxyStartup::prepare(stateOnPort(0), loopback(folder));
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().description(),
              std::string(kRootPrefix) + direct.error().description());
    EXPECT_GT(prepared.error().description().size(), kRootPrefix.size());
    EXPECT_EQ(prepared.error().kind, direct.error().kind);
    if (GetParam().kind) {
        EXPECT_EQ(prepared.error().kind, *GetParam().kind);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         ProxyStartupRootFailure,
                         ::testing::Values(
                             // The data "folder" is a plain file: the folder cannot be made.
                             RootFailureCase{"FolderIsAFile",
                                             [](const fs::path& scratch) {
                                                 std::ofstream(scratch / "not-a-folder") << "x";
                                                 return scratch / "not-a-folder";
                                             },
                                             std::nullopt},
                             // A folder where the key file goes: the new root cannot be written.
                             RootFailureCase{"KeyFileIsAFolder",
                                             [](const fs::path& scratch) {
                                                 fs::create_directories(
                                                     scratch / "root-ca.key.pem" / "in-the-way");
                                                 return scratch;
                                             },
                                             ErrorKind::file}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ListenFailureCase
{
    const char* name;
    // The port to start on, given the port of a server already listening.
    std::int64_t (*port)(std::uint16_t busy);
    // The reason after "Could not listen on port {port}: ".
    const char* reason;
    std::optional<ErrorKind> kind;
};

void PrintTo(const ListenFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProxyStartupListenFailure : public ProxyStartupTest,
                                  public ::testing::WithParamInterface<ListenFailureCase>
{
};

// The server's reason inside the user's sentence, with the port it tried; the server stays
// stopped and can start again once the port is free.
TEST_P(ProxyStartupListenFailure, NamesThePortAndKeepsTheKind)
{
    const auto running = startedServer();
    ASSERT_TRUE(running && running->boundPort());
    const std::int64_t port = GetParam().port(*running->boundPort());

    auto state = stateOnPort(port);
    auto prepared = ProxyStartup::prepare(state, loopback(directory_));
    ASSERT_TRUE(prepared) << prepared.error().description();
    auto& server = **prepared;
    const qg::Status started = ProxyStartup::start(server);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().description(),
              "Could not listen on port " + std::to_string(port) + ": " + GetParam().reason +
                  ". Pick another port in Setup.");
    if (GetParam().kind) {
        EXPECT_EQ(started.error().kind, *GetParam().kind);
    }
    EXPECT_FALSE(server.isRunning());
    // The check the window makes before moving a running proxy says what this start said; a
    // number no socket can have is left to the start to refuse.
    const qg::Status checked = ProxyStartup::checkPort("127.0.0.1", port);
    if (GetParam().kind == ErrorKind::configuration) {
        EXPECT_TRUE(checked);
    } else {
        ASSERT_FALSE(checked);
        EXPECT_EQ(ProxyStartup::listenFailure(port, checked.error()).description(),
                  started.error().description());
    }

    qg::ProxyConfiguration free = state->configuration();
    free.port = 0;
    state->setConfiguration(free);
    EXPECT_TRUE(ProxyStartup::start(server));
    // Once the listener is gone, its port passes the check.
    running->stop();
    EXPECT_TRUE(ProxyStartup::checkPort("127.0.0.1", port));
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         ProxyStartupListenFailure,
                         ::testing::Values(
                             // Another listener holds the port.
                             ListenFailureCase{
                                 "PortInUse",
                                 [](std::uint16_t busy) { return std::int64_t{busy}; },
                                 "Address already in use",
                                 std::nullopt},
                             // A port no socket can have (a hand-edited state file).
                             ListenFailureCase{"PortOutOfRange",
                                               [](std::uint16_t) { return std::int64_t{70000}; },
                                               "Port 70000 is not a valid TCP port",
                                               ErrorKind::configuration}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two start-ups under a low open-files limit; exits 0 when exactly one warning was given.
[[noreturn]] void prepareTwiceUnderALowLimit()
{
    const rlimit low{1024, 1024};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0)
        std::_Exit(2);
    int warnings = 0;
    ProxyStartup::Options options;
    options.dataDirectory = "/dev/null"; // not a folder: the root step fails at once
    options.warn = [&](const std::string& warning) {
        ++warnings;
        std::cerr << warning << std::endl;
    };
    for (int i = 0; i < 2; ++i) {
        if (ProxyStartup::prepare(stateOnPort(0), options))
            std::_Exit(3);
    }
    std::_Exit(warnings == 1 ? 0 : 1);
}

// Under a low open-files limit the first prepare of the process passes the warning on, later
// ones stay quiet; it comes before the root is looked at, so even a failing start-up shows it.
// Run in a fresh process: the limit is process-wide and only the first prepare raises it.
TEST(ProxyStartupDescriptorLimit, WarnsOncePerProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(prepareTwiceUnderALowLimit(),
                ::testing::ExitedWithCode(0),
                "Quillgate can keep only 1024 connections and files open at once");
}

} // namespace
