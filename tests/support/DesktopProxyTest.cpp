// The system proxy on Linux desktops, over fake gsettings and kwriteconfig5/kreadconfig5 that
// keep their values in files and record every call.

#include "Support/DesktopProxy.h"

#include "FakeTools.h"
#include "Support/Shell.h"
#include "Support/SystemProxy.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace qg {
namespace {

using test::FakeTools;
using test::ToolCall;
using Backend = DesktopProxy::Backend;
using Settings = DesktopProxy::Settings;

const std::vector<std::string> kGnomeKeys = {
    "org.gnome.system.proxy mode",
    "org.gnome.system.proxy.http host",
    "org.gnome.system.proxy.http port",
    "org.gnome.system.proxy.https host",
    "org.gnome.system.proxy.https port",
    "org.gnome.system.proxy ignore-hosts",
};
const std::vector<std::string> kKdeKeys = {"ProxyType", "httpProxy", "httpsProxy"};

class DesktopProxyTest : public ::testing::Test
{
  public:
    DesktopProxyTest() { tools.useDesktopTools(); }

    void setGnome(const std::string& name, const std::string& value)
    {
        tools.write("gsettings/" + name, value + "\n");
    }
    // Every GNOME proxy key as the fake stores it, in a fixed order; read from its files, so
    // a fault the test switched on does not hide the values.
    std::vector<std::string> gnome() const
    {
        std::vector<std::string> values;
        for (const auto& name : kGnomeKeys) {
            const auto file = tools.state() / "gsettings" / name;
            if (std::filesystem::exists(file)) {
                values.push_back(Shell::trimmed(test::readFile(file)));
                continue;
            }
            const std::string key = name.substr(name.find(' ') + 1);
            values.push_back(key == "mode"   ? "'none'"
                             : key == "host" ? "''"
                             : key == "port" ? "0"
                                             : "['localhost', '127.0.0.0/8', '::1']");
        }
        return values;
    }
    std::string kdePath(const std::string& key) const
    {
        return (tools.state() / "kde/kioslaverc/Proxy Settings" / key).string();
    }
    void setKde(const std::string& key, const std::optional<std::string>& value)
    {
        if (value)
            test::writeFile(kdePath(key), *value);
        else
            std::filesystem::remove(kdePath(key));
    }
    std::vector<std::optional<std::string>> kde() const
    {
        std::vector<std::optional<std::string>> values;
        for (const auto& key : kKdeKeys) {
            if (std::filesystem::exists(kdePath(key)))
                values.push_back(test::readFile(kdePath(key)));
            else
                values.push_back(std::nullopt);
        }
        return values;
    }
    bool savedFileExists() const
    {
        return std::filesystem::exists(DesktopProxy::savedFilePath(tools.env));
    }
    // The changes the desktop tools received, each as the tool and its arguments.
    std::vector<ToolCall> writes() const
    {
        std::vector<ToolCall> out;
        for (auto& call : tools.calls()) {
            if ((call.tool == "gsettings" && call.arguments.at(0) == "set") ||
                call.tool == "kwriteconfig5" || call.tool == "dbus-send")
                out.push_back(call);
        }
        return out;
    }

    FakeTools tools;
};

TEST_F(DesktopProxyTest, DesktopSelection)
{
    struct Case
    {
        const char* desktop; // nullptr: XDG_CURRENT_DESKTOP unset
        bool gsettings;
        bool kde5;
        bool kreader; // kreadconfig5 next to kwriteconfig5
        std::optional<Backend> expected;
    } cases[] = {
        {"GNOME", true, true, true, Backend::gnome},
        {"ubuntu:GNOME", true, false, true, Backend::gnome},
        {"KDE", true, true, true, Backend::kde},
        {"kde", true, true, true, Backend::kde},            // compared without letter case
        {"X-Cinnamon:KDE", true, true, true, Backend::kde}, // any entry of the list
        {"KDE", true, false, true, Backend::gnome},         // KDE session without its tools
        {"KDE", true, true, false, Backend::gnome},         // a writer without its reader
        {"XFCE", false, true, true, Backend::kde},          // the only tools there are
        {nullptr, true, true, true, Backend::gnome},
        {"KDE", false, false, false, std::nullopt},
        {nullptr, false, true, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.desktop ? c.desktop : "(unset)") +
                     " gsettings=" + std::to_string(c.gsettings) +
                     " kde5=" + std::to_string(c.kde5) + " kreader=" + std::to_string(c.kreader));
        if (c.desktop)
            tools.variables["XDG_CURRENT_DESKTOP"] = c.desktop;
        else
            tools.variables.erase("XDG_CURRENT_DESKTOP");
        const std::string missing = (tools.state() / "missing-tool").string();
        tools.env.gsettings = c.gsettings ? tools.fake("gsettings") : missing;
        tools.env.kwriteconfig5 = c.kde5 ? tools.fake("kwriteconfig5") : missing;
        tools.env.kreadconfig5 = c.kreader ? tools.fake("kreadconfig5") : missing;

        auto chosen = DesktopProxy::choose(tools.env);
        if (!c.expected) {
            ASSERT_FALSE(chosen.ok());
            EXPECT_EQ(chosen.error().description(),
                      "The system proxy cannot be switched here: neither gsettings (GNOME) nor "
                      "kwriteconfig5 (KDE) was found.");
            // The switch reports it instead of success, and the state reads as off.
            auto status = SystemProxy::enable(9090, tools.env);
            ASSERT_FALSE(status.ok());
            EXPECT_EQ(status.error().description(), chosen.error().description());
            EXPECT_FALSE(SystemProxy::isEnabled(9090, tools.env));
            continue;
        }
        ASSERT_TRUE(chosen.ok()) << chosen.error().description();
        EXPECT_EQ(*chosen, *c.expected);

        // The switch itself goes to the chosen desktop's tool, and no other.
        tools.clearCalls();
        ASSERT_TRUE(SystemProxy::enable(9090, tools.env).ok());
        const auto changes = writes();
        ASSERT_FALSE(changes.empty());
        const std::string wanted = *c.expected == Backend::kde ? "kwriteconfig5" : "gsettings";
        for (const auto& call : changes)
            EXPECT_TRUE(call.tool == wanted || call.tool == "dbus-send") << call.tool;
        ASSERT_TRUE(SystemProxy::disable(tools.env).ok());
    }
}

TEST_F(DesktopProxyTest, GnomePreviousValuesAreSavedAndRestoredExactly)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<std::string, std::string>> before; // on top of the defaults
    } cases[] = {
        {"defaults", {}},
        {"the user's own manual proxy",
         {{"org.gnome.system.proxy mode", "'manual'"},
          {"org.gnome.system.proxy.http host", "'proxy.corp.example'"},
          {"org.gnome.system.proxy.http port", "3128"},
          {"org.gnome.system.proxy.https host", "'secure.corp.example'"},
          {"org.gnome.system.proxy.https port", "3129"},
          {"org.gnome.system.proxy ignore-hosts",
           "['localhost', '*.corp.example', '10.0.0.0/8']"}}},
        {"automatic with an empty ignore list",
         {{"org.gnome.system.proxy mode", "'auto'"},
          {"org.gnome.system.proxy ignore-hosts", "@as []"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(tools.state() / "gsettings");
        for (const auto& [name, value] : c.before)
            setGnome(name, value);
        const auto before = gnome();
        tools.clearCalls();

        ASSERT_TRUE(SystemProxy::enable(9090, tools.env).ok());
        // Addresses first, the mode last; the ignore list is not written.
        EXPECT_EQ(writes(),
                  (std::vector<ToolCall>{
                      {"gsettings", {"set", "org.gnome.system.proxy.http", "host", "'127.0.0.1'"}},
                      {"gsettings", {"set", "org.gnome.system.proxy.http", "port", "9090"}},
                      {"gsettings", {"set", "org.gnome.system.proxy.https", "host", "'127.0.0.1'"}},
                      {"gsettings", {"set", "org.gnome.system.proxy.https", "port", "9090"}},
                      {"gsettings", {"set", "org.gnome.system.proxy", "mode", "'manual'"}},
                  }));
        auto live = gnome();
        EXPECT_EQ(live[0], "'manual'");
        EXPECT_EQ(live[5], before[5]);
        EXPECT_TRUE(SystemProxy::isEnabled(9090, tools.env));
        EXPECT_FALSE(SystemProxy::isEnabled(9091, tools.env));
        EXPECT_FALSE(SystemProxy::isEnabled(909, tools.env));

        auto saved = DesktopProxy::readSaved(tools.env);
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(saved->backend, Backend::gnome);
        EXPECT_EQ(saved->port, 9090);
        ASSERT_EQ(saved->previous.size(), kGnomeKeys.size());

        tools.clearCalls();
        ASSERT_TRUE(SystemProxy::disable(tools.env).ok());
        EXPECT_EQ(gnome(), before);
        // The mode goes back first, so nothing uses the proxy while its address changes.
        ASSERT_FALSE(writes().empty());
        EXPECT_EQ(writes().front().arguments.at(2), "mode");
        EXPECT_FALSE(savedFileExists());
        EXPECT_FALSE(SystemProxy::isEnabled(9090, tools.env));
    }
}

TEST_F(DesktopProxyTest, KdePreviousValuesAreSavedAndRestoredExactly)
{
    tools.variables["XDG_CURRENT_DESKTOP"] = "KDE";
    struct Case
    {
        const char* name;
        std::vector<std::optional<std::string>> before; // ProxyType, httpProxy, httpsProxy
    } cases[] = {
        {"never set", {std::nullopt, std::nullopt, std::nullopt}},
        {"a proxy of the user's", {"1", "http://proxy.corp 3128", "http://proxy.corp 3129"}},
        {"automatic, one key set", {"2", std::nullopt, std::nullopt}},
        {"empty values", {"0", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t i = 0; i < kKdeKeys.size(); ++i)
            setKde(kKdeKeys[i], c.before[i]);
        tools.clearCalls();

        ASSERT_TRUE(SystemProxy::enable(8888, tools.env).ok());
        const std::string group = "Proxy Settings";
        auto write = [&](const char* key, const char* value) {
            return ToolCall{"kwriteconfig5",
                            {"--file", "kioslaverc", "--group", group, "--key", key, value}};
        };
        const ToolCall reread{"dbus-send",
                              {"--session",
                               "--type=signal",
                               "/KIO/Scheduler",
                               "org.kde.KIO.Scheduler.reparseSlaveConfiguration",
                               "string:"}};
        EXPECT_EQ(writes(),
                  (std::vector<ToolCall>{write("httpProxy", "http://127.0.0.1 8888"),
                                         write("httpsProxy", "http://127.0.0.1 8888"),
                                         write("ProxyType", "1"),
                                         reread}));
        EXPECT_TRUE(SystemProxy::isEnabled(8888, tools.env));
        EXPECT_FALSE(SystemProxy::isEnabled(888, tools.env));

        tools.clearCalls();
        ASSERT_TRUE(SystemProxy::disable(tools.env).ok());
        EXPECT_EQ(kde(), c.before);
        // Keys that were not set are deleted again, not left empty; running programs reread.
        for (const auto& call : writes()) {
            if (call.tool != "kwriteconfig5")
                continue;
            const auto& key = call.arguments.at(5);
            const size_t i = std::find(kKdeKeys.begin(), kKdeKeys.end(), key) - kKdeKeys.begin();
            ASSERT_LT(i, kKdeKeys.size());
            EXPECT_EQ(call.arguments.at(6), c.before[i] ? *c.before[i] : "--delete") << key;
        }
        EXPECT_EQ(writes().back(), reread);
        EXPECT_FALSE(savedFileExists());
    }

    // Plasma 6 names its tools kwriteconfig6 and kreadconfig6; where both generations exist,
    // the newer one is used.
    for (const char* tool : {"kwriteconfig", "kreadconfig"}) {
        const auto wrapper = tools.state() / (std::string(tool) + "6");
        test::writeFile(wrapper,
                        "#!/bin/sh\n: >\"$QG_FAKE_STATE/used-" + std::string(tool) + "6\"\nexec " +
                            Shell::quoted(tools.fake(std::string(tool) + "5")) + " \"$@\"\n");
        std::filesystem::permissions(
            wrapper, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    }
    tools.env.kwriteconfig6 = (tools.state() / "kwriteconfig6").string();
    tools.env.kreadconfig6 = (tools.state() / "kreadconfig6").string();
    ASSERT_TRUE(SystemProxy::enable(8888, tools.env).ok());
    EXPECT_TRUE(SystemProxy::isEnabled(8888, tools.env));
    EXPECT_TRUE(std::filesystem::exists(tools.state() / "used-kwriteconfig6"));
    EXPECT_TRUE(std::filesystem::exists(tools.state() / "used-kreadconfig6"));
    tools.env.kwriteconfig5 = tools.env.kreadconfig5 = (tools.state() / "missing-tool").string();
    ASSERT_TRUE(SystemProxy::disable(tools.env).ok());
    EXPECT_FALSE(SystemProxy::isEnabled(8888, tools.env));

    // Without dbus-send running programs learn of it at their next start; no failure.
    tools.env.dbusSend = (tools.state() / "missing-tool").string();
    EXPECT_TRUE(SystemProxy::enable(8888, tools.env).ok());
    EXPECT_TRUE(SystemProxy::disable(tools.env).ok());
}

TEST_F(DesktopProxyTest, MovingToAnotherPortKeepsTheOriginalValues)
{
    setGnome("org.gnome.system.proxy mode", "'auto'");
    setGnome("org.gnome.system.proxy.http host", "'proxy.corp'");
    const auto before = gnome();
    ASSERT_TRUE(SystemProxy::enable(9090, tools.env).ok());
    ASSERT_TRUE(SystemProxy::enable(9191, tools.env).ok());
    EXPECT_TRUE(SystemProxy::isEnabled(9191, tools.env));
    EXPECT_FALSE(SystemProxy::isEnabled(9090, tools.env));
    EXPECT_EQ(DesktopProxy::readSaved(tools.env)->port, 9191);
    ASSERT_TRUE(SystemProxy::disable(tools.env).ok());
    EXPECT_EQ(gnome(), before);

    // Settings the user changed after a switch are theirs: a new switch saves those.
    ASSERT_TRUE(SystemProxy::enable(9090, tools.env).ok());
    setGnome("org.gnome.system.proxy.http host", "'other.proxy'");
    const auto changed = gnome();
    ASSERT_TRUE(SystemProxy::enable(9090, tools.env).ok());
    ASSERT_TRUE(SystemProxy::disable(tools.env).ok());
    EXPECT_EQ(gnome(), changed);
}

TEST_F(DesktopProxyTest, DisableWithoutSavedValuesSwitchesOff)
{
    // Switched on by hand to the proxy's address: "Disable" turns it off the plain way.
    setGnome("org.gnome.system.proxy mode", "'manual'");
    setGnome("org.gnome.system.proxy.http host", "'127.0.0.1'");
    setGnome("org.gnome.system.proxy.http port", "9090");
    ASSERT_TRUE(SystemProxy::isEnabled(9090, tools.env));
    ASSERT_TRUE(SystemProxy::disable(tools.env).ok());
    EXPECT_EQ(gnome()[0], "'none'");
    EXPECT_EQ(gnome()[1], "'127.0.0.1'");
}

TEST_F(DesktopProxyTest, CrashRestore)
{
    struct Case
    {
        const char* name;
        std::function<void(DesktopProxyTest&)> afterCrash; // what happened while nobody watched
        bool restored;
        std::optional<std::string> message;
        bool fileKept;
    } cases[] = {
        {"still ours: restored",
         [](DesktopProxyTest&) {},
         true,
         "Quillgate ended without switching the system proxy off last time; its previous "
         "settings are restored.",
         false},
        {"the user switched it off",
         [](DesktopProxyTest& t) { t.setGnome("org.gnome.system.proxy mode", "'none'"); },
         false,
         std::nullopt,
         false},
        {"the user set another port",
         [](DesktopProxyTest& t) { t.setGnome("org.gnome.system.proxy.http port", "3128"); },
         false,
         std::nullopt,
         false},
        {"the settings cannot be read",
         [](DesktopProxyTest& t) { t.tools.write("gsettings.fail-get"); },
         false,
         "Could not check the system proxy that the last run left on: gsettings could not read "
         "org.gnome.system.proxy.http host: No such schema \"org.gnome.system.proxy.http\"",
         true},
        {"the restore is refused",
         [](DesktopProxyTest& t) { t.tools.write("gsettings.fail-mode"); },
         false,
         "Could not restore the system proxy that the last run left on: gsettings could not "
         "change org.gnome.system.proxy mode: The key is not writable",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(tools.state() / "gsettings");
        tools.remove("gsettings.fail-get");
        tools.remove("gsettings.fail-mode");
        setGnome("org.gnome.system.proxy mode", "'auto'");
        const auto before = gnome();
        ASSERT_TRUE(SystemProxy::enable(9090, tools.env).ok());
        // The run dies here: the file stays behind.
        ASSERT_TRUE(savedFileExists());
        c.afterCrash(*this);
        const auto meanwhile = gnome();

        EXPECT_EQ(SystemProxy::restoreAfterCrash(tools.env), c.message);
        EXPECT_EQ(gnome(), c.restored ? before : meanwhile);
        EXPECT_EQ(savedFileExists(), c.fileKept);
        std::filesystem::remove(DesktopProxy::savedFilePath(tools.env));
    }

    // No file: nothing is read or written. A file that is not ours to read is dropped.
    tools.clearCalls();
    EXPECT_EQ(SystemProxy::restoreAfterCrash(tools.env), std::nullopt);
    EXPECT_TRUE(tools.calls().empty());
    for (
        const char* text :
        {"not json",
         R"({"backend":"gnome","port":9090,"previous":[{"name":"org.gnome.desktop.background picture-uri","value":"'x'"}]})",
         R"({"backend":"other","port":1,"previous":[]})"}) {
        test::writeFile(DesktopProxy::savedFilePath(tools.env), text);
        EXPECT_EQ(SystemProxy::restoreAfterCrash(tools.env), std::nullopt) << text;
        EXPECT_FALSE(savedFileExists()) << text;
    }
    EXPECT_TRUE(writes().empty());
}

// Switching off is read back too: when the restore keeps nothing, the proxy still points here,
// so the user is told and the saved values stay for the next try, which puts them back.
TEST_F(DesktopProxyTest, ASwitchOffThatDoesNotHoldIsReportedAndKeepsTheWayBack)
{
    std::filesystem::remove_all(tools.state() / "gsettings");
    const auto before = gnome();
    ASSERT_TRUE(SystemProxy::enable(9090, tools.env).ok());

    tools.write("gsettings.drop-all");
    auto status = SystemProxy::disable(tools.env);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().description(),
              "The system proxy was not switched off: it still points at port 9090. gsettings "
              "may be keeping its changes in memory only, as it does when no D-Bus session is "
              "running.");
    EXPECT_TRUE(SystemProxy::isEnabled(9090, tools.env));
    EXPECT_TRUE(savedFileExists());

    tools.remove("gsettings.drop-all");
    ASSERT_TRUE(SystemProxy::disable(tools.env).ok());
    EXPECT_EQ(gnome(), before);
    EXPECT_FALSE(savedFileExists());
}

TEST_F(DesktopProxyTest, FailureMessages)
{
    struct Case
    {
        const char* name;
        std::function<void(DesktopProxyTest&)> arrange;
        std::string message;
    } cases[] = {
        {"the mode cannot be set",
         [](DesktopProxyTest& t) { t.tools.write("gsettings.fail-mode"); },
         "gsettings could not change org.gnome.system.proxy mode: The key is not writable"},
        {"the schema is missing",
         [](DesktopProxyTest& t) { t.tools.write("gsettings.fail-get"); },
         "gsettings could not read org.gnome.system.proxy.http host: No such schema "
         "\"org.gnome.system.proxy.http\""},
        {"the data directory cannot hold the saved values",
         [](DesktopProxyTest& t) {
             test::writeFile(t.tools.state() / "plain-file", "");
             t.tools.env.dataDirectory = (t.tools.state() / "plain-file").string();
         },
         "Could not write PLAIN/system-proxy-previous.json: Not a directory"},
        // Every write "succeeds" and nothing holds: no session bus, so gsettings keeps the
        // values in memory for as long as it runs. Nothing changed, so nothing is put back.
        {"the writes go nowhere",
         [](DesktopProxyTest& t) { t.tools.write("gsettings.drop-all"); },
         "The system proxy was not switched on: org.gnome.system.proxy mode still reads 'none' "
         "after being set to 'manual'. gsettings may be keeping its changes in memory only, as "
         "it does when no D-Bus session is running."},
        // The ports do not hold, the hosts and the mode did: those are put back.
        {"one key does not hold",
         [](DesktopProxyTest& t) { t.tools.write("gsettings.drop-port"); },
         "The system proxy was not switched on: org.gnome.system.proxy.https port still reads 0 "
         "after being set to 9090. gsettings may be keeping its changes in memory only, as it "
         "does when no D-Bus session is running."},
        {"KDE refuses the write",
         [](DesktopProxyTest& t) {
             t.tools.variables["XDG_CURRENT_DESKTOP"] = "KDE";
             t.tools.write("kwriteconfig.fail");
         },
         "kwriteconfig could not change httpProxy: kwriteconfig: cannot write kioslaverc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tools.env.dataDirectory = (tools.state() / "data").string();
        std::filesystem::remove_all(tools.state() / "gsettings");
        std::filesystem::remove_all(tools.state() / "kde");
        for (const char* f : {"gsettings.fail-mode",
                              "gsettings.fail-get",
                              "gsettings.drop-all",
                              "gsettings.drop-port",
                              "kwriteconfig.fail"})
            tools.remove(f);
        tools.variables.erase("XDG_CURRENT_DESKTOP");
        std::filesystem::remove(DesktopProxy::savedFilePath(tools.env));
        c.arrange(*this);
        const auto before = gnome();
        const auto kdeBefore = kde();

        auto status = SystemProxy::enable(9090, tools.env);
        ASSERT_FALSE(status.ok());
        std::string message = c.message;
        if (auto at = message.find("PLAIN"); at != std::string::npos)
            message.replace(at, 5, tools.env.dataDirectory);
        EXPECT_EQ(status.error().description(), message);
        // Nothing is left half switched, and nothing is left to restore.
        EXPECT_EQ(gnome(), before);
        EXPECT_EQ(kde(), kdeBefore);
        EXPECT_FALSE(SystemProxy::isEnabled(9090, tools.env));
        EXPECT_FALSE(savedFileExists());
    }
}

} // namespace
} // namespace qg
