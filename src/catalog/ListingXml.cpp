#include "ListingXml.h"

#include <QXmlStreamReader>

namespace {

// Listing elements are shallow; a deeper document is not a listing and not worth walking.
constexpr int maxDepth = 16;

} // namespace

std::optional<ListPage> parseListObjectsV2(const QByteArray &xml, QString *error)
{
    QXmlStreamReader reader(xml);
    ListPage page;
    int depth = 0;
    bool sawRoot = false;
    bool inContents = false;
    ListedObject current;
    auto fail = [&](const QString &why) -> std::optional<ListPage> {
        if (error)
            *error = why;
        return std::nullopt;
    };

    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            if (depth > maxDepth)
                return fail(QStringLiteral("listing nested too deeply"));
            const QStringView name = reader.name();
            if (depth == 1) {
                if (name != QLatin1String("ListBucketResult"))
                    return fail(QStringLiteral("not a ListBucketResult"));
                sawRoot = true;
            } else if (depth == 2 && name == QLatin1String("Contents")) {
                inContents = true;
                current = {};
            } else if (depth == 3 && inContents && name == QLatin1String("Key")) {
                current.key = reader.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
                --depth;
            } else if (depth == 2 && name == QLatin1String("IsTruncated")) {
                page.isTruncated = reader.readElementText().trimmed() == QLatin1String("true");
                --depth;
            } else if (depth == 2 && name == QLatin1String("NextContinuationToken")) {
                page.nextContinuationToken = reader.readElementText();
                --depth;
            }
        } else if (token == QXmlStreamReader::EndElement) {
            if (depth == 2 && inContents) {
                page.objects.append(current);
                inContents = false;
            }
            --depth;
        }
    }
    if (reader.hasError())
        return fail(QStringLiteral("malformed listing: ") + reader.errorString());
    if (!sawRoot)
        return fail(QStringLiteral("empty listing response"));
    return page;
}

QString parseS3ErrorDescription(const QByteArray &xml)
{
    QXmlStreamReader reader(xml);
    QString code;
    QString message;
    int depth = 0;
    while (!reader.atEnd() && depth <= maxDepth) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            if (depth == 1 && reader.name() != QLatin1String("Error"))
                return {};
            if (depth == 2 && reader.name() == QLatin1String("Code")) {
                code = reader.readElementText().simplified();
                --depth;
            } else if (depth == 2 && reader.name() == QLatin1String("Message")) {
                message = reader.readElementText().simplified();
                --depth;
            }
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
    if (code.isEmpty())
        return message;
    return message.isEmpty() ? code : code + QStringLiteral(": ") + message;
}
