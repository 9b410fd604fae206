// The README's table of a drive's record stays true to the record: every
// value each field takes is listed in its field's rows, and each outcome's
// row gives the words the record prints for it.

#include "BatchReport.h"

#include <QFile>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

// The table's rows, each with its field carried down from the row that names it.
QList<QStringList> recordTable()
{
    QFile readme(QStringLiteral(QM_README));
    if (!readme.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(readme.readAll());
    QList<QStringList> rows;
    QString field;
    bool inTable = false;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        if (line.startsWith(QStringLiteral("| Field | Value |"))) {
            inTable = true;
            continue;
        }
        if (!inTable || line.startsWith(QStringLiteral("|---")))
            continue;
        if (!line.startsWith(QLatin1Char('|')))
            break;
        QStringList cells = line.split(QLatin1Char('|'));
        cells = cells.mid(1, cells.size() - 2);
        for (QString &cell : cells)
            cell = cell.trimmed();
        if (!cells.value(0).isEmpty())
            field = cells.value(0);
        cells[0] = field;
        rows << cells;
    }
    return rows;
}

// The rows of `field` (its name as the table starts it) that list `value`.
QList<QStringList> rowsFor(const QList<QStringList> &table, const QString &field, const QString &value)
{
    QList<QStringList> found;
    for (const QStringList &row : table) {
        if (!row.value(0).startsWith(field))
            continue;
        const QString values = row.value(1);
        const QString quoted = QLatin1Char('`') + value + QLatin1Char('`');
        if (values.contains(quoted) || (value.isEmpty() && values.startsWith(QStringLiteral("empty"))))
            found << row;
    }
    return found;
}

template <typename E> void expectListed(const QList<QStringList> &table, const QString &field, int count)
{
    for (int i = 0; i < count; ++i) {
        const QString value = DriveReport::value(E(i));
        EXPECT_EQ(rowsFor(table, field, value).size(), 1) << qPrintable(field) << " " << qPrintable(value);
    }
}

} // namespace

TEST(ReadmeRecord, EveryValueIsListedOnce)
{
    const QList<QStringList> table = recordTable();
    ASSERT_FALSE(table.isEmpty());
    expectListed<DriveReport::Probe>(table, QStringLiteral("`probe`"), 4);
    expectListed<DriveReport::Erase>(table, QStringLiteral("`erase`"), 4);
    expectListed<DriveReport::ReadBack>(table, QStringLiteral("`readBack`"), 5);
    expectListed<DriveReport::Eject>(table, QStringLiteral("`eject`"), 4);
    expectListed<DriveReport::Stage>(table, QStringLiteral("`reached`"), 8);
    expectListed<DriveReport::Step>(table, QStringLiteral("`stoppedAt`"), 9);
    expectListed<DriveReport::Verdict>(table, QStringLiteral("`outcome`"), 9);
    for (const QString &run : {Outcome::success, Outcome::readBackFailed, Outcome::ejectIncomplete, Outcome::failed,
                               Outcome::running, Outcome::stopped, Outcome::abandoned})
        EXPECT_EQ(rowsFor(table, QStringLiteral("run's `outcome`"), run).size(), 1) << qPrintable(run);
}

// Each outcome's row names the station's word and step 6's advice the record gives it.
TEST(ReadmeRecord, EachOutcomeRowGivesItsWords)
{
    const QList<QStringList> table = recordTable();
    for (int i = 0; i < 9; ++i) {
        DriveReport row;
        row.outcome = DriveReport::Verdict(i);
        row.readBack = DriveReport::ReadBack::Verified;
        const DriveReport::Words words = row.words();
        const QList<QStringList> rows = rowsFor(table, QStringLiteral("`outcome`"), DriveReport::value(row.outcome));
        ASSERT_EQ(rows.size(), 1) << qPrintable(DriveReport::value(row.outcome));
        const QString said = rows.first().value(3);
        EXPECT_TRUE(said.endsWith(QStringLiteral(" · ") + words.tag)) << qPrintable(said);
        EXPECT_TRUE(said.contains(QLatin1Char('"') + words.advice + QLatin1Char('"'))) << qPrintable(said);
        // The end line's fixed start, up to its first variable part.
        QString fixed = words.line;
        for (const QString &cut : {QStringLiteral(" ("), QStringLiteral(" at "), QStringLiteral(","), QStringLiteral(" — ")})
            fixed = fixed.section(cut, 0, 0);
        EXPECT_TRUE(said.contains(QLatin1Char('`') + fixed)) << qPrintable(fixed) << " in " << qPrintable(said);
    }
}
