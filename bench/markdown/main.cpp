// Times Markdown rendering as documents grow: nested lists and quotes, and a long answer of
// ordinary paragraphs, lists and code. Time per input byte should stay flat as the size doubles.
// Then the answer view end to end: rendering, putting the text into the shown view and laying it
// out, beside Qt's own text browser taking the same text as plain text in the same run.
//
//   bench_markdown [--max-bytes N]

#include "MarkdownRenderer.h"
#include "graphics/FontTable.h"
#include "text/TextView.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QTextBrowser>
#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

QString nestedBullets(int levels)
{
    return QStringLiteral("- ").repeated(levels) + QStringLiteral("x");
}

QString nestedLines(int levels)
{
    QString out;
    for (int i = 0; i < levels; ++i)
        out += QString(2 * i, u' ') + QStringLiteral("- item with *some* text\n");
    return out;
}

QString quotes(int levels)
{
    return QString(levels, u'>') + QStringLiteral(" x");
}

QString answer(int bytes)
{
    const QString block = QStringLiteral(
        "## Next steps\n\nThe team agreed to **ship on Friday** and to review the `deploy` script.\n\n"
        "1. Update the [runbook](https://example.com/runbook)\n2. Ask *Dana* about the rollout\n"
        "   - staging first\n   - then production\n\n> Keep the old build around.\n\n"
        "```\nmake release\n```\n\n");
    QString out;
    while (out.size() < bytes)
        out += block;
    return out;
}

QString shortLines(int bytes)
{
    QString out;
    for (int i = 0; out.size() < bytes; ++i)
        out += QStringLiteral("Line %1 *ok*\n\n").arg(i % 100);
    return out;
}

QString nestedLists(int bytes)
{
    // Lists inside lists, each a few items deep, over and over.
    QString out;
    for (int i = 0; out.size() < bytes; ++i)
        out += QString(2 * (i % 8), u' ') + QStringLiteral("- item\n");
    return out;
}

// Milliseconds for the answer view to show `markdown`: rendered, set and laid out at its width.
double viewMillis(platform::text::TextView& view, const QString& markdown, const QFont& font)
{
    QElapsedTimer timer;
    timer.start();
    view.setAttributedText(MarkdownRenderer::render(markdown, font, Qt::white));
    view.document()->documentLayout()->documentSize();
    view.scrollToEnd();
    QCoreApplication::processEvents();
    return double(timer.nsecsElapsed()) / 1e6;
}

double plainMillis(QTextBrowser& browser, const QString& text)
{
    QElapsedTimer timer;
    timer.start();
    browser.setPlainText(text);
    browser.document()->documentLayout()->documentSize();
    QCoreApplication::processEvents();
    return double(timer.nsecsElapsed()) / 1e6;
}

double millis(const QString& markdown, const QFont& font)
{
    QElapsedTimer timer;
    timer.start();
    const auto rendered = MarkdownRenderer::render(markdown, font, Qt::white);
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    if (rendered.isEmpty() && !markdown.isEmpty())
        std::printf("empty rendering\n");
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption maxOption(QStringLiteral("max-bytes"), QStringLiteral("Largest input."),
                                       QStringLiteral("N"), QStringLiteral("1048576"));
    parser.addOption(maxOption);
    parser.process(app);
    const int maxBytes = parser.value(maxOption).toInt();
    const QFont font = platform::FontTable::systemFont(13).qfont();

    const struct
    {
        const char* name;
        std::function<QString(int)> make;
    } cases[] = {
        {"nested bullets (\"- \" per level)", nestedBullets},
        {"nested bullets, a line each", nestedLines},
        {"nested quotes", quotes},
        {"long answer", answer},
    };
    for (const auto& c : cases) {
        std::printf("%s\n", c.name);
        for (int units = 250; units <= maxBytes; units *= 2) {
            const QString markdown = c.make(units);
            if (markdown.size() > maxBytes)
                break;
            // The best of three: other load on the machine only ever adds time.
            double ms = millis(markdown, font);
            for (int run = 0; run < 2; ++run)
                ms = std::min(ms, millis(markdown, font));
            std::printf("  %9lld bytes  %10.2f ms  %8.3f us/byte\n", static_cast<long long>(markdown.size()),
                        ms, 1000.0 * ms / double(markdown.size()));
        }
    }

    // The answer view in a window of the assistant's size; the reference is a plain text browser
    // of the same size given the same text.
    platform::text::TextView view;
    view.resize(380, 420);
    view.show();
    QTextBrowser browser;
    browser.resize(380, 420);
    browser.show();
    const struct
    {
        const char* name;
        std::function<QString(int)> make;
    } viewCases[] = {
        {"answer view: mixed text", answer},
        {"answer view: short lines", shortLines},
        {"answer view: nested lists", nestedLists},
        {"answer view: nested bullets on one line", [](int bytes) { return nestedBullets(bytes / 2); }},
    };
    for (const auto& c : viewCases) {
        std::printf("%s (reference: the same text as plain text in a text browser)\n", c.name);
        for (int units = 16384; units <= maxBytes; units *= 2) {
            const QString markdown = c.make(units);
            const double ms = viewMillis(view, markdown, font);
            const double reference = plainMillis(browser, markdown);
            std::printf("  %9lld bytes  %10.2f ms  %8.3f us/byte   reference %10.2f ms  %8.3f us/byte\n",
                        static_cast<long long>(markdown.size()), ms, 1000.0 * ms / double(markdown.size()),
                        reference, 1000.0 * reference / double(markdown.size()));
        }
    }
    return 0;
}
