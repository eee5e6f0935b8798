#pragma once

#include <algorithm>

// The demo's road through the real windows: wait for the check to offer an update, press
// Update, watch the device come back on the new version, open the developer-mode panel.
// Shared by the demo's autopilot and the end-to-end test; screenshots are optional.

#include "ButtonStyles.h"
#include "ContentView.h"
#include "Corvellian_UpdaterApp.h"
#include "DevModeView.h"
#include "USBDeviceViewModel.h"

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <functional>

namespace uiroad {

struct Bounds {
    std::chrono::milliseconds check { 120000 };
    std::chrono::milliseconds update { 180000 };
};

struct Result {
    bool ok = false;
    QString failure; // the step that did not happen
    QString updatedTo;
};

// The log as the saved file holds it: the English lines, one line feed after each.
inline QString englishLog(const USBDeviceViewModel &model)
{
    QString text;
    for (const LogLine &line : model.messageLines())
        text += line.english() + QLatin1Char('\n');
    return text;
}

inline bool logHas(const USBDeviceViewModel &model, const QString &line)
{
    const QList<LogLine> &lines = model.messageLines();
    return std::any_of(lines.cbegin(), lines.cend(), [&](const LogLine &l) { return l.english() == line; });
}

inline void shoot(QWidget *window, const QString &dir, const QString &name, int settleMs = 500)
{
    if (dir.isEmpty())
        return;
    // Let pending redraws and the scroll animation finish first.
    QTest::qWait(settleMs);
    const QString path = QDir(dir).filePath(name);
    if (window->grab().save(path))
        std::printf("uiroad: screenshot %s\n", qPrintable(path));
    else
        std::printf("uiroad: could not write %s\n", qPrintable(path));
    std::fflush(stdout);
}

// The window as a new user first sees it, nothing plugged in: the device panel says how to
// connect a device. One screenshot, `name`.
inline Result shootEmpty(Corvellian_UpdaterApp &app, const QString &shots, const QString &name)
{
    Result result;
    QWidget *window = app.mainWindow();
    QLabel *hint = app.contentView()->devicePanelHintLabel();
    if (!QTest::qWaitForWindowExposed(window, 10000)) {
        result.failure = QStringLiteral("the window was not shown");
        return result;
    }
    if (!QTest::qWaitFor([&] { return hint->isVisible(); }, 10000)) {
        result.failure = QStringLiteral("the device panel did not say how to connect a device");
        return result;
    }
    shoot(window, shots, name);
    result.ok = true;
    return result;
}

// With `devModePassword`, the panel also enables developer mode and the internal builds must
// join the picker.
inline Result run(
    Corvellian_UpdaterApp &app, const QString &shots, Bounds bounds = {}, const QString &devModePassword = {})
{
    Result result;
    USBDeviceViewModel &model = *app.viewModel;
    ContentView *view = app.contentView();
    QWidget *window = app.mainWindow();
    auto fail = [&](const QString &why) {
        result.failure = why;
        return result;
    };

    if (!QTest::qWaitFor(
            [&] { return logHas(model, QStringLiteral("\tUpdate available!")); }, int(bounds.check.count())))
        return fail(QStringLiteral("the check did not say \"Update available!\""));
    if (!QTest::qWaitFor([&] { return view->updateButton()->isEnabled(); }, 10000))
        return fail(QStringLiteral("the Update button did not become enabled"));
    shoot(window, shots, QStringLiteral("main-window.png"));

    const int index = model.selectedVersionIndex.get();
    const QList<CheckedImage> images = model.check().images;
    if (index < 0 || index >= images.size())
        return fail(QStringLiteral("no version selected"));
    result.updatedTo = images[index].entry->version;
    QTest::mouseClick(view->updateButton(), Qt::LeftButton);

    const QString inDfu = QStringLiteral("Connection established. Device will show as DFU");
    if (!QTest::qWaitFor([&] { return logHas(model, inDfu); }, int(bounds.update.count())))
        return fail(QStringLiteral("the device did not switch to its bootloader"));
    // Flashing takes well under a second on the bench: catch the device in its bootloader, once
    // the log has scrolled to its end.
    QTest::qWait(50);
    (void)QTest::qWaitFor([&] { return !view->isScrollAnimating(); }, 1000);
    shoot(window, shots, QStringLiteral("main-window-updating.png"), 0);

    if (!QTest::qWaitFor([&] { return logHas(model, QStringLiteral("Update successfully complete!")); },
            int(bounds.update.count())))
        return fail(QStringLiteral("the update did not complete"));
    if (!QTest::qWaitFor([&] { return view->firmwareLabel()->text() == result.updatedTo; }, 60000))
        return fail(QStringLiteral("the device did not come back on ") + result.updatedTo);
    shoot(window, shots, QStringLiteral("main-window-updated.png"));

    app.toggleDevModeAction()->trigger();
    QTest::qWait(200);
    DevModeView *panel = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *p = qobject_cast<DevModeView *>(w); p && p->isVisible())
            panel = p;
    if (!panel)
        return fail(QStringLiteral("Toggle Dev Mode opened no panel"));
    shoot(panel, shots, QStringLiteral("devmode-panel.png"));
    if (!devModePassword.isEmpty()) {
        QTest::keyClicks(panel->passwordField(), devModePassword);
        QTest::mouseClick(panel->enableButton(), Qt::LeftButton);
        // The password is checked off the main thread; the panel answers when it is done.
        if (!QTest::qWaitFor([&] { return !panel->isCheckingPassword(); }, 60000))
            return fail(QStringLiteral("the panel did not answer the password"));
        if (panel->popupMessage() != QLatin1String("Dev Mode Enabled"))
            return fail(QStringLiteral("the panel said \"") + panel->popupMessage() + QStringLiteral("\""));
        if (!QTest::qWaitFor(
                [&] {
                    for (const CheckedImage &i : model.check().images)
                        if (i.entry->releaseType == QLatin1String("internal"))
                            return model.selectionMade.get();
                    return false;
                },
                int(bounds.check.count())))
            return fail(QStringLiteral("developer mode listed no internal build"));
        shoot(panel, shots, QStringLiteral("devmode-panel-enabled.png"));
        shoot(window, shots, QStringLiteral("main-window-devmode.png"));
    }
    panel->close();

    result.ok = true;
    return result;
}

} // namespace uiroad
