#include "Views/common/Symbols.h"

#include <QApplication>
#include <QFile>
#include <QHash>
#include <QPainter>
#include <QRegularExpression>
#include <QSvgRenderer>
#include <QWidget>
#include <array>
#include <optional>

// The SVGs are compiled into this static library; its resources register only when asked.
static void registerSymbolResources()
{
    Q_INIT_RESOURCE(symbols);
}

namespace qg::symbols {

namespace {

// How a ".fill" symbol is drawn from an outline SVG: its first shape filled with the rest drawn
// over it (a filled lock keeps its shackle), or its first shape filled with the rest cut out of
// it (the check mark in a filled circle).
enum class Fill { outline, firstShape, knockout };

struct Entry
{
    std::string_view name;
    std::string_view file;
    Fill fill = Fill::outline;
};

// System symbol name → shipped SVG. The only place that knows the shipped file names.
constexpr std::array<Entry, 31> kTable{{
    {"arrow.left.arrow.right", "arrow-right-left"},
    {"arrow.left.arrow.right.circle", "arrow-right-left"},
    {"candybarphone", "smartphone"},
    {"checkmark", "check"},
    {"checkmark.circle.fill", "circle-check", Fill::knockout},
    {"clock", "clock"},
    {"doc.on.doc", "copy"},
    {"doc.zipper", "file-archive"},
    {"ellipsis.circle", "circle-ellipsis"},
    {"exclamationmark.triangle", "triangle-alert"},
    {"gearshape", "settings"},
    {"hourglass", "hourglass"},
    {"info.circle", "info"},
    {"iphone", "smartphone"},
    {"lock.fill", "lock", Fill::firstShape},
    {"lock.open", "lock-open"},
    {"magnifyingglass", "search"},
    {"minus", "minus"},
    {"minus.circle", "circle-minus"},
    {"play.fill", "play", Fill::firstShape},
    {"plus", "plus"},
    {"plus.circle", "circle-plus"},
    {"scope", "crosshair"},
    {"square.and.arrow.down", "import"},
    {"stop.fill", "square", Fill::firstShape},
    {"theatermasks", "drama"},
    // The masks' outlines are their drawing; filled, the two faces would merge into one blot.
    {"theatermasks.fill", "drama"},
    {"timer", "timer"},
    {"trash", "trash-2"},
    {"xmark", "x"},
    {"xmark.circle.fill", "circle-x", Fill::knockout},
}};

const Entry* entryFor(std::string_view symbolName)
{
    for (const Entry& entry : kTable) {
        if (entry.name == symbolName)
            return &entry;
    }
    return nullptr;
}

QString pathOf(std::string_view file)
{
    static const bool registered = (registerSymbolResources(), true);
    (void)registered;
    return QStringLiteral(":/symbols/%1.svg")
        .arg(QLatin1String(file.data(), qsizetype(file.size())));
}

// The shipped SVGs are flat lists of self-closing shapes under one <svg>: split them into the
// opening tag, the first shape and the rest.
struct SvgParts
{
    QByteArray head;
    QByteArray first;
    QByteArray rest;
};

std::optional<SvgParts> split(const QByteArray& svg)
{
    static const QRegularExpression shape(
        QStringLiteral("<(path|circle|rect|line|polyline|polygon|ellipse)\\b[^>]*/>"));
    const QString text = QString::fromUtf8(svg);
    auto it = shape.globalMatch(text);
    if (!it.hasNext())
        return std::nullopt;
    SvgParts parts;
    const auto first = it.next();
    parts.head = text.left(first.capturedStart()).toUtf8();
    parts.first = first.captured().toUtf8();
    while (it.hasNext())
        parts.rest += it.next().captured().toUtf8();
    return parts;
}

void render(const QByteArray& svg, QPainter& painter, const QRectF& target)
{
    QSvgRenderer renderer(svg);
    renderer.render(&painter, target);
}

// Draws the entry's SVG in opaque black into the whole of the image.
void drawShape(const Entry& entry, QPainter& painter, const QRectF& target)
{
    QFile file(pathOf(entry.file));
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray svg = file.readAll();
    const auto parts = entry.fill == Fill::outline ? std::nullopt : split(svg);
    if (!parts) {
        render(svg, painter, target);
        return;
    }
    static const QByteArray close = "</svg>";
    QByteArray filled = parts->first;
    filled.insert(filled.indexOf(' '), " fill=\"black\"");
    if (entry.fill == Fill::firstShape) {
        render(parts->head + filled + parts->rest + close, painter, target);
        return;
    }
    render(parts->head + filled + close, painter, target);
    painter.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    render(parts->head + parts->rest + close, painter, target);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

} // namespace

QString resourceFor(std::string_view symbolName)
{
    const Entry* entry = entryFor(symbolName);
    return entry ? pathOf(entry->file) : QString();
}

QPixmap pixmap(std::string_view symbolName,
               ColorRole role,
               const QPalette& palette,
               int logicalSize,
               qreal devicePixelRatio)
{
    const Entry* entry = entryFor(symbolName);
    if (!entry || logicalSize <= 0)
        return {};
    const QColor colour = theme::color(role, palette);
    const QString key = QStringLiteral("%1|%2|%3|%4")
                            .arg(QLatin1String(symbolName.data(), qsizetype(symbolName.size())))
                            .arg(colour.rgba())
                            .arg(logicalSize)
                            .arg(devicePixelRatio);
    static QHash<QString, QPixmap> cache;
    if (auto it = cache.constFind(key); it != cache.constEnd())
        return *it;

    const int device = qRound(logicalSize * devicePixelRatio);
    QPixmap result(device, device);
    result.fill(Qt::transparent);
    {
        QPainter painter(&result);
        painter.setRenderHint(QPainter::Antialiasing);
        drawShape(*entry, painter, QRectF(0, 0, device, device));
        // The SVGs draw in one colour; paint the role's colour through their shape.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(result.rect(), colour);
    }
    result.setDevicePixelRatio(devicePixelRatio);
    cache.insert(key, result);
    return result;
}

QIcon icon(std::string_view symbolName, ColorRole role, const QWidget* forWidget)
{
    const QPalette palette = forWidget ? forWidget->palette() : QApplication::palette();
    QIcon result;
    for (qreal ratio : {1.0, 2.0}) {
        // Every size a control asks for is drawn exactly, not scaled from a neighbour.
        for (int size : {16, 18, 20, 24, 32}) {
            result.addPixmap(pixmap(symbolName, role, palette, size, ratio), QIcon::Normal);
            QPalette disabled = palette;
            disabled.setColor(QPalette::WindowText, theme::color(role, palette, 0.35));
            result.addPixmap(pixmap(symbolName, ColorRole::primary, disabled, size, ratio),
                             QIcon::Disabled);
            // On a selected row the symbol takes the selection's text colour, so an accent
            // symbol does not vanish into the accent highlight.
            QPalette selected = palette;
            selected.setColor(QPalette::WindowText, palette.color(QPalette::HighlightedText));
            result.addPixmap(pixmap(symbolName, ColorRole::primary, selected, size, ratio),
                             QIcon::Selected);
        }
    }
    return result;
}

QIcon applicationIcon()
{
    static const bool registered = (registerSymbolResources(), true);
    (void)registered;
    QSvgRenderer renderer(QStringLiteral(":/app/quillgate.svg"));
    QIcon result;
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        QPixmap drawn(size, size);
        drawn.fill(Qt::transparent);
        QPainter painter(&drawn);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, size, size));
        painter.end();
        result.addPixmap(drawn);
    }
    return result;
}

} // namespace qg::symbols
