#include "App/CertificateRefusals.h"

#include "QuillgateCore/proxy/RefusedCertificates.h"

namespace qg {

CertificateRefusals::CertificateRefusals(std::shared_ptr<RefusedCertificates> counts,
                                         QObject* parent)
    : QObject(parent), counts_(std::move(counts))
{
    counts_->setHandler([this](const std::string&, std::uint64_t) {
        if (posted_.exchange(true))
            return;
        QMetaObject::invokeMethod(
            this,
            [this] {
                posted_ = false;
                Q_EMIT changed();
            },
            Qt::QueuedConnection);
    });
}

CertificateRefusals::~CertificateRefusals()
{
    // Waits for a handler call in progress; a notification it posted is dropped with us.
    counts_->setHandler({});
}

std::map<std::string, std::uint64_t> CertificateRefusals::counts() const
{
    return counts_->counts();
}

void CertificateRefusals::clear()
{
    counts_->clear();
    Q_EMIT changed();
}

} // namespace qg
