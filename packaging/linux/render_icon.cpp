// Renders a square SVG icon to a PNG of one size, for the hicolor theme's fixed-size directories.
//   corvellian-render-icon ICON.svg SIZE OUT.png

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::printf("usage: corvellian-render-icon ICON.svg SIZE OUT.png\n");
        return 2;
    }
    // No QGuiApplication: raster painting of paths needs no platform, and a build has no display.
    bool ok = false;
    const int size = QByteArray(argv[2]).toInt(&ok);
    if (!ok || size <= 0 || size > 4096) {
        std::printf("corvellian-render-icon: bad size %s\n", argv[2]);
        return 2;
    }
    QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
    if (!svg.isValid()) {
        std::printf("corvellian-render-icon: cannot read %s\n", argv[1]);
        return 1;
    }
    const QSize box = svg.defaultSize();
    if (box.width() != box.height()) {
        std::printf("corvellian-render-icon: %s is %dx%d, not square\n", argv[1], box.width(), box.height());
        return 1;
    }

    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        svg.render(&painter, QRectF(0, 0, size, size));
    }
    if (!image.save(QString::fromLocal8Bit(argv[3]), "PNG")) {
        std::printf("corvellian-render-icon: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
