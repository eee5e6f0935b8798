/*
 * Parses a stored password setting and checks typed text by deriving a digest again from the
 * stored iterations and salt. The object's state gates every check: it becomes Configured only
 * after all fields have passed, so an early return from parsing leaves an object that refuses.
 * Making a setting and checking against one share the same derivation and field order, so a change
 * to either makes existing settings stop matching.
 */
#include "DevModePassword.h"

#include "Diag.h"
#include "Settings.h"

#include <QSettings>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {

constexpr auto scheme = QLatin1String("pbkdf2-sha256");
// Bounds the work a mistyped setting can demand, since each check runs this many rounds.
constexpr int maxIterations = 100'000'000;
constexpr qsizetype minDigestBytes = 16;
constexpr qsizetype maxDigestBytes = 64;
constexpr qsizetype minSecretSettingChars = 16;

// Returns `length` bytes, or an empty array on failure, which callers must test before using the
// result.
QByteArray derive(const QString &password, int iterations, const QByteArray &salt, qsizetype length)
{
    QByteArray utf8 = password.normalized(QString::NormalizationForm_C).toUtf8();
    QByteArray out(length, Qt::Uninitialized);
    const int ok = PKCS5_PBKDF2_HMAC(utf8.constData(), int(utf8.size()),
        reinterpret_cast<const unsigned char *>(salt.constData()), int(salt.size()), iterations, EVP_sha256(),
        int(out.size()), reinterpret_cast<unsigned char *>(out.data()));
    // Wiped before the result is looked at, so the failure path clears the password bytes too.
    OPENSSL_cleanse(utf8.data(), size_t(utf8.size()));
    if (ok != 1)
        return {};
    return out;
}

std::optional<QByteArray> strictBase64(const QString &text)
{
    // Without the abort option Qt skips invalid characters, and a damaged field would decode to
    // different bytes instead of being rejected.
    auto result = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result || result.decoded.isEmpty())
        return std::nullopt;
    return std::move(result.decoded);
}

} // namespace

std::atomic<bool> &devmode::detail::unconfiguredReported()
{
    static std::atomic<bool> reported { false };
    return reported;
}

DevModePassword DevModePassword::fromSetting(const QString &setting)
{
    DevModePassword password;
    if (setting.isEmpty())
        return password;
    // The hash, or a piece of it, must not end up in a diagnostics file someone sends around. A
    // malformed value that short is no hash; redacting it would only blank out common words.
    if (setting.size() >= minSecretSettingChars)
        diag::registerSecret(setting);
    // Set before the first check, so each early return below reports Malformed rather than
    // NotConfigured.
    password.m_state = State::Malformed;
    const QStringList parts = setting.split(QLatin1Char('$'));
    // Base64 never contains '$', so a well-formed value splits into exactly four parts.
    if (parts.size() != 4 || parts[0] != scheme)
        return password;
    bool ok = false;
    const int iterations = parts[1].toInt(&ok);
    if (!ok || iterations < 1 || iterations > maxIterations)
        return password;
    const auto salt = strictBase64(parts[2]);
    const auto digest = strictBase64(parts[3]);
    if (!salt || !digest || digest->size() < minDigestBytes || digest->size() > maxDigestBytes)
        return password;
    // The whole value is registered above; the salt and digest are added so that either is also
    // covered when it appears alone.
    diag::registerSecret(parts[2]);
    diag::registerSecret(parts[3]);
    password.m_state = State::Configured;
    password.m_iterations = iterations;
    password.m_salt = *salt;
    password.m_digest = *digest;
    return password;
}

QString DevModePassword::settingsFile()
{
    // One settings file for the whole application.
    return Settings::defaultConfigFile();
}

DevModePassword DevModePassword::fromSettingsFile(const QString &path)
{
    const QSettings settings(path, QSettings::IniFormat);
    DevModePassword password = fromSetting(settings.value(QLatin1String(settingKey)).toString());
    password.m_source = path;
    if (password.state() == State::Malformed)
        diag::line(QStringLiteral("Developer mode: the %1 setting in %2 is not a valid password hash; "
                                  "every password is refused")
                       .arg(QLatin1String(settingKey), path));
    return password;
}

QString DevModePassword::makeSetting(const QString &password, int iterations, const QByteArray &salt)
{
    QByteArray usedSalt = salt;
    if (usedSalt.isEmpty()) {
        usedSalt.resize(16);
        if (RAND_bytes(reinterpret_cast<unsigned char *>(usedSalt.data()), int(usedSalt.size())) != 1)
            return {};
    }
    // 32 bytes is one SHA-256 output. With a 16-byte salt and 600000 iterations the setting has 13
    // + 1 + 6 + 1 + 24 + 1 + 44 = 90 characters.
    const QByteArray digest = derive(password, iterations, usedSalt, 32);
    if (digest.isEmpty())
        return {};
    return scheme + QLatin1Char('$') + QString::number(iterations) + QLatin1Char('$')
        + QString::fromLatin1(usedSalt.toBase64()) + QLatin1Char('$')
        + QString::fromLatin1(digest.toBase64());
}

bool DevModePassword::matches(const QString &typed) const
{
    if (m_state != State::Configured) {
        // exchange returns the old value, so only one of several concurrent callers writes the
        // line.
        if (m_state == State::NotConfigured && !devmode::detail::unconfiguredReported().exchange(true))
            diag::line(QStringLiteral("Developer mode is not configured (no %1 setting in %2); every "
                                      "password is refused")
                           .arg(QLatin1String(settingKey),
                               m_source.isEmpty() ? QStringLiteral("the settings") : m_source));
        return false;
    }
    // Derived at the stored digest's length, so both buffers compared below have the same size.
    const QByteArray digest = derive(typed, m_iterations, m_salt, m_digest.size());
    // An empty digest means derivation failed and must refuse. CRYPTO_memcmp takes the same time
    // wherever the bytes differ.
    return !digest.isEmpty()
        && CRYPTO_memcmp(digest.constData(), m_digest.constData(), size_t(m_digest.size())) == 0;
}
