/*
 * Simulates device discovery and serial traffic in memory. Nodes link child to parent by shared
 * pointers, and an Entry is a thin view of one node, so walking up creates new entries over the
 * same data. Notifier keeps its state in a shared Script, through which arrive() and depart()
 * reach the registered callbacks. A SerialPort shares ownership of its SerialLine, while the line
 * points back with a raw pointer that the port sets and clears.
 */
#include "FakeDevices.h"

#include "DeviceKinds.h"

namespace fake {

std::shared_ptr<Node> Node::make(std::shared_ptr<Node> parent, PropertySnapshot properties)
{
    auto n = std::make_shared<Node>();
    n->parent = std::move(parent);
    n->properties = std::move(properties);
    return n;
}

PropertySnapshot Node::ids(std::int64_t vendor, std::int64_t product)
{
    return PropertySnapshot::of({ { QStringLiteral("idVendor"), QVariant::fromValue<qint64>(vendor) },
        { QStringLiteral("idProduct"), QVariant::fromValue<qint64>(product) } });
}

UsbId usbIdOf(DeviceTypes type)
{
    // DFU cannot go through byType(): that returns kBootloader, whose usb field is empty, so the
    // result would be 0:0.
    if (type == DeviceTypes::DFU)
        return devicekinds::products().front().bootloader;
    const DeviceKind *kind = devicekinds::byType(type);
    return kind ? kind->usb : UsbId {};
}

std::unique_ptr<RegistryEntry> Entry::parent() const
{
    if (!m_node->parent)
        return nullptr;
    return std::make_unique<Entry>(m_node->parent);
}

std::optional<QString> Entry::portLocation() const
{
    for (auto n = m_node->parent; n; n = n->parent)
        if (n->port)
            return n->port;
    return std::nullopt;
}

PropertySnapshot Entry::properties() const
{
    ++m_node->propertyReads;
    return m_node->properties;
}

std::shared_ptr<Node> DeviceTree::usbSerial(
    const QString &devnode, std::int64_t vendor, std::int64_t product, std::optional<QString> port)
{
    if (!m_hub)
        m_hub = Node::make(nullptr, Node::ids(0x1d6b, 0x0002)); // a root hub, as on Linux
    auto usb = Node::make(m_hub, Node::ids(vendor, product));
    // The counter moves only when no port is given: default, "5-1", default yields 1-1, 5-1, 1-2.
    usb->port = port ? *port : QStringLiteral("1-%1").arg(m_nextPort++);
    auto interface = Node::make(usb);
    auto tty = Node::make(interface);
    tty->devnode = devnode;
    tty->handle = m_nextHandle++;
    return tty;
}

std::shared_ptr<Node> DeviceTree::usbSerial(
    const QString &devnode, DeviceTypes type, std::optional<QString> port)
{
    const UsbId id = usbIdOf(type);
    return usbSerial(devnode, id.vendor, id.product, std::move(port));
}

std::shared_ptr<Node> DeviceTree::plainSerial(const QString &devnode)
{
    auto platform = Node::make(nullptr);
    auto tty = Node::make(platform);
    tty->devnode = devnode;
    tty->handle = m_nextHandle++;
    return tty;
}

ServiceIterator Notifier::registerForArrivals(Callback callback)
{
    m_script->callback = std::move(callback);
    ++m_script->registrations;
    std::deque<std::unique_ptr<RegistryEntry>> present;
    for (const auto &n : m_script->present)
        present.push_back(std::make_unique<Entry>(n));
    return ServiceIterator(std::move(present));
}

void Notifier::arrive(Script &script, const std::vector<std::shared_ptr<Node>> &batch)
{
    if (!script.callback)
        return;
    std::deque<std::unique_ptr<RegistryEntry>> services;
    for (const auto &n : batch)
        services.push_back(std::make_unique<Entry>(n));
    ServiceIterator it(std::move(services));
    script.callback(it);
}

void Notifier::depart(Script &script, const QString &node)
{
    if (script.departure)
        script.departure(node);
}

void SerialLine::reply(const QByteArray &chunk)
{
    if (port && port->m_open)
        port->deliverReceived(chunk);
}

void SerialLine::unplug()
{
    if (!port || !port->m_open)
        return;
    // With the flag cleared first, a later close() does nothing, so an unplug is not counted in
    // closes.
    port->m_open = false;
    port->postVanished(SerialError { 5, QStringLiteral("Input/output error"), path });
}

SerialPort::SerialPort(std::shared_ptr<SerialLine> line)
    : m_line(std::move(line))
{
    m_line->port = this;
}

SerialPort::~SerialPort()
{
    // If a newer port has attached to the same line, destroying the older one must not detach it.
    if (m_line->port == this)
        m_line->port = nullptr;
}

void SerialPort::open()
{
    if (m_open)
        return;
    if (auto error = m_line->openError) {
        // With openErrorRepeats at 2, three opens fail: the first two count down to 0 and the
        // third clears the error. `error` is a copy, so it outlives the reset.
        if (m_line->openErrorRepeats > 0)
            --m_line->openErrorRepeats;
        else
            m_line->openError.reset();
        postError(*error);
        return;
    }
    m_open = true;
    ++m_line->opens;
    // The line sees baud rate and DTR as they stood at opening; later setter calls show up only
    // after a reopen.
    m_line->baudRate = m_baud;
    m_line->dtr = m_dtr;
    postOpened();
}

void SerialPort::close()
{
    if (!m_open)
        return;
    m_open = false;
    ++m_line->closes;
    postClosed();
}

void SerialPort::send(const QByteArray &bytes)
{
    if (!m_open)
        return;
    // The error is taken out as it is read, so it fails one send; those bytes are not recorded in
    // written.
    if (auto error = std::exchange(m_line->writeError, std::nullopt)) {
        postError(*error);
        return;
    }
    m_line->written.push_back(bytes);
    if (m_line->onWrite)
        m_line->onWrite(*m_line, bytes);
}

std::shared_ptr<SerialLine> SerialPortFactory::add(const QString &path)
{
    auto line = std::make_shared<SerialLine>();
    line->path = path;
    // Adding a path again replaces its line; ports already created keep the old one alive.
    m_lines[path] = line;
    return line;
}

std::unique_ptr<::SerialPort> SerialPortFactory::create(const QString &path)
{
    const auto it = m_lines.find(path);
    if (it == m_lines.end())
        return nullptr;
    return std::make_unique<SerialPort>(it->second);
}

std::shared_ptr<SerialLine> SerialPortFactory::line(const QString &path) const
{
    const auto it = m_lines.find(path);
    return it == m_lines.end() ? nullptr : it->second;
}

} // namespace fake
