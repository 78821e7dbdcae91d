#include "Views/detail/ReadOnlyTextView.h"

#include "Views/common/Symbols.h"
#include "Views/common/Theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QShortcut>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QThread>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <vector>

namespace qg {

namespace {
constexpr qreal kPointSize = 12;
constexpr int kInset = 8;
// Lines longer than this are shown as several blocks. The editor lays out a block whole
// whenever the cursor or the view touches it, and a line of a million characters without
// spaces (minified JSON, base64) takes it seconds to minutes; pieces of this size take well
// under a millisecond each. The pieces after the first are marked, so copying joins them back.
constexpr qsizetype kLongLinePiece = 4096;
constexpr int kContinuation = 1;

// Puts text into the document in blocks of at most kLongLinePiece characters; the numbers of
// the blocks that continue a line, in order.
std::vector<int> fill(QTextDocument& document, const QString& text)
{
    QString pieces;
    std::vector<int> continuations;
    int block = 0;
    qsizetype lineStart = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != QLatin1Char('\n')) {
            if (i - lineStart == kLongLinePiece) {
                pieces += QStringView(text).mid(lineStart, i - lineStart);
                pieces += QLatin1Char('\n');
                continuations.push_back(++block);
                lineStart = i;
            }
            continue;
        }
        pieces += QStringView(text).mid(lineStart, i - lineStart);
        if (i < text.size()) {
            pieces += QLatin1Char('\n');
            ++block;
        }
        lineStart = i + 1;
    }
    document.setPlainText(continuations.empty() ? text : pieces);
    for (int number : continuations)
        document.findBlockByNumber(number).setUserState(kContinuation);
    return continuations;
}

SyntaxRole roleOf(JSONSyntax::TokenKind kind)
{
    switch (kind) {
    case JSONSyntax::TokenKind::key:
        return SyntaxRole::key;
    case JSONSyntax::TokenKind::string:
        return SyntaxRole::string;
    case JSONSyntax::TokenKind::number:
        return SyntaxRole::number;
    case JSONSyntax::TokenKind::literal:
        return SyntaxRole::literal;
    case JSONSyntax::TokenKind::punctuation:
        break;
    }
    return SyntaxRole::punctuation;
}

constexpr std::size_t kTokenKinds = 5;

// Copies the selection as the text it came from: pieces of a long line join without a break.
// Colours the blocks it paints from the tokens it was given: a block's colours are layout
// formats, which neither the document's text nor copying and finding see.
class BodyTextEdit final : public QPlainTextEdit
{
  public:
    explicit BodyTextEdit(QWidget* parent) : QPlainTextEdit(parent) { makeFormats(); }

    // Called after every change of document or text: what was coloured belongs to the old one.
    void setSyntax(ReadOnlyTextView::Syntax syntax, std::vector<int> continuations)
    {
        // Colours put on blocks of a document that stays would outlive tokens that went.
        if (!syntax && syntax_)
            clearColours();
        syntax_ = std::move(syntax);
        continuations_ = std::move(continuations);
        coloured_.clear();
        viewport()->update();
    }

  protected:
    void paintEvent(QPaintEvent* event) override
    {
        if (syntax_)
            colourVisibleBlocks();
        QPlainTextEdit::paintEvent(event);
    }

    void changeEvent(QEvent* event) override
    {
        QPlainTextEdit::changeEvent(event);
        if (event->type() == QEvent::PaletteChange) {
            makeFormats();
            // Blocks out of sight get the new colours when they come into view.
            coloured_.clear();
            viewport()->update();
        }
    }

    QMimeData* createMimeDataFromSelection() const override
    {
        const QTextCursor cursor = textCursor();
        const int start = cursor.selectionStart();
        const int end = cursor.selectionEnd();
        QString copied;
        for (QTextBlock block = document()->findBlock(start);
             block.isValid() && block.position() <= end;
             block = block.next()) {
            const int from = std::max(start, block.position()) - block.position();
            const int to = std::min(end, block.position() + block.length() - 1) - block.position();
            if (block.position() > start && block.userState() != kContinuation)
                copied += QLatin1Char('\n');
            copied += block.text().mid(from, std::max(0, to - from));
        }
        auto* data = new QMimeData;
        data->setText(copied);
        return data;
    }

  private:
    void makeFormats()
    {
        for (std::size_t kind = 0; kind < kTokenKinds; ++kind) {
            formats_[kind] = QTextCharFormat();
            formats_[kind].setForeground(
                theme::syntaxColor(roleOf(static_cast<JSONSyntax::TokenKind>(kind)), palette()));
        }
    }

    // From the first block in view down to the bottom of the viewport, colouring first: new
    // formats clear a block's layout, and measuring it afterwards lays it out once.
    void colourVisibleBlocks()
    {
        const qreal bottom = viewport()->height();
        const QPointF offset = contentOffset();
        for (QTextBlock block = firstVisibleBlock(); block.isValid(); block = block.next()) {
            colour(block);
            if (blockBoundingGeometry(block).translated(offset).top() > bottom)
                break;
        }
    }

    void colour(const QTextBlock& block)
    {
        const auto number = static_cast<std::size_t>(block.blockNumber());
        if (number < coloured_.size() && coloured_[number])
            return;
        if (number >= coloured_.size())
            coloured_.resize(std::max<std::size_t>(number + 1, coloured_.size() * 2), false);
        coloured_[number] = true;

        // Each continuation before and at this block stands for a line break the text lacks.
        const auto inserted =
            std::upper_bound(continuations_.begin(), continuations_.end(), block.blockNumber()) -
            continuations_.begin();
        const qsizetype start = block.position() - inserted;
        const qsizetype end = start + block.length() - 1;
        const std::vector<JSONSyntax::Token>& tokens = *syntax_;
        auto token = std::upper_bound(
            tokens.begin(), tokens.end(), start, [](qsizetype at, const JSONSyntax::Token& t) {
                return at < qsizetype(t.start) + qsizetype(t.length);
            });
        QList<QTextLayout::FormatRange> ranges;
        for (; token != tokens.end() && qsizetype(token->start) < end; ++token) {
            const qsizetype from = std::max<qsizetype>(token->start, start);
            const qsizetype to = std::min<qsizetype>(qsizetype(token->start) + token->length, end);
            if (from < to)
                ranges.push_back({int(from - start),
                                  int(to - from),
                                  formats_[static_cast<std::size_t>(token->kind)]});
        }
        if (!ranges.isEmpty() || !block.layout()->formats().isEmpty())
            block.layout()->setFormats(ranges);
    }

    void clearColours()
    {
        for (std::size_t number = 0; number < coloured_.size(); ++number) {
            if (!coloured_[number])
                continue;
            QTextBlock block = document()->findBlockByNumber(int(number));
            if (block.isValid() && !block.layout()->formats().isEmpty())
                block.layout()->setFormats({});
        }
    }

    ReadOnlyTextView::Syntax syntax_;
    std::vector<int> continuations_;
    // Blocks that have their colours for the current palette, by number.
    std::vector<bool> coloured_;
    std::array<QTextCharFormat, kTokenKinds> formats_;
};

// Enter finds the next match, Shift+Enter the previous one, Escape closes the bar.
class FindFieldKeys final : public QObject
{
  public:
    explicit FindFieldKeys(ReadOnlyTextView* view) : QObject(view), view_(view) {}
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            if (key->modifiers() & Qt::ShiftModifier)
                view_->findPrevious();
            else
                view_->findNext();
            return true;
        }
        if (key->key() == Qt::Key_Escape) {
            view_->hideFindBar();
            return true;
        }
        return false;
    }

  private:
    ReadOnlyTextView* view_;
};
} // namespace

ReadOnlyTextView::ReadOnlyTextView(QWidget* parent)
    : QWidget(parent), editor_(new BodyTextEdit(this)), findBar_(new QWidget(this)),
      findField_(new QLineEdit(findBar_))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QHBoxLayout(findBar_);
    bar->setContentsMargins(8, 4, 8, 4);
    bar->setSpacing(4);
    findField_->setPlaceholderText(QStringLiteral("Find"));
    findField_->setClearButtonEnabled(true);
    findField_->setAccessibleName(QStringLiteral("Find"));
    findField_->installEventFilter(new FindFieldKeys(this));
    bar->addWidget(findField_, 1);
    auto addButton = [&](Qt::ArrowType arrow, const QString& name, auto slot) {
        auto* button = new QToolButton(findBar_);
        button->setArrowType(arrow);
        button->setAutoRaise(true);
        button->setToolTip(name);
        button->setAccessibleName(name);
        connect(button, &QToolButton::clicked, this, slot);
        bar->addWidget(button);
    };
    addButton(Qt::UpArrow, QStringLiteral("Previous match"), &ReadOnlyTextView::findPrevious);
    addButton(Qt::DownArrow, QStringLiteral("Next match"), &ReadOnlyTextView::findNext);
    auto* close = new QToolButton(findBar_);
    close->setIcon(symbols::icon("xmark", ColorRole::secondary, close));
    close->setAutoRaise(true);
    close->setToolTip(QStringLiteral("Close find bar"));
    close->setAccessibleName(QStringLiteral("Close find bar"));
    connect(close, &QToolButton::clicked, this, &ReadOnlyTextView::hideFindBar);
    bar->addWidget(close);
    findBar_->hide();

    editor_->setReadOnly(true);
    editor_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    editor_->setUndoRedoEnabled(false);
    editor_->setFont(theme::monospace(kPointSize));
    editor_->document()->setDocumentMargin(kInset);
    editor_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    editor_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    editor_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    editor_->setFrameShape(QFrame::NoFrame);
    editor_->setBackgroundRole(QPalette::Base);

    column->addWidget(findBar_);
    column->addWidget(editor_, 1);

    auto* shortcut = new QShortcut(QKeySequence::Find, this);
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, &ReadOnlyTextView::showFindBar);
    connect(findField_, &QLineEdit::textEdited, this, &ReadOnlyTextView::findIncrementally);
}

ReadOnlyTextView::~ReadOnlyTextView() = default;

void ReadOnlyTextView::DocumentDeleter::operator()(QTextDocument* document) const
{
    document->deleteLater();
}

ReadOnlyTextView::PreparedDocument
ReadOnlyTextView::makeDocument(const QString& text, const QFont& font, QThread* owner)
{
    DocumentPtr document(new QTextDocument);
    document->setDocumentLayout(new QPlainTextDocumentLayout(document.get()));
    document->setUndoRedoEnabled(false);
    document->setDefaultFont(font);
    document->setDocumentMargin(kInset);
    QTextOption option = document->defaultTextOption();
    // Long lines wrap anywhere: a minified body is one line without spaces, and word wrapping
    // alone cannot break it (laying out such a line word by word takes seconds).
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document->setDefaultTextOption(option);
    std::vector<int> continuations = fill(*document, text);
    document->moveToThread(owner);
    return {std::move(document), std::move(continuations)};
}

QFont ReadOnlyTextView::textFont() const
{
    return editor_->font();
}

void ReadOnlyTextView::setText(const QString& text, Syntax syntax)
{
    auto* editor = static_cast<BodyTextEdit*>(editor_);
    if (text == shown_) {
        // The same text may come with or without its colours (Pretty and Raw can be equal).
        if (syntax != syntax_) {
            syntax_ = syntax;
            editor->setSyntax(std::move(syntax), continuations_);
        }
        return;
    }
    shown_ = text;
    // The old colours go with the old blocks.
    continuations_ = fill(*editor_->document(), text);
    syntax_ = syntax;
    editor->setSyntax(std::move(syntax), continuations_);
    scrollToTop();
}

void ReadOnlyTextView::setText(const QString& text,
                               PreparedDocument prepared,
                               bool continuing,
                               Syntax syntax)
{
    DocumentPtr& document = prepared.document;
    if (text == shown_ || !document)
        return;
    continuing = continuing && text.startsWith(shown_);
    shown_ = text;
    const QTextCursor before = editor_->textCursor();
    const int anchor = before.anchor();
    const int position = before.position();
    const int scrolled = editor_->verticalScrollBar()->value();
    // A child of the editor, so the editor deletes it when it replaces it.
    QTextDocument* next = document.release();
    next->setParent(editor_);
    editor_->setDocument(next);
    continuations_ = std::move(prepared.continuations);
    syntax_ = syntax;
    static_cast<BodyTextEdit*>(editor_)->setSyntax(std::move(syntax), continuations_);
    if (!continuing) {
        scrollToTop();
        return;
    }
    QTextCursor cursor(next);
    cursor.setPosition(anchor);
    cursor.setPosition(position, QTextCursor::KeepAnchor);
    editor_->setTextCursor(cursor);
    editor_->verticalScrollBar()->setValue(scrolled);
}

void ReadOnlyTextView::scrollToTop()
{
    editor_->moveCursor(QTextCursor::Start);
    editor_->verticalScrollBar()->setValue(0);
}

bool ReadOnlyTextView::isFindBarVisible() const
{
    return !findBar_->isHidden();
}

void ReadOnlyTextView::showFindBar()
{
    findBar_->show();
    findField_->setFocus(Qt::ShortcutFocusReason);
    findField_->selectAll();
}

void ReadOnlyTextView::hideFindBar()
{
    findBar_->hide();
    editor_->setFocus(Qt::OtherFocusReason);
}

void ReadOnlyTextView::findNext()
{
    const QTextCursor cursor = editor_->textCursor();
    find(findField_->text(), cursor.selectionEnd(), false);
}

void ReadOnlyTextView::findPrevious()
{
    const QTextCursor cursor = editor_->textCursor();
    find(findField_->text(), cursor.selectionStart(), true);
}

void ReadOnlyTextView::findIncrementally()
{
    find(findField_->text(), editor_->textCursor().selectionStart(), false);
}

bool ReadOnlyTextView::find(const QString& needle, int from, bool backward)
{
    QTextDocument* document = editor_->document();
    if (needle.isEmpty()) {
        QTextCursor cursor = editor_->textCursor();
        cursor.clearSelection();
        editor_->setTextCursor(cursor);
        return false;
    }
    const QTextDocument::FindFlags flags =
        backward ? QTextDocument::FindBackward : QTextDocument::FindFlags();
    QTextCursor start(document);
    start.setPosition(from);
    QTextCursor match = document->find(needle, start, flags);
    if (match.isNull()) {
        // Wrap around to the other end.
        QTextCursor end(document);
        end.movePosition(backward ? QTextCursor::End : QTextCursor::Start);
        match = document->find(needle, end, flags);
    }
    if (match.isNull())
        return false;
    editor_->setTextCursor(match);
    editor_->ensureCursorVisible();
    return true;
}

} // namespace qg
