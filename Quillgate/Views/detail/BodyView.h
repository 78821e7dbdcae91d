#pragma once

#include "QuillgateCore/inspect/BodyDecoder.h"
#include "QuillgateCore/inspect/JSONSyntax.h"
#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/session/BodySource.h"

#include <QImage>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;

namespace qg {

class ElidedLabel;
class HexView;
class PagedHexView;
class Placeholder;
class ReadOnlyTextView;
class SegmentedControl;
class SymbolLabel;

// A body made ready to show: decoded, pretty-printed, cut for display, its JSON tokens found,
// and read as an image when it is one. Made off the main thread for large bodies, so it holds
// no pixmap.
struct PreparedBody
{
    DecodedBody decoded;
    // prettyText() of the decoded body; for kinds other than json the same as decoded.text.
    std::optional<std::string> pretty;
    QString shownText;   // decoded.text as shown (cut to the display limit)
    QString shownPretty; // pretty as shown
    // The tokens of shownPretty for a JSON body (the truncation line left out), else none.
    std::shared_ptr<const std::vector<JSONSyntax::Token>> prettyTokens;
    bool prettyIsRaw = true; // pretty is the text itself: Raw shows the coloured text too
    QImage image;            // null unless the kind is image and the bytes could be read
    QString summaryNote;     // added to the size summary: a gRPC body's messages and status
};
// Any thread. `trailers`: the response's, where a gRPC body's status is.
PreparedBody
prepareBody(const Bytes& data, const HeaderList& headers, const HeaderList& trailers = {});

// One message's body: a bar with the size summary, the Pretty/Raw choice for JSON and the
// copy button, then the body as text (JSON in colour), as an image, or as binary content to
// save, shown in a hex view of offset, hex and ASCII columns. A body above kWholeBodyLimit is
// never read whole: it is shown in hex by window from its source (memory or a session on
// disk), and one with a Content-Encoding says it is too large to decode and offers the hex of
// its raw bytes.
//
// Main thread only. Bodies above kSynchronousLimit, and every body that is not in memory, are
// read and prepared on the global thread pool while the view shows a busy state; a result that
// arrives after the view was given another body is dropped. The Pretty/Raw choice stays with
// the view across bodies.
class BodyView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BodyView)

  public:
    // Preparing 256 KiB of uncompressed body takes a millisecond or two here: well within one
    // frame, where a busy state would only flicker. Above it the work grows linearly (10 MiB of
    // JSON take about 50 ms), and a compressed body may inflate to any size, so those go to
    // the pool.
    static constexpr std::size_t kSynchronousLimit = 256 * 1024;
    // Splitting a text into the editor's blocks costs about 2.3 µs per line (150 ms for a
    // million characters of laid-out JSON): texts above 100,000 characters get their document
    // made on the pool, and meanwhile their first screen (kFirstScreenLines lines, at most
    // kFirstScreenLength characters) is shown at once.
    static constexpr qsizetype kSynchronousTextLength = 100'000;
    static constexpr qsizetype kFirstScreenLines = 300;
    static constexpr qsizetype kFirstScreenLength = 30'000;
    // Bodies up to this size are read whole and shown as text, pretty JSON or an image. Their
    // preparation grows with the size: 16 MiB of JSON took 44 ms to its first screen and 198 ms
    // to the whole pretty text here (ViewStoredBodyBench, release), off the main thread, and
    // holds the body, its text and its pretty text at once. The text shown is cut at
    // kMaxShownCharacters anyway; past the limit a body is hex by window, whose first screen
    // took 4 ms for 2 GiB on disk.
    static constexpr std::uint64_t kWholeBodyLimit = std::uint64_t(16) << 20;
    // The busy state shows its hourglass only when the wait is long enough to notice.
    static constexpr int kBusyIndicatorDelayMs = 120;

    enum class Content {
        busy,
        empty,
        image,
        binary,
        text,
        paged,    // hex by window (PagedHexView)
        tooLarge, // an encoded body past kWholeBodyLimit: the offer of its raw bytes
    };

    // Asks where to save a body, given the proposed file name; an empty text cancels.
    using SaveFileChooser = std::function<QString(QWidget* parent, const QString& proposedName)>;

    explicit BodyView(QWidget* parent = nullptr);
    ~BodyView() override;

    // truncated: the capture limit cut the stored body (shown in the summary). releasedBytes: the
    // session store let the body's bytes (this many) go to bound its memory; that is said in
    // place of the body.
    // trailers: the response's, which a gRPC body's summary reads its status from.
    void setBody(const Bytes& data,
                 const HeaderList& headers,
                 bool truncated,
                 std::optional<std::size_t> releasedBytes = std::nullopt,
                 const HeaderList& trailers = {});
    // A body read through its source: one in memory as setBody(); one elsewhere is read off the
    // thread, whole up to kWholeBodyLimit, by window beyond it. Null shows an empty body.
    void setSource(BodySourcePtr source,
                   const HeaderList& headers,
                   bool truncated,
                   const HeaderList& trailers = {});

    bool isPretty() const noexcept { return pretty_; }
    void setPretty(bool pretty);
    // The platform's save dialog unless replaced (tests).
    void setSaveFileChooser(SaveFileChooser chooser);

    Content content() const noexcept { return content_; }
    QString summaryText() const;
    bool hasPrettyControl() const;
    bool hasCopyButton() const;
    SegmentedControl* prettyControl() const noexcept { return prettyControl_; }
    QToolButton* copyButton() const noexcept { return copyButton_; }
    QPushButton* saveButton() const noexcept { return saveButton_; }
    // Save… of a paged body: its bytes are copied from the source on the pool, a window at a
    // time, so a body of gigabytes is never in memory.
    QPushButton* pagedSaveButton() const noexcept { return pagedSaveButton_; }
    ReadOnlyTextView* textView() const noexcept { return textView_; }
    QLabel* imageLabel() const noexcept { return imageLabel_; }
    HexView* hexView() const noexcept { return hexView_; }
    PagedHexView* pagedHexView() const noexcept { return pagedHex_; }
    // The offer shown for an encoded body too large to decode, and its button.
    Placeholder* tooLargeOffer() const noexcept { return tooLargePage_; }
    QPushButton* showRawButton() const noexcept { return showRawButton_; }
    // What the empty state says: an empty body, or one that was released.
    QLabel* emptyLabel() const noexcept { return emptyPage_; }

    // The text the copy button puts on the clipboard.
    QString textToCopy() const;

  public slots:
    void copyBody();
    void saveBody();

  signals:
    // The body given last is on screen whole (after its preparation when that ran off the
    // thread); a paged body once its first window is painted, or its offer of raw bytes.
    void bodyShown();
    // The first screen of a long text is shown while the rest is being prepared.
    void firstScreenShown();
    // A save of a paged body ended (written, or said why not).
    void saveFinished();

  private:
    void present(std::shared_ptr<const PreparedBody> prepared);
    // Shows the Pretty or Raw text; bodyShown() once it is in the editor.
    void showText();
    void setContent(Content content);
    // Shows a body past kWholeBodyLimit: hex by window, or the offer for an encoded one.
    void showPaged();
    void saveSource(const QString& path);
    void alertSaveFailed(const QString& path, const QString& reason);

    // What is shown, and the generation it belongs to: a preparation for an older one is stale.
    Bytes data_;
    HeaderList headers_;
    HeaderList trailers_;
    bool truncated_ = false;
    std::optional<std::size_t> releasedBytes_;
    BodySourcePtr source_; // a body shown from its source, not from data_
    bool hasBody_ = false;
    bool awaitingWindow_ = false; // bodyShown() once the paged view's first window is painted
    std::uint64_t generation_ = 0;
    std::shared_ptr<const PreparedBody> prepared_;
    bool pretty_ = true;
    Content content_ = Content::empty;
    SaveFileChooser chooseSaveFile_;

    ElidedLabel* summary_;
    SegmentedControl* prettyControl_;
    QToolButton* copyButton_;
    QStackedWidget* pages_;
    QWidget* busyPage_;
    Placeholder* busyIndicator_;
    class QTimer* busyTimer_;
    QLabel* emptyPage_;
    QScrollArea* imagePage_;
    QLabel* imageLabel_;
    QWidget* binaryPage_;
    QPushButton* saveButton_;
    HexView* hexView_;
    ReadOnlyTextView* textView_;
    QWidget* pagedPage_;
    SymbolLabel* pagedTitle_;
    PagedHexView* pagedHex_;
    QPushButton* pagedSaveButton_;
    Placeholder* tooLargePage_;
    QPushButton* showRawButton_;
};

} // namespace qg
