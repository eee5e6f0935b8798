#pragma once

// Debian's `minisign` run as a child process: keys in a directory of the test's, signatures
// with the trusted comment the test chooses, prehashed (minisign's default) or legacy (-l).
//
//   if (const QString why = MinisignTool::unavailableReason(); !why.isEmpty())
//       GTEST_SKIP() << why.toStdString();
//   MinisignTool tool(dir.path());
//   const auto key = tool.makeKey("release");
//   const QByteArray sig = tool.sign(*key, imageBytes, "file:corvellian_v1.8.zip device:corvellian ...");

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <optional>

namespace corvellian::test {

class MinisignTool {
public:
    // Empty when the tool can be run; else why not, naming the Debian package.
    static QString unavailableReason();

    explicit MinisignTool(QString directory);

    struct Key {
        QString name;
        QString publicFile; // NAME.pub, as minisign -G writes it
        QString secretFile; // NAME.key, without a password
        QByteArray publicBase64; // the key's line, as store/trustedKeys takes it
        QString id; // as minisign prints it
    };

    // A new key pair; nullopt (with errorString) when minisign failed.
    std::optional<Key> makeKey(const QString &name);
    // The .minisig text for `data`; empty (with errorString) when minisign failed.
    QByteArray sign(
        const Key &key, const QByteArray &data, const QByteArray &trustedComment, bool legacy = false);
    QString errorString() const { return m_error; }

private:
    bool run(const QStringList &arguments);

    QString m_directory;
    QString m_error;
    int m_signed = 0;
};

// One key the updater trusts and one it does not, made once for a whole test suite:
//
//   static void SetUpTestSuite() { SuiteKeys::make(); }
//   static void TearDownTestSuite() { SuiteKeys::drop(); }
//   void SetUp() override { if (const QString why = SuiteKeys::problem(); ...) ... }
struct SuiteKeys {
    QTemporaryDir dir;
    MinisignTool tool { dir.path() };
    std::optional<MinisignTool::Key> trusted;
    std::optional<MinisignTool::Key> stranger;

    // Nothing without the tool.
    static void make();
    static void drop();
    // Empty once both keys are there; else why not (the tool missing, or what it said).
    static QString problem();
    static SuiteKeys *current;
};

} // namespace corvellian::test
