#include "USBDeviceViewModel.h"

#include "AppState.h"
#include "Diag.h"
#include "MainQueue.h"
#include "QProcessRunner.h"
#include "linux/DirectoryResources.h"

#include <QCoreApplication>

namespace {

std::unique_ptr<USBManager> orNewMonitor(std::unique_ptr<USBManager> given)
{
    return given ? std::move(given) : std::make_unique<USBManager>();
}

std::unique_ptr<awsManager> orNewStoreClient(std::unique_ptr<awsManager> given)
{
    return given ? std::move(given) : std::make_unique<awsManager>();
}

} // namespace

USBDeviceViewModel::USBDeviceViewModel()
    : USBDeviceViewModel(Environment {})
{
}

// Members come up in declaration order: the monitor first, then the store client.
USBDeviceViewModel::USBDeviceViewModel(Environment env)
    : usb(orNewMonitor(std::move(env.usb)))
    , aws(orNewStoreClient(std::move(env.aws)))
    , m_resources(env.resources
              ? env.resources
              : std::make_shared<DirectoryResources>(DirectoryResources::forThisExecutable()))
    , m_runner(env.runner ? env.runner : std::make_shared<QProcessRunner>())
    , m_toolChecks(
          *m_runner, [this](const QString &line) { appendMessage(line); }, std::move(env.tools),
          env.toolBounds)
    , m_flashBound(env.flashBound)
    , m_verifyBound(env.verifyBound)
    , m_identityBound(env.identityBound)
    , m_recovery(env.stateDir)
{
    construct();
}

void USBDeviceViewModel::construct()
{
    // Said whether or not the tool is there: without access nothing else can work either.
    cancellables.push_back(usb->spm->accessDenied.connect([this](const QString &port) {
        appendMessage(QStringLiteral("Found a ") + usb->device.get() + QStringLiteral(" on ") + port
            + QStringLiteral(" but cannot open it: permission denied. Install Corvellian Updater's udev rule "
                             "(70-corvellian-updater.rules) or add your user to the dialout group and log in "
                             "again, then unplug the device and plug it in again."));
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
    cancellables.push_back(usb->status.sink([this](const QString &) { objectWillChange.send(); }));
    cancellables.push_back(usb->spm->device_info.sink([this](const std::shared_ptr<DeviceInfo> &info) {
        watchIdentity(info);
        objectWillChange.send();
    }));
    // A device of ours in normal mode is no bootloader left to recover.
    cancellables.push_back(usb->device.sink([this](const QString &name) {
        if (name == QLatin1String("Corvellian") || name == QLatin1String("Tessaline")) {
            if (bootloaderTypeNeeded.get())
                bootloaderTypeNeeded = false;
            if (bootloaderType.get() != DeviceTypes::None)
                bootloaderType = DeviceTypes::None;
        }
    }));

    diag::line("Delegate set in USBDeviceViewModel");
    usb->setDelegate(this);
}

USBDeviceViewModel::~USBDeviceViewModel()
{
    // Tasks hop to the main thread; keep serving it until they are done.
    std::unique_lock lock(m_tasksMutex);
    while (m_activeTasks.load(std::memory_order_acquire) > 0) {
        lock.unlock();
        QCoreApplication::processEvents();
        lock.lock();
        m_tasksDone.wait_for(lock, std::chrono::milliseconds(10));
    }
}

void USBDeviceViewModel::appendMessage(const QString &text)
{
    std::weak_ptr<char> alive = m_alive;
    mainqueue::post([this, alive, text] {
        if (alive.expired())
            return;
        messages = messages.get() + text + QLatin1Char('\n');
        objectWillChange.send();
    });
}

void USBDeviceViewModel::handleListingVersions(DeviceTypes deviceType)
{
    diag::line(QStringLiteral("handleListingVersions called with deviceType: ")
        + QLatin1String(toString(deviceType)));
    startCheck(deviceType);
}

void USBDeviceViewModel::startCheck(DeviceTypes deviceType)
{
    m_checksRunning.fetch_add(1, std::memory_order_acq_rel);
    startTask([this, deviceType] {
        CheckOutcome outcome = runCheck(deviceType);
        std::weak_ptr<char> alive = m_alive;
        mainqueue::post([this, alive, outcome]() mutable {
            if (alive.expired())
                return;
            resetVersionSelection();
            m_checksRunning.fetch_sub(1, std::memory_order_acq_rel);
            outcome.run = lastCheck.get().run + 1;
            lastCheck = outcome;
        });
    });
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

void USBDeviceViewModel::handleBootloaderConnected(std::optional<QString> portLocation)
{
    diag::line(
        QStringLiteral("Bootloader connected on port ") + portLocation.value_or(QStringLiteral("unknown")));
    const auto record = portLocation ? m_recovery.find(*portLocation) : std::nullopt;
    if (!record) {
        bootloaderType = DeviceTypes::None;
        bootloaderTypeNeeded = true;
        appendMessage(
            QStringLiteral("Found a device in update mode. Choose which device it is (Corvellian or "
                           "Tessaline), then press Update."));
        return;
    }
    bootloaderTypeNeeded = false;
    bootloaderType = record->type;
    m_preferredVersion = record->version;
    const QString name = QLatin1String(toString(record->type));
    appendMessage(QStringLiteral("Found the %1%2 in update mode: its update to firmware %3 did not finish. "
                                 "Press Update to finish it.")
                      .arg(name, record->serial.isEmpty() ? QString() : QStringLiteral(" ") + record->serial,
                          record->version));
    startCheck(record->type);
}

void USBDeviceViewModel::resetVersionSelection()
{
    const QList<aws_object> &files = filesWithVersion.get();
    // An interrupted update's version wins over the newest release, once.
    if (const QString preferred = std::exchange(m_preferredVersion, QString()); !preferred.isEmpty()) {
        for (int i = 0; i < files.size(); ++i) {
            if (files[i]->version == preferred) {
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

void USBDeviceViewModel::stopUpdating()
{
    usb->isUpdating.store(false, std::memory_order_release);
    usb->waitForDFU.store(false, std::memory_order_release);
    hideProgress();
    markUpdateAvailable();
    diag::line("STOPPED UPDATING");
    m_updateRunning.store(false, std::memory_order_release);
}

void USBDeviceViewModel::markUpdateAvailable()
{
    std::weak_ptr<char> alive = m_alive;
    mainqueue::post([this, alive] {
        if (!alive.expired())
            update_available = true;
    });
}

void USBDeviceViewModel::chooseBootloaderType(DeviceTypes type)
{
    if (type != DeviceTypes::Corvellian && type != DeviceTypes::Tessaline)
        return;
    if (usb->device_type.load(std::memory_order_acquire) != DeviceTypes::DFU)
        return; // the bootloader left meanwhile
    bootloaderType = type;
    bootloaderTypeNeeded = false;
    startCheck(type);
}

void USBDeviceViewModel::watchIdentity(const std::shared_ptr<DeviceInfo> &info)
{
    m_identitySubscription = {};
    if (!info)
        return;
    std::weak_ptr<char> alive = m_alive;
    // The version is set last when a packet is parsed: a non-empty one means the identity is read.
    m_identitySubscription
        = info->strFw_ver.sink([this, alive, weak = std::weak_ptr(info)](const QString &v) {
              const auto current = weak.lock();
              if (v.isEmpty() || !current || !current->got_info)
                  return;
              // A second device of the type already listed is compared too; the check itself compares
              // a device that arrives while it runs, and an update verifies its own result.
              mainqueue::post([this, alive, serial = current->strSerial.get()] {
                  if (alive.expired() || serial == m_lastComparedSerial || updateRunning()
                      || m_checksRunning.load(std::memory_order_acquire) > 0)
                      return;
                  const aws_object latest = latest_ver.get();
                  if (!latest->loaded || latest->type != usb->device_type.load(std::memory_order_acquire))
                      return;
                  reportLatestRelease();
              });
          });
}
