#include "Views/frame/StatusFooter.h"

#include "App/AppModel.h"
#include "QuillgateCore/proxy/ProxyServer.h"
#include "Views/common/PlatformWords.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace qg {

// The status dot: a filled circle 8 points across in a role's colour.
class StatusFooter::Circle final : public QWidget
{
  public:
    explicit Circle(QWidget* parent) : QWidget(parent) { setFixedSize(8, 8); }

    void show(ColorRole role, qreal opacity)
    {
        role_ = role;
        opacity_ = opacity;
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(theme::color(role_, palette(), opacity_));
        painter.drawEllipse(QRectF(rect()));
    }

  private:
    ColorRole role_ = ColorRole::secondary;
    qreal opacity_ = 1.0;
};

std::array<StatusFooter::Row, 3> StatusFooter::rows(bool isRunning,
                                                    std::int64_t port,
                                                    bool systemProxyEnabled,
                                                    const TrustReport& certificateTrust)
{
    // Plain decimal digits: a locale's grouping would turn 65535 into "65,535".
    const Row proxy =
        isRunning ? Row{QStringLiteral("Listening on :") + QString::number(port),
                        ColorRole::green,
                        1.0,
                        ColorRole::primary}
                  : Row{QStringLiteral("Stopped"), ColorRole::secondary, 1.0, ColorRole::primary};
    const Row systemProxy = systemProxyEnabled
                                ? Row{platformText(PlatformText::Key::systemProxyOn),
                                      ColorRole::green,
                                      1.0,
                                      ColorRole::secondary}
                                : Row{platformText(PlatformText::Key::systemProxyOff),
                                      ColorRole::secondary,
                                      0.4,
                                      ColorRole::secondary};
    return {proxy, systemProxy, certificateRow(certificateTrust)};
}

namespace {

// Store names carry "and" themselves ("Chromium and Chrome"), so a list takes commas only.
QString listed(const QStringList& names)
{
    return names.join(QStringLiteral(", "));
}

} // namespace

StatusFooter::Row StatusFooter::certificateRow(const TrustReport& trust)
{
    QStringList trusting;
    QStringList missing;
    for (const TrustStore& store : trust)
        (store.trusted ? trusting : missing) << QString::fromStdString(store.name);
    if (missing.isEmpty() && !trusting.isEmpty())
        return {QStringLiteral("Certificate trusted"),
                ColorRole::green,
                1.0,
                ColorRole::secondary,
                QStringLiteral("Trusted by: %1").arg(listed(trusting))};
    if (!trusting.isEmpty())
        return {QStringLiteral("Certificate partly trusted"),
                ColorRole::orange,
                1.0,
                ColorRole::secondary,
                QStringLiteral("Not trusted by: %1\nTrusted by: %2")
                    .arg(listed(missing), listed(trusting))};
    return {QStringLiteral("Certificate not trusted"),
            ColorRole::secondary,
            0.4,
            ColorRole::secondary,
            missing.isEmpty() ? QString()
                              : QStringLiteral("Not trusted by: %1").arg(listed(missing))};
}

StatusFooter::StatusFooter(AppModel& model, QWidget* parent) : QWidget(parent), model_(model)
{
    setObjectName(QStringLiteral("statusFooter"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(4);
    for (std::size_t i = 0; i < circles_.size(); ++i) {
        auto* row = new QHBoxLayout;
        row->setSpacing(6);
        circles_[i] = new Circle(this);
        labels_[i] = new QLabel(this);
        labels_[i]->setTextFormat(Qt::PlainText);
        row->addWidget(circles_[i], 0, Qt::AlignVCenter);
        row->addWidget(labels_[i], 1, Qt::AlignVCenter);
        column->addLayout(row);
    }
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    connect(&model_.proxy(), &ProxyController::isRunningChanged, this, &StatusFooter::refresh);
    connect(&model_.settings(), &Settings::configurationChanged, this, &StatusFooter::refresh);
    connect(&model_.system(), &SystemProxyState::enabledChanged, this, &StatusFooter::refresh);
    connect(&model_.system(),
            &SystemProxyState::certificateTrustedChanged,
            this,
            &StatusFooter::refresh);
    refresh();
}

StatusFooter::~StatusFooter() = default;

QStringList StatusFooter::texts() const
{
    QStringList result;
    for (const QLabel* label : labels_)
        result << label->text();
    return result;
}

QStringList StatusFooter::toolTips() const
{
    QStringList result;
    for (const QLabel* label : labels_)
        result << label->toolTip();
    return result;
}

void StatusFooter::refresh()
{
    // The port the server is bound to while it runs: for the 0.6 s before a port change's
    // restart, and after a refused one, the configuration is not what listens.
    const auto bound = model_.server() ? model_.server()->boundPort() : std::nullopt;
    const bool running = model_.proxy().isRunning();
    const auto shown =
        rows(running,
             running && bound ? std::int64_t{*bound} : model_.settings().configuration().port,
             model_.system().enabled(),
             model_.system().certificateTrust());
    const QFont font = theme::caption(QWidget::font());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        circles_[i]->show(shown[i].circle, shown[i].circleOpacity);
        labels_[i]->setText(shown[i].text);
        labels_[i]->setToolTip(shown[i].toolTip);
        // A screen reader reads the reason with the state, as the tooltip shows it on hover.
        labels_[i]->setAccessibleDescription(shown[i].toolTip);
        labels_[i]->setFont(font);
        QPalette palette = labels_[i]->palette();
        palette.setColor(QPalette::WindowText, theme::color(shown[i].textRole, this->palette()));
        labels_[i]->setPalette(palette);
    }
}

void StatusFooter::paintEvent(QPaintEvent*)
{
    // The bar material: a shade apart from the sidebar, with a hairline above it, reaching the
    // column's edges.
    QPainter painter(this);
    const QPalette& p = palette();
    const QColor window = p.color(QPalette::Window);
    painter.fillRect(rect(), theme::isDark(p) ? window.lighter(118) : window.darker(104));
    painter.setPen(p.color(QPalette::Mid));
    painter.drawLine(rect().topLeft(), rect().topRight());
}

void StatusFooter::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The text colours are mixed from the palette, so a scheme change redraws them.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange)
        refresh();
}

} // namespace qg
