// The diagnostic engine: the order of runs and groups, the counts, and the Markdown report.
#include "DiagnosticChecks.h"
#include "DiagnosticEngine.h"
#include "core/BundleInfo.h"

#include <QSet>
#include <QTest>

namespace {

// Builds a result without a fix action. The hint is optional in two ways, absent or present but
// empty, and the report test passes both to show that neither prints a hint line.
DiagnosticResult make(const QString& id, DiagnosticStatus status,
                      const QString& summary = QStringLiteral("s"),
                      std::optional<QString> hint = std::nullopt)
{
    DiagnosticResult r;
    r.id = id;
    r.title = QStringLiteral("Title ") + id;
    r.status = status;
    r.summary = summary;
    r.hint = std::move(hint);
    return r;
}

// Fixed values make the whole report comparable as one string. The time carries 890 milliseconds
// on purpose: the report must print 05:06:07Z, without the fraction.
DiagnosticReportHeader fixedHeader()
{
    return {QStringLiteral("0.1.0"), QStringLiteral("231"),
            QStringLiteral("Debian GNU/Linux 12 (bookworm); Linux 6.1.0"),
            QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 890), Qt::UTC)};
}

// A catalogue whose runners record their calls and answer the status given.
std::vector<DiagnosticCheck> catalogue(const QList<std::pair<QString, DiagnosticStatus>>& entries,
                                       QStringList* calls)
{
    std::vector<DiagnosticCheck> checks;
    for (const auto& [category, status] : entries) {
        // Ids follow the position in the catalogue, c0 for the first entry, so the recorded calls
        // and the groups can be read back as positions.
        const QString id = QStringLiteral("c%1").arg(checks.size());
        // The runner keeps its own copies of id and status, since the loop variables are gone when
        // it is called. The call list is only pointed to and must outlive the checks.
        checks.push_back({id, id, category, [id, status, calls] {
                              *calls << id;
                              return make(id, status);
                          }});
    }
    return checks;
}

} // namespace

// The tests hand the engine ready-made results or a made-up catalogue, so no answer depends on the
// machine. The version test is the one that changes shared state, the main bundle's values, and it
// sets complete ones again before it checks anything.
class DiagnosticEngineTest : public QObject
{
    Q_OBJECT

private slots:
    void theReportHasTheHeaderAndOneSectionPerResult()
    {
        // The three results cover each status once, and with them the three kinds of hint: none, a
        // text, and an empty string.
        const QString report = DiagnosticEngine::markdownReport(
            {make(QStringLiteral("a"), DiagnosticStatus::ok, QStringLiteral("All good.")),
             make(QStringLiteral("b"), DiagnosticStatus::warning, QStringLiteral("Careful."),
                  QStringLiteral("Do *this* first")),
             make(QStringLiteral("c"), DiagnosticStatus::error, QStringLiteral("Broken."), QString())},
            fixedHeader());
        // Compared in full, since blank lines count in Markdown: one around each heading and
        // paragraph, and a single line feed at the end. The hint's asterisks come through
        // unescaped, and the warning sign carries the selector U+FE0F for its emoji form.
        const QString expected = QStringLiteral("# kestrelon diagnostic report\n"
                                                "\n"
                                                "- Build: 0.1.0 (231)\n"
                                                "- OS: Debian GNU/Linux 12 (bookworm); Linux 6.1.0\n"
                                                "- Generated: 2026-03-04T05:06:07Z\n"
                                                "\n"
                                                "**Summary**: 1 ok, 1 warning, 1 error\n"
                                                "\n"
                                                "## \u2705 Title a\n"
                                                "\n"
                                                "All good.\n"
                                                "\n"
                                                "## \u26A0\uFE0F Title b\n"
                                                "\n"
                                                "Careful.\n"
                                                "\n"
                                                "_Hint_: Do *this* first\n"
                                                "\n"
                                                "## \u274C Title c\n"
                                                "\n"
                                                "Broken.\n");
        QCOMPARE(report, expected);
    }

    void anEmptyListGivesTheHeaderOnly()
    {
        const std::vector<DiagnosticResult> none;
        // With no results the counts are all zero, and hasErrors is false rather than undefined.
        QCOMPARE(DiagnosticEngine::summary(none), (DiagnosticSummary{0, 0, 0}));
        QVERIFY(!DiagnosticEngine::hasErrors(none));
        const QString report = DiagnosticEngine::markdownReport(none, fixedHeader());
        // Eight lines, the last one empty: the report ends with exactly one line feed.
        QVERIFY(report.endsWith(QStringLiteral("error\n")));
        QCOMPARE(report.split(QLatin1Char('\n')).size(), 8);
        QVERIFY(report.contains(QStringLiteral("**Summary**: 0 ok, 0 warning, 0 error")));
    }

    void missingVersionsReadAsQuestionMarks()
    {
        // The short version is missing and the build is a number instead of a string; both must
        // read as a question mark.
        platform::BundleInfo::setMainForTesting({{QStringLiteral("CFBundleVersion"), 231}});
        // Without a header argument the engine builds one from the main bundle at the time of the
        // call, which is why the values are swapped around this line.
        const QString report = DiagnosticEngine::markdownReport({});
        // Complete values go back in before the checks, so a failure cannot leave the incomplete
        // bundle to later tests. The last check also reads them.
        platform::BundleInfo::setMainForTesting({{QStringLiteral("CFBundleShortVersionString"), "0.1.0"},
                                                 {QStringLiteral("CFBundleVersion"), "231"}});
        QVERIFY2(report.contains(QStringLiteral("\n- Build: ? (?)\n")), qPrintable(report));
        QVERIFY(DiagnosticEngine::markdownReport({}).contains(QStringLiteral("\n- Build: 0.1.0 (231)\n")));
    }

    void countsAndErrors_data()
    {
        QTest::addColumn<QList<int>>("statuses"); // 0 ok, 1 warning, 2 error
        QTest::addColumn<int>("ok");
        QTest::addColumn<int>("warning");
        QTest::addColumn<int>("error");
        QTest::newRow("warnings only") << QList<int>{1, 1} << 0 << 2 << 0;
        // Five results out of order: positions 0 and 3 are ok, 2 is a warning, 1 and 4 are errors,
        // which gives 2, 1 and 2.
        QTest::newRow("mixed") << QList<int>{0, 2, 1, 0, 2} << 2 << 1 << 2;
        // The only error is the final entry, so a search that stops early would miss it.
        QTest::newRow("error last") << QList<int>{0, 0, 2} << 2 << 0 << 1;
    }
    void countsAndErrors()
    {
        QFETCH(QList<int>, statuses);
        QFETCH(int, ok);
        QFETCH(int, warning);
        QFETCH(int, error);
        std::vector<DiagnosticResult> results;
        // The cast relies on the enumeration numbering ok, warning and error as 0, 1 and 2;
        // reordering it would break the data rows.
        for (int s : statuses)
            results.push_back(make(QStringLiteral("x"), DiagnosticStatus(s)));
        QCOMPARE(DiagnosticEngine::summary(results), (DiagnosticSummary{ok, warning, error}));
        // Warnings alone do not count as errors: the first row has two of them and expects false.
        QCOMPARE(DiagnosticEngine::hasErrors(results), error > 0);
    }

    void statusesReadOnlyTheirThreeNames()
    {
        for (DiagnosticStatus s : {DiagnosticStatus::ok, DiagnosticStatus::warning, DiagnosticStatus::error})
            QCOMPARE(diagnosticStatusFromRawValue(rawValue(s)), std::optional<DiagnosticStatus>(s));
        // Reading is exact: other case, an empty text, a shortened or lengthened name and a
        // leading space are all refused.
        for (const char* raw : {"OK", "", "warn", "errors", " ok"})
            QVERIFY(!diagnosticStatusFromRawValue(QString::fromLatin1(raw)));
    }

    void runsKeepTheCatalogueOrderAndGroupByFirstAppearance()
    {
        QStringList calls;
        // The categories interleave, so grouping has to gather entries that are not neighbours: B
        // owns c0 and c2, A owns c1 and c4.
        const auto checks = catalogue({{"B", DiagnosticStatus::error},
                                       {"A", DiagnosticStatus::ok},
                                       {"B", DiagnosticStatus::warning},
                                       {"C", DiagnosticStatus::ok},
                                       {"A", DiagnosticStatus::ok}},
                                      &calls);
        const auto results = DiagnosticEngine::runAll(checks);
        QCOMPARE(calls, (QStringList{"c0", "c1", "c2", "c3", "c4"}));
        QCOMPARE(results.size(), size_t(5));
        QCOMPARE(results[2].status, DiagnosticStatus::warning);

        // Grouping runs the checks a second time, so the list starts empty. The calls still come
        // in catalogue order, c1 before c2, although c2 ends up in the first group.
        calls.clear();
        const auto groups = DiagnosticEngine::runAllByCategory(checks);
        QCOMPARE(calls, (QStringList{"c0", "c1", "c2", "c3", "c4"}));
        // Each group becomes one text such as "B:c0,c2", so a single comparison covers the order
        // of groups and the order within them.
        QStringList seen;
        for (const auto& group : groups) {
            QStringList ids;
            for (const auto& r : group.results)
                ids << r.id;
            seen << group.category + QLatin1Char(':') + ids.join(QLatin1Char(','));
        }
        QCOMPARE(seen, (QStringList{"B:c0,c2", "A:c1,c4", "C:c3"}));
        QCOMPARE(DiagnosticEngine::flatten(groups).front().id, QStringLiteral("c0"));
    }

    // The real catalogue, with every runner's system question answered by a stand-in.
    void theCatalogueHasEighteenChecksInFiveGroups()
    {
        // Only ids and categories are read here; no runner is called.
        const auto checks = DiagnosticChecks::all();
        QCOMPARE(checks.size(), size_t(18));
        // A set drops duplicates, so 18 entries in it mean that no two checks share an id.
        QSet<QString> ids;
        for (const auto& check : checks)
            ids.insert(check.id);
        QCOMPARE(ids.size(), 18);
        const QStringList expectedIds{"macos.version",
                                      "app.build",
                                      "extension.installed",
                                      "extension.version_drift",
                                      "extension.device_visible",
                                      "extension.zombies",
                                      "tcc.camera",
                                      "tcc.microphone",
                                      "tcc.screenrecording",
                                      "tcc.calendar",
                                      "calendar.outlook_oauth",
                                      "agent.running",
                                      "agent.token",
                                      "ai.provider_keys",
                                      "ai.ml_binaries",
                                      "background.config",
                                      "feature.deskmode",
                                      "audio.system-capture"};
        QStringList got;
        QList<std::pair<QString, int>> groups;
        for (const auto& check : checks) {
            got << check.id;
            // Opens a new entry whenever the category differs from the one just before. A category
            // that came back later would appear twice and fail the comparison, so this also proves
            // that each group stands together in the catalogue.
            if (groups.isEmpty() || groups.back().first != check.category)
                groups.append({check.category, 0});
            ++groups.back().second;
        }
        QCOMPARE(got, expectedIds);
        // The group sizes add up to the whole catalogue: 2 + 4 + 5 + 2 + 5 = 18.
        const QList<std::pair<QString, int>> expectedGroups{
            {"App & System", 2}, {"Camera Extension", 4}, {"Permissions", 5}, {"Agent", 2}, {"Features", 5}};
        QCOMPARE(groups, expectedGroups);
    }
};

// Runs under a QCoreApplication, so this test needs no display.
QTEST_GUILESS_MAIN(DiagnosticEngineTest)
#include "tst_diagnostic_engine.moc"
