/*
 * Checks and uploads one image with its signature and reports the outcome as JSON or text. The
 * result comes from publishImage(), or from planPublish() alone when the store has no client. The
 * document and the process take their exit status from the same mapping. The five options that
 * form the request must be set before the command is called, as they are dereferenced at once.
 */
#include "Commands.h"
#include "Diag.h"
#include "Engine.h"
#include "Publish.h"
#include "Settings.h"
#include "awsManager.h"

#include <QDeadlineTimer>
#include <QJsonObject>

namespace cli {

namespace {

// The switch has no default label, so a compiler that warns about unhandled enumerators points at
// a new PublishEnd value; the last return serves values outside the enumeration.
int exitStatusOf(PublishEnd end)
{
    switch (end) {
    case PublishEnd::Published:
        return Ok;
    case PublishEnd::BadRequest:
    case PublishEnd::Unreadable:
        return Usage;
    case PublishEnd::NoTrustedKey:
    case PublishEnd::Refused:
        return SignatureRefused;
    case PublishEnd::StoreFailed:
        return StoreProblem;
    }
    return Usage;
}

void say(CommandContext &context, const PublishResult &result, const QString &storeProblem)
{
    const Options &options = context.options();
    Console &console = context.console();
    if (options.json) {
        QJsonObject o;
        o[QStringLiteral("command")] = QStringLiteral("publish");
        o[QStringLiteral("published")] = result.end == PublishEnd::Published;
        o[QStringLiteral("key")] = result.imageKey;
        o[QStringLiteral("signedBy")] = result.keyId.isEmpty() ? QJsonValue() : QJsonValue(result.keyId);
        // Null after a success. Otherwise the most specific reason wins: the signature problem's
        // name, then the store's problem, then the detail text.
        o[QStringLiteral("problem")] = result.end == PublishEnd::Published ? QJsonValue()
            : result.problem != SignatureProblem::None
            ? QJsonValue(QLatin1String(toString(result.problem)))
            : QJsonValue(storeProblem.isEmpty() ? result.detail : storeProblem);
        o[QStringLiteral("detail")] = result.detail;
        o[QStringLiteral("trustedComment")] = QString::fromUtf8(result.trustedComment);
        context.writeDocument(o, exitStatusOf(result.end));
        return;
    }
    if (result.end == PublishEnd::Published) {
        console.out(
            QStringLiteral("Published %1 and its signature (key %2).").arg(result.imageKey, result.keyId));
        return;
    }
    console.notice(
        QStringLiteral("Not published: %1.").arg(storeProblem.isEmpty() ? result.detail : storeProblem));
    // The signing hint is for the two signature outcomes; an unreadable file or a failed upload
    // would not be helped by signing again.
    if (result.end == PublishEnd::Refused || result.end == PublishEnd::NoTrustedKey)
        console.notice(
            QStringLiteral("Sign the image with a trusted key and this trusted comment: minisign -S -m %1 "
                           "-t '%2'")
                .arg(options.file.value_or(QString()), QString::fromUtf8(result.trustedComment)));
}

} // namespace

int publishCommand(CommandContext &context)
{
    const Options &options = context.options();
    // The store client trusts the keys the updaters ship (PlatformParts).
    const awsManager &store = context.engine().store();
    const Settings settings = Settings::read().clamped();
    const PublishRequest request { *options.bootloaderType, *options.version, *options.releaseType,
        *options.file, *options.signature };
    PublishResult result;
    QString storeProblem;
    // Without a client the plan is still worked out, so a problem with the request itself is
    // reported ahead of the store's configuration. Only a plan that would have been published
    // turns into StoreFailed.
    if (!store.client()) {
        result = planPublish(request);
        if (result.end == PublishEnd::Published) {
            result.end = PublishEnd::StoreFailed;
            storeProblem = store.configurationProblem();
        }
    } else {
        // As long as a download may take, and a little more for the signature.
        const QDeadlineTimer deadline(
            std::chrono::milliseconds(settings.downloadTimeoutMs) + std::chrono::minutes(1));
        result = publishImage(*store.client(), store.bucket_name(), store.trustedKeys(), request,
            settings.maxImageBytes, deadline);
    }
    diag::line(QStringLiteral("Publish %1: %2 %3")
                   .arg(result.imageKey, QLatin1String(toString(result.problem)), result.detail));
    say(context, result, storeProblem);
    return exitStatusOf(result.end);
}

} // namespace cli
