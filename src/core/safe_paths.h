#pragma once

#include <QString>
#include <QStringList>

namespace torva {

// Longest name, in UTF-8 bytes, that safe_file_name returns (the caller
// still adds a suffix and an extension, and file systems stop at 255).
inline constexpr int kMaxSafeNameBytes = 120;

// One path segment made from outside text such as a card or set id. Path
// separators, control characters (NUL included) and the characters Windows
// refuses in names become '_'; a name that had to change, "." and "..", and
// one longer than kMaxSafeNameBytes get a digest of the original, so two
// ids never share a file. Ordinary names come back unchanged.
QString safe_file_name(const QString &name);

// dir + '/' + name, after checking that the result lies directly inside
// dir; throws std::runtime_error otherwise.
QString path_in_folder(const QString &dir, const QString &name);

// Whether `path` lies inside `dir` (at any depth), compared on cleaned
// absolute paths; symbolic links are not followed.
bool is_inside_folder(const QString &dir, const QString &path);

// The picture types the program stores, lower case without the point.
const QStringList &picture_types();

// The extension of a file name (point included, letter case as written)
// when it is one of picture_types(); empty otherwise. Leading points belong
// to the name, so ".png" alone has no extension.
QString picture_extension(const QString &file_name);

} // namespace torva
