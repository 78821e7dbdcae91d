#include "Support/DesktopTrust.h"

#include "QuillgateCore/base/SmallFile.h"
#include "Support/Shell.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;

namespace qg {

namespace {

// A bundle of every public root is about 200 KiB; a file far larger is not read whole.
constexpr std::uintmax_t kMaxBundleBytes = 16 * 1024 * 1024;
constexpr std::uintmax_t kMaxProfilesIniBytes = 1024 * 1024;
// More certificates under our nickname than this means certutil is not doing what it says.
constexpr int kMaxDeletions = 16;

// Fixed scripts for the one administrator dialog that needs two steps. The paths arrive as
// positional parameters ("$1"...), never as part of the script's text.
constexpr const char* kCopyAndUpdate = "install -D -m 0644 -- \"$1\" \"$2\" && exec \"$3\"";
constexpr const char* kDeleteAndUpdate = "rm -f -- \"$1\" && exec \"$2\" --fresh";

std::string userDatabase(const SetupEnvironment& env)
{
    return joinPath(env.homeDirectory, ".pki/nssdb");
}

std::string sql(const std::string& folder)
{
    return "sql:" + folder;
}

bool hasDatabase(const std::string& folder)
{
    std::error_code ignored;
    return fs::is_regular_file(fs::path(folder) / "cert9.db", ignored);
}

// The trust flags certutil lists for our nickname ("C,," and the like), when it is listed.
std::optional<std::string> trustFlags(const std::string& folder, const SetupEnvironment& env)
{
    Shell::RunResult listing = Shell::run(env.certutil, {"-L", "-d", sql(folder)});
    if (listing.status != 0)
        return std::nullopt;
    const std::string nickname = DesktopTrust::kNickname;
    for (const auto& line : Shell::lines(listing.output)) {
        if (!line.starts_with(nickname) || line.size() == nickname.size() ||
            (line[nickname.size()] != ' ' && line[nickname.size()] != '\t'))
            continue;
        std::string rest = Shell::trimmed(std::string_view(line).substr(nickname.size()));
        // A nickname that merely starts with ours has more words before the flags.
        if (rest.find_first_of(" \t") != std::string::npos)
            continue;
        return rest;
    }
    return std::nullopt;
}

// The same certificate under our nickname, trusted to issue server certificates.
bool databaseTrusts(const std::string& folder, const std::string& body, const SetupEnvironment& env)
{
    if (!hasDatabase(folder))
        return false;
    Shell::RunResult stored =
        Shell::run(env.certutil, {"-L", "-d", sql(folder), "-n", DesktopTrust::kNickname, "-a"});
    if (stored.status != 0)
        return false;
    auto bodies = DesktopTrust::pemBodies(stored.output);
    if (std::find(bodies.begin(), bodies.end(), body) == bodies.end())
        return false;
    auto flags = trustFlags(folder, env);
    if (!flags)
        return false;
    const std::string tls = flags->substr(0, flags->find(','));
    return tls.find('C') != std::string::npos;
}

bool bundleHolds(const std::string& body, const SetupEnvironment& env)
{
    for (const auto& path : env.systemBundles) {
        auto text = readSmallFile(path, kMaxBundleBytes);
        if (!text)
            continue;
        auto bodies = DesktopTrust::pemBodies(*text);
        return std::find(bodies.begin(), bodies.end(), body) != bodies.end();
    }
    return false;
}

Status addToDatabase(const std::string& folder,
                     const std::string& certificatePath,
                     const std::string& description,
                     const SetupEnvironment& env)
{
    Shell::RunResult added = Shell::run(env.certutil,
                                        {"-A",
                                         "-d",
                                         sql(folder),
                                         "-t",
                                         "C,,",
                                         "-n",
                                         DesktopTrust::kNickname,
                                         "-i",
                                         certificatePath});
    if (added.status != 0)
        return Error{"Could not add the certificate to " + description + " (" + folder +
                     "): " + Shell::trimmed(added.output)};
    return Ok{};
}

// The user's database is created when missing: Chromium reads it from its first start on.
Status prepareUserDatabase(const SetupEnvironment& env)
{
    const std::string folder = userDatabase(env);
    if (hasDatabase(folder))
        return Ok{};
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return Error{"Could not create " + folder + ": " + error.message()};
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
    Shell::RunResult created =
        Shell::run(env.certutil, {"-N", "-d", sql(folder), "--empty-password"});
    if (created.status != 0)
        return Error{"Could not create the certificate database in " + folder + ": " +
                     Shell::trimmed(created.output)};
    return Ok{};
}

bool deleteFromDatabase(const std::string& folder, const SetupEnvironment& env)
{
    bool removed = false;
    for (int i = 0; i < kMaxDeletions; ++i) {
        if (Shell::run(env.certutil, {"-D", "-d", sql(folder), "-n", DesktopTrust::kNickname})
                .status != 0)
            break;
        removed = true;
    }
    return removed;
}

// What the system store part did: nothing to report, done, or why not.
struct SystemOutcome
{
    bool done = false;
    bool cancelled = false;
    std::string reason; // when not done
};

SystemOutcome elevatedOutcome(const Result<std::string>& result)
{
    if (result)
        return {true, false, {}};
    const std::string message = result.error().description();
    return {false, message == "Cancelled.", message};
}

SystemOutcome addToSystemStore(const std::string& certificatePath, const SetupEnvironment& env)
{
    if (!isExecutableFile(env.pkexec))
        return {false, false, "pkexec was not found."};
    if (isExecutableFile(env.updateCACertificates))
        return elevatedOutcome(Shell::runElevated(
            env.shell,
            {"-c",
             kCopyAndUpdate,
             "sh",
             certificatePath,
             joinPath(env.systemCertificateFolder, DesktopTrust::kSystemFileName),
             env.updateCACertificates},
            env));
    if (isExecutableFile(env.trust))
        return elevatedOutcome(
            Shell::runElevated(env.trust, {"anchor", "--store", certificatePath}, env));
    return {false, false, "neither update-ca-certificates nor trust was found."};
}

SystemOutcome removeFromSystemStore(const std::string& certificatePath,
                                    const std::string& body,
                                    const SetupEnvironment& env)
{
    const std::string file = joinPath(env.systemCertificateFolder, DesktopTrust::kSystemFileName);
    std::error_code ignored;
    if (!fs::exists(file, ignored) && !bundleHolds(body, env))
        return {false, false, {}};
    if (!isExecutableFile(env.pkexec))
        return {false, false, "pkexec was not found."};
    if (isExecutableFile(env.updateCACertificates))
        return elevatedOutcome(Shell::runElevated(
            env.shell, {"-c", kDeleteAndUpdate, "sh", file, env.updateCACertificates}, env));
    if (isExecutableFile(env.trust))
        return elevatedOutcome(
            Shell::runElevated(env.trust, {"anchor", "--remove", certificatePath}, env));
    return {false, false, "neither update-ca-certificates nor trust was found."};
}

std::string browsers(bool firefox)
{
    return firefox ? "Chromium, Chrome and Firefox" : "Chromium and Chrome";
}

std::string withFullStop(std::string text)
{
    if (!text.empty() && text.back() != '.')
        text += '.';
    return text;
}

} // namespace

std::vector<std::string> DesktopTrust::pemBodies(std::string_view text)
{
    constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view end = "-----END CERTIFICATE-----";
    std::vector<std::string> bodies;
    size_t at = 0;
    while ((at = text.find(begin, at)) != std::string_view::npos) {
        at += begin.size();
        const size_t stop = text.find(end, at);
        if (stop == std::string_view::npos)
            break;
        std::string body;
        for (char c : text.substr(at, stop - at)) {
            if (c != '\r' && c != '\n' && c != ' ' && c != '\t')
                body += c;
        }
        bodies.push_back(std::move(body));
        at = stop + end.size();
    }
    return bodies;
}

std::vector<std::string> DesktopTrust::firefoxProfiles(const SetupEnvironment& env)
{
    const fs::path firefox = fs::path(env.homeDirectory) / ".mozilla/firefox";
    auto ini = readSmallFile((firefox / "profiles.ini").string(), kMaxProfilesIniBytes);
    if (!ini)
        return {};
    std::error_code error;
    const fs::path root = fs::canonical(firefox, error);
    if (error)
        return {};

    struct Entry
    {
        std::string path;
        bool relative = true;
    };
    std::vector<Entry> entries;
    bool inProfile = false;
    std::istringstream lines(*ini);
    for (std::string line; std::getline(lines, line);) {
        line = Shell::trimmed(line);
        if (line.starts_with('[')) {
            // [Install...] sections name the same folders as the profiles; they add nothing.
            inProfile = line.starts_with("[Profile");
            if (inProfile)
                entries.push_back({});
            continue;
        }
        if (!inProfile || entries.empty())
            continue;
        if (line.starts_with("Path="))
            entries.back().path = line.substr(5);
        else if (line.starts_with("IsRelative="))
            entries.back().relative = line.substr(11) != "0";
    }

    std::vector<std::string> profiles;
    for (const auto& entry : entries) {
        if (entry.path.empty() || entry.path.find('\0') != std::string::npos)
            continue;
        const fs::path named = entry.relative ? firefox / entry.path : fs::path(entry.path);
        if (!named.is_absolute())
            continue;
        // Resolving every link and ".." first: what is left must lie below the Firefox folder.
        const fs::path resolved = fs::canonical(named, error);
        if (error)
            continue;
        auto [rootEnd, inside] =
            std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
        if (rootEnd != root.end() || inside == resolved.end())
            continue;
        const std::string folder = resolved.string();
        if (!hasDatabase(folder))
            continue;
        if (std::find(profiles.begin(), profiles.end(), folder) == profiles.end())
            profiles.push_back(folder);
    }
    return profiles;
}

bool DesktopTrust::isTrusted(const Bytes& pem, const SetupEnvironment& env)
{
    auto bodies = pemBodies(pem.view());
    if (bodies.empty())
        return false;
    const std::string& body = bodies.front();
    if (isExecutableFile(env.certutil) && databaseTrusts(userDatabase(env), body, env))
        return true;
    return bundleHolds(body, env);
}

TrustReport DesktopTrust::trustReport(const Bytes& pem, const SetupEnvironment& env)
{
    auto bodies = pemBodies(pem.view());
    const std::string body = bodies.empty() ? std::string() : bodies.front();
    const bool known = !body.empty();
    TrustReport report;
    if (isExecutableFile(env.certutil)) {
        report.push_back(
            {"Chromium and Chrome", known && databaseTrusts(userDatabase(env), body, env)});
        const std::vector<std::string> profiles = firefoxProfiles(env);
        if (!profiles.empty()) {
            const bool all = std::all_of(profiles.begin(), profiles.end(), [&](const auto& p) {
                return known && databaseTrusts(p, body, env);
            });
            report.push_back({"Firefox", all});
        }
    }
    report.push_back({"system tools", known && bundleHolds(body, env)});
    return report;
}

Result<std::string> DesktopTrust::installAndTrust(const std::string& certificatePath,
                                                  const SetupEnvironment& env)
{
    const bool haveCertutil = isExecutableFile(env.certutil);
    bool firefox = false;
    if (haveCertutil) {
        if (Status ready = prepareUserDatabase(env); !ready)
            return ready.error();
        if (Status added = addToDatabase(userDatabase(env),
                                         certificatePath,
                                         "the certificate database of Chromium and Chrome",
                                         env);
            !added)
            return added.error();
        for (const auto& profile : firefoxProfiles(env)) {
            if (Status added = addToDatabase(profile, certificatePath, "the Firefox profile", env);
                !added)
                return added.error();
            firefox = true;
        }
    }

    const SystemOutcome system = addToSystemStore(certificatePath, env);
    if (haveCertutil) {
        const std::string user = "Certificate trusted for " + browsers(firefox) + " for this user";
        if (system.done)
            return user + ", and for system tools.";
        return user + ". Not trusted for system tools: " + withFullStop(system.reason);
    }
    if (system.done)
        return std::string("Certificate trusted for system tools. Install libnss3-tools "
                           "(certutil) to trust it for Chromium, Chrome and Firefox as well.");
    if (system.cancelled)
        return Error{"Cancelled."};
    if (!isExecutableFile(env.pkexec))
        return Error{"The certificate cannot be trusted here: neither certutil (libnss3-tools) "
                     "nor pkexec was found."};
    std::string reason = system.reason;
    if (!reason.empty())
        reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
    return Error{reason};
}

Result<std::string> DesktopTrust::remove(const Bytes& pem,
                                         const std::string& certificatePath,
                                         const SetupEnvironment& env)
{
    auto bodies = pemBodies(pem.view());
    const std::string body = bodies.empty() ? std::string() : bodies.front();
    bool user = false;
    bool firefox = false;
    if (isExecutableFile(env.certutil)) {
        if (hasDatabase(userDatabase(env)))
            user = deleteFromDatabase(userDatabase(env), env);
        for (const auto& profile : firefoxProfiles(env))
            firefox = deleteFromDatabase(profile, env) || firefox;
    }
    const SystemOutcome system = removeFromSystemStore(certificatePath, body, env);

    std::vector<std::string> parts;
    if (user || firefox)
        parts.push_back(std::string("for ") + (user ? browsers(firefox) : std::string("Firefox")) +
                        " for this user");
    if (system.done)
        parts.push_back("from system tools");
    std::string message;
    if (parts.empty())
        message = "The certificate was not trusted anywhere Quillgate can remove it from.";
    else if (parts.size() == 1)
        message = "Certificate removed " + parts[0] + ".";
    else
        message = "Certificate removed " + parts[0] + ", and " + parts[1] + ".";
    if (!system.done && !system.reason.empty()) {
        if (parts.empty() && system.cancelled)
            return Error{"Cancelled."};
        message += " Still trusted by system tools: " + withFullStop(system.reason);
    }
    return message;
}

} // namespace qg
