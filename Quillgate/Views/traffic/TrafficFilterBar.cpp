#include "Views/traffic/TrafficFilterBar.h"

#include "Model/SessionStore.h"
#include "Model/TrafficList.h"
#include "Views/common/Symbols.h"
#include "Views/common/Theme.h"
#include "Views/traffic/SearchDeeperControls.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QCompleter>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QStringListModel>
#include <QToolButton>

namespace qg {

namespace {

constexpr int kSymbolSize = 14;

// The search row's rounded field: the text background with a faint outline, in both schemes;
// the outline turns red while the text has terms that are ignored.
class SearchFrame final : public QWidget
{
  public:
    using QWidget::QWidget;

    bool flagged() const noexcept { return flagged_; }
    void setFlagged(bool flagged)
    {
        if (flagged == flagged_)
            return;
        flagged_ = flagged;
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
        painter.setBrush(palette().color(QPalette::Base));
        painter.setPen(flagged_ ? QPen(theme::color(ColorRole::red, palette()), 1.5)
                                : QPen(theme::color(ColorRole::secondary, palette(), 0.25), 1));
        painter.drawRoundedRect(box, 6, 6);
    }

  private:
    bool flagged_ = false;
};

} // namespace

QString TrafficFilterBar::searchToolTip()
{
    return QStringLiteral("Words match the URL, method or status; header: a header name or "
                          "value, body: the first 4 KB of a text body. Keys: %1; - before a term "
                          "leaves it out.")
        .arg(TrafficFilter::keyNames());
}

TrafficFilterBar::TrafficFilterBar(TrafficList& list, QWidget* parent)
    : QWidget(parent), list_(list)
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
    search_->setText(list_.searchText());
    // The field's own background is the rounded frame behind it.
    search_->setAttribute(Qt::WA_MacShowFocusRect, false);
    search_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    inner->addWidget(search_, 1);
    deeper_ = new SearchDeeperControls(field_);
    inner->addWidget(deeper_);
    clearSearch_ = new QToolButton(field_);
    clearSearch_->setAutoRaise(true);
    clearSearch_->setFocusPolicy(Qt::NoFocus);
    clearSearch_->setToolTip(QStringLiteral("Clear filter"));
    clearSearch_->setAccessibleName(QStringLiteral("Clear filter"));
    clearSearch_->setIconSize(QSize(kSymbolSize, kSymbolSize));
    clearSearch_->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; }"));
    clearSearch_->setVisible(!list_.searchText().isEmpty());
    inner->addWidget(clearSearch_);
    row->addWidget(field_, 1);

    focusedOnly_ = new QCheckBox(QStringLiteral("Focused only"), this);
    focusedOnly_->setToolTip(QStringLiteral("Show only hosts in your Focus list"));
    focusedOnly_->setChecked(list_.focusedOnly());
    row->addWidget(focusedOnly_);
    hideTunnels_ = new QCheckBox(QStringLiteral("Hide tunnels"), this);
    hideTunnels_->setToolTip(QStringLiteral("Hide HTTPS connections that were not decrypted"));
    hideTunnels_->setChecked(list_.hideTunnels());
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

    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
        clearSearch_->setVisible(!text.isEmpty());
        list_.setSearchText(text);
        showProblems();
        if (text.isEmpty() && completer_)
            completer_->popup()->hide();
    });
    completions_ = new QStringListModel(this);
    completer_ = new QCompleter(completions_, this);
    completer_->setWidget(search_);
    // The list is already the values for the term being typed, filtered by the store.
    completer_->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    completer_->setCaseSensitivity(Qt::CaseInsensitive);
    connect(completer_,
            qOverload<const QString&>(&QCompleter::activated),
            this,
            &TrafficFilterBar::acceptCompletion);
    // Only what the user types asks for values: text set from elsewhere opens no popup.
    connect(search_, &QLineEdit::textEdited, this, &TrafficFilterBar::offerCompletions);
    connect(clearSearch_, &QToolButton::clicked, this, [this] {
        list_.setSearchText(QString());
        search_->setFocus();
    });
    connect(&list_, &TrafficList::searchTextChanged, this, [this] {
        if (search_->text() != list_.searchText())
            search_->setText(list_.searchText());
        showProblems();
    });
    connect(deeper_, &SearchDeeperControls::deepToggled, this, [this](bool on) {
        list_.setDeepSearch(on);
    });
    connect(focusedOnly_, &QCheckBox::toggled, this, [this](bool on) { list_.setFocusedOnly(on); });
    connect(&list_, &TrafficList::focusedOnlyChanged, this, [this] {
        focusedOnly_->setChecked(list_.focusedOnly());
    });
    connect(hideTunnels_, &QCheckBox::toggled, this, [this](bool on) { list_.setHideTunnels(on); });
    connect(&list_, &TrafficList::hideTunnelsChanged, this, [this] {
        hideTunnels_->setChecked(list_.hideTunnels());
    });
    connect(clearTraffic_, &QToolButton::clicked, this, [this] { list_.store().clear(); });

    showProblems();
    recolour();
}

TrafficFilterBar::~TrafficFilterBar() = default;

bool TrafficFilterBar::showsProblems() const
{
    return static_cast<const SearchFrame*>(field_)->flagged();
}

void TrafficFilterBar::setNothingMatches(bool nothing)
{
    if (nothingMatches_ == nothing)
        return;
    nothingMatches_ = nothing;
    showProblems();
}

void TrafficFilterBar::showProblems()
{
    const TrafficFilter& filter = list_.searchFilter();
    const bool flagged = !filter.problems().empty();
    static_cast<SearchFrame*>(field_)->setFlagged(flagged);
    deeper_->setState(filter.canSearchDeeper(), filter.isDeep());
    if (nothingMatches_)
        search_->setToolTip(filter.noMatchText());
    else
        search_->setToolTip(flagged ? filter.problemText() : searchToolTip());
}

void TrafficFilterBar::offerCompletions(const QString& text)
{
    // Values are offered once a known key and its colon are typed; other terms (plain words,
    // a key half typed) get no popup in the way. The store counts the values over its traffic
    // once per keystroke here, and only while such a term is being typed.
    QStringList candidates;
    completionFrom_ = text.size();
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon >= 0 && !text.mid(colon).contains(u' ')) {
        const TrafficFilter::Completion completion = list_.store().searchCompletions(text);
        completionFrom_ = completion.replaceFrom;
        // A candidate equal to what is typed has nothing left to offer.
        const QString typed = text.mid(completion.replaceFrom);
        for (const QString& candidate : completion.candidates)
            if (candidate.contains(u':') && candidate.compare(typed, Qt::CaseInsensitive) != 0)
                candidates << candidate;
    }
    completions_->setStringList(candidates);
    if (candidates.isEmpty()) {
        completer_->popup()->hide();
        return;
    }
    completer_->complete();
}

void TrafficFilterBar::acceptCompletion(const QString& candidate)
{
    const QString text = search_->text().left(completionFrom_) + candidate;
    search_->setText(text);
    search_->setCursorPosition(int(text.size()));
    completions_->setStringList({});
}

void TrafficFilterBar::recolour()
{
    symbol_->setPixmap(symbols::pixmap(
        "magnifyingglass", ColorRole::secondary, palette(), kSymbolSize, devicePixelRatioF()));
    clearSearch_->setIcon(symbols::icon("xmark.circle.fill", ColorRole::secondary, this));
    clearTraffic_->setIcon(symbols::icon("trash", ColorRole::primary, this));
}

void TrafficFilterBar::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        recolour();
}

} // namespace qg
