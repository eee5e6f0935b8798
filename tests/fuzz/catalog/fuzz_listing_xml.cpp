// The ListObjectsV2 parser and the error-body reader on arbitrary bytes: no crash, no hang,
// and a page only with sane fields.
#include "ListingXml.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray xml(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    QString why;
    const auto page = parseListObjectsV2(xml, &why);
    if (!page && why.isEmpty())
        std::abort();
    if (page && page->objects.size() > xml.size())
        std::abort(); // every entry needs at least one byte of input
    parseS3ErrorDescription(xml);
    return 0;
}
