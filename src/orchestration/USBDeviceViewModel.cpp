#include "USBDeviceViewModel.h"

#include "AppState.h"
#include "DeviceLock.h"
#include "Diag.h"
#include "LocalImage.h"
#include "MainQueue.h"
#include "Settings.h"
#include "Versions.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>
#include <algorithm>

namespace {

QString stepText(RunStage stage)
{
    switch (stage) {
    case RunStage::Downloading:
        return QStringLiteral("Downloading");
    case RunStage::EnteringBootloader:
    case RunStage::WaitingForBootloader:
        return QStringLiteral("Waiting for the bootloader");
    case RunStage::Flashing:
        return QStringLiteral("Flashing");
    case RunStage::Verifying:
        return QStringLiteral("Verifying");
    case RunStage::Preparing:
    case RunStage::Ended:
        break;
    }
    return {};
}

} // namespace

// Members come up in declaration order: the monitor first, then the store client.
USBDeviceViewModel::USBDeviceViewModel(Environment env)
    : usb(std::move(env.usb))
    , aws(std::move(env.aws))
    , m_resources(std::move(env.resources))
    , m_runner(std::move(env.runner))
    , m_toolChecks(
          *m_runner, [this](const LogLine &line) { appendMessage(line); }, std::move(env.tools),
          env.toolBounds)
    , m_flashBound(env.flashBound)
    , m_verifyBound(env.verifyBound)
    , m_identityBound(env.identityBound)
    , m_recovery(env.stateDir)
    , m_history(env.stateDir, env.historyBound)
    , m_station(
          env.station.isEmpty() ? UpdateHistory::stationName(Settings::defaultConfigFile()) : env.station)
    , m_lockDir(env.lockDir.isEmpty() ? DeviceLock::defaultDirectory() : env.lockDir)
    , m_imageDir(env.imageDir)
{
    Q_ASSERT(usb && aws && m_resources && m_runner);
    // A check never queues behind an update, and an update never behind a check.
    m_pool.setMaxThreadCount(4);
    if (env.reportUpload.value_or(ReportUploader::enabledIn(Settings::defaultConfigFile())))
        m_reports
            = std::make_unique<ReportUploader>(aws->client(), aws->bucket_name(), ReportQueue(env.stateDir));
    construct();
    // What an earlier start could not send goes now.
    if (m_reports)
        startTask([this] { sendReports(); });
}

void USBDeviceViewModel::construct()
{
    // Said whether or not the tool is there: without access nothing else can work either.
    m_subscriptions.push_back(usb->spm->accessDenied.connect([this](const QString &port) {
        appendMessage(LogLine(QT_TRANSLATE_NOOP("Messages",
                                  "Found a %1 on %2 but cannot open it: permission denied. Install "
                                  "Corvellian Updater's udev rule (70-corvellian-updater.rules) or add your "
                                  "user to the dialout group and log in again, then unplug the device and "
                                  "plug it in again."),
            { usb->device.get(), port }));
    }));

    const QString tool = m_resources->pathForResource(QStringLiteral("nrfutil"));
    if (tool.isEmpty()) {
        diag::line("nrfutil binary not found in the app bundle");
        nrfutilPath.clear();
        return;
    }
    nrfutilPath = tool;
    m_toolChecks.setNrfutilPath(tool);

    // The windows read the monitor's and the connection's fields through us: relay their changes.
    m_subscriptions.push_back(usb->status.sink([this](const QString &) { objectWillChange.send(); }));
    m_subscriptions.push_back(usb->spm->device_info.sink([this](const std::shared_ptr<DeviceInfo> &info) {
        watchIdentity(info);
        objectWillChange.send();
    }));
    m_subscriptions.push_back(usb->arrivals.connect([this](const DeviceArrival &a) { deviceArrived(a); }));

    diag::line("Delegate set in USBDeviceViewModel");
    usb->setDelegate(this);
}

USBDeviceViewModel::~USBDeviceViewModel()
{
    // Workers never wait on the main thread, so joining them here cannot deadlock.
    m_stopReports.request_stop();
    if (m_run)
        m_run->cancel();
    m_pool.waitForDone();
}

template <typename F> void USBDeviceViewModel::startTask(F &&work)
{
    m_activeTasks.fetch_add(1, std::memory_order_acq_rel);
    m_pool.start([this, work = std::forward<F>(work)]() mutable {
        work();
        m_activeTasks.fetch_sub(1, std::memory_order_acq_rel);
    });
}

template <typename F> void USBDeviceViewModel::onMain(F &&work)
{
    mainqueue::post([alive = std::weak_ptr<char>(m_alive), work = std::forward<F>(work)]() mutable {
        if (!alive.expired())
            work();
    });
}

void USBDeviceViewModel::warmUpStore()
{
    startTask([this] { aws->warmUp(); });
}

void USBDeviceViewModel::sendReports()
{
    // Never part of the run's outcome: a report that does not go waits for the next flush.
    const FlushResult sent = m_reports->flush(m_stopReports.get_token());
    if (sent.error)
        appendMessage(LogLine(QT_TRANSLATE_NOOP("Messages",
                                  "The update report was not sent to the store (%1); it will be sent later."),
            { plainCause(*sent.error) }));
}

void USBDeviceViewModel::appendMessage(const LogLine &line)
{
    onMain([this, line] {
        // The lines first: whoever follows `messages` finds them in step.
        QList<LogLine> lines = messageLines.get();
        lines.append(line);
        messageLines = std::move(lines);
        messages = messages.get() + line.english() + QLatin1Char('\n');
        objectWillChange.send();
    });
}

void USBDeviceViewModel::deviceArrived(const DeviceArrival &arrival)
{
    if (!isProduct(arrival.type))
        return;
    // A device of ours in normal mode is no bootloader left to recover.
    if (bootloaderTypeNeeded.get())
        bootloaderTypeNeeded = false;
    if (bootloaderType.get() != DeviceTypes::None && !updateRunning())
        bootloaderType = DeviceTypes::None;
    if (!updateRunning())
        m_preferredVersion.clear();
    if (arrival.port && m_recovery.find(*arrival.port))
        m_recovery.forget(*arrival.port);
}

// ---- the check ----

void USBDeviceViewModel::handleListingVersions(DeviceTypes deviceType)
{
    diag::line(QStringLiteral("handleListingVersions called with deviceType: ")
        + QLatin1String(toString(deviceType)));
    // The device an update is bringing back is its run's to report, not a check's.
    if (updateRunning()) {
        diag::line("Check not started: an update is running");
        return;
    }
    startCheck(deviceType);
}

void USBDeviceViewModel::handleDevModeEnabled()
{
    diag::line("handleDevModeEnabled called.");
    // A bootloader lists the images of the type it is known (or was chosen) to be.
    DeviceTypes type = usb->device_type.load(std::memory_order_acquire);
    if (type == DeviceTypes::DFU && bootloaderType.get() != DeviceTypes::None)
        type = bootloaderType.get();
    startCheck(type);
}

void USBDeviceViewModel::startCheck(DeviceTypes deviceType)
{
    ++m_checksRunning;
    // Counted until the check's last step on the main thread, not just its worker part.
    m_activeTasks.fetch_add(1, std::memory_order_acq_rel);
    startTask([this, deviceType] { runCheck(deviceType); });
}

void USBDeviceViewModel::runCheck(DeviceTypes deviceType)
{
    // The monitor's field decides, not the argument: any recognised device (DFU too) passes.
    if (usb->device_type.load(std::memory_order_acquire) == DeviceTypes::None) {
        for (const char *line : { QT_TRANSLATE_NOOP("Messages", "----------------------------------"),
                 QT_TRANSLATE_NOOP("Messages", "Please plug in a device."),
                 QT_TRANSLATE_NOOP(
                     "Messages", "Ensure you are using a USB-A to USB-C cable to connect your device."),
                 QT_TRANSLATE_NOOP("Messages",
                     "If your Mac only has USB-C ports then a USB-C to USB-A adaptor is required."),
                 QT_TRANSLATE_NOOP("Messages", "----------------------------------") })
            appendMessage(LogLine(line));
        onMain([this] { finishCheck(DeviceTypes::None, filesWithVersion.get(), { false, {} }); });
        return;
    }
    const bool devMode = AppState::shared().isDevModeEnabled();
    appendMessage(LogLine(QT_TRANSLATE_NOOP("Messages", "Fetching files.")));
    onMain([this] { update_available = false; });
    if (devMode)
        appendMessage(LogLine(QT_TRANSLATE_NOOP("Messages", "Dev mode ON.")));

    ListingOutcome listing;
    QList<aws_object> files = aws->listFirmware(deviceType, &listing);
    onMain(
        [this, deviceType, files = std::move(files), listing] { finishCheck(deviceType, files, listing); });
}

void USBDeviceViewModel::finishCheck(
    DeviceTypes listed, const QList<aws_object> &files, const ListingOutcome &listing)
{
    const auto done = [this, listed, listing] {
        resetVersionSelection();
        --m_checksRunning;
        lastCheck = CheckOutcome { lastCheck.get().run + 1, listed,
            listed != DeviceTypes::None && listing.complete, listing.error };
        m_activeTasks.fetch_sub(1, std::memory_order_acq_rel);
    };
    if (listed == DeviceTypes::None) {
        done();
        return;
    }
    // The device was swapped for the other product while this listing ran: its list is not for
    // the device connected. The monitor reported the new type, so a check for it is under way.
    const DeviceTypes now = usb->device_type.load(std::memory_order_acquire);
    if (isProduct(now) && now != listed) {
        diag::line(QStringLiteral("Listing for %1 dropped: a %2 is connected now")
                       .arg(QLatin1String(toString(listed)), QLatin1String(toString(now))));
        if (m_checksRunning == 1)
            startCheck(now);
        done();
        return;
    }
    filesWithVersion = files;
    const QString cause = listing.complete ? QString() : plainCause(listing.error);
    // An entry without a version is never the newest release: it would compare equal to anything.
    const aws_object release = newestRelease(files);
    if (!release->loaded) {
        // Nothing to compare: without a line the user would wait for a result that never comes.
        if (!listing.complete) {
            appendMessage(LogLine(QT_TRANSLATE_NOOP("Messages",
                                      "Could not list the firmware images: %1. Check the internet connection "
                                      "and the settings, then unplug the device and plug it in again."),
                { cause }));
        }
        done();
        return;
    }
    whenIdentityKnown(listed, [this, entry = release, listed, complete = listing.complete, cause, done] {
        latest_ver = entry;
        reportLatestRelease(listed, complete, cause);
        done();
    });
}

void USBDeviceViewModel::whenIdentityKnown(DeviceTypes listed, std::function<void()> then)
{
    // Only a device of the listed type, connected and not yet answered, is worth waiting for.
    const auto ready = [this, listed] {
        return usb->device_type.load(std::memory_order_acquire) != listed || !usb->spm->isOpen.get()
            || usb->spm->device_info.get()->got_info;
    };
    if (ready()) {
        then();
        return;
    }
    struct Wait {
        std::function<void()> then;
        observable::Subscription open, info, version;
    };
    auto wait = std::make_shared<Wait>();
    wait->then = std::move(then);
    const auto fire = [wait] {
        if (auto t = std::exchange(wait->then, nullptr)) {
            wait->open = {};
            wait->info = {};
            wait->version = {};
            t();
        }
    };
    const auto check = [ready, fire] {
        if (ready())
            fire();
    };
    wait->open = usb->spm->isOpen.sink([check](bool) { check(); });
    wait->info = usb->spm->device_info.sink(
        [weak = std::weak_ptr(wait), check](const std::shared_ptr<DeviceInfo> &i) {
            if (const auto w = weak.lock())
                w->version = i->strFw_ver.sink([check](const QString &) { check(); });
        });
    // Tied to the model: a bound still pending when the model goes is dropped with it.
    QTimer::singleShot(m_identityBound, m_timers.get(), [fire] { fire(); });
}

void USBDeviceViewModel::reportLatestRelease(DeviceTypes listedType, bool complete, const QString &cause)
{
    const QString latest = latest_ver.get()->version;
    appendMessage(LogLine(QT_TRANSLATE_NOOP("Messages", "Latest release version = %1"), { latest }));
    // An image exists that can be flashed, newer or not.
    update_available = true;

    const DeviceTypes connected = usb->device_type.load(std::memory_order_acquire);
    const std::shared_ptr<DeviceInfo> info = usb->spm->device_info.get();
    if (connected == DeviceTypes::DFU) {
        appendMessage(LogLine(QT_TRANSLATE_NOOP(
            "Messages", "\tThe device is in update mode. Choose the firmware and press Update.")));
        return;
    }
    if (connected != listedType) {
        appendMessage(LogLine(QT_TRANSLATE_NOOP(
            "Messages", "\tThe device was changed during the check; this result is not for it.")));
        return;
    }
    if (!info->got_info) {
        appendMessage(LogLine(QT_TRANSLATE_NOOP("Messages",
            "\tCould not read the device's firmware version, so it is not known whether it is up to date. "
            "Unplug the device, plug it in again and wait for its version to show.")));
        return;
    }
    m_lastComparedSerial = info->strSerial.get();
    const int r = compareVersions(latest, info->strFw_ver.get());
    diag::line(QStringLiteral("Check verdict: %1")
                   .arg(QLatin1String(r > 0 ? "update available"
                           : complete       ? "up to date"
                                            : "incomplete")));
    if (r > 0)
        appendMessage(LogLine(QT_TRANSLATE_NOOP("Messages", "\tUpdate available!")));
    else if (complete)
        appendMessage(LogLine(QT_TRANSLATE_NOOP("Messages", "\tDevice already up to date!")));
    else
        appendMessage(LogLine(QT_TRANSLATE_NOOP("Messages",
                                  "\tNo newer release was found, but not every image could be listed: %1. "
                                  "Unplug the device and plug it in again to check again."),
            { cause }));
}

void USBDeviceViewModel::resetVersionSelection()
{
    const QList<aws_object> &files = filesWithVersion.get();
    // An interrupted update's version wins over the newest release while its bootloader is there.
    if (!m_preferredVersion.isEmpty()) {
        for (int i = 0; i < files.size(); ++i) {
            if (files[i]->version == m_preferredVersion) {
                selectedVersionIndex = i;
                selectionMade = true; // keeps the window from moving it to the newest release
                return;
            }
        }
    }
    selectionMade = false;
    const QString latest = latest_ver.get()->version;
    for (int i = 0; i < files.size(); ++i) {
        if (files[i]->version == latest) {
            selectedVersionIndex = i;
            return;
        }
    }
}

void USBDeviceViewModel::watchIdentity(const std::shared_ptr<DeviceInfo> &info)
{
    m_identitySubscription = {};
    if (!info)
        return;
    // The version is set last when a packet is parsed: a non-empty one means the identity is read.
    m_identitySubscription = info->strFw_ver.sink([this, weak = std::weak_ptr(info)](const QString &v) {
        const auto current = weak.lock();
        if (v.isEmpty() || !current || !current->got_info)
            return;
        // A second device of the type already listed is compared too; the check itself compares
        // a device that arrives while it runs, and an update verifies its own result.
        onMain([this, serial = current->strSerial.get()] {
            if (serial == m_lastComparedSerial || updateRunning() || m_checksRunning > 0)
                return;
            const aws_object latest = latest_ver.get();
            if (!latest->loaded || latest->type != usb->device_type.load(std::memory_order_acquire))
                return;
            reportLatestRelease(latest->type, true, QString());
        });
    });
}

// ---- bootloaders ----

void USBDeviceViewModel::handleBootloaderConnected(std::optional<QString> portLocation)
{
    diag::line(
        QStringLiteral("Bootloader connected on port ") + portLocation.value_or(QStringLiteral("unknown")));
    const auto record = portLocation ? m_recovery.find(*portLocation) : std::nullopt;
    if (!record) {
        bootloaderType = DeviceTypes::None;
        bootloaderTypeNeeded = true;
        appendMessage(LogLine(QT_TRANSLATE_NOOP("Messages",
            "Found a device in update mode. Choose which device it is (Corvellian or Tessaline), then press "
            "Update.")));
        return;
    }
    bootloaderTypeNeeded = false;
    bootloaderType = record->type;
    m_preferredVersion = record->version;
    const QString name = QLatin1String(toString(record->type));
    const QString serial = record->serial.isEmpty() ? QString() : QStringLiteral(" ") + record->serial;
    if (record->version.isEmpty()) {
        appendMessage(LogLine(QT_TRANSLATE_NOOP("Messages",
                                  "Found the %1%2 in update mode: its update did not finish. Choose the "
                                  "firmware and press Update to finish it."),
            { name, serial }));
    } else {
        appendMessage(LogLine(QT_TRANSLATE_NOOP("Messages",
                                  "Found the %1%2 in update mode: its update to firmware %3 did not finish. "
                                  "Press Update to finish it."),
            { name, serial, record->version }));
    }
    startCheck(record->type);
}

void USBDeviceViewModel::chooseBootloaderType(DeviceTypes type)
{
    if (!isProduct(type))
        return;
    if (usb->device_type.load(std::memory_order_acquire) != DeviceTypes::DFU)
        return; // the bootloader left meanwhile
    bootloaderType = type;
    bootloaderTypeNeeded = false;
    startCheck(type);
}

void USBDeviceViewModel::answerBootloaderQuestion(bool yes)
{
    if (!bootloaderQuestion.get())
        return;
    bootloaderQuestion = std::nullopt;
    if (auto answer = std::exchange(m_pendingAnswer, nullptr))
        answer(yes);
}

// ---- the update ----

void USBDeviceViewModel::updateFirmware(const QString &version)
{
    startRun(version, std::nullopt, DeviceTypes::None);
}

bool USBDeviceViewModel::imageNeedsType(const QString &path)
{
    return !localimage::fromFileName(QFileInfo(path).fileName());
}

void USBDeviceViewModel::updateFromFile(const QString &path, DeviceTypes type)
{
    if (!AppState::shared().isDevModeEnabled()) {
        diag::line("Local image ignored: developer mode is off");
        return;
    }
    const auto named = localimage::fromFileName(QFileInfo(path).fileName());
    startRun(named ? named->version : QString(), path, named ? named->type : type);
}

void USBDeviceViewModel::startRun(
    const QString &version, std::optional<QString> localImage, DeviceTypes localType)
{
    // One update at a time, however fast the presses come: two runs would share one port.
    if (m_updateRunning.exchange(true, std::memory_order_acq_rel)) {
        diag::line("Update already running; press ignored");
        return;
    }
    m_runner->clearStop();
    update_available = false;

    UpdateRun::Request request;
    request.version = version;
    request.files = filesWithVersion.get();
    request.connected = usb->device_type.load(std::memory_order_acquire);
    request.product = request.connected == DeviceTypes::DFU ? bootloaderType.get() : request.connected;
    request.port = usb->device_port;
    request.path = usb->device_path.value_or(QString());
    const auto info = usb->spm->device_info.get();
    request.serial = info->strSerial.get();
    request.versionBefore = info->got_info ? info->strFw_ver.get() : QString();
    request.releaseKnown = latest_ver.get()->loaded;
    request.localImage = std::move(localImage);
    request.localType = localType;

    UpdateRun::Parts parts { *usb, *aws, *m_runner, m_toolChecks, m_recovery, nrfutilPath, m_lockDir,
        m_flashBound, m_verifyBound, std::chrono::minutes(5),
        [this](const LogLine &line) { appendMessage(line); },
        [this](const BootloaderQuestion &question, std::function<void(bool)> answer) {
            m_pendingAnswer = std::move(answer);
            bootloaderQuestion = question;
        },
        m_imageDir };
    m_runSubscriptions.clear();
    m_run = std::make_unique<UpdateRun>(std::move(parts), std::move(request));
    m_runSubscriptions.push_back(m_run->state.sink([this](const RunState &s) { showState(s); }));
    m_runSubscriptions.push_back(m_run->ended.connect([this](const RunOutcome &o) { runEnded(o); }));
    m_liveRun.store(m_run.get(), std::memory_order_release);
    m_runClock.start();
    m_run->start(m_pool);
}

void USBDeviceViewModel::requestStop()
{
    if (UpdateRun *run = m_liveRun.load(std::memory_order_acquire))
        run->requestStop();
}

void USBDeviceViewModel::cancelRun()
{
    if (UpdateRun *run = m_liveRun.load(std::memory_order_acquire))
        run->cancel();
}

bool USBDeviceViewModel::shutDown(std::chrono::milliseconds bound)
{
    m_stopReports.request_stop();
    cancelRun();
    return m_pool.waitForDone(static_cast<int>(bound.count()));
}

bool USBDeviceViewModel::deviceAtRisk() const
{
    if (!updateRunning())
        return false;
    switch (runState.get().stage) {
    case RunStage::EnteringBootloader:
    case RunStage::WaitingForBootloader:
    case RunStage::Flashing:
        return true;
    default:
        return false;
    }
}

void USBDeviceViewModel::stopFlashing()
{
    if (UpdateRun *run = m_liveRun.load(std::memory_order_acquire))
        run->stopFlashing();
}

void USBDeviceViewModel::showState(const RunState &state)
{
    if (runState.get() != state)
        runState = state;
    const QString step = stepText(state.stage);
    UpdateProgress next;
    if (!step.isEmpty()) {
        int percent = state.percent;
        if (state.stage == RunStage::Downloading && state.totalBytes > 0)
            percent = static_cast<int>(std::clamp<qint64>(state.bytes * 100 / state.totalBytes, 0, 100));
        next = UpdateProgress { true, step, percent };
    }
    if (progress.get() != next)
        progress = next;
}

void USBDeviceViewModel::runEnded(const RunOutcome &outcome)
{
    if (outcome.end == RunEnd::InBootloader)
        bootloaderType = outcome.type; // Update must find it as that type
    if (outcome.end == RunEnd::Verified || outcome.end == RunEnd::OtherVersion
        || outcome.end == RunEnd::Unverified) {
        m_lastComparedSerial = outcome.serial; // its result is said, not compared again
        m_preferredVersion.clear();
    }
    if (bootloaderQuestion.get()) {
        bootloaderQuestion = std::nullopt;
        m_pendingAnswer = nullptr;
    }
    update_available = true;
    m_liveRun.store(nullptr, std::memory_order_release);
    m_updateRunning.store(false, std::memory_order_release);
    // One record per run, written off the main thread (the file may be rewritten to its bound).
    startTask([this,
                  record = historyRecord(outcome, QDateTime::currentDateTimeUtc(), m_runClock.elapsed(),
                      QCoreApplication::applicationVersion(), m_station)] {
        m_history.append(record);
        if (m_reports) {
            m_reports->add(record);
            sendReports();
        }
    });
    lastUpdate = UpdateOutcome { lastUpdate.get().run + 1, outcome };
    // Not from inside the run's own signal.
    onMain([this, run = m_run.get()] {
        if (m_run.get() == run && !run->running()) {
            m_runSubscriptions.clear();
            m_run.reset();
        }
    });
}
