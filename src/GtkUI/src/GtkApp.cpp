// The GTK shell: one undecorated RGBA window of the screen's size holding one drawing area, its
// input, the popup menu that stands in for a menu bar, the folder dialog and the alert. The
// screens' own close and minimise buttons stay hidden; a small row of real GTK buttons in
// the screens' colours lies over the drawing area's top right corner in their place.
#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>
#include <glib-unix.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "Accessibility/Accessibility.h"
#include "Bootstrapper/InstallerCommandLine.h"
#include "Bootstrapper/Settings.h"
#include "Bootstrapper/Trust.h"
#include "GtkUI/Application.h"
#include "Localization/Localization.h"
#include "Ostrel/CodeSign.h"
#include "OtherCopies.h"
#include "Termination.h"
#include "UI/Screen.h"
#include "platform/Drawing.h"
#include "platform/bundle.h"
#include "prl/log/Log.h"

// The drawing area's class, so that its accessible answers the screen's controls as children.
G_BEGIN_DECLS
typedef struct {
    GtkDrawingArea parent;
} ParlonView;
typedef struct {
    GtkDrawingAreaClass parent_class;
} ParlonViewClass;
typedef struct {
    GtkWidgetAccessible parent;
} ParlonViewAccessible;
typedef struct {
    GtkWidgetAccessibleClass parent_class;
} ParlonViewAccessibleClass;
GType parlon_view_get_type(void);
GType parlon_view_accessible_get_type(void);
G_END_DECLS

G_DEFINE_TYPE(ParlonViewAccessible, parlon_view_accessible, GTK_TYPE_WIDGET_ACCESSIBLE)

// A panel of the window's frame: the window is the one frame a reader meets. Its keyboard focus is
// the focused control's (the bridge hands it on), never the panel's own.
static void parlon_view_accessible_initialize(AtkObject* object, gpointer data) {
    ATK_OBJECT_CLASS(parlon_view_accessible_parent_class)->initialize(object, data);
    atk_object_set_role(object, ATK_ROLE_PANEL);
}

static void parlon_view_accessible_class_init(ParlonViewAccessibleClass* klass) {
    ATK_OBJECT_CLASS(klass)->initialize = parlon_view_accessible_initialize;
    accessibility::InstallWindowChildren(ATK_OBJECT_CLASS(klass));
}
static void parlon_view_accessible_init(ParlonViewAccessible*) {}

G_DEFINE_TYPE(ParlonView, parlon_view, GTK_TYPE_DRAWING_AREA)
static void parlon_view_class_init(ParlonViewClass* klass) {
    gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), parlon_view_accessible_get_type());
}
static void parlon_view_init(ParlonView*) {}

namespace Bootstrapper {

namespace {

const char* const k_menuKeys[] = {"Menu_About", "Menu_Hide", "Menu_HideOthers", "Menu_ShowAll", "Menu_Quit"};
// The folder dialog's size, within the work area.
constexpr int k_folderDialogWidth = 760;
constexpr int k_folderDialogHeight = 540;

class GtkApp : public GuiController {
public:
    explicit GtkApp(const BootstrapFactory& factory) : GuiController(factory) {}
    ~GtkApp() override {
        if (m_window) gtk_widget_destroy(m_window);
    }

    void Start();
    void Run() { gtk_main(); }

    void Display() override;
    bool ShowSelectFolderUI(std::string& path, const std::string& folderName) override;
    void UpdateScreen() override {
        if (m_view) gtk_widget_queue_draw(m_view);
        accessibility::ScreenUpdated(ActiveScreen());
    }
    void ShowNativeError() override;
    void ShowUnopenedLink(const std::string& url) override;
    void Shutdown() override { gtk_main_quit(); }
    void SetWindowTitle() const override {
        if (m_window) gtk_window_set_title(GTK_WINDOW(m_window), GetWindowTitleString().c_str());
        LocalizeWindowButtons();
    }
    void Exit() override;
    void Move(float, float) override { DragWindow(); }
    void Minimize() override {
        PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Info)
            << (m_iconified ? "Window restored" : "Window minimized");
        if (m_iconified)
            gtk_window_deiconify(GTK_WINDOW(m_window));
        else
            gtk_window_iconify(GTK_WINDOW(m_window));
    }

    std::string GetWindowTitleString() const {
        return GetLocalizedString(IsSetupMode() ? "{WindowTitle_Setup}" : "{WindowTitle_Launcher}");
    }
    bool Done() const { return !Machine() || !Machine()->IsRunning() || m_done; }
    // The menu's Quit, SIGTERM and SIGINT.
    void ShouldTerminate() {
        if (Done())
            Shutdown();
        else
            Quit();
    }

private:
    static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self);
    static gboolean OnButton(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean OnMotion(GtkWidget*, GdkEventMotion* event, gpointer self);
    static gboolean OnLeave(GtkWidget*, GdkEventCrossing* event, gpointer self);
    static gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer self);
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self);
    void ShowMenu(const GdkEvent* event);
    GtkWidget* MakeWindowButtons();
    // Tab and Shift+Tab over the screen's controls, then the window's minimise and close buttons,
    // in the order a reader meets them.
    void MoveFocus(bool backward);
    // The keyboard focus into the screen, at its first control or (backward) its last; to the
    // window's buttons when the screen has none.
    void EnterScreen(bool backward);
    // Names, tooltips and menu titles in the active locale (the language screen changes it).
    void LocalizeWindowButtons() const;
    void DragWindow();
    void UpdateHover(float x, float y);
    GdkRectangle WorkArea() const;
    // A dialog of that size centred on the window, inside the work area.
    void PlaceOnWindow(GtkWidget* dialog, int width, int height) const;
    int Height() const { return m_height; }
    // Window points to the screen's points (the screen is drawn smaller when it does not fit).
    float ToScreen(double value) const { return float(value / m_scale); }

    GtkWidget* m_window = nullptr;
    GtkWidget* m_view = nullptr;
    GtkWidget* m_menu = nullptr;
    GtkWidget* m_minimizeButton = nullptr;
    GtkWidget* m_closeButton = nullptr;
    double m_location[2] = {0, 0};  // the last press or release, window points from the top left
    ui::Layer* m_tracked = nullptr;
    int m_width = 0, m_height = 0;  // the screen's size, in its own points
    double m_scale = 1;             // window points per screen point, at most 1
    bool m_iconified = false;
    bool m_placed = false;
    bool m_cleared = false;
};

void GtkApp::Start() {
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(m_window), false);
    // The screens are drawn for one size: the window keeps the size of its screen.
    gtk_window_set_resizable(GTK_WINDOW(m_window), false);
    gtk_widget_set_app_paintable(m_window, true);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(m_window)))
        gtk_widget_set_visual(m_window, rgba);
    m_view = GTK_WIDGET(g_object_new(parlon_view_get_type(), nullptr));
    gtk_widget_set_can_focus(m_view, true);
    gtk_widget_add_events(m_view, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                      GDK_LEAVE_NOTIFY_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), m_view);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), MakeWindowButtons());
    gtk_container_add(GTK_CONTAINER(m_window), overlay);
    g_signal_connect(m_view, "draw", G_CALLBACK(OnDraw), this);
    g_signal_connect(m_view, "button-press-event", G_CALLBACK(OnButton), this);
    g_signal_connect(m_view, "button-release-event", G_CALLBACK(OnButton), this);
    g_signal_connect(m_view, "motion-notify-event", G_CALLBACK(OnMotion), this);
    g_signal_connect(m_view, "leave-notify-event", G_CALLBACK(OnLeave), this);
    g_signal_connect(m_window, "key-press-event", G_CALLBACK(OnKey), this);
    g_signal_connect(m_window, "key-release-event", G_CALLBACK(OnKey), this);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(OnDelete), this);
    g_signal_connect(m_window, "window-state-event", G_CALLBACK(OnWindowState), this);

    // The five key-titled items of a menu bar, as the window's popup menu.
    m_menu = gtk_menu_new();
    for (int i = 0; i < 5; ++i) {
        GtkWidget* item = gtk_menu_item_new_with_label("");
        g_object_set_data(G_OBJECT(item), "parlon-menu", GINT_TO_POINTER(i));
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                             auto* app = static_cast<GtkApp*>(self);
                             switch (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "parlon-menu"))) {
                                 case 0: {
                                     GtkWidget* about = gtk_about_dialog_new();
                                     gtk_window_set_transient_for(GTK_WINDOW(about), GTK_WINDOW(app->m_window));
                                     gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about),
                                                                       app->GetWindowTitleString().c_str());
                                     gtk_dialog_run(GTK_DIALOG(about));
                                     gtk_widget_destroy(about);
                                     break;
                                 }
                                 case 1: gtk_window_iconify(GTK_WINDOW(app->m_window)); break;
                                 case 4: app->ShouldTerminate(); break;
                                 default: break;  // hide others, show all: nothing on this desktop
                             }
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), item);
    }
    gtk_widget_show_all(m_menu);
    gtk_menu_attach_to_widget(GTK_MENU(m_menu), m_view, nullptr);
    LocalizeWindowButtons();

    StartBootstrapper();
    SetWindowTitle();
    gtk_widget_set_size_request(m_view, 1, 1);
    gtk_widget_show_all(m_window);
    gtk_widget_grab_focus(m_view);
    accessibility::WindowOpened(gtk_widget_get_accessible(m_view));
}

// Where the layouts keep their hidden "win_minimize_button" and "win_close_button": 24-point
// squares 8 apart, 12 below the top and 16 from the right edge, in the title band's colours.
const char k_windowButtonsCss[] =
    "#parlon-window-buttons { background: none; border: none; box-shadow: none; padding: 0; min-height: 0; }"
    "#parlon-window-buttons button { color: #ffffff; background: none; border: none; box-shadow: none;"
    "  text-shadow: none; -gtk-icon-shadow: none; padding: 0; margin: 0; min-width: 24px; min-height: 24px;"
    "  border-radius: 4px; font-size: 14px; }"
    "#parlon-window-buttons button:hover { background-color: rgba(255, 255, 255, 0.16); }"
    "#parlon-window-buttons button:active { background-color: rgba(255, 255, 255, 0.28); }"
    "#parlon-window-buttons button:focus { outline: 2px solid #8fc7ff; outline-offset: 0; -gtk-outline-radius: 5px; }";

GtkWidget* GtkApp::MakeWindowButtons() {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, k_windowButtonsCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(m_window), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    // A plain row: a reader meets its buttons in the order they are seen, and nothing else (the
    // screen draws the title).
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_name(bar, "parlon-window-buttons");
    gtk_widget_set_halign(bar, GTK_ALIGN_END);
    gtk_widget_set_valign(bar, GTK_ALIGN_START);
    gtk_widget_set_margin_top(bar, 12);
    gtk_widget_set_margin_end(bar, 16);
    m_minimizeButton = gtk_button_new_with_label("\u2013");
    m_closeButton = gtk_button_new_with_label("\u00d7");
    for (GtkWidget* b : {m_minimizeButton, m_closeButton}) {
        gtk_widget_set_size_request(b, 24, 24);
        gtk_button_set_relief(GTK_BUTTON(b), GTK_RELIEF_NONE);
        gtk_widget_set_focus_on_click(b, false);
        gtk_box_pack_start(GTK_BOX(bar), b, false, false, 0);
    }
    // Close runs the menu's Quit; minimise the controller's minimise action.
    g_signal_connect(m_closeButton, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                         static_cast<GtkApp*>(self)->ShouldTerminate();
                     }),
                     this);
    g_signal_connect(m_minimizeButton, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                         static_cast<GtkApp*>(self)->Minimize();
                     }),
                     this);
    return bar;
}

void GtkApp::LocalizeWindowButtons() const {
    const std::string product = GetWindowTitleString();
    for (auto [button, key] :
         {std::pair{m_minimizeButton, "Window_Minimize"}, std::pair{m_closeButton, "Window_Close"}}) {
        if (!button) continue;
        const std::string name = Localization::GetUIString(key);
        gtk_widget_set_tooltip_text(button, name.c_str());
        atk_object_set_name(gtk_widget_get_accessible(button), name.c_str());
    }
    if (!m_menu) return;
    GList* items = gtk_container_get_children(GTK_CONTAINER(m_menu));
    for (GList* i = items; i; i = i->next) {
        const int index = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(i->data), "parlon-menu"));
        const std::string text = Localization::GetUIString(k_menuKeys[index]);
        const std::string title =
            text.find("%s") != std::string::npos ? Localization::FormatText(text, {product}) : text;
        gtk_menu_item_set_label(GTK_MENU_ITEM(i->data), title.c_str());
    }
    g_list_free(items);
}

GdkRectangle GtkApp::WorkArea() const {
    GdkRectangle area = {0, 0, 0, 0};
    GdkDisplay* display = gtk_widget_get_display(m_window);
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* w = gtk_widget_get_window(m_window)) monitor = gdk_display_get_monitor_at_window(display, w);
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
    return area;
}

void GtkApp::PlaceOnWindow(GtkWidget* dialog, int width, int height) const {
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_NONE);
    int x = 0, y = 0, windowWidth = 0, windowHeight = 0;
    gtk_window_get_position(GTK_WINDOW(m_window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(m_window), &windowWidth, &windowHeight);
    x += (windowWidth - width) / 2;
    y += (windowHeight - height) / 2;
    const GdkRectangle area = WorkArea();
    if (area.width > 0 && area.height > 0) {
        x = std::max(area.x, std::min(x, area.x + area.width - width));
        y = std::max(area.y, std::min(y, area.y + area.height - height));
    }
    gtk_window_move(GTK_WINDOW(dialog), x, y);
}

void GtkApp::Display() {
    ui::Screen* screen = ActiveScreen();
    m_tracked = nullptr;
    if (!screen || screen->m_controls.empty() || !m_window) return;
    const int width = int(screen->m_controls.front()->m_bounds.width);
    const int height = int(screen->m_controls.front()->m_bounds.height);
    const GdkRectangle area = WorkArea();
    // A screen larger than the work area (a high window scale on a small monitor) is drawn smaller.
    const double oldScale = m_scale;
    m_scale = 1;
    if (area.width > 0 && area.height > 0)
        m_scale = std::min({1.0, double(area.width) / width, double(area.height) / height});
    const int shownWidth = int(std::floor(width * m_scale)), shownHeight = int(std::floor(height * m_scale));
    int x, y;
    if (!m_placed) {
        // Centred on the work area at the first screen; down and to the right of another copy's
        // window that stands there, so that both are seen.
        x = area.x + (area.width - shownWidth) / 2;
        y = area.y + (area.height - shownHeight) / 2;
        for (int step = 0; step < 8 && OtherCopyAt(gtk_widget_get_display(m_window), x, y); ++step) x += 32, y += 32;
        m_placed = true;
    } else {
        gtk_window_get_position(GTK_WINDOW(m_window), &x, &y);
        // A larger screen grows around the centre horizontally and by half downwards and upwards,
        // never above the work area; a smaller one keeps the top-left corner.
        const int oldWidth = int(std::floor(m_width * oldScale)), oldHeight = int(std::floor(m_height * oldScale));
        if (shownWidth > oldWidth) x -= (shownWidth - oldWidth) / 2;
        if (shownHeight > oldHeight) y = std::max(area.y, y - (shownHeight - oldHeight) / 2);
    }
    // Never off the work area's edges.
    if (area.width > 0 && area.height > 0) {
        x = std::max(area.x, std::min(x, area.x + area.width - shownWidth));
        y = std::max(area.y, std::min(y, area.y + area.height - shownHeight));
    }
    m_width = width, m_height = height;
    gtk_widget_set_size_request(m_view, shownWidth, shownHeight);
    gtk_window_resize(GTK_WINDOW(m_window), shownWidth, shownHeight);
    gtk_window_move(GTK_WINDOW(m_window), x, y);
    gtk_widget_queue_draw(m_view);
    gtk_window_present(GTK_WINDOW(m_window));
    // A new screen takes the keyboard from the window's buttons: its focused control is announced.
    if (gtk_window_get_focus(GTK_WINDOW(m_window)) != m_view) {
        if (!screen->m_focusChain.Focused()) screen->TakeFocus(false);
        gtk_widget_grab_focus(m_view);
    }
}

void GtkApp::EnterScreen(bool backward) {
    ui::Screen* screen = ActiveScreen();
    if (screen && screen->TakeFocus(backward, true)) {
        gtk_widget_grab_focus(m_view);
    } else {
        gtk_widget_grab_focus(backward ? m_closeButton : m_minimizeButton);
    }
}

void GtkApp::MoveFocus(bool backward) {
    gtk_window_set_focus_visible(GTK_WINDOW(m_window), true);
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(m_window));
    const int at = focus == m_minimizeButton ? 1 : focus == m_closeButton ? 2 : 0;
    ui::Screen* screen = ActiveScreen();
    if (at == 0 && screen && !screen->TabLeaves(backward)) {
        screen->KeyDown(ui::KEY_TAB, backward ? uint32_t(ui::MODIFIER_SHIFT) : 0u);
        return;
    }
    // The screen's controls, then minimise and close, round again.
    GtkWidget* const stops[] = {m_view, m_minimizeButton, m_closeButton};
    const int next = (at + (backward ? 2 : 1)) % 3;
    if (at == 0 && screen) screen->DropFocus();
    if (next == 0)
        EnterScreen(backward);
    else
        gtk_widget_grab_focus(stops[next]);
}

gboolean GtkApp::OnDraw(GtkWidget*, cairo_t* cr, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 1, 1, 1, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    app->m_cleared = true;
    if (ui::Screen* screen = app->ActiveScreen()) {
        cairo_scale(cr, app->m_scale, app->m_scale);
        platform::RenderTarget target(cr, app->Height());
        screen->Render(nullptr);
    }
    return true;
}

void GtkApp::UpdateHover(float x, float y) {
    ui::Screen* screen = ActiveScreen();
    if (!screen) return;
    ui::Layer* over = nullptr;
    for (auto it = screen->m_controls.rbegin(); it != screen->m_controls.rend(); ++it)
        if ((*it)->Track() && (*it)->m_visible && ui::Contains((*it)->m_bounds, x, y)) {
            over = *it;
            break;
        }
    if (over == m_tracked) return;
    if (m_tracked) screen->MouseExited(x, y);
    m_tracked = over;
    if (over) screen->MouseEntered(x, y);
    UpdateScreen();
}

gboolean GtkApp::OnButton(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_SECONDARY) {
        app->ShowMenu(reinterpret_cast<GdkEvent*>(event));
        return true;
    }
    if (event->button != GDK_BUTTON_PRIMARY || (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE))
        return false;
    ui::Screen* screen = app->ActiveScreen();
    if (!screen) return true;
    app->m_location[0] = event->x, app->m_location[1] = event->y;
    const float x = app->ToScreen(event->x), y = float(app->Height()) - app->ToScreen(event->y);
    if (event->type == GDK_BUTTON_PRESS)
        screen->MouseDown(x, y);
    else
        screen->MouseUp(x, y);
    app->UpdateScreen();
    return true;
}

gboolean GtkApp::OnMotion(GtkWidget*, GdkEventMotion* event, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    ui::Screen* screen = app->ActiveScreen();
    if (!screen) return true;
    const float x = app->ToScreen(event->x), y = float(app->Height()) - app->ToScreen(event->y);
    app->UpdateHover(x, y);
    if (event->state & GDK_BUTTON1_MASK) screen->MouseDragged(x, y);
    return true;
}

gboolean GtkApp::OnLeave(GtkWidget*, GdkEventCrossing* event, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    if (app->m_tracked && app->ActiveScreen() && !(event->state & GDK_BUTTON1_MASK)) {
        app->ActiveScreen()->MouseExited(app->ToScreen(event->x), float(app->Height()) - app->ToScreen(event->y));
        app->m_tracked = nullptr;
        app->UpdateScreen();
    }
    return false;
}

gboolean GtkApp::OnKey(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    if (event->type == GDK_KEY_PRESS && event->keyval == GDK_KEY_Menu) {
        app->ShowMenu(reinterpret_cast<GdkEvent*>(event));
        return true;
    }
    const int32_t code = platform::ConvertKeyCode(event->keyval);
    const uint32_t modifiers = platform::ConvertKeyModifiers(event->state);
    // The window's own buttons take the keys that press them from GTK.
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(app->m_window));
    const bool onButton = focus && (focus == app->m_minimizeButton || focus == app->m_closeButton);
    if (onButton && code != ui::KEY_ESCAPE && code != ui::KEY_TAB) return false;
    if (event->type == GDK_KEY_PRESS) {
        if (code == ui::KEY_ESCAPE) {
            app->Quit();
            return true;
        }
        if (code == ui::KEY_TAB)
            app->MoveFocus(modifiers & ui::MODIFIER_SHIFT);
        else if (ui::Screen* screen = app->ActiveScreen())
            screen->KeyDown(code, modifiers);
    } else if (ui::Screen* screen = app->ActiveScreen()) {
        screen->KeyUp(code, modifiers);
    }
    app->UpdateScreen();
    return true;
}

gboolean GtkApp::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkApp*>(self)->ShouldTerminate();
    return true;  // the window never closes by itself
}

gboolean GtkApp::OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    static_cast<GtkApp*>(self)->m_iconified = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
    return false;
}

void GtkApp::ShowMenu(const GdkEvent* event) {
    if (event->type == GDK_BUTTON_PRESS)
        gtk_menu_popup_at_pointer(GTK_MENU(m_menu), event);
    else
        gtk_menu_popup_at_widget(GTK_MENU(m_menu), m_view, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, event);
}

void GtkApp::DragWindow() {
    GdkDisplay* display = gtk_widget_get_display(m_window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    if (!seat) return;
    int px, py;
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &px, &py);
    int x = px - int(m_location[0]), y = py - int(m_location[1]);
    // The top edge stops at the work area's top.
    const GdkRectangle area = WorkArea();
    if (y < area.y) y = area.y;
    gtk_window_move(GTK_WINDOW(m_window), x, y);
}

bool GtkApp::ShowSelectFolderUI(std::string& path, const std::string& folderName) {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        Localization::GetUIString("WindowTitle_Choose_Folder").c_str(), GTK_WINDOW(m_window),
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, Localization::GetUIString("Folder_Cancel_Button").c_str(),
        GTK_RESPONSE_CANCEL, Localization::GetUIString("Folder_Choose_Button").c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, true);
    gtk_file_chooser_set_create_folders(chooser, true);
    if (!path.empty()) gtk_file_chooser_set_current_folder(chooser, path.c_str());
    // The chooser's own size is larger than small screens: it fits the work area, centred on the
    // window (a child of it, over it, not where the desktop puts new windows).
    const GdkRectangle area = WorkArea();
    const int width = std::min(k_folderDialogWidth, area.width > 0 ? area.width - 32 : k_folderDialogWidth);
    const int height = std::min(k_folderDialogHeight, area.height > 0 ? area.height - 64 : k_folderDialogHeight);
    // It sets its own size when realized, and again through its inner chooser's signal as that is
    // set up and mapped: the size is given again each time, the place until the dialog is shown.
    struct Placing {
        const GtkApp* app;
        GtkWidget* dialog;
        int width, height;
        bool shown;
    } placing{this, dialog, width, height, false};
    auto place = +[](GtkWidget*, gpointer data) {
        const auto* p = static_cast<const Placing*>(data);
        gtk_window_resize(GTK_WINDOW(p->dialog), p->width, p->height);
        if (!p->shown) p->app->PlaceOnWindow(p->dialog, p->width, p->height);
    };
    // (Until the dialog is closed: it signals again while it is taken down.)
    std::vector<std::pair<GtkWidget*, gulong>> handlers;
    GList* inside = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))));
    for (GList* i = inside; i; i = i->next)
        if (g_signal_lookup("default-size-changed", G_OBJECT_TYPE(i->data)))
            handlers.emplace_back(GTK_WIDGET(i->data),
                                  g_signal_connect_after(i->data, "default-size-changed", G_CALLBACK(place), &placing));
    g_list_free(inside);
    handlers.emplace_back(dialog, g_signal_connect_after(dialog, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                                             static_cast<Placing*>(data)->shown = true;
                                                         }),
                                                         &placing));
    gtk_widget_realize(dialog);
    gtk_window_resize(GTK_WINDOW(dialog), width, height);
    PlaceOnWindow(dialog, width, height);
    bool picked = false;
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    for (auto [widget, handler] : handlers) g_signal_handler_disconnect(widget, handler);
    if (response == GTK_RESPONSE_ACCEPT) {
        if (char* folder = gtk_file_chooser_get_filename(chooser)) {
            picked = JoinPickedFolder(folder, folderName, path);
            g_free(folder);
        }
    }
    gtk_widget_destroy(dialog);
    return picked;
}

void GtkApp::ShowNativeError() {
    std::string code, message;
    bool fatal;
    GetError(code, message, fatal);
    gtk_widget_hide(m_window);
    GtkWidget* alert = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                              GetWindowTitleString().c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", message.c_str());
    gtk_dialog_add_button(GTK_DIALOG(alert), Localization::GetUIString("OK_Button").c_str(), GTK_RESPONSE_OK);
    gtk_dialog_run(GTK_DIALOG(alert));
    gtk_widget_destroy(alert);
}

// Over the window and without holding it up: what the link was, and its address in a field the user
// can select and copy from, or copy with a button.
void GtkApp::ShowUnopenedLink(const std::string& url) {
    if (!m_window) return;
    GtkWidget* dialog =
        gtk_message_dialog_new(GTK_WINDOW(m_window), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                               "%s", Localization::GetUIString("Link_Unopened_Title").c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             Localization::GetUIString("Link_Unopened_Text").c_str());
    GtkWidget* address = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(address), url.c_str());
    gtk_editable_set_editable(GTK_EDITABLE(address), false);
    gtk_entry_set_width_chars(GTK_ENTRY(address), 48);
    // The focus is in the address: Return there presses OK, as anywhere in the alert.
    gtk_entry_set_activates_default(GTK_ENTRY(address), true);
    atk_object_set_name(gtk_widget_get_accessible(address), Localization::GetUIString("Link_Address").c_str());
    gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), address, false, false,
                     0);
    gtk_dialog_add_button(GTK_DIALOG(dialog), Localization::GetUIString("Link_Copy_Button").c_str(), 1);
    gtk_dialog_add_button(GTK_DIALOG(dialog), Localization::GetUIString("OK_Button").c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    g_object_set_data_full(G_OBJECT(dialog), "parlon-url", g_strdup(url.c_str()), g_free);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer) {
                         if (response == 1)
                             gtk_clipboard_set_text(
                                 gtk_widget_get_clipboard(GTK_WIDGET(d), GDK_SELECTION_CLIPBOARD),
                                 static_cast<const char*>(g_object_get_data(G_OBJECT(d), "parlon-url")), -1);
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     nullptr);
    // Centred on the window, not where the desktop puts new windows.
    gtk_widget_show_all(gtk_dialog_get_content_area(GTK_DIALOG(dialog)));
    GtkRequisition size{};
    gtk_widget_get_preferred_size(dialog, nullptr, &size);
    PlaceOnWindow(dialog, size.width, size.height);
    gtk_widget_show_all(dialog);
    gtk_widget_grab_focus(address);
}

void GtkApp::Exit() {
    g_idle_add(
        [](gpointer self) -> gboolean {
            static_cast<GtkApp*>(self)->Quit();
            return G_SOURCE_REMOVE;
        },
        this);
    accessibility::WindowClosed(gtk_widget_get_accessible(m_view));
}

gboolean TickGtk(gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    app->UpdateScreen();
    app->Tick();
    return G_SOURCE_CONTINUE;
}

}  // namespace

int RunApplication(int argc, char** argv, const BootstrapFactory& factory) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(InstallerCommandLine::HelpText().c_str(), stdout);
            return 0;
        }
    InstallerCommandLine::ParseCommandLineArgs();
    // Named here once; the log names them when it starts.
    for (const std::string& option : InstallerCommandLine::Get().UnknownOptions())
        std::fprintf(stderr, "%s\n", UnknownOptionText(option).c_str());
    for (const std::string& notice : InstallerCommandLine::Get().ValueNotices())
        std::fprintf(stderr, "%s\n", notice.c_str());
    TrustConfiguredCertificates();
    // Programs the setup starts must be signed by this organisation, chaining to the bundle's anchors.
    Ostrel::Process::CodeSignSetTrustAnchors(
        platform::bundle::ResourcePath(platform::bundle::MainBundlePath(), "anchors", "pem").c_str());
    Ostrel::Process::CodeSignSetExpectedOrganization(PLX_SIGNING_ORGANIZATION);
    bool headless = false;
    for (int i = 1; i < argc; ++i) headless = headless || std::strcmp(argv[i], "--headless") == 0;
    // Without a display the toolkit is not started at all: it would only complain of it.
    auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    if (!headless && !set("DISPLAY") && !set("WAYLAND_DISPLAY")) {
        PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Info) << "No display; running headless";
        headless = true;
    }
    if (!headless && !gtk_init_check(&argc, &argv)) {
        PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Info) << "No display; running headless";
        headless = true;
    }
    Personality::Get();
    if (headless) {
        HeadlessApp app(factory);
        app.EndAtQuestions(true);
        app.Start();
        return app.Run();
    }
    auto app = std::make_unique<GtkApp>(factory);
    app->Start();
    const guint tick = g_timeout_add(k_tickMilliseconds, TickGtk, app.get());
    auto terminate = [](gpointer self) -> gboolean {
        static_cast<GtkApp*>(self)->ShouldTerminate();
        return G_SOURCE_CONTINUE;
    };
    const guint term = g_unix_signal_add(SIGTERM, terminate, app.get());
    const guint interrupt = g_unix_signal_add(SIGINT, terminate, app.get());
    TerminationRequests requests(terminate, app.get());
    app->Run();
    g_source_remove(tick);
    g_source_remove(term);
    g_source_remove(interrupt);
    return app->ExitStatus();
}

}  // namespace Bootstrapper
