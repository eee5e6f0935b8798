#pragma once

// One run of a command: finds the devices, drives a view model per device and its update runs,
// and turns their typed ends into output and an exit status.

#include "CliOptions.h"
#include "Console.h"
#include "DeviceScan.h"
#include "ExitCodes.h"
#include "Interrupts.h"
#include "Published.h"

#include <QEventLoop>
#include <QJsonObject>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class USBDeviceViewModel;
struct CheckOutcome;

namespace cli {

class Session {
public:
    Session(const Options &options, Console &console, Interrupts &interrupts);
    ~Session();

    // Main thread, with the QCoreApplication made. Returns the exit status.
    int run();

private:
    struct DeviceRun {
        FoundDevice device;
        QString from; // the firmware before
        QString to; // the firmware flashed (or that would be)
        QString result; // see docs/cli.md
        int code = Ok;
        QStringList messages;
    };

    int runCommand();
    int list();
    int history();
    int storeHistory();
    int check(const FoundDevice &device);
    int update(const QList<FoundDevice> &devices);
    DeviceRun updateOne(const FoundDevice &device);
    // The version to flash (into run.to); the status and result when the run ends before flashing.
    std::optional<std::pair<int, QString>> chooseTarget(
        USBDeviceViewModel &model, const FoundDevice &device, DeviceRun &run);
    // Runs the update to `to` and waits for its typed end: the status and the result field.
    std::pair<int, QString> runUpdate(
        USBDeviceViewModel &model, const FoundDevice &device, const QString &to);
    int enableDevMode();
    bool confirm(const QString &question);
    std::unique_ptr<USBDeviceViewModel> openModel(const FoundDevice &device);
    void letGo(std::unique_ptr<USBDeviceViewModel> &model);
    // Waits for the first check of `model`; Ok, or the exit status that ends this device's run.
    int awaitCheck(USBDeviceViewModel &model, const FoundDevice &device);
    QList<FoundDevice> scan(AskIdentity ask);
    // Runs the event loop until `done` holds or `bound` passes; false on the latter.
    bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds bound);
    void onInterrupt(int presses);

    // The device as the model last saw it (serial and version read anew).
    FoundDevice refreshed(const FoundDevice &device, const USBDeviceViewModel &model) const;

    const Options m_options;
    Console &m_console;
    Interrupts &m_interrupts;
    USBDeviceViewModel *m_active = nullptr;
    // Whether the model opened last was refused its port.
    bool m_accessDenied = false;
    observable::Subscription m_deniedWatch;
    bool m_stopAll = false;
    // Ctrl+C outside a run: every wait ends and the command unwinds with Interrupted.
    bool m_interrupted = false;
    QEventLoop *m_wait = nullptr;
    bool m_stopAsked = false;
    int m_flashPresses = 0;
};

// The overall status of several devices' runs: a failure wins over everything else.
int worstOf(const QList<int> &codes);

} // namespace cli
