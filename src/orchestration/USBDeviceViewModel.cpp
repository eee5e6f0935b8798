#include "USBDeviceViewModel.h"

#include "Diag.h"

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

USBDeviceViewModel::USBDeviceViewModel(DeviceSession &session)
    : m_session(session)
{
    m_subscriptions.push_back(m_session.objectWillChange.connect([this] { objectWillChange.send(); }));
    m_subscriptions.push_back(
        m_session.accessDenied.connect([this](const QString &node) { accessDenied.send(node); }));
    m_subscriptions.push_back(
        m_session.departures.connect([this](const QString &node) { departures.send(node); }));
    // A new check resets the selection; the same check told anew (the device came back) does not.
    m_subscriptions.push_back(
        m_session.check.sink([this, last = m_session.check.get().run](const CheckResult &r) mutable {
            if (std::exchange(last, r.run) != r.run)
                checkEnded(r);
        }));
    m_subscriptions.push_back(m_session.lastUpdate.sink([this](const UpdateOutcome &o) {
        if (lastUpdate.get() != o)
            lastUpdate = o;
    }));
}

USBDeviceViewModel::~USBDeviceViewModel() = default;

ConnectedDevice USBDeviceViewModel::device() const
{
    return m_session.device();
}

const CheckResult &USBDeviceViewModel::check() const
{
    return m_session.check.get();
}

const QList<LogLine> &USBDeviceViewModel::messageLines() const
{
    return m_session.log.get();
}

UpdateProgress USBDeviceViewModel::progress() const
{
    const RunState &state = m_session.runState.get();
    const QString step = stepText(state.stage);
    if (step.isEmpty())
        return {};
    int percent = state.percent;
    if (state.stage == RunStage::Downloading && state.totalBytes > 0)
        percent = static_cast<int>(std::clamp<qint64>(state.bytes * 100 / state.totalBytes, 0, 100));
    return { true, step, percent };
}

BootloaderState USBDeviceViewModel::bootloader() const
{
    return m_session.bootloader.get();
}

std::optional<UnsignedImageQuestion> USBDeviceViewModel::unsignedImageQuestion() const
{
    return m_session.unsignedImage.get();
}

bool USBDeviceViewModel::updateOffered() const
{
    const BootloaderState b = m_session.bootloader.get();
    if (!m_session.offerUpdate.get() || m_session.updateRunning() || b.typeNeeded)
        return false;
    const ConnectedDevice d = m_session.device();
    return d.open || (d.type == DeviceTypes::DFU && isProduct(b.type));
}

bool USBDeviceViewModel::updateRunning() const
{
    return m_session.updateRunning();
}

bool USBDeviceViewModel::deviceAtRisk() const
{
    return m_session.deviceAtRisk();
}

const UpdateHistory &USBDeviceViewModel::history() const
{
    return m_session.engine().history();
}

void USBDeviceViewModel::updateSelected()
{
    const CheckResult &r = m_session.check.get();
    const int index = selectedVersionIndex.get();
    if (index < 0 || index >= r.images.size()) {
        diag::line("Update pressed with nothing selected");
        return;
    }
    m_session.startUpdate(r.images[index].entry->version);
}

void USBDeviceViewModel::updateFromFile(const QString &path, DeviceTypes type)
{
    m_session.startLocalUpdate(path, type);
}

void USBDeviceViewModel::chooseBootloaderType(DeviceTypes type)
{
    m_session.chooseBootloaderType(type);
}

void USBDeviceViewModel::answerBootloaderQuestion(bool yes)
{
    m_session.answerBootloaderQuestion(yes);
}

void USBDeviceViewModel::answerUnsignedImage(bool yes)
{
    m_session.answerUnsignedImage(yes);
}

void USBDeviceViewModel::handleDevModeEnabled()
{
    diag::line("handleDevModeEnabled called.");
    m_session.recheck();
}

void USBDeviceViewModel::checkEnded(const CheckResult &result)
{
    // The offer of the check is preselected; an interrupted update's stays put once chosen.
    if (result.offered >= 0)
        selectedVersionIndex = result.offered;
    selectionMade = result.offeredToFinish;
}
