#pragma once

class QApplication;
class QString;

#include <memory>

namespace torva {

class LoadingScreen;
class MainWindow;
class Prompter;
class TorvaApiClient;

// A settings file that cannot be read may name the data source: asks,
// naming the file and the error, whether to start with the defaults (the
// TORVA server) and keep the file as it is. True: start.
bool start_despite_unreadable_settings(Prompter &prompter, const QString &path, const QString &error);

// Server mode's sign-in before the main window exists: a stored sign-in
// that still works, else the sign-in dialog. nullptr when it was cancelled.
// `ca_file`: the CA bundle of a server with a private certificate.
std::shared_ptr<TorvaApiClient> create_api_client(const QString &base_url, LoadingScreen &splash,
                                                  const QString &ca_file);

// Builds and shows the main window, then closes the loading window.
// Returns nullptr when start-up must end (the process exit code is set in
// *exit_code).
MainWindow *run_app(QApplication &app, LoadingScreen &splash, int *exit_code);

// The whole start-up sequence and the event loop; returns the exit status.
int app_main(int argc, char **argv);

} // namespace torva
