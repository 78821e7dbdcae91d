/*
 * Turns a symbol name into a compiled-in SVG, draws it in a theme colour and gathers the results
 * into icons. icon() calls pixmap() for each size and ratio it offers, and pixmap() calls
 * resourceFor(), which registers the resources on its first call, before it hands out a path.
 * Drawn pixmaps are kept in one cache for the life of the process.
 */
#include "Views/Symbols.h"

#include <QApplication>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>
#include <QWidget>
#include <array>
#include <utility>

// The SVGs are compiled into this static library; its resources register only when asked.
static void registerSymbolResources()
{
    // The macro declares a function in the enclosing scope, so it has to be used outside any
    // namespace.
    Q_INIT_RESOURCE(symbols);
}

namespace qg::symbols {

namespace {

// System symbol name → shipped SVG. The only place that knows the shipped file names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kTable{{
    {"arrow.left.arrow.right", "arrow-right-left"},
    {"arrow.left.arrow.right.circle", "arrow-right-left"},
    {"candybarphone", "smartphone"},
    {"checkmark", "check"},
    {"checkmark.circle.fill", "circle-check"},
    {"clock", "clock"},
    {"doc.on.doc", "copy"},
    {"doc.zipper", "file-archive"},
    {"ellipsis.circle", "circle-ellipsis"},
    {"exclamationmark.triangle", "triangle-alert"},
    {"gearshape", "settings"},
    {"hourglass", "hourglass"},
    {"info.circle", "info"},
    {"iphone", "smartphone"},
    {"lock.fill", "lock"},
    {"lock.open", "lock-open"},
    {"magnifyingglass", "search"},
    {"minus", "minus"},
    {"minus.circle", "circle-minus"},
    {"play.fill", "play"},
    {"plus", "plus"},
    {"plus.circle", "circle-plus"},
    {"scope", "crosshair"},
    {"stop.fill", "square"},
    {"theatermasks", "drama"},
    {"theatermasks.fill", "drama"},
    {"timer", "timer"},
    {"trash", "trash-2"},
    {"xmark", "x"},
    {"xmark.circle.fill", "circle-x"},
}};

} // namespace

QString resourceFor(std::string_view symbolName)
{
    // A static is initialised once, on the first call; the comma expression gives the void call a
    // value to store.
    static const bool registered = (registerSymbolResources(), true);
    (void)registered;
    auto path = [](std::string_view file) {
        return QStringLiteral(":/symbols/%1.svg").arg(QLatin1String(file.data(), qsizetype(file.size())));
    };
    for (const auto& [name, file] : kTable) {
        if (name == symbolName)
            return path(file);
    }
    return {};
}

// Gives a null pixmap for an unknown name or a size of zero or less. The size is in logical
// pixels: 16 at a ratio of 2.0 is drawn as 32 by 32 device pixels.
QPixmap pixmap(std::string_view symbolName, ColorRole role, const QPalette& palette, int logicalSize,
               qreal devicePixelRatio)
{
    const QString file = resourceFor(symbolName);
    if (file.isEmpty() || logicalSize <= 0)
        return {};
    const QColor colour = theme::color(role, palette);
    // The key holds the resolved colour, not the role, so a changed palette gets a new entry.
    // Names that share an SVG share entries, as "iphone" and "candybarphone" do.
    const QString key = QStringLiteral("%1|%2|%3|%4")
                            .arg(file)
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
        QSvgRenderer renderer(file);
        QPainter painter(&result);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, device, device));
        // The SVGs draw in one colour; paint the role's colour through their shape.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(result.rect(), colour);
    }
    // Set after drawing, because the painter would otherwise scale the device coordinates used
    // above by the ratio a second time.
    result.setDevicePixelRatio(devicePixelRatio);
    cache.insert(key, result);
    return result;
}

// The colours are fixed at this call, so whoever holds the icon builds it again after a palette
// change, as TrafficFilterBar::recolour() does.
QIcon icon(std::string_view symbolName, ColorRole role, const QWidget* forWidget)
{
    const QPalette palette = forWidget ? forWidget->palette() : QApplication::palette();
    QIcon result;
    for (qreal ratio : {1.0, 2.0}) {
        for (int size : {16, 20, 24, 32}) {
            result.addPixmap(pixmap(symbolName, role, palette, size, ratio), QIcon::Normal);
            QPalette disabled = palette;
            // pixmap() takes no opacity, so the faded colour travels in the WindowText entry of a
            // copied palette, together with the primary role.
            disabled.setColor(QPalette::WindowText, theme::color(role, palette, 0.35));
            result.addPixmap(pixmap(symbolName, ColorRole::primary, disabled, size, ratio),
                             QIcon::Disabled);
        }
    }
    return result;
}

} // namespace qg::symbols
