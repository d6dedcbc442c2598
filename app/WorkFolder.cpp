#include "app/WorkFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#endif

namespace {

QString withoutTrailingSlash(QString path)
{
    while (path.size() > 1 && (path.endsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('\\'))))
        path.chop(1);
    return path;
}

} // namespace

QString settledWorkFolder(const QString& path)
{
#ifdef _WIN32
    return path;
#else
    if (path.isEmpty() || QDir::isRelativePath(path))
        return path; // no home: the folder stays relative, as it always was
    // canonicalFilePath resolves every link on the way; a folder that does not exist yet (the
    // first start) is made where its name says, under the settled home.
    const QString folder = withoutTrailingSlash(path);
    const QFileInfo info(folder);
    QString settled = info.canonicalFilePath();
    if (settled.isEmpty()) {
        if (info.isSymLink())
            return path; // a link that leads nowhere: the start says the folder can't be used
        const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
        if (parent.isEmpty())
            return path;
        settled = QDir(parent).filePath(info.fileName());
    }
    return settled.endsWith(QLatin1Char('/')) ? settled : settled + QLatin1Char('/');
#endif
}

#ifdef _WIN32

WorkFolderHold::WorkFolderHold(const QString& folder)
{
    const QString native = QDir::toNativeSeparators(withoutTrailingSlash(folder));
    const auto* name = reinterpret_cast<const wchar_t*>(native.utf16());
    QDir().mkpath(folder);
    const DWORD attributes = GetFileAttributesW(name);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        problem_ = QStringLiteral("it can't be made (Windows error %1): check that the folder "
                                  "it is in can be written")
                       .arg(GetLastError());
        return;
    }
    // The folder itself, never what a link leads to; deleting and renaming it are not shared.
    HANDLE h = CreateFileW(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        problem_ = QStringLiteral("it can't be opened (Windows error %1)").arg(GetLastError());
        return;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool tagRead = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag);
    // Both views: the name's attributes as the directory lists them, and the opened folder's.
    const bool reparse = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
                         (tagRead && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT));
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                           (!tagRead || (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY));
    if (reparse || !directory) {
        CloseHandle(h);
        link_ = reparse;
        problem_ = reparse ? QStringLiteral("it is a link to another folder (a junction or a "
                                            "symbolic link)")
                           : QStringLiteral("it is not a folder");
        return;
    }
    handle_ = h;
}

WorkFolderHold::~WorkFolderHold()
{
    if (handle_)
        CloseHandle(static_cast<HANDLE>(handle_));
}

#else

WorkFolderHold::WorkFolderHold(const QString& folder)
{
    QDir().mkpath(folder);
    struct stat st{};
    const QByteArray name = QFile::encodeName(withoutTrailingSlash(folder));
    if (::lstat(name.constData(), &st) != 0) {
        problem_ = QStringLiteral("it can't be made (%1): check that the folder it is in can be "
                                  "written")
                       .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    // The folder was settled with its links followed: a link here now was put in since.
    if (S_ISLNK(st.st_mode)) {
        link_ = true;
        problem_ = QStringLiteral("it is a link to another folder");
    } else if (!S_ISDIR(st.st_mode)) {
        problem_ = QStringLiteral("it is not a folder");
    }
}

WorkFolderHold::~WorkFolderHold() = default;

#endif
