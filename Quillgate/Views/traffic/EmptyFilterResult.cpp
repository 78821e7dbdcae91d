#include "Views/traffic/EmptyFilterResult.h"

#include "Model/TrafficList.h"
#include "Views/common/Symbols.h"
#include "Views/common/Theme.h"

#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <algorithm>

namespace qg {

namespace {
constexpr int kSymbolSize = 32;
// Wide enough for a long search text to wrap into a few lines rather than one very long one.
constexpr int kTextWidth = 360;
} // namespace

EmptyFilterResult::EmptyFilterResult(TrafficList& list, QWidget* parent)
    : QWidget(parent), list_(list)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 16, 16, 16);
    outer->setSpacing(10);
    outer->addStretch(1);
    symbol_ = new QLabel(this);
    symbol_->setAlignment(Qt::AlignCenter);
    outer->addWidget(symbol_);
    message_ = new QLabel(this);
    // The search text is the user's own: shown as typed, never read as markup.
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    message_->setAlignment(Qt::AlignCenter);
    message_->setFont(theme::title(font(), 1.1));
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    outer->addWidget(message_, 0, Qt::AlignHCenter);
    clear_ = new QPushButton(QStringLiteral("Clear"), this);
    clear_->setAccessibleDescription(QStringLiteral("Clears the filter"));
    outer->addWidget(clear_, 0, Qt::AlignHCenter);
    outer->addStretch(2);

    connect(clear_, &QPushButton::clicked, this, [this] { list_.setSearchText(QString()); });
    connect(&list_, &TrafficList::searchTextChanged, this, &EmptyFilterResult::showText);
    showText();
    recolour();
}

EmptyFilterResult::~EmptyFilterResult() = default;

QString EmptyFilterResult::message(const QString& searchText)
{
    return QStringLiteral("No requests match \"%1\"").arg(searchText);
}

QString EmptyFilterResult::messageText() const
{
    return message_->text();
}

void EmptyFilterResult::showText()
{
    message_->setText(message(list_.searchText().trimmed()));
    fitMessage();
}

void EmptyFilterResult::fitMessage()
{
    // A wrapped label in a layout is given the height of its narrow size hint, which cuts off
    // the lines of a long text: hold it at the text width (or the pane's, when less) and the
    // height its lines take there.
    const int textWidth = std::min(kTextWidth, std::max(120, width() - 32));
    message_->setFixedSize(textWidth, message_->heightForWidth(textWidth));
}

void EmptyFilterResult::recolour()
{
    symbol_->setPixmap(symbols::pixmap(
        "magnifyingglass", ColorRole::secondary, palette(), kSymbolSize, devicePixelRatioF()));
}

void EmptyFilterResult::resizeEvent(QResizeEvent* event)
{
    fitMessage();
    QWidget::resizeEvent(event);
}

void EmptyFilterResult::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        recolour();
}

} // namespace qg
