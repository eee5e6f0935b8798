#pragma once

// The serial-port layer under SerialPortManager: a port object per device path, its events
// delivered on the thread that created it. device/linux/ implements it with QSerialPort,
// device/fake/ in memory; both share SerialPortBase for the order and timing of events.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>

// An error of the serial layer, from the port that failed.
struct SerialError {
    int code = 0;
    QString description; // the layer's own rendering of the system error
    QString path;
    // The open failed because this user may not read and write the device node (as opposed
    // to, say, another program holding it).
    bool accessDenied = false;
    // The open failed because someone else holds the port for now (its lock, or the node busy):
    // opening again a little later may work.
    bool busy = false;
};

// Receiver of a port's events; the port does not keep it alive.
class SerialPortEvents {
public:
    virtual void portWasOpened() = 0;
    virtual void portWasClosed() = 0;
    virtual void portDidReceive(const QByteArray &chunk) = 0;
    virtual void portWasRemoved() = 0;
    virtual void portDidFail(const SerialError &error) = 0;

protected:
    ~SerialPortEvents() = default;
};

// A port object. New ports are closed with 8N1, no flow control, RTS and DTR off. Only ever
// used on the thread that created it (QSerialPort is not thread-safe).
class SerialPort {
public:
    virtual ~SerialPort() = default;

    virtual void setReceiver(SerialPortEvents *receiver) = 0;
    // Take effect when the port opens.
    virtual void setBaudRate(int baud) = 0;
    virtual void setDTR(bool asserted) = 0;

    // Opens exclusively; "opened" or an error event follows, queued, after this returns.
    virtual void open() = 0;
    // Closes; "closed" follows, queued. Does nothing when not open.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // Writes all bytes when open; drops them when not. A failed write is an error event.
    virtual void send(const QByteArray &bytes) = 0;

    virtual QString path() const = 0; // "/dev/ttyACM0"
    virtual QString name() const = 0; // "ttyACM0"
};

class SerialPortFactory {
public:
    virtual ~SerialPortFactory() = default;
    // None when the path does not name a serial device known to the system.
    virtual std::unique_ptr<SerialPort> create(const QString &path) = 0;
};

// Event delivery shared by the port implementations: events are queued to the port's thread,
// dropped once the port is destroyed, and a vanished device always yields error, "removed",
// "closed" in that order even though the receiver drops the port on "removed".
class SerialPortBase : public SerialPort {
public:
    ~SerialPortBase() override;
    void setReceiver(SerialPortEvents *receiver) override;

protected:
    SerialPortBase();

    void postOpened();
    void postClosed();
    void postError(const SerialError &error);
    void postVanished(const SerialError &error);
    // Received bytes go straight to the receiver (we are on the port's thread already), in
    // chunks of at most kMaxChunk bytes.
    void deliverReceived(const QByteArray &bytes);

    static constexpr qsizetype kMaxChunk = 1024;

private:
    struct Core;
    std::shared_ptr<Core> m_core;
};
