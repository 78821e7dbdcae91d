#include "App/SetupActions.h"

#include "QuillgateCore/base/Bytes.h"
#include "QuillgateCore/tls/CertificateAuthority.h"
#include "Support/CertificateInstaller.h"
#include "Support/SystemProxy.h"

namespace qg {

namespace {

// Forwards to the setup routines with this machine's tools, read afresh per call so a change
// of the environment (a new SDK location) is seen by the next refresh, or with the one
// environment it was given.
class SystemSetupActions final : public SetupActions
{
  public:
    SystemSetupActions() = default;
    explicit SystemSetupActions(SetupEnvironment env) : fixed_(std::move(env)) {}

    bool isSystemProxyEnabled(std::int64_t port) override
    {
        return SystemProxy::isEnabled(static_cast<int>(port), env());
    }
    bool isCertificateTrusted(const CertificateAuthority& ca) override
    {
        return CertificateInstaller::isTrusted(pem(ca), env());
    }
    TrustReport certificateTrust(const CertificateAuthority& ca) override
    {
        return CertificateInstaller::trustReport(pem(ca), env());
    }
    DeviceList bootedIOSSimulators() override
    {
        return SimulatorSupport::bootedIOSSimulators(env());
    }
    std::optional<std::string> adbPath() override { return SimulatorSupport::adbPath(env()); }
    DeviceList androidDevices() override { return SimulatorSupport::androidDevices(env()); }

    Status enableSystemProxy(std::int64_t port) override
    {
        return SystemProxy::enable(static_cast<int>(port), env());
    }
    Status disableSystemProxy() override { return SystemProxy::disable(env()); }
    Result<std::string> installAndTrust(const CertificateAuthority& ca) override
    {
        return CertificateInstaller::installAndTrust(pem(ca), env());
    }
    Result<std::string> trustCertificateInIOSSimulators(const CertificateAuthority& ca) override
    {
        return SimulatorSupport::trustCertificateInIOSSimulators(pem(ca), env());
    }
    Result<std::string> configureAndroid(const Device& device,
                                         const CertificateAuthority& ca,
                                         std::int64_t port) override
    {
        return SimulatorSupport::configureAndroid(device, pem(ca), static_cast<int>(port), env());
    }
    Result<std::string> resetAndroid(const Device& device, const CertificateAuthority& ca) override
    {
        return SimulatorSupport::resetAndroid(device, pem(ca), env());
    }
    Result<std::string> removeCertificate(const CertificateAuthority& ca) override
    {
        return CertificateInstaller::removeTrust(pem(ca), env());
    }
    std::optional<std::string> restoreSystemProxyAfterCrash() override
    {
        return SystemProxy::restoreAfterCrash(env());
    }

  private:
    static Bytes pem(const CertificateAuthority& ca) { return Bytes(ca.rootCertificatePEM()); }
    SetupEnvironment env() const { return fixed_ ? *fixed_ : SetupEnvironment::current(); }

    std::optional<SetupEnvironment> fixed_;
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

TrustReport SetupActions::certificateTrust(const CertificateAuthority& ca)
{
    return {{"this computer", isCertificateTrusted(ca)}};
}

std::shared_ptr<SetupActions> SetupActions::system()
{
    return std::make_shared<SystemSetupActions>();
}

std::shared_ptr<SetupActions> SetupActions::system(SetupEnvironment env)
{
    return std::make_shared<SystemSetupActions>(std::move(env));
}

} // namespace qg
