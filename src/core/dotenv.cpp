/*
 * Loads .env-style KEY=value files into the process environment without overriding variables
 * already set. find_dotenv walks up from a folder to the nearest .env, parse_dotenv turns text
 * into ordered pairs, and load_env_file applies them; load_dotenv chains them and returns the path
 * used.
 */
#include "core/dotenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace torva {

QString find_dotenv(const QString &start_dir)
{
    QDir dir(QDir(start_dir).absolutePath());
    while (true) {
        const QString candidate = dir.filePath(QStringLiteral(".env"));
        if (QFileInfo(candidate).isFile())
            return candidate;
        // cdUp fails at the filesystem root, which ends the search with an empty path.
        if (!dir.cdUp())
            return QString();
    }
}

namespace {

QString unquote(QString value)
{
    value = value.trimmed();
    if (value.size() >= 2) {
        const QChar first = value.front();
        // Quotes are removed only when both ends carry the same quote. Inside double quotes \n and
        // \" are unescaped, single quotes are literal, and a quoted value keeps any " #".
        if ((first == QLatin1Char('"') || first == QLatin1Char('\'')) && value.back() == first) {
            QString inner = value.mid(1, value.size() - 2);
            if (first == QLatin1Char('"')) {
                inner.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
                inner.replace(QStringLiteral("\\\""), QStringLiteral("\""));
            }
            return inner;
        }
    }
    // Unquoted: a " #" starts a trailing comment.
    const qsizetype hash = value.indexOf(QStringLiteral(" #"));
    if (hash >= 0)
        value = value.left(hash).trimmed();
    return value;
}

} // namespace

QList<QPair<QString, QString>> parse_dotenv(const QString &text)
{
    QList<QPair<QString, QString>> out;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (QString line : lines) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QStringLiteral("export ")))
            line = line.mid(7).trimmed();
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Skips lines with no '=' and lines that begin with '=', since those have no key.
        if (eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        // A key containing a space, such as "MY KEY=1", skips the line.
        if (key.isEmpty() || key.contains(QLatin1Char(' ')))
            continue;
        out.append({key, unquote(line.mid(eq + 1))});
    }
    return out;
}

bool load_env_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const auto entries = parse_dotenv(QString::fromUtf8(file.readAll()));
    for (const auto &[key, value] : entries) {
        const QByteArray name = key.toUtf8();
        // Already-set variables are skipped, and once a key is put it counts as set, so within one
        // file the first of two duplicate keys wins.
        if (qEnvironmentVariableIsSet(name.constData()))
            continue;
        qputenv(name.constData(), value.toUtf8());
    }
    return true;
}

QString load_dotenv(const QString &start_dir)
{
    const QString path = find_dotenv(start_dir);
    // An empty result means either no .env was found or the file could not be opened.
    if (path.isEmpty() || !load_env_file(path))
        return QString();
    return path;
}

} // namespace torva
