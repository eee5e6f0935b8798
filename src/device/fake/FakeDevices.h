#pragma once

// In-memory stand-ins for the device registry and the serial layer, for tests of the device
// link and of what sits on it. Scripted from the test's (main) thread.

#include "DeviceKinds.h"
#include "DeviceRegistry.h"
#include "SerialPort.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace fake {

// The 14-byte answer to 0x10: version major/minor at 6 and 8, serial number at 10 (little endian).
inline QByteArray infoPacket(quint16 major, quint16 minor, quint32 serial)
{
    QByteArray p(14, '\0');
    p[6] = char(major & 0xff);
    p[7] = char(major >> 8);
    p[8] = char(minor & 0xff);
    p[9] = char(minor >> 8);
    for (int i = 0; i < 4; ++i)
        p[10 + i] = char((serial >> (8 * i)) & 0xff);
    return p;
}

// One entry of the fake device tree.
struct Node {
    std::uint64_t handle = 0;
    std::optional<QString> devnode;
    PropertySnapshot properties = PropertySnapshot::of({});
    std::shared_ptr<Node> parent;
    // Set on the node that stands for a USB device: its port path ("1-2.3"). An entry's
    // portLocation is that of its nearest ancestor that has one.
    std::optional<QString> port;
    mutable int propertyReads = 0;

    static std::shared_ptr<Node> make(
        std::shared_ptr<Node> parent, PropertySnapshot properties = PropertySnapshot::of({}));
    static PropertySnapshot ids(std::int64_t vendor, std::int64_t product);
    static PropertySnapshot ids(UsbId id) { return ids(id.vendor, id.product); }
};

// The USB ids a device of `type` shows, from the device kinds table: a product's own, or for DFU
// the first product's bootloader.
UsbId usbIdOf(DeviceTypes type);

class Entry : public RegistryEntry {
public:
    explicit Entry(std::shared_ptr<Node> node)
        : m_node(std::move(node))
    {
    }
    std::unique_ptr<RegistryEntry> parent() const override;
    PropertySnapshot properties() const override;
    std::optional<QString> calloutDevice() const override { return m_node->devnode; }
    std::uint64_t handle() const override { return m_node->handle; }
    std::optional<QString> portLocation() const override;

private:
    std::shared_ptr<Node> m_node;
};

// Builds trees shaped like Linux's: tty -> USB interface (no ids) -> USB device (ids) -> hub.
class DeviceTree {
public:
    // A CDC-ACM tty on a USB device with these ids, plugged in at `port` (default: a port of
    // its own, "1-1", "1-2", ...).
    std::shared_ptr<Node> usbSerial(const QString &devnode, std::int64_t vendor, std::int64_t product,
        std::optional<QString> port = std::nullopt);
    // The same for a device of `type` (usbIdOf).
    std::shared_ptr<Node> usbSerial(
        const QString &devnode, DeviceTypes type, std::optional<QString> port = std::nullopt);
    // A tty whose ancestors carry no USB ids.
    std::shared_ptr<Node> plainSerial(const QString &devnode);

private:
    std::shared_ptr<Node> m_hub;
    std::uint64_t m_nextHandle = 1000;
    int m_nextPort = 1;
};

// Arrivals: `present` is handed over at registration; arrive() delivers a batch at once.
class Notifier : public DeviceNotifier {
public:
    struct Script {
        bool portFails = false;
        std::vector<std::shared_ptr<Node>> present;
        Callback callback;
        Departure departure;
        int registrations = 0;
    };
    explicit Notifier(std::shared_ptr<Script> script)
        : m_script(std::move(script))
    {
    }
    ~Notifier() override
    {
        m_script->callback = nullptr;
        m_script->departure = nullptr;
    }

    bool createPort() override { return !m_script->portFails; }
    ServiceIterator registerForArrivals(Callback callback) override;
    void setDepartures(Departure departure) override { m_script->departure = std::move(departure); }

    static void arrive(Script &script, const std::vector<std::shared_ptr<Node>> &batch);
    // The registry says the device at `node` went away.
    static void depart(Script &script, const QString &node);

private:
    std::shared_ptr<Script> m_script;
};

class SerialPort;

// The device side of one fake serial device: what the host wrote, how the device answers.
struct SerialLine {
    QString path;
    std::vector<QByteArray> written;
    // Called with each write while the port is open; may call reply().
    std::function<void(SerialLine &, const QByteArray &)> onWrite;
    std::optional<SerialError> openError; // the next open fails with this
    int openErrorRepeats = 0; // and so many opens after it
    std::optional<SerialError> writeError;
    int opens = 0;
    int closes = 0;
    int baudRate = 0;
    bool dtr = false;
    fake::SerialPort *port = nullptr; // the port object attached, if any

    // Device -> host: delivered now, as one read.
    void reply(const QByteArray &chunk);
    // The device vanishes while its port is open.
    void unplug();
};

class SerialPort : public SerialPortBase {
public:
    explicit SerialPort(std::shared_ptr<SerialLine> line);
    ~SerialPort() override;

    void setBaudRate(int baud) override { m_baud = baud; }
    void setDTR(bool asserted) override { m_dtr = asserted; }
    void open() override;
    void close() override;
    bool isOpen() const override { return m_open; }
    void send(const QByteArray &bytes) override;
    QString path() const override { return m_line->path; }
    QString name() const override { return m_line->path.section(u'/', -1); }

private:
    friend struct SerialLine;
    std::shared_ptr<SerialLine> m_line;
    int m_baud = 9600;
    bool m_dtr = false;
    bool m_open = false;
};

class SerialPortFactory : public ::SerialPortFactory {
public:
    std::shared_ptr<SerialLine> add(const QString &path);
    std::unique_ptr<::SerialPort> create(const QString &path) override;
    std::shared_ptr<SerialLine> line(const QString &path) const;

private:
    std::map<QString, std::shared_ptr<SerialLine>> m_lines;
};

} // namespace fake
