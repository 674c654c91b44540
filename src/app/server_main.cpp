// torva-server: the shop's inventory server, and its account commands.

#include "core/config.h"
#include "core/dotenv.h"
#include "core/paths.h"
#include "data/db/database.h"
#include "data/db/database_url.h"
#include "data/db/schema.h"
#include "server/accounts.h"
#include "server/inventory_server.h"

#include <QCoreApplication>
#include <QDir>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace torva;
using namespace torva::server;

namespace {

// Prints the command summary to standard error, including the path of the installed settings file,
// and returns 2, the status every malformed command line ends with.
int usage()
{
    std::cerr << "usage:\n"
                 "  torva-server serve [--host ADDR] [--port N] [--tls-cert FILE --tls-key FILE] [--allow-plain-http]\n"
                 "  torva-server user add EMAIL [--not-member]\n"
                 "  torva-server user passwd EMAIL\n"
                 "  torva-server user remove EMAIL\n"
                 "  torva-server user list\n"
                 "Settings come from the environment or .env (an installed server also reads\n"
              << installed_server_settings_file().toStdString()
              << "): DATABASE_URL (default: a SQLite file under\n"
                 "TORVA_SERVER_DATA), TORVA_SERVER_HOST, TORVA_SERVER_PORT, TORVA_SERVER_TLS_CERT,\n"
                 "TORVA_SERVER_TLS_KEY, TORVA_SERVER_TRUSTED_PROXIES, TORVA_SERVER_MAIL_TO,\n"
                 "TORVA_SERVER_MAIL_PER_HOUR, SMTP_*, PRICECHARTING_API_KEY, SCRYDEX_* (see the README).\n";
    return 2;
}

// A password from the terminal without echo, or one line of standard input.
std::optional<QString> read_password(const char *prompt)
{
    // Echo is turned off only when standard input is a terminal; piped input is read as it comes,
    // so a script can supply the password as one line.
    const bool tty = isatty(STDIN_FILENO);
    termios saved{};
    if (tty) {
        std::cerr << prompt << std::flush;
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line;
    // getline drops the newline, and an empty line gives an empty string rather than nullopt;
    // nullopt comes only at end of input or on a read error.
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (tty) {
        // The saved terminal settings are put back whether or not a line was read, so the terminal
        // is not left silent.
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::cerr << "\n";
    }
    if (!got)
        return std::nullopt;
    return QString::fromStdString(line);
}

int user_command(const QStringList &args, const ServerConfig &config)
{
    if (args.isEmpty())
        return usage();
    try {
        // A failure while making the server's storage is reported and ends the command with status
        // 1 before the database is opened.
        create_private_storage(config);
    } catch (const std::exception &e) {
        std::cerr << "torva-server: " << e.what() << "\n";
        return 1;
    }
    Database db(config.database_url);
    {
        // Beside servers that may be starting on the same database.
        const SchemaLock lock(db);
        // The account tables are created only when missing, and the check and creation happen
        // under the lock, so two processes do not both create them; the commit runs while the lock
        // is still held.
        if (!relations_exist(db, account_table_names()))
            create_account_tables(db);
        db.commit();
    }
    AccountStore accounts(db, config);
    const QString command = args[0];
    try {
        // list takes no further argument; "list x" falls past this check, matches no command below
        // and ends in usage.
        if (command == QLatin1String("list") && args.size() == 1) {
            for (const AccountInfo &a : accounts.list_accounts())
                std::cout << a.email.toStdString() << (a.member ? "  member" : "  not a member") << "\n";
            return 0;
        }
        if (args.size() < 2)
            return usage();
        const QString email = args[1];
        if (command == QLatin1String("add") || command == QLatin1String("passwd")) {
            const std::optional<QString> password = read_password("Password: ");
            if (!password) {
                std::cerr << "no password given\n";
                return 1;
            }
            // On a terminal the password must be typed twice. Piped input is used unconfirmed. A
            // missing second line is nullopt, which differs from the first and aborts.
            if (isatty(STDIN_FILENO)) {
                const std::optional<QString> again = read_password("Password again: ");
                if (again != password) {
                    std::cerr << "the passwords differ; nothing was changed\n";
                    return 1;
                }
            }
            if (command == QLatin1String("add"))
                accounts.add_account(email, *password, !args.contains(QStringLiteral("--not-member")));
            else
                accounts.set_password(email, *password);
            std::cout << (command == QLatin1String("add") ? "added " : "password changed for ") << email.toStdString()
                      << "\n";
            return 0;
        }
        if (command == QLatin1String("remove")) {
            // remove_account reports false for an email with no account, which gives status 1.
            if (!accounts.remove_account(email)) {
                std::cerr << "no account " << email.toStdString() << "\n";
                return 1;
            }
            std::cout << "removed " << email.toStdString() << "\n";
            return 0;
        }
    } catch (const std::exception &e) {
        // Exceptions from the account store, for example on add or passwd, are printed and give
        // status 1.
        std::cerr << e.what() << "\n";
        return 1;
    }
    // Reached for any subcommand other than list, add, passwd or remove.
    return usage();
}

// Self-pipe used to stop the server on a signal: the handler only writes one byte to the write
// end, and a watcher thread blocked on the read end does the real work.
int pipe_fds[2] = {-1, -1};

void on_signal(int)
{
    const char byte = 1;
    // Nothing useful can be done inside a signal handler if the write fails, so the result is
    // ignored.
    [[maybe_unused]] const ssize_t n = write(pipe_fds[1], &byte, 1);
}

int serve_command(const QStringList &args, const ServerConfig &config)
{
    // The parser yields options or a refusal: an empty refusal means a syntax error and prints
    // usage, a non-empty one is a message; both exit with 2.
    const std::variant<ServeOptions, QString> parsed = parse_serve_options(args, process_env);
    if (const QString *refusal = std::get_if<QString>(&parsed)) {
        if (refusal->isEmpty())
            return usage();
        std::cerr << "torva-server: " << refusal->toStdString() << "\n";
        return 2;
    }
    const ServeOptions &options = std::get<ServeOptions>(parsed);
    const QString &host = options.host;
    const TlsFiles &tls = options.tls;
    try {
        create_private_storage(config);
        InventoryServer server(config, tls);
        QString why;
        // bind returns the port it listens on, or a negative value with the reason in why; the
        // startup line below shows this returned port, not the requested one.
        const int bound = server.bind(host, options.port, &why);
        if (bound < 0) {
            std::cerr << "torva-server: cannot listen on " << host.toStdString() << ":" << options.port << ": "
                      << why.toStdString() << "\n";
            return 1;
        }
        // The pipe is made before the handlers are installed, so a signal never writes to the
        // initial -1 descriptor.
        if (pipe(pipe_fds) != 0)
            return 1;
        std::signal(SIGTERM, on_signal);
        std::signal(SIGINT, on_signal);
        // With SIGPIPE ignored, writing to a connection the client closed returns an error instead
        // of ending the process.
        std::signal(SIGPIPE, SIG_IGN);
        // Stops the server outside the signal handler; requests in flight finish.
        std::thread watcher([&server] {
            char byte = 0;
            // Blocks until a byte or end of file arrives, then stops the server from this thread,
            // not from the handler.
            if (read(pipe_fds[0], &byte, 1) >= 0)
                server.stop();
        });
        // The scheme follows whether a TLS certificate was given; the database URL is masked
        // before printing.
        std::cout << "[SERVER] listening on " << (tls.cert.isEmpty() ? "http://" : "https://") << host.toStdString()
                  << ":" << bound << " (database " << mask_database_url(config.database_url).toStdString() << ")"
                  << std::endl;
        server.serve();
        on_signal(0); // ends the watcher when serve() returned by itself
        // The watcher captures server by reference, so it must be joined before server leaves this
        // scope.
        watcher.join();
        std::cout << "[SERVER] stopped" << std::endl;
        return 0;
    } catch (const std::exception &e) {
        std::cerr << "torva-server: " << e.what() << "\n";
        return 1;
    }
}

} // namespace

int main(int argc, char **argv)
{
    // The inventory, the accounts and the pictures are the shop's alone:
    // whatever the server makes is its user's only.
    umask(S_IRWXG | S_IRWXO);
    QCoreApplication app(argc, argv);
    // Drops the program name, leaving the command and its arguments.
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return usage();
    const bool installed = is_installed_copy(executable_dir());
    // An installed copy refuses to run as root unless TORVA_BASE_DIR is set, and prints a sudo
    // example that repeats the given arguments.
    if (installed && geteuid() == 0 && qEnvironmentVariableIsEmpty("TORVA_BASE_DIR")) {
        // Files root made in the state folder would lock the service out of them.
        std::cerr << "torva-server: an installed server runs as its own user, for example:\n"
                     "  sudo -u torva-server torva-server "
                  << args.join(QLatin1Char(' ')).toStdString() << "\n";
        return 1;
    }
    init_paths(get_base_dir(Component::Server));
    // Order sets precedence: load_env_file never overrides a set variable, so the real environment
    // beats .env, and .env beats the installed settings file.
    load_dotenv(QDir::currentPath());
    if (installed)
        load_env_file(installed_server_settings_file());
    // Read only after both files are loaded, so their values are included.
    const ServerConfig config = ServerConfig::from_env(process_env);
    set_config(config.common);
    const QString command = args.takeFirst();
    if (command == QLatin1String("serve"))
        return serve_command(args, config);
    if (command == QLatin1String("user"))
        return user_command(args, config);
    return usage();
}
