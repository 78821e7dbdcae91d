#include "App/SetupActions.h"

#include "QuillgateCore/base/Bytes.h"
#include "QuillgateCore/tls/CertificateAuthority.h"
#include "Support/CertificateInstaller.h"
#include "Support/SystemProxy.h"

namespace qg {

namespace {

// Forwards to the setup routines with this machine's tools, read afresh per call so a change
// of the environment (a new SDK location) is seen by the next refresh.
class SystemSetupActions final : public SetupActions
{
  public:
    bool isSystemProxyEnabled(std::int64_t port) override
    {
        return SystemProxy::isEnabled(static_cast<int>(port));
    }
    bool isCertificateTrusted(const CertificateAuthority& ca) override
    {
        return CertificateInstaller::isTrusted(pem(ca));
    }
    DeviceList bootedIOSSimulators() override { return SimulatorSupport::bootedIOSSimulators(); }
    std::optional<std::string> adbPath() override { return SimulatorSupport::adbPath(); }
    DeviceList androidDevices() override { return SimulatorSupport::androidDevices(); }

    Status enableSystemProxy(std::int64_t port) override
    {
        return SystemProxy::enable(static_cast<int>(port));
    }
    Status disableSystemProxy() override { return SystemProxy::disable(); }
    Result<std::string> installAndTrust(const CertificateAuthority& ca) override
    {
        return CertificateInstaller::installAndTrust(pem(ca));
    }
    Result<std::string> trustCertificateInIOSSimulators(const CertificateAuthority& ca) override
    {
        return SimulatorSupport::trustCertificateInIOSSimulators(pem(ca));
    }
    Result<std::string> configureAndroid(const Device& device,
                                         const CertificateAuthority& ca,
                                         std::int64_t port) override
    {
        return SimulatorSupport::configureAndroid(device, pem(ca), static_cast<int>(port));
    }
    Result<std::string> resetAndroid(const Device& device, const CertificateAuthority& ca) override
    {
        return SimulatorSupport::resetAndroid(device, pem(ca));
    }
    Result<std::string> removeCertificate(const CertificateAuthority& ca) override
    {
        return CertificateInstaller::removeTrust(pem(ca));
    }
    std::optional<std::string> restoreSystemProxyAfterCrash() override
    {
        return SystemProxy::restoreAfterCrash();
    }

  private:
    static Bytes pem(const CertificateAuthority& ca) { return Bytes(ca.rootCertificatePEM()); }
};

} // namespace

Result<std::string> SetupActions::removeCertificate(const CertificateAuthority&)
{
    return Error{"Removing the certificate is not available here."};
}

std::optional<std::string> SetupActions::restoreSystemProxyAfterCrash()
{
    return std::nullopt;
}

std::shared_ptr<SetupActions> SetupActions::system()
{
    return std::make_shared<SystemSetupActions>();
}

} // namespace qg
