/*
 * Carries out one command, from the parsed options to the exit status. The check and update
 * commands scan first, choose devices, then open one view model at a time and wait on it with
 * waitFor(), which runs a nested event loop until a condition holds. awaitCheck() brings a model
 * to a finished listing; runUpdate() starts a run and waits for its typed end. Ctrl+C comes in
 * through onInterrupt(), which shares m_active, m_wait, m_interrupted and m_stopAll with the
 * waiting code. With --json, run() adds a general document where the command wrote none.
 */
#include "Session.h"

#include "AppState.h"
#include "DevModePassword.h"
#include "LineInput.h"
#include "LocalImage.h"
#include "PlatformNotifier.h"
#include "PlatformParts.h"
#include "PortFilterNotifier.h"
#include "Report.h"
#include "StoreReports.h"
#include "USBDeviceViewModel.h"
#include "Versions.h"
#include "linux/QtSerialPort.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

using namespace std::chrono_literals;

namespace cli {

namespace {

// A device has this long to answer the identity request of `list`.
constexpr auto kScanBound = 3s;
// The monitor reports the device through the event loop; a device unplugged since the scan never comes.
constexpr auto kAppearBound = 15s;
// The listing's own bound (3 min) and the wait for the device's version, with room to spare.
constexpr auto kCheckBound = 5min;
// Download, bootloader, flashing (10 min) and verification (1 min) all have their own bounds.
constexpr auto kUpdateBound = 30min;
// A question still open when this runs out counts as a no.
constexpr auto kConfirmBound = 5min;
// After the run was asked to stop: every step it can be in ends well within this.
constexpr auto kRunEndBound = 2min;
constexpr auto kPasswordBound = 2min;
constexpr auto kPasswordFdBound = 10s;
constexpr qsizetype kPasswordMaxBytes = 1024;
// `history --store`: every listing page and report GET together.
constexpr auto kStoreHistoryBound = 3min;
// Without --since: this many days back, today included.
constexpr int kStoreHistoryDays = 30;

// What the documented "result" field and the exit status say of a run's typed end.
QString resultName(const RunOutcome &o)
{
    // The end alone settles most runs; None and Failed go on to the cause below. InBootloader
    // looks at both here, since a stop the user asked for is told apart from a flash that failed.
    switch (o.end) {
    case RunEnd::Verified:
        return QStringLiteral("verified");
    case RunEnd::OtherVersion:
    case RunEnd::NotBack:
        return QStringLiteral("not-verified");
    case RunEnd::Unverified:
        return QStringLiteral("unverified");
    case RunEnd::Stopped:
        return QStringLiteral("stopped");
    case RunEnd::InBootloader:
        return o.cause == RunCause::Stopped ? QStringLiteral("stopped-in-update-mode")
                                            : QStringLiteral("failed");
    case RunEnd::None:
    case RunEnd::Failed:
        break;
    }
    switch (o.cause) {
    case RunCause::ToolMissing:
        return QStringLiteral("tool-missing");
    case RunCause::ImageRefused:
        return QStringLiteral("image-refused");
    case RunCause::SignatureRefused:
        return QStringLiteral("signature-refused");
    case RunCause::UnsignedNotConfirmed:
        return QStringLiteral("unsigned-not-confirmed");
    case RunCause::Download:
        return QStringLiteral("store-problem");
    case RunCause::NoDevice:
        return QStringLiteral("no-device");
    case RunCause::NotListed:
    case RunCause::NoRelease:
        return QStringLiteral("not-listed");
    default:
        return QStringLiteral("failed");
    }
}

// The name and the status of one outcome are spread over resultName() and this function, so a
// change to one needs a look at the other. They do not pair one to one: ImageRefused has a name of
// its own there but ends as UpdateFailed here, through the default.
int codeOf(const RunOutcome &o)
{
    switch (o.end) {
    case RunEnd::Verified:
        return Ok;
    case RunEnd::Stopped:
        return Interrupted;
    case RunEnd::InBootloader:
        return o.cause == RunCause::Stopped ? StoppedInUpdateMode : UpdateFailed;
    case RunEnd::OtherVersion:
    case RunEnd::NotBack:
    case RunEnd::Unverified:
    case RunEnd::None:
        return UpdateFailed;
    case RunEnd::Failed:
        break;
    }
    switch (o.cause) {
    case RunCause::ToolMissing:
        return ToolMissing;
    case RunCause::SignatureRefused:
    case RunCause::UnsignedNotConfirmed:
        return SignatureRefused;
    case RunCause::Download:
        return StoreProblem;
    case RunCause::NoDevice:
        return NoDevice;
    case RunCause::NotListed:
    case RunCause::NoRelease:
        return NotListed;
    default:
        return UpdateFailed;
    }
}

// Names the outcome of a device that never got to an update, from the status awaitCheck()
// returned. Usage comes from there when a bootloader's type is unknown and no --type was given,
// hence "skipped".
QString resultOfCode(int code)
{
    switch (code) {
    case NoDevice:
        return QStringLiteral("no-device");
    case StoreProblem:
        return QStringLiteral("store-problem");
    case ToolMissing:
        return QStringLiteral("tool-missing");
    case Interrupted:
        return QStringLiteral("stopped");
    case NotListed:
        return QStringLiteral("not-listed");
    case Usage:
        return QStringLiteral("skipped");
    default:
        return QStringLiteral("failed");
    }
}

QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

// Each JSON document in this file is built here, so none goes out without its exitCode. The object
// is taken by value, and the caller's own stays as it was.
QByteArray document(QJsonObject o, int code)
{
    o[QStringLiteral("exitCode")] = code;
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

} // namespace

// Ranks the codes by hand, not by numeric value: Ok, NoDevice and Interrupted together give
// Interrupted. An empty list, or one with nothing but Ok, gives Ok. A code left out of the ranking
// would be ignored, so a new one needs its place here.
int worstOf(const QList<int> &codes)
{
    for (int c : { int(UpdateFailed), int(SignatureRefused), int(StoppedInUpdateMode), int(Interrupted),
             int(ToolMissing), int(StoreProblem), int(NotListed), int(NoDevice), int(Usage) }) {
        if (codes.contains(c))
            return c;
    }
    return Ok;
}

Session::Session(const Options &options, Console &console, Interrupts &interrupts)
    : m_options(options)
    , m_console(console)
    , m_interrupts(interrupts)
{
    // The handler holds this session, so the destructor has to take it off again before the object
    // is gone.
    m_interrupts.setHandler([this](int presses) { onInterrupt(presses); });
}

Session::~Session()
{
    m_interrupts.setHandler({});
}

int Session::run()
{
    const int code = runCommand();
    // Every path ends in exactly one document: where no command wrote its own, say what ended it.
    if (m_options.json && !m_console.documentWritten()) {
        QJsonObject o;
        o[QStringLiteral("command")] = commandName(m_options.command);
        o[QStringLiteral("interrupted")] = m_interrupted;
        // The last notice doubles as the problem, so a path that fails without a document should
        // print its notice before it returns.
        o[QStringLiteral("problem")] = textOrNull(m_console.lastNotice());
        o[QStringLiteral("messages")] = QJsonArray::fromStringList(m_console.messages());
        m_console.writeDocument(document(o, code));
    }
    return code;
}

int Session::runCommand()
{
    // List and history need neither developer mode nor a confirmation, so they leave before both
    // are asked for.
    if (m_options.command == Command::List)
        return list();
    if (m_options.command == Command::History)
        return history();

    // Asked before anything is plugged or listed: the answer decides what the check shows.
    if (m_options.dev) {
        if (const int code = enableDevMode(); code != Ok)
            return code;
    }
    // Tested before the scan and the listing, so a script that forgot --yes fails at once and not
    // after minutes of waiting for the store.
    if (m_options.command == Command::Update && !m_options.yes && !::isatty(STDIN_FILENO)) {
        m_console.notice(
            QStringLiteral("Not updating: there is no terminal to confirm on. Add --yes to update "
                           "without asking."));
        return Usage;
    }

    // Each chosen device's model reads its identity; only devices --all may skip need it now.
    const QList<FoundDevice> devices = scan(m_options.all ? AskIdentity::Yes : AskIdentity::No);
    QList<FoundDevice> chosen;
    if (m_options.all) {
        chosen = devices;
        // One --type names one device: it must not be applied to bootloaders nobody can tell apart.
        const auto unrecorded = std::count_if(chosen.cbegin(), chosen.cend(),
            [](const FoundDevice &d) { return d.type == DeviceTypes::DFU && !d.remembered; });
        // Bootloaders with a record do not count, as their type is known: one unrecorded device
        // next to two recorded ones passes, and --type can then only mean that one.
        if (m_options.bootloaderType && unrecorded > 1) {
            m_console.notice(QStringLiteral(
                "%1 devices are in update mode and it is not known which is which: --type would "
                "apply to all of them. Update each with --port P --type T.")
                                 .arg(unrecorded));
            return Usage;
        }
    } else if (m_options.port) {
        for (const FoundDevice &d : devices) {
            if (d.matches(*m_options.port))
                chosen.append(d);
        }
        if (chosen.isEmpty()) {
            m_console.notice(
                QStringLiteral("No Corvellian or Tessaline at %1. Run \"corvellian-updater list\" to "
                               "see what is connected.")
                    .arg(*m_options.port));
            return NoDevice;
        }
        // Should several entries match the port, the first in scan order is used.
        chosen = { chosen.first() };
    } else if (devices.size() > 1) {
        m_console.notice(
            QStringLiteral("%1 devices are connected. Choose one with --port (see "
                           "\"corvellian-updater list\")%2.")
                .arg(devices.size())
                .arg(m_options.command == Command::Update ? QStringLiteral(", or use --all") : QString()));
        return Usage;
    } else {
        // None or one device is left here. The empty list is answered below, together with an
        // --all that found nothing.
        chosen = devices;
    }
    if (chosen.isEmpty()) {
        m_console.notice(
            QStringLiteral("No Corvellian or Tessaline is connected. Plug one in and try again."));
        if (m_options.json) {
            QJsonObject o;
            o[QStringLiteral("command")]
                = m_options.command == Command::Check ? QStringLiteral("check") : QStringLiteral("update");
            m_console.writeDocument(document(o, NoDevice));
        }
        return NoDevice;
    }
    return m_options.command == Command::Check ? check(chosen.first()) : update(chosen);
}

QList<FoundDevice> Session::scan(AskIdentity ask)
{
    // This notifier lives for the scan only; openModel() makes a separate one for each device it
    // opens.
    const std::unique_ptr<DeviceNotifier> notifier = makePlatformNotifier();
    return scanDevices(*notifier, std::make_shared<QtSerialPortFactory>(), RecoveryStore(), kScanBound, ask);
}

int Session::list()
{
    const QList<FoundDevice> devices = scan(AskIdentity::Yes);
    const int code = devices.isEmpty() ? NoDevice : Ok;
    if (m_options.json) {
        QJsonArray a;
        for (const FoundDevice &d : devices)
            a.append(deviceJson(d));
        QJsonObject o;
        o[QStringLiteral("command")] = QStringLiteral("list");
        o[QStringLiteral("devices")] = a;
        m_console.writeDocument(document(o, code));
        return code;
    }
    if (devices.isEmpty()) {
        m_console.notice(QStringLiteral("No Corvellian or Tessaline is connected."));
        return code;
    }
    for (const QString &line : listTable(devices))
        m_console.out(line);
    // The hint does not change the exit status: the devices were found, just not opened.
    const bool denied
        = std::any_of(devices.cbegin(), devices.cend(), [](const FoundDevice &d) { return d.accessDenied; });
    if (denied) {
        m_console.notice(
            QStringLiteral("Some ports cannot be opened: install the udev rule "
                           "(70-corvellian-updater.rules) or join the dialout group, log in again and "
                           "replug the devices."));
    }
    return code;
}

int Session::storeHistory()
{
    const Settings settings = Settings::read();
    awsManager aws(settings);
    // What this station could not send so far belongs in the sums too.
    if (ReportUploader::enabledIn(Settings::defaultConfigFile()))
        ReportUploader(aws.client(), aws.bucket_name(), ReportQueue()).flush();
    const QDate to = QDateTime::currentDateTimeUtc().date(); // report keys are dated in UTC
    // Both ends count, hence the 1: with 30 days and today the 30th of June, adding 1 - 30 = -29
    // days gives the 1st of June, which makes 30 dates.
    const QDate from = m_options.since.value_or(to.addDays(1 - kStoreHistoryDays));
    storereports::FetchedReports fetched;
    if (aws.client()) {
        fetched = storereports::fetchReports(*aws.client(), aws.bucket_name(), from, to,
            settings.clamped().maxRequestsInFlight, QDeadlineTimer(kStoreHistoryBound));
    } else {
        // Without a client no report is fetched. The configuration problem takes the place of a
        // fetch error, and the summary below works on an empty list.
        fetched.error = StoreError { aws.configurationProblem(), 0, StoreErrorKind::Configuration };
    }
    // Summed even when fetching ended with an error: what did arrive is still shown, while the
    // status becomes StoreProblem and "complete" is false.
    const ReportSummary summary = summarizeReports(fetched.bodies);
    const int code = fetched.error ? StoreProblem : Ok;
    const QString problem = fetched.error
        ? QStringLiteral("Not every report could be read from the store: %1.").arg(plainCause(*fetched.error))
        : QString();
    if (m_options.json) {
        QJsonObject o;
        o[QStringLiteral("command")] = QStringLiteral("history");
        o[QStringLiteral("store")] = true;
        o[QStringLiteral("from")] = from.toString(Qt::ISODate);
        o[QStringLiteral("to")] = to.toString(Qt::ISODate);
        o[QStringLiteral("reports")] = summary.reports;
        o[QStringLiteral("versions")] = storeSummaryJson(summary);
        QJsonObject skipped;
        skipped[QStringLiteral("malformed")] = summary.malformed;
        skipped[QStringLiteral("oversized")] = fetched.oversized;
        skipped[QStringLiteral("unreadable")] = fetched.unreadable;
        o[QStringLiteral("skipped")] = skipped;
        o[QStringLiteral("requests")] = fetched.requests;
        o[QStringLiteral("complete")] = !fetched.error;
        o[QStringLiteral("problem")] = textOrNull(problem);
        m_console.writeDocument(document(o, code));
        return code;
    }
    if (!problem.isEmpty())
        m_console.notice(problem);
    // This can also happen when reports were found but none could be counted; the line about
    // skipped reports at the end then says why.
    if (summary.versions.isEmpty()) {
        m_console.notice(QStringLiteral("No update report in the store from %1 to %2.")
                             .arg(from.toString(Qt::ISODate), to.toString(Qt::ISODate)));
    } else {
        m_console.out(QStringLiteral("Reports from %1 to %2: %3")
                          .arg(from.toString(Qt::ISODate), to.toString(Qt::ISODate))
                          .arg(summary.reports));
        for (const QString &line : storeSummaryTable(summary))
            m_console.out(line);
    }
    // Malformed reports are found while summing, the other two kinds while fetching, so the total
    // has to be put together here.
    const int skipped = summary.malformed + fetched.oversized + fetched.unreadable;
    if (skipped > 0) {
        m_console.out(QStringLiteral("Skipped %1 report(s): %2 malformed, %3 over 16 KiB, %4 unreadable.")
                          .arg(skipped)
                          .arg(summary.malformed)
                          .arg(fetched.oversized)
                          .arg(fetched.unreadable));
    }
    return code;
}

int Session::history()
{
    if (m_options.store)
        return storeHistory();
    // The same file the window's and every other run's records go to.
    const QList<HistoryRecord> records
        = UpdateHistory().newestFirst(m_options.serial.value_or(QString()), m_options.limit.value_or(-1));
    if (m_options.json) {
        QJsonArray a;
        for (const HistoryRecord &r : records)
            a.append(historyJson(r));
        QJsonObject o;
        o[QStringLiteral("command")] = QStringLiteral("history");
        o[QStringLiteral("records")] = a;
        m_console.writeDocument(document(o, Ok));
        return Ok;
    }
    // An empty history is no failure: the status stays Ok, unlike list() without a device.
    if (records.isEmpty()) {
        m_console.notice(m_options.serial
                ? QStringLiteral("No update of %1 is recorded.").arg(*m_options.serial)
                : QStringLiteral("No update is recorded."));
        return Ok;
    }
    for (const QString &line : historyTable(records))
        m_console.out(line);
    return Ok;
}

std::unique_ptr<USBDeviceViewModel> Session::openModel(const FoundDevice &device)
{
    USBDeviceViewModel::Environment env;
    env.usb = std::make_unique<USBManager>(
        USBManager::Backends { std::make_unique<PortFilterNotifier>(
                                   makePlatformNotifier(), PortFilterNotifier::at(device.port, device.node)),
            std::make_shared<QtSerialPortFactory>() });
    auto model = std::make_unique<USBDeviceViewModel>(platformparts::completed(std::move(env)));
    // The scan did not open the port; the model's first opening tells whether this user may.
    m_accessDenied = false;
    // The session has one flag and one subscription for denied access, and opening a model resets
    // both. Two models open at once would mix up their answers, so each is let go before the next
    // is opened.
    m_deniedWatch = model->usb->spm->accessDenied.connect([this](const QString &) { m_accessDenied = true; });
    return model;
}

// Returns whether the condition holds at the end, not why the wait ended; callers look at
// m_interrupted to tell Ctrl+C from a bound that ran out. A condition that already holds needs no
// event loop.
bool Session::waitFor(const std::function<bool()> &done, std::chrono::milliseconds bound)
{
    if (done())
        return true;
    // Looked at again after every change of the model, the monitor or the connection, and once
    // when the bound runs out or Ctrl+C ends the wait: no ticking.
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(bound);
    // Declared after the loop and the timer, so it is destroyed before them when the function
    // returns.
    std::vector<observable::Subscription> changes;
    // Queued and not called in place: objectWillChange is raised before the new value is set, so
    // done() must look after the change. With the loop as context the check runs in the loop's
    // thread, even for a signal from another one, and calls still queued are dropped when the loop
    // is destroyed.
    const auto look = [&loop, &done] {
        QMetaObject::invokeMethod(
            &loop,
            [&loop, &done] {
                if (done())
                    loop.quit();
            },
            Qt::QueuedConnection);
    };
    // The caller must set m_active before it waits on a model; otherwise only the bound or Ctrl+C
    // would end the loop.
    if (m_active) {
        changes.push_back(m_active->objectWillChange.connect(look));
        changes.push_back(m_active->usb->objectWillChange.connect(look));
        changes.push_back(m_active->usb->spm->objectWillChange.connect(look));
    }
    // Lets onInterrupt() end this loop. It is cleared right after exec(), because the loop is a
    // local object and a later press must not reach it.
    m_wait = &loop;
    loop.exec();
    m_wait = nullptr;
    // Asked once more, since the timer and Ctrl+C quit the loop without looking at the condition.
    return done();
}

// Waits in stages, each with a bound of its own: the device appears, its check ends, and, if the
// model asks for a bootloader's type, the check ends after the type was chosen. Ok means a
// complete listing. m_interrupted is looked at after each wait, ahead of the other results, so
// Ctrl+C is not reported as a missing device or a silent store.
int Session::awaitCheck(USBDeviceViewModel &model, const FoundDevice &device)
{
    const bool appeared
        = waitFor([&] { return model.usb->device_type.load() != DeviceTypes::None; }, kAppearBound);
    if (m_interrupted)
        return Interrupted;
    if (!appeared) {
        m_console.notice(
            QStringLiteral("The device at %1 is gone. Plug it in again and try again.").arg(device.where()));
        return NoDevice;
    }
    const DeviceTypes type = model.usb->device_type.load();
    // A missing nrfutil stops an update here, before anything is listed; a check goes on, because
    // it flashes nothing.
    if (model.nrfutilPath.isEmpty()) {
        if (m_options.command == Command::Update) {
            m_console.notice(
                QStringLiteral("nrfutil was not found in the updater's resources. Reinstall Corvellian "
                               "Updater or place Nordic's nrfutil there (see man corvellian-updater), "
                               "then try again."));
            return ToolMissing;
        }
        // Without the tool the model is nobody's delegate: start what the monitor's call would.
        if (type == DeviceTypes::DFU)
            model.handleBootloaderConnected(model.usb->device_port);
        else
            model.handleListingVersions(type);
    }

    // A run number above 0 marks a check that has ended, complete or not. The interrupt belongs to
    // the condition, so that a wait begun after Ctrl+C returns at once.
    const auto checked = [&] { return model.lastCheck.get().run > 0 || m_interrupted; };
    waitFor([&] { return checked() || model.bootloaderTypeNeeded.get(); }, kCheckBound);
    if (m_interrupted)
        return Interrupted;
    // A check that has already ended wins over an open question for the type. The question is
    // answered from --type alone; nobody is asked here.
    if (!checked() && model.bootloaderTypeNeeded.get()) {
        if (!m_options.bootloaderType) {
            m_console.notice(
                QStringLiteral("The device at %1 is in update mode and it is not known which device it "
                               "is. Give --type corvellian or --type tessaline.")
                    .arg(device.where()));
            return Usage;
        }
        model.chooseBootloaderType(*m_options.bootloaderType);
        waitFor(checked, kCheckBound);
        if (m_interrupted)
            return Interrupted;
    }
    if (!checked()) {
        m_console.notice(
            QStringLiteral("The firmware store did not answer in time. Check the internet connection "
                           "and try again."));
        return StoreProblem;
    }
    const CheckOutcome outcome = model.lastCheck.get();
    // Tested before "complete", so a check that found no device to list for is reported as
    // NoDevice and not as a store problem.
    if (outcome.listed == DeviceTypes::None)
        return NoDevice;
    if (!outcome.complete)
        return StoreProblem;
    return Ok;
}

// Brings the scan's record up to date with what the model has learned since. Denied access is
// added but not cleared. Serial and firmware are replaced together, and only once the identity was
// read, so the scan's values survive a device that stayed silent.
FoundDevice Session::refreshed(const FoundDevice &device, const USBDeviceViewModel &model) const
{
    FoundDevice d = device;
    d.accessDenied = d.accessDenied || m_accessDenied;
    const auto info = model.usb->spm->device_info.get();
    if (info->got_info) {
        d.serial = info->strSerial.get();
        d.firmware = info->strFw_ver.get();
    }
    return d;
}

int Session::check(const FoundDevice &found)
{
    auto model = openModel(found);
    m_active = model.get();
    m_console.attach(*model);
    // A status other than Ok does not end the check here: whatever was listed up to then is still
    // reported, along with the code.
    const int code = awaitCheck(*model, found);
    const FoundDevice device = refreshed(found, *model);
    const QList<aws_object> images = model->filesWithVersion.get();
    const aws_object latest = model->latest_ver.get();
    const bool inBootloader = device.type == DeviceTypes::DFU;
    const bool available = updateAvailable(latest, device.firmware, inBootloader);
    const CheckOutcome outcome = model->lastCheck.get();
    // The configuration problem goes first, as it explains a check that could not complete.
    // Otherwise a complete check has no problem, and an incomplete one gives the plain cause of
    // its error.
    const QString problem = !model->aws->configurationProblem().isEmpty() ? model->aws->configurationProblem()
        : outcome.complete                                                ? QString()
                                                                          : plainCause(outcome.error);

    if (m_options.json) {
        QJsonObject o;
        o[QStringLiteral("command")] = QStringLiteral("check");
        o[QStringLiteral("interrupted")] = m_interrupted;
        o[QStringLiteral("device")] = deviceJson(device);
        o[QStringLiteral("images")] = imagesJson(images, latest, device.firmware);
        o[QStringLiteral("latestRelease")] = latest->loaded ? QJsonValue(latest->version) : QJsonValue();
        o[QStringLiteral("updateAvailable")] = available;
        // Both parts are needed: with run at 0 no check has ended, and the listing must not be
        // called complete.
        o[QStringLiteral("complete")] = outcome.run > 0 && outcome.complete;
        o[QStringLiteral("problem")] = textOrNull(problem);
        o[QStringLiteral("messages")] = QJsonArray::fromStringList(m_console.messages());
        m_console.writeDocument(document(o, code));
    } else if (outcome.run > 0) {
        m_console.out(QString());
        m_console.out(
            QStringLiteral("%1%2 at %3%4:")
                .arg(typeName(device.type),
                    device.serial.isEmpty() ? QString() : QStringLiteral(" ") + device.serial, device.where(),
                    device.firmware.isEmpty() ? QString() : QStringLiteral(", firmware ") + device.firmware));
        if (images.isEmpty())
            m_console.out(QStringLiteral("  no firmware images listed"));
        QList<QStringList> rows { { QStringLiteral("VERSION"), QStringLiteral("TAGS") } };
        for (const aws_object &e : images)
            rows.append({ e->version, imageTags(e, latest, device.firmware).join(QStringLiteral(", ")) });
        // The header row is there in any case, so an empty image list is kept away from table(); a
        // bare header would be printed otherwise.
        for (const QString &line : images.isEmpty() ? QStringList() : table(rows))
            m_console.out(QStringLiteral("  ") + line.trimmed());
        // If no release is listed or the firmware is unknown, and no update is offered either,
        // neither line is printed, as nothing can be said about the device.
        if (available)
            m_console.out(QStringLiteral("Update available: %1.").arg(latest->version));
        else if (latest->loaded && !device.firmware.isEmpty())
            m_console.out(QStringLiteral("Up to date."));
    }
    // The order matters: the console and onInterrupt() must have lost their hold on the model
    // before letGo() destroys it.
    m_console.detach();
    m_active = nullptr;
    letGo(model);
    return code;
}

// Works through the devices one after another and returns the worst of their codes. A failure on
// one device does not keep the next from being updated; m_stopAll does.
int Session::update(const QList<FoundDevice> &devices)
{
    // With --all one question covers the whole list. For a single device updateOne() asks later,
    // when the installed and the new version are known.
    if (m_options.all && !m_options.yes) {
        QStringList names;
        for (const FoundDevice &d : devices)
            names << typeName(d.type) + QStringLiteral(" at ") + d.where();
        // Reads, for example, "Update 2 devices (Corvellian at port 1-2, Tessaline at port 1-3) to
        // their newest release?". After a no this function writes no document; run() adds the
        // general one.
        if (!confirm(QStringLiteral("Update %1 device%2 (%3)%4?")
                         .arg(devices.size())
                         .arg(devices.size() == 1 ? "" : "s")
                         .arg(names.join(QStringLiteral(", ")),
                             m_options.to ? QStringLiteral(" to ") + *m_options.to
                                          : QStringLiteral(" to their newest release"))))
            return m_interrupted ? Interrupted : Usage;
    }

    QList<DeviceRun> runs;
    for (const FoundDevice &d : devices) {
        if (m_stopAll) {
            // A device skipped after a stop still gets an entry, so the report names each chosen
            // device. Its code is Interrupted, which makes the overall status tell of the stop
            // even if the devices before it were updated.
            runs.append({ d, d.firmware, QString(), QStringLiteral("skipped"), Interrupted, {} });
            continue;
        }
        if (m_options.all && devices.size() > 1)
            m_console.out(QStringLiteral("== %1 at %2 ==").arg(typeName(d.type), d.where()));
        runs.append(updateOne(d));
    }

    QList<int> codes;
    for (const DeviceRun &r : runs)
        codes << r.code;
    const int code = worstOf(codes);
    if (m_options.json) {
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
        // m_stopAll is needed as well: a press during a running update leaves m_interrupted unset,
        // because the run is left to end by itself.
        o[QStringLiteral("interrupted")] = m_interrupted || m_stopAll;
        o[QStringLiteral("results")] = results;
        m_console.writeDocument(document(o, code));
    } else if (m_options.all) {
        const QString none = QStringLiteral("-");
        QList<QStringList> rows { { QStringLiteral("PORT"), QStringLiteral("TYPE"), QStringLiteral("SERIAL"),
            QStringLiteral("FROM"), QStringLiteral("TO"), QStringLiteral("RESULT") } };
        for (const DeviceRun &r : runs) {
            rows.append({ r.device.port.value_or(r.device.node), typeName(r.device.type),
                r.device.serial.isEmpty() ? none : r.device.serial, r.from.isEmpty() ? none : r.from,
                r.to.isEmpty() ? none : r.to, r.result });
        }
        m_console.out(QString());
        m_console.out(QStringLiteral("Summary:"));
        for (const QString &line : table(rows))
            m_console.out(line.trimmed());
    }
    return code;
}

Session::DeviceRun Session::updateOne(const FoundDevice &found)
{
    DeviceRun run { found, found.firmware, QString(), QString(), Ok, {} };
    auto model = openModel(found);
    m_active = model.get();
    m_stopAsked = false;
    m_flashPresses = 0;
    m_console.attach(*model);
    // Each return after this point goes through here. The device's identity and the messages are
    // collected while the model is still there and the console attached; only then are both
    // released.
    const auto finish = [&](int code, const QString &result) {
        run.code = code;
        run.result = result;
        run.device = refreshed(run.device, *model);
        run.messages = m_console.messages();
        m_console.detach();
        m_active = nullptr;
        letGo(model); // closes the port before the next device's model opens its own
        return run;
    };

    // A local image needs no listing: only the device's identity from the check counts.
    if (const int code = awaitCheck(*model, found); code != Ok && !(m_options.image && code == StoreProblem))
        return finish(code, resultOfCode(code));
    // The scan asks for the identity only with --all, so serial and firmware are often known only
    // now, from the model.
    const FoundDevice device = refreshed(found, *model);
    run.from = device.firmware;

    if (m_options.image) {
        const auto named = localimage::fromFileName(QFileInfo(*m_options.image).fileName());
        // A file name that gives no version leaves the target empty, which becomes null in the
        // JSON and a dash in the table. Flashing does not depend on it, as runUpdate() passes the
        // file itself.
        run.to = named ? named->version : QString();
        // A device in update mode is named by its remembered type where there is one, since
        // "bootloader" would not tell the user which device is meant.
        if (!m_options.yes
            && !confirm(QStringLiteral("Flash the local image %1 onto the %2%3 at %4?")
                            .arg(localimage::printableName(QFileInfo(*m_options.image).fileName()),
                                typeName(device.type == DeviceTypes::DFU && device.remembered
                                        ? device.remembered->type
                                        : device.type),
                                device.serial.isEmpty() ? QString() : QStringLiteral(" ") + device.serial,
                                device.where())))
            return m_interrupted ? finish(Interrupted, QStringLiteral("stopped"))
                                 : finish(Usage, QStringLiteral("refused"));
        const auto [code, result] = runUpdate(*model, device, run.to);
        return finish(code, result);
    }

    if (const auto early = chooseTarget(*model, device, run))
        return finish(early->first, early->second);

    if (!m_options.all && !m_options.yes) {
        // Makes the question read "Update the Corvellian A1 at port 1-3 from firmware 1.0 to
        // 1.1?", or "... in update mode to 1.1?" when no version is known.
        const QString what = device.firmware.isEmpty() ? QStringLiteral("in update mode")
                                                       : QStringLiteral("from firmware ") + device.firmware;
        if (!confirm(QStringLiteral("Update the %1%2 at %3 %4 to %5?")
                         .arg(device.type == DeviceTypes::DFU && device.remembered
                                 ? typeName(device.remembered->type)
                                 : typeName(device.type),
                             device.serial.isEmpty() ? QString() : QStringLiteral(" ") + device.serial,
                             device.where(), what, run.to)))
            return m_interrupted ? finish(Interrupted, QStringLiteral("stopped"))
                                 : finish(Usage, QStringLiteral("refused"));
    }

    const auto [code, result] = runUpdate(*model, device, run.to);
    return finish(code, result);
}

// Returns nothing when the device is to be flashed, with the version in run.to; otherwise the
// status and result name that end its turn. An explicit --to must be listed but is not compared
// with the installed version, so the same or an older one can be flashed.
std::optional<std::pair<int, QString>> Session::chooseTarget(
    USBDeviceViewModel &model, const FoundDevice &device, DeviceRun &run)
{
    aws_object latest = model.latest_ver.get();
    // A device left in its bootloader by an unfinished update: finish that version, as the
    // window preselects it.
    const QList<aws_object> listed = model.filesWithVersion.get();
    const int selected = model.selectedVersionIndex.get();
    // The index counts only if it lies in the list: with three images, -1 and 3 are both out, and
    // the latest release stays the target.
    if (device.type == DeviceTypes::DFU && model.selectionMade.get() && selected >= 0
        && selected < listed.size())
        latest = listed[selected];
    if (m_options.to) {
        const QList<aws_object> files = model.filesWithVersion.get();
        const bool listed = std::any_of(files.cbegin(), files.cend(),
            [this](const aws_object &e) { return e->version == *m_options.to; });
        if (!listed) {
            m_console.notice(
                QStringLiteral("Firmware %1 is not listed for the %2 at %3. Run \"corvellian-updater "
                               "check\" to see the versions%4.")
                    .arg(*m_options.to, typeName(device.type), device.where(),
                        m_options.dev ? QString() : QStringLiteral(" (internal builds need --dev)")));
            return std::pair<int, QString>(NotListed, QStringLiteral("not-listed"));
        }
        run.to = *m_options.to;
    } else {
        if (!latest->loaded) {
            m_console.notice(QStringLiteral("No release firmware is listed for the %1 at %2.")
                                 .arg(typeName(device.type), device.where()));
            return std::pair<int, QString>(NotListed, QStringLiteral("not-listed"));
        }
        run.to = latest->version;
        if (!updateAvailable(latest, device.firmware, device.type == DeviceTypes::DFU)) {
            // No update on offer has two meanings. With an unknown firmware nobody can tell
            // whether one is needed, so it ends as a failure that names --to as the way on; with a
            // known one the device is up to date and the status is Ok.
            if (device.firmware.isEmpty()) {
                m_console.notice(
                    QStringLiteral("The firmware version of the device at %1 could not be read, so it "
                                   "is not known whether it needs an update. Give --to %2 to flash "
                                   "it anyway.")
                        .arg(device.where(), latest->version));
                return std::pair<int, QString>(UpdateFailed, QStringLiteral("failed"));
            }
            m_console.out(
                QStringLiteral("The %1 at %2 already runs firmware %3; nothing to do. Give --to VERSION "
                               "to flash it anyway.")
                    .arg(typeName(device.type), device.where(), device.firmware));
            // The target becomes the version already installed, so the report shows the same value
            // under "from" and "to".
            run.to = device.firmware;
            return std::pair<int, QString>(Ok, QStringLiteral("up-to-date"));
        }
    }

    return std::nullopt;
}

std::pair<int, QString> Session::runUpdate(
    USBDeviceViewModel &model, const FoundDevice &device, const QString &to)
{
    if (m_options.image)
        model.updateFromFile(
            *m_options.image, m_options.bootloaderType.value_or(DeviceTypes::None), m_options.allowUnsigned);
    else
        model.updateFirmware(to);
    // Ends through the run: a stop or Ctrl+C is asked of it, and it says how it ended.
    if (!waitFor([&] { return model.lastUpdate.get().run > 0; }, kUpdateBound)) {
        // The bound ran out, so the run is asked to stop and gets two more minutes to end before
        // the caller lets go of the model. The result is a failure even if the run does end within
        // them.
        model.stopFlashing();
        waitFor([&] { return model.lastUpdate.get().run > 0; }, kRunEndBound);
        m_console.notice(QStringLiteral("The update did not end within %1 minutes.")
                             .arg(std::chrono::duration_cast<std::chrono::minutes>(kUpdateBound).count()));
        return { UpdateFailed, QStringLiteral("failed") };
    }
    const RunOutcome &result = model.lastUpdate.get().outcome;
    // This end leaves the user something to do, so the notice gives the command to type. Without a
    // known port the device node takes its place after --port.
    if (result.end == RunEnd::InBootloader && result.cause == RunCause::Stopped) {
        m_console.notice(QStringLiteral("The device at %1 is in update mode. Run \"corvellian-updater update "
                                        "--port %2\" to finish the update.")
                             .arg(device.where(), device.port.value_or(device.node)));
    }
    return { codeOf(result), resultName(result) };
}

// Leaves the pointer empty either way, so callers must have read what they need from the model
// before. After an interrupt the model is deliberately left alive instead of being destroyed.
void Session::letGo(std::unique_ptr<USBDeviceViewModel> &model)
{
    // After Ctrl+C the process ends as soon as the command has unwound: a listing still waiting
    // on a silent store cannot be cut short, and joining it would hold the exit for its whole
    // bound. The kernel closes the port and the sockets.
    if (m_interrupted) {
        (void)model.release();
        return;
    }
    model.reset();
}

bool Session::confirm(const QString &question)
{
    m_console.notice(question + QStringLiteral(" [y/N] "));
    // Sixteen bytes leave room for "yes" with some blanks around it; a longer answer ends as
    // TooLong and counts as a no.
    LineRead answer = readLine(STDIN_FILENO, m_interrupts.fd(), kConfirmBound, 16);
    // The prompt blocks without an event loop, so onInterrupt() cannot run meanwhile. The press is
    // seen on the pipe itself, and the flag and the notice are set here in its place.
    if (answer.end == LineEnd::Interrupted) {
        m_console.notice(QStringLiteral("Stopped."));
        m_interrupted = true;
        return false;
    }
    // Case and surrounding blanks do not matter. Anything but "y" or "yes" is a no, as are an
    // empty line, a closed input and a timeout.
    const QString text = QString::fromUtf8(answer.line).trimmed().toLower();
    if (answer.end == LineEnd::Line && (text == QLatin1String("y") || text == QLatin1String("yes")))
        return true;
    m_console.notice(QStringLiteral("Not updated."));
    return false;
}

// Takes the password from the given descriptor or else from the terminal, and switches developer
// mode on only if it matches. Failures print a notice and return Usage, apart from Ctrl+C, which
// returns Interrupted and sets m_interrupted.
int Session::enableDevMode()
{
    LineRead read;
    if (m_options.passwordFd) {
        read = readSecretLine(*m_options.passwordFd, m_interrupts.fd(), kPasswordFdBound, kPasswordMaxBytes);
    } else if (::isatty(STDIN_FILENO)) {
        // Written to stderr, so the prompt does not end up in output that is piped from stdout.
        std::fputs("Developer password: ", stderr);
        std::fflush(stderr);
        read = readSecretLine(STDIN_FILENO, m_interrupts.fd(), kPasswordBound, kPasswordMaxBytes);
    } else {
        m_console.notice(
            QStringLiteral("--dev asks the developer password on a terminal. Without one, give it on a "
                           "file descriptor with --password-fd N."));
        return Usage;
    }
    switch (read.end) {
    case LineEnd::Line:
        break;
    case LineEnd::Interrupted:
        m_console.notice(QStringLiteral("Stopped."));
        m_interrupted = true;
        return Interrupted;
    case LineEnd::TimedOut:
        m_console.notice(QStringLiteral("No developer password was given in time."));
        return Usage;
    case LineEnd::TooLong:
        m_console.notice(QStringLiteral("The developer password is too long."));
        return Usage;
    case LineEnd::Closed:
    case LineEnd::Failed:
        m_console.notice(m_options.passwordFd
                ? QStringLiteral("Could not read the developer password from file descriptor %1.")
                      .arg(*m_options.passwordFd)
                : QStringLiteral("Could not read the developer password."));
        return Usage;
    }
    // From here the password exists as bytes and as text. The bytes are overwritten right after
    // the conversion, the text after the comparison, whether it matched or not.
    QString typed = QString::fromUtf8(read.line);
    wipe(read.line);
    // An empty line is turned down before the configured password is even looked up.
    const bool right = !typed.isEmpty() && DevModePassword::fromSettings().matches(typed);
    typed.fill(QChar(u'\0'));
    if (!right) {
        m_console.notice(QStringLiteral("Wrong Password"));
        return Usage;
    }
    // This state is shared by the whole process; the models are opened later, so they start with
    // it already set.
    AppState::shared().setDevModeEnabled(true);
    return Ok;
}

// Ignores the total number of presses: what a press means depends on the stage of the active run,
// with m_flashPresses and m_stopAsked as its memory. Without a run it ends the current wait and
// with it the command. During a run it mostly asks, and runUpdate() goes on waiting until the run
// reports its end.
void Session::onInterrupt(int)
{
    USBDeviceViewModel *model = m_active;
    // Set for each press, so update() starts no further device even when the current run is
    // allowed to finish.
    m_stopAll = true;
    if (!model || !model->updateRunning()) {
        m_console.notice(QStringLiteral("Stopped."));
        m_interrupted = true;
        // Null outside waitFor(); m_interrupted alone then makes the code that follows give up.
        if (m_wait)
            m_wait->quit();
        return;
    }
    // Every stop goes through the run, which ends and says how; the files go with it.
    switch (model->runState.get().stage) {
    case RunStage::Flashing:
        // The first press only warns, the second stops nrfutil, and further ones do nothing while
        // that stop is under way.
        if (++m_flashPresses == 1) {
            m_console.notice(
                QStringLiteral("nrfutil is writing the firmware. Waiting for it to finish, so the device "
                               "is not left half-written; press Ctrl+C again to stop it."));
        } else if (m_flashPresses == 2) {
            m_console.notice(
                QStringLiteral("Stopping nrfutil. The device stays in update mode: run the update again "
                               "to finish it."));
            model->stopFlashing();
        }
        return;
    case RunStage::Verifying:
        // std::exchange() returns the old value: false on the first press, which only informs the
        // user, and true on the next, which cancels. The flag is shared with the stages handled
        // below, so a stop already asked for there makes the first press during verification
        // cancel at once.
        if (!std::exchange(m_stopAsked, true)) {
            m_console.notice(
                QStringLiteral("The firmware is written; waiting for the device to come back. Press "
                               "Ctrl+C again to quit without waiting."));
            return;
        }
        m_console.notice(QStringLiteral("Quit before the device came back: check its firmware with "
                                        "\"corvellian-updater list\"."));
        model->cancelRun();
        return;
    default:
        break;
    }
    // In the remaining stages the first press asks the run to end between two steps, and the next
    // one cancels it without waiting for that point.
    if (!std::exchange(m_stopAsked, true)) {
        // The download, if one is going, ends at its next chunk.
        model->requestStop();
        m_console.notice(QStringLiteral("Stopping before the next step."));
        return;
    }
    m_console.notice(QStringLiteral("Stopping now."));
    model->cancelRun();
}

} // namespace cli
