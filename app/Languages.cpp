#include "app/Languages.h"

#include "app/Constants.h"
#include "app/RunLog.h"
#include "core/CheckedFile.h"
#include "core/LanguageTable.h"
#include "patching/PatchFormat.h"

QString languageKeySuffix(Languages lang)
{
    // Every value that is no translation reads the Russian keys, as it always has.
    const bool translation = lang >= 0 && static_cast<std::size_t>(lang) < qdt::kLanguageCount;
    return QString::fromLatin1(qdt::kLanguageTable[translation ? lang : languageRussian].suffix);
}

QString patchFileName(Languages lang)
{
    if (lang == languageOriginal)
        return QString::fromLatin1(qdt::kReversePatchFile);
    if (lang < 0 || static_cast<std::size_t>(lang) >= qdt::kLanguageCount)
        return QString();
    return QString::fromLatin1(qdt::kLanguageTable[lang].cacheFile);
}

QByteArray readPatchFile(Languages lang)
{
    const QString name = patchFileName(lang);
    if (name.isEmpty())
        return QByteArray();
    // Anyone may have put a pipe, a device or a link under a patch's name: what is not a regular
    // file of a patch's size is refused unread and counts as missing.
    const auto bytes =
        qdt::readSmallRegularFile(qdt::pathFromUtf8(QString(workDir + name).toStdString()),
                                  static_cast<std::size_t>(qdt::kMaxPatchSize));
    if (!bytes) {
        if (bytes.status.kind != qdt::ErrorKind::NotFound)
            runlog::write(QStringLiteral("%1 is not used: %2")
                              .arg(name, QString::fromStdString(bytes.status.detail)));
        return QByteArray();
    }
    return QByteArray(reinterpret_cast<const char*>(bytes.value.data()),
                      static_cast<int>(bytes.value.size()));
}
