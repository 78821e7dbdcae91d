/*
 * Fills the empty detail pane with a centred symbol and prompt, plus a block of first-use help
 * that is hidden once traffic exists. The owner reports traffic through setHasTraffic(); the port
 * comes from the model's settings, whose change signal rewrites the instructions. Colours are
 * baked into the pixmap and label palettes, so a palette change has to run recolour() again, while
 * a resize recomputes the fixed size of the wrapped text.
 */
#include "Views/traffic/EmptyTrafficHint.h"

#include "App/AppModel.h"
#include "Views/common/PlatformWords.h"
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
constexpr int kSymbolSize = 44;
constexpr int kTextWidth = 360;

void setTextRole(QLabel* label, ColorRole role)
{
    QPalette palette = label->palette();
    // The colour is worked out from the parent's palette because the label's own WindowText was
    // already replaced by an earlier call. Deriving it from that would start from the tinted
    // colour, not the current theme's.
    palette.setColor(QPalette::WindowText, theme::color(role, label->parentWidget()->palette()));
    label->setPalette(palette);
}
} // namespace

EmptyTrafficHint::EmptyTrafficHint(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model)
{
    auto* outer = new QVBoxLayout(this);
    outer->addStretch(1);

    auto* stack = new QVBoxLayout;
    stack->setSpacing(14);
    symbol_ = new QLabel(this);
    symbol_->setAlignment(Qt::AlignCenter);
    stack->addWidget(symbol_);

    auto* prompt = new QLabel(QStringLiteral("Select a request to inspect it"), this);
    prompt->setFont(theme::title(font(), 1.25));
    prompt->setAlignment(Qt::AlignCenter);
    stack->addWidget(prompt);

    // Everything that applies only before the first capture sits in this one container, so a
    // single setVisible() shows or hides it together.
    nothingYet_ = new QWidget(this);
    auto* nothing = new QVBoxLayout(nothingYet_);
    nothing->setContentsMargins(0, 0, 0, 0);
    nothing->setSpacing(6);
    nothingCaptured_ = new QLabel(QStringLiteral("Nothing captured yet."), nothingYet_);
    nothingCaptured_->setAlignment(Qt::AlignCenter);
    nothing->addWidget(nothingCaptured_);
    instructions_ = new QLabel(nothingYet_);
    instructions_->setTextFormat(Qt::RichText);
    instructions_->setWordWrap(true);
    instructions_->setAlignment(Qt::AlignCenter);
    nothing->addWidget(instructions_, 0, Qt::AlignHCenter);
    nothing->addSpacing(4);
    openSetup_ = new QPushButton(QStringLiteral("Open Setup"), nothingYet_);
    nothing->addWidget(openSetup_, 0, Qt::AlignHCenter);
    // What a previous run captured is one click away while this one has nothing yet.
    if (model_.savedSessions().lastSession()) {
        // Decided once, at construction: without a saved session the button is never made and
        // reopenButton() returns nullptr, which callers must expect.
        reopen_ = new QPushButton(QStringLiteral("Reopen Last Session"), nothingYet_);
        reopen_->setAccessibleName(QStringLiteral("Reopen Last Session"));
        nothing->addWidget(reopen_, 0, Qt::AlignHCenter);
        connect(
            reopen_, &QPushButton::clicked, &model_.savedSessions(), &SavedSessions::reopenLast);
    }
    stack->addWidget(nothingYet_);

    outer->addLayout(stack);
    outer->addStretch(1);

    connect(openSetup_, &QPushButton::clicked, this, [this] {
        model_.setSelection(SidebarItem::setup);
    });
    connect(&model_.settings(), &Settings::configurationChanged, this, &EmptyTrafficHint::showPort);
    showPort();
    // Needs the text from showPort(), since heightForWidth() measures the current content. It
    // gives the label a usable size until the first resize event fits it to the pane.
    instructions_->setFixedSize(kTextWidth, instructions_->heightForWidth(kTextWidth));
    recolour();
    nothingYet_->setVisible(!hasTraffic_);
}

EmptyTrafficHint::~EmptyTrafficHint() = default;

void EmptyTrafficHint::setHasTraffic(bool hasTraffic)
{
    if (hasTraffic_ == hasTraffic)
        return;
    hasTraffic_ = hasTraffic;
    nothingYet_->setVisible(!hasTraffic_);
}

QString EmptyTrafficHint::instructions(std::int64_t port)
{
    const QString address = QStringLiteral("127.0.0.1:%1").arg(port);
    return platformText(PlatformText::Key::emptyTrafficHint).arg(address.toHtmlEscaped());
}

void EmptyTrafficHint::showPort()
{
    instructions_->setText(instructions(model_.settings().configuration().port));
}

void EmptyTrafficHint::recolour()
{
    symbol_->setPixmap(symbols::pixmap("arrow.left.arrow.right.circle",
                                       ColorRole::secondary,
                                       palette(),
                                       kSymbolSize,
                                       devicePixelRatioF()));
    setTextRole(nothingCaptured_, ColorRole::secondary);
    setTextRole(instructions_, ColorRole::secondary);
}

void EmptyTrafficHint::resizeEvent(QResizeEvent* event)
{
    // A wrapped label aligned in a layout is given its narrow size hint; hold it at the text
    // width, or the pane's width when that is less.
    const int textWidth = std::min(kTextWidth, std::max(120, width() - 32));
    // A pane 800 px wide gives 360, one of 300 gives 300 - 32 = 268, and one of 100 gives the
    // minimum of 120. The height must be computed for that same width, or the last lines could be
    // cut off.
    instructions_->setFixedSize(textWidth, instructions_->heightForWidth(textWidth));
    QWidget::resizeEvent(event);
}

void EmptyTrafficHint::changeEvent(QEvent* event)
{
    // recolour() sets palettes on the child labels only, not on this widget, so it does not bring
    // the event back here in a loop.
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        recolour();
}

} // namespace qg
