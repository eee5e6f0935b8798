/*
 * Checks the styled buttons by reading pixels from grabbed images, their press animation by its
 * progress, scale and opacity, and the logo by where it is found and how it renders. Qt Test runs
 * each private slot as a test, and a slot with a matching _data function once per row. Timing
 * tests either pass a lambda over a local variable as the clock, so that assigning the variable
 * moves time, or use the real clock and poll until the animation stops.
 */
#include "ButtonStyles.h"
#include "ColorFromHex.h"
#include "Logo.h"
#include "Shapes.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// The two button looks, their pressed state on a hand-driven clock, and the logo lookup.
class TestButtons : public QObject {
    Q_OBJECT

    static QColor blue() { return QColor::fromRgb(31, 73, 125); }

    // A button whose press animation runs on `now` (seconds), shown so it can be grabbed.
    struct Driven {
        double now = 0.0;
        std::unique_ptr<StyledButton> button;
        std::unique_ptr<PressAnimation> animation;

        explicit Driven(ButtonStyle style)
        {
            button = std::make_unique<StyledButton>(QStringLiteral("Enable Dev Mode"), std::move(style));
            button->resize(button->sizeHint());
        }
        void advanceTo(double t)
        {
            now = t;
            button->pressAnimation()->tick();
        }
    };

private Q_SLOTS:
    void backgrounds_data()
    {
        QTest::addColumn<bool>("wide");
        QTest::addColumn<QColor>("given");
        QTest::addColumn<QColor>("expected");
        // The invalid colour is a filler: this row builds a CustomButtonStyle, which is given no
        // colour, and expects blue by default.
        QTest::newRow("custom") << false << QColor() << blue();
        QTest::newRow("wide blue") << true << colorFromHex(QStringLiteral("1F497D")) << blue();
        QTest::newRow("wide grey") << true << standardGrey() << standardGrey();
    }
    void backgrounds()
    {
        QFETCH(bool, wide);
        QFETCH(QColor, given);
        QFETCH(QColor, expected);
        // Both arms are converted to ButtonStyle because the conditional operator needs one common
        // type for the two style structs.
        StyledButton button(QStringLiteral("Update"),
            wide ? ButtonStyle(WideButtonStyle { given }) : ButtonStyle(CustomButtonStyle {}));
        QCOMPARE(button.backgroundColor(), expected);
        button.resize(button.sizeHint());
        const QImage image = button.grab().toImage();
        // Left edge, half way down: background only, no text, inside the rounded corners.
        QCOMPARE(QColor(image.pixel(2, image.height() / 2)), expected);
        // Right next to the corner point the shape is clipped away.
        QVERIFY(QColor(image.pixel(0, 0)) != expected);
        QCOMPARE(image.pixelColor(image.width() / 2, image.height() / 2).alpha(), 255);

        // Text is white: some pixel of the label is (nearly) white.
        bool white = false;
        // Scans the middle row, where the label's strokes cross, and stops at the first near-white
        // pixel. The threshold of 240 rather than 255 allows for antialiased glyph edges.
        for (int x = 0; x < image.width() && !white; ++x)
            white = qGray(image.pixel(x, image.height() / 2)) > 240;
        QVERIFY(white);

        // Disabled drops the style's colour, whichever it is, for the disabled look.
        button.setEnabled(false);
        const QImage disabled = button.grab().toImage();
        // Samples the same spot as before. The button was not resized in between, so the height of
        // the first image still fits.
        QCOMPARE(QColor(disabled.pixel(2, image.height() / 2)), button.disabledBackground());
        QVERIFY(button.disabledBackground() != expected);
        bool dimmed = false;
        // Two checks in one pass: no pixel of the row may be near white, and at least one must
        // differ from the background at x = 2. The second keeps a button that lost its label
        // altogether from passing the first.
        for (int x = 0; x < disabled.width(); ++x) {
            QVERIFY2(qGray(disabled.pixel(x, disabled.height() / 2)) < 240,
                "white label left on a disabled button");
            dimmed = dimmed
                || disabled.pixel(x, disabled.height() / 2) != disabled.pixel(2, disabled.height() / 2);
        }
        QVERIFY2(dimmed, "the label is still drawn");
    }

    void sizes()
    {
        StyledButton custom(QStringLiteral("Copy"), CustomButtonStyle {});
        const QFontMetrics metrics = custom.fontMetrics();
        QCOMPARE(custom.sizeHint(),
            QSize(metrics.horizontalAdvance(QStringLiteral("Copy")) + 6, metrics.height() + 6));
        StyledButton wide(QStringLiteral("Update"), WideButtonStyle { blue() });
        // The wide style has a fixed width of 200 whatever the text, while the height follows the
        // font as in the custom style.
        QCOMPARE(wide.sizeHint(), QSize(200, metrics.height() + 6));
        // Changing the style on a live button must change its size hint too, back to the text's
        // width plus 6.
        wide.setButtonStyle(CustomButtonStyle {});
        QCOMPARE(wide.sizeHint().width(), metrics.horizontalAdvance(QStringLiteral("Update")) + 6);
    }

    void pressedStateSpringsToItsTargets()
    {
        double now = 0.0;
        StyledButton button(QStringLiteral("Enable Dev Mode"), CustomButtonStyle {});
        // Swap in a hand-driven clock.
        PressAnimation driven(nullptr, [&now] { return now; });
        QCOMPARE(button.currentScale(), 1.0);
        QCOMPARE(button.currentOpacity(), 1.0);

        driven.setPressed(true);
        QVERIFY(driven.isRunning());
        QCOMPARE(driven.progress(), 0.0);
        now = 0.05;
        // Progress is computed from the clock when asked for; no tick is needed to see it move.
        const double early = driven.progress();
        QVERIFY(early > 0.0 && early < 0.5);
        now = 2.0;
        // The tick is what lets the animation notice that it has settled: it stops running and
        // progress lands on exactly 1.0.
        driven.tick();
        QVERIFY(!driven.isRunning());
        QCOMPARE(driven.progress(), 1.0);

        driven.setPressed(false);
        // The release began at 2.0, so this reads 0.25 seconds into the way back, when progress
        // must already be below half but not yet at 0.
        now = 2.25;
        QVERIFY(driven.progress() > 0.0 && driven.progress() < 0.5);
        now = 4.0;
        driven.tick();
        QCOMPARE(driven.progress(), 0.0);
    }

    void pressShrinksAndFadesTheButton()
    {
        StyledButton button(QStringLiteral("Enable Dev Mode"), CustomButtonStyle {});
        button.resize(button.sizeHint());
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));
        const int y = button.height() / 2;
        QCOMPARE(QColor(button.grab().toImage().pixel(3, y)), blue());

        QTest::mousePress(&button, Qt::LeftButton, {}, button.rect().center());
        QVERIFY(button.isDown());
        QVERIFY(button.pressAnimation()->isPressed());
        // This button runs on the real clock, so the macro keeps the event loop going until the
        // animation stops, for at most 3 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(!button.pressAnimation()->isRunning(), 3000);
        QCOMPARE(button.currentScale(), StyledButton::pressedScale);
        QCOMPARE(button.currentOpacity(), StyledButton::pressedOpacity);
        // Scaled about the centre: the left edge moved in by a tenth of the width...
        const QImage pressed = button.grab().toImage();
        // Pixel 3 was blue at rest. Now it must lie outside the shrunken shape, which holds when a
        // tenth of the width is more than 3 pixels.
        QVERIFY(QColor(pressed.pixel(3, y)) != blue());
        // ...and what is left is drawn at half opacity.
        const QColor middle = pressed.pixelColor(int(button.width() * 0.15), y);
        QVERIFY2(middle != blue(), "half-transparent background differs from the opaque one");

        QTest::mouseRelease(&button, Qt::LeftButton, {}, button.rect().center());
        QVERIFY(!button.pressAnimation()->isPressed());
        QTRY_VERIFY_WITH_TIMEOUT(!button.pressAnimation()->isRunning(), 3000);
        QCOMPARE(button.currentScale(), 1.0);
        QCOMPARE(button.currentOpacity(), 1.0);
        QCOMPARE(QColor(button.grab().toImage().pixel(3, y)), blue());
    }

    void scaleAndOpacityMoveTogether_data()
    {
        QTest::addColumn<double>("at");
        QTest::newRow("early") << 0.02;
        QTest::newRow("half way") << 0.06;
        QTest::newRow("late") << 0.3;
    }

    void scaleAndOpacityMoveTogether()
    {
        QFETCH(double, at);
        // A hand-driven clock: the motion is read where the row puts it, however slow the machine.
        double now = 0.0;
        StyledButton button(QStringLiteral("x"), CustomButtonStyle {}, nullptr, [&now] { return now; });
        button.show();
        QTest::mousePress(&button, Qt::LeftButton, {}, button.rect().center());
        // The clock moves only after the press, so the press starts at 0 and the row's value is
        // the time elapsed since.
        now = at;
        const double progress = button.pressAnimation()->progress();
        QVERIFY(progress > 0.0 && progress < 1.0);
        // Solves scale = 1 - p * (1 - pressedScale) for p, and the next line does the same for
        // opacity. With a pressedScale of 0.8, for example, a scale of 0.9 gives 0.1 / 0.2 = 0.5.
        // Both must match the animation's own progress, up to rounding.
        const double scaleProgress = (1.0 - button.currentScale()) / (1.0 - StyledButton::pressedScale);
        const double opacityProgress = (1.0 - button.currentOpacity()) / (1.0 - StyledButton::pressedOpacity);
        QVERIFY(qAbs(scaleProgress - progress) < 1e-9);
        QVERIFY(qAbs(opacityProgress - progress) < 1e-9);
        QTest::mouseRelease(&button, Qt::LeftButton, {}, button.rect().center());
    }

    void logoFromTheResourcesDirectory()
    {
        const QString shipped = logo::locate(QStringLiteral(CORVELLIAN_RESOURCES_SOURCE_DIR));
        QCOMPARE(shipped, QStringLiteral(CORVELLIAN_RESOURCES_SOURCE_DIR "/corvellian_blue_crop.svg"));

        QTemporaryDir empty;
        // A directory without the logo file and an empty path both lead to the built-in copy.
        QCOMPARE(logo::locate(empty.path()), QString::fromLatin1(logo::builtInPath));
        QCOMPARE(logo::locate(QString()), QString::fromLatin1(logo::builtInPath));
    }

    void logoRenders_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<qreal>("ratio");
        QTest::newRow("shipped") << QStringLiteral(
            CORVELLIAN_RESOURCES_SOURCE_DIR "/corvellian_blue_crop.svg")
                                 << 1.0;
        QTest::newRow("built in") << QString::fromLatin1(logo::builtInPath) << 1.0;
        QTest::newRow("built in, hidpi") << QString::fromLatin1(logo::builtInPath) << 2.0;
    }
    void logoRenders()
    {
        QFETCH(QString, path);
        QFETCH(qreal, ratio);
        // A height of 0 leaves the height to the artwork's proportions: 200 * 160 / 730 is about
        // 43.8.
        const QPixmap pixmap = logo::render(path, QSizeF(200, 0), ratio);
        QVERIFY(!pixmap.isNull());
        QCOMPARE(pixmap.deviceIndependentSize().width(), 200.0);
        // 730 x 160 artwork: aspect kept.
        QVERIFY(qAbs(pixmap.deviceIndependentSize().height() - 200.0 * 160 / 730) < 1.0);
        const QImage image = pixmap.toImage();
        // The pixmap's size is 200 in device-independent units, but the image counts real pixels:
        // 400 at a ratio of 2.
        QCOMPARE(image.width(), int(200 * ratio));
        // Inside the round mark, outside its white ring: the brand blue.
        const QColor mark = image.pixelColor(int(80 * 200 / 730.0 * ratio), int(132 * 200 / 730.0 * ratio));
        QVERIFY2(qAbs(mark.red() - 31) < 6 && qAbs(mark.green() - 73) < 6 && qAbs(mark.blue() - 125) < 6,
            qPrintable(mark.name()));
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0); // cropped artwork on a transparent ground

        const QByteArray dir = qgetenv("CORVELLIAN_UI_SCREENSHOTS");
        // Only the row with ratio 2 writes the file, so the other rows do not overwrite it.
        if (!dir.isEmpty() && ratio == 2.0)
            image.save(QString::fromLocal8Bit(dir) + QStringLiteral("/logo.png"));
    }

    void unreadableLogoFallsBackToTheBuiltInCopy()
    {
        QTemporaryDir dir;
        QFile broken(dir.filePath(QStringLiteral("corvellian_blue_crop.svg")));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("not an image");
        broken.close();
        // The lookup goes by the file's presence and not its content, so the broken file is still
        // chosen. Rendering it gives a null pixmap, and logo::pixmap is where the fallback
        // happens.
        QCOMPARE(logo::locate(dir.path()), broken.fileName());
        QVERIFY(logo::render(broken.fileName(), QSizeF(200, 0)).isNull());
        const QPixmap pixmap = logo::pixmap(dir.path(), QSizeF(200, 0));
        QVERIFY(!pixmap.isNull());
        QCOMPARE(pixmap.width(), 200);
    }
};

// The Q_OBJECT class is defined in this source file, so moc's output has to be included here,
// after the class.
QTEST_MAIN(TestButtons)
#include "test_buttons.moc"
