#pragma once

#include "QuillgateCore/base/Bytes.h"
#include "QuillgateCore/base/Result.h"
#include "Support/SetupEnvironment.h"

#include <optional>
#include <string>
#include <vector>

namespace qg {

// Booted iOS simulators and attached Android devices: listing them, trusting the root
// certificate in simulators, and pointing an Android device at the proxy and back. Every call
// blocks while its tools run: background jobs only.
class SimulatorSupport
{
  public:
    enum class Platform {
        ios,
        android,
    };

    // One simulator or device; lists identify their rows by id.
    struct Device
    {
        std::string id;   // the simulator's UDID or the adb serial
        std::string name; // the text shown to the user
        Platform platform = Platform::ios;
        bool operator==(const Device&) const = default;
    };

    // "iOS Simulator" or "Android emulator".
    static const char* text(Platform platform);

    // Booted simulators as simctl lists them; empty when the tool is missing or its list
    // cannot be read.
    static std::vector<Device>
    bootedIOSSimulators(const SetupEnvironment& env = SetupEnvironment::current());

    // Adds the root to every booted simulator, stopping at the first refusal.
    static Result<std::string>
    trustCertificateInIOSSimulators(const Bytes& pem,
                                    const SetupEnvironment& env = SetupEnvironment::current());

    // The first executable adb among ANDROID_HOME, ANDROID_SDK_ROOT, the SDK in the home folder
    // (macOS's place, then Linux's ~/Android/Sdk) and the usual install locations (the last
    // being Debian's /usr/bin/adb).
    static std::optional<std::string>
    adbPath(const SetupEnvironment& env = SetupEnvironment::current());

    // Devices that adb reports ready, in its order; empty without adb.
    static std::vector<Device>
    androidDevices(const SetupEnvironment& env = SetupEnvironment::current());

    // Sets the device's global HTTP proxy, copies the root onto it and installs it as a user CA
    // where root access allows, else opens the security settings for the manual steps.
    static Result<std::string>
    configureAndroid(const Device& device,
                     const Bytes& pem,
                     int port,
                     const SetupEnvironment& env = SetupEnvironment::current());

    // Clears the device's proxy and deletes the user CA file that configureAndroid installed.
    static Result<std::string>
    resetAndroid(const Device& device,
                 const Bytes& pem,
                 const SetupEnvironment& env = SetupEnvironment::current());
};

} // namespace qg
