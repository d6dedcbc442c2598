// The work folder is settled once at start and used as that folder from then on.
#pragma once

#include <QString>

// The folder `path` names (with its trailing "/"), as it will be used for the whole run. Where the
// program runs as the player (Linux, macOS), a link the player made to another folder (on another
// disk, say) is followed here, once: the folder it leads to now is the one used, and a link made
// to point elsewhere later changes nothing. On Windows the path is kept as it is: a link there is
// refused by WorkFolderHold.
QString settledWorkFolder(const QString& path);

// Makes the work folder when it is missing and holds it for as long as the object lives.
// On Windows, where the program runs with administrator rights, the folder must be a real folder:
// a junction or a symbolic link in the player's profile would let anyone who can write there
// point the program's fixed file names at any folder of the system. It is held open without
// sharing its deletion, so that it can't be renamed, removed or swapped for a link while the
// program runs. Elsewhere the settled folder must still be a folder, not a link.
class WorkFolderHold
{
public:
    explicit WorkFolderHold(const QString& folder);
    ~WorkFolderHold();
    WorkFolderHold(const WorkFolderHold&) = delete;
    WorkFolderHold& operator=(const WorkFolderHold&) = delete;

    // Empty when the folder is held; otherwise why it can't be used, as a sentence.
    QString problem() const { return problem_; }
    // The folder is a link or junction (the player can delete the link).
    bool isLink() const { return link_; }

private:
    QString problem_;
    bool link_ = false;
#ifdef _WIN32
    void* handle_ = nullptr;
#endif
};
