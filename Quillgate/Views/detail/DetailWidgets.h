#pragma once

#include "Views/common/Theme.h"

#include <QLabel>
#include <QTextEdit>
#include <QWidget>
#include <string_view>

class QButtonGroup;
class QFrame;
class QHBoxLayout;
class QToolButton;
class QVBoxLayout;

namespace qg {

// Small pieces the transaction detail is built from. Main thread only.

// A thin horizontal line between the parts of a pane.
QFrame* makeDivider(QWidget* parent);

// Gives a label the colour of a role from its palette, also after the palette changes.
void setTextRole(QWidget* widget, ColorRole role);

// The title of a part of a message ("Body", "Headers (3)"): caption size, semibold, secondary.
QLabel* makeSectionTitle(const QString& text, QWidget* parent);

// One line of text that is elided at its end when the room is short; the whole text is its
// tooltip, so nothing is lost.
class ElidedLabel final : public QLabel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ElidedLabel)

  public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const noexcept { return full_; }
    // A short text that must stay whole (a time, a duration) gives way to its neighbours instead.
    void setShrinks(bool shrinks);
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString full_;
    bool shrinks_ = true;
};

// A symbol followed by a caption text, both in one role's colour.
class SymbolLabel final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SymbolLabel)

  public:
    SymbolLabel(std::string_view symbol, ColorRole role, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const;
    void setShrinks(bool shrinks);
    // The colour the text is drawn in.
    QColor textColor() const;

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void repaintSymbol();

    std::string symbol_;
    ColorRole role_;
    QLabel* icon_;
    ElidedLabel* text_;
};

// A large symbol with a title and an optional description, centred in the space it gets.
class Placeholder final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Placeholder)

  public:
    Placeholder(std::string_view symbol, const QString& title, QWidget* parent = nullptr);
    void setDescription(const QString& text);
    QString title() const;
    QString description() const;
    // Where a button or another control goes under the texts.
    void addWidget(QWidget* widget);
    // The title in the body font and a role's colour instead of the prominent default.
    void setPlainTitle(ColorRole role);

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void repaintSymbol();

    std::string symbol_;
    QLabel* icon_;
    QLabel* title_;
    QLabel* description_;
    QVBoxLayout* column_;
};

// Two or more exclusive choices side by side, drawn as one control. Each segment is a
// checkable tool button, so Tab reaches it and Space chooses it; the arrow keys move the
// choice.
class SegmentedControl final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SegmentedControl)

  public:
    SegmentedControl(const QStringList& segments, QWidget* parent = nullptr);
    int current() const;
    // Without notification: the owner sets what it already knows.
    void setCurrent(int index);
    QToolButton* segment(int index) const;

  signals:
    // The user picked a segment.
    void chosen(int index);

  protected:
    // The segments' own arrow-key handling only moves the focus; here the arrows choose.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    // The style's checked tool button is barely darker than an unchecked one (invisible in the
    // dark palette): draw the segments from the palette instead.
    void restyle();

    QButtonGroup* group_;
    QString sheet_;
};

// Selectable text that wraps anywhere (URLs and header values have no spaces to break at)
// and is as tall as its lines, up to maxLines when given; beyond that it scrolls (wheel,
// selection) without a scroller.
class SelectableText final : public QTextEdit
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SelectableText)

  public:
    explicit SelectableText(QWidget* parent = nullptr, int maxLines = 0);
    void setShownText(const QString& text);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void fitHeight();

    int maxLines_;
};

} // namespace qg
