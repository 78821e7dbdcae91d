#pragma once

#include "Support/TrustReport.h"
#include "Views/common/Theme.h"

#include <QString>
#include <QWidget>
#include <array>
#include <cstdint>

class QLabel;

namespace qg {

class AppModel;

// The three status rows under the sidebar: proxy, system proxy, certificate. It has no
// controls and keeps nothing of its own; it redraws from the model. Main thread.
class StatusFooter final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StatusFooter)

  public:
    struct Row
    {
        QString text;
        ColorRole circle;
        qreal circleOpacity;
        ColorRole textRole;
        // Empty when the text says it all.
        QString toolTip = {};

        friend bool operator==(const Row&, const Row&) = default;
    };
    // What the rows show for these model values, in order.
    static std::array<Row, 3> rows(bool isRunning,
                                   std::int64_t port,
                                   bool systemProxyEnabled,
                                   const TrustReport& certificateTrust);
    // "Certificate trusted" only when every store reported on trusts the root; trusted by some,
    // "Certificate partly trusted", its tooltip naming the stores that do not.
    static Row certificateRow(const TrustReport& trust);

    explicit StatusFooter(AppModel& model, QWidget* parent = nullptr);
    ~StatusFooter() override;

    // The texts shown now, top to bottom, and their tooltips.
    QStringList texts() const;
    QStringList toolTips() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    class Circle;
    void refresh();

    AppModel& model_;
    std::array<Circle*, 3> circles_{};
    std::array<QLabel*, 3> labels_{};
};

} // namespace qg
