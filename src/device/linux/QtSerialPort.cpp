#include "QtSerialPort.h"

#include <QFile>
#include <QSerialPort>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// A write of a command is a byte or two; waiting longer means the device is gone.
constexpr int kWriteTimeoutMs = 1000;
} // namespace

QtSerialPort::QtSerialPort(const QString &path)
    : m_path(path)
    , m_port(std::make_unique<QSerialPort>())
{
    m_port->setPortName(path);
    m_port->setDataBits(QSerialPort::Data8);
    m_port->setParity(QSerialPort::NoParity);
    m_port->setStopBits(QSerialPort::OneStop);
    m_port->setFlowControl(QSerialPort::NoFlowControl);
    QObject::connect(
        m_port.get(), &QSerialPort::readyRead, m_port.get(), [this] { deliverReceived(m_port->readAll()); });
    QObject::connect(m_port.get(), &QSerialPort::errorOccurred, m_port.get(), [this] { onError(); });
}

// A port dropped while open closes quietly: its receiver has let go of it.
QtSerialPort::~QtSerialPort()
{
    QObject::disconnect(m_port.get(), nullptr, nullptr, nullptr);
    if (m_port->isOpen())
        m_port->close();
}

void QtSerialPort::setBaudRate(int baud)
{
    m_port->setBaudRate(baud);
}

void QtSerialPort::setDTR(bool asserted)
{
    m_dtr = asserted;
    if (m_port->isOpen())
        m_port->setDataTerminalReady(asserted);
}

QString QtSerialPort::name() const
{
    return m_port->portName();
}

SerialError QtSerialPort::currentError() const
{
    return SerialError { static_cast<int>(m_port->error()), m_port->errorString(), m_path };
}

void QtSerialPort::open()
{
    if (m_port->isOpen())
        return;
    m_vanished = false;
    if (!m_port->open(QIODevice::ReadWrite)) {
        SerialError error = currentError();
        // Qt reports a held lock and a busy port as permission errors too; ask the system
        // whether it is really the node's permissions.
        if (m_port->error() == QSerialPort::PermissionError
            && ::access(QFile::encodeName(m_path).constData(), R_OK | W_OK) != 0
            && (errno == EACCES || errno == EPERM))
            error.accessDenied = true;
        error.busy = m_port->error() == QSerialPort::PermissionError && !error.accessDenied;
        postError(error);
        m_port->clearError();
        return;
    }
    // The modem lines can only be set on an open port; opening a tty raises both.
    m_port->setDataTerminalReady(m_dtr);
    m_port->setRequestToSend(false);
    postOpened();
}

void QtSerialPort::close()
{
    if (!m_port->isOpen())
        return;
    m_port->close();
    postClosed();
}

bool QtSerialPort::isOpen() const
{
    return m_port->isOpen();
}

void QtSerialPort::send(const QByteArray &bytes)
{
    if (!m_port->isOpen())
        return;
    // QSerialPort writes from the event loop; push the bytes out now so a close right after a
    // command (0x08) does not drop it. Failures arrive through errorOccurred.
    if (m_port->write(bytes) != bytes.size())
        return;
    while (m_port->isOpen() && m_port->bytesToWrite() > 0) {
        if (!m_port->waitForBytesWritten(kWriteTimeoutMs))
            return;
    }
}

void QtSerialPort::onError()
{
    const auto error = m_port->error();
    if (error == QSerialPort::NoError || !m_port->isOpen())
        return; // failures of open() are reported by open() itself
    if (error == QSerialPort::ReadError || error == QSerialPort::ResourceError) {
        if (m_vanished)
            return;
        m_vanished = true;
        const SerialError e = currentError();
        // Closing stops the storm of read errors a hung-up tty produces.
        m_port->close();
        postVanished(e);
        return;
    }
    postError(currentError());
    m_port->clearError();
}

std::unique_ptr<SerialPort> QtSerialPortFactory::create(const QString &path)
{
    struct stat st { };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISCHR(st.st_mode))
        return nullptr;
    return std::make_unique<QtSerialPort>(path);
}
