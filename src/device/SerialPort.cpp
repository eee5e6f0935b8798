#include "SerialPort.h"

#include "Threads.h"

#include <utility>

struct SerialPortBase::Core {
    SerialPortEvents *receiver = nullptr;
    threads::Lifetime alive; // queued events die with it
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

namespace {
// Queues `event` to the port's (the main) thread; it is dropped if the port or its receiver is
// gone by then.
template <typename Core, typename F> void postToReceiver(Core *core, F event)
{
    core->alive.toMain([core, event = std::move(event)] {
        if (core->receiver)
            event(*core->receiver);
    });
}
} // namespace

void SerialPortBase::postOpened()
{
    postToReceiver(m_core.get(), [](SerialPortEvents &r) { r.portWasOpened(); });
}

void SerialPortBase::postClosed()
{
    postToReceiver(m_core.get(), [](SerialPortEvents &r) { r.portWasClosed(); });
}

void SerialPortBase::postError(const SerialError &error)
{
    postToReceiver(m_core.get(), [error](SerialPortEvents &r) { r.portDidFail(error); });
}

void SerialPortBase::postVanished(const SerialError &error)
{
    // The event holds the core so the sequence completes after the port object is dropped.
    m_core->alive.toMain([core = m_core, error] {
        SerialPortEvents *receiver = core->receiver;
        if (!receiver)
            return;
        receiver->portDidFail(error);
        if (core->receiver != receiver)
            return;
        receiver->portWasRemoved();
        // The receiver has just dropped this port; it is still alive itself and is owed "closed".
        receiver->portWasClosed();
    });
}

void SerialPortBase::deliverReceived(const QByteArray &bytes)
{
    for (qsizetype at = 0; at < bytes.size(); at += kMaxChunk) {
        if (!m_core->receiver)
            return;
        m_core->receiver->portDidReceive(bytes.mid(at, kMaxChunk));
    }
}
