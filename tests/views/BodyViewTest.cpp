#include "Views/detail/BodyView.h"

#include "DetailScenes.h"
#include "QuillgateCore/inspect/JSONPretty.h"
#include "Views/common/DisplayText.h"
#include "Views/common/Theme.h"
#include "Views/detail/DetailText.h"
#include "Views/detail/DetailWidgets.h"
#include "Views/detail/HexView.h"
#include "Views/detail/ReadOnlyTextView.h"
#include "Views/detail/models/HexTableModel.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QThreadPool>
#include <QToolButton>
#include <QtTest>

using namespace qg;
using Content = BodyView::Content;

namespace {

HeaderList typed(const std::string& type, bool gzip = false)
{
    HeaderList headers{{"Content-Type", type}};
    if (gzip)
        headers.push_back({"Content-Encoding", "gzip"});
    return headers;
}

// Shows a body and waits until it is on screen, also when it was prepared off the thread.
void showBody(BodyView& view, const Bytes& data, const HeaderList& headers, bool truncated = false)
{
    QSignalSpy shown(&view, &BodyView::bodyShown);
    view.setBody(data, headers, truncated);
    if (shown.isEmpty())
        QVERIFY(shown.wait(10000));
}

// Paints the editor's viewport now (shown on screen or not), which is when the view colours the
// blocks it shows.
void paint(ReadOnlyTextView& view)
{
    (void)view.editor()->viewport()->grab();
}

// The colours the editor gives the characters of the first match of needle (from `from`), or
// nothing where a character has none. A block's colours are its layout's formats.
QList<std::optional<QColor>> coloursOf(ReadOnlyTextView& view, const QString& needle, int from = 0)
{
    QTextDocument* document = view.editor()->document();
    const QTextCursor match = document->find(needle, from, QTextDocument::FindCaseSensitively);
    QList<std::optional<QColor>> colours;
    if (match.isNull())
        return colours;
    for (int at = match.selectionStart(); at < match.selectionEnd(); ++at) {
        const QTextBlock block = document->findBlock(at);
        const int inBlock = at - block.position();
        std::optional<QColor> colour;
        for (const QTextLayout::FormatRange& range : block.layout()->formats()) {
            if (inBlock >= range.start && inBlock < range.start + range.length)
                colour = range.format.foreground().color();
        }
        colours << colour;
    }
    return colours;
}

// The one colour every character of the match has; invalid when they differ or one has none.
QColor colourOf(ReadOnlyTextView& view, const QString& needle, int from = 0)
{
    const QList<std::optional<QColor>> colours = coloursOf(view, needle, from);
    if (colours.isEmpty() || !colours.front())
        return {};
    for (const auto& c : colours) {
        if (c != colours.front())
            return {};
    }
    return *colours.front();
}

// Counts the rows a view asks the model about, to show it never walks the whole body.
class RowsAsked final : public QIdentityProxyModel
{
  public:
    using QIdentityProxyModel::QIdentityProxyModel;
    QVariant data(const QModelIndex& index, int role) const override
    {
        asked.insert(index.row());
        return QIdentityProxyModel::data(index, role);
    }
    mutable QSet<int> asked;
};

} // namespace

class BodyViewTest final : public QObject
{
    Q_OBJECT

  private slots:
    // gzip JSON: the decompressed size and the bare media type in the summary; Pretty shows the
    // formatter's layout and Raw the text as received after decompression.
    void gzipJsonPrettyAndRaw()
    {
        BodyView view;
        const std::string json = qgtest::scenes::compactJson(3000);
        showBody(view,
                 Bytes(qgtest::scenes::gzipped(json)),
                 typed("application/json; charset=utf-8", true));
        QCOMPARE(view.content(), Content::text);
        QCOMPARE(view.summaryText(),
                 QString("%1 · application/json · decompressed")
                     .arg(ByteText::format(std::int64_t(json.size()))));
        QVERIFY(view.hasPrettyControl());
        QVERIFY(view.isPretty());
        const QString pretty = QString::fromStdString(*JSONPretty::format(json, "  "));
        QCOMPARE(view.textView()->text(), pretty);
        QCOMPARE(view.textView()->editor()->toPlainText(), pretty);

        view.prettyControl()->segment(1)->click();
        QVERIFY(!view.isPretty());
        QCOMPARE(view.textView()->editor()->toPlainText(), QString::fromStdString(json));
        QCOMPARE(view.textToCopy(), QString::fromStdString(json));

        // The choice stays with the view for the next body.
        const std::string other = "{\"a\":[1,2]}";
        showBody(view, Bytes(other), typed("application/json"));
        QVERIFY(!view.isPretty());
        QCOMPARE(view.textView()->text(), QString::fromStdString(other));
        view.prettyControl()->segment(0)->click();
        QCOMPARE(view.textView()->text(), QStringLiteral("{\n  \"a\": [\n    1,\n    2\n  ]\n}"));
    }

    // Where Pretty would change nothing there is no control; other kinds never have one.
    void prettyControlOnlyWhenItChangesSomething_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<bool>("control");
        QTest::newRow("compact json")
            << QByteArray("{\"a\":1}") << QByteArray("application/json") << true;
        QTest::newRow("already laid out")
            << QByteArray("{\n  \"a\": 1\n}") << QByteArray("application/json") << false;
        QTest::newRow("json the formatter refuses")
            << QByteArray("{\"a\":\"unterminated") << QByteArray("application/json") << false;
        QTest::newRow("xml") << QByteArray("<a><b/></a>") << QByteArray("application/xml") << false;
    }
    void prettyControlOnlyWhenItChangesSomething()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, type);
        QFETCH(bool, control);
        BodyView view;
        showBody(view, Bytes(body.toStdString()), typed(type.toStdString()));
        QCOMPARE(view.hasPrettyControl(), control);
        QVERIFY(view.hasCopyButton());
        QCOMPARE(view.copyButton()->toolTip(), QStringLiteral("Copy body"));
        QCOMPARE(view.copyButton()->accessibleName(), QStringLiteral("Copy body"));
    }

    void imageOrBinary()
    {
        BodyView view;
        const HTTPTransaction image = qgtest::scenes::imageResponse();
        showBody(view, image.response->body, image.response->headers);
        QCOMPARE(view.content(), Content::image);
        QCOMPARE(view.imageLabel()->pixmap().size(), QSize(96, 64));
        QVERIFY(!view.hasCopyButton());
        QVERIFY(!view.hasPrettyControl());

        const HTTPTransaction damaged = qgtest::scenes::damagedImageResponse();
        showBody(view, damaged.response->body, damaged.response->headers);
        QCOMPARE(view.content(), Content::binary);
        QVERIFY(view.imageLabel()->pixmap().isNull());
        QVERIFY(view.saveButton()->isVisibleTo(&view));
        QCOMPARE(view.saveButton()->text(), QStringLiteral("Save…"));
        QVERIFY(!view.hasCopyButton());
    }

    void emptyBody()
    {
        BodyView view;
        showBody(view, Bytes(), typed("application/json"));
        QCOMPARE(view.content(), Content::empty);
        QCOMPARE(view.summaryText(), QStringLiteral("0 B · application/json"));
    }

    // A large body is prepared off the thread (busy meanwhile) and cut for display.
    void longTextIsCutOffTheThread()
    {
        // Shown, so the editor lays out what it shows: one line of a million characters
        // without a break opportunity once took it minutes.
        BodyView view;
        view.resize(600, 500);
        view.show();
        QSignalSpy shown(&view, &BodyView::bodyShown);
        view.setBody(Bytes(std::string(1'200'000, 'x')), typed("text/plain"), true);
        QCOMPARE(view.content(), Content::busy);
        QVERIFY(!view.hasCopyButton());
        QVERIFY(shown.wait(10000));
        QCOMPARE(view.content(), Content::text);
        const QString text = view.textView()->text();
        QCOMPARE(text, QString(1'000'000, 'x') + QStringLiteral("\n… (truncated)"));
        QCOMPARE(view.summaryText(),
                 QStringLiteral("1.14 MB · text/plain · truncated for display"));
        // Copying takes the whole body, not the shown cut.
        QCOMPARE(view.textToCopy().size(), qsizetype(1'200'000));
    }

    // A slow preparation that finishes after the view moved on to another body is dropped.
    void staleResultIsDropped()
    {
        BodyView view;
        QSignalSpy shown(&view, &BodyView::bodyShown);
        view.setBody(Bytes(qgtest::scenes::compactJson(4 << 20)), typed("application/json"), false);
        QCOMPARE(view.content(), Content::busy);
        view.setBody(Bytes(std::string("small")), typed("text/plain"), false);
        QCOMPARE(shown.size(), 1);
        QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
        QCoreApplication::processEvents();
        QTest::qWait(50);
        QCOMPARE(shown.size(), 1);
        QCOMPARE(view.textView()->text(), QStringLiteral("small"));
        QCOMPARE(view.summaryText(), QStringLiteral("5 B · text/plain"));
    }

    // Each kind of token of a pretty JSON body gets its colour of the palette, light and dark;
    // indents stay uncoloured. The colours follow a change of scheme.
    void jsonColoursPerTokenKind()
    {
        const struct
        {
            const char* needle;
            SyntaxRole role;
        } cases[] = {
            {"\"name\"", SyntaxRole::key},
            {"\"Ada\"", SyntaxRole::string},
            {"36", SyntaxRole::number},
            {"true", SyntaxRole::literal},
            {"null", SyntaxRole::literal},
            {"{", SyntaxRole::punctuation},
            {":", SyntaxRole::punctuation},
            {"[", SyntaxRole::punctuation},
            // a string that looks like a key but is an element
            {"\"x:y\"", SyntaxRole::string},
        };
        BodyView view;
        view.resize(500, 400);
        view.show();
        showBody(view,
                 Bytes(std::string(R"({"name":"Ada","age":36,"admin":true,"tags":[null,"x:y"]})")),
                 typed("application/json"));
        ReadOnlyTextView& text = *view.textView();
        for (bool dark : {false, true}) {
            theme::applyScheme(dark);
            paint(text);
            const QPalette palette = text.editor()->palette();
            for (const auto& c : cases)
                QCOMPARE(colourOf(text, c.needle), theme::syntaxColor(c.role, palette));
            // the indent before the first key has no colour
            QCOMPARE(coloursOf(text, QStringLiteral("  \"name")).front(), std::nullopt);
        }
        // Laid out again at another width, the blocks keep their colours.
        view.resize(220, 400);
        paint(text);
        QCOMPARE(colourOf(text, QStringLiteral("\"admin\"")),
                 theme::syntaxColor(SyntaxRole::key, text.editor()->palette()));
        theme::applyScheme(false);
        // Raw is the text as received, without colours.
        view.setPretty(false);
        paint(text);
        QCOMPARE(coloursOf(text, QStringLiteral("\"name\"")).front(), std::nullopt);
    }

    // Colours are layout formats: copying the selection and the copy button give plain text,
    // and find searches the text, as for any other body.
    void colouredTextCopiesAndFindsPlain()
    {
        BodyView view;
        view.resize(500, 400);
        view.show();
        showBody(view, Bytes(std::string(R"({"k":"v","n":[1,2]})")), typed("application/json"));
        ReadOnlyTextView& text = *view.textView();
        paint(text);
        QVERIFY(colourOf(text, QStringLiteral("\"k\"")).isValid());
        const QString pretty =
            QStringLiteral("{\n  \"k\": \"v\",\n  \"n\": [\n    1,\n    2\n  ]\n}");
        text.editor()->selectAll();
        QGuiApplication::clipboard()->clear();
        text.editor()->copy();
        const QMimeData* selected = QGuiApplication::clipboard()->mimeData();
        QCOMPARE(selected->text(), pretty);
        QVERIFY(!selected->hasHtml());
        QGuiApplication::clipboard()->clear();
        view.copyButton()->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), pretty);
        text.showFindBar();
        QTest::keyClicks(text.findField(), QStringLiteral("\"n\""));
        QCOMPARE(text.editor()->textCursor().selectedText(), QStringLiteral("\"n\""));
    }

    // A line longer than the editor's block pieces moves the later blocks' places in the text:
    // the tokens after it still get exactly their characters coloured.
    void coloursAfterALongLine()
    {
        BodyView view;
        view.resize(500, 400);
        view.show();
        const std::string json =
            "{\"long\":\"" + std::string(9000, 'x') + "\",\"after\":12,\"last\":false}";
        showBody(view, Bytes(json), typed("application/json"));
        ReadOnlyTextView& text = *view.textView();
        QVERIFY(text.editor()->document()->blockCount() > 5); // the long line is in pieces
        QScrollBar* bar = text.editor()->verticalScrollBar();
        bar->setValue(bar->maximum());
        paint(text);
        const QPalette palette = text.editor()->palette();
        QCOMPARE(colourOf(text, QStringLiteral("\"after\"")),
                 theme::syntaxColor(SyntaxRole::key, palette));
        QCOMPARE(colourOf(text, QStringLiteral("12")),
                 theme::syntaxColor(SyntaxRole::number, palette));
        QCOMPARE(colourOf(text, QStringLiteral("false")),
                 theme::syntaxColor(SyntaxRole::literal, palette));
        // the characters beside a token are not part of it
        const QList<std::optional<QColor>> around = coloursOf(text, QStringLiteral(" 12,"));
        QCOMPARE(around.front(), std::nullopt);
        QCOMPARE(around.back(), theme::syntaxColor(SyntaxRole::punctuation, palette));
    }

    // A large JSON body is made off the thread as before; its first screen and then the whole
    // text are coloured, and only where the reader looks: a block never shown stays plain.
    void largeJsonIsColouredWhereShown()
    {
        BodyView view;
        view.resize(600, 500);
        view.show();
        QSignalSpy first(&view, &BodyView::firstScreenShown);
        QSignalSpy shown(&view, &BodyView::bodyShown);
        view.setBody(Bytes(qgtest::scenes::compactJson(2 << 20)), typed("application/json"), false);
        QCOMPARE(view.content(), Content::busy);
        QVERIFY(first.wait(10000));
        ReadOnlyTextView& text = *view.textView();
        paint(text);
        const QPalette palette = text.editor()->palette();
        const QColor key = theme::syntaxColor(SyntaxRole::key, palette);
        QCOMPARE(colourOf(text, QStringLiteral("\"id\"")), key);
        if (shown.isEmpty())
            QVERIFY(shown.wait(10000));
        paint(text);
        QCOMPARE(colourOf(text, QStringLiteral("\"id\"")), key);
        QTextDocument* document = text.editor()->document();
        QVERIFY(document->blockCount() > 20'000);
        const QTextBlock middle = document->findBlockByNumber(document->blockCount() / 2);
        QVERIFY(middle.layout()->formats().isEmpty());
        // Scrolled to the end, the last lines get their colours.
        QScrollBar* bar = text.editor()->verticalScrollBar();
        bar->setValue(bar->maximum());
        paint(text);
        const int lastKey = document
                                ->find(QStringLiteral("\"id\""),
                                       document->characterCount(),
                                       QTextDocument::FindBackward)
                                .selectionStart();
        QCOMPARE(colourOf(text, QStringLiteral("\"id\""), lastKey), key);
        QVERIFY(middle.layout()->formats().isEmpty());
    }

    // A binary body shows its bytes in the hex view; 10 MiB make 655,360 rows, of which the
    // view asks only for those it shows, at the start and at a late offset. A narrower pane
    // shows eight bytes a row and keeps the offset at the top.
    void hexViewPagesALargeBody()
    {
        std::string payload(std::size_t(10) << 20, '\0');
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>((i * 31 + (i >> 12)) & 0xff);
        payload.replace(0, 6, "\x89QG\r\n\x1a");
        const std::size_t late = 0x9f0000; // far past any first screen, not on the last one
        payload.replace(late, 4, "tail");
        BodyView view;
        view.resize(1000, 500);
        view.show();
        showBody(view, Bytes(payload), typed("application/octet-stream"));
        QCOMPARE(view.content(), Content::binary);
        QVERIFY(view.saveButton()->isVisibleTo(&view));
        HexView* hex = view.hexView();
        QCOMPARE(hex->hexModel()->rowBytes(), kHexRowBytes);
        QVERIFY(hex->isVisibleTo(&view));
        QCOMPARE(hex->accessibleName(), QStringLiteral("Hex view"));
        QAbstractItemModel* model = hex->model();
        QCOMPARE(model->rowCount(), 655'360);

        auto* rows = new RowsAsked(hex);
        rows->setSourceModel(model);
        hex->setModel(rows);
        QCoreApplication::processEvents();
        hex->viewport()->repaint();
        const QModelIndex top = hex->indexAt(QPoint(4, 4));
        QCOMPARE(top.row(), 0);
        QCOMPARE(top.data().toString(), QStringLiteral("00000000"));
        QCOMPARE(top.siblingAtColumn(HexTableModel::hex).data().toString().left(17),
                 QStringLiteral("89 51 47 0d 0a 1a"));
        QCOMPARE(top.siblingAtColumn(HexTableModel::ascii).data().toString().left(6),
                 QStringLiteral(".QG..."));

        const int lateRow = int(late / kHexRowBytes);
        hex->scrollTo(rows->index(lateRow, 0), QAbstractItemView::PositionAtTop);
        hex->viewport()->repaint();
        const QModelIndex shownTop = hex->indexAt(QPoint(4, 4));
        QCOMPARE(shownTop.row(), lateRow);
        QCOMPARE(shownTop.data().toString(), QStringLiteral("009f0000"));
        QCOMPARE(shownTop.siblingAtColumn(HexTableModel::ascii).data().toString().left(4),
                 QStringLiteral("tail"));
        QVERIFY2(rows->asked.size() < 500, qPrintable(QString::number(rows->asked.size())));

        view.resize(420, 500);
        QCoreApplication::processEvents();
        QCOMPARE(hex->hexModel()->rowBytes(), kHexNarrowRowBytes);
        QCOMPARE(rows->rowCount(), 1'310'720);
        hex->viewport()->repaint();
        const QModelIndex narrowTop = hex->indexAt(QPoint(4, 4));
        QCOMPARE(narrowTop.data().toString(), QStringLiteral("009f0000"));
        QCOMPARE(narrowTop.siblingAtColumn(HexTableModel::hex).data().toString(),
                 QStringLiteral("74 61 69 6c ") +
                     hexBytesText(std::string_view(payload).substr(late + 4, 4), 4));
        QVERIFY2(rows->asked.size() < 1000, qPrintable(QString::number(rows->asked.size())));

        // Ctrl+C copies the selected rows as shown; a select-all stops at the copy limit.
        hex->selectRow(int(late / kHexNarrowRowBytes));
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(hex, Qt::Key_C, Qt::ControlModifier);
        const std::string_view row = std::string_view(payload).substr(late, kHexNarrowRowBytes);
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 QStringLiteral("009f0000  %1  %2\n")
                     .arg(hexBytesText(row, kHexNarrowRowBytes), hexAsciiText(row)));
        QVERIFY(QGuiApplication::clipboard()->text().contains(QStringLiteral("  tail")));
        hex->selectAll();
        const QStringList lines = hex->selectedText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(std::size_t(lines.size()), HexView::kMaxCopiedBytes / kHexNarrowRowBytes);
        QCOMPARE(lines.front().left(8), QStringLiteral("00000000"));

        // Another body leaves the bytes behind.
        showBody(view, Bytes(std::string("plain")), typed("text/plain"));
        QCOMPARE(model->rowCount(), 0);
    }

    void copyPutsOneText()
    {
        BodyView view;
        showBody(view, Bytes(std::string("{\"k\":\"v\"}")), typed("application/json"));
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        view.copyButton()->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("{\n  \"k\": \"v\"\n}"));
    }

    // The decoded bytes go to the chosen file, and nothing is said about it.
    void saveWritesDecodedData()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("saved.bin"));
        BodyView view;
        QString proposed;
        view.setSaveFileChooser([&](QWidget*, const QString& name) {
            proposed = name;
            return path;
        });
        std::string payload(600, '\0');
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>(i * 7);
        HeaderList headers = typed("application/octet-stream", true);
        showBody(view, Bytes(qgtest::scenes::gzipped(payload)), headers);
        QCOMPARE(view.content(), Content::binary);
        view.saveButton()->click();
        QCOMPARE(proposed, QStringLiteral("body.bin"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll().toStdString(), payload);
        QVERIFY(view.findChildren<QMessageBox*>().isEmpty());
    }

    void cancelledSaveWritesNothing()
    {
        BodyView view;
        view.setSaveFileChooser([](QWidget*, const QString&) { return QString(); });
        showBody(view, Bytes(std::string("\x01\x02\x03", 3)), typed("application/octet-stream"));
        view.saveButton()->click();
        QVERIFY(view.findChildren<QMessageBox*>().isEmpty());
    }

    // A write that fails is reported with the file name and the system's reason. Paths that
    // fail even for root: the parent is a regular file, or the target is a directory.
    void saveFailureIsReported_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("parent is a file") << "under-file";
        QTest::newRow("target is a directory") << "directory";
    }
    void saveFailureIsReported()
    {
        QFETCH(QString, kind);
        QTemporaryDir folder;
        QString path;
        if (kind == "under-file") {
            QFile blocker(folder.filePath(QStringLiteral("plain")));
            QVERIFY(blocker.open(QIODevice::WriteOnly));
            blocker.close();
            path = folder.filePath(QStringLiteral("plain/body.bin"));
        } else {
            QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("body.bin")));
            path = folder.filePath(QStringLiteral("body.bin"));
        }
        QWidget window;
        auto* view = new BodyView(&window);
        window.show();
        view->setSaveFileChooser([&](QWidget*, const QString&) { return path; });
        showBody(*view, Bytes(std::string("\x01\x02\x03", 3)), typed("application/octet-stream"));
        view->saveButton()->click();
        const QList<QMessageBox*> alerts = view->findChildren<QMessageBox*>();
        QCOMPARE(alerts.size(), 1);
        QMessageBox* alert = alerts.front();
        QVERIFY(alert->isVisible());
        QVERIFY(alert->text().contains(QStringLiteral("body.bin")));
        QVERIFY2(!alert->informativeText().isEmpty(), qPrintable(alert->informativeText()));
        qInfo() << "reported:" << alert->text() << alert->informativeText();
        alert->accept();
        QTRY_VERIFY(view->findChildren<QMessageBox*>().isEmpty());
        QVERIFY(QFileInfo(path).isDir() || !QFileInfo::exists(path));
    }
};

class ReadOnlyTextViewTest final : public QObject
{
    Q_OBJECT

  private slots:
    // The same text again keeps the document and the reader's place; another text replaces
    // it and scrolls back to the top.
    void replacesOnlyOnChange()
    {
        ReadOnlyTextView view;
        view.resize(400, 200);
        view.show();
        QString text;
        for (int i = 0; i < 400; ++i)
            text += QStringLiteral("line %1\n").arg(i);
        view.setText(text);
        QScrollBar* bar = view.editor()->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        bar->setValue(bar->maximum() / 2);
        const int revision = view.editor()->document()->revision();
        view.setText(QString(text));
        QCOMPARE(view.editor()->document()->revision(), revision);
        QCOMPARE(bar->value(), bar->maximum() / 2);
        view.setText(text + QStringLiteral("more"));
        QCOMPARE(bar->value(), 0);
        QVERIFY(view.editor()->isReadOnly());
    }

    // A line longer than the editor's block pieces is shown in pieces but copied whole, and
    // the line breaks of the text stay where they were.
    void longLinesCopyWhole()
    {
        ReadOnlyTextView view;
        view.resize(400, 200);
        view.show();
        const QString text = QString(10'000, 'a') + "\nshort\n" + QString(5000, 'b') + "\n";
        view.setText(text);
        QVERIFY(view.editor()->document()->blockCount() > 4);
        view.editor()->selectAll();
        QGuiApplication::clipboard()->clear();
        view.editor()->copy();
        QCOMPARE(QGuiApplication::clipboard()->text(), text);
        // A selection that starts inside one piece and ends inside another: the break between
        // the pieces takes a document position but is no character of the text.
        QTextCursor cursor = view.editor()->textCursor();
        cursor.setPosition(4000);
        cursor.setPosition(4200, QTextCursor::KeepAnchor);
        view.editor()->setTextCursor(cursor);
        view.editor()->copy();
        QCOMPARE(QGuiApplication::clipboard()->text(), QString(199, 'a'));
    }

    // Ctrl+F opens the bar; typing selects the first match from where the reader is; Enter
    // moves on and wraps at the end; Escape closes the bar.
    void findIncrementally()
    {
        ReadOnlyTextView view;
        view.resize(400, 200);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.setText(QStringLiteral("alpha beta\nbetamax alpha\nbeta"));
        view.editor()->setFocus();
        QTest::keyClick(view.editor(), Qt::Key_F, Qt::ControlModifier);
        QVERIFY(view.isFindBarVisible());
        QTRY_VERIFY(view.findField()->hasFocus());
        QTest::keyClicks(view.findField(), QStringLiteral("bet"));
        QCOMPARE(view.editor()->textCursor().selectionStart(), 6);
        QTest::keyClicks(view.findField(), QStringLiteral("am"));
        QCOMPARE(view.editor()->textCursor().selectionStart(), 11); // "betam" first fits later
        QTest::keyClick(view.findField(), Qt::Key_Backspace);
        QTest::keyClick(view.findField(), Qt::Key_Backspace);
        QTest::keyClick(view.findField(), Qt::Key_Return);
        QCOMPARE(view.editor()->textCursor().selectionStart(), 25);
        QTest::keyClick(view.findField(), Qt::Key_Return); // wraps around
        QCOMPARE(view.editor()->textCursor().selectionStart(), 6);
        QTest::keyClick(view.findField(), Qt::Key_Return, Qt::ShiftModifier);
        QCOMPARE(view.editor()->textCursor().selectionStart(), 25);
        QTest::keyClick(view.findField(), Qt::Key_Escape);
        QVERIFY(!view.isFindBarVisible());
    }
};

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    int status = 0;
    {
        BodyViewTest test;
        status |= QTest::qExec(&test, argc, argv);
    }
    {
        ReadOnlyTextViewTest test;
        status |= QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "BodyViewTest.moc"
