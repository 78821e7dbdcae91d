/*
 * Builds the scrolling setup page once, then keeps it current by redrawing it whole. The
 * constructor creates the banner and the cards, connects the model's change signals to refresh(),
 * fills the page from the present state and last asks for a new status reading. User actions go to
 * the card objects or the model, and what they change comes back through those signals. Since
 * refresh() uses the banner and every card without null checks, all of them must exist before it
 * first runs. The lookup methods search the live widget tree instead of keeping lists of their
 * own.
 */
#include "Views/setup/SetupView.h"

#include "App/AppModel.h"
#include "Views/common/SectionStyle.h"
#include "Views/common/Symbols.h"
#include "Views/setup/CertificateCard.h"
#include "Views/setup/CommandRow.h"
#include "Views/setup/FlutterCard.h"
#include "Views/setup/ProxyCard.h"
#include "Views/setup/RoutingCard.h"
#include "Views/setup/SessionsCard.h"
#include "Views/setup/StepCard.h"
#include "Views/setup/TipsCard.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace qg {

namespace {

namespace style = sectionstyle;

// The banner's rounded accent background.
class Banner final : public QWidget
{
  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 8, 8);
        // The colour is taken from the palette at paint time, so a repaint after a palette change
        // shows the new accent.
        painter.fillPath(shape, theme::color(ColorRole::accent, palette(), 0.12));
    }
};

} // namespace

int SetupView::readablePageWidth(const QFont& font)
{
    // Room for a command line or a row of buttons beside their captions, which the cards put
    // side by side; a caption's sentence rarely reaches across. 1,080 px where a character
    // averages 6 px.
    constexpr int kCharacters = 180;
    constexpr int kPageMargins = 2 * 20;
    // With an average of 6 px this gives 6 * 180 + 40 = 1,120 px. In a section 1,400 px wide the
    // page stops there and the spacer takes the other 280 px. A larger font widens the page in
    // proportion.
    return QFontMetrics(font).averageCharWidth() * kCharacters + kPageMargins;
}

SetupView::SetupView(AppModel& model, QWidget* parent) : SetupView(model, Hooks::system(), parent)
{
}

SetupView::SetupView(AppModel& model, Hooks hooks, QWidget* parent) : QWidget(parent), model_(model)
{
    setWindowTitle(QStringLiteral("Setup"));
    auto* scroll = new QScrollArea(this);
    // Lets the scroll area fit the holder to the viewport's width. Otherwise the holder would stay
    // at its own size hint, and with the horizontal bar off, anything beyond the edge could not be
    // reached.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);

    auto* holder = new QWidget(scroll);
    auto* holderLayout = new QHBoxLayout(holder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    auto* page = new QWidget(holder);
    page->setMaximumWidth(readablePageWidth(font()));
    // As wide as the section up to a readable measure, leading-aligned: the spacer takes what
    // the page cannot.
    holderLayout->addWidget(page, 1);
    holderLayout->addStretch(0);
    page_ = new QVBoxLayout(page);
    page_->setSpacing(18);
    page_->setContentsMargins(20, 20, 20, 20);
    page_->setAlignment(Qt::AlignTop);
    scroll->setWidget(holder);

    page_->addWidget(buildBanner());
    proxy_ = new ProxyCard(model_, this);
    // Must come before the routing card: that call moves hooks away, after which its functions can
    // no longer be relied on.
    certificate_ = new CertificateCard(model_, hooks, this);
    routing_ = new RoutingCard(model_, std::move(hooks), this);
    flutter_ = new FlutterCard(model_, this);
    cards_[0] = proxy_->card();
    cards_[1] = certificate_->card();
    cards_[2] = routing_->card();
    cards_[3] = flutter_->card();
    cards_[4] = makeTipsCard(this);
    sessions_ = new SessionsCard(model_, this);
    cards_[5] = sessions_->card();
    // Adding a card to the layout makes it a child of the page. The array order is therefore both
    // the order on screen and the order in which findChildren() meets the cards, which
    // commandRows() and visibleTexts() depend on.
    for (StepCard* card : cards_)
        page_->addWidget(card);

    // Any change of a part the cards show refreshes the whole page, as one status refresh may
    // touch several cards.
    const auto follow = [this](auto* part, auto... changes) {
        (connect(part, changes, this, &SetupView::refresh), ...);
    };
    // Each connection has this view as its receiver, so Qt drops it when the view is destroyed and
    // the longer-lived model never calls into a deleted page.
    follow(
        &model_.proxy(), &ProxyController::isRunningChanged, &ProxyController::portRefusalChanged);
    follow(&model_.settings(), &Settings::configurationChanged);
    follow(&model_.system(),
           &SystemProxyState::certificateTrustedChanged,
           &SystemProxyState::enabledChanged);
    follow(&model_, &AppModel::lastActionMessageChanged);
    follow(&model_.devices(),
           &DeviceActions::iosSimulatorsChanged,
           &DeviceActions::androidDevicesChanged,
           &DeviceActions::adbAvailableChanged);
    follow(&model_.status(), &StatusPolling::refreshed);

    // On appearing: the field shows the current port (the proxy card took it), and the status is
    // read afresh.
    refresh();
    // Comes after the connections, so the refreshed signal finds refresh() listening whether it is
    // sent during this call or later. Until then the page shows the state the model already had.
    model_.status().refresh();
}

SetupView::~SetupView() = default;

QWidget* SetupView::buildBanner()
{
    banner_ = new Banner(this);
    banner_->setObjectName(QStringLiteral("messageBanner"));
    auto* line = new QHBoxLayout(banner_);
    line->setContentsMargins(10, 10, 10, 10);
    line->setSpacing(8);
    auto* icon = new QLabel(banner_);
    icon->setPixmap(
        symbols::pixmap("info.circle", ColorRole::accent, palette(), 16, devicePixelRatioF()));
    line->addWidget(icon, 0, Qt::AlignTop);
    bannerText_ = style::label(QString(), font(), ColorRole::primary, banner_, true);
    bannerText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    line->addWidget(bannerText_, 1);
    auto* close =
        style::iconButton("xmark", QStringLiteral("Close"), ColorRole::secondary, banner_);
    // Only the message is cleared here. Hiding the banner is left to refresh(), reached through
    // lastActionMessageChanged, so visibility is decided in one place.
    connect(
        close, &QToolButton::clicked, this, [this] { model_.setLastActionMessage(std::nullopt); });
    line->addWidget(close, 0, Qt::AlignTop);
    return banner_;
}

QLineEdit* SetupView::portField() const noexcept
{
    return proxy_->portField();
}

QCheckBox* SetupView::verifySwitch() const noexcept
{
    return proxy_->verifySwitch();
}

StepCard* SetupView::card(int number) const
{
    // Numbers count from 1 as on the badges: card(5) is cards_[4], the tips, while card(0) and
    // card(7) give nullptr.
    return number >= 1 && number <= kCards ? cards_[number - 1] : nullptr;
}

QPushButton* SetupView::button(const QString& text) const
{
    // Compares the text as the user sees it: a button set to "A && B" is found by "A & B". text()
    // returns a copy, so the replacement leaves the button alone. Hidden buttons count too, and of
    // several equal texts the first found wins.
    for (QPushButton* b : findChildren<QPushButton*>()) {
        // "&&" shows one ampersand; a single one would mark a shortcut letter.
        if (b->text().replace(QStringLiteral("&&"), QStringLiteral("&")) == text)
            return b;
    }
    return nullptr;
}

QList<CommandRow*> SetupView::commandRows() const
{
    QList<CommandRow*> rows;
    for (CommandRow* r : findChildren<CommandRow*>()) {
        // isVisibleTo() asks whether the row would show if this view did, so the answer also holds
        // before the window is opened. It takes a non-const widget, hence the cast; nothing is
        // modified.
        if (r->isVisibleTo(const_cast<SetupView*>(this)))
            rows << r;
    }
    return rows;
}

QStringList SetupView::visibleTexts() const
{
    QStringList texts;
    auto* self = const_cast<SetupView*>(this);
    for (QWidget* w : findChildren<QWidget*>()) {
        if (!w->isVisibleTo(self))
            continue;
        // Labels without text, such as those holding only a pixmap, are skipped. Tool buttons are
        // not QPushButtons, so the banner's close button adds nothing.
        if (auto* label = qobject_cast<QLabel*>(w); label && !label->text().isEmpty())
            texts << label->text();
        else if (auto* b = qobject_cast<QPushButton*>(w))
            texts << b->text().replace(QStringLiteral("&&"), QStringLiteral("&"));
    }
    return texts;
}

void SetupView::applyPort()
{
    proxy_->applyPort();
}

void SetupView::exportCertificate()
{
    certificate_->exportCertificate();
}

void SetupView::refresh()
{
    // Only what was done here: a HAR file's outcome is the traffic list's.
    const auto& message = model_.lastActionMessage();
    // Both conditions matter: the model keeps one last message for all sections, so a message from
    // another one must leave this banner hidden.
    const bool ours = message && model_.lastActionSection() == SidebarItem::setup;
    banner_->setVisible(ours);
    if (ours)
        bannerText_->setText(*message);

    proxy_->refresh();
    certificate_->refresh();
    routing_->refresh();
    flutter_->refresh();
    sessions_->refresh();
    // These two steps have no finished state. Running after sessions_->refresh(), the calls leave
    // both badges on their numbers whatever was set before.
    cards_[4]->setDone(std::nullopt);
    cards_[5]->setDone(std::nullopt);
}

} // namespace qg
