// Every screen of the window in every state, rendered headless from the bundle's layouts, images
// and string table, against a reference image kept beside this test (reference/<case>.png).
// Antialiasing may differ a little between machines with the same fonts: a few pixels may differ
// by more than the tolerance. PARLON_UPDATE_REFERENCES=1 writes the references anew (a changed
// layout updates its references in the same commit).
#include <cairo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <ostream>
#include <memory>
#include <string>

#include "Bootstrapper/Settings.h"
#include "GtkUI/Application.h"
#include "UI/Screen.h"
#include "UI/Selectable.h"
#include "platform/bundle.h"

namespace {

using Bootstrapper::GuiController;

// A channel differing by more than this counts the pixel as different.
constexpr int k_channelTolerance = 64;
// The share of different pixels a screen may have.
constexpr double k_pixelTolerance = 0.005;

// One row of the table below: name is also the test's suffix and the image's file name, screen is
// the screen expected to be active, and drive brings a fresh app into the state.
struct Case {
    const char* name;
    const char* screen;
    std::function<void(Bootstrapper::HeadlessApp&)> drive;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// With install set, the install state is requested and one tick run before the progress is set, so
// that the progress meets the install screen and not the bootstrap one.
void Progress(Bootstrapper::HeadlessApp& app, GuiController::ProgressZone zone, float fraction, bool install) {
    if (install) {
        app.m_requestedState = GuiController::UISTATE_RUNNING_INSTALL_PROGRESS;
        app.Tick();
    }
    app.SetProgress(zone, fraction);
    // The transfer is fixed at a fifth (200 of 1000 million bytes) whatever the fraction, so the
    // bar and the byte counts are independent inputs.
    app.SetTransfer(200'000'000, 1'000'000'000);
}

// A form that is the same on each run. Code 801 comes with 1,000,000,000 bytes available against
// 2,500,000,000 required, so the numbers agree with the error; other codes get ample space.
Bootstrapper::InstallFormInfo Form(int errorCode) {
    Bootstrapper::InstallFormInfo form;
    form.requiredSize = 2'500'000'000;
    form.availableSpace = errorCode == 801 ? 1'000'000'000 : 90'000'000'000;
    form.installLocation = "/home/user/Games";
    form.folderName = "Parlon";
    form.ready = true;
    form.errorCode = errorCode;
    form.licenceUrl = "https://licence.example.invalid/terms";
    return form;
}

const Case k_cases[] = {
    {"bootstrap_checking", "bootstrap", [](auto& a) { Progress(a, GuiController::ZONE_VERSIONCHECK, 0.5f, false); }},
    {"bootstrap_setup", "bootstrap", [](auto& a) { Progress(a, GuiController::ZONE_REPLACESETUP, 0.5f, false); }},
    {"bootstrap_agent", "bootstrap", [](auto& a) { Progress(a, GuiController::ZONE_INSTALLAGENT, 0.5f, false); }},
    {"bootstrap_agent_update", "bootstrap", [](auto& a) { Progress(a, GuiController::ZONE_UPDATEAGENT, 0.5f, false); }},
    {"bootstrap_client_update", "bootstrap",
     [](auto& a) { Progress(a, GuiController::ZONE_UPDATECLIENT, 0.5f, false); }},
    {"install_disc", "install", [](auto& a) { Progress(a, GuiController::ZONE_INSTALLCLIENT_DISC, 0.5f, true); }},
    {"install_disc_update", "install", [](auto& a) { Progress(a, GuiController::ZONE_UPDATECLIENT_DISC, 0.5f, true); }},
    {"install_web", "install", [](auto& a) { Progress(a, GuiController::ZONE_INSTALLCLIENT_WEB, 0.5f, true); }},
    {"install_web_update", "install", [](auto& a) { Progress(a, GuiController::ZONE_UPDATECLIENT_WEB, 0.5f, true); }},
    {"install_done", "install", [](auto& a) { Progress(a, GuiController::ZONE_DONE, 1.0f, true); }},
    {"splash_checked", "splash", [](auto& a) { a.DisplayInterstitial(Form(0)); }},
    {"splash_unchecked", "splash",
     [](auto& a) {
         a.DisplayInterstitial(Form(0));
         // The form is the same as in splash_checked, so this click is the one difference between
         // the two cases. The template keyword is needed because the lambda's parameter has a
         // deduced type.
         a.GetScreen("splash")->template GetById<ui::Checkbox>("prl_runonstartup_checkbox")->OnClick();
     }},
    {"splash_space_error", "splash", [](auto& a) { a.DisplayInterstitial(Form(801)); }},
    {"interstitial", "interstitial",
     [](auto& a) {
         // The flag must be set before the form is displayed: the same call with the flag unset is
         // what the splash cases use.
         Bootstrapper::Settings::Get().hasInterstitial = true;
         a.DisplayInterstitial(Form(0));
     }},
    {"error", "error",
     [](auto& a) { a.AddError("OSTPXNBTS0000000C", "There isn't enough free space on the disk.", false); }},
    {"language", "language", [](auto& a) { a.m_requestedState = GuiController::UISTATE_RUNNING_LANGUAGE; }},
};

// Owns a cairo surface read from a PNG file. Cairo returns an error surface and not null when the
// file can't be read, so the destructor can run either way, but Ok must hold before the pixels are
// used.
struct Surface {
    cairo_surface_t* s;
    explicit Surface(const std::string& path) : s(cairo_image_surface_create_from_png(path.c_str())) {}
    ~Surface() { cairo_surface_destroy(s); }
    bool Ok() const { return cairo_surface_status(s) == CAIRO_STATUS_SUCCESS; }
    int Width() const { return cairo_image_surface_get_width(s); }
    int Height() const { return cairo_image_surface_get_height(s); }
    // Rows are stride bytes apart, which may be more than four times the width.
    const unsigned char* Row(int y) const {
        return cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
    }
};

// The share of pixels of which a channel differs by more than the tolerance; 1 for other sizes.
double Differing(const Surface& a, const Surface& b) {
    if (a.Width() != b.Width() || a.Height() != b.Height()) return 1;
    // Cairo asks for a flush before the pixel memory is read directly.
    cairo_surface_flush(a.s);
    cairo_surface_flush(b.s);
    long count = 0;
    for (int y = 0; y < a.Height(); ++y) {
        const unsigned char* ra = a.Row(y);
        const unsigned char* rb = b.Row(y);
        // Pixels take four bytes each. The first channel beyond the tolerance counts the pixel and
        // ends its inner loop, so a pixel counts once however many channels differ: a difference
        // of 64 passes, 65 counts.
        for (int x = 0; x < a.Width() * 4; x += 4)
            for (int k = 0; k < 4; ++k)
                if (std::abs(int(ra[x + k]) - int(rb[x + k])) > k_channelTolerance) {
                    ++count;
                    break;
                }
    }
    return double(count) / (double(a.Width()) * a.Height());
}

class Screens : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        platform::bundle::SetMainBundlePath(PARLON_SETUP_BUNDLE);
        // The bundle's settings ask for the interstitial screen; only its own case shows it.
        Bootstrapper::Settings::Get().hasInterstitial = false;
    }
    // The settings object is shared by the tests of this process, so the flag the interstitial
    // case sets is taken back here.
    void TearDown() override {
        Bootstrapper::Settings::Get().hasInterstitial = false;
        platform::bundle::SetMainBundlePath("");
    }
};

TEST_P(Screens, MatchTheirReference) {
    const Case& c = GetParam();
    int64_t now = 1'000'000'000'000;
    // The app reads its time from this variable by reference. After the one step below the time
    // stands still, so the later ticks and the frame don't depend on the machine's speed.
    auto app = std::make_unique<Bootstrapper::HeadlessApp>(nullptr, [&now] { return now; });
    now += 2'000'000;  // past the launcher's invisible delay
    app->Tick();
    c.drive(*app);
    // Some cases merely request a state, as language does; these ticks let the app take it up
    // before the active screen is checked.
    for (int i = 0; i < 3; ++i) app->Tick();
    ASSERT_EQ(app->ActiveScreenName(), c.screen);
    app->RenderFrame();

    // Each run gets a folder of its own, so tests running in parallel don't overwrite each other's
    // frames.
    char folder[] = "/tmp/screens_test_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string actual = std::string(folder) + "/" + c.name + ".png";
    ASSERT_TRUE(app->SaveFrame(actual));
    const std::string reference = std::string(REFERENCE_DIR) + "/" + c.name + ".png";
    // Just the value 1 counts. The reference is then written from the same frame as the actual
    // image, and the comparison still runs on both files.
    if (const char* update = std::getenv("PARLON_UPDATE_REFERENCES"); update && std::string(update) == "1") {
        ASSERT_TRUE(app->SaveFrame(reference));
    }
    Surface want(reference), got(actual);
    ASSERT_TRUE(want.Ok()) << "no reference image " << reference;
    ASSERT_TRUE(got.Ok());
    const double share = Differing(want, got);
    // For a frame of 1000 by 600 pixels, a share of 0.005 lets 3000 pixels differ.
    EXPECT_LE(share, k_pixelTolerance) << c.name << ": " << share * 100 << "% of the pixels differ; the frame is "
                                       << actual;
    // A frame that fails is left on disk, at the path the message above names.
    if (share <= k_pixelTolerance) {
        unlink(actual.c_str());
        rmdir(folder);
    }
}

// The suffix may hold just letters, digits and underscores and must be unique, so new case names
// have to keep to that.
INSTANTIATE_TEST_SUITE_P(EveryScreen, Screens, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
