#include "Views/traffic/SearchDeeperControls.h"

#include "Model/SessionSearchRunner.h"
#include "Views/common/Symbols.h"
#include "Views/common/Theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QProgressBar>
#include <QSignalBlocker>
#include <QToolButton>
#include <algorithm>
#include <cmath>

namespace qg {

namespace {

constexpr int kSteps = 1000;
constexpr int kSymbolSize = 14;
constexpr int kBarHeight = 3;

// The magnifying glass with a small plus at its lower right: search further.
QIcon deeperIcon(const QWidget& widget)
{
    const qreal ratio = widget.devicePixelRatioF();
    QPixmap glass = symbols::pixmap(
        "magnifyingglass", ColorRole::secondary, widget.palette(), kSymbolSize, ratio);
    QPixmap icon(glass.size());
    icon.setDevicePixelRatio(ratio);
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawPixmap(0, 0, glass);
    const QPixmap plus =
        symbols::pixmap("plus", ColorRole::accent, widget.palette(), kSymbolSize / 2 + 2, ratio);
    painter.drawPixmap(kSymbolSize / 2 - 1, kSymbolSize / 2 - 1, plus);
    painter.end();
    return QIcon(icon);
}

} // namespace

SearchDeeperControls::SearchDeeperControls(QWidget* field) : QWidget(field), field_(field)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);

    auto button = [this](const QString& name, const QString& tip) {
        auto* b = new QToolButton(this);
        b->setAutoRaise(true);
        b->setFocusPolicy(Qt::NoFocus);
        b->setText(name);
        b->setToolTip(tip);
        b->setAccessibleName(name);
        b->setToolButtonStyle(Qt::ToolButtonIconOnly);
        b->setIconSize(QSize(kSymbolSize, kSymbolSize));
        // No taller than the text: the field keeps the height it has without them.
        b->setFixedSize(kSymbolSize + 6, kSymbolSize + 4);
        return b;
    };
    deeper_ = button(QStringLiteral("Search deeper"),
                     QStringLiteral("Search deeper: the first 64 KB of text bodies, not only the "
                                    "first 4 KB; plain words match headers and bodies too"));
    deeper_->setCheckable(true);
    row->addWidget(deeper_);
    // A stop square, not a cross: the field already has a cross that clears the text.
    cancel_ = button(QStringLiteral("Cancel search"), QStringLiteral("Cancel search"));
    row->addWidget(cancel_);

    progress_ = new QProgressBar(field_);
    progress_->setRange(0, kSteps);
    progress_->setTextVisible(false);
    progress_->setAccessibleName(QStringLiteral("Search progress"));
    field_->installEventFilter(this);

    connect(deeper_, &QToolButton::toggled, this, &SearchDeeperControls::deepToggled);
    connect(cancel_, &QToolButton::clicked, this, &SearchDeeperControls::cancelRequested);
    setState(false, false);
    endProgress();
    recolour();
}

SearchDeeperControls::~SearchDeeperControls() = default;

void SearchDeeperControls::setState(bool offered, bool deep)
{
    const QSignalBlocker quiet(deeper_);
    deeper_->setChecked(deep);
    deeper_->setVisible(offered || deep);
}

void SearchDeeperControls::showProgress(double fraction)
{
    progress_->setValue(static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * kSteps)));
    placeProgress();
    progress_->setVisible(true);
    progress_->raise();
    cancel_->setVisible(true);
}

void SearchDeeperControls::endProgress()
{
    progress_->setVisible(false);
    cancel_->setVisible(false);
    progress_->setValue(0);
}

bool SearchDeeperControls::showsProgress() const
{
    return progress_->isVisibleTo(field_);
}

void SearchDeeperControls::follow(SessionSearchRunner& runner)
{
    connect(&runner, &SessionSearchRunner::started, this, [this] { showProgress(0); });
    connect(&runner, &SessionSearchRunner::progress, this, &SearchDeeperControls::showProgress);
    connect(&runner, &SessionSearchRunner::finished, this, &SearchDeeperControls::endProgress);
    connect(this, &SearchDeeperControls::cancelRequested, &runner, &SessionSearchRunner::cancel);
    if (runner.isRunning())
        showProgress(0);
}

// Along the bottom edge, inside the field's rounded outline.
void SearchDeeperControls::placeProgress()
{
    const int inset = 6;
    progress_->setGeometry(
        inset, field_->height() - kBarHeight - 2, field_->width() - 2 * inset, kBarHeight);
}

bool SearchDeeperControls::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == field_ && event->type() == QEvent::Resize)
        placeProgress();
    return QWidget::eventFilter(watched, event);
}

void SearchDeeperControls::recolour()
{
    deeper_->setIcon(deeperIcon(*this));
    cancel_->setIcon(symbols::icon("stop.fill", ColorRole::secondary, this));
    const QColor accent = theme::color(ColorRole::accent, palette());
    const QColor track = theme::color(ColorRole::secondary, palette(), 0.15);
    progress_->setStyleSheet(
        QStringLiteral("QProgressBar { border: none; border-radius: 1px; background: %1; }"
                       "QProgressBar::chunk { border-radius: 1px; background: %2; }")
            .arg(track.name(QColor::HexArgb), accent.name(QColor::HexArgb)));
}

void SearchDeeperControls::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        recolour();
}

} // namespace qg
