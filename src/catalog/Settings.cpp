/*
 * Builds a Settings value in layers: the struct's defaults, then the INI file, then four
 * environment variables, each layer replacing only what it actually sets. read() bounds the file's
 * numbers as it goes but does not judge the text fields; problem() does that, and a caller has to
 * ask for it. clamped() bounds the numbers of settings made in code. Credentials are handed to
 * diag before read() returns, so that later output can leave them out.
 */
#include "Settings.h"

#include "Diag.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>
#include <algorithm>
#include <sys/stat.h>

// The path comes back whether or not a file is there; read() does that check.
QString Settings::defaultConfigFile(const QProcessEnvironment &env)
{
    const QString explicitFile = env.value(QStringLiteral("CORVELLIAN_CONFIG"));
    if (!explicitFile.isEmpty())
        return explicitFile;
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/corvellian-updater/corvellian-updater.conf");
}

namespace {

void overrideFrom(const QProcessEnvironment &env, const char *name, QString &field)
{
    // An unset variable and an empty one look the same here, so the environment can replace a
    // file's value but not blank it.
    const QString value = env.value(QLatin1String(name));
    if (!value.isEmpty())
        field = value;
}

qint64 clampTo(qint64 value, Settings::Range range)
{
    return std::clamp(value, range.min, range.max);
}

// Read as 64 bits, so that 2147483647 or more is clamped rather than wrapped or refused.
template <typename Field>
void readNumber(const QSettings &file, const char *key, Field &field, Settings::Range range)
{
    const QVariant raw = file.value(QLatin1String(key));
    if (!raw.isValid())
        return;
    bool ok = false;
    // QSettings reads an unquoted 60,000 as a list, whose string form is empty, so it fails here
    // like any other text and the default stays.
    const qint64 value = raw.toString().trimmed().toLongLong(&ok);
    // Zero and negatives are refused, not clamped: connectTimeoutMs=-5 keeps 10000, while 50 is
    // raised to 100 below.
    if (!ok || value <= 0) {
        diag::line(QStringLiteral("Setting %1 is not a positive whole number; using %2")
                       .arg(QLatin1String(key))
                       .arg(field));
        return;
    }
    const qint64 bounded = clampTo(value, range);
    if (bounded != value) {
        diag::line(QStringLiteral("Setting %1=%2 is outside %3..%4; using %5")
                       .arg(QLatin1String(key))
                       .arg(value)
                       .arg(range.min)
                       .arg(range.max)
                       .arg(bounded));
    }
    // Narrowing loses nothing: the largest maximum among the int fields is 21600000.
    field = static_cast<Field>(bounded);
}

// Accepts a scheme, a host and an optional port, with at most a bare slash after them, so a bucket
// name in the path is refused. A host and port without a scheme fails too, because the host name
// is then parsed as the scheme.
bool isValidEndpoint(const QString &endpoint)
{
    const QUrl url(endpoint, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // Port -1 means none given; anything else must fit a TCP port (QUrl takes 99999).
    return url.isValid() && !url.host().isEmpty()
        && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        && (url.path().isEmpty() || url.path() == QLatin1String("/")) && !url.hasQuery() && !url.hasFragment()
        && url.userInfo().isEmpty() && url.port() != 0 && url.port() <= 65535;
}

// A settings file is the user's: many or long entries are cut, not trusted to be small.
QStringList trustedKeysFrom(const QSettings &file)
{
    QStringList keys;
    for (const QString &key : file.value(QStringLiteral("store/trustedKeys")).toStringList()) {
        if (!key.trimmed().isEmpty())
            keys.append(key.trimmed().left(256));
    }
    // Counted after blank entries are dropped; of 20 keys the first 16 in file order stay.
    if (keys.size() > Settings::maxTrustedKeys) {
        diag::line(QStringLiteral("Setting store/trustedKeys names %1 keys; using the first %2")
                       .arg(keys.size())
                       .arg(Settings::maxTrustedKeys));
        keys = keys.mid(0, Settings::maxTrustedKeys);
    }
    return keys;
}

} // namespace

Settings Settings::clamped() const
{
    Settings s = *this;
    // Unlike readNumber(), this raises zero and negatives to the minimum and writes no line: a
    // connectTimeoutMs of 0 becomes 100.
    s.connectTimeoutMs = static_cast<int>(clampTo(connectTimeoutMs, connectTimeoutRange));
    s.stallTimeoutMs = static_cast<int>(clampTo(stallTimeoutMs, stallTimeoutRange));
    s.requestTimeoutMs = static_cast<int>(clampTo(requestTimeoutMs, requestTimeoutRange));
    s.downloadTimeoutMs = static_cast<int>(clampTo(downloadTimeoutMs, downloadTimeoutRange));
    s.maxListingBytes = clampTo(maxListingBytes, maxListingBytesRange);
    s.maxImageBytes = clampTo(maxImageBytes, maxImageBytesRange);
    s.maxRequestsInFlight = static_cast<int>(clampTo(maxRequestsInFlight, maxRequestsInFlightRange));
    return s;
}

// Reports the first failure only, so mending one setting can bring up the next.
QString Settings::problem() const
{
    // Both end up in a host name and the signing scope: nothing that could split a header.
    static const QRegularExpression bucketForm(QStringLiteral("^[A-Za-z0-9._-]{1,255}$"));
    static const QRegularExpression regionForm(QStringLiteral("^[A-Za-z0-9-]{1,64}$"));
    if (!bucketForm.match(bucket).hasMatch())
        return QStringLiteral("the store bucket in the settings is missing or not a bucket name");
    if (!regionForm.match(region).hasMatch())
        return QStringLiteral("the store region in the settings is missing or not a region name");
    if (accessKeyId.isEmpty() != secretAccessKey.isEmpty())
        return QStringLiteral("only one of the two store credentials is set; set both or neither");
    if (!endpoint.isEmpty() && !isValidEndpoint(endpoint))
        return QStringLiteral("the store endpoint in the settings is not a valid http(s) URL");
    if (!caFile.isEmpty() && !QFileInfo(caFile).isReadable())
        return QStringLiteral("the CA file named in the settings cannot be read");
    return {};
}

Settings Settings::read(const QString &configFile, const QProcessEnvironment &env)
{
    Settings s;
    // Set before the file is looked at, so it also holds when there is no file.
    s.standardCredentials = true;
    s.cacheDirectory = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    // Without a cache location, appending would give a path at the filesystem root; left empty, it
    // means no cache.
    if (!s.cacheDirectory.isEmpty())
        s.cacheDirectory += QStringLiteral("/corvellian-updater");
    if (!configFile.isEmpty() && QFileInfo::exists(configFile)) {
        QSettings file(configFile, QSettings::IniFormat);
        // An empty entry keeps the default, so a bare "bucket=" still yields "corvellian".
        auto text = [&](const char *key, QString &field) {
            const QString value = file.value(QLatin1String(key)).toString();
            if (!value.isEmpty())
                field = value;
        };
        text("store/bucket", s.bucket);
        text("store/region", s.region);
        text("store/accessKeyId", s.accessKeyId);
        text("store/secretAccessKey", s.secretAccessKey);
        text("store/endpoint", s.endpoint);
        text("store/caFile", s.caFile);
        readNumber(file, "store/connectTimeoutMs", s.connectTimeoutMs, connectTimeoutRange);
        readNumber(file, "store/stallTimeoutMs", s.stallTimeoutMs, stallTimeoutRange);
        readNumber(file, "store/requestTimeoutMs", s.requestTimeoutMs, requestTimeoutRange);
        readNumber(file, "store/downloadTimeoutMs", s.downloadTimeoutMs, downloadTimeoutRange);
        readNumber(file, "store/maxListingBytes", s.maxListingBytes, maxListingBytesRange);
        readNumber(file, "store/maxImageBytes", s.maxImageBytes, maxImageBytesRange);
        readNumber(file, "store/maxRequestsInFlight", s.maxRequestsInFlight, maxRequestsInFlightRange);
        // toBool() takes an empty text, "0" and "false" as false; "no" or "off" leaves this on.
        s.standardCredentials = file.value(QStringLiteral("store/standardCredentials"), true).toBool();
        if (!file.value(QStringLiteral("store/metadataCache"), true).toBool())
            s.cacheDirectory.clear();
        s.trustedKeys = trustedKeysFrom(file);

        const bool holdsSecrets = !s.accessKeyId.isEmpty() || !s.secretAccessKey.isEmpty();
        struct stat st { };
        // Mode 0640 or 0644 draws the line, 0600 does not. It only warns: the values are used
        // either way, and a failed stat() is passed over.
        if (holdsSecrets && ::stat(QFile::encodeName(configFile).constData(), &st) == 0
            && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
            diag::line(QStringLiteral("Settings file %1 holds secrets and is readable by other "
                                      "users; run chmod 600 on it")
                           .arg(QDir::toNativeSeparators(configFile)));
        }
    }
    // Outside the file branch, so these apply without a file too.
    overrideFrom(env, "CORVELLIAN_BUCKET", s.bucket);
    overrideFrom(env, "CORVELLIAN_REGION", s.region);
    overrideFrom(env, "CORVELLIAN_S3_ENDPOINT", s.endpoint);
    overrideFrom(env, "CORVELLIAN_CA_FILE", s.caFile);
    // Whatever prints later (ours or a library's) must not show them.
    if (!s.accessKeyId.isEmpty())
        diag::registerSecret(s.accessKeyId);
    // Tested apart from the id, so half of a pair is registered as well.
    if (!s.secretAccessKey.isEmpty())
        diag::registerSecret(s.secretAccessKey);
    return s;
}
