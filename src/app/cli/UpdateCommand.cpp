/*
 * Runs the `update` command: it picks the devices, asks before flashing, and takes them one at a
 * time from lock to finished run. For each device a lock is taken, a session opened, the device
 * awaited, a version or local image settled and confirmed, and the flashing started and waited
 * for; the outcome lands in a DeviceRun. Those records give the worst exit status and the JSON
 * document or, for --all, a table. Ctrl+C comes in through a handler on the context and acts on
 * the active session, according to the step its run is in.
 */
#include "Commands.h"
#include "DeviceLock.h"
#include "DeviceSession.h"
#include "LocalImage.h"
#include "Report.h"
#include "RunResults.h"

#include <QFileInfo>
#include <QJsonArray>
#include <unistd.h>

using namespace std::chrono_literals;

namespace cli {

namespace {

// Download, bootloader, flashing (10 min) and verification (1 min) all have their own bounds.
constexpr auto kUpdateBound = 30min;
// After the run was asked to stop: every step it can be in ends well within this.
constexpr auto kRunEndBound = 2min;

// JSON null stands for a version that is not known, so a reader of the document need not treat an
// empty string as a special case.
QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

// What the device is to be flashed as: a bootloader's remembered product, else its type.
QString productName(const FoundDevice &d)
{
    // `remembered` is read only for a DFU device that has one; a bootloader without it is named by
    // its own type.
    return typeName(d.type == DeviceTypes::DFU && d.remembered ? d.remembered->type : d.type);
}

// What became of one device, for the table and the JSON document. run() and updateOne() fill it by
// position, so a field added or moved here must be matched there.
struct DeviceRun {
    FoundDevice device;
    // Starts as the firmware known when the device was chosen; updateOnSession() replaces it with
    // the refreshed one.
    QString from; // the firmware before
    QString to; // the firmware flashed (or that would be)
    // One word per ending, such as "busy", "skipped" or "up-to-date", set together with `code`.
    QString result; // see docs/cli.md
    int code = Ok;
    QStringList messages;
};

// One `update` command: its devices one after another, each on a session of its own over the
// process's one engine, and Ctrl+C routed to the run going on.
class Updater {
public:
    explicit Updater(CommandContext &context)
        : m_context(context)
    {
        // The handler keeps `this`, so the Updater has to stay where it was built, and the
        // destructor puts an empty handler in its place.
        m_context.onInterrupt([this](int presses) { interrupted(presses); });
    }
    ~Updater() { m_context.onInterrupt({}); }

    int run(const QList<FoundDevice> &devices);

private:
    bool confirmAll(const QList<FoundDevice> &devices);
    DeviceRun updateOne(const FoundDevice &found);
    // Null when another updater holds the device; `run` then already carries the status and
    // result.
    std::unique_ptr<DeviceLock> lock(const FoundDevice &device, DeviceRun &run);
    // `held` is a reference because the lock is moved into the session when flashing starts; on an
    // earlier ending it stays with updateOne().
    int updateOnSession(
        DeviceSession &session, const FoundDevice &found, DeviceRun &run, std::unique_ptr<DeviceLock> &held);
    // The version to flash (into run.to); the status and result when the run ends before flashing.
    std::optional<std::pair<int, QString>> chooseTarget(
        const DeviceSession &session, const FoundDevice &device, DeviceRun &run);
    bool confirmOne(const FoundDevice &device, const QString &to);
    std::pair<int, QString> runUpdate(DeviceSession &session, const FoundDevice &device);
    void interrupted(int presses);
    void print(const QList<DeviceRun> &runs, int code);

    CommandContext &m_context;
    // The session Ctrl+C acts on, not owned; null between devices.
    DeviceSession *m_active = nullptr;
    // Never reset: one Ctrl+C also skips the devices still to come.
    bool m_stopAll = false;
    // Per device: a first press was already spent in a step other than flashing.
    bool m_stopAsked = false;
    // Per device: presses while nrfutil writes, counted apart so that an earlier press does not
    // count toward stopping the flash.
    int m_flashPresses = 0;
};

// Takes the devices in order and gives the worst of their statuses. A failed device does not end
// the loop; after an interrupt each remaining device gets a "skipped" record. With A, B and C and
// Ctrl+C during A's flashing, the records are A's own ending and then two skipped ones with status
// Interrupted.
int Updater::run(const QList<FoundDevice> &devices)
{
    const Options &o = m_context.options();
    // A "no" and a Ctrl+C at the question both come back as false; the context tells them apart.
    if (o.all && !o.yes && !confirmAll(devices))
        return m_context.interrupted() ? Interrupted : Usage;
    QList<DeviceRun> runs;
    for (const FoundDevice &d : devices) {
        if (m_stopAll || m_context.interrupted()) {
            runs.append({ d, d.firmware, QString(), QStringLiteral("skipped"), Interrupted, {} });
            continue;
        }
        if (o.all && devices.size() > 1)
            m_context.console().out(QStringLiteral("== %1 at %2 ==").arg(typeName(d.type), d.where()));
        runs.append(updateOne(d));
    }
    QList<int> codes;
    for (const DeviceRun &r : runs)
        codes << r.code;
    const int code = worstOf(codes);
    print(runs, code);
    return code;
}

bool Updater::confirmAll(const QList<FoundDevice> &devices)
{
    QStringList names;
    for (const FoundDevice &d : devices)
        names << typeName(d.type) + QStringLiteral(" at ") + d.where();
    const std::optional<QString> &to = m_context.options().to;
    // The count and plural go in first, one at a time; the names and the target follow in one
    // call, so a percent sign in a name is not taken for a placeholder. One device gives "Update 1
    // device (...)", three give "Update 3 devices (...)".
    return m_context.confirm(
        QStringLiteral("Update %1 device%2 (%3)%4?")
            .arg(devices.size())
            .arg(devices.size() == 1 ? "" : "s")
            .arg(names.join(QStringLiteral(", ")),
                to ? QStringLiteral(" to ") + *to : QStringLiteral(" to their newest release")));
}

std::unique_ptr<DeviceLock> Updater::lock(const FoundDevice &device, DeviceRun &run)
{
    // Taken before the port is opened: the updater holding it must be the one that can use the port.
    const QString key
        = device.port ? DeviceLock::portKey(*device.port) : QStringLiteral("node-") + device.node;
    auto held = std::make_unique<DeviceLock>(DeviceLock::tryLock(key, m_context.engine().lockDirectory()));
    if (held->state() != DeviceLock::State::Busy)
        return held; // a lock that cannot be had at all (no runtime dir) must not stop an update
    // The holder's process number may not be known (0 or less); the message then leaves it out.
    const QString text = held->holderPid() > 0
        ? QStringLiteral(
            "Another Corvellian Updater (process %1) is updating this device. Wait for it to finish, "
            "then try again.")
              .arg(held->holderPid())
        : QStringLiteral(
            "Another Corvellian Updater is updating this device. Wait for it to finish, then try again.");
    m_context.console().notice(text);
    run.code = UpdateFailed;
    run.result = QStringLiteral("busy");
    // No session is attached to the console yet, so the text is put into the record by hand.
    run.messages = { text };
    return nullptr;
}

// Carries one device from its lock to its closed port. The state that Ctrl+C and the console need
// is set up before updateOnSession() and taken down after it, whatever status that returns.
DeviceRun Updater::updateOne(const FoundDevice &found)
{
    DeviceRun run { found, found.firmware, QString(), QString(), Ok, {} };
    std::unique_ptr<DeviceLock> held = lock(found, run);
    if (!held)
        return run;
    // With a local image the session's check result is not read here: updateOnSession() skips
    // chooseTarget().
    const bool local = m_context.options().image.has_value();
    auto session = m_context.openSession(found, !local);
    bool denied = false;
    // The flag is declared before the subscription and so outlives it. It remembers a denial from
    // any moment of the run, for refreshed() below.
    const observable::Subscription deniedWatch
        = session->accessDenied.connect([&denied](const QString &) { denied = true; });
    m_active = session.get();
    // Presses count afresh for each device, while m_stopAll keeps its value.
    m_stopAsked = false;
    m_flashPresses = 0;
    m_context.console().attach(*session);
    run.code = updateOnSession(*session, found, run, held);
    run.device = refreshed(run.device, *session, denied);
    // Taken while the console still follows this session.
    run.messages = m_context.console().messages();
    m_context.console().stopFollowing();
    // Cleared before the session is let go, so a Ctrl+C from here on does not reach a session that
    // is being closed.
    m_active = nullptr;
    // Closes the port before the next device's session opens its own.
    m_context.letGo(session);
    return run;
}

// Takes an opened session through waiting, choosing, asking and flashing. The returned status and
// run.result belong together, and `ended` sets the result on each way out.
int Updater::updateOnSession(
    DeviceSession &session, const FoundDevice &found, DeviceRun &run, std::unique_ptr<DeviceLock> &held)
{
    const Options &o = m_context.options();
    const bool local = o.image.has_value();
    const auto ended = [&run](int code, const QString &result) {
        run.result = result;
        return code;
    };
    if (const int code = awaitDevice(m_context, session, found, !local); code != Ok)
        return ended(code, resultOfCode(code));
    // From here on `device` replaces `found`: the session may have learned more since the device
    // was listed, such as its firmware.
    const FoundDevice device = refreshed(found, session, false);
    run.from = device.firmware;
    if (local) {
        // The version comes from the file name alone. A name it cannot be read from leaves run.to
        // empty, which is reported as null or "-" and does not stop the flashing.
        const auto named = localimage::fromFileName(QFileInfo(*o.image).fileName());
        run.to = named ? named->version : QString();
    } else if (const auto early = chooseTarget(session, device, run)) {
        return ended(early->first, early->second);
    }
    // --all without an image was already confirmed in run(). An image is asked about for each
    // device unless --yes is given.
    if (!o.yes && !(o.all && !local) && !confirmOne(device, run.to))
        return m_context.interrupted() ? ended(Interrupted, QStringLiteral("stopped"))
                                       : ended(Usage, QStringLiteral("refused"));
    const bool started = local ? session.startLocalUpdate(*o.image,
                             o.bootloaderType.value_or(DeviceTypes::None), std::move(held), o.allowUnsigned)
                               : session.startUpdate(run.to, std::move(held));
    if (!started)
        return ended(UpdateFailed, QStringLiteral("failed"));
    const auto [code, result] = runUpdate(session, device);
    return ended(code, result);
}

// Returns nullopt with run.to set when flashing should go ahead, otherwise the status and result
// to end with. A version given with --to needs only to be listed; the verdict is not looked at, so
// the firmware already installed can be flashed again.
std::optional<std::pair<int, QString>> Updater::chooseTarget(
    const DeviceSession &session, const FoundDevice &device, DeviceRun &run)
{
    const Options &o = m_context.options();
    const CheckResult &check = session.check.get();
    if (o.to) {
        if (check.indexOf(*o.to) < 0) {
            m_context.console().notice(
                QStringLiteral(
                    "Firmware %1 is not listed for the %2 at %3. Run \"corvellian-updater check\" to "
                    "see the versions%4.")
                    .arg(*o.to, typeName(device.type), device.where(),
                        o.dev ? QString() : QStringLiteral(" (internal builds need --dev)")));
            return std::pair<int, QString>(NotListed, QStringLiteral("not-listed"));
        }
        run.to = *o.to;
        return std::nullopt;
    }
    // The check's offer: an interrupted update's version while its bootloader is there, else the
    // newest release.
    if (check.offered < 0) {
        m_context.console().notice(QStringLiteral("No release firmware is listed for the %1 at %2.")
                                       .arg(typeName(device.type), device.where()));
        return std::pair<int, QString>(NotListed, QStringLiteral("not-listed"));
    }
    // Set before the verdict is looked at: the message for an unreadable version names it, and the
    // record keeps it.
    run.to = check.images[check.offered].entry->version;
    if (check.offeredToFinish || check.updateAvailable())
        return std::nullopt;
    // Reached only when there is nothing to finish and no update available; what is left is to say
    // why.
    switch (check.verdict) {
    case CheckVerdict::VersionUnknown:
        m_context.console().notice(
            QStringLiteral("The firmware version of the device at %1 could not be read, so it is not known "
                           "whether it needs an update. Give --to %2 to flash it anyway.")
                .arg(device.where(), run.to));
        return std::pair<int, QString>(UpdateFailed, QStringLiteral("failed"));
    case CheckVerdict::UpToDate:
        m_context.console().out(QStringLiteral(
            "The %1 at %2 already runs firmware %3; nothing to do. Give --to VERSION to flash it "
            "anyway.")
                                    .arg(typeName(device.type), device.where(), device.firmware));
        // Nothing is flashed, so the record shows the installed version on both sides: a device on
        // 1.4 is reported as from 1.4 to 1.4, with status Ok.
        run.to = device.firmware;
        return std::pair<int, QString>(Ok, QStringLiteral("up-to-date"));
    // Any other verdict goes on to the failure below instead of flashing on a guess.
    default:
        break;
    }
    m_context.console().notice(
        QStringLiteral("The device at %1 changed during the check. Run the update again.")
            .arg(device.where()));
    return std::pair<int, QString>(UpdateFailed, QStringLiteral("failed"));
}

bool Updater::confirmOne(const FoundDevice &device, const QString &to)
{
    const Options &o = m_context.options();
    // The space travels with the serial, so a device without one leaves no double space in the
    // question.
    const QString serial = device.serial.isEmpty() ? QString() : QStringLiteral(" ") + device.serial;
    if (o.image) {
        return m_context.confirm(QStringLiteral("Flash the local image %1 onto the %2%3 at %4?")
                                     .arg(localimage::printableName(QFileInfo(*o.image).fileName()),
                                         productName(device), serial, device.where()));
    }
    // A device with no known firmware version is described as being in update mode.
    const QString what = device.firmware.isEmpty() ? QStringLiteral("in update mode")
                                                   : QStringLiteral("from firmware ") + device.firmware;
    return m_context.confirm(QStringLiteral("Update the %1%2 at %3 %4 to %5?")
                                 .arg(productName(device), serial, device.where(), what, to));
}

// Waits for the started run to end and turns its outcome into a status and result. After 30
// minutes it stops the flashing and waits up to 2 more; the result is then "failed" even if the
// run ends within those 2 minutes.
std::pair<int, QString> Updater::runUpdate(DeviceSession &session, const FoundDevice &device)
{
    // A session serves one device and one update here, so a run number above 0 means that this
    // update has ended.
    const auto ended = [&session] { return session.lastUpdate.get().run > 0; };
    // Ends through the run: a stop or Ctrl+C is asked of it, and it says how it ended.
    if (!m_context.waitFor(ended, kUpdateBound, &session)) {
        session.stopFlashing();
        m_context.waitFor(ended, kRunEndBound, &session);
        m_context.console().notice(
            QStringLiteral("The update did not end within %1 minutes.")
                .arg(std::chrono::duration_cast<std::chrono::minutes>(kUpdateBound).count()));
        return { UpdateFailed, QStringLiteral("failed") };
    }
    const RunOutcome &outcome = session.lastUpdate.get().outcome;
    if (const QString notice = followUp(outcome, device.where(), device.port.value_or(device.node));
        !notice.isEmpty())
        m_context.console().notice(notice);
    const RunResult result = resultOf(outcome);
    return { result.code, result.name };
}

// Decides what one Ctrl+C does from the step the run is in. `presses` is ignored because a press
// means something different in each step; the members keep their own counts.
void Updater::interrupted(int presses)
{
    Q_UNUSED(presses);
    m_stopAll = true;
    DeviceSession *session = m_active;
    Console &console = m_context.console();
    // Every stop goes through the run, which ends and says how; the files go with it.
    switch (session ? session->stopAdvice() : StopAdvice::NoRun) {
    // There is no run to stop, so the interrupt goes to the context, which run() and
    // updateOnSession() ask about it.
    case StopAdvice::NoRun:
        m_context.interrupt();
        return;
    case StopAdvice::WaitForFlash:
        // The first press only warns, the second stops nrfutil, and further ones do nothing while
        // it is ending.
        if (++m_flashPresses == 1) {
            console.notice(
                QStringLiteral("nrfutil is writing the firmware. Waiting for it to finish, so the device "
                               "is not left half-written; press Ctrl+C again to stop it."));
        } else if (m_flashPresses == 2) {
            console.notice(
                QStringLiteral("Stopping nrfutil. The device stays in update mode: run the update again "
                               "to finish it."));
            session->stopFlashing();
        }
        return;
    case StopAdvice::WaitForReturn:
        // exchange() gives the old value, so a first press only warns. The flag is shared with the
        // steps before flashing: a press spent there makes the next one here cancel at once.
        if (!std::exchange(m_stopAsked, true)) {
            console.notice(
                QStringLiteral("The firmware is written; waiting for the device to come back. Press "
                               "Ctrl+C again to quit without waiting."));
            return;
        }
        console.notice(QStringLiteral(
            "Quit before the device came back: check its firmware with \"corvellian-updater list\"."));
        session->cancelRun();
        return;
    case StopAdvice::BeforeNextStep:
        break;
    }
    // The first press asks for an orderly end, the second cancels the run.
    if (!std::exchange(m_stopAsked, true)) {
        // The download, if one is going, ends at its next chunk.
        session->requestStop();
        console.notice(QStringLiteral("Stopping before the next step."));
        return;
    }
    console.notice(QStringLiteral("Stopping now."));
    session->cancelRun();
}

// Writes the records once the loop is over: one JSON document, or a table for --all, or nothing
// more for a run with neither.
void Updater::print(const QList<DeviceRun> &runs, int code)
{
    if (m_context.options().json) {
        QJsonArray results;
        for (const DeviceRun &r : runs) {
            QJsonObject o;
            o[QStringLiteral("device")] = deviceJson(r.device);
            o[QStringLiteral("from")] = textOrNull(r.from);
            o[QStringLiteral("to")] = textOrNull(r.to);
            o[QStringLiteral("result")] = r.result;
            o[QStringLiteral("exitCode")] = r.code;
            o[QStringLiteral("messages")] = QJsonArray::fromStringList(r.messages);
            results.append(o);
        }
        QJsonObject o;
        o[QStringLiteral("command")] = QStringLiteral("update");
        // A Ctrl+C that was handled by a run does not go through the context's interrupt() here,
        // so m_stopAll is needed as well.
        o[QStringLiteral("interrupted")] = m_context.interrupted() || m_stopAll;
        o[QStringLiteral("results")] = results;
        m_context.writeDocument(o, code);
        return;
    }
    if (!m_context.options().all)
        return;
    const QString none = QStringLiteral("-");
    QList<QStringList> rows { { QStringLiteral("PORT"), QStringLiteral("TYPE"), QStringLiteral("SERIAL"),
        QStringLiteral("FROM"), QStringLiteral("TO"), QStringLiteral("RESULT") } };
    for (const DeviceRun &r : runs) {
        // A device without a port is listed by its node, the same fallback its lock key uses.
        rows.append({ r.device.port.value_or(r.device.node), typeName(r.device.type),
            r.device.serial.isEmpty() ? none : r.device.serial, r.from.isEmpty() ? none : r.from,
            r.to.isEmpty() ? none : r.to, r.result });
    }
    m_context.console().out(QString());
    m_context.console().out(QStringLiteral("Summary:"));
    for (const QString &line : table(rows))
        m_context.console().out(line.trimmed());
}

} // namespace

// Without --yes and without a terminal it ends before any device is looked for, since nobody could
// answer the question.
int updateCommand(CommandContext &context)
{
    const Options &o = context.options();
    if (!o.yes && !::isatty(STDIN_FILENO)) {
        context.console().notice(QStringLiteral(
            "Not updating: there is no terminal to confirm on. Add --yes to update without asking."));
        return Usage;
    }
    const Chosen chosen = chooseDevices(context);
    if (chosen.code != Ok)
        return chosen.code;
    // Built only once the devices are chosen, so its Ctrl+C handler is in place just for the
    // updating.
    Updater updater(context);
    return updater.run(chosen.devices);
}

} // namespace cli
