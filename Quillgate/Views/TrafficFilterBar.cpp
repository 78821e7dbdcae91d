/*
 * Builds the search field, the check boxes and the clear button and ties them to the session
 * store. A widget's signal calls a setter of the store, and the store's change signal copies the
 * stored value back, so a change made elsewhere shows here too. The widgets take their first
 * values from the store before anything is connected, so building the bar writes nothing back.
 * Icons hold fixed colours and are made again when the palette changes.
 */
#include "Views/TrafficFilterBar.h"

#include "Model/SessionStore.h"
#include "Views/Symbols.h"
#include "Views/Theme.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

namespace qg {

namespace {

constexpr int kSymbolSize = 14;

// The search row's rounded field: the text background with a faint outline, in both schemes.
class SearchFrame final : public QWidget
{
  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A pen one pixel wide is centred on its path. Moving the path in by half a pixel keeps
        // the outline inside: at a width of 100 it runs from 0.5 to 99.5 and covers 0 to 100.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setBrush(palette().color(QPalette::Base));
        painter.setPen(QPen(theme::color(ColorRole::secondary, palette(), 0.25), 1));
        painter.drawRoundedRect(box, 6, 6);
    }
};

} // namespace

// The store is kept by reference and has to outlive the bar.
TrafficFilterBar::TrafficFilterBar(SessionStore& store, QWidget* parent)
    : QWidget(parent), store_(store)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(12);

    field_ = new SearchFrame(this);
    auto* inner = new QHBoxLayout(field_);
    inner->setContentsMargins(6, 6, 6, 6);
    inner->setSpacing(6);
    symbol_ = new QLabel(field_);
    symbol_->setFixedSize(kSymbolSize, kSymbolSize);
    inner->addWidget(symbol_);
    search_ = new QLineEdit(field_);
    search_->setFrame(false);
    search_->setPlaceholderText(QStringLiteral("Filter by URL, method or status"));
    search_->setAccessibleName(QStringLiteral("Filter"));
    search_->setText(store_.searchText());
    // The field's own background is the rounded frame behind it.
    search_->setAttribute(Qt::WA_MacShowFocusRect, false);
    search_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    inner->addWidget(search_, 1);
    clearSearch_ = new QToolButton(field_);
    clearSearch_->setAutoRaise(true);
    // A click leaves the keyboard focus where it is, and Tab passes the button by.
    clearSearch_->setFocusPolicy(Qt::NoFocus);
    clearSearch_->setToolTip(QStringLiteral("Clear filter"));
    clearSearch_->setAccessibleName(QStringLiteral("Clear filter"));
    clearSearch_->setIconSize(QSize(kSymbolSize, kSymbolSize));
    clearSearch_->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; }"));
    // Set by hand here, since the text was filled in before textChanged was connected.
    clearSearch_->setVisible(!store_.searchText().isEmpty());
    inner->addWidget(clearSearch_);
    row->addWidget(field_, 1);

    focusedOnly_ = new QCheckBox(QStringLiteral("Focused only"), this);
    focusedOnly_->setToolTip(QStringLiteral("Show only hosts in your Focus list"));
    focusedOnly_->setChecked(store_.focusedOnly());
    row->addWidget(focusedOnly_);
    hideTunnels_ = new QCheckBox(QStringLiteral("Hide tunnels"), this);
    hideTunnels_->setToolTip(QStringLiteral("Hide HTTPS connections that were not decrypted"));
    hideTunnels_->setChecked(store_.hideTunnels());
    row->addWidget(hideTunnels_);

    clearTraffic_ = new QToolButton(this);
    clearTraffic_->setAutoRaise(true);
    // The shortcut belongs to the application's menu; the tooltip names it in this platform's
    // notation.
    clearTraffic_->setToolTip(
        QStringLiteral("Clear traffic (%1)")
            .arg(QKeySequence(Qt::CTRL | Qt::Key_K).toString(QKeySequence::NativeText)));
    clearTraffic_->setAccessibleName(QStringLiteral("Clear traffic"));
    row->addWidget(clearTraffic_);

    // textChanged, unlike textEdited, also fires when the program sets the text, so the clear
    // button follows changes that come from the store.
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
        clearSearch_->setVisible(!text.isEmpty());
        store_.setSearchText(text);
    });
    connect(clearSearch_, &QToolButton::clicked, this, [this] {
        // Only the store is cleared here; the field empties through searchTextChanged below.
        store_.setSearchText(QString());
        search_->setFocus();
    });
    connect(&store_, &SessionStore::searchTextChanged, this, [this] {
        // Skips the echo of the user's own typing, as setText() would move the cursor to the end.
        // Typing "x" inside "ab" gives "axb" on both sides, and the cursor stays behind the "x".
        if (search_->text() != store_.searchText())
            search_->setText(store_.searchText());
    });
    // This does not loop with the connection below: setChecked() with the state the box already
    // has emits no toggled signal.
    connect(focusedOnly_, &QCheckBox::toggled, this, [this](bool on) { store_.setFocusedOnly(on); });
    connect(&store_, &SessionStore::focusedOnlyChanged, this,
            [this] { focusedOnly_->setChecked(store_.focusedOnly()); });
    connect(hideTunnels_, &QCheckBox::toggled, this, [this](bool on) { store_.setHideTunnels(on); });
    connect(&store_, &SessionStore::hideTunnelsChanged, this,
            [this] { hideTunnels_->setChecked(store_.hideTunnels()); });
    connect(clearTraffic_, &QToolButton::clicked, this, [this] { store_.clear(); });

    // Comes after all three widgets that recolour() touches exist; without this call they would
    // have no picture until the first palette change.
    recolour();
}

TrafficFilterBar::~TrafficFilterBar() = default;

void TrafficFilterBar::recolour()
{
    // The label's pixmap fits only the pixel ratio the bar has at this moment, whereas the two
    // icons below carry versions for ratios 1 and 2.
    symbol_->setPixmap(symbols::pixmap("magnifyingglass", ColorRole::secondary, palette(),
                                       kSymbolSize, devicePixelRatioF()));
    clearSearch_->setIcon(symbols::icon("xmark.circle.fill", ColorRole::secondary, this));
    clearTraffic_->setIcon(symbols::icon("trash", ColorRole::primary, this));
}

void TrafficFilterBar::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Runs after the base class has handled the event. Changing the icons raises no palette
    // change, so this does not call itself again.
    if (event->type() == QEvent::PaletteChange)
        recolour();
}

} // namespace qg
