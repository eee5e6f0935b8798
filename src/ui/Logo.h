#pragma once

#include <QLabel>
#include <QPixmap>
#include <QSizeF>
#include <QString>

// The logo "corvellian_blue_crop": shipped in the resources directory
// (lib/corvellian-updater), with a copy built into the program for when it is missing.
namespace logo {

inline constexpr auto name = "corvellian_blue_crop";
inline constexpr auto builtInPath = ":/corvellian/corvellian_blue_crop.svg";

// The file in `resourcesDir` (name.svg, name.png or the bare name), else the built-in copy.
QString locate(const QString &resourcesDir);

// The image scaled to fit `box` with its aspect ratio kept (a zero height means any height),
// rendered for `devicePixelRatio`. A null pixmap when the file cannot be read.
QPixmap render(const QString &path, QSizeF box, qreal devicePixelRatio = 1.0);

// The located logo, or the built-in copy when that file cannot be drawn.
QPixmap pixmap(const QString &resourcesDir, QSizeF box, qreal devicePixelRatio = 1.0);

} // namespace logo

// The logo in a label, drawn for the device pixel ratio of the screen it is on: sharp on a
// HiDPI screen and redrawn when the window moves to a screen of another ratio.
class LogoLabel : public QLabel {
    Q_OBJECT
public:
    LogoLabel(const QString &resourcesDir, QSizeF box, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void renderFor(qreal devicePixelRatio);

    QString m_resourcesDir;
    QSizeF m_box;
};
