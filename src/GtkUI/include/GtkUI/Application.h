// The program's shell: the borderless GTK window with one drawing area and the 0.33 s tick, or,
// headless ("--headless", or no display), a GLib loop with the same tick that writes each
// screen's last frame as "<screen>.png" into the folder $PARLON_HEADLESS_FRAMES names and the
// alert and error screen as lines on standard error.
#pragma once

#include <string>

#include "Bootstrapper/GuiController.h"

namespace Bootstrapper {

// Parses the process's options, builds the controller with the machine the factory makes, starts
// it and runs the loop until the controller shuts down. The exit status: 1 after an error screen
// was shown headless, 2 when a headless run met a question, else 0. "--help" and "-h" print the
// options and return 0 at once.
int RunApplication(int argc, char** argv, const BootstrapFactory& factory);

// A tick's period.
constexpr unsigned k_tickMilliseconds = 330;

// The headless back end (also used by benchmarks and tests without a display).
class HeadlessApp : public GuiController {
public:
    explicit HeadlessApp(const BootstrapFactory& factory, Clock clock = {});
    ~HeadlessApp() override;

    // Runs the loop until Shutdown; the exit status (2 after a question ended the run).
    int Run();
    // A screen that asks the user (the language, the install form) ends the run with a message on
    // standard error: nobody can answer it here. Off for renderings of such screens.
    void EndAtQuestions(bool end) { m_endAtQuestions = end; }
    void Start();
    // Renders the active screen into the frame surface.
    void RenderFrame();
    // Writes the frame of the screen last rendered, when there is one and a folder is set.
    void WriteFrame();
    // Writes the current frame as a PNG file at the path; false when there is none or it failed.
    bool SaveFrame(const std::string& path) const;

    void Display() override;
    bool ShowSelectFolderUI(std::string& path, const std::string& folderName) override;
    void UpdateError() override;
    void UpdateScreen() override;
    void ShowNativeError() override;
    void Shutdown() override;
    void SetWindowTitle() const override;
    void Exit() override;
    void Move(float, float) override {}
    void Minimize() override {}
    void ReportTransfer(const std::string& line) override;
    void ReportLaunch(const std::string& text) override;
    void ShowUnopenedLink(const std::string& url) override;

private:
    void EndAtQuestion();

    struct Frame;
    Frame* m_frame;
    std::string m_frameFolder;
    void* m_loop = nullptr;  // GMainLoop
    void* m_window = nullptr;  // AtkObject
    bool m_showedError = false;
    bool m_endAtQuestions = false;
    bool m_unanswered = false;
    mutable std::string m_title;
};

}  // namespace Bootstrapper
