// The window's applyPatch and isPatchApplied over real files: the game folder and the work
// directory in temporary folders, message boxes answered by the driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>

#include "app/Constants.h"
#include "app/QuenDaraTranslation.h"
#include "app/UiLanguage.h"
#include "distribution/FileDownloader.h"
#include "patching/WindowPatching.h"
#include "tests/support/MessageBoxDriver.h"
#include "tests/support/QtPath.h"
#include "tests/support/TestData.h"
#include "tests/support/TestLauncher.h"
#include "tests/support/WindowAccess.h"

#include <QRegularExpression>

#ifdef _WIN32
#include <windows.h>
#endif
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif

namespace {

using testdata::Bytes;

// Makes a deep copy, so the result outlives `b`. The size passes through int, so the input has to
// stay below 2 GiB.
QByteArray qbytes(const Bytes& b)
{
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()));
}

Bytes readBytes(const QString& path)
{
    return testdata::readFile(fsPath(path));
}

// Fixture that gives a test its own window and a temporary game folder with a 300,000-byte
// archive. Tests hand applyPatch patches built in memory, then compare the archive, the files in
// the work directory and the window's controls.
class WindowPatching : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A failed ASSERT ends SetUp, and GoogleTest then skips the test body, so no test runs on
        // a half-built game folder.
        ASSERT_TRUE(testLauncherRunning());
        ASSERT_TRUE(game.isValid());
        QDir(game.path()).mkpath(QStringLiteral("Game/Bin"));
        QDir(game.path()).mkpath(QStringLiteral("ZNGame"));
        archive = game.path() + QStringLiteral("/ZNGame/data.lpk");
        testdata::writeFile(fsPath(archive), source);
        // Stop the manifest download: these tests are about the archive only.
        auto*& downloader = WindowAccess::manifestDownloader(window);
        // `downloader` is a reference to the window's own pointer, so setting it to null clears
        // the window's member too. Signals are cut before the delete, so nothing reaches the
        // window from an object that is going away.
        if (downloader) {
            QObject::disconnect(downloader, nullptr, &window, nullptr);
            delete downloader;
            downloader = nullptr;
        }
        // Only the folder exists, not the executable: the window has to find ZNGame/data.lpk from
        // this path text, which mixes both kinds of separator.
        WindowAccess::gamePath(window) =
            QDir::toNativeSeparators(game.path()) + QStringLiteral("\\Game/Bin\\QuenDara.exe");
        WindowAccess::manifest(window) = {{"filename_EN", "http://127.0.0.1:9/en"},
                                          {"filename_EN_M", "http://127.0.0.1:9/enm"},
                                          {"filename_RU", "http://127.0.0.1:9/ru"}};
        // workDir does not belong to the fixture, so files from an earlier test could still be
        // there and would spoil checks that a reverse patch does not exist.
        QFile::remove(workDir + QStringLiteral("patch_KR.data"));
        QFile::remove(workDir + QStringLiteral("data.lpk"));
    }

    // A patch of 50 edits that fits `source` and no other archive. Different seeds stand for
    // different translations, such as 1 for English and 2 for Russian.
    QByteArray patchFor(std::uint64_t seed) const
    {
        return qbytes(
            testdata::makePatch(source, testdata::translationEdits(source.size(), 50, seed)));
    }

    // Declaration order matters: the driver exists before the window is built and outlives it, and
    // `ui` needs a finished window to refer to.
    MessageBoxDriver boxes;
    QuenDaraTranslation window;
    Ui::QuenDaraTranslationClass& ui = WindowAccess::ui(window);
    QTemporaryDir game;
    QString archive;
    const Bytes source = testdata::makeArchive(300000, 42);
};

TEST_F(WindowPatching, TranslationThenRestore)
{
    // Full round trip: applying leaves the untouched archive as data.lpk and the way back as
    // patch_KR.data in the work directory, and that reverse patch must then give back `source`
    // byte for byte.
    const QByteArray patch = patchFor(1);
    window.refreshLanguageButtons(true);
    ASSERT_TRUE(window.applyPatch(languageEnglish, patch));
    EXPECT_TRUE(boxes.texts().isEmpty()) << boxes.texts().join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(WindowAccess::currentLanguage(window), languageEnglish);
    EXPECT_EQ(ui.progressBar->format(), QStringLiteral("Applying patch...success!"));
    EXPECT_EQ(ui.progressBar->value(), ui.progressBar->maximum());
    EXPECT_TRUE(ui.pushButtonEnglish->isChecked());
    EXPECT_TRUE(ui.pushButtonStart->isEnabled());
    EXPECT_TRUE(window.isPatchApplied(patch));
    EXPECT_EQ(readBytes(workDir + QStringLiteral("data.lpk")), source);

    QFile reverseFile(workDir + QStringLiteral("patch_KR.data"));
    ASSERT_TRUE(reverseFile.open(QIODevice::ReadOnly));
    const QByteArray reverse = reverseFile.readAll();
    reverseFile.close();
    // The restore takes the same path as a translation; just the language and the patch differ,
    // and the caller supplies the bytes of the reverse patch.
    ASSERT_TRUE(window.applyPatch(languageOriginal, reverse));
    EXPECT_EQ(readBytes(archive), source);
    EXPECT_EQ(WindowAccess::currentLanguage(window), languageOriginal);
    // The bar says the original is back, in the window's language, not that a patch was applied.
    EXPECT_EQ(ui.progressBar->format(),
              QCoreApplication::translate("QuenDaraTranslation", "The original game is back."));
    EXPECT_NE(ui.progressBar->format(), QStringLiteral("Applying patch...success!"));
    EXPECT_FALSE(window.isPatchApplied(patch));
    EXPECT_FALSE(ui.pushButtonStart->isEnabled());
    // A restore keeps the reverse patch it used.
    EXPECT_TRUE(QFile::exists(workDir + QStringLiteral("patch_KR.data")));
}

TEST_F(WindowPatching, ProgressBarMovesWhileALargeArchiveIsPatched)
{
    // 48 MiB, so that patching lasts long enough to report steps. patchFor() is no use here, as
    // its edits are made for `source` and not for this archive.
    const Bytes large = testdata::makeArchive(48u << 20, 6);
    testdata::writeFile(fsPath(archive), large);
    const QByteArray patch =
        qbytes(testdata::makePatch(large, testdata::translationEdits(large.size(), 2000, 6)));
    std::vector<int> values;
    QObject::connect(ui.progressBar, &QProgressBar::valueChanged,
                     [&values](int v) { values.push_back(v); });
    ASSERT_TRUE(window.applyPatch(languageEnglish, patch));
    const int steps = static_cast<int>(
        std::count_if(values.begin(), values.end(), [](int v) { return v > 0 && v < 1000; }));
    EXPECT_GE(steps, 2) << "values seen: " << values.size();
    // The bar climbs on a scale of 1000 and is closed at 1 of 1, so the last value is lower than
    // those before it and is left out of the order check.
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end() - 1));
    EXPECT_EQ(ui.progressBar->value(), 1);
    EXPECT_EQ(ui.progressBar->maximum(), 1);
}

TEST_F(WindowPatching, AnotherTranslationIsUndoneFirst)
{
    const QByteArray english = patchFor(1);
    // Both patches are made against the original, so the Russian one fits only after the English
    // one has been undone. For the same reason data.lpk in the work directory must still hold the
    // original at the end, not the English archive.
    const QByteArray russian = patchFor(2);
    ASSERT_TRUE(window.applyPatch(languageEnglish, english));
    ASSERT_TRUE(window.applyPatch(languageRussian, russian));
    EXPECT_TRUE(boxes.texts().isEmpty());
    EXPECT_EQ(WindowAccess::currentLanguage(window), languageRussian);
    EXPECT_TRUE(window.isPatchApplied(russian));
    EXPECT_FALSE(window.isPatchApplied(english));
    EXPECT_EQ(readBytes(workDir + QStringLiteral("data.lpk")), source);
}

// One row of the failure table. `what` names the row in the test output through SCOPED_TRACE.
struct FailureCase
{
    const char* what;
    Languages lang;
    QByteArray patch;
    QString message; // the start of the message box's text
};

TEST_F(WindowPatching, FailuresSayWhatFailedAndReleaseTheControls)
{
    QByteArray damaged = patchFor(3);
    // Five bytes short, the data still begins like a patch, so it must be reported as damaged and
    // not as some other kind of file.
    damaged.chop(5);
    // A well-formed patch without edits, made for a different archive of 1000 bytes; what fails is
    // the match with the game's archive.
    const Bytes otherSource = testdata::makeArchive(1000, 9);
    const FailureCase cases[] = {
        {"not a patch", languageEnglish, QByteArrayLiteral("<html>"),
         QStringLiteral("Can't apply the patch: the file is not a patch file.")},
        {"restore without reverse patch", languageOriginal, QByteArray(),
         QStringLiteral("Can't restore the original game files")},
        {"cut download", languageEnglish, damaged,
         QStringLiteral("Can't apply the patch, it is damaged.")},
        {"other archive", languageRussian, qbytes(testdata::makePatch(otherSource, {})),
         QStringLiteral("Game files are different from expected, can't apply the patch.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from a language other than the requested one, so that each row asks for a real
        // change: a restore starts from English, a translation from the original.
        WindowAccess::currentLanguage(window) =
            c.lang == languageOriginal ? languageEnglish : languageOriginal;
        const Languages before = WindowAccess::currentLanguage(window);
        window.refreshLanguageButtons(true);
        // The driver collects boxes over all rows, so the check is for one more than before, not
        // for a total of one.
        const auto seen = boxes.seen().size();
        EXPECT_FALSE(window.applyPatch(c.lang, c.patch));
        ASSERT_EQ(boxes.seen().size(), seen + 1);
        EXPECT_TRUE(boxes.seen().back().text.startsWith(c.message))
            << boxes.seen().back().text.toStdString();
        EXPECT_TRUE(boxes.seen().back().title.isEmpty());
        EXPECT_EQ(WindowAccess::currentLanguage(window), before);
        EXPECT_EQ(ui.progressBar->format(), QStringLiteral("Applying patch...fail!"));
        EXPECT_EQ(ui.progressBar->value(), 0);
        EXPECT_EQ(readBytes(archive), source);
        // Out of the busy state: every offered language can be clicked again.
        EXPECT_TRUE(ui.pushButtonEnglish->isEnabled());
        EXPECT_TRUE(ui.pushButtonRussian->isEnabled());
    }
    // Failed attempts must not leave a reverse patch, since a later restore would take it for the
    // way back from a translation.
    EXPECT_FALSE(QFile::exists(workDir + QStringLiteral("patch_KR.data")));
}

#ifdef _WIN32
// The launcher holding the archive: with write sharing the translation is written into the
// archive and undone again; for reading only, the player reads who holds it and that nothing
// changed.
TEST_F(WindowPatching, ArchiveHeldByTheLauncher)
{
    const QByteArray patch = patchFor(5);
    const std::wstring name = fsPath(archive).wstring();
    // Delete sharing is not granted, so Windows refuses to rename or replace the archive while
    // this handle is open. Writing into the existing file is the way left.
    HANDLE held = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(window.applyPatch(languageEnglish, patch));
    EXPECT_TRUE(boxes.texts().isEmpty()) << boxes.texts().join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(window.isPatchApplied(patch));
    EXPECT_EQ(readBytes(workDir + QStringLiteral("data.lpk")), source);
    QFile reverseFile(workDir + QStringLiteral("patch_KR.data"));
    ASSERT_TRUE(reverseFile.open(QIODevice::ReadOnly));
    EXPECT_TRUE(window.applyPatch(languageOriginal, reverseFile.readAll()));
    EXPECT_EQ(readBytes(archive), source);
    CloseHandle(held);

    // With read sharing alone, opening the archive for writing fails with a sharing violation, so
    // the patch cannot be applied in place either.
    held = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(window.applyPatch(languageEnglish, patch));
    // Closed ahead of the ASSERT below, which returns on failure; a handle left open would keep
    // the temporary folder from being deleted.
    CloseHandle(held);
    ASSERT_EQ(boxes.texts().size(), 1);
    EXPECT_TRUE(boxes.texts()[0].startsWith(QStringLiteral("Another program is using the game "
                                                           "files, so they were not changed.")))
        << boxes.texts()[0].toStdString();
    EXPECT_EQ(readBytes(archive), source);
    // No temporary or partly written file may stay beside the archive after the refusal.
    EXPECT_EQ(QDir(QFileInfo(archive).absolutePath()).entryList(QDir::Files),
              QStringList{QStringLiteral("data.lpk")});
}
#endif

// Every refusal a player can meet while applying, provoked for real, in the window's language:
// with a Russian system no English sentence reaches a box, only names and paths.
class WindowPatchingRefusals : public WindowPatching
{
protected:
    // Three or more English words in a row, once paths, file names and names are taken out.
    static bool hasEnglishSentence(QString text)
    {
        // Drops each run of non-space characters that holds a slash, backslash, dot or colon. A
        // path with a space goes in two runs: `C:\Games\Quen` and `Dara\ZNGame\data.lpk`.
        text.remove(QRegularExpression(QStringLiteral("\\S*[/\\\\.:]\\S*")));
        text.remove(QStringLiteral("Quen Dara Translation"));
        text.remove(QStringLiteral("ORBEX"));
        // One word followed by at least two more, parted by spaces or commas. A line break ends a
        // run, so short leftovers on separate lines do not add up to a sentence.
        return QRegularExpression(QStringLiteral("[A-Za-z']+([ ,]+[A-Za-z']+){2,}"))
            .match(text)
            .hasMatch();
    }

    // Applies `patch` as `lang` and checks the refusal: one box that begins with `heading` in the
    // window's language, no English sentence in a Russian window, the archive as it was.
    void expectRefusal(Languages lang, const QByteArray& patch, const char* heading,
                       const QString& archivePath)
    {
        // The path is a parameter because the Linux cases use an archive on a disk of their own
        // instead of the fixture's.
        const Bytes before = readBytes(archivePath);
        WindowAccess::currentLanguage(window) =
            lang == languageOriginal ? languageEnglish : languageOriginal;
        const auto seen = boxes.texts().size();
        EXPECT_FALSE(window.applyPatch(lang, patch));
        // On failure this returns from the helper alone; the calling test goes on with its next
        // case.
        ASSERT_EQ(boxes.texts().size(), seen + 1);
        const QString text = boxes.texts().back();
        // `heading` is the English source text and is translated in the window's own context, so
        // the check holds in either language. The box may go on after it, for example with names
        // and paths.
        EXPECT_TRUE(text.startsWith(QCoreApplication::translate("QuenDaraTranslation", heading)))
            << text.toStdString();
        if (prefersRussian(QLocale::system().uiLanguages()))
            EXPECT_FALSE(hasEnglishSentence(text)) << text.toStdString();
        EXPECT_EQ(ui.progressBar->format(),
                  QCoreApplication::translate("QuenDaraTranslation", "Applying patch...fail!"));
        EXPECT_EQ(readBytes(archivePath), before);
    }
};

TEST_F(WindowPatchingRefusals, SayWhatHappenedInTheWindowsLanguage)
{
    // The check itself: a sentence is found, a path or a name alone is not.
    EXPECT_TRUE(hasEnglishSentence(QStringLiteral("Ошибка.\nAnother program is using it")));
    // Worked through: the word with the colon and both halves of the path go first, then the two
    // names. One Russian letter and a comma remain, so nothing matches.
    EXPECT_FALSE(hasEnglishSentence(QStringLiteral(
        "Файл: C:\\Games\\Quen Dara\\ZNGame\\data.lpk в ORBEX, Quen Dara Translation")));

    QByteArray damaged = patchFor(3);
    damaged.chop(5);
    const Bytes otherSource = testdata::makeArchive(1000, 9);
    // The headings stay untranslated here, as expectRefusal() looks up the translation.
    const struct
    {
        const char* what;
        Languages lang;
        QByteArray patch;
        const char* heading;
    } cases[] = {
        {"damaged patch", languageEnglish, damaged,
         "Can't apply the patch, it is damaged.\nThe game files were not changed."},
        {"not a patch", languageEnglish, QByteArrayLiteral("<html>"),
         "Can't apply the patch: the file is not a patch file."},
        {"wrong archive", languageRussian, qbytes(testdata::makePatch(otherSource, {})),
         "Game files are different from expected, can't apply the patch."},
        {"no way back", languageOriginal, QByteArray(),
         "Can't restore the original game files: the reverse patch patch_KR.data is missing or "
         "is not a patch file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectRefusal(c.lang, c.patch, c.heading, archive);
    }
#ifdef _WIN32
    // Held by another program that shares it for reading only.
    const HANDLE held =
        CreateFileW(fsPath(archive).wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    expectRefusal(languageEnglish, patchFor(4),
                  "Another program is using the game files, so they were not "
                  "changed.\nClose it and try again.",
                  archive);
    CloseHandle(held);
#endif
#ifdef __linux__
    // A disk too small for the patched copy, and a read-only one: small file systems of this
    // thread's own (the tests run as root in a namespace of their own; elsewhere they are left
    // out with a note).
    const QString disk = game.path() + QStringLiteral("/disk");
    ASSERT_TRUE(QDir().mkpath(disk));
    const QByteArray diskPath = QFile::encodeName(disk);
    // The order counts: a mount namespace of this thread's own, then private propagation so that
    // mounts do not reach the rest of the system, and then a 1 MiB disk in memory. If one step
    // fails, the later ones are not tried.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", diskPath.constData(), "tmpfs", 0, "size=1m") != 0) {
        std::printf("no file systems of its own here: the full and read-only disks are left out\n");
        return;
    }
    const QString onDisk = disk + QStringLiteral("/ZNGame/data.lpk");
    // Made after the mount, because a folder created before it would be hidden beneath the new
    // file system.
    ASSERT_TRUE(QDir().mkpath(disk + QStringLiteral("/ZNGame")));
    testdata::writeFile(fsPath(onDisk), source);
    // From here on the window works on the small disk; the fixture's archive is no longer the
    // target.
    WindowAccess::gamePath(window) = disk + QStringLiteral("/Game/Bin/QuenDara.exe");
    {
        SCOPED_TRACE("no space");
        // The archive takes 300,000 of 1,048,576 bytes and leaves about 748,000. A bare second
        // copy would fit, so the refusal expected here means that the window asks for more room
        // than that.
        expectRefusal(languageEnglish, patchFor(5),
                      "Not enough free space for patching.\nThe game files were not changed.",
                      onDisk);
        // The sizes and the disk are named.
        EXPECT_TRUE(boxes.texts().back().contains(disk + QStringLiteral("/ZNGame")))
            << boxes.texts().back().toStdString();
    }
    // Remounting keeps the archive already written. Root passes over file permissions, but a
    // read-only file system refuses its writes too.
    ASSERT_EQ(::mount(nullptr, diskPath.constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    {
        SCOPED_TRACE("read-only disk");
        // The disk is as small as before, yet the expected heading is the one about access, so
        // that refusal has to come ahead of the one about space.
        expectRefusal(languageEnglish, patchFor(5), "Can't change game files, access denied.",
                      onDisk);
    }
    ::umount2(diskPath.constData(), MNT_DETACH);
#endif
}

TEST_F(WindowPatching, StateDetectionOnlyReads)
{
    // Empty data and a bare four-byte beginning must both give a plain false. Asking about the
    // state shows no box, even once the archive is gone.
    EXPECT_FALSE(window.isPatchApplied(QByteArray()));
    EXPECT_FALSE(window.isPatchApplied(QByteArrayLiteral("PTCH")));
    const QByteArray patch = patchFor(4);
    EXPECT_FALSE(window.isPatchApplied(patch));
    QFile::remove(archive);
    EXPECT_FALSE(window.isPatchApplied(patch));
    EXPECT_TRUE(boxes.texts().isEmpty());
    EXPECT_EQ(WindowAccess::currentLanguage(window), languageOriginal);
}

TEST_F(WindowPatching, CopyFileReplacesOnlyWithACompleteCopy)
{
    QTemporaryDir dir;
    const QString from = dir.filePath(QStringLiteral("from"));
    const QString to = dir.filePath(QStringLiteral("to"));
    testdata::writeFile(fsPath(from), source);
    // An existing target must be replaced in full, not kept or partly overwritten.
    testdata::writeFile(fsPath(to), {'o', 'l', 'd'});
    ASSERT_TRUE(copyFile(from, to));
    EXPECT_EQ(readBytes(to), source);
    // A missing source must fail before the target is touched, so `to` still holds the earlier
    // copy.
    EXPECT_FALSE(copyFile(dir.filePath(QStringLiteral("missing")), to));
    EXPECT_EQ(readBytes(to), source);
    EXPECT_FALSE(copyFile(from, dir.filePath(QStringLiteral("no/such/folder/to"))));
    // Just `from` and `to` may remain: neither the failed copies nor the successful one may leave
    // a temporary file behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 2);
}

} // namespace
