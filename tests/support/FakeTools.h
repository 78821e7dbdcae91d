#pragma once

// A scratch folder per test with the fake tools of fakes/ wired into a SetupEnvironment. The
// fakes read their instructions from files in the folder and record each call there.

#include "Support/SetupEnvironment.h"
#include "Support/Shell.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <vector>

namespace qg::test {

struct ToolCall
{
    std::string tool;
    std::vector<std::string> arguments;
    bool operator==(const ToolCall&) const = default;
};

inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& content)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

class FakeTools
{
  public:
    FakeTools()
    {
        const char* source = std::getenv("QG_SOURCE_DIR");
        if (!source)
            throw std::runtime_error("QG_SOURCE_DIR is not set; run the tests through CTest");
        fakes_ = std::filesystem::path(source) / "tests/support/fakes";
        std::string pattern = (std::filesystem::temp_directory_path() / "qg-fakes-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        state_ = pattern;
        ::setenv("QG_FAKE_STATE", state_.c_str(), 1);

        env.networksetup = fake("networksetup");
        env.security = fake("security");
        env.osascript = fake("osascript");
        env.pkexec = (state_ / "no-pkexec").string();
        env.xcrun = fake("xcrun");
        env.openssl = fake("openssl");
        env.opener = fake("open");
        env.adbFallbacks.clear();
        // The desktop tools are missing until a test asks for them (useDesktopTools).
        for (std::string* tool : {&env.gsettings,
                                  &env.kwriteconfig5,
                                  &env.kreadconfig5,
                                  &env.kwriteconfig6,
                                  &env.kreadconfig6,
                                  &env.dbusSend,
                                  &env.certutil,
                                  &env.updateCACertificates,
                                  &env.trust})
            *tool = (state_ / "missing-tool").string();
        env.systemCertificateFolder = (state_ / "ca-certificates").string();
        env.systemBundles = {(state_ / "ca-bundle.crt").string()};
        env.dataDirectory = (state_ / "data").string();
        env.homeDirectory = (state_ / "home").string();
        // Quotes, a space, a dollar and a backslash in the temporary folder: every command line
        // that carries the certificate path has to survive them.
        env.temporaryDirectory = (state_ / "tmp it's \"q\" $x \\b").string();
        std::filesystem::create_directories(env.homeDirectory);
        std::filesystem::create_directories(env.temporaryDirectory);
        env.variable = [this](const std::string& name) -> std::optional<std::string> {
            auto found = variables.find(name);
            if (found == variables.end())
                return std::nullopt;
            return found->second;
        };
        env.localIPv4 = [this] { return address; };
    }

    ~FakeTools()
    {
        ::unsetenv("QG_FAKE_STATE");
        std::error_code ignored;
        std::filesystem::remove_all(state_, ignored);
    }

    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;

    std::string fake(const std::string& name) const { return (fakes_ / name).string(); }

    // A Linux desktop: no networksetup or security tool; the fakes for GNOME's and KDE's
    // settings, NSS, pkexec and the system store.
    void useDesktopTools()
    {
        env.networksetup = (state_ / "missing-tool").string();
        env.security = (state_ / "missing-tool").string();
        env.osascript = (state_ / "missing-tool").string();
        env.gsettings = fake("gsettings");
        env.kwriteconfig5 = fake("kwriteconfig5");
        env.kreadconfig5 = fake("kreadconfig5");
        env.dbusSend = fake("dbus-send");
        env.certutil = fake("certutil");
        env.pkexec = fake("pkexec");
        env.updateCACertificates = fake("update-ca-certificates");
        env.trust = fake("trust");
    }
    const std::filesystem::path& state() const { return state_; }

    // A file the fakes read (see the comment at the top of each fake).
    void write(const std::string& name, const std::string& content = "")
    {
        writeFile(state_ / name, content);
    }
    void remove(const std::string& name) { std::filesystem::remove(state_ / name); }

    // Puts an executable adb at folder/platform-tools/adb that runs the fake one.
    std::string installAdb(const std::filesystem::path& sdk) const
    {
        auto path = sdk / "platform-tools/adb";
        writeFile(path, "#!/bin/sh\nexec " + Shell::quoted(fake("adb")) + " \"$@\"\n");
        std::filesystem::permissions(
            path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
        return path.string();
    }

    std::vector<ToolCall> calls(const std::string& tool = "") const
    {
        std::vector<ToolCall> out;
        auto folder = state_ / "calls";
        if (!std::filesystem::exists(folder))
            return out;
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            std::string data = readFile(file);
            std::vector<std::string> fields;
            size_t start = 0;
            for (size_t end; (end = data.find('\0', start)) != std::string::npos; start = end + 1)
                fields.push_back(data.substr(start, end - start));
            if (fields.empty())
                continue;
            ToolCall call{fields.front(), {fields.begin() + 1, fields.end()}};
            if (tool.empty() || call.tool == tool)
                out.push_back(std::move(call));
        }
        return out;
    }

    void clearCalls() { std::filesystem::remove_all(state_ / "calls"); }

    SetupEnvironment env;
    std::map<std::string, std::string> variables;
    std::optional<std::string> address;

  private:
    std::filesystem::path fakes_;
    std::filesystem::path state_;
};

} // namespace qg::test
