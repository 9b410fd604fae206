#include "Cli.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <exception>

namespace {

void writeLine(FILE *stream, const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    // Progress lines of an erase must reach the caller as they happen.
    std::fflush(stream);
}

} // namespace

int main(int argc, char *argv[])
{
    // Waits on udisks follow its signals, which need an event loop.
    QCoreApplication app(argc, argv);
    const Printer printer{[](const QString &l) { writeLine(stdout, l); }, [](const QString &l) { writeLine(stderr, l); }};
    try {
        QStringList args;
        for (int i = 1; i < argc; ++i)
            args.append(QString::fromLocal8Bit(argv[i]));
        return Cli::run(args, chooseBackend, printer);
    } catch (const std::exception &e) {
        printer.err(QStringLiteral("diskutil: %1").arg(QString::fromLocal8Bit(e.what())));
    } catch (...) {
        printer.err(QStringLiteral("diskutil: unexpected failure"));
    }
    return 1;
}
