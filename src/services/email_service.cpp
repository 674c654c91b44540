/*
 * Builds e-mail messages in memory and sends each one over a single libcurl SMTP transfer that
 * must switch to TLS. build_message and crash_message produce the bytes. run_smtp configures the
 * curl handle and feeds those bytes through read_callback, while a Conversation reads curl's debug
 * stream and writes progress lines to the log sink. If the sink throws inside a callback, the
 * exception is stored, the transfer is stopped from the progress and read callbacks, and the
 * exception is rethrown once curl_easy_perform returns. EmailService::send_email_via_smtp and
 * send_crash_email differ in sender, message shape and log prefix.
 */
#include "services/email_service.h"

#include "core/config.h"
#include "data/net/http_client.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QRandomGenerator>

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

namespace torva {

namespace {

using Clock = std::chrono::steady_clock;

QString seconds_since(Clock::time_point start)
{
    // Gives elapsed seconds with three decimals; 1.23456 s becomes "1.235".
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return QString::number(s, 'f', 3);
}

// Base64 in lines of 76 characters, as MIME requires.
QByteArray base64_lines(const QByteArray &data)
{
    const QByteArray encoded = data.toBase64();
    QByteArray out;
    // Reserves two bytes of CRLF per full 76-character line plus slack; 152 encoded characters
    // reserve 152 + 4 + 2.
    out.reserve(encoded.size() + encoded.size() / 76 * 2 + 2);
    // The last line may be shorter than 76. Empty input gives empty output because the loop never
    // runs.
    for (qsizetype i = 0; i < encoded.size(); i += 76) {
        out += encoded.mid(i, 76);
        out += "\r\n";
    }
    return out;
}

// Text in MIME canonical form: UTF-8 with CRLF line ends.
QByteArray canonical_text(const QString &text)
{
    QString t = text;
    // The order matters: CRLF is collapsed first so it is not doubled, a lone CR then becomes LF,
    // and finally every LF becomes CRLF. "a\r\nb\rc\n" becomes "a\r\nb\r\nc\r\n".
    t.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    t.replace(QLatin1String("\n"), QLatin1String("\r\n"));
    return t.toUtf8();
}

// True only for printable ASCII (0x20 to 0x7e) with no "=?", which would read as the start of an
// encoded word. An empty string is plain.
bool is_plain_header_text(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return false;
    }
    return !text.contains(QLatin1String("=?"));
}

// The Subject header line. Anything but short plain ASCII becomes RFC 2047
// encoded words; each word holds whole UTF-8 characters and the folded lines
// stay under 78 characters.
QByteArray subject_header(const QString &subject)
{
    static const QByteArray name = "Subject: ";
    // "Subject: " is 9 characters, so a plain subject of up to 69 characters goes out unencoded;
    // toLatin1 is lossless because it is ASCII.
    if (is_plain_header_text(subject) && name.size() + subject.size() <= 78)
        return name + subject.toLatin1() + "\r\n";

    // The first line is 9 + 10 ("=?UTF-8?B?") + 56 + 2 ("?=") = 77 characters; folded lines start
    // with one space instead.
    constexpr qsizetype kMaxChunk = 42; // 56 base64 characters per word
    const QByteArray utf8 = subject.toUtf8();
    QByteArray out = name;
    qsizetype pos = 0;
    // The do-while emits at least one word, and an empty subject never gets here because it counts
    // as plain. A backed-off end stops on a leading byte, so that character begins the next word.
    do {
        qsizetype end = std::min(pos + kMaxChunk, utf8.size());
        // Never end a word inside a character: back off over continuation bytes.
        while (end < utf8.size() && end > pos
               && (static_cast<unsigned char>(utf8[end]) & 0xc0) == 0x80)
            --end;
        // Every word after the first goes on a folded continuation line, which begins with a
        // space.
        if (pos > 0)
            out += "\r\n ";
        out += "=?UTF-8?B?" + utf8.mid(pos, end - pos).toBase64() + "?=";
        pos = end;
    } while (pos < utf8.size());
    return out + "\r\n";
}

// A line break in an address would end the From or To header and start a new header line, so it is
// refused here before anything is sent.
void check_address(const QString &address, const char *role)
{
    if (address.trimmed().isEmpty())
        throw EmailError(std::string("The ") + role + " address is empty");
    if (address.contains(QLatin1Char('\r')) || address.contains(QLatin1Char('\n')))
        throw EmailError(std::string("The ") + role + " address contains a line break");
}

// The addresses are checked first, so a bad one throws EmailError with code 0 before any
// connection. After the headers comes a blank line, then the body in base64.
QByteArray build_message(const QString &from_addr, const QString &to_addr,
                         const QString &subject, const QString &body)
{
    check_address(from_addr, "sender");
    check_address(to_addr, "recipient");
    QByteArray msg;
    msg += subject_header(subject);
    msg += "From: " + from_addr.toUtf8() + "\r\n";
    msg += "To: " + to_addr.toUtf8() + "\r\n";
    msg += "MIME-Version: 1.0\r\n";
    msg += "Content-Type: text/plain; charset=UTF-8\r\n";
    msg += "Content-Transfer-Encoding: base64\r\n";
    msg += "\r\n";
    msg += base64_lines(canonical_text(body));
    return msg;
}

// "::1" becomes "[::1]". A bracketed literal, a host name or an IPv4 address passes unchanged.
QByteArray url_host(const QString &host)
{
    // An IPv6 literal needs brackets inside a URL.
    if (host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('[')))
        return "[" + host.toUtf8() + "]";
    return host.toUtf8();
}

// Follows the SMTP conversation through libcurl's debug stream and writes a
// line when a step starts or ends. curl's own text is never passed on: part
// of it is the login.
// Which lines the conversation writes: the prefix of each, and whether the
// times are per step or all since `start`.
struct LineSet {
    QString prefix = QStringLiteral("[SMTP]");
    // When true, step_done and the TLS line measure from the conversation's start instead of from
    // the beginning of the current step.
    bool since_start = false;
};

// Its flags form a one-way sequence: each is set at most once, and most are only checked after an
// earlier flag is set, so only the first matching command or reply in protocol order is reported.
class Conversation {
public:
    // The sink is held by reference and must outlive the conversation.
    Conversation(const LogSink &sink, Clock::time_point start, LineSet lines = {})
        : m_sink(sink), m_start(start), m_step(start), m_lines(std::move(lines))
    {
    }

    void on_debug(curl_infotype type, const QByteArray &line)
    {
        // After the sink has thrown once, every later debug event is ignored.
        if (m_error)
            return;
        try {
            switch (type) {
            case CURLINFO_TEXT:
                on_text(line);
                break;
            case CURLINFO_HEADER_OUT:
                on_command(line);
                break;
            case CURLINFO_HEADER_IN:
                on_reply(line);
                break;
            default:
                break;
            }
        } catch (...) {
            // Must not cross libcurl's C frames; rethrown after the transfer.
            m_error = std::current_exception();
        }
    }

    // The progress and read callbacks poll this to stop the transfer.
    bool failed() const { return static_cast<bool>(m_error); }
    void rethrow_if_failed() const
    {
        if (m_error)
            std::rethrow_exception(m_error);
    }
    Clock::time_point start() const { return m_start; }

private:
    // The text may hold "%1", which step_done fills with the elapsed time.
    QString step_line(const char *text) const
    {
        return m_lines.prefix + QLatin1Char(' ') + QLatin1String(text);
    }
    Clock::time_point step_origin() const { return m_lines.since_start ? m_start : m_step; }
    void step_done(const char *text)
    {
        m_sink(step_line(text).arg(seconds_since(step_origin())));
    }
    void step_begins(const char *text)
    {
        // Resets the step clock so the matching step_done measures from this command.
        m_step = Clock::now();
        m_sink(step_line(text));
    }

    void on_text(const QByteArray &line)
    {
        if (!m_connected && line.startsWith("Connected to")) {
            m_connected = true;
            // Measured from m_start, the caller's start point; for a crash mail this includes
            // reading the attachments.
            m_sink(step_line("Connected in %1s, doing EHLO...").arg(seconds_since(m_start)));
        } else if (m_tls_ready && !m_handshake_done && line.startsWith("SSL connection using")) {
            m_handshake_done = true;
            m_handshake_end = Clock::now();
        }
    }

    void on_command(const QByteArray &line)
    {
        // The host name is checked after the handshake; the next command
        // shows that the check passed.
        if (m_handshake_done && !m_tls_done) {
            m_tls_done = true;
            // Measured from the STARTTLS command, or from the start when since_start is set.
            const double s = std::chrono::duration<double>(m_handshake_end - step_origin()).count();
            m_sink(step_line("TLS established in %1s").arg(s, 0, 'f', 3));
        }
        // The EHLO after TLS matches none of these, so it opens no step.
        if (!m_starttls_sent && line.startsWith("STARTTLS")) {
            m_starttls_sent = true;
            step_begins("Starting TLS...");
        } else if (!m_auth_sent && line.startsWith("AUTH")) {
            m_auth_sent = true;
            step_begins("Logging in...");
        } else if (!m_sending && line.startsWith("MAIL FROM")) {
            m_sending = true;
            step_begins("Sending message...");
        }
    }

    void on_reply(const QByteArray &line)
    {
        // Requiring STARTTLS first skips the server's 220 greeting, which arrives before any
        // command.
        if (m_starttls_sent && !m_tls_ready && line.startsWith("220")) {
            m_tls_ready = true;
        } else if (m_auth_sent && !m_logged_in && line.startsWith("235")) {
            m_logged_in = true;
            step_done("Logged in in %1s");
        } else if (m_sending && !m_data_started && line.startsWith("354")) {
            m_data_started = true;
        } else if (m_data_started && !m_sent && line.startsWith("250")) {
            m_sent = true;
            step_done("Message sent in %1s");
        }
    }

    const LogSink &m_sink;
    Clock::time_point m_start;
    Clock::time_point m_step;
    Clock::time_point m_handshake_end;
    LineSet m_lines;
    // Holds the first exception the sink threw during the transfer.
    std::exception_ptr m_error;
    bool m_connected = false;
    bool m_starttls_sent = false;
    bool m_tls_ready = false;
    bool m_handshake_done = false;
    bool m_tls_done = false;
    bool m_auth_sent = false;
    bool m_logged_in = false;
    bool m_sending = false;
    bool m_data_started = false;
    bool m_sent = false;
};

// The bytes are wrapped without a copy, so they are valid only during this call. Returning 0 lets
// curl go on.
int debug_callback(CURL *, curl_infotype type, char *data, size_t size, void *user)
{
    auto *conversation = static_cast<Conversation *>(user);
    conversation->on_debug(type, QByteArray::fromRawData(data, static_cast<qsizetype>(size)));
    return 0;
}

// A nonzero return makes curl abort the transfer.
int progress_callback(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A failed log sink stops the conversation at the next chance.
    return static_cast<Conversation *>(user)->failed() ? 1 : 0;
}

struct Upload {
    QByteArray data;
    qsizetype offset = 0;
    const Conversation *conversation = nullptr;
};

// A return of 0 once the offset reaches the end tells curl the upload is complete.
size_t read_callback(char *buffer, size_t size, size_t count, void *user)
{
    auto *upload = static_cast<Upload *>(user);
    if (upload->conversation->failed())
        return CURL_READFUNC_ABORT;
    // With 1000 bytes left and a 65536-byte buffer, 1000 bytes are copied; the next call copies 0.
    const auto n = std::min(static_cast<qsizetype>(size * count),
                            upload->data.size() - upload->offset);
    std::memcpy(buffer, upload->data.constData() + upload->offset, static_cast<size_t>(n));
    upload->offset += n;
    return static_cast<size_t>(n);
}

// Lets unique_ptr release the curl handle and the recipient list on every exit path, including
// throws.
struct EasyDeleter {
    void operator()(CURL *h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

// One SMTP conversation: connect, EHLO, STARTTLS, EHLO, login, send, QUIT.
struct SmtpJob {
    QString host;
    // 587 is the submission port; this code always starts the conversation in plain text and
    // upgrades with STARTTLS.
    int port = 587;
    QString user;
    std::optional<QString> password;
    QString from_addr;
    QString to_addr;
    QByteArray message;
    // Empty means curl's default CA bundle.
    QString ca_file;
    std::chrono::seconds timeout = EmailService::kDefaultTimeout;
    LineSet lines;
};

// Returns the conversation's start, the time the connection was opened.
Clock::time_point run_smtp(const SmtpJob &job, const LogSink &sink, Clock::time_point start)
{
    // Declared before the handle, so the upload data outlives it.
    Upload upload;
    upload.data = job.message;

    curl_init_once();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy)
        throw EmailError("Could not create a curl handle", CURLE_FAILED_INIT);
    CURL *h = easy.get();

    std::unique_ptr<curl_slist, ListDeleter> recipients(
        curl_slist_append(nullptr, ("<" + job.to_addr.toUtf8() + ">").constData()));
    if (!recipients)
        throw EmailError("Could not build the recipient list", CURLE_OUT_OF_MEMORY);

    // An IPv6 host gets its brackets from url_host.
    const QByteArray url = "smtp://" + url_host(job.host) + ":" + QByteArray::number(job.port);
    const QByteArray mail_from = "<" + job.from_addr.toUtf8() + ">";
    // A zero or negative timeout becomes 1 s.
    const long timeout_s = std::max<long>(1, static_cast<long>(job.timeout.count()));
    // Zero-filled, so error[0] shows whether curl wrote a message.
    char error[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, url.constData());
    // Only SMTP is allowed, so the URL cannot reach another protocol.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    // CURLUSESSL_ALL makes the whole conversation fail when STARTTLS cannot be done, instead of
    // falling back to plain text.
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // Both the certificate chain and the host name must match.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    const QByteArray ca_file = job.ca_file.toLocal8Bit();
    if (!ca_file.isEmpty())
        curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.constData());
    if (!job.user.isEmpty()) {
        // Without a password the login is still tried, so the server's refusal
        // is what the caller sees.
        QByteArray user = job.user.toUtf8();
        // A missing password is sent as an empty one.
        QByteArray password = job.password.value_or(QString()).toUtf8();
        curl_easy_setopt(h, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(h, CURLOPT_PASSWORD, password.constData());
        password.fill('\0'); // curl keeps its own copy
    }
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.constData());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
    // In upload mode the read callback supplies the message for DATA, and the size set below tells
    // curl how much to expect.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, read_callback);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.data.size()));
    // Every wait is bounded: the connection, each reply, and a stalled upload.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout_s);
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout_s);
    // A transfer moving under 1 byte/s for timeout_s seconds is aborted.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeout_s);
    // The connection closes, with QUIT, inside the transfer.
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);

    Conversation conversation(sink, start, job.lines);
    upload.conversation = &conversation;
    // Verbose mode is what makes curl call the debug callback at all.
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, debug_callback);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &conversation);
    // Progress reporting must be on for the xferinfo callback to run.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress_callback);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &conversation);

    const CURLcode rc = curl_easy_perform(h);
    // This runs before the rc check, so the sink's own exception wins over curl's callback-abort
    // code.
    conversation.rethrow_if_failed();
    if (rc != CURLE_OK) {
        // Prefers curl's detailed message and falls back to the generic text for the code.
        const std::string text = error[0] ? std::string(error) : curl_easy_strerror(rc);
        throw EmailError(text, static_cast<int>(rc));
    }
    return conversation.start();
}

// A file name for a MIME parameter: quoted when plain ASCII, else RFC 2231.
QByteArray mime_file_name(const QString &name)
{
    // A name that is printable ASCII without quote or backslash is quoted. Otherwise it is
    // percent-encoded UTF-8: "résumé.txt" gives filename*=UTF-8''r%C3%A9sum%C3%A9.txt.
    if (is_plain_header_text(name) && !name.contains(QLatin1Char('"'))
        && !name.contains(QLatin1Char('\\')))
        return "filename=\"" + name.toLatin1() + "\"";
    return "filename*=UTF-8''" + name.toUtf8().toPercentEncoding();
}

QByteArray crash_message(const QString &from_addr, const QString &to_addr, const QString &subject,
                         const QString &body, const QList<std::pair<QString, QByteArray>> &files)
{
    check_address(from_addr, "sender");
    check_address(to_addr, "recipient");
    // '_' is not in the base64 alphabet, so the base64 lines of the parts can never contain the
    // boundary. The time and random parts, in base 36, make each boundary different.
    const QByteArray boundary =
        "=_torva_" + QByteArray::number(QDateTime::currentMSecsSinceEpoch(), 36) + "_"
        + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
    QByteArray msg;
    msg += subject_header(subject);
    msg += "From: " + from_addr.toUtf8() + "\r\n";
    msg += "To: " + to_addr.toUtf8() + "\r\n";
    msg += "MIME-Version: 1.0\r\n";
    msg += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n";
    msg += "\r\n";
    msg += "--" + boundary + "\r\n";
    msg += "Content-Type: text/plain; charset=UTF-8\r\n";
    msg += "Content-Transfer-Encoding: base64\r\n\r\n";
    msg += base64_lines(canonical_text(body));
    // Every attachment is labelled text/plain, whatever its bytes are.
    for (const auto &[name, data] : files) {
        msg += "--" + boundary + "\r\n";
        msg += "Content-Type: text/plain; charset=UTF-8\r\n";
        msg += "Content-Transfer-Encoding: base64\r\n";
        msg += "Content-Disposition: attachment; " + mime_file_name(name) + "\r\n\r\n";
        // Base64 keeps the file's bytes exactly as written.
        msg += base64_lines(data);
    }
    // The boundary with a trailing "--" closes the multipart body.
    msg += "--" + boundary + "--\r\n";
    return msg;
}

} // namespace

EmailError::EmailError(const std::string &what, int curl_code)
    : std::runtime_error(what), m_curl_code(curl_code)
{
}

EmailService::EmailService(QString host, int port, QString user, std::optional<QString> password,
                           QString from_addr)
    : m_host(std::move(host)),
      m_port(port),
      m_user(std::move(user)),
      m_password(std::move(password)),
      m_from_addr(std::move(from_addr))
{
}

// The CA file is set only when it is present and non-empty.
EmailService EmailService::from_config(const Config &cfg)
{
    EmailService service(cfg.smtp_host, cfg.smtp_port, cfg.smtp_user, cfg.smtp_password, cfg.from_address);
    if (cfg.smtp_ca_file && !cfg.smtp_ca_file->isEmpty())
        service.set_ca_file(*cfg.smtp_ca_file);
    return service;
}

void EmailService::send_email_via_smtp(const QString &to_addr, const QString &subject,
                                       const QString &body) const
{
    m_sink(QStringLiteral("[SMTP] Preparing email message..."));
    const auto prepare_start = Clock::now();
    // The message is built before connecting, so a bad address throws before any network step. The
    // final {} is the default LineSet: "[SMTP]" with per-step times.
    SmtpJob job{m_host, m_port, m_user, m_password, m_from_addr, to_addr,
                build_message(m_from_addr, to_addr, subject, body), m_ca_file, m_timeout, {}};
    m_sink(QStringLiteral("[SMTP] Message prepared in %1s (to='%2', subject='%3')")
               .arg(seconds_since(prepare_start), to_addr, subject));

    m_sink(QStringLiteral("[SMTP] Connecting to %1:%2 ...").arg(m_host, QString::number(m_port)));
    // The total time runs from just before connecting, not from message preparation.
    const auto start = run_smtp(job, m_sink, Clock::now());
    m_sink(QStringLiteral("[SMTP] Total SMTP operation time: %1s").arg(seconds_since(start)));
}

void send_crash_email(const QString &subject, const QString &body, const QStringList &attachments)
{
    send_crash_email(config(), subject, body, attachments, log_line);
}

void send_crash_email(const Config &cfg, const QString &subject, const QString &body,
                      const QStringList &attachments, const LogSink &sink)
{
    // Taken before the attachments are read, so every logged time includes reading them and
    // building the message.
    const auto start = Clock::now();
    sink(QStringLiteral("[CRASH REPORTING] Initialing"));
    QList<std::pair<QString, QByteArray>> files;
    for (const QString &path : attachments) {
        QFile file(path);
        // One unreadable attachment stops everything before any connection; each file is read
        // whole into memory.
        if (!file.open(QIODevice::ReadOnly))
            throw EmailError("Could not read the attachment " + path.toStdString() + ": "
                             + file.errorString().toStdString());
        files.append({QFileInfo(path).fileName(), file.readAll()});
    }
    SmtpJob job;
    job.host = cfg.smtp_host;
    job.port = cfg.smtp_port;
    job.user = cfg.smtp_user;
    job.password = cfg.smtp_password;
    // The sender is the SMTP login, not the configured from_address.
    job.from_addr = cfg.smtp_user;
    job.to_addr = cfg.crash_email;
    job.message = crash_message(job.from_addr, job.to_addr, subject, body, files);
    if (cfg.smtp_ca_file)
        job.ca_file = *cfg.smtp_ca_file;
    job.lines = LineSet{QStringLiteral("[CRASH REPORTING]"), true};
    sink(QStringLiteral("[CRASH REPORTING] Try Send"));
    // The returned start is unused: no total line is written here.
    run_smtp(job, sink, start);
}

} // namespace torva
