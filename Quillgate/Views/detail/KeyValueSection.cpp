/*
 * Lays out name and value pairs as a two-column table inside a read-back text document, or shows
 * "None" when there are none. setContent() stores the pairs and rebuildGrid() writes the table
 * from them, one row per pair in the same order. The context menu depends on that order to turn a
 * clicked row into a pair. A palette change rebuilds the table from the stored pairs, while
 * shownPairs() reads the table itself.
 */
#include "Views/detail/KeyValueSection.h"

#include "Views/common/Theme.h"
#include "Views/detail/DetailWidgets.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextTable>
#include <QVBoxLayout>

namespace qg {

namespace {
constexpr int kColumnGap = 10;
constexpr int kRowGap = 3;
constexpr int kMaxNameColumn = 280;

// Looks at the direct children of the root frame, which is where rebuildGrid() inserts its table;
// gives null for a document that was cleared.
QTextTable* firstTable(const QTextDocument& document)
{
    for (QTextFrame* frame : document.rootFrame()->childFrames())
        if (auto* table = qobject_cast<QTextTable*>(frame))
            return table;
    return nullptr;
}

// Selects from the first to the last position in the cell. A line break in a value becomes a new
// paragraph in the document, and selectedText() reports it as U+2029, so it is turned back into a
// newline: "a\nb" reads back as "a\nb".
QString cellText(QTextTable& table, int row, int column)
{
    const QTextTableCell cell = table.cellAt(row, column);
    QTextCursor cursor = cell.firstCursorPosition();
    cursor.setPosition(cell.lastCursorPosition().position(), QTextCursor::KeepAnchor);
    return cursor.selectedText().replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
}
} // namespace

KeyValueSection::KeyValueSection(QWidget* parent)
    : QWidget(parent), title_(makeSectionTitle(QString(), this)),
      none_(new QLabel(QStringLiteral("None"), this)), grid_(new SelectableText(this))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    none_->setFont(theme::caption(font()));
    setTextRole(none_, ColorRole::tertiary);
    // pointSizeF() is -1 for a font sized in pixels; 0 is passed then instead of a negative size.
    // A 10 pt font gives 9.5.
    grid_->setFont(theme::monospace(font().pointSizeF() > 0 ? font().pointSizeF() * 0.95 : 0));
    column->addWidget(title_);
    column->addWidget(none_);
    column->addWidget(grid_);
    // Hidden until the first setContent(), so showsNone() is false before any content has been
    // set.
    none_->hide();
    grid_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(grid_, &QWidget::customContextMenuRequested, this, [this](const QPoint& position) {
        QMenu* menu = contextMenuAt(position);
        // popup() returns at once and contextMenuAt() hands the menu over, so the menu has to
        // delete itself when it closes.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(grid_->viewport()->mapToGlobal(position));
    });
}

void KeyValueSection::setCopyPairText(const QString& text)
{
    copyPairText_ = text;
}

QWidget* KeyValueSection::grid() const
{
    return grid_;
}

QMenu* KeyValueSection::contextMenuAt(const QPoint& position)
{
    QMenu* menu = grid_->createStandardContextMenu(position);
    // Passing the window flags keeps the menu a popup; setParent() with the parent alone would
    // make it a plain child widget inside the grid.
    menu->setParent(grid_, menu->windowFlags());
    // The pair is the table row under the point; for the menu key the text edit gives the text
    // cursor's place as the point.
    const QTextCursor cursor = grid_->cursorForPosition(position);
    QTextTable* table = cursor.currentTable();
    const int row = table ? table->cellAt(cursor).row() : -1;
    // A point outside the table, or a row with no stored pair, gets just the standard items.
    if (row < 0 || row >= static_cast<int>(pairs_.size()))
        return menu;
    const auto& [name, value] = pairs_[static_cast<std::size_t>(row)];
    menu->addSeparator();
    QAction* copyValue = menu->addAction(QStringLiteral("Copy Value"));
    // The text is copied into the handler because setContent() may replace pairs_ while the menu
    // is still open.
    connect(copyValue, &QAction::triggered, menu, [value = value] {
        QGuiApplication::clipboard()->setText(value);
    });
    if (!copyPairText_.isEmpty()) {
        QAction* copyPair = menu->addAction(copyPairText_);
        connect(copyPair, &QAction::triggered, menu, [pair = name + QStringLiteral(": ") + value] {
            QGuiApplication::clipboard()->setText(pair);
        });
    }
    return menu;
}

KeyValueSection::~KeyValueSection() = default;

void KeyValueSection::setContent(const QString& title, const KeyValuePairs& pairs)
{
    title_->setText(title);
    // Gives screen readers the title as the grid's name.
    grid_->setAccessibleName(title);
    // The title is already updated by now, as it can change while the pairs do not. Equal pairs
    // leave the grid alone, which keeps the reader's selection. An empty document never takes this
    // way out, so a first call without pairs still reaches rebuildGrid() and shows "None".
    if (pairs == pairs_ && !grid_->document()->isEmpty())
        return;
    pairs_ = pairs;
    rebuildGrid();
}

QString KeyValueSection::title() const
{
    return title_->text();
}

bool KeyValueSection::showsNone() const
{
    // Asks whether the label itself was hidden, not whether it is on screen, so the answer holds
    // before the window is shown.
    return !none_->isHidden();
}

KeyValuePairs KeyValueSection::shownPairs() const
{
    KeyValuePairs shown;
    QTextTable* table = grid_->isHidden() ? nullptr : firstTable(*grid_->document());
    if (!table)
        return shown;
    for (int row = 0; row < table->rows(); ++row)
        shown.emplace_back(cellText(*table, row, 0), cellText(*table, row, 1));
    return shown;
}

void KeyValueSection::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The names' colour is baked into the grid's text; follow a scheme change.
    if (event->type() == QEvent::PaletteChange && !pairs_.empty())
        rebuildGrid();
}

// Replaces the whole document, so a selection in the grid is lost. Either the label or the grid is
// shown, never both.
void KeyValueSection::rebuildGrid()
{
    none_->setVisible(pairs_.empty());
    grid_->setVisible(!pairs_.empty());
    QTextDocument& document = *grid_->document();
    document.clear();
    if (pairs_.empty())
        return;

    QTextCursor cursor(&document);
    QTextTableFormat format;
    format.setBorder(0);
    format.setBorderStyle(QTextFrameFormat::BorderStyle_None);
    format.setCellSpacing(0);
    format.setCellPadding(0);
    format.setMargin(0);
    format.setWidth(QTextLength(QTextLength::PercentageLength, 100));
    // The names take what their longest needs (a wrap-anywhere column would otherwise shrink
    // to one letter), up to a limit past which a name wraps; the values fill the rest.
    const QFontMetrics metrics(grid_->font());
    int nameWidth = 0;
    for (const auto& pair : pairs_)
        nameWidth = std::max(nameWidth, metrics.horizontalAdvance(pair.first));
    // The gap is added here because the names' right margin lies inside the column. A longest name
    // of 120 pixels gives 134; one of 300 would give 314 and is held to 280.
    nameWidth = std::min(nameWidth + kColumnGap + 4, kMaxNameColumn);
    format.setColumnWidthConstraints({QTextLength(QTextLength::FixedLength, nameWidth),
                                      QTextLength(QTextLength::VariableLength, 0)});
    // Row i must stay pair i: contextMenuAt() uses the row number as an index into pairs_.
    QTextTable* table = cursor.insertTable(static_cast<int>(pairs_.size()), 2, format);

    QTextCharFormat nameFormat;
    nameFormat.setForeground(theme::color(ColorRole::secondary, palette()));
    QTextCharFormat valueFormat;
    valueFormat.setForeground(palette().color(QPalette::WindowText));
    QTextBlockFormat nameBlock;
    nameBlock.setAlignment(Qt::AlignRight);
    nameBlock.setRightMargin(kColumnGap);
    nameBlock.setBottomMargin(kRowGap);
    QTextBlockFormat valueBlock;
    valueBlock.setAlignment(Qt::AlignLeft);
    valueBlock.setBottomMargin(kRowGap);

    for (int row = 0; row < static_cast<int>(pairs_.size()); ++row) {
        QTextCursor name = table->cellAt(row, 0).firstCursorPosition();
        // Set before the text goes in, so that paragraphs started by line breaks in the text take
        // on the same alignment and margins.
        name.setBlockFormat(nameBlock);
        name.insertText(pairs_[static_cast<std::size_t>(row)].first, nameFormat);
        QTextCursor value = table->cellAt(row, 1).firstCursorPosition();
        value.setBlockFormat(valueBlock);
        value.insertText(pairs_[static_cast<std::size_t>(row)].second, valueFormat);
    }
}

} // namespace qg
