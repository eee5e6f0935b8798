#include "DeviceSession.h"

#include "AppState.h"
#include "DeviceLock.h"
#include "Diag.h"
#include "LocalImage.h"
#include "Versions.h"
#include "awsManager.h"

#include <QFileInfo>
#include <QTimer>

DeviceSession::DeviceSession(Engine &engine, std::unique_ptr<USBManager> usb)
    : DeviceSession(engine, std::move(usb), Options { true })
{
}

DeviceSession::DeviceSession(Engine &engine, std::unique_ptr<USBManager> usb, Options options)
    : m_engine(engine)
    , m_usb(std::move(usb))
    , m_checkOnArrival(options.checkOnArrival)
    , m_toolChecks(engine.makeToolChecks([this](const LogLine &line) { say(line); }))
{
    Q_ASSERT(m_usb);
    wireMonitor();
}

DeviceSession::~DeviceSession()
{
    m_subscriptions.clear();
    m_infoFields.clear();
    if (m_run)
        m_run->cancel();
    // Workers never wait on the main thread, so waiting for them here cannot deadlock.
    std::unique_lock lock(m_tasksMutex);
    m_tasksDone.wait(lock, [this] { return m_workers == 0; });
    lock.unlock();
    if (m_run)
        m_run->endNow(std::chrono::milliseconds::max());
}

void DeviceSession::wireMonitor()
{
    // Said whether or not the tool is there: without access nothing else can work either.
    m_subscriptions.push_back(m_usb->spm->accessDenied.connect([this](const QString &port) {
        say(LogLine(QT_TRANSLATE_NOOP("Messages",
                        "Found a %1 on %2 but cannot open it: permission denied. Install "
                        "Corvellian Updater's udev rule (70-corvellian-updater.rules) or add your "
                        "user to the dialout group and log in again, then unplug the device and "
                        "plug it in again."),
            { m_usb->device.get(), port }));
        accessDenied.send(port);
    }));
    m_subscriptions.push_back(
        m_usb->departures.connect([this](const QString &node) { departures.send(node); }));
    // Relayed: whoever shows the device reads the monitor's and the connection's fields through us.
    m_subscriptions.push_back(m_usb->objectWillChange.connect([this] { objectWillChange.send(); }));
    m_subscriptions.push_back(m_usb->spm->objectWillChange.connect([this] { objectWillChange.send(); }));
    // The info packet fills the current DeviceInfo in place: follow each one's two fields.
    m_subscriptions.push_back(m_usb->spm->device_info.sink([this](const std::shared_ptr<DeviceInfo> &info) {
        m_infoFields.clear();
        if (info) {
            for (observable::Published<QString> *field : { &info->strSerial, &info->strFw_ver })
                m_infoFields.push_back(field->sink([this](const QString &) { objectWillChange.send(); }));
        }
        if (!m_engine.nrfutilPath().isEmpty())
            watchIdentity(info);
    }));
    if (m_engine.nrfutilPath().isEmpty())
        return; // without the tool nothing is checked on its own (the command line asks)

    m_subscriptions.push_back(m_usb->arrivals.connect([this](const DeviceArrival &a) { deviceArrived(a); }));
    diag::line("Delegate set in USBDeviceViewModel");
    m_usb->setDelegate(this);
}

template <typename F> bool DeviceSession::startTask(F &&work)
{
    {
        std::lock_guard lock(m_tasksMutex);
        ++m_workers;
    }
    const bool started = m_engine.pool().start([this, work = std::forward<F>(work)]() mutable {
        work();
        std::lock_guard lock(m_tasksMutex);
        --m_workers;
        m_tasksDone.notify_all();
    });
    if (!started) {
        std::lock_guard lock(m_tasksMutex);
        --m_workers;
    }
    return started;
}

bool DeviceSession::idle() const
{
    std::lock_guard lock(m_tasksMutex);
    return m_workers == 0 && m_checksRunning.load(std::memory_order_acquire) == 0 && !updateRunning();
}

void DeviceSession::say(const LogLine &line)
{
    m_lifetime.toMain([this, line] {
        // The lines first: whoever follows `messages` finds them in step.
        QList<LogLine> lines = log.get();
        lines.append(line);
        log = std::move(lines);
        messages = messages.get() + line.english() + QLatin1Char('\n');
    });
}

ConnectedDevice DeviceSession::device() const
{
    ConnectedDevice d;
    d.type = m_usb->device_type.load(std::memory_order_acquire);
    d.name = m_usb->device.get();
    d.everConnected = m_usb->status.get() == QLatin1String("Connected");
    d.open = m_usb->spm->isOpen.get();
    d.node = m_usb->device_path;
    d.port = m_usb->device_port;
    const auto info = m_usb->spm->device_info.get();
    d.identityRead = info->got_info;
    d.serial = info->strSerial.get();
    d.firmware = info->strFw_ver.get();
    return d;
}

void DeviceSession::deviceArrived(const DeviceArrival &arrival)
{
    if (!isProduct(arrival.type))
        return;
    // A device of ours in normal mode is no bootloader left to recover.
    BootloaderState b = bootloader.get();
    b.typeNeeded = false;
    if (!updateRunning()) {
        b.type = DeviceTypes::None;
        m_versionToFinish.clear();
    }
    if (b != bootloader.get())
        bootloader = b;
    if (arrival.port && m_engine.recovery().find(*arrival.port))
        m_engine.recovery().forget(*arrival.port);
}

// ---- the check ----

void DeviceSession::handleListingVersions(DeviceTypes deviceType)
{
    diag::line(QStringLiteral("handleListingVersions called with deviceType: ")
        + QLatin1String(toString(deviceType)));
    // The device an update is bringing back is its run's to report, not a check's.
    if (updateRunning()) {
        diag::line("Check not started: an update is running");
        return;
    }
    if (m_checkOnArrival)
        startCheck(deviceType);
}

void DeviceSession::recheck()
{
    // A bootloader lists the images of the type it is known (or was chosen) to be.
    DeviceTypes type = m_usb->device_type.load(std::memory_order_acquire);
    if (type == DeviceTypes::DFU && bootloader.get().type != DeviceTypes::None)
        type = bootloader.get().type;
    startCheck(type);
}

void DeviceSession::startCheck(DeviceTypes deviceType)
{
    // Counted until the check's last step on the main thread, not just its worker part.
    m_checksRunning.fetch_add(1, std::memory_order_acq_rel);
    if (!startTask([this, deviceType] { runCheck(deviceType); }))
        m_checksRunning.fetch_sub(1, std::memory_order_acq_rel);
}

void DeviceSession::runCheck(DeviceTypes deviceType)
{
    // The monitor's field decides, not the argument: any recognised device (DFU too) passes.
    if (m_usb->device_type.load(std::memory_order_acquire) == DeviceTypes::None) {
        say(LogLine(QT_TRANSLATE_NOOP("Messages", "----------------------------------")));
        say(LogLine(QT_TRANSLATE_NOOP("Messages", "Please plug in a device.")));
        for (const LogLine &line : cableAdvice())
            say(line);
        say(LogLine(QT_TRANSLATE_NOOP("Messages", "----------------------------------")));
        m_lifetime.toMain([this] { finishCheck(DeviceTypes::None, check.get().entries(), { false, {} }); });
        return;
    }
    const bool devMode = AppState::shared().isDevModeEnabled();
    say(LogLine(QT_TRANSLATE_NOOP("Messages", "Fetching files.")));
    m_lifetime.toMain([this] { offerUpdate = false; });
    if (devMode)
        say(LogLine(QT_TRANSLATE_NOOP("Messages", "Dev mode ON.")));

    ListingOutcome listing;
    QList<aws_object> files = m_engine.store().listFirmware(deviceType, &listing);
    m_lifetime.toMain(
        [this, deviceType, files = std::move(files), listing] { finishCheck(deviceType, files, listing); });
}

CheckInput DeviceSession::checkInput(
    DeviceTypes listed, const QList<aws_object> &files, const ListingOutcome &listing) const
{
    const ConnectedDevice d = device();
    CheckInput in;
    in.listed = listed;
    in.entries = files;
    in.complete = listing.complete;
    in.error = listing.error;
    in.connected = d.type;
    in.identityRead = d.identityRead;
    in.firmware = d.identityRead ? d.firmware : QString();
    in.serial = d.identityRead ? d.serial : QString();
    in.toFinish = m_versionToFinish;
    in.signaturesChecked = m_engine.store().checksSignatures();
    return in;
}

void DeviceSession::finishCheck(
    DeviceTypes listed, const QList<aws_object> &files, const ListingOutcome &listing)
{
    const auto done = [this](const CheckResult &result) {
        publishCheck(result);
        m_checksRunning.fetch_sub(1, std::memory_order_acq_rel);
    };
    if (listed == DeviceTypes::None) {
        done(evaluateCheck(checkInput(listed, files, listing), ++m_checksEnded));
        return;
    }
    // The device was swapped for the other product while this listing ran: its list is not for
    // the device connected. The monitor reported the new type, so a check for it is under way.
    const DeviceTypes now = m_usb->device_type.load(std::memory_order_acquire);
    if (isProduct(now) && now != listed) {
        diag::line(QStringLiteral("Listing for %1 dropped: a %2 is connected now")
                       .arg(QLatin1String(toString(listed)), QLatin1String(toString(now))));
        if (m_checksRunning.load(std::memory_order_acquire) == 1)
            startCheck(now);
        CheckInput in = checkInput(listed, files, listing);
        in.entries = check.get().entries(); // the list shown stays as it was
        done(evaluateCheck(in, ++m_checksEnded));
        return;
    }
    if (!newestRelease(files)->loaded) {
        // Nothing to compare: without a line the user would wait for a result that never comes.
        if (!listing.complete) {
            say(LogLine(QT_TRANSLATE_NOOP("Messages",
                            "Could not list the firmware images: %1. Check the internet connection "
                            "and the settings, then unplug the device and plug it in again."),
                { plainCause(listing.error) })
                    .onTerminal("Could not list the firmware images: %1. Check the internet connection and "
                                "the settings, then try again."));
        }
        done(evaluateCheck(checkInput(listed, files, listing), ++m_checksEnded));
        return;
    }
    whenIdentityKnown(listed, [this, listed, files, listing, done] {
        const CheckResult result = evaluateCheck(checkInput(listed, files, listing), ++m_checksEnded);
        for (const LogLine &line : checkLines(result))
            say(line);
        if (!result.serial.isEmpty())
            m_lastComparedSerial = result.serial;
        done(result);
    });
}

void DeviceSession::publishCheck(const CheckResult &result)
{
    // An image exists that can be flashed, newer or not; a list for a device swapped away is not.
    if (result.newestRelease->loaded && result.verdict != CheckVerdict::DeviceChanged)
        offerUpdate = true;
    diag::line(QStringLiteral("Check verdict: %1")
                   .arg(QString::fromLatin1(toString(result.verdict)).replace(u'-', u' ')));
    check = result;
}

void DeviceSession::whenIdentityKnown(DeviceTypes listed, std::function<void()> then)
{
    // Only a device of the listed type, connected and not yet answered, is worth waiting for.
    const auto ready = [this, listed] {
        return m_usb->device_type.load(std::memory_order_acquire) != listed || !m_usb->spm->isOpen.get()
            || m_usb->spm->device_info.get()->got_info;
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
    wait->open = m_usb->spm->isOpen.sink([check](bool) { check(); });
    wait->info = m_usb->spm->device_info.sink(
        [weak = std::weak_ptr(wait), check](const std::shared_ptr<DeviceInfo> &i) {
            if (const auto w = weak.lock())
                w->version = i->strFw_ver.sink([check](const QString &) { check(); });
        });
    // Tied to the session: a bound still pending when it goes is dropped with it.
    QTimer::singleShot(m_engine.identityBound(), m_timers.get(), [fire] { fire(); });
}

void DeviceSession::watchIdentity(const std::shared_ptr<DeviceInfo> &info)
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
        m_lifetime.toMain([this, serial = current->strSerial.get()] { identityRead(serial); });
    });
}

void DeviceSession::identityRead(const QString &serial)
{
    const CheckResult last = check.get();
    // A check under way compares the device itself.
    if (last.run == 0 || m_checksRunning.load(std::memory_order_acquire) > 0)
        return;
    if (last.listed != m_usb->device_type.load(std::memory_order_acquire))
        return;
    const CheckInput in = checkInput(last.listed, last.entries(), { last.complete, last.error });
    // A second device of the type already listed is compared and said; the device an update
    // brought back (or one replugged) gets its tags and verdict anew, quietly: the run says how
    // it ended, and the selection stays.
    if (serial == m_lastComparedSerial || updateRunning() || !last.newestRelease->loaded) {
        check = evaluateCheck(in, last.run);
        return;
    }
    const CheckResult result = evaluateCheck(in, ++m_checksEnded);
    for (const LogLine &line : checkLines(result))
        say(line);
    m_lastComparedSerial = result.serial;
    publishCheck(result);
}

// ---- bootloaders ----

void DeviceSession::handleBootloaderConnected(std::optional<QString> portLocation)
{
    diag::line(
        QStringLiteral("Bootloader connected on port ") + portLocation.value_or(QStringLiteral("unknown")));
    const auto record = portLocation ? m_engine.recovery().find(*portLocation) : std::nullopt;
    if (!record) {
        bootloader = BootloaderState { true, DeviceTypes::None, std::nullopt };
        say(LogLine(QT_TRANSLATE_NOOP("Messages",
                        "Found a device in update mode. Choose which device it is (Corvellian or Tessaline), "
                        "then press Update."))
                .onTerminal("Found a device in update mode; it is not known which device it is."));
        return;
    }
    bootloader = BootloaderState { false, record->type, std::nullopt };
    m_versionToFinish = record->version;
    const QString name = QLatin1String(toString(record->type));
    const QString serial = record->serial.isEmpty() ? QString() : QStringLiteral(" ") + record->serial;
    if (record->version.isEmpty()) {
        say(LogLine(QT_TRANSLATE_NOOP("Messages",
                        "Found the %1%2 in update mode: its update did not finish. Choose the "
                        "firmware and press Update to finish it."),
            { name, serial })
                .onTerminal("Found the %1%2 in update mode: its update did not finish."));
    } else {
        say(LogLine(QT_TRANSLATE_NOOP("Messages",
                        "Found the %1%2 in update mode: its update to firmware %3 did not finish. "
                        "Press Update to finish it."),
            { name, serial, record->version })
                .onTerminal("Found the %1%2 in update mode: its update to firmware %3 did not finish."));
    }
    if (m_checkOnArrival)
        startCheck(record->type);
}

void DeviceSession::chooseBootloaderType(DeviceTypes type)
{
    if (!isProduct(type))
        return;
    if (m_usb->device_type.load(std::memory_order_acquire) != DeviceTypes::DFU)
        return; // the bootloader left meanwhile
    bootloader = BootloaderState { false, type, bootloader.get().question };
    if (m_checkOnArrival)
        startCheck(type);
}

void DeviceSession::answerUnsignedImage(bool yes)
{
    if (!unsignedImage.get())
        return;
    unsignedImage = std::nullopt;
    if (auto answer = std::exchange(m_unsignedAnswer, nullptr))
        answer(yes);
}

void DeviceSession::answerBootloaderQuestion(bool yes)
{
    const BootloaderState b = bootloader.get();
    if (!b.question)
        return;
    bootloader = BootloaderState { b.typeNeeded, b.type, std::nullopt };
    if (auto answer = std::exchange(m_pendingAnswer, nullptr))
        answer(yes);
}

// ---- the update ----

bool DeviceSession::imageNeedsType(const QString &path)
{
    return !localimage::fromFileName(QFileInfo(path).fileName());
}

bool DeviceSession::startUpdate(const QString &version, std::unique_ptr<DeviceLock> lock)
{
    return startRun(runRequest(version), std::move(lock));
}

bool DeviceSession::startLocalUpdate(
    const QString &path, DeviceTypes type, std::unique_ptr<DeviceLock> lock, bool allowUnsigned)
{
    if (!AppState::shared().isDevModeEnabled()) {
        diag::line("Local image ignored: developer mode is off");
        return false;
    }
    const auto named = localimage::fromFileName(QFileInfo(path).fileName());
    UpdateRun::Request request = runRequest(named ? named->version : QString());
    request.localImage = path;
    request.localType = named ? named->type : type;
    request.allowUnsigned = allowUnsigned;
    return startRun(std::move(request), std::move(lock));
}

UpdateRun::Request DeviceSession::runRequest(const QString &version) const
{
    const ConnectedDevice d = device();
    const CheckResult last = check.get();
    UpdateRun::Request request;
    request.version = version;
    request.files = last.entries();
    request.connected = d.type;
    request.product = d.type == DeviceTypes::DFU ? bootloader.get().type : d.type;
    request.port = d.port;
    request.path = d.node.value_or(QString());
    request.serial = m_usb->spm->device_info.get()->strSerial.get();
    request.versionBefore = d.identityRead ? d.firmware : QString();
    request.releaseKnown = last.newestRelease->loaded;
    return request;
}

UpdateRun::Parts DeviceSession::runParts()
{
    UpdateRun::Parts parts { *m_usb, m_engine.store(), m_engine.runner(), *m_toolChecks, m_engine.recovery(),
        m_engine.nrfutilPath(), m_engine.lockDirectory(), m_engine.flashBound(), m_engine.verifyBound(),
        std::chrono::minutes(5), [this](const LogLine &line) { say(line); }, {}, m_engine.imageDirectory(),
        {} };
    parts.confirm = [this](const BootloaderQuestion &question, std::function<void(bool)> answer) {
        m_pendingAnswer = std::move(answer);
        BootloaderState b = bootloader.get();
        b.question = question;
        bootloader = b;
    };
    parts.confirmUnsigned = [this](const UnsignedImageQuestion &question, std::function<void(bool)> answer) {
        m_unsignedAnswer = std::move(answer);
        unsignedImage = question;
    };
    return parts;
}

bool DeviceSession::startRun(UpdateRun::Request request, std::unique_ptr<DeviceLock> lock)
{
    // One update at a time, however fast the presses come: two runs would share one port.
    if (m_updateRunning.exchange(true, std::memory_order_acq_rel)) {
        diag::line("Update already running; press ignored");
        return false;
    }
    m_engine.runner().clearStop();
    offerUpdate = false;
    request.lock = std::move(lock);
    m_runSubscriptions.clear();
    m_run = std::make_unique<UpdateRun>(runParts(), std::move(request));
    m_runSubscriptions.push_back(m_run->state.sink([this](const RunState &s) {
        if (runState.get() != s)
            runState = s;
    }));
    m_runSubscriptions.push_back(m_run->ended.connect([this](const RunOutcome &o) { runEnded(o); }));
    m_liveRun.store(m_run.get(), std::memory_order_release);
    m_runClock.start();
    m_run->start(m_engine.pool());
    return true;
}

void DeviceSession::requestStop()
{
    if (UpdateRun *run = m_liveRun.load(std::memory_order_acquire))
        run->requestStop();
}

void DeviceSession::stopFlashing()
{
    if (UpdateRun *run = m_liveRun.load(std::memory_order_acquire))
        run->stopFlashing();
}

void DeviceSession::cancelRun()
{
    if (UpdateRun *run = m_liveRun.load(std::memory_order_acquire))
        run->cancel();
}

StopAdvice DeviceSession::stopAdvice() const
{
    return updateRunning() ? stopAdviceFor(runState.get().stage) : StopAdvice::NoRun;
}

bool DeviceSession::deviceAtRisk() const
{
    return updateRunning() && ::deviceAtRisk(runState.get().stage);
}

bool DeviceSession::shutDown(std::chrono::milliseconds bound)
{
    cancelRun();
    return !m_run || m_run->endNow(bound);
}

void DeviceSession::runEnded(const RunOutcome &outcome)
{
    BootloaderState b = bootloader.get();
    if (outcome.end == RunEnd::InBootloader)
        b.type = outcome.type; // Update must find it as that type
    if (outcome.end == RunEnd::Verified || outcome.end == RunEnd::OtherVersion
        || outcome.end == RunEnd::Unverified) {
        m_lastComparedSerial = outcome.serial; // its result is said, not compared again
        m_versionToFinish.clear();
    }
    b.question.reset();
    m_pendingAnswer = nullptr;
    if (b != bootloader.get())
        bootloader = b;
    if (unsignedImage.get())
        unsignedImage = std::nullopt;
    m_unsignedAnswer = nullptr;
    offerUpdate = true;
    m_liveRun.store(nullptr, std::memory_order_release);
    m_updateRunning.store(false, std::memory_order_release);
    m_engine.recordRunEnd(
        outcome, m_runClock.elapsed(), [this, alive = m_lifetime.token()](const StoreError &error) {
            if (!alive.alive())
                return;
            say(LogLine(QT_TRANSLATE_NOOP("Messages",
                            "The update report was not sent to the store (%1); it will be sent later."),
                { plainCause(error) }));
        });
    lastUpdate = UpdateOutcome { lastUpdate.get().run + 1, outcome };
    // Not from inside the run's own signal.
    m_lifetime.toMain([this, run = m_run.get()] {
        if (m_run.get() == run && !run->running()) {
            m_runSubscriptions.clear();
            m_run.reset();
        }
    });
}
