/*
 * Runs real command lines through the shell and checks that a word quoted for it comes back
 * unchanged. Most cases go through runWithin, which bounds the wait, and then compare the exit
 * code, standard output and standard error of the result. The quoting cases check the quoted text
 * first, then splice it into a command line and let the shell itself judge it. Some cases change
 * state of the whole process (working directory, an environment variable, the descriptor limit)
 * and must put it back, because later tests in the same process would inherit it.
 */
#include "DiskService.h"
#include "QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <vector>

using DiskService::runShell;
using DiskService::shellQuote;

namespace {

// A runShell that never returns would hang the whole suite; fail fast instead.
DiskService::ShellResult runWithin(const QString &commandLine, int seconds = 30)
{
    // The launch policy must be async: a deferred task would make wait_for return at once with a
    // status other than ready, which counts as a hang here.
    auto result = std::async(std::launch::async, [commandLine] { return runShell(commandLine); });
    if (result.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        ADD_FAILURE() << "runShell did not return: " << commandLine.toStdString();
        // The destructor of a future made by std::async waits for its task, so returning or
        // throwing here would hang after all; _Exit runs no destructors.
        std::_Exit(1);
    }
    return result.get();
}

// One row holds the exact code and output a command line must give; standard error must stay empty
// in each row.
struct ShellCase {
    const char *name;
    const char *commandLine;
    int code;
    const char *out;
};

TEST(RunShellTest, TheShellInterpretsTheWholeLine)
{
    // Where commands are chained, the last one run decides the code: "false; echo x" gives 0,
    // "true | false" gives 1, and "false && echo no" keeps the 1 of false because echo never runs.
    // 255 is the largest status because an exit status has eight bits.
    const ShellCase cases[] = {
        {"plain", "echo hello", 0, "hello\n"},
        {"pipe", "echo abc | tr a-c x-z", 0, "xyz\n"},
        {"status of the last command", "false; echo x", 0, "x\n"},
        {"status of the last command of a pipe", "true | false", 1, ""},
        {"exit status passed through", "echo x; exit 3", 3, "x\n"},
        {"largest status", "exit 255", 255, ""},
        {"expansion", "printf '%s' \"$((6 * 7))\"", 0, "42"},
        {"and-list stops", "false && echo no", 1, ""},
        {"utf-8 decoded", "printf 'Über → 日本\\n'", 0, "Über → 日本\n"},
        {"no output", "true", 0, ""},
    };
    for (const ShellCase &c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = runWithin(QString::fromUtf8(c.commandLine));
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, QString::fromUtf8(c.out));
        EXPECT_EQ(r.err, QString());
    }
}

// A tool killed by a signal has not succeeded; reading it as status 0 would
// report an eject that never happened.
TEST(RunShellTest, ChildKilledBySignalIsNotSuccess)
{
    // $$ is the shell's own process id, so the shell kills itself between the two echoes. What it
    // wrote before that must still be collected.
    const auto r = runWithin(QStringLiteral("echo before; kill -9 $$; echo after"));
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.code, -1) << "the shell did start";
    EXPECT_EQ(r.out, QStringLiteral("before\n"));
}

// Each pipe holds 64 KiB. Writing well past that on stderr before stdout, and
// on stdout again after, blocks the child for ever unless both are drained at once.
TEST(RunShellTest, LargeOutputOnBothPipesIsCollectedWithoutHanging)
{
    // tr turns the zero bytes into letters. The two runs on standard error use different letters,
    // so lost or reordered data would show, and exit 7 shows that the status still arrives after
    // all the draining.
    const auto r = runWithin(QStringLiteral("head -c 300000 /dev/zero | tr '\\0' e >&2; "
                                            "head -c 400000 /dev/zero | tr '\\0' o; "
                                            "head -c 200000 /dev/zero | tr '\\0' E >&2; exit 7"));
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.out, QString(400000, QLatin1Char('o')));
    EXPECT_EQ(r.err, QString(300000, QLatin1Char('e')) + QString(200000, QLatin1Char('E')));
}

TEST(RunShellTest, StandardErrorOnly)
{
    const auto r = runWithin(QStringLiteral("echo 'Could not find disk: disk9' >&2; exit 1"));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, QString());
    EXPECT_EQ(r.err, QStringLiteral("Could not find disk: disk9\n"));
}

// A failed tool's reason is its error line, never the progress it printed first.
TEST(RunShellTest, WhyAToolFailedIsItsErrorLine)
{
    // The rows fix how why() picks its line: a blank line at the end is passed over, a warning
    // ahead of the error is not chosen, and standard output serves only when standard error is
    // empty. Spaces at the line's end are dropped.
    const struct {
        const char *name;
        const char *commandLine;
        const char *why;
    } cases[] = {
        {"progress, then the error", "printf 'Started erase on disk5\\nUnmounting disk\\n'; echo 'Error: Simulated media fault' >&2; exit 1",
         "Error: Simulated media fault"},
        {"warnings before the error", "printf 'warning: slow\\nError: gone\\n\\n' >&2; exit 1", "Error: gone"},
        {"the error on standard output only", "printf 'Unmounting disk\\nError: busy  \\n'; exit 1", "Error: busy"},
        {"nothing said", "exit 1", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = runWithin(QString::fromUtf8(c.commandLine));
        EXPECT_NE(r.code, 0);
        EXPECT_EQ(r.why(), QString::fromUtf8(c.why));
    }
}

TEST(RunShellTest, OutputThatIsNotUtf8BecomesEmptyAndTheStatusStays)
{
    // Octal 377 and 376 are the bytes FF and FE, which never occur in UTF-8. The whole stream
    // becomes empty, including the valid "ok" on either side, but the other stream is decoded on
    // its own and survives.
    auto r = runWithin(QStringLiteral("printf 'ok\\377\\376ok'; echo fine >&2; exit 4"));
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.out, QString());
    EXPECT_EQ(r.err, QStringLiteral("fine\n"));

    // The bytes C0 80 are an overlong form of NUL, which strict UTF-8 decoding refuses.
    r = runWithin(QStringLiteral("echo fine; printf '\\300\\200' >&2"));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, QStringLiteral("fine\n"));
    EXPECT_EQ(r.err, QString());

    // cut off inside a character
    r = runWithin(QStringLiteral("printf 'caf\\303'; printf 'x\\342\\202' >&2"));
    EXPECT_EQ(r.out, QString());
    EXPECT_EQ(r.err, QString());
}

TEST(RunShellTest, ChildInheritsEnvironmentAndWorkingDirectory)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString oldCwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    qputenv("QM_TEST_WORDS", "two words");
    // pwd -P prints the path with symbolic links resolved, so it is compared with canonicalPath
    // and not with the path QTemporaryDir gives.
    const auto r = runWithin(QStringLiteral("printf '%s|' \"$QM_TEST_WORDS\"; pwd -P"));
    qunsetenv("QM_TEST_WORDS");
    QDir::setCurrent(oldCwd);
    EXPECT_EQ(r.out, QStringLiteral("two words|") + QDir(dir.path()).canonicalPath() + QLatin1Char('\n'));
}

// One argument longer than the kernel accepts (128 KiB) makes exec fail: the
// shell never starts.
TEST(RunShellTest, StartFailureIsMinusOneWithTheReason)
{
    // 200 * 1024 is 204800 characters, well past the 131072 bytes one argument may take.
    const auto r = runWithin(QStringLiteral("echo ") + QString(200 * 1024, QLatin1Char('x')));
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.out, QString());
    EXPECT_FALSE(r.err.trimmed().isEmpty());
    EXPECT_TRUE(r.err.contains(QStringLiteral("too long"), Qt::CaseInsensitive)) << r.err.toStdString();
}

// With no file descriptor left the pipes cannot even be made.
TEST(RunShellTest, StartFailureWithoutFileDescriptors)
{
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // Only the soft limit is lowered. With the hard limit untouched, the process may raise it
    // again without special rights.
    rlimit none = old;
    none.rlim_cur = 3; // stdin, stdout, stderr and nothing else
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    const auto r = runShell(QStringLiteral("echo hi"));
    // Restored before the checks, so that whatever follows can open files again.
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.out, QString());
    EXPECT_FALSE(r.err.trimmed().isEmpty());
}

TEST(RunShellTest, RunsConcurrentlyFromManyThreads)
{
    constexpr int kThreads = 8;
    // Sized before a thread starts: each thread writes only its own element and the vector never
    // reallocates, so no lock is needed.
    std::vector<DiskService::ShellResult> results(kThreads);
    std::vector<std::unique_ptr<QThread>> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back(QThread::create([i, &results] {
            // arg() fills each %1 and leaves printf's %s alone; thread 3 must give code 3, "3" and
            // "e3". The sleep makes the commands overlap.
            results[i] = runShell(QStringLiteral("sleep 0.2; printf %s %1; echo e%1 >&2; exit %1").arg(i));
        }));
        threads.back()->start();
    }
    for (auto &t : threads)
        ASSERT_TRUE(t->wait(30000));
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[i].code, i);
        EXPECT_EQ(results[i].out, QString::number(i));
        EXPECT_EQ(results[i].err, QStringLiteral("e%1\n").arg(i));
    }
}

TEST(ShellQuoteTest, PlainWordsStayBare)
{
    // Letters, digits, "_", ".", "-" and "/" need no quotes, even when one of them is the whole
    // word.
    for (const char *w : {"disk4", "disk4s2", "/Volumes/USB_1.0-x", "diskutil", "a-b_c.d/e", "0", "-", "/"}) {
        SCOPED_TRACE(w);
        EXPECT_EQ(shellQuote(QString::fromUtf8(w)), QString::fromUtf8(w));
    }
}

TEST(ShellQuoteTest, AnythingElseIsQuoted)
{
    EXPECT_EQ(shellQuote(QStringLiteral("My Stick")), QStringLiteral("'My Stick'"));
    EXPECT_EQ(shellQuote(QStringLiteral("/Volumes/My Stick")), QStringLiteral("'/Volumes/My Stick'"));
    // An empty word left bare would vanish from the command line. The words ending in a newline
    // guard against a pattern whose "$" also matches just before a final newline, which would take
    // them for plain.
    for (const char *w : {"", "a b", "a'b", "a\"b", "$x", "a;b", "a\nb", "*", "~", "a=b", "a\\b", "(", "!", "#", "a,b", "disk4\n", "/Volumes/X\n"}) {
        SCOPED_TRACE(w);
        EXPECT_NE(shellQuote(QString::fromUtf8(w)), QString::fromUtf8(w));
    }
}

// Whatever the word, the shell hands the tool exactly one argument equal to it
// and runs nothing hidden inside.
TEST(ShellQuoteTest, ToolReceivesOneLiteralArgument)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString oldCwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));

    const char *words[] = {
        "My Stick", "Bob's Stick", "it''s", "'", "''", "\"quoted\"", "\"", "$(touch PWNED)", "`touch PWNED`",
        "a;touch PWNED", "a && touch PWNED", "a|touch PWNED", "line1\nline2", "\n", "ends with newline\n",
        "tab\there", "$HOME", "${PATH}", "$1", "*", "?", "[a]", "~", "~root", "a\\b", "\\", "\\'", "-n", "--",
        "!x", "#comment", "a=b", "(x)", "{a,b}", "a>PWNED", "<", "Über Stick", "日本 語", "🚀", "", "   ",
        "disk4", "disk4\n", "/Volumes/USB_1\n", "/Volumes/Bob's \"Stick\" $(touch PWNED);\ny",
    };
    for (const char *w : words) {
        const QString word = QString::fromUtf8(w);
        SCOPED_TRACE(w);
        // "set --" makes the word the shell's positional parameters, and the "--" keeps a word
        // such as "-n" from being read as an option. Quoted, "My Stick" prints "1:My Stick"; bare,
        // it would print "2:My".
        const auto r = runWithin(QStringLiteral("set -- ") + shellQuote(word) + QStringLiteral("; printf '%s:%s' \"$#\" \"$1\""));
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        EXPECT_EQ(r.out, QStringLiteral("1:") + word);
    }
    // The path is relative, so this check has to come before the old working directory is
    // restored.
    EXPECT_FALSE(QFile::exists(QStringLiteral("PWNED")));
    QDir::setCurrent(oldCwd);
}

} // namespace
