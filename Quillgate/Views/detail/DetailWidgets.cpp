/*
 * Supplies the small widgets a detail view is built from: dividers, coloured and elided labels,
 * placeholders, a segmented choice and selectable text that sizes itself. Colours derive from the
 * palette, so palette changes drive much of the code: text roles are reapplied by an event filter,
 * while pixmaps and the style sheet are rebuilt in changeEvent(). Several of these updates can
 * trigger the event that started them, and a flag or a comparison with the present state ends the
 * cycle. Ownership follows Qt's parent and child tree.
 */
#include "Views/detail/DetailWidgets.h"

#include "Views/common/Symbols.h"

#include <QAbstractTextDocumentLayout>
#include <QButtonGroup>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

namespace qg {

// Makes a one-pixel rule in the palette's Mid colour. Both the WindowText colour and the
// foreground role are set to it, so the line has that colour whichever of the two it is drawn
// from.
QFrame* makeDivider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    QPalette palette = line->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::Mid));
    line->setPalette(palette);
    line->setForegroundRole(QPalette::Mid);
    return line;
}

namespace {
// Keeps a widget's text colour on its role when the application's palette changes (the colour
// derives from the palette, so a fixed one would vanish in the other scheme).
class RoleColorer final : public QObject
{
  public:
    // The coloured widget is also the QObject parent, so this filter is deleted along with it and
    // needs no other owner.
    RoleColorer(QWidget* widget, ColorRole role) : QObject(widget), widget_(widget), role_(role)
    {
        widget->installEventFilter(this);
        apply();
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // setPalette() in apply() sends a PaletteChange to the same widget before it returns;
        // without the applying_ check that would call apply() again from inside itself.
        if (watched == widget_ && event->type() == QEvent::PaletteChange && !applying_)
            apply();
        // The event is only observed: returning false lets the widget handle it as usual.
        return false;
    }
    void setRole(ColorRole role)
    {
        role_ = role;
        apply();
    }

  private:
    void apply()
    {
        applying_ = true;
        QPalette palette = widget_->palette();
        // The parent's palette is the source because the widget's own already carries the colours
        // written here earlier. A widget without a parent has only its own palette to go by.
        const QColor color = theme::color(
            role_, widget_->parentWidget() ? widget_->parentWidget()->palette() : palette);
        // Both roles are written because widgets differ in which one they draw with: labels use
        // WindowText, text editors use Text.
        palette.setColor(QPalette::WindowText, color);
        palette.setColor(QPalette::Text, color);
        widget_->setPalette(palette);
        applying_ = false;
    }

    QWidget* widget_;
    ColorRole role_;
    bool applying_ = false;
};
} // namespace

void setTextRole(QWidget* widget, ColorRole role)
{
    if (auto* existing = widget->findChild<RoleColorer*>(QString(), Qt::FindDirectChildrenOnly)) {
        existing->setRole(role);
        return;
    }
    new RoleColorer(widget, role);
}

QLabel* makeSectionTitle(const QString& text, QWidget* parent)
{
    auto* title = new QLabel(text, parent);
    QFont font = theme::caption(title->font());
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    setTextRole(title, ColorRole::secondary);
    return title;
}

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setFullText(const QString& text)
{
    // full_ keeps the whole text, from which the hints and the painting are computed; elision
    // happens only while painting, so nothing is lost when the label is narrow. updateGeometry()
    // makes the layout ask for the new hints.
    full_ = text;
    setText(text);
    setToolTip(text);
    updateGeometry();
}

void ElidedLabel::setShrinks(bool shrinks)
{
    shrinks_ = shrinks;
    updateGeometry();
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QFontMetrics metrics(font());
    // A label that may not shrink reports its full width as the minimum, so the layout has to take
    // the space from its neighbours.
    if (!shrinks_)
        return sizeHint();
    // The floor is six times the width of an "M", or the text's own width when that is less, so a
    // short text never demands more room than it uses.
    return {
        std::min(metrics.horizontalAdvance(full_), metrics.horizontalAdvance(QLatin1Char('M')) * 6),
        metrics.height()};
}

QSize ElidedLabel::sizeHint() const
{
    const QFontMetrics metrics(font());
    // The extra pixel leaves a little slack, so a label given exactly its hinted width shows the
    // text without an ellipsis.
    return {metrics.horizontalAdvance(full_) + 1, metrics.height()};
}

// Replaces QLabel's painting entirely. The text is elided for the current width on each paint, so
// a resize needs no handling of its own, and the pen follows the palette colour that setTextRole()
// changes.
void ElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    const QString shown = fontMetrics().elidedText(full_, Qt::ElideRight, contentsRect().width());
    painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, shown);
}

void SymbolLabel::setShrinks(bool shrinks)
{
    text_->setShrinks(shrinks);
}

// Puts an icon in front of an elided caption that takes the remaining width. The caption's font
// must be set before repaintSymbol(), which derives the icon size from it.
SymbolLabel::SymbolLabel(std::string_view symbol, ColorRole role, QWidget* parent)
    : QWidget(parent), symbol_(symbol), role_(role), icon_(new QLabel(this)),
      text_(new ElidedLabel(this))
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    row->addWidget(icon_);
    row->addWidget(text_, 1);
    text_->setFont(theme::caption(font()));
    setTextRole(text_, role);
    repaintSymbol();
}

void SymbolLabel::setText(const QString& text)
{
    text_->setFullText(text);
}

QString SymbolLabel::text() const
{
    return text_->fullText();
}

QColor SymbolLabel::textColor() const
{
    return text_->palette().color(QPalette::WindowText);
}

void SymbolLabel::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The pixmap has its colour drawn in, so it must be made again for the new palette; the
    // caption's colour is renewed separately by its role filter.
    if (event->type() == QEvent::PaletteChange)
        repaintSymbol();
}

void SymbolLabel::repaintSymbol()
{
    // The icon is two pixels lower than the caption's line: a font height of 15 gives an icon of
    // 13. The device pixel ratio is passed along so it can be sharp on dense screens.
    const int size = QFontMetrics(text_->font()).height() - 2;
    icon_->setPixmap(symbols::pixmap(symbol_, role_, palette(), size, devicePixelRatioF()));
}

// Centres an icon, a title and a description vertically between two equal stretches. column_
// starts without a parent and becomes owned when it is added to the outer layout. Parts without
// content are hidden, so they take neither height nor spacing.
Placeholder::Placeholder(std::string_view symbol, const QString& title, QWidget* parent)
    : QWidget(parent), symbol_(symbol), icon_(new QLabel(this)), title_(new QLabel(title, this)),
      description_(new QLabel(this)), column_(new QVBoxLayout)
{
    auto* outer = new QVBoxLayout(this);
    outer->addStretch(1);
    outer->addLayout(column_);
    outer->addStretch(1);
    column_->setSpacing(8);
    for (QLabel* label : {icon_, title_, description_})
        label->setAlignment(Qt::AlignHCenter);
    column_->addWidget(icon_, 0, Qt::AlignHCenter);
    column_->addWidget(title_, 0, Qt::AlignHCenter);
    // Without an alignment of its own the description gets the whole width, which is what
    // lets a wrapped label grow to all its lines.
    column_->addWidget(description_);
    icon_->setVisible(!symbol_.empty());
    QFont titleFont = theme::title(font(), 1.25);
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    title_->setVisible(!title.isEmpty());
    description_->setWordWrap(true);
    outer->setContentsMargins(24, 12, 24, 12);
    description_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextRole(description_, ColorRole::secondary);
    description_->hide();
    repaintSymbol();
}

void Placeholder::setDescription(const QString& text)
{
    description_->setText(text);
    // An empty text hides the label again, so a description can be withdrawn as well as set.
    description_->setVisible(!text.isEmpty());
}

QString Placeholder::title() const
{
    return title_->text();
}

QString Placeholder::description() const
{
    return description_->text();
}

void Placeholder::addWidget(QWidget* widget)
{
    // Added widgets go to the end of the column, below the description, in the order of the calls.
    column_->addWidget(widget, 0, Qt::AlignHCenter);
}

void Placeholder::setPlainTitle(ColorRole role)
{
    // Undoes the larger, semi-bold font from the constructor by going back to the placeholder's
    // own font.
    title_->setFont(font());
    setTextRole(title_, role);
}

void Placeholder::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        repaintSymbol();
}

void Placeholder::repaintSymbol()
{
    if (!symbol_.empty())
        icon_->setPixmap(
            symbols::pixmap(symbol_, ColorRole::secondary, palette(), 40, devicePixelRatioF()));
}

// Builds one checkable button per segment in an exclusive group, with the segment's index as its
// id. That lets current(), setCurrent() and chosen() all speak in indexes.
SegmentedControl::SegmentedControl(const QStringList& segments, QWidget* parent)
    : QWidget(parent), group_(new QButtonGroup(this))
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    group_->setExclusive(true);
    for (int i = 0; i < segments.size(); ++i) {
        auto* button = new QToolButton(this);
        button->setText(segments[i]);
        button->setCheckable(true);
        button->setFocusPolicy(Qt::StrongFocus);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->setAccessibleName(segments[i]);
        // The control sees the arrow keys before the button does, and so can move the choice
        // itself.
        button->installEventFilter(this);
        // The style sheet selects on this property to round the outer corners and to draw the left
        // border of the first segment. It is set before restyle(), so the rules match when the
        // sheet is first applied.
        if (i == 0)
            button->setProperty("segment", QStringLiteral("first"));
        if (i == segments.size() - 1)
            button->setProperty("segment", QStringLiteral("last"));
        group_->addButton(button, i);
        row->addWidget(button);
    }
    if (!segments.isEmpty())
        group_->button(0)->setChecked(true);
    restyle();
    // idClicked comes from user clicks and not from setChecked(), so setCurrent() changes the
    // choice without emitting chosen(). A click on the segment already checked does emit it again.
    connect(group_, &QButtonGroup::idClicked, this, [this](int id) { Q_EMIT chosen(id); });
}

int SegmentedControl::current() const
{
    return group_->checkedId();
}

void SegmentedControl::setCurrent(int index)
{
    // An index without a button is ignored and the present choice stays.
    if (QAbstractButton* button = group_->button(index))
        button->setChecked(true);
}

QToolButton* SegmentedControl::segment(int index) const
{
    // The cast holds because the constructor adds only QToolButtons to the group; an unknown index
    // gives null.
    return static_cast<QToolButton*>(group_->button(index));
}

void SegmentedControl::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        restyle();
}

void SegmentedControl::restyle()
{
    const QPalette p = palette();
    // Segments other than the first have no left border, so neighbours share a single line instead
    // of showing two side by side.
    const QString sheet =
        QStringLiteral(
            "QToolButton { border: 1px solid %1; border-left-width: 0; padding: 3px 12px;"
            " background: %2; color: %3; }"
            "QToolButton:hover:!checked { background: %4; }"
            "QToolButton:checked { background: %5; color: %6; border-color: %5; }"
            "QToolButton:focus { border-color: %7; }"
            "QToolButton[segment=\"first\"] { border-left-width: 1px; border-top-left-radius: 5px;"
            " border-bottom-left-radius: 5px; }"
            "QToolButton[segment=\"last\"] { border-top-right-radius: 5px;"
            " border-bottom-right-radius: 5px; }")
            .arg(p.color(QPalette::Mid).name(),
                 p.color(QPalette::Button).name(),
                 p.color(QPalette::ButtonText).name(),
                 p.color(QPalette::Midlight).name(),
                 p.color(QPalette::Highlight).name(),
                 p.color(QPalette::HighlightedText).name(),
                 p.color(QPalette::Highlight).lighter(150).name());
    // Applying a sheet makes Qt polish the buttons again and may bring further change events back
    // here. The comparison ends that, which is why sheet_ is stored before setStyleSheet() is
    // called.
    if (sheet == sheet_)
        return;
    sheet_ = sheet;
    setStyleSheet(sheet);
}

bool SegmentedControl::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    const int key = static_cast<QKeyEvent*>(event)->key();
    const int count = static_cast<int>(group_->buttons().size());
    int next = current();
    // The choice stops at both ends and does not wrap: with three segments, Right at index 2 gives
    // min(2, 3) = 2.
    if (key == Qt::Key_Left || key == Qt::Key_Up)
        next = std::max(0, next - 1);
    else if (key == Qt::Key_Right || key == Qt::Key_Down)
        next = std::min(count - 1, next + 1);
    else
        return QWidget::eventFilter(watched, event);
    if (next != current()) {
        setCurrent(next);
        // Focus moves with the choice, so the next arrow key starts from the newly chosen segment.
        group_->button(next)->setFocus(Qt::TabFocusReason);
        // Emitted by hand because setCurrent() is silent.
        Q_EMIT chosen(next);
    }
    // An arrow key is consumed even at an end, which keeps the button's own arrow handling from
    // moving the focus elsewhere.
    return true;
}

SelectableText::SelectableText(QWidget* parent, int maxLines)
    : QTextEdit(parent), maxLines_(maxLines)
{
    setReadOnly(true);
    setAcceptRichText(false);
    // Must follow setReadOnly(), which sets interaction flags of its own and would drop selection
    // by keyboard.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Past maxLines the text scrolls under the wheel and the selection; a scroller beside
    // three lines of text would only crowd them.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setLineWrapMode(QTextEdit::WidgetWidth);
    // Without a margin the document's height is that of its text, which fitHeight() relies on.
    document()->setDocumentMargin(0);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::ClickFocus);
    // Text changes reach fitHeight() through this signal and width changes through resizeEvent(),
    // so callers never set the height themselves.
    connect(document()->documentLayout(),
            &QAbstractTextDocumentLayout::documentSizeChanged,
            this,
            [this] { fitHeight(); });
}

void SelectableText::setShownText(const QString& text)
{
    // Setting the same text again would clear the selection and the scroll position, so it is
    // skipped.
    if (toPlainText() != text)
        setPlainText(text);
}

QSize SelectableText::sizeHint() const
{
    // The height is the one fitHeight() fixed; only the width is a plain suggestion, which the
    // expanding policy lets grow.
    return {200, height()};
}

QSize SelectableText::minimumSizeHint() const
{
    return {40, height()};
}

void SelectableText::resizeEvent(QResizeEvent* event)
{
    QTextEdit::resizeEvent(event);
    fitHeight();
}

// Wraps the document at the viewport's width, then takes its height rounded up, limited to
// maxLines_ lines and never less than one. With a line spacing of 16 and three lines the limit is
// 16 * 3 + 2 = 50 pixels; a maxLines_ of zero or less sets no limit.
void SelectableText::fitHeight()
{
    document()->setTextWidth(viewport()->width());
    int height = static_cast<int>(std::ceil(document()->size().height()));
    if (maxLines_ > 0)
        height = std::min(height, QFontMetrics(font()).lineSpacing() * maxLines_ + 2);
    height = std::max(height, QFontMetrics(font()).height());
    // Fixing the height resizes the widget, and resizeEvent() calls this method again; the second
    // pass finds the height unchanged and stops.
    if (height != this->height())
        setFixedHeight(height);
}

} // namespace qg
