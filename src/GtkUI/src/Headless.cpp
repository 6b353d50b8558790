// The headless back end: a GLib loop with the window's tick, frames written as PNG files, the
// alert and the error screen on standard error.
#include <atk/atk.h>
#include <cairo.h>
#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "Accessibility/Accessibility.h"
#include "Bootstrapper/InstallerCommandLine.h"
#include "GtkUI/Application.h"
#include "Localization/Localization.h"
#include "Termination.h"
#include "UI/Screen.h"
#include "platform/Drawing.h"
#include "prl/log/Log.h"

namespace Bootstrapper {

// The single surface that every screen is drawn into, the name of the screen it was last set up
// for, and whether it has been drawn on since the last write. The surface stays null until Display
// meets a screen that has controls.
struct HeadlessApp::Frame {
    cairo_surface_t* surface = nullptr;
    std::string screen;
    bool dirty = false;
    ~Frame() {
        if (surface) cairo_surface_destroy(surface);
    }
};

HeadlessApp::HeadlessApp(const BootstrapFactory& factory, Clock clock)
    : GuiController(factory, std::move(clock)), m_frame(new Frame) {
    // An empty folder turns frame writing off: WriteFrame then returns at once, while drawing goes
    // on as usual.
    if (const char* folder = getenv("PARLON_HEADLESS_FRAMES")) m_frameFolder = folder;
}

HeadlessApp::~HeadlessApp() {
    WriteFrame();
    if (m_window) {
        accessibility::WindowClosed(static_cast<AtkObject*>(m_window));
        g_object_unref(m_window);
    }
    delete m_frame;
    if (m_loop) g_main_loop_unref(static_cast<GMainLoop*>(m_loop));
}

// The title is worked out before the window exists, so SetWindowTitle only fills m_title here,
// which the new window then takes as its name.
void HeadlessApp::Start() {
    StartBootstrapper();
    SetWindowTitle();
    m_window = accessibility::CreateHeadlessWindow(m_title.c_str(), 0, 0);
    accessibility::WindowOpened(static_cast<AtkObject*>(m_window));
}

int HeadlessApp::Run() {
    auto* loop = g_main_loop_new(nullptr, false);
    m_loop = loop;
    const guint tick = g_timeout_add(
        k_tickMilliseconds,
        [](gpointer self) -> gboolean {
            auto* app = static_cast<HeadlessApp*>(self);
            app->UpdateScreen();
            app->Tick();
            // Nobody can act on an error screen here: once the machine has stopped, the run ends.
            if (app->m_showedError && (!app->Machine() || !app->Machine()->IsRunning())) app->Shutdown();
            return G_SOURCE_CONTINUE;
        },
        this);
    // While the machine is running, a request goes through Quit and the loop keeps turning; once
    // it has stopped, or m_done is set, the loop is ended directly.
    auto terminate = [](gpointer self) -> gboolean {
        auto* app = static_cast<HeadlessApp*>(self);
        if (!app->Machine() || !app->Machine()->IsRunning() || app->m_done)
            app->Shutdown();
        else
            app->Quit();
        return G_SOURCE_CONTINUE;
    };
    const guint term = g_unix_signal_add(SIGTERM, terminate, this);
    const guint interrupt = g_unix_signal_add(SIGINT, terminate, this);
    TerminationRequests requests(terminate, this);
    g_main_loop_run(loop);
    // The callbacks hold a bare pointer to this object, so their sources go before Run returns.
    // The tick and signal callbacks return G_SOURCE_CONTINUE, which keeps these ids valid until
    // now.
    g_source_remove(tick);
    g_source_remove(term);
    g_source_remove(interrupt);
    WriteFrame();
    // An unanswered question outranks an error: a run that met both returns 2, not 1.
    return m_unanswered ? 2 : m_showedError ? 1 : ExitStatus();
}

void HeadlessApp::EndAtQuestion() {
    const UiState state = State();
    const bool language = state == UISTATE_RUNNING_LANGUAGE;
    const bool form = state == UISTATE_RUNNING_INSTALL_INIT || state == UISTATE_RUNNING_INTERSTITIAL;
    if (m_unanswered || !m_endAtQuestions || (!language && !form)) return;
    // Set before Quit so that a later Display can't report the question twice, and so that Run
    // returns 2.
    m_unanswered = true;
    std::string text = Localization::GetUIString(language ? "Headless_Language_Question" : "Headless_Install_Question");
    // A folder given up front that was refused brings the form back with the reason: that is all
    // the user who gave it needs to hear.
    if (const std::string reason = form ? GetFormNotice() : std::string();
        !reason.empty() && !InstallerCommandLine::Args().installpath.empty()) {
        text = Localization::GetUIString("Headless_Folder_Refused");
        Localization::FormatString(text, "reason", reason);
    }
    PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Error) << "Ending the run: " << text;
    std::fprintf(stderr, "%s\n", text.c_str());
    Quit();
}

void HeadlessApp::Display() {
    ui::Screen* screen = ActiveScreen();
    if (!screen || screen->m_controls.empty()) return;
    // The outgoing screen's last picture has to be written before the surface is replaced or
    // renamed, or it would be lost or land in the wrong file.
    if (m_frame->screen != ActiveScreenName()) WriteFrame();
    // The first control sets the frame size, with fractions cut off: a width of 800.6 gives 800
    // pixels.
    const auto& bounds = screen->m_controls.front()->m_bounds;
    const int width = int(bounds.width), height = int(bounds.height);
    if (!m_frame->surface || cairo_image_surface_get_width(m_frame->surface) != width ||
        cairo_image_surface_get_height(m_frame->surface) != height) {
        if (m_frame->surface) cairo_surface_destroy(m_frame->surface);
        m_frame->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    }
    m_frame->screen = ActiveScreenName();
    RenderFrame();
    // Comes after drawing, so the screen that asked the question is still among the frames written
    // when the run ends.
    EndAtQuestion();
}

void HeadlessApp::RenderFrame() {
    ui::Screen* screen = ActiveScreen();
    if (!screen || !m_frame->surface) return;
    cairo_t* cr = cairo_create(m_frame->surface);
    // The surface is reused between draws, so it is wiped to transparent first; OVER then restores
    // normal blending for the controls.
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    {
        // The inner scope ends the target's life before the cairo context it draws with is
        // destroyed.
        platform::RenderTarget target(cr, cairo_image_surface_get_height(m_frame->surface));
        screen->Render(nullptr);
    }
    cairo_destroy(cr);
    m_frame->dirty = true;
}

// Files are named after the screen, so showing one again overwrites its earlier picture: folder
// "out" and screen "Main" give "out/Main.png". The dirty flag is cleared even when writing fails,
// so a failure is logged once per drawing and not retried until the next.
void HeadlessApp::WriteFrame() {
    if (!m_frame->dirty || m_frame->screen.empty() || m_frameFolder.empty()) return;
    const std::string path = m_frameFolder + "/" + m_frame->screen + ".png";
    cairo_surface_flush(m_frame->surface);
    if (cairo_surface_write_to_png(m_frame->surface, path.c_str()) != CAIRO_STATUS_SUCCESS)
        PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Warning) << "Could not write the frame " << path;
    m_frame->dirty = false;
}

// Leaves the dirty flag alone, so the regular frame is still written later.
bool HeadlessApp::SaveFrame(const std::string& path) const {
    if (!m_frame->surface) return false;
    cairo_surface_flush(m_frame->surface);
    return cairo_surface_write_to_png(m_frame->surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

bool HeadlessApp::ShowSelectFolderUI(std::string&, const std::string&) { return false; }

// Prints only when the base class changes the code shown, so repeated updates with the same error
// stay quiet. The flag lets the tick end the run and makes Run return 1.
void HeadlessApp::UpdateError() {
    const std::string before = GetErrorCodeShown();
    GuiController::UpdateError();
    if (GetErrorCodeShown() == before) return;
    std::string code, message;
    bool fatal;
    GetError(code, message, fatal);
    std::fprintf(stderr, "Error screen: %s: %s\n", code.c_str(), message.c_str());
    m_showedError = true;
}

void HeadlessApp::UpdateScreen() {
    // Redraws only the screen Display last prepared; for another one the surface could have the
    // wrong size and name.
    if (ActiveScreen() && m_frame->screen == ActiveScreenName()) RenderFrame();
    accessibility::ScreenUpdated(ActiveScreen());
}

// Unlike UpdateError, this leaves m_showedError unset, so an alert alone neither ends the run nor
// changes its result.
void HeadlessApp::ShowNativeError() {
    std::string code, message;
    bool fatal;
    GetError(code, message, fatal);
    SetWindowTitle();
    std::fprintf(stderr, "Alert: %s: %s\n", m_title.c_str(), message.c_str());
}

void HeadlessApp::Shutdown() {
    if (m_loop) g_main_loop_quit(static_cast<GMainLoop*>(m_loop));
}

void HeadlessApp::SetWindowTitle() const {
    m_title = GetLocalizedString(IsSetupMode() ? "{WindowTitle_Setup}" : "{WindowTitle_Launcher}");
    if (m_window) atk_object_set_name(static_cast<AtkObject*>(m_window), m_title.c_str());
}

void HeadlessApp::Exit() {
    // Quit is put off to an idle callback, so the caller finishes first; G_SOURCE_REMOVE makes it
    // run once.
    g_idle_add(
        [](gpointer self) -> gboolean {
            static_cast<HeadlessApp*>(self)->Quit();
            return G_SOURCE_REMOVE;
        },
        this);
}

void HeadlessApp::ShowUnopenedLink(const std::string& url) {
    std::fprintf(stderr, "%s %s\n", Localization::GetUIString("Link_Unopened_Text").c_str(), url.c_str());
}

void HeadlessApp::ReportLaunch(const std::string& text) {
    std::fprintf(stdout, "%s\n", text.c_str());
    // Output to a pipe is normally held in a buffer, so flushing lets a reader see the line at
    // once.
    std::fflush(stdout);
}

void HeadlessApp::ReportTransfer(const std::string& line) {
    std::fprintf(stdout, "Progress: %s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace Bootstrapper
