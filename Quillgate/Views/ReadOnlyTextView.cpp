/*
 * Shows plain text in a read-only editor with a find bar above it that starts out hidden. The
 * buttons, the keys caught by an event filter and the user's edits in the find field all end in
 * find(), which takes a start position and a direction and selects the match in the editor. That
 * selection is the only search state: callers work out their start position from it, so a click in
 * the text also moves the place where the next search begins.
 */
#include "Views/ReadOnlyTextView.h"

#include "Views/Symbols.h"
#include "Views/Theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QShortcut>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

namespace qg {

namespace {
constexpr qreal kPointSize = 12;
constexpr int kInset = 8;

// Enter finds the next match, Shift+Enter the previous one, Escape closes the bar.
class FindFieldKeys final : public QObject
{
  public:
    // The view is the parent and so owns the filter, which is why the plain pointer to it needs no
    // check.
    explicit FindFieldKeys(ReadOnlyTextView* view) : QObject(view), view_(view) {}
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        // Qt reports the main Enter key as Key_Return and the one on the number pad as Key_Enter.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            if (key->modifiers() & Qt::ShiftModifier)
                view_->findPrevious();
            else
                view_->findNext();
            // True swallows the key, so neither the line edit nor a widget around it acts on it as
            // well.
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
    : QWidget(parent), editor_(new QPlainTextEdit(this)), findBar_(new QWidget(this)),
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
    // Must follow setReadOnly(), which resets these flags; the keyboard flag lets the user select
    // with the arrow keys too.
    editor_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    editor_->setUndoRedoEnabled(false);
    editor_->setFont(theme::monospace(kPointSize));
    editor_->document()->setDocumentMargin(kInset);
    editor_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Words without a break, such as long tokens, are split at the edge; with the horizontal
    // scroll bar off their ends could not be reached otherwise.
    editor_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    editor_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    editor_->setFrameShape(QFrame::NoFrame);
    editor_->setBackgroundRole(QPalette::Base);

    column->addWidget(findBar_);
    column->addWidget(editor_, 1);

    auto* shortcut = new QShortcut(QKeySequence::Find, this);
    // Limits the shortcut to focus inside this view. With the default window-wide context, two
    // such views in one window would make it ambiguous and neither would open its bar.
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, &ReadOnlyTextView::showFindBar);
    connect(findField_, &QLineEdit::textEdited, this, &ReadOnlyTextView::findIncrementally);
}

ReadOnlyTextView::~ReadOnlyTextView() = default;

void ReadOnlyTextView::setText(const QString& text)
{
    // The same text again leaves the selection and the scroll position as they are.
    if (text == shown_)
        return;
    shown_ = text;
    editor_->setPlainText(text);
    // Searches start from the cursor, so this also makes the first one begin at the top.
    editor_->moveCursor(QTextCursor::Start);
    editor_->verticalScrollBar()->setValue(0);
}

bool ReadOnlyTextView::isFindBarVisible() const
{
    // isHidden() reads the bar's own flag, so the answer is right even while the view itself is
    // not on screen; isVisible() would then be false.
    return !findBar_->isHidden();
}

void ReadOnlyTextView::showFindBar()
{
    findBar_->show();
    findField_->setFocus(Qt::ShortcutFocusReason);
    // Typing replaces the old search text, also when the bar was already open.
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
    // Starts behind the current match so that it is not found again: with 0 to 2 selected, the
    // search begins at 2.
    find(findField_->text(), cursor.selectionEnd(), false);
}

void ReadOnlyTextView::findPrevious()
{
    const QTextCursor cursor = editor_->textCursor();
    // A backward match has to begin before the start position: for "ab" in "abab" with 2 to 4
    // selected, this finds 0 to 2.
    find(findField_->text(), cursor.selectionStart(), true);
}

void ReadOnlyTextView::findIncrementally()
{
    // With "ca" selected at 10 to 12, typing "t" searches from 10, so "cat" at 10 can still match;
    // from 12 it would be skipped.
    find(findField_->text(), editor_->textCursor().selectionStart(), false);
}

// Returns whether a match was selected. Without a match the old selection stays, and case is
// ignored because the flags do not ask for it.
bool ReadOnlyTextView::find(const QString& needle, int from, bool backward)
{
    QTextDocument* document = editor_->document();
    if (needle.isEmpty()) {
        QTextCursor cursor = editor_->textCursor();
        cursor.clearSelection();
        editor_->setTextCursor(cursor);
        return false;
    }
    const QTextDocument::FindFlags flags = backward ? QTextDocument::FindBackward
                                                    : QTextDocument::FindFlags();
    QTextCursor start(document);
    start.setPosition(from);
    QTextCursor match = document->find(needle, start, flags);
    if (match.isNull()) {
        // Wrap around to the other end.
        QTextCursor end(document);
        end.movePosition(backward ? QTextCursor::End : QTextCursor::Start);
        // This pass covers the whole document, so a sole match is found again: with it at 5 to 8,
        // a search from 8 finds nothing, restarts at 0 and selects 5 to 8 once more.
        match = document->find(needle, end, flags);
    }
    if (match.isNull())
        return false;
    editor_->setTextCursor(match);
    editor_->ensureCursorVisible();
    return true;
}

} // namespace qg
