/*
 * Carries an update through its last two processes. The staged copy runs finishStagedUpdate(): it
 * waits for the earlier program to end, puts the new version in that program's place and starts it
 * with the arguments it was given itself. In a program started by an update, clearAfterUpdate()
 * then waits for the staged copy in turn before it removes leftovers. Both learn from
 * updatedProcessId() which process to wait for, and zero means there is none.
 */
#include "app/ProgramUpdateStart.h"

#include <chrono>
#include <thread>

#include <QApplication>
#include <QDir>

#include "app/Messages.h"
#include "app/RunLog.h"
#include "core/FileIo.h"
#include "core/ProgramSwap.h"

namespace {

std::filesystem::path ownFile()
{
    return qdt::pathFromUtf8(
        QDir::toNativeSeparators(QCoreApplication::applicationFilePath()).toStdString());
}

std::vector<std::string> ownArguments()
{
    // Entry 0 is the program's own name, so the copy starts at 1: from "patcher", "a", "b" it
    // keeps "a", "b".
    std::vector<std::string> arguments;
    const QStringList all = QCoreApplication::arguments();
    for (int i = 1; i < all.size(); ++i)
        arguments.push_back(all[i].toStdString());
    return arguments;
}

// How long the earlier program may take to end, and an antivirus that scans it to let it go.
constexpr int kOldProgramEndMs = 60000;
// A pause follows every failed attempt, the last one too: 20 times 500 ms is 10 seconds of waiting
// before the update is given up.
constexpr int kMoveAttempts = 20;
constexpr int kMovePauseMs = 500;

} // namespace

// No value means this program is not a staged copy; 0 means the finished program was started, and
// 1 that a message has told the player what stopped the update.
std::optional<int> finishStagedUpdate()
{
    const std::filesystem::path self = ownFile();
    const std::filesystem::path program = qdt::programOfStagedCopy(self);
    if (program.empty())
        return std::nullopt;
    const QString programText = QString::fromStdString(qdt::displayPath(program));
    // Started by hand, it may be what a stopped update left half-written: never moved into place.
    if (qdt::updatedProcessId() == 0) {
        showMessage(QApplication::translate(
                        "QuenDaraTranslation",
                        "This file is what an update left behind; it is removed at the next "
                        "start. Please start the patcher itself:\n%1")
                        .arg(programText));
        return 1;
    }
    qdt::announceStagedCopyRuns();
    if (!qdt::waitForProcessEnd(qdt::updatedProcessId(), kOldProgramEndMs)) {
        showMessage(QApplication::translate(
                        "QuenDaraTranslation",
                        "The update could not be finished: the earlier version of the patcher is "
                        "still running.\nIt stays in place as\n%1\nPlease close it and start it "
                        "again: it offers the update again.")
                        .arg(programText));
        return 1;
    }
    // Holds the outcome of the latest attempt, so the message below gives the reason for the last
    // failure.
    qdt::Status moved;
    for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
        moved = qdt::moveStagedIntoPlace(self, program);
        if (moved)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kMovePauseMs));
    }
    if (!moved) {
        showMessage(QApplication::translate(
                        "QuenDaraTranslation",
                        "The update could not be finished: the new version can't take the place "
                        "of\n%1\n%2\nThe earlier version stays in place: start it again, or "
                        "download the new version from the translators' page.")
                        .arg(programText, QString::fromStdString(moved.detail)));
        return 1;
    }
    // From here on the new version is in place, so a failure asks the player only to start it, not
    // to update again.
    const qdt::Status started = qdt::startFinishedProgram(program, ownArguments());
    if (!started) {
        showMessage(QApplication::translate(
                        "QuenDaraTranslation",
                        "The patcher is updated, but could not start again:\n%1\nPlease start "
                        "it yourself:\n%2")
                        .arg(QString::fromStdString(started.detail), programText));
        return 1;
    }
    return 0;
}

void clearAfterUpdate()
{
    if (const std::uint64_t stagedCopy = qdt::updatedProcessId()) {
        runlog::write(
            QStringLiteral("started by an update; waiting for process %1 to end").arg(stagedCopy));
        // The result is not looked at: after 60 seconds the removal below goes ahead even if that
        // process still runs.
        qdt::waitForProcessEnd(stagedCopy, kOldProgramEndMs);
    }
    for (const auto& removed : qdt::removeStagedCopies(ownFile()))
        runlog::write(QStringLiteral("removed what an update left: ") +
                      QString::fromStdString(qdt::displayPath(removed)));
}
