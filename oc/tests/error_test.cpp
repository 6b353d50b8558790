/*
 * Tests how an error is reported, put to the user as an alert and answered, and how a panic ends
 * the process. Most cases run in a forked child through RunChild, since some paths end the process
 * and a handler or hook set in the child cannot reach the parent. The parent judges by exit status
 * and captured standard error. A failed check inside a child calls _exit with a number that tells
 * which check it was. Most alert hooks write their request to that same stream, so the expected
 * text also fixes the order of report line and alert.
 */
#include "oc/error.h"

#include "oc/assert.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/alert.h"
#include "test_support/process.h"

namespace {

struct ChildResult {
    int status;  // exit status, or 128 + signal
    std::string err;
};

// Runs body in a child with standard error captured; the child exits 0 when body returns.
ChildResult RunChild(const std::function<void()>& body) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    test_support::SpawnOptions options;
    options.stderrFd = fds[1];
    test_support::Process child;
    EXPECT_TRUE(child.Fork(
        [&] {
            close(fds[0]);
            body();
            return 0;
        },
        options));
    // The parent has to drop its own copy of the write end, or the read loop would never see end
    // of file, even after the child is gone.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(fds[0]);
    // Waiting comes after reading to the end. A child with more output than the pipe holds blocks
    // in write, and a parent already waiting for it would never empty the pipe.
    const int st = child.Wait();
    // A child killed by signal 6 gives 128 + 6 = 134, which cannot be confused with the small exit
    // numbers used in the tests.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), out};
}

// Alert hooks for the children: each answers one way and writes what it was asked.
platform::AlertResponse Answer(const platform::AlertRequest& r, platform::AlertChoice c, bool check) {
    std::string s = std::string("title=") + r.title + "|body=" + r.body + "|buttons=" + r.defaultButton +
                    "," + r.alternateButton + "," + r.otherButton +
                    "|check=" + (r.checkBox ? r.checkBox : "-") + "\n";
    ocOutputDebugString(s.c_str());
    return {c, check};
}
// The buttons are listed as Exit, Debug, Ignore in the order default, alternate, other, so Other
// is the answer Ignore and Alternate is Debug.
platform::AlertResponse AnswerIgnore(const platform::AlertRequest& r) {
    return Answer(r, platform::AlertChoice::Other, false);
}
platform::AlertResponse AnswerIgnoreChecked(const platform::AlertRequest& r) {
    return Answer(r, platform::AlertChoice::Other, true);
}
platform::AlertResponse AnswerDebug(const platform::AlertRequest& r) {
    return Answer(r, platform::AlertChoice::Alternate, false);
}
// Writes nothing, unlike the hooks above, so the output of its test holds the report line alone.
platform::AlertResponse AnswerFailed(const platform::AlertRequest&) {
    return {platform::AlertChoice::Failed, false};
}

TEST(ErrorHandler, PanicSiteWritesTheLineAndExitsWithOne) {
    const ChildResult r = RunChild([] { OC_PANIC_SITE(ocSourceLoc{}, "Failed to create ocMutex."); });
    EXPECT_EQ(r.status, 1);
    // The report line, then the default alert's line answered with "Exit".
    EXPECT_EQ(r.err, "(0): Failed to create ocMutex.\n[PANIC] Failed to create ocMutex.  :0   [Exit]\n");
}

TEST(ErrorHandler, AlertContents) {
    const ChildResult r = RunChild([] {
        platform::SetAlertHook(&AnswerIgnore);
        ocErrorRecord rec = ocMakeErrorRecord({"a.cpp", 12}, "PANIC", "boom");
        // Calling the record reports the error and returns whether the answer was Debug, so Ignore
        // must give false here.
        if (rec()) _exit(3);
        bool ignore = false;
        // Null arguments are allowed: the report line shows {null}, the title falls back to
        // "Error" and the body is empty. Without an ignore flag to store the answer in, the alert
        // has no check box.
        ocDisplayError(nullptr, nullptr, nullptr, nullptr, 5, nullptr);
        ocDisplayError("K", "M", "D", "f", 7, &ignore);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "a.cpp(12): boom\n"
              "title=PANIC|body=boom\n\na.cpp:12\n\n|buttons=Exit,Debug,Ignore|check=Do not show this "
              "message again\n"
              "{null}(5): {null}\n"
              "title=Error|body=|buttons=Exit,Debug,Ignore|check=-\n"
              "f(7): M\n"
              "title=K|body=M\n\nf:7\n\nD|buttons=Exit,Debug,Ignore|check=Do not show this message again\n");
}

TEST(ErrorHandler, DebugAnswerReturnsTrueAndCheckBoxSetsIgnore) {
    const ChildResult r = RunChild([] {
        platform::SetAlertHook(&AnswerDebug);
        ocErrorRecord rec = ocMakeErrorRecord({"x", 1}, "PANIC", "m");
        if (!rec()) _exit(3);
        platform::SetAlertHook(&AnswerIgnoreChecked);
        if (rec()) _exit(4);
        // The ticked box is remembered in the record itself, which is what silences the next call
        // of the same record.
        if (!rec.ignore) _exit(5);
        // Now silent: no line, no alert.
        platform::SetAlertHook(&AnswerDebug);
        if (rec()) _exit(6);
        bool ignore = false;
        platform::SetAlertHook(&AnswerIgnoreChecked);
        _ocCallHandleError("K", "six", nullptr, "y", 2, &ignore);
        if (!ignore) _exit(7);
    });
    EXPECT_EQ(r.status, 0);
    auto count = [&](const std::string& what) {
        int n = 0;
        for (size_t at = r.err.find(what); at != std::string::npos; at = r.err.find(what, at + 1)) ++n;
        return n;
    };
    // The record is called three times but reports twice, as the last call is silent. With the
    // direct call for y that makes three alerts.
    EXPECT_EQ(count("x(1): m\n"), 2) << r.err;
    EXPECT_EQ(count("title="), 3) << r.err;
    EXPECT_EQ(count("y(2): six\n"), 1) << r.err;
}

TEST(ErrorHandler, FailedAlertCountsAsIgnore) {
    const ChildResult r = RunChild([] {
        platform::SetAlertHook(&AnswerFailed);
        ocErrorRecord rec = ocMakeErrorRecord({"x", 1}, "PANIC", "m");
        if (rec()) _exit(3);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "x(1): m\n");
}

// An error raised inside the alert (on the same thread) gets the report line only.
platform::AlertResponse Reentrant(const platform::AlertRequest&) {
    ocErrorRecord inner = ocMakeErrorRecord({"inner", 2}, "PANIC", "again");
    // The nested call must come back without invoking this hook again; otherwise the hook would
    // call itself without end.
    if (inner()) _exit(8);
    return {platform::AlertChoice::Other, false};
}

TEST(ErrorHandler, ReentrantErrorGetsLineOnly) {
    const ChildResult r = RunChild([] {
        platform::SetAlertHook(&Reentrant);
        ocErrorRecord rec = ocMakeErrorRecord({"outer", 1}, "PANIC", "first");
        if (rec()) _exit(3);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "outer(1): first\ninner(2): again\n");
}

TEST(ErrorHandler, GenericHandlerPanics) {
    const ChildResult r = RunChild([] {
        // The cast states which handler signature is meant, since _ocSetHandleError accepts
        // six-argument handlers as well.
        _ocSetHandleError(static_cast<ocHandleErrorFunc>(&ocGenericError));
        ocErrorRecord rec = ocMakeErrorRecord({"g.cpp", 9}, "PANIC", "generic");
        rec();
        _exit(2);  // not reached
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "g.cpp(9): generic\n");
}

TEST(ErrorHandler, IgnoredRecordIsSilent) {
    const ChildResult r = RunChild([] {
        // Both built-in handlers must honour the flag, whether it sits in the record or is passed
        // by pointer.
        for (ocHandleErrorFunc h : {static_cast<ocHandleErrorFunc>(&ocGenericError),
                                    static_cast<ocHandleErrorFunc>(&ocDisplayError)}) {
            _ocSetHandleError(h);
            ocErrorRecord rec = ocMakeErrorRecord({"g", 9}, "PANIC", "quiet");
            rec.ignore = true;
            if (rec()) _exit(3);
            bool ignore = true;
            if (_ocCallHandleError("K", "quiet", nullptr, "f", 1, &ignore)) _exit(4);
        }
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST(ErrorHandler, ReportLineIsCutTo1023Characters) {
    const ChildResult r = RunChild([] {
        std::string longName(1023, 'f');
        // The name alone fills the 1023 characters, so the line number, the message and even the
        // newline are cut off.
        _ocOutputError("m", longName.c_str(), 1);
        ocOutputDebugString("|");
        std::string shorter(1021, 'g');
        _ocOutputError("", shorter.c_str(), 1);  // "g...g(1" fills 1023 exactly
        ocOutputDebugString("|");
        // The largest uint32_t must print as an unsigned number, not as -1.
        _ocOutputError(nullptr, nullptr, 4294967295u);
    });
    EXPECT_EQ(r.err,
              std::string(1023, 'f') + "|" + std::string(1021, 'g') + "(1|{null}(4294967295): {null}\n");
}

// Six-argument handlers: each returns a different answer so that the test can tell them apart.
int g_last = -1;
// Odd N answers true and even N false, so the return value and g_last can both be checked against
// the handler expected to run. The message "set" makes a handler raise the ignore flag.
template <int N>
bool Handler6(const char*, const char* message, const char*, const char*, uint32_t, bool* ignore) {
    g_last = N;
    if (ignore && std::strcmp(message, "set") == 0) *ignore = true;
    return N % 2 == 1;
}

TEST(ErrorHandler, SixArgumentHandlersUseEightSlots) {
    const ChildResult r = RunChild([] {
        // Passing null only asks: it returns the current handler and leaves it installed. The
        // checks below use this to look without changing anything.
        const ocHandleErrorFunc initial = _ocSetHandleError(nullptr);
        if (initial != static_cast<ocHandleErrorFunc>(&ocDisplayError)) _exit(10);
        ocErrorRecord rec = ocMakeErrorRecord({"f", 1}, "PANIC", "m");

        // The same handler twice takes one slot.
        const ocHandleErrorFunc prev = _ocSetHandleError(&Handler6<0>);
        if (prev != initial) _exit(11);
        // This call returns what the first one installed, the adapter around Handler6<0>. If the
        // query that follows gives the same pointer, installing the handler again made no second
        // adapter.
        const ocHandleErrorFunc thunk0 = _ocSetHandleError(&Handler6<0>);
        if (_ocSetHandleError(nullptr) != thunk0) _exit(12);
        if (rec() || g_last != 0) _exit(13);

        ocHandleErrorFunc6 others[] = {&Handler6<1>, &Handler6<2>, &Handler6<3>, &Handler6<4>,
                                       &Handler6<5>, &Handler6<6>, &Handler6<7>};
        // With Handler6<0> these seven make eight distinct handlers. The last one installed is
        // current, so rec() must return true, 7 being odd, and leave 7 in g_last.
        for (auto h : others) _ocSetHandleError(h);
        if (!rec() || g_last != 7) _exit(14);

        // A ninth distinct handler is refused.
        const ocHandleErrorFunc before = _ocSetHandleError(nullptr);
        // A refusal returns the current handler and keeps it in place, so both calls must give the
        // same pointer and Handler6<7> still answers afterwards.
        if (_ocSetHandleError(&Handler6<8>) != before || _ocSetHandleError(nullptr) != before) _exit(15);
        if (!rec() || g_last != 7) _exit(16);

        // Reinstalling a known one still works; the adapter passes the ignore flag through.
        _ocSetHandleError(&Handler6<2>);
        ocErrorRecord setter = ocMakeErrorRecord({"f", 1}, "PANIC", "set");
        if (setter() || g_last != 2 || !setter.ignore) _exit(17);
        g_last = -1;
        setter();  // the thunk still calls the handler; ignoring is the handler's business
        if (g_last != 2) _exit(18);
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(ErrorHandler, PanicSkipsExitHandlersAndFlushing) {
    const ChildResult r = RunChild([] {
        // The handler writes to the captured stream, so an empty r.err shows that ocPanic ended
        // the process without running it.
        atexit([] { ocOutputDebugString("atexit ran\n"); });
        fputs("buffered", stdout);
        ocPanic();
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
}

}  // namespace

// The optimised builds define NDEBUG: the check must stay in them, and name what failed.
TEST(Assert, StaysCheckedAndNamesTheCondition) {
    // volatile keeps the compiler from working out the conditions in advance, so they are
    // evaluated at run time.
    volatile int length = 24;
    ocAssert(length > 0);
    // 24 <= 23 is false, so the child must die, and the source text of the condition has to appear
    // in its message.
    EXPECT_DEATH(ocAssert(length <= 23), "Assertion `length <= 23' failed");
}
