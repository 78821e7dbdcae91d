#include "Views/traffic/TrafficView.h"

#include "App/AppModel.h"
#include "Model/SessionStore.h"
#include "Views/common/Theme.h"
#include "Views/traffic/TrafficContent.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

namespace qg {

TrafficView::TrafficView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The window's title is the section's name; the counts change with every arrival and stay
    // in the section's own header, where redrawing them costs nothing outside the window.
    setWindowTitle(QStringLiteral("Traffic"));

    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 8, 12, 8);
    header->setSpacing(10);
    title_ = new QLabel(QStringLiteral("Traffic"), this);
    QFont titleFont = theme::title(font(), 1.25);
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    header->addWidget(title_, 0, Qt::AlignBaseline);
    subtitle_ = new QLabel(this);
    header->addWidget(subtitle_, 0, Qt::AlignBaseline);
    limit_ = new QLabel(limitText(), this);
    limit_->setObjectName(QStringLiteral("limitNote"));
    limit_->setToolTip(
        QStringLiteral("The oldest requests of this run were removed to keep the list at %1")
            .arg(QLocale(QLocale::English).toString(qulonglong(SessionStore::kLimit))));
    limit_->hide();
    header->addWidget(limit_, 0, Qt::AlignBaseline);
    note_ = new QLabel(this);
    note_->setObjectName(QStringLiteral("actionNote"));
    note_->setFont(theme::caption(font()));
    note_->hide();
    header->addWidget(note_, 0, Qt::AlignBaseline);
    header->addStretch(1);
    layout->addLayout(header);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    layout->addWidget(divider);

    content_ = new TrafficContent(
        model_, model_.trafficList(), {TrafficTableModel::kInitialComparator}, this);
    layout->addWidget(content_, 1);
    connect(content_, &TrafficContent::countsChanged, this, &TrafficView::showCounts);
    showCounts(content_->tableModel()->rowCount(), model_.session().count());

    // What the last action came to (an export, an import) beside the counts for a few seconds:
    // visible without asking for a click. Failures also get an alert from whoever ran it.
    noteTimer_.setSingleShot(true);
    noteTimer_.setInterval(kNoteMilliseconds);
    connect(&noteTimer_, &QTimer::timeout, note_, &QLabel::hide);
    connect(&model_, &AppModel::lastActionMessageChanged, this, [this] {
        const auto& message = model_.lastActionMessage();
        if (!message || message->isEmpty() || model_.lastActionSection() != SidebarItem::traffic)
            return;
        note_->setText(QStringLiteral("· ") + *message);
        note_->show();
        noteTimer_.start();
    });
    recolour();
}

TrafficView::~TrafficView() = default;

QString TrafficView::subtitle(int shown, int total)
{
    if (shown == total)
        return QStringLiteral("%1 requests").arg(total);
    return QStringLiteral("%1 of %2 requests").arg(shown).arg(total);
}

QString TrafficView::limitText()
{
    // Grouped the English way, as every other text of the window is English.
    return QStringLiteral("Showing the latest %1")
        .arg(QLocale(QLocale::English).toString(qulonglong(SessionStore::kLimit)));
}

QString TrafficView::subtitleText() const
{
    return subtitle_->text();
}

bool TrafficView::showsLimit() const
{
    return !limit_->isHidden();
}

QString TrafficView::noteText() const
{
    return note_->isHidden() ? QString() : note_->text().mid(2);
}

void TrafficView::showCounts(int shown, int total)
{
    // Rows pushed out by the limit are gone for good this run; say so until the list is cleared.
    limit_->setVisible(model_.session().evictedCount() > 0);
    const QString text = subtitle(shown, total);
    if (text == subtitle_->text())
        return;
    subtitle_->setText(text);
}

void TrafficView::recolour()
{
    QPalette palette = subtitle_->palette();
    palette.setColor(QPalette::WindowText, theme::color(ColorRole::secondary, this->palette()));
    subtitle_->setPalette(palette);
    note_->setPalette(palette);
    QPalette limitPalette = limit_->palette();
    limitPalette.setColor(QPalette::WindowText, theme::color(ColorRole::orange, this->palette()));
    limit_->setPalette(limitPalette);
}

void TrafficView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        recolour();
}

} // namespace qg
