// The bench as the app's serial adapter will meet it: QSerialPort on the main
// thread with a running event loop, while the emulator answers from its own
// thread.
#include "devicebench.h"

#include <QSerialPort>
#include <QSignalSpy>
#include <QTest>
#include <cstdlib>
#include <cstring>

using namespace devicebench;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(devicebench::Answer)

class QSerialPortOnBench : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<Bench> bench;

    static QByteArray bytes(const std::vector<std::uint8_t> &v)
    {
        return QByteArray(reinterpret_cast<const char *>(v.data()), static_cast<qsizetype>(v.size()));
    }

private slots:
    void init()
    {
        if (const std::string why = Bench::unavailableReason(); !why.empty())
            QSKIP(why.c_str());
        bench = std::make_unique<Bench>(BenchOptions { 60, 5s });
    }
    void cleanup() { bench.reset(); }

    void infoPacketArrives_data()
    {
        QTest::addColumn<Answer>("answer");
        QTest::newRow("at once") << Answer::Normal;
        QTest::newRow("late") << Answer::Late;
        QTest::newRow("in pieces") << Answer::InPieces;
    }

    void infoPacketArrives()
    {
        QFETCH(Answer, answer);
        DeviceSpec spec = deviceOf(Kind::Corvellian, { 1, 7, 298 });
        spec.answer = answer;
        const int id = bench->plug(spec);
        const std::string node = bench->device(id)->devNode;

        QSerialPort port(QString::fromStdString(node));
        port.setBaudRate(115200);
        QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));
        QVERIFY(port.setDataTerminalReady(true));
        QVERIFY(port.setRequestToSend(false));
        QVERIFY(bench->modemLines(node).dtr);
        QVERIFY(!bench->modemLines(node).rts);

        QByteArray got;
        connect(&port, &QSerialPort::readyRead, this, [&] { got += port.readAll(); });
        port.write(QByteArray(1, '\x10'));
        QTRY_COMPARE_WITH_TIMEOUT(got, bytes(infoPacket({ 1, 7, 298 })), 3000);
    }

    void dfuCommandLooksLikeUnplug()
    {
        DeviceSpec spec = deviceOf(Kind::Tessaline);
        spec.bootloaderDelay = 100ms;
        const int id = bench->plug(spec);
        QSerialPort port(QString::fromStdString(bench->device(id)->devNode));
        QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));
        QSignalSpy errors(&port, &QSerialPort::errorOccurred);
        port.write(QByteArray(1, '\x08'));
        // A hung-up tty reads as end of file, as a vanished ttyACM does. Qt 6.4
        // reports that as ReadError (again on every notification until the
        // port is closed); later Qt versions say ResourceError.
        QTRY_VERIFY_WITH_TIMEOUT(errors.count() > 0, 3000);
        QVERIFY2(port.error() == QSerialPort::ReadError || port.error() == QSerialPort::ResourceError,
            qPrintable(port.errorString()));
        port.close();
        QTRY_VERIFY_WITH_TIMEOUT(bench->plugged(Kind::Bootloader).has_value(), 3000);

        // The bootloader's node has the same name and opens again.
        QSerialPort boot(QString::fromStdString(bench->plugged(Kind::Bootloader)->devNode));
        QVERIFY2(boot.open(QIODevice::ReadWrite), qPrintable(boot.errorString()));
    }

    // Tests may tear the bench down while the code under test still holds
    // the port; closing it afterwards must not block on the gone ioctl handler.
    void portMayOutliveTheBench()
    {
        const int id = bench->plug(deviceOf(Kind::Corvellian));
        QSerialPort port(QString::fromStdString(bench->device(id)->devNode));
        QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));
        bench.reset();
        port.setDataTerminalReady(false);
        port.close();
        QVERIFY(!port.isOpen());
    }
};

QTEST_GUILESS_MAIN(QSerialPortOnBench)
#include "qserialport_bench_test.moc"
