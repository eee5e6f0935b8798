#pragma once

// What every command shares: its options and console, Ctrl+C, the engine (one store client and
// credential chain for the whole process, made when a command first needs it), the devices
// plugged in, a session per device, and waits on the event loop.

#include "CliOptions.h"
#include "Console.h"
#include "DeviceScan.h"
#include "ExitCodes.h"
#include "Interrupts.h"

#include <QJsonObject>
#include <chrono>
#include <functional>
#include <memory>

class DeviceSession;
class Engine;

namespace cli {

class CommandContext {
public:
    CommandContext(const Options &options, Console &console, Interrupts &interrupts);
    ~CommandContext();
    // At the end: the engine's workers are stopped (store requests cancelled) and joined.
    void shutDown();
    CommandContext(const CommandContext &) = delete;
    CommandContext &operator=(const CommandContext &) = delete;

    const Options &options() const { return m_options; }
    Console &console() const { return m_console; }

    // Made on first use from the settings file; sends nothing until asked.
    Engine &engine();
    bool hasEngine() const { return m_engine != nullptr; }
    // False once the engine's workers outlived their bound at the end and were left running.
    bool joined() const { return m_joined; }

    // The devices plugged in now, sorted by node.
    QList<FoundDevice> scan(AskIdentity ask);
    // A session on the device's USB port only (its bootloader and its return come back there).
    // With `checkOnArrival` false nothing is listed for it on its own.
    std::unique_ptr<DeviceSession> openSession(const FoundDevice &device, bool checkOnArrival = true);

    // Closes the session. After Ctrl+C one whose listing still waits on a silent store is left to
    // the process's end, which comes right after.
    void letGo(std::unique_ptr<DeviceSession> &session);

    // Runs the event loop until `done` holds, `bound` passes (false) or Ctrl+C ends the wait
    // outside a run. `done` is looked at after every change of `watched`.
    bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds bound, DeviceSession *watched);

    // Ctrl+C: while a handler is set it decides; otherwise the command is interrupted.
    void onInterrupt(std::function<void(int presses)> handler) { m_interruptHandler = std::move(handler); }
    bool interrupted() const { return m_interrupted; }
    // Readable once Ctrl+C was pressed: blocking prompts end on it.
    int interruptFd() const { return m_interrupts.fd(); }
    void interrupt(); // says "Stopped." and ends the wait under way

    // Asks on the terminal ([y/N], bounded); false on no, no answer or Ctrl+C.
    bool confirm(const QString &question);

    // The one JSON document of a command, with its exit status.
    void writeDocument(QJsonObject document, int code);

    // Before the process ends: every run's record is written and, with reports on, sent within
    // `bound`; what is still queued is said on the terminal.
    void finishRecords(std::chrono::milliseconds bound);

private:
    void interruptPressed(int presses);

    const Options m_options;
    Console &m_console;
    Interrupts &m_interrupts;
    std::unique_ptr<Engine> m_engine;
    bool m_joined = true;
    std::function<void(int)> m_interruptHandler;
    bool m_interrupted = false;
    std::function<void()> m_quitWait;
};

} // namespace cli
