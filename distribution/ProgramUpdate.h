// A newer players' program that a verified release offers, and getting it in place of this one:
// downloaded into the work folder (resumed like a patch), checked against the signed size and
// SHA-256, written beside the running program under a staged name and started from there; the
// staged copy finishes the swap once this program has ended (core/ProgramSwap.h).
#pragma once

#include <optional>

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "core/ReleaseCrypto.h"
#include "distribution/FileDownloader.h"

class MirrorDownload;

struct OfferedProgram
{
    QUrl url;         // the first address
    QList<QUrl> urls; // every address to try, in order: `url`, then its mirrors
    qint64 size = 0;
    qdt::Sha256Digest digest{};
    QString notes;      // empty when none, or when they break the rules
    qint32 version = 0; // the manifest's version: the program's
};

// The program the manifest offers for `platform` ("windows"), with its mirrors that pass the
// address rule, when its first address passes it and its size (1 byte to the bound) and SHA-256 are
// well-formed; else none. Not a judgement of the manifest: only a verified release may be acted on.
std::optional<OfferedProgram> offeredProgram(const nlohmann::json& manifest,
                                             const std::string& platform);

// The platform this build's program is published for, or empty where none is ("windows" on
// Windows; Linux players get no program to update to).
std::string ownPlatform();

// Whether to offer the update: release keys in force, the manifest verified (a serial), a higher
// version than ours, and a program for our platform.
bool updateOffered(bool keysInForce, bool verified, qint32 published, quint32 ours,
                   const std::optional<OfferedProgram>& program);

// One update, from the download to the start of the staged copy; says once, with finished(),
// whether the staged copy runs (then this program ends) and, if not, why (nothing was changed
// then, beside a staged copy the next start removes).
class ProgramUpdate : public QObject
{
    Q_OBJECT

public:
    // `program`: the running program's file; `workDir`: where the download is kept (resumed by
    // a later run); `arguments`: this program's own, given to the new one.
    ProgramUpdate(OfferedProgram offer, QString program, QString workDir, QStringList arguments,
                  FileDownloader::ProgressCallback progress, QObject* parent);
    ~ProgramUpdate() override;
    void start();
    void cancel();

signals:
    void finished(bool ok, const QString& failure);

private:
    void downloaded(const DownloadResult& result, int tried, const QUrl& from);
    QString install(const QByteArray& bytes, const QUrl& from);

    OfferedProgram offer_;
    QString program_;
    QString workDir_;
    QStringList arguments_;
    FileDownloader::ProgressCallback progress_;
    MirrorDownload* downloader_ = nullptr;
};
