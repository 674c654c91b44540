/*
 * Turns outside text into single file-name segments, checks that paths stay within a folder, and
 * recognises picture extensions. safe_file_name swaps refused characters for '_' and, when
 * anything changed or the name is too long, keeps whole characters up to a byte limit and appends
 * a digest of the original. path_in_folder and is_inside_folder compare cleaned absolute paths as
 * text.
 */
#include "core/safe_paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#include <stdexcept>

namespace torva {

namespace {

bool is_refused(QChar c)
{
    const char16_t u = c.unicode();
    // C0 controls (NUL included) and DEL are refused; every character above 0x7f passes.
    if (u < 0x20 || u == 0x7f)
        return true;
    switch (u) {
    case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        return true;
    default:
        return false;
    }
}

QString digest_of(const QString &name)
{
    // First 16 hex digits of the SHA-256 of the untouched name, so "a/b" becomes "a_b-" plus a
    // digest and cannot collide with a plain "a_b".
    return QString::fromLatin1(
        QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

QString clean_absolute(const QString &path)
{
    return QDir::cleanPath(QDir(path).absolutePath());
}

} // namespace

QString safe_file_name(const QString &name)
{
    QString out;
    out.reserve(name.size());
    bool changed = false;
    for (const QChar c : name) {
        if (is_refused(c)) {
            out += QLatin1Char('_');
            changed = true;
        } else {
            out += c;
        }
    }
    // The loop leaves these unchanged, but they name the folder itself or its parent.
    if (out == QLatin1String(".") || out == QLatin1String(".."))
        changed = true;
    const qsizetype bytes = out.toUtf8().size();
    if (!changed && bytes <= kMaxSafeNameBytes)
        return out;

    // "-" and 16 hex digits follow the kept part.
    const QString tail = QLatin1Char('-') + digest_of(name);
    // The tail is ASCII, so room is 120 - 17 = 103 UTF-8 bytes.
    const qsizetype room = kMaxSafeNameBytes - tail.size();
    QString kept;
    qsizetype used = 0;
    for (qsizetype i = 0; i < out.size(); ++i) {
        // A surrogate pair is kept or dropped whole.
        const qsizetype len = out.at(i).isHighSurrogate() && i + 1 < out.size() ? 2 : 1;
        const qsizetype piece = out.mid(i, len).toUtf8().size();
        // Stops at the first character that does not fit, so a name of 3-byte characters keeps 34
        // of them (102 bytes).
        if (used + piece > room)
            break;
        kept += out.mid(i, len);
        used += piece;
        i += len - 1;
    }
    // Points alone would still read as "." or "..".
    if (kept.count(QLatin1Char('.')) == kept.size())
        kept.replace(QLatin1Char('.'), QLatin1Char('_'));
    return kept + tail;
}

QString path_in_folder(const QString &dir, const QString &name)
{
    const QString path = dir + QLatin1Char('/') + name;
    const QString base = clean_absolute(dir);
    const bool plain = !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
                       && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
                       && !name.contains(QChar(u'\0'));
    // The parent of the cleaned join must be base itself, so the name is a direct child; the
    // uncleaned join is what gets returned.
    if (!plain || QFileInfo(QDir::cleanPath(base + QLatin1Char('/') + name)).path() != base)
        throw std::runtime_error(QStringLiteral("Refused a file name outside %1").arg(dir).toStdString());
    return path;
}

bool is_inside_folder(const QString &dir, const QString &path)
{
    if (dir.isEmpty() || path.isEmpty() || path.contains(QChar(u'\0')))
        return false;
    QString base = clean_absolute(dir);
    // The trailing slash stops "/a/bc" from matching dir "/a/b", and the size check keeps dir
    // itself from counting as inside.
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    const QString full = clean_absolute(path);
    return full.startsWith(base) && full.size() > base.size();
}

const QStringList &picture_types()
{
    static const QStringList types = {QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                      QStringLiteral("webp"), QStringLiteral("gif"), QStringLiteral("bmp")};
    return types;
}

QString picture_extension(const QString &file_name)
{
    qsizetype first = 0;
    // Leading points are skipped, so ".png" has no extension while "..x.png" gives ".png".
    while (first < file_name.size() && file_name.at(first) == QLatin1Char('.'))
        ++first;
    const qsizetype dot = file_name.lastIndexOf(QLatin1Char('.'));
    if (dot < first)
        return QString();
    const QString ext = file_name.mid(dot);
    // Only the last extension counts: "a.tar.png" gives ".png", "a.png.txt" gives nothing.
    if (!picture_types().contains(ext.mid(1), Qt::CaseInsensitive))
        return QString();
    return ext;
}

} // namespace torva
