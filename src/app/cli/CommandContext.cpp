/*
 * Lets a command written top to bottom drive an engine and device sessions that work through the
 * event loop. The engine is built the first time it is asked for, and the sessions opened here
 * share it. Ctrl+C sets m_interrupted, which is not cleared again: later waits then end at once
 * and busy sessions are let go undestroyed. At the end finishRecords has to come before shutDown,
 * since it needs the engine still working.
 */
#include "CommandContext.h"

#include "DeviceSession.h"
#include "Diag.h"
#include "Engine.h"
#include "LineInput.h"
#include "PlatformNotifier.h"
#include "PlatformParts.h"
#include "PortFilterNotifier.h"
#include "linux/QtSerialPort.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QTimer>
#include <unistd.h>

using namespace std::chrono_literals;

namespace cli {

namespace {

// A device has this long to answer the identity request of a scan.
constexpr auto kScanBound = 3s;
// An unanswered question counts as no after this long.
constexpr auto kConfirmBound = 5min;

} // namespace

CommandContext::CommandContext(const Options &options, Console &console, Interrupts &interrupts)
    : m_options(options)
    , m_console(console)
    , m_interrupts(interrupts)
{
    // The handler captures this object, so the context must stay where it is for as long as the
    // handler is set; copying is disabled for the class.
    m_interrupts.setHandler([this](int presses) { interruptPressed(presses); });
}

CommandContext::~CommandContext()
{
    // Cleared before the shutdown, which can take 2 s: a Ctrl+C in that time must not reach an
    // object being destroyed.
    m_interrupts.setHandler({});
    shutDown();
}

void CommandContext::shutDown()
{
    // Every run's record is written by now (finishRecords); what may still run is a listing, whose
    // requests the shutdown cancels.
    if (m_engine && !m_engine->shutDown(2s)) {
        // The engine is given up, not destroyed, because its workers are still running. With
        // m_engine null afterwards, a second shutDown, such as the destructor's, does nothing.
        diag::line(QStringLiteral("Quitting with work still running after 2 s"));
        m_joined = false;
        (void)m_engine.release();
    }
}

Engine &CommandContext::engine()
{
    if (!m_engine) {
        Engine::Environment env;
        // Sent once at the end (finishRecords), not after each device of --all.
        env.sendReportsOnRecord = false;
        m_engine = std::make_unique<Engine>(platformparts::completed(std::move(env)));
    }
    return *m_engine;
}

QList<FoundDevice> CommandContext::scan(AskIdentity ask)
{
    // This notifier lives for the one scan only; each session builds its own, so the result is a
    // snapshot that can be out of date by the time a session opens.
    const std::unique_ptr<DeviceNotifier> notifier = makePlatformNotifier();
    return scanDevices(*notifier, std::make_shared<QtSerialPortFactory>(), RecoveryStore(), kScanBound, ask);
}

std::unique_ptr<DeviceSession> CommandContext::openSession(const FoundDevice &device, bool checkOnArrival)
{
    auto usb = std::make_unique<USBManager>(
        USBManager::Backends { std::make_unique<PortFilterNotifier>(
                                   makePlatformNotifier(), PortFilterNotifier::at(device.port, device.node)),
            std::make_shared<QtSerialPortFactory>() });
    // The first session opened also creates the engine, if nothing has asked for it before.
    return std::make_unique<DeviceSession>(
        engine(), std::move(usb), DeviceSession::Options { checkOnArrival });
}

void CommandContext::letGo(std::unique_ptr<DeviceSession> &session)
{
    // Both paths leave the caller's pointer null. Without Ctrl+C even a busy session is destroyed
    // in the normal way.
    if (m_interrupted && session && !session->idle()) {
        (void)session.release();
        return;
    }
    session.reset();
}

bool CommandContext::waitFor(
    const std::function<bool()> &done, std::chrono::milliseconds bound, DeviceSession *watched)
{
    // Tested before the interrupt flag, so a condition that already holds gives true even after
    // Ctrl+C. Callers therefore ask interrupted() themselves.
    if (done())
        return true;
    if (m_interrupted)
        return false;
    // Looked at again after every change of the session, and once when the bound runs out or
    // Ctrl+C ends the wait: no ticking.
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(bound);
    observable::Subscription changes;
    if (watched) {
        // The loop is the context object of the queued call: calls still pending when this
        // function returns are dropped with it, and cannot touch `loop` or `done` after they are
        // gone.
        changes = watched->objectWillChange.connect([&loop, &done] {
            // objectWillChange comes before the change: look once it is made.
            QMetaObject::invokeMethod(
                &loop,
                [&loop, &done] {
                    if (done())
                        loop.quit();
                },
                Qt::QueuedConnection);
        });
    }
    // Refers to the local loop, so it is emptied as soon as exec() returns. There is one slot: a
    // wait nested in this one would take it over and leave it empty.
    m_quitWait = [&loop] { loop.quit(); };
    loop.exec();
    m_quitWait = nullptr;
    // The condition decides, not what ended the loop: if it came true just as the deadline fired,
    // the wait still succeeded.
    return done();
}

void CommandContext::interruptPressed(int presses)
{
    // While a handler is set, m_interrupted stays false and a wait goes on, unless the handler
    // calls interrupt() itself.
    if (m_interruptHandler) {
        m_interruptHandler(presses);
        return;
    }
    interrupt();
}

void CommandContext::interrupt()
{
    if (!m_interrupted)
        m_console.notice(QStringLiteral("Stopped."));
    // Set before the loop is told to quit, so that code resuming after the wait already sees it.
    m_interrupted = true;
    if (m_quitWait)
        m_quitWait();
}

bool CommandContext::confirm(const QString &question)
{
    m_console.notice(question + QStringLiteral(" [y/N] "));
    LineRead answer = readLine(STDIN_FILENO, m_interrupts.fd(), kConfirmBound, 16);
    // The prompt ends on the interrupt descriptor, so the command is interrupted from here
    // directly and a handler set with onInterrupt is not asked.
    if (answer.end == LineEnd::Interrupted) {
        interrupt();
        return false;
    }
    const QString text = QString::fromUtf8(answer.line).trimmed().toLower();
    // Only a finished line can agree: " YES " is trimmed and lowered to "yes" and passes, while
    // "yep", an empty line or a timeout means no.
    if (answer.end == LineEnd::Line && (text == QLatin1String("y") || text == QLatin1String("yes")))
        return true;
    m_console.notice(QStringLiteral("Not updated."));
    return false;
}

void CommandContext::writeDocument(QJsonObject document, int code)
{
    document[QStringLiteral("exitCode")] = code;
    m_console.writeDocument(QJsonDocument(document).toJson(QJsonDocument::Indented));
}

void CommandContext::finishRecords(std::chrono::milliseconds bound)
{
    // A command that never needed the engine has no records to wait for, and none is made for it
    // here.
    if (!m_engine)
        return;
    const auto started = std::chrono::steady_clock::now();
    if (!m_engine->waitForRecords(bound))
        m_console.notice(QStringLiteral("Still writing the update's record; quitting now."));
    if (!m_engine->reportsEnabled())
        return;
    // One flush for every run of the command, with the credentials fetched once.
    const auto spent
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // Both steps share `bound`, but sending gets at least 1 s. With a bound of 10 s, records that
    // took 4 s leave 6 s; records that took 9.8 s leave 1 s, not 0.2 s, so the whole can run
    // slightly over.
    m_engine->sendReports(std::max(std::chrono::milliseconds(1000), bound - spent));
    const int queued = m_engine->reportsQueued();
    if (queued > 0) {
        m_console.notice(
            QStringLiteral("%1 update report(s) could not be sent to the store now; they stay queued and are "
                           "sent the next time Corvellian Updater runs.")
                .arg(queued));
    }
}

} // namespace cli
