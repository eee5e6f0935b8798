#pragma once

#include "DeviceSession.h"
#include "Published.h"

#include <QList>
#include <QString>
#include <chrono>
#include <vector>

// What the window's progress bar shows while an update runs.
struct UpdateProgress {
    bool active = false; // false: the bar is hidden
    QString step; // "Downloading", "Waiting for the bootloader", "Flashing", "Verifying"
    int percent = -1; // 0..100, or -1 while the step cannot say how far it is (busy)

    friend bool operator==(const UpdateProgress &, const UpdateProgress &) = default;
};

// The window's adapter over one device's session: what the main window shows and the actions it
// offers, in the window's terms. It decides nothing of its own: the check's verdict, tags and
// offer, the run's stages and when a stop is safe all come from the session. The only state kept
// here is the picker's selection, which is the window's. Main thread.
class USBDeviceViewModel : public observable::ObservableObject {
public:
    explicit USBDeviceViewModel(DeviceSession &session);
    ~USBDeviceViewModel();
    USBDeviceViewModel(const USBDeviceViewModel &) = delete;
    USBDeviceViewModel &operator=(const USBDeviceViewModel &) = delete;

    // The picker's selection: an index into check().images, and whether it was settled since the
    // last check (a preset for an interrupted update counts as settled).
    observable::Published<int> selectedVersionIndex { this, 0 };
    observable::Published<bool> selectionMade { this, false };
    // Set once a run has ended and its lines are in the log.
    observable::Published<UpdateOutcome> lastUpdate { this, {} };
    // A device of ours was found whose port this user may not open (its node).
    observable::Signal<QString> accessDenied;
    // A serial device went away (its node): the one a refused port belonged to, say.
    observable::Signal<QString> departures;

    ConnectedDevice device() const;
    const CheckResult &check() const;
    // The message log as said (LogLine::english() is what the saved log holds).
    const QList<LogLine> &messageLines() const;
    UpdateProgress progress() const;
    BootloaderState bootloader() const;
    // A run waits for the user: flash a local image no trusted key vouches for?
    std::optional<UnsignedImageQuestion> unsignedImageQuestion() const;
    // Whether Update may be pressed now: a release or a known bootloader to flash, nothing running.
    bool updateOffered() const;
    bool updateRunning() const;
    bool deviceAtRisk() const;
    const UpdateHistory &history() const;

    // Flashes the image of the picker's selection.
    void updateSelected();
    // Developer mode: flashes the DFU package at `path` (see DeviceSession::startLocalUpdate).
    void updateFromFile(const QString &path, DeviceTypes type = DeviceTypes::None);
    void chooseBootloaderType(DeviceTypes type);
    void answerBootloaderQuestion(bool yes);
    void answerUnsignedImage(bool yes);
    // Developer mode changed: the list is made again for the connected device.
    void handleDevModeEnabled();

private:
    void checkEnded(const CheckResult &result);

    DeviceSession &m_session;
    std::vector<observable::Subscription> m_subscriptions;
};
