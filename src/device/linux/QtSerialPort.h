#pragma once

// The serial layer on QSerialPort.

#include "SerialPort.h"

#include <memory>

class QSerialPort;

// Exclusive open (Qt's lock file and TIOCEXCL), raw 8N1, no flow control, DTR as set, RTS off.
// A device that vanishes makes the open port fail its reads over and over (ReadError or
// ResourceError); the first such error closes the port at once and becomes exactly one error
// event, "removed" and "closed".
class QtSerialPort : public SerialPortBase {
public:
    explicit QtSerialPort(const QString &path);
    ~QtSerialPort() override;

    void setBaudRate(int baud) override;
    void setDTR(bool asserted) override;
    void open() override;
    void close() override;
    bool isOpen() const override;
    void send(const QByteArray &bytes) override;
    QString path() const override { return m_path; }
    QString name() const override;

private:
    SerialError currentError() const;
    void onError();

    QString m_path;
    std::unique_ptr<QSerialPort> m_port;
    bool m_dtr = false;
    bool m_vanished = false;
};

class QtSerialPortFactory : public SerialPortFactory {
public:
    // None unless `path` is a character device.
    std::unique_ptr<SerialPort> create(const QString &path) override;
};
