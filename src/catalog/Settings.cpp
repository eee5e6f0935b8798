#include "Settings.h"

#include "Diag.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <sys/stat.h>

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
    const QString value = env.value(QLatin1String(name));
    if (!value.isEmpty())
        field = value;
}

void readInt(const QSettings &file, const char *key, int &field)
{
    bool ok = false;
    const int value = file.value(QLatin1String(key)).toInt(&ok);
    if (ok && value > 0)
        field = value;
}

} // namespace

Settings Settings::read(const QString &configFile, const QProcessEnvironment &env)
{
    Settings s;
    if (!configFile.isEmpty() && QFileInfo::exists(configFile)) {
        QSettings file(configFile, QSettings::IniFormat);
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
        readInt(file, "store/connectTimeoutMs", s.connectTimeoutMs);
        readInt(file, "store/stallTimeoutMs", s.stallTimeoutMs);

        const bool holdsSecrets = !s.accessKeyId.isEmpty() || !s.secretAccessKey.isEmpty();
        struct stat st {};
        if (holdsSecrets && ::stat(QFile::encodeName(configFile).constData(), &st) == 0
            && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
            diag::line(QStringLiteral("Settings file %1 holds secrets and is readable by other "
                                      "users; run chmod 600 on it")
                           .arg(QDir::toNativeSeparators(configFile)));
        }
    }
    overrideFrom(env, "CORVELLIAN_BUCKET", s.bucket);
    overrideFrom(env, "CORVELLIAN_REGION", s.region);
    overrideFrom(env, "AWS_ACCESS_KEY_ID", s.accessKeyId);
    overrideFrom(env, "AWS_SECRET_ACCESS_KEY", s.secretAccessKey);
    overrideFrom(env, "CORVELLIAN_S3_ENDPOINT", s.endpoint);
    overrideFrom(env, "CORVELLIAN_CA_FILE", s.caFile);
    return s;
}
