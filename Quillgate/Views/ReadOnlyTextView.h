#pragma once

#include <QWidget>

class QLineEdit;
class QPlainTextEdit;
class QToolButton;

namespace qg {

// A body's text: read-only plain text in the system's monospaced font at 12 points, an inset
// of 8 points, long lines wrapped, on the text-background colour; selectable and copyable,
// with a find bar (Ctrl+F) that searches as the user types. Main thread only.
class ReadOnlyTextView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ReadOnlyTextView)

  public:
    explicit ReadOnlyTextView(QWidget* parent = nullptr);
    ~ReadOnlyTextView() override;

    // Replaces the shown text only when it differs (rebuilding a large document is costly),
    // then scrolls back to the top.
    void setText(const QString& text);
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

    QPlainTextEdit* editor_;
    QWidget* findBar_;
    QLineEdit* findField_;
    QString shown_;
};

} // namespace qg
