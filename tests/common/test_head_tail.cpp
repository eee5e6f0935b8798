// A chatty tool's output in the diagnostics: its head and tail and one line counting what was
// left out, so that the run around it survives the file's rotation.
#include "Diag.h"
#include "DiagFile.h"
#include "HeadTailLines.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

QString toolLine(int i)
{
    return QStringLiteral("progress %1").arg(i);
}

// Feeds lines 0..count-1 and gives what would be written, in order.
QStringList keep(diag::HeadTailLines &kept, int count)
{
    QStringList written;
    for (int i = 0; i < count; ++i)
        if (auto now = kept.add(toolLine(i)))
            written.append(*now);
    written += kept.finish();
    return written;
}

QStringList range(int from, int to)
{
    QStringList out;
    for (int i = from; i < to; ++i)
        out.append(toolLine(i));
    return out;
}

struct KeepRow {
    const char *name;
    int lines;
    int head;
    int tail;
    QStringList expected;
};

class HeadTail : public ::testing::TestWithParam<KeepRow> { };

TEST_P(HeadTail, KeepsTheFirstAndLastLinesAndCountsTheRest)
{
    diag::HeadTailLines kept(GetParam().head, GetParam().tail);
    EXPECT_EQ(keep(kept, GetParam().lines), GetParam().expected);
    // finish() starts afresh: a second tool is kept the same way.
    EXPECT_EQ(keep(kept, GetParam().lines), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, HeadTail,
    ::testing::Values(KeepRow { "Silent", 0, 3, 3, {} }, KeepRow { "ShortIsWhole", 5, 3, 3, range(0, 5) },
        KeepRow { "ExactlyHeadAndTail", 6, 3, 3, range(0, 6) },
        KeepRow { "OneLeftOut", 7, 3, 3,
            range(0, 3) + QStringList { diag::HeadTailLines::leftOutLine(1) } + range(4, 7) },
        KeepRow { "Chatty", 100000, 200, 200,
            range(0, 200) + QStringList { diag::HeadTailLines::leftOutLine(99600) } + range(99800, 100000) },
        KeepRow { "HeadOnly", 10, 2, 0, range(0, 2) + QStringList { diag::HeadTailLines::leftOutLine(8) } },
        KeepRow { "TailOnly", 10, 0, 2, QStringList { diag::HeadTailLines::leftOutLine(8) } + range(8, 10) }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(HeadTailLongLines, AreCutSoHeadAndTailStaySmall)
{
    diag::HeadTailLines kept(1, 1);
    const QString huge(1 << 20, u'#');
    const auto head = kept.add(huge);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->size(), diag::HeadTailLines::maxLineChars + 6);
    EXPECT_TRUE(head->endsWith(" [cut]"));
    EXPECT_FALSE(kept.add(huge));
    const QStringList rest = kept.finish();
    ASSERT_EQ(rest.size(), 1);
    EXPECT_EQ(rest[0].size(), diag::HeadTailLines::maxLineChars + 6);
}

// 8.2 MB of flashing-tool output between the start and the end of a run, through the real
// rotating file at the size the docs give: the run's own lines are still in the files.
TEST(HeadTailDiagnostics, AChattyToolNoLongerRotatesTheRunAway)
{
    QTemporaryDir tmp;
    diag::Capture quiet;
    const diag::FileOptions options { tmp.path() + "/state" };
    ASSERT_EQ(options.maxBytes, 1024 * 1024);
    ASSERT_EQ(options.files, 3);
    ASSERT_TRUE(diag::startFile(options));
    diag::line("Update started for Corvellian 12A");
    diag::HeadTailLines kept;
    const QString filler(72, u'=');
    qint64 bytes = 0;
    int i = 0;
    for (; bytes < 8200 * 1000; ++i) {
        const QString l = QStringLiteral("%1 %2").arg(i, 8, 10, QLatin1Char('0')).arg(filler);
        bytes += l.size() + 1;
        if (auto now = kept.add(l))
            diag::line(*now);
    }
    for (const QString &l : kept.finish())
        diag::line(l);
    diag::line("Update finished for Corvellian 12A");
    diag::stopFile();

    QByteArray all;
    for (const char *name : { "diagnostics.log.2", "diagnostics.log.1", "diagnostics.log" }) {
        QFile f(tmp.path() + "/state/" + name);
        if (f.open(QIODevice::ReadOnly))
            all += f.readAll();
    }
    EXPECT_TRUE(all.contains("Update started for Corvellian 12A"));
    EXPECT_TRUE(all.contains("Update finished for Corvellian 12A"));
    EXPECT_TRUE(all.contains(diag::HeadTailLines::leftOutLine(i - 400).toUtf8()));
    EXPECT_TRUE(all.contains(QStringLiteral("%1 ").arg(i - 1, 8, 10, QLatin1Char('0')).toUtf8()));
    EXPECT_LT(all.size(), 100 * 1000);
}

} // namespace
