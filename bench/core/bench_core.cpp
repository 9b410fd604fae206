// Drives the file services for the benchmark script (run.sh), one operation
// per process so that /usr/bin/time measures exactly that operation.
//
//   bench_core gen DIR COUNT     a tree of COUNT small files
//   bench_core index DIR         indexFiles; prints the file count
//   bench_core copy FROM TO      copyFileChunked; prints bytes, RSS before and peak RSS (KiB)
//   bench_core idle              starts and stops, for the baseline RSS

#include "DiskService.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTextStream>

#include <cstdio>
#include <cstring>

namespace {

// VmRSS or VmHWM of this process, in KiB.
long statusKib(const char *field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

int generate(const QString &dir, int count)
{
    // 10 x 10 folders of files between 1 and 8 KiB, like a folder of documents.
    QByteArray data(8192, 'x');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char('a' + (i * 7 + i / 13) % 26);
    int made = 0;
    for (int a = 0; made < count; ++a) {
        for (int b = 0; b < 10 && made < count; ++b) {
            const QString folder = QStringLiteral("%1/d%2/e%3").arg(dir).arg(a).arg(b);
            if (!QDir().mkpath(folder))
                return 1;
            for (int c = 0; c < count / 100 + 1 && made < count; ++c, ++made) {
                QFile f(QStringLiteral("%1/file%2.txt").arg(folder).arg(c));
                if (!f.open(QIODevice::WriteOnly))
                    return 1;
                f.write(data.constData(), 1024 + (made * 37) % 7168);
            }
        }
    }
    std::printf("%d\n", made);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString cmd = args.value(0);

    if (cmd == QLatin1String("gen") && args.size() == 3)
        return generate(args[1], args[2].toInt());
    if (cmd == QLatin1String("index") && args.size() == 2) {
        const auto index = DiskService::indexFiles(args[1]);
        std::printf("%lld files, %lld bytes, %lld hidden\n", qint64(index.files.size()), index.bytes, index.hidden);
        return 0;
    }
    if (cmd == QLatin1String("copy") && args.size() == 3) {
        const long before = statusKib("VmRSS");
        qint64 total = 0;
        try {
            DiskService::copyFileChunked(args[1], args[2], [] { return false; }, [&](qint64 n) { total += n; });
        } catch (const std::exception &e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        std::printf("%lld bytes, rss before %ld KiB, peak %ld KiB\n", total, before, statusKib("VmHWM"));
        return 0;
    }
    if (cmd == QLatin1String("idle")) {
        std::printf("rss %ld KiB, peak %ld KiB\n", statusKib("VmRSS"), statusKib("VmHWM"));
        return 0;
    }
    std::fprintf(stderr, "usage: bench_core gen DIR COUNT | index DIR | copy FROM TO | idle\n");
    return 2;
}
