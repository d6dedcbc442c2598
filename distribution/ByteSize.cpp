#include "distribution/ByteSize.h"

#include <cmath>

#include <QCoreApplication>

namespace {

// `value` with two significant digits below ten and whole from ten on, without trailing zeros.
QString significant(double value)
{
    int decimals = 0;
    if (value > 0 && value < 10)
        decimals = qBound(1, 1 - static_cast<int>(std::floor(std::log10(value))), 6);
    QString number = QString::number(value, 'f', decimals);
    if (number.contains(QLatin1Char('.'))) {
        while (number.endsWith(QLatin1Char('0')))
            number.chop(1);
        if (number.endsWith(QLatin1Char('.')))
            number.chop(1);
    }
    return number;
}

} // namespace

QString megabytes(qint64 bytes)
{
    // A few bytes written as a millionth of a megabyte read as nothing at all.
    if (bytes < 1024)
        return QCoreApplication::translate("ByteSize", "%1 bytes").arg(bytes);
    if (bytes < (1 << 20))
        return QCoreApplication::translate("ByteSize", "%1 KB")
            .arg(significant(static_cast<double>(bytes) / 1024));
    return QCoreApplication::translate("ByteSize", "%1 MB")
        .arg(significant(static_cast<double>(bytes) / (1 << 20)));
}
