/*
 * Finds a logo file, scales and draws it, and shows it in a label. The path from locate goes to
 * render, and pixmap joins the two, trying again with the built-in copy when the found file yields
 * nothing. LogoLabel renders once when built and again while painting if the pixel ratio has
 * changed.
 */
#include "Logo.h"

#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QSvgRenderer>
#include <cmath>

QString logo::locate(const QString &resourcesDir)
{
    // An empty directory is skipped, because QDir would take it as the current directory.
    // Otherwise the first readable match wins, SVG before PNG before the bare name.
    if (!resourcesDir.isEmpty()) {
        const QDir dir(resourcesDir);
        for (const char *suffix : { ".svg", ".png", "" }) {
            const QFileInfo file(dir.filePath(QLatin1String(name) + QLatin1String(suffix)));
            if (file.isFile() && file.isReadable())
                return file.absoluteFilePath();
        }
    }
    return QLatin1String(builtInPath);
}

namespace {

QSizeF fitted(QSizeF natural, QSizeF box)
{
    if (natural.isEmpty() || box.width() <= 0)
        return {};
    // 1e9 serves as no height limit: an image of 200 x 100 in a box of 50 x 0 becomes 50 x 25.
    return natural.scaled(box.width(), box.height() > 0 ? box.height() : 1e9, Qt::KeepAspectRatio);
}

} // namespace

QPixmap logo::render(const QString &path, QSizeF box, qreal devicePixelRatio)
{
    QImage image;
    QSvgRenderer svg;
    // An .svg file that fails to load goes on to the QImageReader branch.
    if (path.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive) && svg.load(path)) {
        const QSizeF size = fitted(svg.defaultSize(), box);
        if (size.isEmpty())
            return {};
        // Rounded up to whole device pixels: a width of 50.4 at ratio 1.5 is 75.6, so 76.
        image = QImage(QSize(int(std::ceil(size.width() * devicePixelRatio)),
                           int(std::ceil(size.height() * devicePixelRatio))),
            QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        svg.render(&painter);
    } else {
        QImageReader reader(path);
        const QSizeF size = fitted(reader.size(), box);
        if (size.isEmpty())
            return {};
        reader.setScaledSize(QSize(int(std::ceil(size.width() * devicePixelRatio)),
            int(std::ceil(size.height() * devicePixelRatio))));
        image = reader.read();
        if (image.isNull())
            return {};
    }
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

QPixmap logo::pixmap(const QString &resourcesDir, QSizeF box, qreal devicePixelRatio)
{
    QPixmap result = render(locate(resourcesDir), box, devicePixelRatio);
    if (result.isNull())
        result = render(QLatin1String(builtInPath), box, devicePixelRatio);
    return result;
}

LogoLabel::LogoLabel(const QString &resourcesDir, QSizeF box, QWidget *parent)
    : QLabel(parent)
    , m_resourcesDir(resourcesDir)
    , m_box(box)
{
    renderFor(devicePixelRatioF());
}

void LogoLabel::renderFor(qreal devicePixelRatio)
{
    setPixmap(logo::pixmap(m_resourcesDir, m_box, devicePixelRatio));
}

void LogoLabel::paintEvent(QPaintEvent *event)
{
    // The ratio is known for sure only once the label is on a screen.
    const qreal ratio = devicePixelRatioF();
    // setPixmap requests a repaint, so rendering without this test would make every paint cause
    // another.
    if (!qFuzzyCompare(pixmap().devicePixelRatio(), ratio))
        renderFor(ratio);
    QLabel::paintEvent(event);
}
