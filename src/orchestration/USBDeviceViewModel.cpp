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
    cancellables.push_back(
        usb->spm->device_info.sink([this](const std::shared_ptr<DeviceInfo> &) { objectWillChange.send(); }));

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
    startTask([this, deviceType] {
        checkForUpdates(deviceType);
        std::weak_ptr<char> alive = m_alive;
        mainqueue::post([this, alive] {
            if (!alive.expired())
                resetVersionSelection();
        });
    });
}

void USBDeviceViewModel::handleDevModeEnabled()
{
    diag::line("handleDevModeEnabled called.");
    startTask([this] {
        checkForUpdates(usb->device_type.load(std::memory_order_acquire));
        std::weak_ptr<char> alive = m_alive;
        mainqueue::post([this, alive] {
            if (!alive.expired())
                resetVersionSelection();
        });
    });
}

void USBDeviceViewModel::resetVersionSelection()
{
    selectionMade = false;
    const QList<aws_object> &files = filesWithVersion.get();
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
    markUpdateAvailable();
    diag::line("STOPPED UPDATING");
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
    bootloaderType = type;
    bootloaderTypeNeeded = false;
    handleListingVersions(type);
}
