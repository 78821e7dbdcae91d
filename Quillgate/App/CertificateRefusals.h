#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace qg {

class RefusedCertificates;

// The window's view of the engine's count of clients that refused our certificate, per
// focused host (RefusedCertificates): the counts, and a signal on the main thread when they
// change.
//
// Main thread only, except the engine's handler it installs. A burst of refusals posts one
// notification until it has been delivered; the destructor removes the handler, so no loop
// thread touches the object once it is gone.
class CertificateRefusals final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CertificateRefusals)

  public:
    explicit CertificateRefusals(std::shared_ptr<RefusedCertificates> counts,
                                 QObject* parent = nullptr);
    ~CertificateRefusals() override;

    std::map<std::string, std::uint64_t> counts() const;
    // Forgets the counts, with the session they were seen in.
    void clear();

  signals:
    void changed();

  private:
    std::shared_ptr<RefusedCertificates> counts_;
    std::atomic<bool> posted_{false};
};

} // namespace qg
