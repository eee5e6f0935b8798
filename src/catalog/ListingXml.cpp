#include "ListingXml.h"

#include <QXmlStreamReader>

namespace {

// Listing elements are shallow; a deeper document is not a listing and not worth walking.
constexpr int maxDepth = 16;
// ETag and LastModified only serve as a cache key: anything longer is not what S3 sends.
constexpr qsizetype maxFieldLength = 128;

// XML 1.0 cannot carry most control characters, not even as references, yet a store that
// ignores encoding-type=url writes them anyway. Each becomes U+FFFD, so the one key is
// unusable rather than the whole page unreadable.
QByteArray withoutForbiddenCharacters(const QByteArray &xml)
{
    static const QByteArray replacement = QString(QChar::ReplacementCharacter).toUtf8();
    QByteArray out;
    out.reserve(xml.size());
    for (qsizetype i = 0; i < xml.size(); ++i) {
        const auto c = static_cast<unsigned char>(xml[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            out += replacement;
            continue;
        }
        if (c == '&' && i + 2 < xml.size() && xml[i + 1] == '#') {
            const qsizetype end = xml.indexOf(';', i);
            if (end > i + 2 && end - i <= 12) {
                const QByteArray digits = xml.mid(i + 2, end - i - 2);
                bool ok = false;
                const uint code = (digits.startsWith('x') || digits.startsWith('X'))
                    ? digits.mid(1).toUInt(&ok, 16)
                    : digits.toUInt(&ok, 10);
                if (ok && code < 0x20 && code != '\t' && code != '\n' && code != '\r') {
                    out += replacement;
                    i = end;
                    continue;
                }
            }
        }
        out += static_cast<char>(c);
    }
    return out;
}

// S3's encoding-type=url is form encoding: "+" stands for a space, "%2B" for a plus.
QString urlDecoded(const QString &encoded)
{
    QByteArray bytes = encoded.toUtf8();
    bytes.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(bytes));
}

} // namespace

std::optional<ListPage> parseListObjectsV2(const QByteArray &xml, QString *error)
{
    QXmlStreamReader reader(withoutForbiddenCharacters(xml));
    ListPage page;
    QString encodingType;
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
            } else if (depth == 3 && inContents && name == QLatin1String("ETag")) {
                current.etag = reader.readElementText().left(maxFieldLength);
                --depth;
            } else if (depth == 3 && inContents && name == QLatin1String("Size")) {
                bool ok = false;
                const qint64 size = reader.readElementText().trimmed().toLongLong(&ok);
                current.size = ok && size >= 0 ? size : -1;
                --depth;
            } else if (depth == 3 && inContents && name == QLatin1String("LastModified")) {
                current.lastModified = reader.readElementText().trimmed().left(maxFieldLength);
                --depth;
            } else if (depth == 2 && name == QLatin1String("IsTruncated")) {
                page.isTruncated = reader.readElementText().trimmed() == QLatin1String("true");
                --depth;
            } else if (depth == 2 && name == QLatin1String("NextContinuationToken")) {
                // Opaque, and not URL-encoded even in that mode.
                page.nextContinuationToken = reader.readElementText();
                --depth;
            } else if (depth == 2 && name == QLatin1String("EncodingType")) {
                encodingType = reader.readElementText().trimmed();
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
    // Only a store that says it encoded the keys gets them decoded: one that ignored the request
    // sent them as they are, and a "%" or "+" in them is part of the name.
    if (encodingType == QLatin1String("url")) {
        for (ListedObject &object : page.objects) {
            if (object.key)
                object.key = urlDecoded(*object.key);
        }
    }
    return page;
}

namespace {

void parseS3Error(const QByteArray &xml, QString *code, QString *message)
{
    QXmlStreamReader reader(xml);
    int depth = 0;
    while (!reader.atEnd() && depth <= maxDepth) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            if (depth == 1 && reader.name() != QLatin1String("Error"))
                return;
            if (depth == 2 && reader.name() == QLatin1String("Code")) {
                *code = reader.readElementText().simplified().left(128);
                --depth;
            } else if (depth == 2 && reader.name() == QLatin1String("Message")) {
                *message = reader.readElementText().simplified();
                --depth;
            }
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
}

} // namespace

QString parseS3ErrorDescription(const QByteArray &xml)
{
    QString code;
    QString message;
    parseS3Error(xml, &code, &message);
    if (code.isEmpty())
        return message;
    return message.isEmpty() ? code : code + QStringLiteral(": ") + message;
}

QString parseS3ErrorCode(const QByteArray &xml)
{
    QString code;
    QString message;
    parseS3Error(xml, &code, &message);
    return code;
}
