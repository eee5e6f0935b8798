#pragma once

#include "DeviceInfo.h"
#include "InfoPacket.h"
#include "Published.h"
#include "SerialPort.h"

#include <QByteArray>
#include <QString>
#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>

// The serial connection to the connected device: opens its port (115200 8N1, raw, DTR on,
// RTS off), writes one-byte commands and turns the device's info packet into `device_info`.
//
// Lives on the main thread: every member is read and written there, and the port's events
// arrive there. Other threads hand their calls over (see USBManager::enterDFUMode).
class SerialPortManager : public observable::ObservableObject, private SerialPortEvents {
public:
    static constexpr int kBaudRate = 115200;
    // A pause this long after an ambiguous burst lets its noise pass before the device is asked
    // again (see InfoPacketAssembler); it never makes a reading certain. The device writes its
    // answer at once, so its pieces come within a few 1 ms USB frames.
    static constexpr std::chrono::milliseconds kQuietTime { 30 };
    // A port someone else holds for a moment (its lock, a program probing it) is opened again this
    // often, this far apart, before it is given up: 5 s in all.
    static constexpr int kOpenRetries = 20;
    static constexpr std::chrono::milliseconds kOpenRetryInterval { 250 };

    // Uses the platform's serial layer.
    SerialPortManager();
    explicit SerialPortManager(std::shared_ptr<SerialPortFactory> ports);
    ~SerialPortManager();
    SerialPortManager(const SerialPortManager &) = delete;
    SerialPortManager &operator=(const SerialPortManager &) = delete;

    // True from the port's "opened" event until its "closed" event or a close by enterDFUMode.
    observable::Published<bool> isOpen { this, false };
    // Never null. Observers of the identity subscribe to this and then to the new object's
    // strSerial/strFw_ver.
    observable::Published<std::shared_ptr<DeviceInfo>> device_info { this, std::make_shared<DeviceInfo>() };
    // The port for the current device path; none before preparePort, after a failed
    // preparePort and after the device was removed.
    std::unique_ptr<SerialPort> serialPort;
    // The port's name when this user may not open it; at most once per preparePort, so a
    // device that stays plugged is reported once however often opening is tried.
    observable::Signal<QString> accessDenied;

    // Creates and sets up the port object for `path` (nothing logged when it is no serial device).
    void preparePort(const QString &path);
    // Opens the prepared port; success arrives later as the "opened" event. A port that is busy
    // (SerialError::busy) is opened again, kOpenRetries times at most; an info request sent
    // meanwhile is sent again once it opens.
    void openPort();
    // Writes a command (non-empty) when the port is open.
    void send(const QByteArray &bytes);

    // One received chunk, looked for the info packet together with the chunks around it
    // (InfoPacketAssembler). A certain packet sets the identity at once. A doubtful one (a window
    // still open after it, as after every packet ending in a zero byte) is confirmed by asking
    // again at once: the identity is set when the next answer reads the same. A burst that reads
    // as two identities sets none and is asked again once the line is quiet. Only answers to the
    // info request are asked again, at most kMaxAsksAgain times per request. What was gathered is
    // dropped when the port opens or closes.
    void parseInfoPacket(const QByteArray &chunk);
    // Asks after a doubtful or ambiguous answer, per info request sent by the caller.
    static constexpr int kMaxAsksAgain = 3;
    // Waiting for the line to go quiet before deciding on the bytes received.
    bool settling() const { return m_quiet.isActive(); }
    // Waiting to open a busy port again.
    bool reopening() const { return m_reopen.isActive(); }

private:
    // The serial layer's events.
    void portWasOpened() override;
    void portWasClosed() override;
    void portDidReceive(const QByteArray &chunk) override;
    void portWasRemoved() override;
    void portDidFail(const SerialError &error) override;

    void settle();
    void take(const InfoPacketAssembler::Result &result);
    // True when the identity was set or asked about again.
    bool confirm(const InfoPacket &packet);
    void publish(const InfoPacket &packet);
    bool mayAskAgain() const;
    void askAgain();
    void write(const QByteArray &bytes);
    void dropGathered();
    void openAgain();

    std::shared_ptr<SerialPortFactory> m_ports;
    InfoPacketAssembler m_assembler;
    QTimer m_quiet;
    QTimer m_reopen;
    int m_reopensLeft = 0; // while the port is being opened
    bool m_reopened = false; // an open after a busy one is under way
    bool m_infoAsked = false; // the last command sent was the info request
    int m_asksLeft = 0;
    // A doubtful identity, asked again: the next answer must read the same.
    std::optional<InfoPacket> m_candidate;
    bool m_accessDeniedReported = false;
};
