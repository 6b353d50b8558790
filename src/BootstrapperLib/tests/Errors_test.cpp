/*
 * Checks how error codes and exceptions turn into text: the code texts, the catalogue messages
 * with their details filled in, the fuller texts for the error screen, and the link for a code.
 * The catalogues are process-wide state, built by InitializeErrors and dropped by ShutdownErrors,
 * and the lookups depend on them. The fixture does both around each of its tests and starts in
 * English; tests that change a language work on that shared state.
 */
#include "Bootstrapper/Errors.h"

#include <gtest/gtest.h>

#include <sstream>

#include "Localization/Localization.h"
#include "platform/bundle.h"

// Codes print as their code texts wherever they are printed.
std::string PrintedOutside() {
    // This stands ahead of the using directive below, so the printing operator has to be found
    // without it. Otherwise the enumerators would print as the plain numbers 12 and 2501.
    std::ostringstream s;
    s << BootstrapperErrors::BTS_ERROR_DISK_FULL << " " << AgentErrors::AGT_ERROR_PID_NOT_FOUND;
    return s.str();
}

using namespace Bootstrapper;

namespace {

// The built string table, read when the texts are first asked for.
const bool g_bundle = (platform::bundle::SetMainBundlePath(PARLON_SETUP_BUNDLE), true);

// The number follows the prefix as eight uppercase hexadecimal digits: 12 gives 0000000C, and 2501
// = 9 * 256 + 12 * 16 + 5 gives 000009C5.
TEST(ErrorCodes, PrintAsCodeTexts) { EXPECT_EQ(PrintedOutside(), "OSTPXNBTS0000000C OSTPXNAGT000009C5"); }

template <class T>
std::string Printed(const T& value) {
    std::ostringstream s;
    s << value;
    return s.str();
}

// The catalogues start out in the active locale, which another test may have set, so English is
// chosen explicitly after they are built. Dropping them afterwards keeps a language picked in one
// test out of the next.
class Catalogues : public ::testing::Test {
protected:
    void SetUp() override {
        InitializeErrors();
        SetErrorLocale("enUS");
    }
    void TearDown() override { ShutdownErrors(); }
};

TEST_F(Catalogues, MessagesWithTheirDetails) {
    EXPECT_EQ(GetErrorMessage(BootstrapperErrors::BTS_ERROR_FILE_IN_USE, {{"filename", "Setup.app"}}),
              "We're trying to patch a file that is currently in use (\"Setup.app\"). Please try closing the program "
              "and try again. If you see this error again, you may need to reinstall Parlon.");
    // Without the detail this function leaves the placeholder standing in the message.
    // GetErrorScreenText, tested below, takes it out instead.
    EXPECT_NE(GetErrorMessage(BootstrapperErrors::BTS_ERROR_FILE_IN_USE).find("(\"{filename}\")"), std::string::npos);
    EXPECT_EQ(GetErrorMessage(BootstrapperErrors::BTS_ERROR_GENERIC_MESSAGE, {{"message", "disk gone"}}),
              "Whoops! Looks like something broke. disk gone");
    // A detail that the message has no placeholder for, here "other", is passed over.
    EXPECT_EQ(
        GetErrorMessage(AgentErrors::AGT_ERROR_GAME_NOT_FOUND, {{"game_name", "Tessel"}, {"other", "x"}}),
        "We couldn't find Tessel. Please reinstall it, or point us to its installation folder in the Settings menu.");
    EXPECT_EQ(GetErrorMessage(AgentErrors::AGT_ERROR_PID_NOT_FOUND), "(enUS) PH AGT_ERROR_PID_NOT_FOUND (2501)");
    // Codes the catalogues lack.
    EXPECT_EQ(GetErrorMessage(static_cast<BootstrapperErrors::ErrorCode>(19)),
              "Whoops! Looks like something broke. Error Code: 19");
    // The fallback sentence gives the code in decimal, unlike the hexadecimal code texts, and is
    // the same for both kinds of code.
    EXPECT_EQ(GetErrorMessage(static_cast<AgentErrors::ErrorCode>(4242)),
              "Whoops! Looks like something broke. Error Code: 4242");
}

TEST_F(Catalogues, ScreenTextsFillOrLeaveOutTheirPlaceholders) {
    struct Case {
        // An AgentException put here is cut down to its base class. The Agent's code must
        // therefore be kept in the base, or the rows with Agent codes could not find their texts.
        BootstrapperException error;
        std::string text;
    };
    // A placeholder without its detail goes together with the brackets and quotes around it:
    // (\"{filename}\") vanishes and the sentence closes after "in use". Where too little would be
    // left, the general sentence with the decimal code stands in: 802 alone gives "Error Code:
    // 802", while 802 with "Disc 2" asks for that disc. Rows that call GetErrorMessage compare the
    // two functions instead of repeating a sentence.
    const std::vector<Case> cases = {
        {BootstrapperException(BootstrapperErrors::BTS_ERROR_FILE_IN_USE),
         "We're trying to patch a file that is currently in use. Please try closing the program and try again. If you "
         "see this error again, you may need to reinstall Parlon."},
        {BootstrapperException(BootstrapperErrors::BTS_ERROR_FILE_IN_USE, {{"filename", "Setup.app"}}),
         GetErrorMessage(BootstrapperErrors::BTS_ERROR_FILE_IN_USE, {{"filename", "Setup.app"}})},
        {BootstrapperException(BootstrapperErrors::BTS_ERROR_GENERIC_MESSAGE),
         "Whoops! Looks like something broke. Error Code: 2000"},
        {AgentException(AgentErrors::ErrorCode(2101)),
         "We couldn't open a file. Please make sure no other program uses it and try again."},
        {AgentException(AgentErrors::ErrorCode(2210)),
         "Something went wrong while downloading Parlon. Please try again."},
        // Servers that never answered: the advice is the user's side of it, the connection.
        {AgentException(AgentErrors::ErrorCode(2213)),
         "None of the download servers answered. Please check your internet connection and try again."},
        // A question over a lone Quit button, with or without its folder.
        {AgentException(AgentErrors::ErrorCode(805)),
         "Parlon can't be installed in this folder. Please choose another one."},
        {AgentException(AgentErrors::ErrorCode(805), {{"error_message", "Parlon"}}),
         "Parlon can't be installed in this folder. Please choose another one."},
        {AgentException(AgentErrors::ErrorCode(2999)), "Whoops! Looks like something broke. Error Code: 2999"},
        {AgentException(AgentErrors::ErrorCode(802)), "Whoops! Looks like something broke. Error Code: 802"},
        {AgentException(AgentErrors::ErrorCode(802), {{"error_message", "Disc 2"}}),
         "Please insert the disc labeled Disc 2."},
        // Why the Agent did not start follows the advice.
        {BootstrapperException(BootstrapperErrors::ErrorCode(92),
                               {{"reason", "cannot listen on the pipe /p: Is a directory"}}),
         GetErrorMessage(BootstrapperErrors::ErrorCode(92)) +
             " (Parlon Update Agent: cannot listen on the pipe /p: Is a directory)"},
        // The Agent's account of a failure follows the advice, unless the text carries it already.
        {AgentException(AgentErrors::ErrorCode(2800),
                        {{"filename", "/x/Parlon"},
                         {"error_message", "the install folder /x/Parlon cannot be made: File exists"}}),
         "The folder /x/Parlon can't be used for an installation. Please choose another one. (Parlon Update Agent: the "
         "install folder /x/Parlon cannot be made: File exists)"},
        {AgentException(AgentErrors::ErrorCode(2999), {{"error_message", "the update failed (path too long)"}}),
         "Something unexpected happened: the update failed (path too long)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Printed(c.error));
        EXPECT_EQ(GetErrorScreenText(c.error), c.text);
    }
    // Every code of both catalogues, in every locale, without details.
    for (const char* locale : {"enUS", "deDE", "frFR", "jaJP", "koKR", "ruRU", "thTH", "zhCN", "zhTW"}) {
        // The catalogues already built switch language in place. The last locale of the loop stays
        // set until the fixture drops them.
        SetErrorLocale(locale);
        for (const char* tag : {"BTS", "AGT"}) {
            // FindErrorNamespace gives null while no catalogues are built, so this loop relies on
            // the fixture. Only the code of each pair matters here.
            for (const auto& [code, index] : FindErrorNamespace(tag)->GetCodes()) {
                // Both branches need one type, so the AgentException is turned into its base here
                // as well. Its Agent code still selects the text.
                const BootstrapperException e =
                    std::string(tag) == "AGT" ? BootstrapperException(AgentException(AgentErrors::ErrorCode(code)))
                                              : BootstrapperException(BootstrapperErrors::ErrorCode(code));
                const std::string text = GetErrorScreenText(e);
                EXPECT_TRUE(IsCompleteErrorText(text)) << locale << " " << tag << " " << code << ": " << text;
            }
        }
    }
}

// A full disk names its folder and what it lacks, and an install folder's says another folder does;
// a folder that refuses writes is named with the Agent catalogue's sentence for its cause. Each in
// the user's language.
TEST_F(Catalogues, AFullDiskOrAnUnwritableFolderNamesTheFolderAndWhatToDo) {
    // Two languages are in play: the active locale, which serves the interface strings and byte
    // amounts, and the error locale, which the fixture has set to English. A disk text mixes both
    // sources, so the two must agree.
    Localization::SetActiveLocale("enUS");
    // The amounts equal the "required" and "available" details below, which travel as decimal
    // strings of bytes. Using the formatter for the expected text keeps its rounding and units out
    // of this test.
    const std::string needed = Localization::FormatBytes(6400000, false);
    const std::string free = Localization::FormatBytes(1200000, false);
    // The second row shows the full order: the advice for the code, the space notice with the
    // folder in brackets, the two amounts, then the sentence that code 805 gives on its own. Its
    // "error_message" does not appear. For code 50 the "cause" detail picks the sentence:
    // "read_only" and "denied" have their own, and without a cause the plain catalogue message is
    // used.
    struct Case {
        const char* name;
        BootstrapperException error;
        std::string text;
    } cases[] = {
        {"the data folder's disk",
         BootstrapperException(BootstrapperErrors::ErrorCode(12), {{"directory", "/d/Parlon"}}),
         "Your hard drive is full! Please clear some space and try again. There isn't enough free space in this "
         "location. (/d/Parlon)"},
        {"the install folder's disk, through the Agent",
         AgentException(AgentErrors::ErrorCode(2117), {{"filename", "/g/Parlon"},
                                                       {"required", "6400000"},
                                                       {"available", "1200000"},
                                                       {"error_message", "failed on '/g/Parlon/a.bin'"}}),
         "Something went wrong while writing to your hard drive. Please make sure it has enough free space and try "
         "again. There isn't enough free space in this location. (/g/Parlon) Required: " +
             needed + "  Available: " + free + " Parlon can't be installed in this folder. Please choose another one."},
        {"a full disk of no known folder", BootstrapperException(BootstrapperErrors::ErrorCode(12)),
         "Your hard drive is full! Please clear some space and try again."},
        {"a read-only folder",
         BootstrapperException(BootstrapperErrors::ErrorCode(50), {{"directory", "/r/Parlon"}, {"cause", "read_only"}}),
         "The folder /r/Parlon is read-only. Please choose another folder."},
        {"a folder without the right to write",
         BootstrapperException(BootstrapperErrors::ErrorCode(50), {{"directory", "/p/Parlon"}, {"cause", "denied"}}),
         "Parlon doesn't have permission to change /p/Parlon. Please check the folder's permissions and try again."},
        {"a folder that refuses for no cause known",
         BootstrapperException(BootstrapperErrors::ErrorCode(50), {{"directory", "/x/Parlon"}}),
         GetErrorMessage(BootstrapperErrors::ErrorCode(50), {{"directory", "/x/Parlon"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetErrorScreenText(c.error), c.text);
    }
    // Index 1 is the install folder's row, so a row put in front of it would change what is
    // translated here.
    const std::string english = GetErrorScreenText(cases[1].error);
    Localization::SetActiveLocale("deDE");
    SetErrorLocale("deDE");
    const std::string german = GetErrorScreenText(cases[1].error);
    // The notice has to be fetched while German is still active, because the next lines switch
    // back.
    const std::string notice = Localization::GetUIString("Notice_InsufficientSpace");
    // The active locale outlives the fixture, so it is put back before the checks.
    Localization::SetActiveLocale("enUS");
    SetErrorLocale("enUS");
    // This catches a German text that silently fell back to English; the next check ties the
    // notice to its folder, as in "notice (/g/Parlon)".
    EXPECT_NE(german, english);
    EXPECT_NE(german.find(notice + " (/g/Parlon)"), std::string::npos) << german;
    EXPECT_TRUE(IsCompleteErrorText(german)) << german;
}

TEST_F(Catalogues, SetErrorLocale) {
    const std::string english = GetErrorMessage(BootstrapperErrors::BTS_ERROR_DISK_FULL);
    // A region without texts of its own uses those of its language: enGB reads as enUS, and ptPT
    // further down as ptBR.
    SetErrorLocale("enGB");
    EXPECT_EQ(GetErrorMessage(BootstrapperErrors::BTS_ERROR_DISK_FULL), english);
    SetErrorLocale("ptBR");
    const std::string brazilian = GetErrorMessage(BootstrapperErrors::BTS_ERROR_DISK_FULL);
    EXPECT_NE(brazilian, english);
    // Going back to English first makes the ptPT check mean something. Otherwise the Brazilian
    // text could simply be left over from the call before.
    SetErrorLocale("enUS");
    SetErrorLocale("ptPT");
    EXPECT_EQ(GetErrorMessage(BootstrapperErrors::BTS_ERROR_DISK_FULL), brazilian);
    SetErrorLocale("xxXX");  // neither catalogue has it: the language stays
    EXPECT_EQ(GetErrorMessage(BootstrapperErrors::BTS_ERROR_DISK_FULL), brazilian);
    // A known locale still takes effect after the unknown one was ignored, and the general
    // sentence for a missing code is translated too.
    SetErrorLocale("deDE");
    EXPECT_EQ(GetErrorMessage(static_cast<AgentErrors::ErrorCode>(4242)),
              "Hoppla! Da ist etwas schiefgelaufen. Fehlercode: 4242");
}

TEST_F(Catalogues, CodeTextsExceptionsAndLinks) {
    EXPECT_EQ(GetOSTErrorCode(BootstrapperErrors::BTS_ERROR_DISK_FULL), "OSTPXNBTS0000000C");
    EXPECT_EQ(GetOSTErrorCode(BootstrapperErrors::BTS_ERROR_GENERIC_CODE), "OSTPXNBTS000003E9");
    EXPECT_EQ(GetOSTErrorCode(AgentErrors::AGT_ERROR_PID_NOT_FOUND), "OSTPXNAGT000009C5");
    // Agent code 0 means no Agent error: the exception prints under its base name with the setup
    // code 1000, which is 3E8 in hexadecimal.
    EXPECT_EQ(Printed(AgentException(static_cast<AgentErrors::ErrorCode>(0))),
              "BootstrapperException(code=OSTPXNBTS000003E8, details={})");
    EXPECT_EQ(Printed(AgentException(AgentErrors::AGT_ERROR_GAME_NOT_FOUND, {{"game_name", "T"}, {"a", "1"}})),
              "AgentException(code=OSTPXNAGT00000975, details={a=1,game_name=T})");
    // An exception raised by the setup itself is not fatal by default, and its Agent code reads as
    // 0.
    const BootstrapperException setup(BootstrapperErrors::BTS_ERROR_CREATE_FILE, {{"file", "/x"}});
    EXPECT_EQ(Printed(setup), "BootstrapperException(code=OSTPXNBTS00000033, details={file=/x})");
    EXPECT_FALSE(setup.m_fatal);
    EXPECT_EQ(GetAgentErrorCode(setup), 0);
    // Handlers that catch the base class see setup code 1000 for an Agent error. The real cause
    // has to be asked for with GetAgentErrorCode.
    try {
        throw AgentException(AgentErrors::AGT_ERROR_AGREEMENT);
    } catch (const BootstrapperException& e) {
        EXPECT_EQ(e.m_code, 1000);
        EXPECT_EQ(GetAgentErrorCode(e), AgentErrors::AGT_ERROR_AGREEMENT);
    }
    // The host is looked up in the expected text as well, so the check holds whichever link
    // service host is configured.
    EXPECT_EQ(GetErrorURL("enUS", "OSTPXNBTS0000000C"),
              std::string("http://") + GetLinkServiceHost() + "/App/enUS/setup/error/OSTPXNBTS0000000C");
}

// This uses no fixture because it needs the state without catalogues. Messages are then empty, and
// even the general "Whoops!" sentence is missing.
TEST(CataloguesMissing, EmptyMessagesWithoutCatalogues) {
    // An earlier test may have left catalogues behind, so they are dropped first.
    ShutdownErrors();
    EXPECT_EQ(GetErrorMessage(BootstrapperErrors::BTS_ERROR_DISK_FULL), "");
    EXPECT_EQ(GetErrorMessage(AgentErrors::AGT_ERROR_AGREEMENT), "");
    EXPECT_EQ(FindErrorNamespace("BTS"), nullptr);
    // The active locale applies when the catalogues are built.
    Localization::SetActiveLocale("enUS");
    // No SetErrorLocale call follows, so the English sentence below can only come from the locale
    // that was active during this call.
    InitializeErrors();
    ASSERT_NE(FindErrorNamespace("AGT"), nullptr);
    EXPECT_EQ(GetErrorMessage(AgentErrors::AGT_ERROR_AGREEMENT), "You have to agree first!");
    ShutdownErrors();
}

}  // namespace
