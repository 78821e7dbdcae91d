#include "Support/DesktopProxy.h"

#include "QuillgateCore/base/AtomicFile.h"
#include "Support/Shell.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace qg {

namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr const char* kKdeFile = "kioslaverc";
constexpr const char* kKdeGroup = "Proxy Settings";
// kreadconfig prints its default for a missing key; this one no real value can be.
constexpr const char* kKdeUnset = "\x1fquillgate-unset\x1f";
// A state file is a few hundred bytes; anything far larger is not ours.
constexpr std::uintmax_t kMaxSavedBytes = 64 * 1024;

// Settings in the order they are written when switching on: addresses first, the mode last,
// so that no program sees the mode flip before the address is there.
const std::vector<std::string> kGnomeNames = {
    "org.gnome.system.proxy.http host",
    "org.gnome.system.proxy.http port",
    "org.gnome.system.proxy.https host",
    "org.gnome.system.proxy.https port",
    "org.gnome.system.proxy ignore-hosts",
    "org.gnome.system.proxy mode",
};
const std::vector<std::string> kKdeNames = {"httpProxy", "httpsProxy", "ProxyType"};

const char* backendName(DesktopProxy::Backend backend)
{
    return backend == DesktopProxy::Backend::kde ? "kde" : "gnome";
}

// The KDE tool pair to use: version 6 where it is complete, else 5.
std::optional<std::pair<std::string, std::string>> kdeTools(const SetupEnvironment& env)
{
    if (isExecutableFile(env.kwriteconfig6) && isExecutableFile(env.kreadconfig6))
        return std::pair{env.kwriteconfig6, env.kreadconfig6};
    if (isExecutableFile(env.kwriteconfig5) && isExecutableFile(env.kreadconfig5))
        return std::pair{env.kwriteconfig5, env.kreadconfig5};
    return std::nullopt;
}

bool sessionIsKde(const SetupEnvironment& env)
{
    if (!env.variable)
        return false;
    auto desktops = env.variable("XDG_CURRENT_DESKTOP");
    if (!desktops)
        return false;
    std::stringstream list(*desktops);
    for (std::string name; std::getline(list, name, ':');) {
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
            return static_cast<char>(std::tolower(c));
        });
        if (name == "kde")
            return true;
    }
    return false;
}

// "SCHEMA KEY" into its two arguments.
std::pair<std::string, std::string> gnomeKey(const std::string& name)
{
    const auto space = name.find(' ');
    return {name.substr(0, space), name.substr(space + 1)};
}

std::string quotedVariant(const std::string& text)
{
    return "'" + text + "'";
}

DesktopProxy::Settings ourSettings(DesktopProxy::Backend backend, int port)
{
    const std::string portText = std::to_string(port);
    if (backend == DesktopProxy::Backend::kde) {
        const std::string proxy = std::string("http://") + kHost + " " + portText;
        return {{"httpProxy", proxy}, {"httpsProxy", proxy}, {"ProxyType", "1"}};
    }
    // The ignore list is the user's and stays as it is.
    return {
        {"org.gnome.system.proxy.http host", quotedVariant(kHost)},
        {"org.gnome.system.proxy.http port", portText},
        {"org.gnome.system.proxy.https host", quotedVariant(kHost)},
        {"org.gnome.system.proxy.https port", portText},
        {"org.gnome.system.proxy mode", quotedVariant("manual")},
    };
}

const std::optional<std::string>* find(const DesktopProxy::Settings& settings,
                                       const std::string& name)
{
    for (const auto& setting : settings) {
        if (setting.name == name)
            return &setting.value;
    }
    return nullptr;
}

// A value as the tool prints it, or that it has none.
std::string shownValue(const std::optional<std::string>& value)
{
    return value ? (value->empty() ? std::string("an empty value") : *value)
                 : std::string("nothing (not set)");
}

// Only the web (HTTP) proxy decides, as with networksetup: its mode, address and port.
bool pointsAt(DesktopProxy::Backend backend, const DesktopProxy::Settings& live, int port)
{
    const DesktopProxy::Settings ours = ourSettings(backend, port);
    const std::vector<std::string> deciding =
        backend == DesktopProxy::Backend::kde
            ? std::vector<std::string>{"ProxyType", "httpProxy"}
            : std::vector<std::string>{"org.gnome.system.proxy mode",
                                       "org.gnome.system.proxy.http host",
                                       "org.gnome.system.proxy.http port"};
    for (const auto& name : deciding) {
        const auto* have = find(live, name);
        const auto* want = find(ours, name);
        if (!have || !want || *have != *want)
            return false;
    }
    return true;
}

Result<DesktopProxy::Settings> readLive(DesktopProxy::Backend backend, const SetupEnvironment& env)
{
    DesktopProxy::Settings settings;
    if (backend == DesktopProxy::Backend::gnome) {
        for (const auto& name : kGnomeNames) {
            auto [schema, key] = gnomeKey(name);
            Shell::RunResult result = Shell::run(env.gsettings, {"get", schema, key});
            if (result.status != 0)
                return Error{"gsettings could not read " + name + ": " +
                             Shell::trimmed(result.output)};
            settings.push_back({name, Shell::trimmed(result.output)});
        }
        return settings;
    }
    auto tools = kdeTools(env);
    if (!tools)
        return Error{"kreadconfig5 was not found."};
    for (const auto& key : kKdeNames) {
        Shell::RunResult result = Shell::run(
            tools->second,
            {"--file", kKdeFile, "--group", kKdeGroup, "--key", key, "--default", kKdeUnset});
        if (result.status != 0)
            return Error{"kreadconfig could not read " + key + ": " +
                         Shell::trimmed(result.output)};
        std::string value = result.output;
        if (value.ends_with('\n'))
            value.pop_back();
        if (value == kKdeUnset)
            settings.push_back({key, std::nullopt});
        else
            settings.push_back({key, value});
    }
    return settings;
}

// Makes running KDE programs reread kioslaverc. Without dbus-send they see the change when they
// next start, which is no reason to fail the switch.
void notifyKde(const SetupEnvironment& env)
{
    if (!isExecutableFile(env.dbusSend))
        return;
    Shell::run(env.dbusSend,
               {"--session",
                "--type=signal",
                "/KIO/Scheduler",
                "org.kde.KIO.Scheduler.reparseSlaveConfiguration",
                "string:"});
}

// Writes the settings in order and stops at the first refusal; written counts the ones that
// took.
Status writeLive(DesktopProxy::Backend backend,
                 const DesktopProxy::Settings& settings,
                 const SetupEnvironment& env,
                 size_t* written = nullptr)
{
    if (written)
        *written = 0;
    if (backend == DesktopProxy::Backend::gnome) {
        for (const auto& setting : settings) {
            auto [schema, key] = gnomeKey(setting.name);
            Shell::RunResult result =
                Shell::run(env.gsettings, {"set", schema, key, setting.value.value_or("")});
            if (result.status != 0)
                return Error{"gsettings could not change " + setting.name + ": " +
                             Shell::trimmed(result.output)};
            if (written)
                ++*written;
        }
        return Ok{};
    }
    auto tools = kdeTools(env);
    if (!tools)
        return Error{"kwriteconfig5 was not found."};
    for (const auto& setting : settings) {
        std::vector<std::string> arguments = {
            "--file", kKdeFile, "--group", kKdeGroup, "--key", setting.name};
        if (setting.value)
            arguments.push_back(*setting.value);
        else
            arguments.push_back("--delete");
        Shell::RunResult result = Shell::run(tools->first, arguments);
        if (result.status != 0) {
            if (written && *written > 0)
                notifyKde(env);
            return Error{"kwriteconfig could not change " + setting.name + ": " +
                         Shell::trimmed(result.output)};
        }
        if (written)
            ++*written;
    }
    notifyKde(env);
    return Ok{};
}

// The saved values go back mode first, so that programs stop using the proxy before its
// address changes under them.
DesktopProxy::Settings restoreOrder(DesktopProxy::Settings settings)
{
    std::reverse(settings.begin(), settings.end());
    return settings;
}

Status writeSaved(const DesktopProxy::Saved& saved, const SetupEnvironment& env)
{
    nlohmann::json previous = nlohmann::json::array();
    for (const auto& setting : saved.previous) {
        previous.push_back(
            {{"name", setting.name},
             {"value", setting.value ? nlohmann::json(*setting.value) : nlohmann::json(nullptr)}});
    }
    nlohmann::json root = {
        {"backend", backendName(saved.backend)}, {"port", saved.port}, {"previous", previous}};
    std::error_code ignored;
    std::filesystem::create_directories(env.dataDirectory, ignored);
    // Invalid UTF-8 in a value (a host name typed in some legacy encoding) is kept as it is.
    return writeFileAtomically(DesktopProxy::savedFilePath(env),
                               root.dump(2, ' ', false, nlohmann::json::error_handler_t::ignore) +
                                   "\n",
                               0644,
                               true,
                               WriteFailureText::asWrite);
}

void dropSaved(const SetupEnvironment& env)
{
    std::error_code ignored;
    std::filesystem::remove(DesktopProxy::savedFilePath(env), ignored);
}

// The tool said yes, but a tool may say yes and keep nothing: gsettings without a session bus
// writes to a memory backend that is gone when it exits. Read every setting back; when one
// does not hold, put back whatever did change (nothing, in that case), forget the saved values
// and name the first setting that did not hold, mode first, as that is the one programs obey.
Status readBack(DesktopProxy::Backend backend,
                const DesktopProxy::Settings& ours,
                const DesktopProxy::Settings& previous,
                const SetupEnvironment& env)
{
    auto after = readLive(backend, env);
    if (!after) {
        // Unknown state: put back what was there rather than leave it maybe half switched.
        if (writeLive(backend, restoreOrder(previous), env))
            dropSaved(env);
        return Error{"The system proxy could not be checked after switching it: " +
                     after.error().description()};
    }
    std::optional<DesktopProxy::Setting> failed;
    for (const auto& wanted : restoreOrder(ours)) {
        const auto* have = find(*after, wanted.name);
        if (!have || *have != wanted.value) {
            failed = wanted;
            break;
        }
    }
    if (!failed)
        return Ok{};
    DesktopProxy::Settings undo;
    for (const auto& setting : previous) {
        const auto* have = find(*after, setting.name);
        if (have && *have != setting.value)
            undo.push_back(setting);
    }
    if (undo.empty() || writeLive(backend, restoreOrder(undo), env))
        dropSaved(env);
    const auto* have = find(*after, failed->name);
    const bool gnome = backend == DesktopProxy::Backend::gnome;
    std::string message = "The system proxy was not switched on: " + failed->name +
                          " still reads " + shownValue(have ? *have : std::nullopt) +
                          " after being set to " + shownValue(failed->value) + ".";
    if (gnome)
        message += " gsettings may be keeping its changes in memory only, as it does when no "
                   "D-Bus session is running.";
    return Error{message};
}
} // namespace

Result<DesktopProxy::Backend> DesktopProxy::choose(const SetupEnvironment& env)
{
    const bool kde = kdeTools(env).has_value();
    if (kde && sessionIsKde(env))
        return Backend::kde;
    if (isExecutableFile(env.gsettings))
        return Backend::gnome;
    if (kde)
        return Backend::kde;
    return Error{"The system proxy cannot be switched here: neither gsettings (GNOME) nor "
                 "kwriteconfig5 (KDE) was found."};
}

std::string DesktopProxy::savedFilePath(const SetupEnvironment& env)
{
    return joinPath(env.dataDirectory, kSavedFileName);
}

std::optional<DesktopProxy::Saved> DesktopProxy::readSaved(const SetupEnvironment& env)
{
    const std::string path = savedFilePath(env);
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error || size > kMaxSavedBytes)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json root = nlohmann::json::parse(text.str(), nullptr, false);
    if (!root.is_object())
        return std::nullopt;
    auto backend = root.find("backend");
    auto port = root.find("port");
    auto previous = root.find("previous");
    if (backend == root.end() || !backend->is_string() || port == root.end() ||
        !port->is_number_integer() || previous == root.end() || !previous->is_array())
        return std::nullopt;
    Saved saved;
    const std::string name = backend->get<std::string>();
    if (name != "gnome" && name != "kde")
        return std::nullopt;
    saved.backend = name == "kde" ? Backend::kde : Backend::gnome;
    saved.port = port->get<int>();
    // Only the names this program writes are taken back, so a tampered file cannot make
    // the restore change anything else.
    const auto& known = saved.backend == Backend::kde ? kKdeNames : kGnomeNames;
    for (const auto& entry : *previous) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() ||
            !entry.contains("value"))
            return std::nullopt;
        const std::string settingName = entry["name"].get<std::string>();
        if (std::find(known.begin(), known.end(), settingName) == known.end())
            return std::nullopt;
        const auto& value = entry["value"];
        if (value.is_string())
            saved.previous.push_back({settingName, value.get<std::string>()});
        else if (value.is_null() && saved.backend == Backend::kde)
            saved.previous.push_back({settingName, std::nullopt});
        else
            return std::nullopt;
    }
    return saved;
}

bool DesktopProxy::isEnabled(int port, const SetupEnvironment& env)
{
    auto backend = choose(env);
    if (!backend)
        return false;
    auto live = readLive(*backend, env);
    return live && pointsAt(*backend, *live, port);
}

Status DesktopProxy::enable(int port, const SetupEnvironment& env)
{
    auto backend = choose(env);
    if (!backend)
        return backend.error();
    auto live = readLive(*backend, env);
    if (!live)
        return live.error();

    std::optional<Saved> saved = readSaved(env);
    // Settings that are already ours (a move to a new port) keep the values saved before they
    // were first switched; anything else is what the user has now.
    if (!saved || saved->backend != *backend || !pointsAt(*backend, *live, saved->port))
        saved = Saved{*backend, port, *live};
    saved->port = port;
    // Without the saved values there would be no way back: do not switch.
    if (Status written = writeSaved(*saved, env); !written)
        return written.error();

    const Settings ours = ourSettings(*backend, port);
    size_t written = 0;
    Status switched = writeLive(*backend, ours, env, &written);
    if (switched)
        return readBack(*backend, ours, saved->previous, env);
    // Half a switch helps nobody: put back what had changed and forget it.
    Settings undo;
    for (size_t i = 0; i < written; ++i) {
        for (const auto& setting : saved->previous) {
            if (setting.name == ours[i].name)
                undo.push_back(setting);
        }
    }
    if (writeLive(*backend, restoreOrder(undo), env))
        dropSaved(env);
    return switched.error();
}

Status DesktopProxy::disable(const SetupEnvironment& env)
{
    auto backend = choose(env);
    if (!backend)
        return backend.error();
    std::optional<Saved> saved = readSaved(env);
    if (!saved) {
        // Switched on by hand or by a run whose file is gone: the plain way off.
        if (*backend == Backend::kde)
            return writeLive(*backend, {{"ProxyType", "0"}}, env);
        return writeLive(*backend, {{"org.gnome.system.proxy mode", quotedVariant("none")}}, env);
    }
    Status restored = writeLive(saved->backend, restoreOrder(saved->previous), env);
    if (!restored)
        return restored.error();
    // As when switching on, a tool may say yes and keep nothing. A proxy that still points here
    // is reported, and the saved values stay: they are the only way back, for the next try or
    // for the restore at the next launch.
    if (auto after = readLive(saved->backend, env);
        after && pointsAt(saved->backend, *after, saved->port)) {
        std::string message = "The system proxy was not switched off: it still points at port " +
                              std::to_string(saved->port) + ".";
        if (saved->backend == Backend::gnome)
            message += " gsettings may be keeping its changes in memory only, as it does when "
                       "no D-Bus session is running.";
        return Error{message};
    }
    dropSaved(env);
    return Ok{};
}

std::optional<std::string> DesktopProxy::restoreAfterCrash(const SetupEnvironment& env)
{
    if (!std::filesystem::exists(savedFilePath(env)))
        return std::nullopt;
    std::optional<Saved> saved = readSaved(env);
    if (!saved) {
        dropSaved(env);
        return std::nullopt;
    }
    auto live = readLive(saved->backend, env);
    if (!live)
        return "Could not check the system proxy that the last run left on: " +
               live.error().description();
    if (!pointsAt(saved->backend, *live, saved->port)) {
        // Changed by the user since: theirs now.
        dropSaved(env);
        return std::nullopt;
    }
    Status restored = writeLive(saved->backend, restoreOrder(saved->previous), env);
    if (!restored)
        return "Could not restore the system proxy that the last run left on: " +
               restored.error().description();
    dropSaved(env);
    return std::string("Quillgate ended without switching the system proxy off last time; "
                       "its previous settings are restored.");
}

} // namespace qg
