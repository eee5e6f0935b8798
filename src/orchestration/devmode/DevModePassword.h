#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>

// Checks typed developer-mode passwords against the configured setting, which holds only a
// salted PBKDF2-HMAC-SHA256 digest: "pbkdf2-sha256$<iterations>$<salt base64>$<digest base64>".
// Typed text is compared after NFC normalisation, whole and case-sensitive. Without a valid
// setting nothing matches: there is no built-in password.
class DevModePassword {
public:
    static constexpr const char *settingKey = "devModePasswordHash";
    static constexpr int defaultIterations = 600000;

    enum class State { NotConfigured, Malformed, Configured };

    DevModePassword() = default;

    // Parses a setting value; an empty one means not configured.
    static DevModePassword fromSetting(const QString &setting);
    // Reads the setting from an INI file (no group, key devModePasswordHash).
    static DevModePassword fromSettingsFile(const QString &path);
    // Reads the setting from the application's settings file.
    static DevModePassword fromSettings() { return fromSettingsFile(settingsFile()); }

    // The application's one settings file (see Settings::defaultConfigFile).
    static QString settingsFile();

    // The setting value for `password`; an empty salt means 16 random bytes.
    static QString makeSetting(
        const QString &password, int iterations = defaultIterations, const QByteArray &salt = {});

    State state() const { return m_state; }
    bool isConfigured() const { return m_state == State::Configured; }

    // Writes one diagnostic line per process the first time it refuses for want of a setting.
    bool matches(const QString &typed) const;

private:
    State m_state = State::NotConfigured;
    int m_iterations = 0;
    QByteArray m_salt;
    QByteArray m_digest;
    QString m_source; // where the setting was read, for diagnostics
};

namespace devmode::detail {
// Whether the "not configured" line was written; tests clear it.
std::atomic<bool> &unconfiguredReported();
} // namespace devmode::detail
