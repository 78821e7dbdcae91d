// The body viewer over a source: bodies past the whole-body limit are hex by window, read off
// the main thread, only the rows on screen and a margin at a time; a scroll keeps the last
// window painted until the new one is read; an encoded body too large to decode offers its raw
// bytes; and the detail pane shows a session's stored body through the disk source.

#include "AppModelFixture.h"
#include "DetailScenes.h"
#include "StoredBodyScenes.h"
#include "Views/common/DisplayText.h"
#include "Views/detail/BodyView.h"
#include "Views/detail/DetailText.h"
#include "Views/detail/DetailWidgets.h"
#include "Views/detail/MessageView.h"
#include "Views/detail/PagedHexView.h"
#include "Views/detail/TransactionDetailView.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace qg;
using Content = BodyView::Content;

namespace {

constexpr std::uint64_t kTwoGiB = std::uint64_t(2) << 30;

// A body that is nowhere in memory: each byte is computed from its offset. It notes every read
// (where, how long, on which thread, how many at once) and can hold reads until released.
class PatternSource final : public BodySource
{
  public:
    explicit PatternSource(std::uint64_t size, bool fails = false) : size_(size), fails_(fails) {}

    std::uint64_t size() const noexcept override { return size_; }

    Result<Bytes> read(std::uint64_t offset, std::uint64_t length) const override
    {
        std::unique_lock lock(mutex_);
        ++inFlight_;
        maxInFlight_ = std::max(maxInFlight_, inFlight_);
        offMainThread_ = offMainThread_ && std::this_thread::get_id() != mainThread_;
        opened_.wait(lock, [this] { return open_; });
        --inFlight_;
        ++reads_;
        if (fails_)
            return Error{"the disk went away", ErrorKind::file};
        const std::uint64_t end = std::min(size_, offset + length);
        std::string bytes;
        for (std::uint64_t at = offset; at < end; ++at)
            bytes += qgtest::scenes::storedBodyByte(at);
        bytesRead_ += bytes.size();
        return Bytes(std::move(bytes));
    }

    bool sameBody(const BodySource& other) const noexcept override { return &other == this; }

    void hold()
    {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void release()
    {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    int reads() const
    {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    std::uint64_t bytesRead() const
    {
        std::lock_guard lock(mutex_);
        return bytesRead_;
    }
    int maxInFlight() const
    {
        std::lock_guard lock(mutex_);
        return maxInFlight_;
    }
    bool readOffMainThread() const
    {
        std::lock_guard lock(mutex_);
        return offMainThread_;
    }

  private:
    std::uint64_t size_;
    bool fails_;
    std::thread::id mainThread_ = std::this_thread::get_id();
    mutable std::mutex mutex_;
    mutable std::condition_variable opened_;
    bool open_ = true;
    mutable int reads_ = 0;
    mutable int inFlight_ = 0;
    mutable int maxInFlight_ = 0;
    mutable bool offMainThread_ = true;
    mutable std::uint64_t bytesRead_ = 0;
};

// Bytes a memory source would hold, served as if from disk (the view cannot take them whole).
class NotInMemory final : public BodySource
{
  public:
    explicit NotInMemory(std::string bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const noexcept override { return bytes_.size(); }
    Result<Bytes> read(std::uint64_t offset, std::uint64_t length) const override
    {
        return Bytes(
            std::string_view(bytes_).substr(std::min<std::size_t>(offset, bytes_.size()), length));
    }
    bool sameBody(const BodySource& other) const noexcept override { return &other == this; }

  private:
    std::string bytes_;
};

// Opens a held source when the test ends, also after a failed check: a read left waiting
// would keep the pool, and the test program, from ending.
struct ReleasedAtEnd
{
    PatternSource& source;
    ~ReleasedAtEnd() { source.release(); }
};

HeaderList typed(const std::string& type, const std::string& encoding = {})
{
    HeaderList headers{{"Content-Type", type}};
    if (!encoding.empty())
        headers.push_back({"Content-Encoding", encoding});
    return headers;
}

// The row at offset as the hex view shows it, from the pattern.
QString patternRow(std::uint64_t offset, std::uint64_t size, std::size_t rowBytes = kHexRowBytes)
{
    std::string row;
    for (std::uint64_t at = offset; at < std::min(size, offset + rowBytes); ++at)
        row += qgtest::scenes::storedBodyByte(at);
    return hexOffsetText(offset, size) + QStringLiteral("  ") + hexBytesText(row, rowBytes) +
           QStringLiteral("  ") + hexAsciiText(row);
}

QString firstLine(const QString& text)
{
    return text.section(QLatin1Char('\n'), 0, 0);
}

void showSource(BodyView& view, BodySourcePtr source, const HeaderList& headers)
{
    QSignalSpy shown(&view, &BodyView::bodyShown);
    view.setSource(std::move(source), headers, false);
    if (shown.isEmpty())
        QVERIFY(shown.wait(10000));
}

// Waits until the hex view shows where its scroll bar is.
void waitForWindow(PagedHexView* hex)
{
    if (hex->shownOffset() == hex->wantedOffset() && !hex->visibleText().isEmpty())
        return;
    QSignalSpy shown(hex, &PagedHexView::windowShown);
    QVERIFY(shown.wait(10000));
}

} // namespace

class PagedBodyViewTest : public QObject
{
    Q_OBJECT

  private slots:
    // A 2 GiB body shows its first screen from one read of a few KB, made on the pool.
    void aHugeBodyShowsItsFirstScreenFromOneSmallRead()
    {
        auto source = std::make_shared<PatternSource>(kTwoGiB);
        BodyView view;
        view.resize(900, 600);
        view.show();
        showSource(view, source, typed("application/octet-stream"));
        QCOMPARE(view.content(), Content::paged);
        QCOMPARE(view.summaryText(),
                 bodySummary(
                     std::int64_t(kTwoGiB), std::string("application/octet-stream"), false, false));
        PagedHexView* hex = view.pagedHexView();
        QVERIFY(hex->isVisibleTo(&view));
        QCOMPARE(hex->accessibleName(), QStringLiteral("Hex view"));
        QCOMPARE(firstLine(hex->visibleText()), patternRow(0, kTwoGiB));
        QCOMPARE(source->reads(), 1);
        QVERIFY2(source->bytesRead() <= 2 * PagedHexView::kMarginBytes + 16 * 1024,
                 qPrintable(QString::number(source->bytesRead())));
        QVERIFY(source->readOffMainThread());
        QVERIFY(!view.hasCopyButton());
        QVERIFY(!view.hasPrettyControl());
    }

    // A scroll far away keeps the last window painted while the new one is read, then shows
    // it; moves while a read is in flight make no second read at once, and the view ends where
    // the scroll bar was left. A move within the margin needs no read at all.
    void aScrollShowsTheLastWindowUntilTheNewOneIsRead()
    {
        auto source = std::make_shared<PatternSource>(kTwoGiB);
        BodyView view;
        view.resize(900, 600);
        view.show();
        showSource(view, source, typed("application/octet-stream"));
        PagedHexView* hex = view.pagedHexView();
        const QString firstScreen = hex->visibleText();

        ReleasedAtEnd releasedAtEnd{*source};
        source->hold();
        const std::uint64_t late = 0x5f5e1230;
        hex->scrollToOffset(late);
        QCOMPARE(hex->wantedOffset(), late);
        QCoreApplication::processEvents();
        QCOMPARE(hex->shownOffset(), std::uint64_t(0));
        QCOMPARE(hex->visibleText(), firstScreen);
        // Two more moves while that read waits: they wait for it, and the last one counts.
        hex->scrollToOffset(late + 0x1000000);
        const std::uint64_t last = kTwoGiB - 0x100000;
        hex->scrollToOffset(last);
        QCoreApplication::processEvents();
        QCOMPARE(hex->visibleText(), firstScreen);
        source->release();
        waitForWindow(hex);
        QCOMPARE(hex->shownOffset(), last);
        QCOMPARE(firstLine(hex->visibleText()), patternRow(last, kTwoGiB));
        QCOMPARE(source->maxInFlight(), 1);
        QVERIFY2(source->reads() <= 3, qPrintable(QString::number(source->reads())));

        const int reads = source->reads();
        hex->scrollToOffset(last + 40 * kHexRowBytes);
        QCOMPARE(hex->shownOffset(), last + 40 * kHexRowBytes);
        QCOMPARE(source->reads(), reads);

        // End goes to the end of the body: its last row is on screen, read, not past it.
        QTest::keyClick(hex, Qt::Key_End);
        waitForWindow(hex);
        const QStringList rows = hex->visibleText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY(!rows.isEmpty());
        QCOMPARE(rows.back(), patternRow(kTwoGiB - kHexRowBytes, kTwoGiB));
    }

    // A narrower pane shows eight bytes a row and keeps the offset at the top.
    void aNarrowPaneKeepsTheOffsetAtTheTop()
    {
        auto source = std::make_shared<PatternSource>(kTwoGiB);
        BodyView view;
        view.resize(900, 600);
        view.show();
        showSource(view, source, typed("application/octet-stream"));
        PagedHexView* hex = view.pagedHexView();
        QCOMPARE(hex->rowBytes(), kHexRowBytes);
        const std::uint64_t at = 0x40000010;
        hex->scrollToOffset(at);
        waitForWindow(hex);
        view.resize(380, 600);
        QCoreApplication::processEvents();
        waitForWindow(hex);
        QCOMPARE(hex->rowBytes(), kHexNarrowRowBytes);
        QCOMPARE(hex->shownOffset(), at);
        QCOMPARE(firstLine(hex->visibleText()), patternRow(at, kTwoGiB, kHexNarrowRowBytes));

        // Ctrl+C copies the rows on screen as shown.
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(hex, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), hex->visibleText());
        QVERIFY(QGuiApplication::clipboard()->text().startsWith(
            patternRow(at, kTwoGiB, kHexNarrowRowBytes)));
    }

    // What a body is shown as follows its size and where it is.
    void theRenderingFollowsTheSize()
    {
        const std::uint64_t limit = BodyView::kWholeBodyLimit;
        struct Case
        {
            const char* name;
            std::function<BodySourcePtr()> source;
            HeaderList headers;
            Content content;
            QString pagedTitle; // for a paged body
        };
        const std::vector<Case> cases = {
            {"text at the limit, in memory: read whole",
             [&] { return memoryBodySource(Bytes(std::string(limit, 'x'))); },
             typed("text/plain"),
             Content::text,
             {}},
            {"text one byte past it, in memory: hex by window",
             [&] { return memoryBodySource(Bytes(std::string(limit + 1, 'x'))); },
             typed("text/plain"),
             Content::paged,
             QStringLiteral("Too large to show as text")},
            {"JSON stored on disk, under the limit: read on the pool, pretty",
             [] { return std::make_shared<NotInMemory>(std::string("{\"id\":1,\"ok\":true}")); },
             typed("application/json"),
             Content::text,
             {}},
            {"binary on disk past the limit",
             [&] { return std::make_shared<PatternSource>(limit + 1); },
             typed("application/octet-stream"),
             Content::paged,
             QStringLiteral("Binary content")},
            {"gzip on disk past the limit: the offer, not a decode",
             [&] { return std::make_shared<PatternSource>(limit + 1); },
             typed("application/json", "gzip"),
             Content::tooLarge,
             {}},
            {"identity is no encoding",
             [&] { return std::make_shared<PatternSource>(limit + 1); },
             typed("application/json", "identity"),
             Content::paged,
             QStringLiteral("Too large to show as text")},
        };
        BodyView view;
        view.resize(900, 600);
        view.show();
        for (const Case& c : cases) {
            showSource(view, c.source(), c.headers);
            QVERIFY2(view.content() == c.content, c.name);
            if (c.content == Content::paged) {
                QVERIFY2(view.findChild<SymbolLabel*>() != nullptr, c.name);
                bool titled = false;
                for (const SymbolLabel* label : view.findChildren<SymbolLabel*>())
                    titled = titled || (label->isVisibleTo(&view) && label->text() == c.pagedTitle);
                QVERIFY2(titled, c.name);
            }
        }
        // The JSON read from its source is pretty-printed as any other.
        showSource(view,
                   std::make_shared<NotInMemory>(std::string("{\"a\":[1,2]}")),
                   typed("application/json"));
        QVERIFY(view.hasPrettyControl());
        QVERIFY(view.textToCopy().contains(QLatin1Char('\n')));
    }

    // An encoded body past the limit says why it is not decoded, and offers its raw bytes.
    void anEncodedBodyTooLargeToDecodeOffersItsRawBytes()
    {
        const std::uint64_t size = std::uint64_t(300) << 20;
        auto source = std::make_shared<PatternSource>(size);
        BodyView view;
        view.resize(900, 600);
        view.show();
        showSource(view, source, typed("application/json", "gzip"));
        QCOMPARE(view.content(), Content::tooLarge);
        QCOMPARE(view.tooLargeOffer()->title(), QStringLiteral("Too large to decode"));
        const QString description = view.tooLargeOffer()->description();
        QVERIFY2(description.contains(ByteText::format(std::int64_t(size))) &&
                     description.contains(QStringLiteral("gzip")),
                 qPrintable(description));
        QCOMPARE(source->reads(), 0);
        QVERIFY(view.showRawButton()->isVisibleTo(&view));
        QCOMPARE(view.showRawButton()->accessibleName(), QStringLiteral("Show Raw Bytes"));

        view.showRawButton()->click();
        QCOMPARE(view.content(), Content::paged);
        waitForWindow(view.pagedHexView());
        QCOMPARE(firstLine(view.pagedHexView()->visibleText()), patternRow(0, size));
    }

    // Save… of a paged body copies it from its source into the file whole; a read that fails
    // midway leaves no file and says why.
    void savingAPagedBodyCopiesItWindowByWindow()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const std::uint64_t size = BodyView::kWholeBodyLimit + 4 * 1024 * 1024 + 3;
        BodyView view;
        view.resize(900, 600);
        view.show();
        showSource(view, std::make_shared<PatternSource>(size), typed("application/octet-stream"));
        QVERIFY(view.pagedSaveButton()->isVisibleTo(&view));
        const QString path = folder.filePath(QStringLiteral("saved.bin"));
        view.setSaveFileChooser([&](QWidget*, const QString&) { return path; });
        QSignalSpy finished(&view, &BodyView::saveFinished);
        view.pagedSaveButton()->click();
        QVERIFY(finished.wait(20000));
        QVERIFY(view.findChildren<QMessageBox*>().isEmpty());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray saved = file.readAll();
        QCOMPARE(std::uint64_t(saved.size()), size);
        bool same = true;
        for (std::uint64_t at = 0; at < size && same; ++at)
            same = saved[qsizetype(at)] == qgtest::scenes::storedBodyByte(at);
        QVERIFY(same);

        const QString failedPath = folder.filePath(QStringLiteral("failed.bin"));
        view.setSaveFileChooser([&](QWidget*, const QString&) { return failedPath; });
        showSource(
            view, std::make_shared<PatternSource>(size, true), typed("application/octet-stream"));
        view.pagedSaveButton()->click();
        QVERIFY(finished.wait(20000));
        QVERIFY(!QFile::exists(failedPath));
        const QList<QMessageBox*> alerts = view.findChildren<QMessageBox*>();
        QCOMPARE(alerts.size(), 1);
        QCOMPARE(alerts.front()->informativeText(), QStringLiteral("the disk went away"));
        alerts.front()->close();
    }

    // A read that fails says so in place of the bytes, by window and whole.
    void aFailedReadSaysSo()
    {
        BodyView view;
        view.resize(900, 600);
        view.show();
        showSource(view,
                   std::make_shared<PatternSource>(BodyView::kWholeBodyLimit + 1, true),
                   typed("application/octet-stream"));
        QCOMPARE(view.content(), Content::paged);
        QCOMPARE(view.pagedHexView()->readError(), QStringLiteral("the disk went away"));
        QVERIFY(view.pagedHexView()->visibleText().isEmpty());

        showSource(view, std::make_shared<PatternSource>(100, true), typed("text/plain"));
        QCOMPARE(view.content(), Content::empty);
        QCOMPARE(view.emptyLabel()->text(),
                 QStringLiteral("Could not read the body: the disk went away"));
    }

    // Another body lets the source (and the reader behind it) go, also one read in flight.
    void anotherBodyLetsTheSourceGo()
    {
        auto source = std::make_shared<PatternSource>(kTwoGiB);
        std::weak_ptr<PatternSource> watch = source;
        BodyView view;
        view.resize(900, 600);
        view.show();
        showSource(view, source, typed("application/octet-stream"));
        ReleasedAtEnd releasedAtEnd{*source};
        source->hold();
        view.pagedHexView()->scrollToOffset(kTwoGiB / 2);
        view.setBody(Bytes(std::string("plain")), typed("text/plain"), false);
        QCOMPARE(view.content(), Content::text);
        QVERIFY(view.pagedHexView()->source() == nullptr);
        source->release();
        source.reset();
        QTRY_VERIFY_WITH_TIMEOUT(watch.expired(), 10000);
    }

    // The detail pane shows a record read back with a cap: the body it left out comes from the
    // session on disk, by window; showing the same record again keeps the place.
    void theDetailShowsAStoredBodyFromTheSession()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const std::uint64_t size = BodyView::kWholeBodyLimit + (std::uint64_t(3) << 20) + 5;
        std::string error;
        auto download = qgtest::scenes::storedDownload(
            root.path().toStdString(), size, "application/octet-stream", 1 << 20, &error);
        QVERIFY2(download, error.c_str());
        QVERIFY(download->record.transaction.response->body.empty()); // left out by the cap

        qgtest::ModelSetup setup;
        std::unique_ptr<AppModel> model = setup.makeModel();
        TransactionDetailView view(*model);
        view.resize(900, 700);
        view.show();
        BodyView* body = view.messageView()->bodyView();
        QSignalSpy shown(body, &BodyView::bodyShown);
        view.showStoredRecord(download->record, download->bodies);
        QVERIFY(shown.wait(10000));
        QCOMPARE(body->content(), Content::paged);
        QVERIFY(body->summaryText().startsWith(ByteText::format(std::int64_t(size))));
        PagedHexView* hex = body->pagedHexView();
        QCOMPARE(firstLine(hex->visibleText()), patternRow(0, size));
        const std::uint64_t late = size - 0x2345 - (size - 0x2345) % kHexRowBytes;
        hex->scrollToOffset(late);
        waitForWindow(hex);
        QCOMPARE(firstLine(hex->visibleText()), patternRow(late, size));

        view.showStoredRecord(download->record, download->bodies);
        QCOMPARE(hex->shownOffset(), late);
        QCOMPARE(body->content(), Content::paged);

        // The request side holds its (empty) body itself; back on the response it reads again.
        view.setPane(Pane::request);
        QCOMPARE(body->content(), Content::empty);
        view.setPane(Pane::response);
        QCOMPARE(body->content(), Content::paged);
        waitForWindow(hex);
        QCOMPARE(firstLine(hex->visibleText()), patternRow(0, size));
    }
};

QTEST_MAIN(PagedBodyViewTest)
#include "PagedBodyViewTest.moc"
