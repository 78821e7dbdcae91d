#include "Support/SimulatorSupport.h"

#include "Support/CertificateInstaller.h"
#include "Support/Shell.h"

#include <cctype>
#include <nlohmann/json.hpp>

namespace qg {

namespace {

constexpr const char* kEmulatorHost = "10.0.2.2";
constexpr const char* kDeviceCertificate = "/sdcard/Download/quillgate-root-ca.crt";
constexpr const char* kUserCAFolder = "/data/misc/user/0/cacerts-added";
constexpr const char* kMarker = "QUILLGATE_OK";

bool contains(const std::string& text, std::string_view part)
{
    return text.find(part) != std::string::npos;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty())
            out += separator;
        out += part;
    }
    return out;
}

std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= line.size()) {
        size_t end = line.find('\t', start);
        if (end == std::string::npos)
            end = line.size();
        if (end > start)
            pieces.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// The hash goes into device shell lines, so only the eight hex digits that openssl prints for
// a certificate are taken; anything else (an error text, a surprise) gives the fixed name.
std::string subjectHash(const std::string& certificatePath, const SetupEnvironment& env)
{
    std::string hash = Shell::trimmed(
        Shell::run(env.openssl, {"x509", "-subject_hash_old", "-noout", "-in", certificatePath})
            .output);
    bool valid = hash.size() == 8;
    for (unsigned char c : hash)
        valid = valid && std::isxdigit(c);
    return valid ? hash : "quillgate";
}

std::vector<std::string> deviceArguments(const std::string& serial,
                                         std::initializer_list<std::string> rest)
{
    std::vector<std::string> arguments = {"-s", serial};
    arguments.insert(arguments.end(), rest);
    return arguments;
}

} // namespace

const char* SimulatorSupport::text(Platform platform)
{
    return platform == Platform::ios ? "iOS Simulator" : "Android emulator";
}

std::vector<SimulatorSupport::Device>
SimulatorSupport::bootedIOSSimulators(const SetupEnvironment& env)
{
    Shell::RunResult result = Shell::run(env.xcrun, {"simctl", "list", "devices", "booted", "-j"});
    nlohmann::json root = nlohmann::json::parse(result.output, nullptr, false);
    if (root.is_discarded() || !root.is_object())
        return {};
    auto devices = root.find("devices");
    if (devices == root.end() || !devices->is_object())
        return {};
    for (const auto& [runtime, list] : devices->items()) {
        if (!list.is_array())
            return {};
        for (const auto& device : list) {
            if (!device.is_object())
                return {};
        }
    }

    std::vector<Device> booted;
    for (const auto& [runtime, list] : devices->items()) {
        for (const auto& device : list) {
            auto udid = device.find("udid");
            auto name = device.find("name");
            auto state = device.find("state");
            if (udid == device.end() || name == device.end() || state == device.end() ||
                !udid->is_string() || !name->is_string() || !state->is_string())
                continue;
            if (state->get<std::string>() != "Booted")
                continue;
            booted.push_back({udid->get<std::string>(), name->get<std::string>(), Platform::ios});
        }
    }
    return booted;
}

Result<std::string> SimulatorSupport::trustCertificateInIOSSimulators(const Bytes& pem,
                                                                      const SetupEnvironment& env)
{
    std::vector<Device> simulators = bootedIOSSimulators(env);
    if (simulators.empty())
        return ShellError{
            "No iOS Simulator is booted. Start one from Xcode or Simulator.app and try again."};
    auto path = CertificateInstaller::temporaryPEM(pem, env);
    if (!path)
        return path.error();

    std::vector<std::string> names;
    for (const auto& simulator : simulators) {
        Shell::RunResult result =
            Shell::run(env.xcrun, {"simctl", "keychain", simulator.id, "add-root-cert", *path});
        if (result.status != 0)
            return ShellError{"simctl failed for " + simulator.name + ": " + result.output};
        names.push_back(simulator.name);
    }
    return "Certificate trusted in " + join(names, ", ") +
           ". The Simulator uses the Mac's proxy, so enable the macOS proxy too.";
}

std::optional<std::string> SimulatorSupport::adbPath(const SetupEnvironment& env)
{
    const std::string inSDK = "platform-tools/adb";
    std::vector<std::string> candidates;
    for (const char* variable : {"ANDROID_HOME", "ANDROID_SDK_ROOT"}) {
        if (!env.variable)
            break;
        if (auto folder = env.variable(variable); folder && !folder->empty())
            candidates.push_back(joinPath(*folder, inSDK));
    }
    candidates.push_back(joinPath(joinPath(env.homeDirectory, "Library/Android/sdk"), inSDK));
    // Where Android Studio puts the SDK on Linux.
    candidates.push_back(joinPath(joinPath(env.homeDirectory, "Android/Sdk"), inSDK));
    candidates.insert(candidates.end(), env.adbFallbacks.begin(), env.adbFallbacks.end());
    for (const auto& candidate : candidates) {
        if (isExecutableFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

std::vector<SimulatorSupport::Device> SimulatorSupport::androidDevices(const SetupEnvironment& env)
{
    auto adb = adbPath(env);
    if (!adb)
        return {};
    std::vector<std::string> lines = Shell::lines(Shell::run(*adb, {"devices"}).output);
    std::vector<Device> devices;
    // The first line is the tool's header.
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> pieces = splitTabs(lines[i]);
        if (pieces.size() != 2 || pieces[1] != "device")
            continue;
        const std::string& serial = pieces[0];
        std::string model = Shell::trimmed(
            Shell::run(*adb, deviceArguments(serial, {"shell", "getprop", "ro.product.model"}))
                .output);
        devices.push_back(
            {serial, model.empty() ? serial : model + " (" + serial + ")", Platform::android});
    }
    return devices;
}

Result<std::string> SimulatorSupport::configureAndroid(const Device& device,
                                                       const Bytes& pem,
                                                       int port,
                                                       const SetupEnvironment& env)
{
    auto adb = adbPath(env);
    if (!adb)
        return ShellError{"adb was not found. Install Android platform-tools or set ANDROID_HOME."};
    const std::string& serial = device.id;

    std::string host = kEmulatorHost;
    if (!serial.starts_with("emulator-") && env.localIPv4) {
        if (auto address = env.localIPv4())
            host = *address;
    }
    const std::string proxy = host + ":" + std::to_string(port);

    Shell::RunResult set = Shell::run(
        *adb, deviceArguments(serial, {"shell", "settings", "put", "global", "http_proxy", proxy}));
    if (set.status != 0)
        return ShellError{"Could not set the proxy: " + set.output};

    auto path = CertificateInstaller::temporaryPEM(pem, env);
    if (!path)
        return path.error();
    const std::string file = subjectHash(*path, env) + ".0";

    // These only make the file show up in Downloads; the message tells the manual steps anyway.
    Shell::run(*adb, deviceArguments(serial, {"shell", "mkdir", "-p", "/sdcard/Download"}));
    Shell::run(*adb, deviceArguments(serial, {"push", *path, kDeviceCertificate}));
    Shell::run(*adb,
               deviceArguments(serial,
                               {"shell",
                                "am",
                                "broadcast",
                                "-a",
                                "android.intent.action.MEDIA_SCANNER_SCAN_FILE",
                                "-d",
                                std::string("file://") + kDeviceCertificate}));

    Shell::RunResult root = Shell::run(*adb, deviceArguments(serial, {"root"}));
    if (root.status == 0 && !contains(root.output, "cannot run as root")) {
        Shell::run(*adb, deviceArguments(serial, {"wait-for-device"}));
        const std::string dir = kUserCAFolder;
        const std::string script = join(
            {
                "set -e",
                "mkdir -p " + dir,
                std::string("cp ") + kDeviceCertificate + " " + dir + "/" + file,
                "chown -R system:system " + dir,
                "chmod 755 " + dir,
                "chmod 644 " + dir + "/" + file,
                "restorecon -R " + dir + " >/dev/null 2>&1 || true",
                std::string("echo ") + kMarker,
            },
            "\n");
        Shell::RunResult installed = Shell::run(*adb, deviceArguments(serial, {"shell", script}));
        if (contains(installed.output, kMarker))
            return device.name + ": proxy set to " + proxy +
                   " and the certificate is installed as a user CA. Restart the app you are "
                   "testing (force-stop it, then open it again).";
    }

    Shell::run(*adb,
               deviceArguments(
                   serial, {"shell", "am", "start", "-a", "android.settings.SECURITY_SETTINGS"}));
    return device.name + ": proxy set to " + proxy +
           ". The certificate is in Downloads. Install it: Settings search \u201CCA "
           "certificate\u201D "
           "\u2192 Install a certificate \u2192 CA certificate \u2192 Install anyway \u2192 "
           "Downloads \u2192 quillgate-root-ca.crt. Then restart the app you are testing.";
}

Result<std::string>
SimulatorSupport::resetAndroid(const Device& device, const Bytes& pem, const SetupEnvironment& env)
{
    auto adb = adbPath(env);
    if (!adb)
        return ShellError{"adb was not found."};
    const std::string& serial = device.id;

    Shell::RunResult cleared = Shell::run(
        *adb, deviceArguments(serial, {"shell", "settings", "put", "global", "http_proxy", ":0"}));
    if (cleared.status != 0)
        return ShellError{cleared.output};

    // Without the temporary certificate there is no hash that names the installed file, so
    // nothing is deleted.
    std::string removedOutput;
    if (auto path = CertificateInstaller::temporaryPEM(pem, env)) {
        const std::string file = subjectHash(*path, env) + ".0";
        // rm -f keeps quiet when the file is already gone; the marker follows only a deletion
        // the shell user was allowed to make.
        const std::string command =
            std::string("rm -f ") + kUserCAFolder + "/" + file + " 2>/dev/null && echo " + kMarker;
        removedOutput = Shell::run(*adb, deviceArguments(serial, {"shell", command})).output;
    }
    return device.name + ": proxy removed." +
           (contains(removedOutput, kMarker)
                ? " Certificate removed."
                : " Remove the certificate in Settings \u203A Trusted credentials \u203A User if "
                  "you installed it there.");
}

} // namespace qg
