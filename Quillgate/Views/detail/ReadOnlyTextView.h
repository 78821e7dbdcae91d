#pragma once

#include "QuillgateCore/inspect/JSONSyntax.h"

#include <QWidget>
#include <memory>
#include <vector>

class QLineEdit;
class QPlainTextEdit;
class QTextDocument;
class QThread;
class QToolButton;

namespace qg {

// A body's text: read-only plain text in the system's monospaced font at 12 points, an inset
// of 8 points, long lines wrapped, on the text-background colour; selectable and copyable,
// with a find bar (Ctrl+F) that searches as the user types. A JSON text may come with its
// tokens: each block gets their colours (from the palette, so they follow the scheme) when it is
// first painted, so a long text is never coloured whole and the document stays plain text for
// find and copy. Main thread only.
class ReadOnlyTextView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ReadOnlyTextView)

  public:
    // A document that is nobody's child yet; deleted in its own thread's event loop.
    struct DocumentDeleter
    {
        void operator()(QTextDocument* document) const;
    };
    using DocumentPtr = std::unique_ptr<QTextDocument, DocumentDeleter>;
    // A document made by makeDocument() and the numbers of its blocks that continue the line
    // before them (long lines are cut into pieces), which colouring needs to find a block's
    // place in the text.
    struct PreparedDocument
    {
        DocumentPtr document;
        std::vector<int> continuations;
    };
    // Tokens of the shown text, in its UTF-16 positions; shared by the first screen of a text and
    // the whole of it.
    using Syntax = std::shared_ptr<const std::vector<JSONSyntax::Token>>;

    explicit ReadOnlyTextView(QWidget* parent = nullptr);
    ~ReadOnlyTextView() override;

    // Replaces the shown text only when it differs (rebuilding a large document is costly),
    // then scrolls back to the top. syntax: the text's tokens to colour, or none.
    void setText(const QString& text, Syntax syntax = {});
    // The same with the document for the text made beforehand by makeDocument(), so that
    // splitting a large text into blocks happens off the main thread. A document for a text
    // that is already shown is dropped. continuing: the text continues what is shown (its
    // first screen was shown while the whole document was made), so the reader's place and
    // selection stay.
    void setText(const QString& text,
                 PreparedDocument prepared,
                 bool continuing = false,
                 Syntax syntax = {});
    // A document holding text, set up as this view shows it, handed over to owner (the
    // view's thread). Any thread.
    static PreparedDocument makeDocument(const QString& text, const QFont& font, QThread* owner);
    QFont textFont() const;
    const QString& text() const noexcept { return shown_; }

    QPlainTextEdit* editor() const noexcept { return editor_; }
    QLineEdit* findField() const noexcept { return findField_; }
    bool isFindBarVisible() const;

  public slots:
    void showFindBar();
    void hideFindBar();
    // The next or previous match of the find field's text, wrapping around the ends.
    void findNext();
    void findPrevious();

  private:
    // Searches from the start of the current match, so typing more letters keeps the match
    // in place while it still fits.
    void findIncrementally();
    bool find(const QString& needle, int from, bool backward);
    void scrollToTop();

    QPlainTextEdit* editor_;
    QWidget* findBar_;
    QLineEdit* findField_;
    QString shown_;
    // What the editor colours the shown text from, kept to hand again when only the colours
    // change.
    Syntax syntax_;
    std::vector<int> continuations_;
};

} // namespace qg
