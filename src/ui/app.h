#pragma once

class QApplication;

namespace torva {

class LoadingScreen;
class MainWindow;

// Builds and shows the main window, then closes the loading window.
// Returns nullptr when start-up must end (the process exit code is set in
// *exit_code).
MainWindow *run_app(QApplication &app, LoadingScreen &splash, int *exit_code);

// The whole start-up sequence and the event loop; returns the exit status.
int app_main(int argc, char **argv);

} // namespace torva
