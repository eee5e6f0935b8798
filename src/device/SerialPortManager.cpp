#include "SerialPortManager.h"

#include "Diag.h"
#include "linux/QtSerialPort.h"

#include <QtGlobal>
#include <utility>

SerialPortManager::SerialPortManager()
    : SerialPortManager(std::make_shared<QtSerialPortFactory>())
{
}

SerialPortManager::SerialPortManager(std::shared_ptr<SerialPortFactory> ports)
    : m_ports(std::move(ports))
{
    m_quiet.setSingleShot(true);
    m_quiet.setInterval(kQuietTime);
    QObject::connect(&m_quiet, &QTimer::timeout, &m_quiet, [this] { settle(); });
    m_reopen.setSingleShot(true);
    m_reopen.setInterval(kOpenRetryInterval);
    QObject::connect(&m_reopen, &QTimer::timeout, &m_reopen, [this] { openAgain(); });
}

SerialPortManager::~SerialPortManager() = default;

void SerialPortManager::preparePort(const QString &path)
{
    m_reopen.stop();
    m_reopensLeft = 0;
    serialPort.reset();
    m_accessDeniedReported = false;
    serialPort = m_ports->create(path);
    if (!serialPort)
        return;
    serialPort->setReceiver(this);
    serialPort->setBaudRate(kBaudRate);
    serialPort->setDTR(true);
}

void SerialPortManager::openPort()
{
    if (!serialPort)
        return;
    if (serialPort->isOpen()) {
        diag::line(QStringLiteral("Serial port already open"));
        return;
    }
    dropGathered();
    device_info = std::make_shared<DeviceInfo>();
    m_reopensLeft = kOpenRetries;
    m_reopened = false;
    serialPort->open();
    diag::line(QStringLiteral("Serial port opened, port = ") + serialPort->path());
}

void SerialPortManager::openAgain()
{
    if (!serialPort || serialPort->isOpen())
        return;
    diag::line(QStringLiteral("Opening the port again: ") + serialPort->path());
    m_reopened = true;
    serialPort->open();
}

void SerialPortManager::send(const QByteArray &bytes)
{
    if (bytes.isEmpty()) {
        qWarning("SerialPortManager::send needs at least one byte");
        return;
    }
    m_infoAsked = bytes.size() == 1 && static_cast<std::uint8_t>(bytes.front()) == InfoPacket::kRequest;
    m_asksLeft = m_infoAsked ? kMaxAsksAgain : 0;
    m_candidate.reset();
    write(bytes);
}

void SerialPortManager::write(const QByteArray &bytes)
{
    diag::line(QStringLiteral("Send %1").arg(static_cast<unsigned char>(bytes.front())));
    if (serialPort) {
        diag::line(
            QStringLiteral("Serial port is ") + QLatin1StringView(serialPort->isOpen() ? "open" : "closed"));
        serialPort->send(bytes);
    }
    diag::line(QStringLiteral("Sent"));
}

void SerialPortManager::parseInfoPacket(const QByteArray &chunk)
{
    diag::line(QStringLiteral("DidReceive"));
    const auto bytes = std::span(
        reinterpret_cast<const std::uint8_t *>(chunk.constData()), static_cast<std::size_t>(chunk.size()));
    take(m_assembler.feed(bytes));
    // Every chunk restarts the pause that ends the burst.
    if (m_assembler.waiting())
        m_quiet.start();
    else
        m_quiet.stop();
}

void SerialPortManager::settle()
{
    const auto result = m_assembler.settle();
    if (result.outcome != InfoPacketAssembler::Outcome::Doubtful)
        take(result);
    else if (!confirm(result.packet))
        diag::line(QStringLiteral("Info packet not confirmed by a second answer: no identity taken"));
}

void SerialPortManager::take(const InfoPacketAssembler::Result &result)
{
    switch (result.outcome) {
    case InfoPacketAssembler::Outcome::Incomplete:
        return;
    case InfoPacketAssembler::Outcome::Unexpected:
        diag::line(QStringLiteral("Unexpected packet received"));
        return;
    case InfoPacketAssembler::Outcome::Ambiguous:
        diag::line(
            QStringLiteral("Info packet ambiguous: stray bytes around it allow more than one reading"));
        // Guessing could show a wrong version; a fresh answer usually comes without the noise.
        m_candidate.reset();
        askAgain();
        return;
    case InfoPacketAssembler::Outcome::Doubtful:
        // Asked at once: waiting for the line to go quiet would not settle it.
        confirm(result.packet);
        return;
    case InfoPacketAssembler::Outcome::Packet:
        m_candidate.reset();
        publish(result.packet);
        return;
    }
}

bool SerialPortManager::confirm(const InfoPacket &packet)
{
    if (m_candidate && m_candidate->sameIdentity(packet)) {
        // Two answers agree: a stray byte and a late rest would not repeat the same way.
        dropGathered();
        publish(packet);
        return true;
    }
    // Nobody asked, or asking is used up: the burst stays open, and only bytes that make it
    // certain set an identity.
    if (!mayAskAgain())
        return false;
    diag::line(QStringLiteral("Info packet not certain: asking again to confirm it"));
    // Set before asking: the answer may arrive before the request's write returns.
    m_candidate = packet;
    askAgain();
    return true;
}

bool SerialPortManager::mayAskAgain() const
{
    return m_infoAsked && m_asksLeft > 0 && serialPort && serialPort->isOpen();
}

void SerialPortManager::askAgain()
{
    if (!mayAskAgain())
        return;
    --m_asksLeft;
    // The next answer is read on its own: bytes kept from this one would glue to it.
    m_quiet.stop();
    m_assembler.reset();
    write(QByteArray(1, static_cast<char>(InfoPacket::kRequest)));
}

void SerialPortManager::publish(const InfoPacket &packet)
{
    // The request is answered: bytes that come unasked are not asked about.
    m_infoAsked = false;
    m_asksLeft = 0;
    DeviceInfo &info = *device_info.get();
    info.fw_ver_maj = packet.fw_ver_maj;
    info.fw_ver_min = packet.fw_ver_min;
    info.serial_no = packet.serial_no;
    info.strSerial = QString::number(info.serial_no, 16).toUpper();
    info.got_info = true;
    info.strFw_ver = QStringLiteral("%1.%2").arg(info.fw_ver_maj).arg(info.fw_ver_min);
    diag::line(QStringLiteral("fw_version = ") + info.strFw_ver.get());
    diag::line(QStringLiteral("Serial number = %1").arg(info.serial_no));
}

void SerialPortManager::dropGathered()
{
    m_quiet.stop();
    m_assembler.reset();
    m_candidate.reset();
}

void SerialPortManager::portWasOpened()
{
    diag::line(QStringLiteral("Opened"));
    m_reopensLeft = 0;
    isOpen = true;
    // The request went to a port that was not open yet.
    if (std::exchange(m_reopened, false) && m_infoAsked)
        write(QByteArray(1, static_cast<char>(InfoPacket::kRequest)));
}

void SerialPortManager::portWasClosed()
{
    m_reopen.stop();
    isOpen = false;
    dropGathered();
    device_info = std::make_shared<DeviceInfo>();
    diag::line(QStringLiteral("closed"));
}

void SerialPortManager::portDidReceive(const QByteArray &chunk)
{
    parseInfoPacket(chunk);
}

void SerialPortManager::portWasRemoved()
{
    m_reopen.stop();
    m_reopensLeft = 0;
    dropGathered();
    serialPort.reset();
    diag::line(QStringLiteral("Serial port removed from system"));
}

void SerialPortManager::portDidFail(const SerialError &error)
{
    // The error names the port that failed, which may no longer be `serialPort`.
    const QString name = error.path.section(u'/', -1);
    diag::line(
        QStringLiteral("SerialPort ") + name + QStringLiteral(" encountered an error: ") + error.description);
    if (error.accessDenied && !std::exchange(m_accessDeniedReported, true))
        accessDenied.send(name);
    // Held by someone else for now: a device coming back after a flash must not be missed for it.
    if (error.busy && m_reopensLeft > 0 && serialPort && serialPort->path() == error.path
        && !serialPort->isOpen()) {
        --m_reopensLeft;
        m_reopen.start();
    }
}
