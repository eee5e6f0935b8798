#include "SerialPort.h"

struct SerialPortBase::Core {
    QObject context; // queued events die with it
    SerialPortEvents *receiver = nullptr;
};

SerialPortBase::SerialPortBase()
    : m_core(std::make_shared<Core>())
{
}

SerialPortBase::~SerialPortBase()
{
    m_core->receiver = nullptr;
}

void SerialPortBase::setReceiver(SerialPortEvents *receiver)
{
    m_core->receiver = receiver;
}

void SerialPortBase::postOpened()
{
    Core *core = m_core.get();
    QMetaObject::invokeMethod(
        &core->context,
        [core] {
            if (core->receiver)
                core->receiver->portWasOpened();
        },
        Qt::QueuedConnection);
}

void SerialPortBase::postClosed()
{
    Core *core = m_core.get();
    QMetaObject::invokeMethod(
        &core->context,
        [core] {
            if (core->receiver)
                core->receiver->portWasClosed();
        },
        Qt::QueuedConnection);
}

void SerialPortBase::postError(const SerialError &error)
{
    Core *core = m_core.get();
    QMetaObject::invokeMethod(
        &core->context,
        [core, error] {
            if (core->receiver)
                core->receiver->portDidFail(error);
        },
        Qt::QueuedConnection);
}

void SerialPortBase::postVanished(const SerialError &error)
{
    // The event holds the core so the sequence completes after the port object is dropped.
    QMetaObject::invokeMethod(
        &m_core->context,
        [core = m_core, error] {
            SerialPortEvents *receiver = core->receiver;
            if (!receiver)
                return;
            receiver->portDidFail(error);
            if (core->receiver != receiver)
                return;
            receiver->portWasRemoved();
            // The receiver has just dropped this port; it is still alive itself and is owed "closed".
            receiver->portWasClosed();
        },
        Qt::QueuedConnection);
}

void SerialPortBase::deliverReceived(const QByteArray &bytes)
{
    for (qsizetype at = 0; at < bytes.size(); at += kMaxChunk) {
        if (!m_core->receiver)
            return;
        m_core->receiver->portDidReceive(bytes.mid(at, kMaxChunk));
    }
}
