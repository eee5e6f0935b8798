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
}

SerialPortManager::~SerialPortManager() = default;

void SerialPortManager::preparePort(const QString &path)
{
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
    m_askedAgain = false;
    device_info = std::make_shared<DeviceInfo>();
    serialPort->open();
    diag::line(QStringLiteral("Serial port opened, port = ") + serialPort->path());
}

void SerialPortManager::send(const QByteArray &bytes)
{
    if (bytes.isEmpty()) {
        qWarning("SerialPortManager::send needs at least one byte");
        return;
    }
    diag::line(QStringLiteral("Send %1").arg(static_cast<unsigned char>(bytes.front())));
    m_infoAsked = bytes.size() == 1 && static_cast<std::uint8_t>(bytes.front()) == InfoPacket::kRequest;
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
    take(m_assembler.settle());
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
        if (m_infoAsked && !m_askedAgain && serialPort && serialPort->isOpen()) {
            m_askedAgain = true;
            send(QByteArray(1, static_cast<char>(InfoPacket::kRequest)));
        }
        return;
    case InfoPacketAssembler::Outcome::Packet:
        break;
    }

    DeviceInfo &info = *device_info.get();
    info.fw_ver_maj = result.packet.fw_ver_maj;
    info.fw_ver_min = result.packet.fw_ver_min;
    info.serial_no = result.packet.serial_no;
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
}

void SerialPortManager::portWasOpened()
{
    diag::line(QStringLiteral("Opened"));
    isOpen = true;
}

void SerialPortManager::portWasClosed()
{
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
}
