// Amounts of data as players read them in messages.
#pragma once

#include <QString>
#include <QtGlobal>

// `bytes` in megabytes of 2^20 bytes from one megabyte on, the unit the progress bar counts in
// too: whole numbers from ten on ("1024 MB"), two significant digits below ("1.5 MB"). Less than
// that reads in kilobytes of 1024 bytes the same way ("100 KB", "2.9 KB"), and less than a
// kilobyte in bytes ("1000 bytes").
QString megabytes(qint64 bytes);
