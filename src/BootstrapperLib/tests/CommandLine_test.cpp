/*
 * Checks how raw command line entries are cleaned, parsed into a record of known options plus a
 * pass-through list, and formatted back into argument lists for a restart or an application
 * launch. Expected results come from three places: a Python model run as a child process, literal
 * tables, and a small child program that prints what it made of its own arguments. Many tests use
 * the path entries, BuildArgumentList, ParseArguments, then the getters or formatters. Others hand
 * already clean arguments straight to ParseArguments, so they say nothing about the cleaning step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "../../logging/tests/support/CaptureSink.h"
#include "Bootstrapper/AppCommandLine.h"
#include "Bootstrapper/InstallerCommandLine.h"

using Bootstrapper::AppCommandLine;
using Bootstrapper::CommandLine;
using Bootstrapper::InstallerCommandLine;
using Bootstrapper::InstallerCommandLineArguments;

namespace {

// The keys serve twice: the model's "record" object is compared with this one, and the help test
// requires each key to be named by the help text. A field left out here goes unchecked in both.
// There is no "lang" key because that option writes to the locale field.
nlohmann::json RecordOf(const InstallerCommandLineArguments& a) {
    return {{"agentdir", a.agentdir},   {"agenterror", a.agenterror}, {"clientdir", a.clientdir},
            {"cmdver", a.cmdver},       {"crashdelay", a.crashdelay}, {"elevated", a.elevated},
            {"error", a.error},         {"forceupdate", a.forceupdate}, {"game", a.game},
            {"gamepath", a.gamepath},   {"installpath", a.installpath}, {"locale", a.locale},
            {"mediadir", a.mediadir},   {"metadata", a.metadata},     {"mode", a.mode},
            {"patchurl", a.patchurl},   {"prldir", a.prldir},         {"processpath", a.processpath},
            {"region", a.region},       {"selectlang", a.selectlang}, {"session", a.session},
            {"setupdir", a.setupdir},   {"tomepath", a.tomepath},     {"transport", a.transport},
            {"usesystemlang", a.usesystemlang}};
}

// Runs only the cleaning step, so a test can look at its result apart from parsing.
std::vector<std::string> Cleaned(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    CommandLine::BuildArgumentList(entries, out);
    return out;
}

// Cleans and parses in the constructor, so anything that watches parsing, such as a log capture,
// has to exist before a Parsed is made.
struct Parsed {
    explicit Parsed(const std::vector<std::string>& entries) { line.ParseArguments(Cleaned(entries)); }
    std::vector<std::string> Formatted() const {
        std::vector<std::string> out;
        line.FormatArguments(out);
        return out;
    }
    InstallerCommandLine line;
};

// Each case goes through the whole chain, from raw entries to the install and start launch lists,
// and must match the model at each stage.
TEST(CommandLineModel, RecordActiveOptionsAndListsEqualThePythonModel) {
    // The single quotes keep a test directory with spaces as one shell word. The last argument is
    // the number of cases and has to agree with the size asserted below.
    const std::string command = std::string("python3 '") + PARLON_TEST_DIR + "/cmdline_model.py' 62 3000";
    std::string text;
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
    // The pipe is read to its end before pclose waits for the child. A non-zero status stops the
    // test here, before partial output reaches the JSON parser.
    ASSERT_EQ(pclose(p), 0);
    const nlohmann::json cases = nlohmann::json::parse(text);
    // Without this, an empty or short array from the model would pass with zero failures.
    ASSERT_EQ(cases.size(), 3000u);
    int failures = 0;
    for (const auto& c : cases) {
        const std::vector<std::string> entries = c["entries"];
        const std::vector<std::string> args = Cleaned(entries);
        InstallerCommandLine line;
        line.ParseArguments(args);
        std::vector<std::string> active;
        // Only the names are compared, but as a vector, so the iteration order of the active
        // options is part of what must match.
        for (const auto& [name, formatter] : line.GetActiveArguments()) active.push_back(name);
        std::vector<std::string> formatted;
        line.FormatArguments(formatted);
        const auto& r = c["restart"];
        // These values are positional. Reordering the string members of Restart would still
        // compile and would put values into the wrong options.
        InstallerCommandLine::Restart restart{r["launcher"], r["session"], r["metadata"], r["locale"],
                                              r["region"],   r["elevate"], r["processpath"]};
        const auto& l = c["launch"];
        AppCommandLine::Launch launch;
        launch.clientTool = l["clientTool"];
        launch.game = l["game"];
        launch.locale = l["locale"];
        launch.region = l["region"];
        launch.installContext = l["installContext"];
        launch.runOnStartup = l["runOnStartup"];
        launch.pickedLanguage = l["pickedLanguage"];
        launch.detectedCountry = l["detectedCountry"];
        launch.detectedRegion = l["detectedRegion"];
        launch.gamepath = l["gamepath"];
        launch.metadata = l["metadata"];
        // The pass-through list comes from the line just parsed, not from the model, so a parsing
        // difference can also show up in the launch lists.
        launch.passThrough = line.GetPassThroughArguments();
        const bool same =
            args == c["args"].get<std::vector<std::string>>() && RecordOf(line.GetArgs()) == c["record"] &&
            active == c["active"].get<std::vector<std::string>>() &&
            line.GetPassThroughArguments() == c["passthrough"].get<std::vector<std::string>>() &&
            formatted == c["formatted"].get<std::vector<std::string>>() &&
            line.RestartArguments(restart) == c["restarted"].get<std::vector<std::string>>() &&
            AppCommandLine::InstallLaunchArguments(launch) == c["install"].get<std::vector<std::string>>() &&
            AppCommandLine::StartLaunchArguments(launch) == c["start"].get<std::vector<std::string>>();
        // The count goes on past five, but only the first five mismatches are printed, which keeps
        // a broad breakage readable.
        if (!same && ++failures <= 5) ADD_FAILURE() << "differs from the model: " << c.dump();
    }
    EXPECT_EQ(failures, 0);
}

TEST(CommandLine, CleaningAndMatching) {
    // A lone entry that starts with "--" is split at each further "--", even inside a value:
    // "--lang=a--b" becomes "--lang=a" and "--b". With two or more entries, or a lone one starting
    // with "-x", nothing is split. Blanks around the first "=" and quotes around the value go,
    // while an entry that cleans to nothing stays as an empty string.
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{" --agentdir = \"/a b\" "}, {"--agentdir=/a b"}},
        {{"\t--x\n"}, {"--x"}},
        {{"\"\""}, {""}},
        {{""}, {""}},
        {{"--elevated --lang=deDE --setupdir=/tmp/a b"}, {"--elevated", "--lang=deDE", "--setupdir=/tmp/a b"}},
        {{"--elevated --lang=a--b"}, {"--elevated", "--lang=a", "--b"}},
        {{"--elevated -- -x --"}, {"--elevated", "-- -x"}},  // pieces of 2 characters or less are dropped
        {{"--elevated --x", "--y"}, {"--elevated --x", "--y"}},
        {{"--elevated"}, {"--elevated"}},
        {{"-x --elevated --a"}, {"-x --elevated --a"}},
    };
    for (const auto& [entries, want] : cases) EXPECT_EQ(Cleaned(entries), want) << entries[0];
}

TEST(CommandLine, ThePartsCases) {
    {
        // Option names are case-sensitive, so "--LANG" is not taken as "--lang" and is passed
        // through untouched.
        Parsed p({"--lang=enUS", "--LANG=enUS"});
        EXPECT_EQ(p.line.GetArgs().locale, "enUS");
        EXPECT_EQ(p.line.GetPassThroughArguments(), std::vector<std::string>{"--LANG=enUS"});
    }
    {
        // Both names write the same field and the later one wins. Both stay active, so formatting
        // prints the final value under each name: the frFR given to "--lang" comes back as deDE.
        Parsed p({"--lang=frFR", "--locale=deDE"});
        EXPECT_EQ(p.line.GetArgs().locale, "deDE");
        EXPECT_EQ(p.Formatted(), (std::vector<std::string>{"--lang=deDE", "--locale=deDE"}));
    }
    // Each row holds the text after "--transport", the resulting value and whether the option
    // becomes active. The 2 in the failing rows is the default left in place. The whole text must
    // be a decimal number that fits an int: 2147483647 is taken, 2147483648 is not, and "12a" is
    // not cut down to 12.
    const std::tuple<std::string, int, bool> ints[] = {
        {"+12", 12, true}, {"= 12", 12, true}, {"=0x10", 2, false}, {"=12a", 2, false},
        {"=2147483648", 2, false}, {"=2147483647", 2147483647, true}, {"=-2147483648", -2147483648, true},
        {"=-2147483649", 2, false}, {"=abc", 2, false}, {"=", 2, false}, {"", 2, false}, {"=\"7\"", 7, true},
        {"=1 000", 2, false}, {"=+-1", 2, false}, {"=-", 2, false},
    };
    for (const auto& [tail, value, ok] : ints) {
        // The "+12" row has no "=" of its own, so it is added here and the argument becomes
        // "--transport=+12".
        const std::string arg = tail.rfind('+', 0) == 0 ? "--transport=" + tail : "--transport" + tail;
        Parsed p({arg});
        EXPECT_EQ(p.line.GetArgs().transport, value) << arg;
        EXPECT_EQ(p.line.GetActiveArguments().count("transport"), ok ? 1u : 0u) << arg;
        // A known option with a bad value is dropped, not handed on as if it were unknown.
        EXPECT_TRUE(p.line.GetPassThroughArguments().empty()) << arg;
    }
    {
        // A flag accepts an empty value but not a text, so "--forceupdate=" sets it and formats
        // without the "=", while "--elevated=true" leaves it false. String options without a value
        // do not become active.
        Parsed p({"--elevated=true", "--setupdir=", "--agentdir", "--forceupdate="});
        EXPECT_FALSE(p.line.GetArgs().elevated);
        EXPECT_TRUE(p.line.GetArgs().forceupdate);
        EXPECT_EQ(p.Formatted(), std::vector<std::string>{"--forceupdate"});
    }
    {
        Parsed p({"--setupdir=/a", "--setupdir=", "--setupdir=\"\""});
        EXPECT_EQ(p.line.GetArgs().setupdir, "/a");  // rejected values keep the earlier one
    }
}

TEST(CommandLine, RejectedValuesAreLoggedOnce) {
    // Parsing does the logging, so the capture must be in place before the next line constructs
    // Parsed.
    logtest::ScopedCapture capture;
    Parsed p({"--transport=abc", "--unknown=1", "--lang=deDE"});
    int warnings = 0, found = 0;
    for (const std::string& line : capture.sink.Lines()) {
        if (line.find("Failed to parse command line argument \"transport\" with value \"abc\"") != std::string::npos)
            ++warnings;
        if (line.find("Found known command line argument: ") != std::string::npos) ++found;
        EXPECT_EQ(line.find("unknown"), std::string::npos) << line;
    }
    EXPECT_EQ(warnings, 1);
    // The two are transport and lang: the "found" line is written for a known name even when its
    // value is then rejected. The unknown option must not appear in the log at all.
    EXPECT_EQ(found, 2);
    EXPECT_EQ(p.line.GetArgs().transport, 2);
}

TEST(CommandLine, FormattingAndRestarts) {
    {
        Parsed p({"--region=EU", "--cmdver=2", "--elevated", "-x"});
        // Known options come out sorted by name, whatever order they were given in, and
        // pass-through arguments follow at the end.
        EXPECT_EQ(p.Formatted(), (std::vector<std::string>{"--cmdver=2", "--elevated", "--region=EU", "-x"}));
        // FormatArguments appends and does not clear its output: one existing entry plus four
        // formatted ones makes five.
        std::vector<std::string> out{"first"};
        p.line.FormatArguments(out);
        EXPECT_EQ(out.front(), "first");
        EXPECT_EQ(out.size(), 5u);
    }
    {
        InstallerCommandLine plain;
        // Even a line that parsed nothing restarts with cmdver and mode, and a Restart without the
        // launcher flag gives "--mode=setup".
        EXPECT_EQ(plain.RestartArguments({}), (std::vector<std::string>{"--cmdver=2", "--mode=setup"}));
    }
    {
        // Restart values override parsed ones, as "new" does for "old", and a locale is written
        // under both names. Parsed options that Restart does not set, here installpath, are kept,
        // and "--foo=1" stays last instead of being sorted in.
        Parsed p({"--foo=1", "--installpath=/Apps", "--lang=frFR", "--session=old"});
        InstallerCommandLine::Restart r;
        r.launcher = true;
        r.elevate = true;
        r.session = "new";
        r.locale = "deDE";
        EXPECT_EQ(p.line.RestartArguments(r),
                  (std::vector<std::string>{"--cmdver=2", "--elevated", "--installpath=/Apps", "--lang=deDE",
                                            "--locale=deDE", "--mode=launcher", "--session=new", "--foo=1"}));
        // The copy is changed, never the source.
        EXPECT_EQ(p.line.GetArgs().session, "old");
        const InstallerCommandLine copy(p.line);
        EXPECT_EQ(copy.GetArgs().installpath, "/Apps");
        std::vector<std::string> a, b;
        copy.FormatArguments(a);
        p.line.FormatArguments(b);
        // Equal lists show that the copy took over the active options and pass-through arguments,
        // not just the field values.
        EXPECT_EQ(a, b);
    }
    // EscapeValue works in place and cuts the trailing run of blanks, tabs and backslashes. A
    // backslash inside the text and a trailing slash stay, and a value made only of such
    // characters becomes empty.
    const std::pair<std::string, std::string> escapes[] = {
        {"/a b/ \t\\\\ ", "/a b/"}, {"/a/", "/a/"}, {" \t\\", ""}, {"", ""}, {"a\\b", "a\\b"},
    };
    for (const auto& [in, out] : escapes) {
        std::string v = in;
        CommandLine::EscapeValue(v);
        EXPECT_EQ(v, out) << in;
    }
}

// "--help" names every option the program takes, each a line; what it names is an option, and the
// shell's and toolkit's options are not reported as unknown while everything else is.
TEST(InstallerCommandLine, HelpAndUnknownOptions) {
    const std::string help = InstallerCommandLine::HelpText();
    std::vector<std::string> named;
    size_t at = 0;
    // Only an option that opens a help line indented by two blanks is collected. The pattern is
    // five characters long, hence the offset to the name, and the name ends at the first "=", "|",
    // blank or comma, so each option in the help needs one of these after it.
    while ((at = help.find("\n  --", at)) != std::string::npos) {
        const size_t start = at + 5;
        const size_t end = help.find_first_of("=| ,", start);
        named.push_back(help.substr(start, end - start));
        at = end;
    }
    const nlohmann::json record = RecordOf(InstallerCommandLineArguments());
    for (const auto& item : record.items()) {
        const std::string name = item.key();
        EXPECT_NE(std::find(named.begin(), named.end(), name), named.end()) << "--help does not name " << name;
    }
    // Checked separately because "lang" is not a key of the record.
    EXPECT_NE(std::find(named.begin(), named.end(), "lang"), named.end());
    for (const std::string& name : named) {
        SCOPED_TRACE(name);
        InstallerCommandLine line;
        // Most names are passed without a value, even those that need one: a missing value must
        // not make a known option count as unknown.
        line.ParseArguments({"--" + name + (name == "mode" || name == "lang" ? "=x" : "")});
        EXPECT_TRUE(line.UnknownOptions().empty());
    }

    InstallerCommandLine line;
    // "--displayed" shows that tolerated names are matched whole and not by prefix, and "--LANG"
    // that case matters. Bare words and single-dash arguments are reported too, in the order
    // given.
    line.ParseArguments({"--headless", "--lang=deDE", "--display=:3", "--gtk-module=x", "--no-such=1", "--LANG=frFR",
                         "-x", "word", "--displayed"});
    EXPECT_EQ(line.UnknownOptions(),
              (std::vector<std::string>{"--no-such=1", "--LANG=frFR", "-x", "word", "--displayed"}));
    // An escape character must not reach the terminal through the message, while printable text is
    // quoted unchanged.
    EXPECT_EQ(Bootstrapper::UnknownOptionText("--a\x1b[2Jb").find('\x1b'), std::string::npos);
    EXPECT_NE(Bootstrapper::UnknownOptionText("--no-such=1").find("\"--no-such=1\""), std::string::npos);
}

// A mode that is neither setup nor launcher is named (printably) with what the run does instead.
TEST(InstallerCommandLine, ABadModeIsNamed) {
    // Unlike option names, the mode value is matched without regard to case. An escape character
    // inside "setup" makes it a different, bad value.
    const std::pair<const char*, bool> cases[] = {
        {"--mode=setup", false}, {"--mode=LAUNCHER", false}, {"--mode=bogus", true}, {"--mode=se\x1btup", true}};
    for (const auto& [argument, named] : cases) {
        InstallerCommandLine line;
        line.ParseArguments({argument});
        const std::vector<std::string> notices = line.ValueNotices();
        // This has to be an ASSERT, since notices[0] is read below.
        ASSERT_EQ(notices.size(), named ? 1u : 0u) << argument;
        if (!named) continue;
        EXPECT_NE(notices[0].find("of --mode (setup or launcher): it runs as setup"), std::string::npos) << notices[0];
        EXPECT_EQ(notices[0].find('\x1b'), std::string::npos);
    }
}

// An option whose value cannot be taken is named once with why, the form it takes and what the run
// does instead; it is not active.
TEST(InstallerCommandLine, AValueThatCannotBeTakenIsNamed) {
    const std::pair<const char*, const char*> cases[] = {
        {"--installpath=", "The option --installpath has no value (--installpath=FOLDER): it is not used"},
        {"--lang=", "The option --lang has no value (--lang=CODE): it is not used"},
        {"--prldir=", "The option --prldir has no value (--prldir=FOLDER): it is not used"},
        {"--mode", "The option --mode has no value (--mode=setup|launcher): it runs as setup"},
        {"--error=abc", "The value \"abc\" of --error cannot be read (--error=N): it is not used"},
        {"--usesystemlang=yes", "The option --usesystemlang takes no value (\"yes\"): it is not used"},
    };
    for (const auto& [argument, notice] : cases) {
        InstallerCommandLine line;
        // The valid region must add no notice of its own, so the list holds exactly the one
        // expected.
        line.ParseArguments({argument, "--region=EU"});
        EXPECT_EQ(line.ValueNotices(), std::vector<std::string>{notice}) << argument;
    }
    InstallerCommandLine line;
    line.ParseArguments({"--installpath=", "--mode"});
    EXPECT_EQ(line.GetActiveArguments().count("installpath"), 0u);
    EXPECT_EQ(line.GetActiveArguments().count("mode"), 0u);
    EXPECT_TRUE(line.GetArgs().installpath.empty());
}

// One Launch object is changed step by step, so each expectation also depends on the assignments
// before it.
TEST(AppCommandLine, ThePartsCases) {
    AppCommandLine::Launch l;
    l.game = "parlon";
    l.locale = "enUS";
    l.region = "US";
    l.detectedCountry = "DE";
    l.detectedRegion = "eu";
    EXPECT_EQ(AppCommandLine::InstallLaunchArguments(l),
              (std::vector<std::string>{"--detected-country=DE", "--detected-region=eu", "--game=parlon", "--install",
                                        "--installlocale=enUS", "--installregion=US", "--torrentinstall"}));
    // --game of the setup program stays there; --majorinstallver passes through into the list.
    Parsed setup({"--game=X", "--majorinstallver=7", "-y"});
    l.passThrough = setup.line.GetPassThroughArguments();
    l.installContext = true;
    l.runOnStartup = false;
    l.metadata = "{\"a\":1}  \t";
    const std::vector<std::string> install = AppCommandLine::InstallLaunchArguments(l);
    // Here pass-through options are sorted in among the others, unlike in the installer's own
    // formatting. The metadata entry has no dashes, comes last and loses its trailing blanks and
    // tab.
    EXPECT_EQ(install, (std::vector<std::string>{"--detected-country=DE", "--detected-region=eu", "--game=parlon",
                                                 "--install", "--installlocale=enUS", "--installregion=US",
                                                 "--majorinstallver=7", "--runonstartup=false", "--setlanguage=enUS",
                                                 "--setregion=US", "--torrentinstall", "-y",
                                                 "Client.ExternalMetadata={\"a\":1}"}));
    l.clientTool = true;
    l.passThrough.clear();
    // For a client tool the game is left out although l.game is still set, and the metadata does
    // not appear in the start list.
    EXPECT_EQ(AppCommandLine::StartLaunchArguments(l),
              (std::vector<std::string>{"--runonstartup=false", "--setlanguage=enUS", "--setregion=US"}));
    l.clientTool = false;
    l.installContext = false;
    l.pickedLanguage = true;
    l.gamepath = "/Apps/Parlon.app \\";
    // Without the install context, the startup and region options disappear. The picked language
    // alone is enough for "--setlanguage", and the game path loses its trailing blank and
    // backslash.
    EXPECT_EQ(AppCommandLine::StartLaunchArguments(l),
              (std::vector<std::string>{"--game=parlon", "--gamepath=/Apps/Parlon.app", "--setlanguage=enUS"}));
}

// A real process: the arguments reach the engine through the process's own command line.
TEST(CommandLineProcess, OwnArgumentsOfAChild) {
    // Each argument is single-quoted, with an inner quote written as '\'' so the shell hands it
    // over unchanged. If popen fails the result is empty, which no expectation matches, because
    // the child prints "--pass--" even without arguments.
    const auto run = [](const std::vector<std::string>& args) {
        std::string command = PARLON_BINARY_DIR "/tools/cmdline_child/cmdline_child";
        for (const std::string& a : args) {
            command += " '";
            for (char c : a) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
            command += "'";
        }
        std::string out;
        if (FILE* p = popen(command.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
            pclose(p);
        }
        return out;
    };
    // The child prints the cleaned arguments one per line, then the marker, then the pass-through
    // ones, so "--Mode=x" and "plain" appear twice.
    EXPECT_EQ(run({"--lang=deDE", " --setupdir = \"/tmp/a b\" ", "--Mode=x", "plain"}),
              "--lang=deDE\n--setupdir=/tmp/a b\n--Mode=x\nplain\n--pass--\n--Mode=x\nplain\n");
    // All of this is one argument to the child, which is the condition for splitting it.
    EXPECT_EQ(run({"--elevated --lang=deDE --setupdir=/tmp/a b"}),
              "--elevated\n--lang=deDE\n--setupdir=/tmp/a b\n--pass--\n");
    EXPECT_EQ(run({}), "--pass--\n");
}

}  // namespace
