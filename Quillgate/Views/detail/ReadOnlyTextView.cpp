#include "Views/detail/ReadOnlyTextView.h"

#include "Views/common/Symbols.h"
#include "Views/common/Theme.h"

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
#include <QThread>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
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

// Puts text into the document in blocks of at most kLongLinePiece characters.
void fill(QTextDocument& document, const QString& text)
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
}

// Copies the selection as the text it came from: pieces of a long line join without a break.
class BodyTextEdit final : public QPlainTextEdit
{
  public:
    using QPlainTextEdit::QPlainTextEdit;

  protected:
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

ReadOnlyTextView::DocumentPtr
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
    fill(*document, text);
    document->moveToThread(owner);
    return document;
}

QFont ReadOnlyTextView::textFont() const
{
    return editor_->font();
}

void ReadOnlyTextView::setText(const QString& text)
{
    if (text == shown_)
        return;
    shown_ = text;
    fill(*editor_->document(), text);
    scrollToTop();
}

void ReadOnlyTextView::setText(const QString& text, DocumentPtr document, bool continuing)
{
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
