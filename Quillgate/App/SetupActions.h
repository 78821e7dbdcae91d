#pragma once

#include "QuillgateCore/base/Result.h"
#include "Support/SetupEnvironment.h"
#include "Support/SimulatorSupport.h"
#include "Support/TrustReport.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qg {

class CertificateAuthority;

using Device = SimulatorSupport::Device;
using DeviceList = std::vector<Device>;

// The outside-world routines the application model's status refresh and setup actions use.
// Every call blocks until its child processes end, so the model calls them from background
// jobs only, possibly several at once: implementations must be safe to call from any thread.
// Successful certificate and device actions return the message shown to the user; every
// failure carries its readable text.
class SetupActions
{
  public:
    virtual ~SetupActions() = default;

    // Status.
    virtual bool isSystemProxyEnabled(std::int64_t port) = 0;
    virtual bool isCertificateTrusted(const CertificateAuthority& ca) = 0;
    // Store by store; by default one store, "this computer", as isCertificateTrusted says.
    virtual TrustReport certificateTrust(const CertificateAuthority& ca);
    virtual DeviceList bootedIOSSimulators() = 0;
    virtual std::optional<std::string> adbPath() = 0;
    virtual DeviceList androidDevices() = 0;

    // Actions.
    virtual Status enableSystemProxy(std::int64_t port) = 0;
    virtual Status disableSystemProxy() = 0;
    virtual Result<std::string> installAndTrust(const CertificateAuthority& ca) = 0;
    virtual Result<std::string> trustCertificateInIOSSimulators(const CertificateAuthority& ca) = 0;
    virtual Result<std::string>
    configureAndroid(const Device& device, const CertificateAuthority& ca, std::int64_t port) = 0;
    virtual Result<std::string> resetAndroid(const Device& device,
                                             const CertificateAuthority& ca) = 0;
    // Takes the root out of everything installAndTrust put it in.
    virtual Result<std::string> removeCertificate(const CertificateAuthority& ca);
    // At start: puts back a system proxy that a run which died left pointing at itself; the
    // message to show when it did (or could not).
    virtual std::optional<std::string> restoreSystemProxyAfterCrash();

    // The real routines of this machine.
    static std::shared_ptr<SetupActions> system();
    // The real routines over these tools and folders, fixed for the object's life (tests point
    // it at fake tools).
    static std::shared_ptr<SetupActions> system(SetupEnvironment env);
};

} // namespace qg
