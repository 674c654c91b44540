#pragma once

#include "services/timing.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace torva {

struct Config;

// A message that could not be built or sent. curl_code() is libcurl's
// CURLcode, or 0 when the message was refused before any connection.
class EmailError : public std::runtime_error {
public:
    explicit EmailError(const std::string &what, int curl_code = 0);

    int curl_code() const noexcept { return m_curl_code; }

private:
    int m_curl_code;
};

// Sends plain-text e-mail through one SMTP server. The connection always
// starts plain and is upgraded with STARTTLS before the login, so a port
// that expects TLS from the first byte (465) does not work.
class EmailService {
public:
    static constexpr std::chrono::seconds kDefaultTimeout{30};

    // Only stores the settings; nothing connects before a send.
    EmailService(QString host, int port, QString user, std::optional<QString> password,
                 QString from_addr);

    static EmailService from_config(const Config &cfg);

    // Trust this CA bundle instead of the system's.
    void set_ca_file(const QString &path) { m_ca_file = path; }
    // Longest wait for the connection and for each server reply.
    void set_timeout(std::chrono::seconds timeout) { m_timeout = timeout; }
    void set_log_sink(LogSink sink) { m_sink = std::move(sink); }

    const QString &host() const { return m_host; }
    int port() const { return m_port; }
    const QString &user() const { return m_user; }
    const QString &from_addr() const { return m_from_addr; }

    // Sends one message to one recipient and writes a line per step to the
    // log sink. Every failure reaches the caller as an EmailError (or what
    // the log sink threw); nothing is retried.
    void send_email_via_smtp(const QString &to_addr, const QString &subject,
                             const QString &body) const;

private:
    QString m_host;
    int m_port;
    QString m_user;
    std::optional<QString> m_password;
    QString m_from_addr;
    QString m_ca_file;
    std::chrono::seconds m_timeout = kDefaultTimeout;
    LogSink m_sink = log_line;
};

// The crash report mail of database mode: From SMTP_USER to TORVA_CRASH_EMAIL,
// the body as text and every attachment file as a text/plain part named by
// its base name. Writes "[CRASH REPORTING] ..." lines (times since the
// start) instead of the "[SMTP]" ones and no total. Throws like
// send_email_via_smtp, also when an attachment cannot be read.
void send_crash_email(const QString &subject, const QString &body, const QStringList &attachments);
void send_crash_email(const Config &cfg, const QString &subject, const QString &body,
                      const QStringList &attachments, const LogSink &sink);

} // namespace torva
