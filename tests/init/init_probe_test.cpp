// The health probe of init, run as the installer runs it, against a local server.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "health_server.h"
#include "init_fixture.h"

using namespace init_test;

namespace {

// The body carries versions and passing flags; BaseAnswersFirst expects "PHP 8.2.1 ok=True" and
// "MariaDB 10.11.4 ok=True" from it, so changing the shared body breaks that case.
Reply good() {
    return Reply{200, fun_GoodHealthBody()};
}
// The default body is valid JSON, so a case built with it turns on the status code alone.
Reply status(int i_Status, std::string s_Body = "{}") {
    return Reply{i_Status, std::move(s_Body)};
}
Reply body(std::string s_Body) {
    return Reply{200, std::move(s_Body)};
}
// Takes any other reply and only marks it as the one to be held until the server's gate opens, so
// late(status(404)) is a delayed 404.
Reply late(Reply u_Reply) {
    u_Reply.b_Late = true;
    return u_Reply;
}
// The target may be a bare path such as "/moved/health", which init has to resolve against the
// address it asked.
Reply redirect(std::string s_To) {
    Reply u_Reply{302, ""};
    u_Reply.s_Location = std::move(s_To);
    return u_Reply;
}

// Lines ending in "*" match as prefixes.
void expectLines(const InitRun& u_Run, const std::vector<std::string>& a_Expected) {
    // Checks presence only: order, repeats and additional output lines are ignored. An empty
    // expected list therefore passes whatever was printed.
    const auto a_Lines = u_Run.met_Lines();
    for (const std::string& s_Want : a_Expected) {
        // A trailing "*" is cut off and the rest compared from the start of the line, so "ERROR:
        // invalid JSON from X: *" accepts any parser message. The check for an empty string comes
        // first because back() needs at least one character.
        const bool b_Prefix = !s_Want.empty() && s_Want.back() == '*';
        const std::string s_Text = b_Prefix ? s_Want.substr(0, s_Want.size() - 1) : s_Want;
        const bool b_Found = std::any_of(a_Lines.begin(), a_Lines.end(), [&](const std::string& s_Line) {
            return b_Prefix ? s_Line.rfind(s_Text, 0) == 0 : s_Line == s_Text;
        });
        // A non-fatal check, so one run reports all the lines that were not found.
        EXPECT_TRUE(b_Found) << "missing line: " << s_Want << "\n" << u_Run.met_Transcript();
    }
}

// ------------------------------------------------------------------------
// Which answer decides. The server holds the late reply back until init has
// judged the other one, so the order of completion is fixed.

struct DecisionCase {
    // Becomes the last part of the test's name, so it must be unique within the suite and use only
    // characters GoogleTest accepts there, such as letters and digits.
    const char* s_Name;
    const char* s_Scheme;    // as typed on the command line
    const char* s_BasePath;  // after host and port
    // In each case exactly one of u_A and u_R is wrapped in late(). The test checks that a late
    // reply was really sent, so a case without one would fail.
    Reply u_A;               // at the base path + /api/health
    Reply u_R;               // at the host's /api/health
    // 0 is success, 4 means neither probe gave a usable answer, and 7 means the application
    // reports itself as not configured.
    int i_Exit;
    std::vector<std::string> a_Lines;      // {A}, {R}, {base}, {root} are filled in
    // Nullopt does more than skip the check: the test then demands that no database file exists.
    std::optional<std::string> s_Stored;   // the stored base, when the run succeeds
    std::map<std::string, Reply> a_Extra;  // further routes
};

// GoogleTest finds this overload through the argument's namespace, so it must stay beside the
// struct. Without it a failing case would be described by a dump of its raw bytes.
void PrintTo(const DecisionCase& c, std::ostream* p_Os) {
    *p_Os << c.s_Name;
}

// A fresh fixture is built for each case, so no database from an earlier case can satisfy or spoil
// the storage checks.
class ProbeDecision : public InitFixture, public ::testing::WithParamInterface<DecisionCase> {};

// Each case sets up both health routes, starts init on the base URL and lets the gate fix which
// answer is judged first. It then checks the exit code, the printed lines, the requests the server
// saw and finally the stored URL.
TEST_P(ProbeDecision, FirstUsableAnswerDecides) {
    const DecisionCase& c = GetParam();
    HealthServer u_Server;
    const std::string s_HostPort = "127.0.0.1:" + std::to_string(u_Server.met_Port());
    std::string s_Base = std::string(c.s_Scheme) + "://" + s_HostPort + c.s_BasePath;
    std::string s_Trimmed = s_Base;
    while (!s_Trimmed.empty() && s_Trimmed.back() == '/') s_Trimmed.pop_back();
    const std::string s_Root = "http://" + s_HostPort;
    std::string s_APath = std::string(c.s_BasePath);
    while (!s_APath.empty() && s_APath.back() == '/') s_APath.pop_back();
    // Routes are matched by path without scheme or host: "/app/" is trimmed to "/app" and becomes
    // "/app/api/health". The base path must not be empty or "/", or this route and the root's
    // would be the same.
    s_APath += "/api/health";
    u_Server.met_Route(s_APath, c.u_A);
    u_Server.met_Route("/api/health", c.u_R);
    for (const auto& [s_Path, u_Reply] : c.a_Extra) u_Server.met_Route(s_Path, u_Reply);
    const std::vector<std::pair<std::string, std::string>> a_Values = {{"{A}", s_Trimmed + "/api/health"},
                                                                       {"{R}", s_Root + "/api/health"},
                                                                       {"{base}", s_Trimmed},
                                                                       {"{root}", s_Root}};

    // Declared before the gate because the gate's lambda holds a reference to it and polls its
    // line count while it runs.
    ChildProcess u_Child;
    // Two "DEBUG: probing" lines and the judgement of the first answer.
    u_Server.met_SetGate([&u_Child] { return u_Child.met_LineCount() >= 3; });
    // Routes and gate must be in place by now, since the child may send its requests as soon as it
    // starts. Leaving out --probe-only makes a successful run store its URL, which is checked at
    // the end.
    u_Child.met_Start(C_s_InitBinary, {s_Base}, met_Home());
    const InitRun u_Run = u_Child.met_Finish();

    EXPECT_EQ(u_Run.i_Exit, c.i_Exit) << u_Run.met_Transcript();
    // Both addresses must be announced in every case, whichever answer wins, so these two lines
    // are added here and not repeated in the table.
    std::vector<std::string> a_Lines = {"DEBUG: probing {A}", "DEBUG: probing {R}"};
    a_Lines.insert(a_Lines.end(), c.a_Lines.begin(), c.a_Lines.end());
    // Placeholders are filled in at run time because the port is known only once the server
    // exists. A trailing "*" survives this step and is interpreted by expectLines.
    for (std::string& s_Line : a_Lines) s_Line = fun_Expand(s_Line, a_Values);
    expectLines(u_Run, a_Lines);

    // Both requests were made, and the program ended only after the late one was answered.
    EXPECT_GE(u_Server.met_CountRequests(s_APath), 1u);
    EXPECT_GE(u_Server.met_CountRequests("/api/health"), 1u);
    // A default time_point means no late reply was sent. Without this check the comparison below
    // would hold for almost any end time and prove nothing.
    EXPECT_NE(u_Server.met_LateReplySent(), std::chrono::steady_clock::time_point{});
    EXPECT_GE(u_Run.d_Ended, u_Server.met_LateReplySent());
    // Covers each request seen, including the one that follows a redirect.
    for (const SeenRequest& u_Req : u_Server.met_Requests())
        EXPECT_EQ(u_Req.s_UserAgent, "Quorvel-Installer");

    const auto a_Stored = met_StoredUrls();
    if (c.s_Stored) {
        // Fatal, unlike the checks around it, because the next line dereferences the optional.
        ASSERT_TRUE(a_Stored) << u_Run.met_Transcript();
        // Comparing the whole vector also requires exactly one settings row, and one whose URL is
        // not null.
        EXPECT_EQ(*a_Stored, (std::vector<std::optional<std::string>>{fun_Expand(*c.s_Stored, a_Values)}));
    } else {
        EXPECT_FALSE(a_Stored) << "no database may be written when the probe fails";
    }
}

// The version and the two ok flags pass, so only "configured" can cause the refusal. As a
// well-formed health object it settles the run: exit 7 is expected even though the root's later
// answer is good.
const std::string C_s_NotConfigured =
    R"({"configured": false, "php_ok": true, "mariadb_ok": true, "php_version": "8.2", "mariadb_version": "10.6"})";

// Only RootAnswersFirst delays the base's reply; the other cases delay the root's. A bad status,
// unreadable JSON or an oversized body (17 * 1024 * 1024 spaces) does not decide, so init waits
// for the other answer and stores {root}. When both fail, the summary names the one judged last: a
// 500 followed by a late 201 ends in "last error: status 201". The redirect case stores {base},
// not the address it was sent to.
INSTANTIATE_TEST_SUITE_P(
    Init, ProbeDecision,
    ::testing::Values(
        DecisionCase{"BaseAnswersFirst",
                     "http",
                     "/app/",
                     good(),
                     late(good()),
                     0,
                     {"PHP 8.2.1 ok=True", "MariaDB 10.11.4 ok=True",
                      "DEBUG: probe successful, using base URL {base}"},
                     "{base}",
                     {}},
        // The root's answer stores scheme and host alone, the scheme in lower case.
        DecisionCase{"RootAnswersFirst",
                     "HTTP",
                     "/app/",
                     late(good()),
                     good(),
                     0,
                     {"DEBUG: probe successful, using base URL {root}"},
                     "{root}",
                     {}},
        DecisionCase{"NotFoundThenGood",
                     "http",
                     "/app",
                     status(404),
                     late(good()),
                     0,
                     {"ERROR: HTTP request failed for {A}: HTTP Error 404: Not Found"},
                     "{root}",
                     {}},
        DecisionCase{"JsonArrayThenGood",
                     "http",
                     "/app",
                     body("[1, 2]"),
                     late(good()),
                     0,
                     {"ERROR: invalid JSON from {A}: *"},
                     "{root}",
                     {}},
        // A body nested without end is unreadable, never a crash of the installer.
        DecisionCase{"DeeplyNestedThenGood",
                     "http",
                     "/app",
                     body("{\"php_version\": " + std::string(100000, '[') + std::string(100000, ']') +
                          ", \"configured\": true}"),
                     late(good()),
                     0,
                     {"ERROR: invalid JSON from {A}: *"},
                     "{root}",
                     {}},
        DecisionCase{"NotJsonThenGood",
                     "http",
                     "/app",
                     body("<html>maintenance</html>"),
                     late(good()),
                     0,
                     {"ERROR: invalid JSON from {A}: *"},
                     "{root}",
                     {}},
        DecisionCase{"CreatedThenGood",
                     "http",
                     "/app",
                     status(201, fun_GoodHealthBody()),
                     late(good()),
                     0,
                     {"ERROR: HTTP status 201 for {A}"},
                     "{root}",
                     {}},
        DecisionCase{"NotConfiguredDecidesOverLaterGood",
                     "http",
                     "/app",
                     body(C_s_NotConfigured),
                     late(good()),
                     7,
                     {"PHP 8.2 ok=True", "MariaDB 10.6 ok=True", "ERROR: Web application not configured"},
                     std::nullopt,
                     {}},
        DecisionCase{"BothFailLaterStatusIsLastError",
                     "http",
                     "/app",
                     status(500),
                     late(status(201)),
                     4,
                     {"ERROR: HTTP request failed for {A}: HTTP Error 500: Internal Server Error",
                      "ERROR: HTTP status 201 for {R}", "ERROR: both probes failed; last error: status 201"},
                     std::nullopt,
                     {}},
        DecisionCase{"BothFailLaterFailureIsLastError",
                     "http",
                     "/app",
                     status(201),
                     late(status(503)),
                     4,
                     {"ERROR: both probes failed; last error: HTTP Error 503: Service Unavailable"},
                     std::nullopt,
                     {}},
        DecisionCase{"RedirectIsFollowed",
                     "http",
                     "/app/",
                     redirect("/moved/health"),
                     late(status(404)),
                     0,
                     {"DEBUG: probe successful, using base URL {base}"},
                     "{base}",
                     {{"/moved/health", good()}}},
        DecisionCase{"EndlessBodyIsRefused",
                     "http",
                     "/app",
                     body(std::string(17 * 1024 * 1024, ' ')),
                     late(good()),
                     0,
                     {"ERROR: HTTP request failed for {A}: response body too large"},
                     "{root}",
                     {}}),
    [](const auto& u_Info) { return std::string(u_Info.param.s_Name); });

// For tests that need their own server setup instead of a table of cases.
class Probe : public InitFixture {};

// Without a path the base's health address and the root's are the same, and init is expected to
// ask it twice instead of merging the two probes.
TEST_F(Probe, SameAddressIsAskedTwiceWhenTheBaseHasNoPath) {
    HealthServer u_Server;
    u_Server.met_Route("/api/health", good());
    // The second round adds a trailing slash but expects the same printed URL, so the slash has to
    // be dropped.
    for (const std::string& s_Base : {u_Server.met_Url(), u_Server.met_Url("/")}) {
        // The server lives through both rounds and its count keeps growing, so each round is
        // measured as a difference: 0 to 2, then 2 to 4.
        const std::size_t i_Before = u_Server.met_CountRequests("/api/health");
        const InitRun u_Run = met_Run({"--probe-only", s_Base});
        EXPECT_EQ(u_Run.i_Exit, 0) << u_Run.met_Transcript();
        EXPECT_EQ(u_Server.met_CountRequests("/api/health") - i_Before, 2u);
        expectLines(u_Run, {"DEBUG: probe successful, using base URL " + u_Server.met_Url()});
    }
}

// The route redirects to itself, so only init's own limit ends the chase. The root answers 404 to
// keep it from rescuing the run, which leaves exit code 4.
TEST_F(Probe, RedirectsStopAfterTen) {
    HealthServer u_Server;
    u_Server.met_Route("/loop/api/health", redirect("/loop/api/health"));
    u_Server.met_Route("/api/health", status(404));
    const InitRun u_Run = met_Run({"--probe-only", u_Server.met_Url("/loop")});
    EXPECT_EQ(u_Run.i_Exit, 4) << u_Run.met_Transcript();
    EXPECT_EQ(u_Server.met_CountRequests("/loop/api/health"), 11u);  // the first request and ten redirects
}

// Nothing listens on the port, so both probes fail without any HTTP answer. The "*" leaves the
// wording of the connection error open while the address in front of it is still checked in full.
TEST_F(Probe, RefusedConnectionsFailAtOnce) {
    const std::string s_Base = "http://127.0.0.1:" + std::to_string(fun_ClosedPort());
    const InitRun u_Run = met_Run({s_Base + "/app"});
    EXPECT_EQ(u_Run.i_Exit, 4) << u_Run.met_Transcript();
    expectLines(u_Run, {"ERROR: HTTP request failed for " + s_Base + "/app/api/health: *",
                        "ERROR: HTTP request failed for " + s_Base + "/api/health: *",
                        "ERROR: both probes failed; last error: *"});
    // Run without --probe-only, so a success would have left a database here.
    EXPECT_FALSE(met_StoredUrls());
}

// ------------------------------------------------------------------------
// The flags of the health object, by their truth value.

struct FlagCase {
    const char* s_Name;
    std::string s_Body;
    // 0 when all flags hold, 5 for PHP, 6 for MariaDB and 7 for not configured.
    int i_Exit;
    // Left empty by the passing cases, where the exit code alone is checked.
    std::vector<std::string> a_Lines;
};

void PrintTo(const FlagCase& c, std::ostream* p_Os) {
    *p_Os << c.s_Name;
}

class ProbeFlags : public InitFixture, public ::testing::WithParamInterface<FlagCase> {};

// The base has no path, so both probes reach the same route and get the same body. The result then
// cannot depend on which answer arrives first, and no gate is needed.
TEST_P(ProbeFlags, TruthValuesDecideTheExitCode) {
    HealthServer u_Server;
    u_Server.met_Route("/api/health", body(GetParam().s_Body));
    const InitRun u_Run = met_Run({"--probe-only", u_Server.met_Url()});
    EXPECT_EQ(u_Run.i_Exit, GetParam().i_Exit) << u_Run.met_Transcript();
    expectLines(u_Run, GetParam().a_Lines);
}

// s_Value is pasted in as raw JSON, so text must bring its own quotes: "\"0\"" yields
// "configured": "0", a non-empty string, while "0" yields the number. The other two flags are true
// so that only "configured" can change the exit code.
std::string withConfigured(const std::string& s_Value) {
    return R"({"configured": )" + s_Value + R"(, "php_ok": true, "mariadb_ok": true})";
}

const char* const C_s_NotConfiguredLine = "ERROR: Web application not configured";

// Falsy are false, null, zero in any spelling, empty text, an empty array or object, and an absent
// member. Everything else counts as true, even the text "false" or an array holding only 0. When
// several flags fail, "configured" is reported before PHP and PHP before MariaDB: the last case
// fails all three and expects 7, while PhpBeforeMariaDb fails two and expects 5.
INSTANTIATE_TEST_SUITE_P(
    Init, ProbeFlags,
    ::testing::Values(FlagCase{"False", withConfigured("false"), 7, {C_s_NotConfiguredLine}},
                      FlagCase{"Null", withConfigured("null"), 7, {C_s_NotConfiguredLine}},
                      FlagCase{"Zero", withConfigured("0"), 7, {C_s_NotConfiguredLine}},
                      FlagCase{"ZeroFloat", withConfigured("0.0"), 7, {C_s_NotConfiguredLine}},
                      FlagCase{"NegativeZero", withConfigured("-0.0"), 7, {C_s_NotConfiguredLine}},
                      FlagCase{"EmptyText", withConfigured("\"\""), 7, {C_s_NotConfiguredLine}},
                      FlagCase{"EmptyArray", withConfigured("[]"), 7, {C_s_NotConfiguredLine}},
                      FlagCase{"EmptyObject", withConfigured("{}"), 7, {C_s_NotConfiguredLine}},
                      FlagCase{"Missing",
                               R"({"php_ok": true, "mariadb_ok": true})",
                               7,
                               {"PHP None ok=True", "MariaDB None ok=True", C_s_NotConfiguredLine}},
                      FlagCase{"TextFalse", withConfigured("\"false\""), 0, {}},
                      FlagCase{"TextZero", withConfigured("\"0\""), 0, {}},
                      FlagCase{"One", withConfigured("1"), 0, {}},
                      FlagCase{"NegativeFraction", withConfigured("-0.5"), 0, {}},
                      FlagCase{"ArrayOfZero", withConfigured("[0]"), 0, {}},
                      FlagCase{"ObjectOfFalse", withConfigured(R"({"a": false})"), 0, {}},
                      FlagCase{"LastDuplicateWins",
                               R"({"configured": false, "configured": true, "php_ok": 1, "mariadb_ok": 1})",
                               0,
                               {}},
                      FlagCase{
                          "PhpBeforeMariaDb",
                          R"({"configured": true, "php_ok": false, "mariadb_ok": false})",
                          5,
                          {"PHP None ok=False", "MariaDB None ok=False", "ERROR: PHP requirements not met"}},
                      FlagCase{"PhpMissing",
                               R"({"configured": true, "mariadb_ok": true})",
                               5,
                               {"ERROR: PHP requirements not met"}},
                      FlagCase{"MariaDbNotMet",
                               R"({"configured": true, "php_ok": true, "mariadb_ok": 0})",
                               6,
                               {"MariaDB None ok=False", "ERROR: MariaDB requirements not met"}},
                      FlagCase{"ConfiguredBeforePhp",
                               R"({"configured": "", "php_ok": false, "mariadb_ok": false})",
                               7,
                               {C_s_NotConfiguredLine}}),
    [](const auto& u_Info) { return std::string(u_Info.param.s_Name); });

// ------------------------------------------------------------------------
// How the versions are printed.

struct VersionCase {
    const char* s_Name;
    // Raw JSON, so a text version includes its quotes while a number does not. That difference
    // matters: the text "10.11" keeps its digits, but the number 8.10 is printed as 8.1.
    std::string s_Json;  // the php_version member's JSON text, or "" to leave it out
    std::string s_Printed;
};

void PrintTo(const VersionCase& c, std::ostream* p_Os) {
    *p_Os << c.s_Name;
}

class ProbeVersions : public InitFixture, public ::testing::WithParamInterface<VersionCase> {};

// Only php_version varies. The flags are all true, so exit code 0 is expected however odd the
// version is; even null or a list must not fail the probe.
TEST_P(ProbeVersions, VersionIsPrintedAsWritten) {
    HealthServer u_Server;
    // Left without its closing brace so that php_version can be appended; the brace is added when
    // the route is set. For "8.10" the body ends in , "php_version": 8.10}.
    std::string s_Body =
        R"({"configured": true, "php_ok": true, "mariadb_ok": true, "mariadb_version": "10.11")";
    if (!GetParam().s_Json.empty()) s_Body += R"(, "php_version": )" + GetParam().s_Json;
    u_Server.met_Route("/api/health", body(s_Body + "}"));
    const InitRun u_Run = met_Run({"--probe-only", u_Server.met_Url()});
    EXPECT_EQ(u_Run.i_Exit, 0) << u_Run.met_Transcript();
    // The MariaDB line stays the same in all cases and shows that an unusual PHP version does not
    // disturb the member beside it.
    expectLines(u_Run, {"PHP " + GetParam().s_Printed + " ok=True", "MariaDB 10.11 ok=True"});
}

INSTANTIATE_TEST_SUITE_P(
    Init, ProbeVersions,
    ::testing::Values(
        VersionCase{"Text", "\"8.2.1-1+deb12u1\"", "8.2.1-1+deb12u1"}, VersionCase{"Integer", "8", "8"},
        VersionCase{"NegativeZeroInteger", "-0", "0"}, VersionCase{"Float", "8.1", "8.1"},
        VersionCase{"FloatTrailingZero", "8.10", "8.1"}, VersionCase{"WholeFloat", "100.0", "100.0"},
        VersionCase{"ExponentWhole", "1E3", "1000.0"}, VersionCase{"Large", "1e16", "1e+16"},
        VersionCase{"BelowFixed", "0.000015", "1.5e-05"}, VersionCase{"SmallFixed", "0.0001", "0.0001"},
        VersionCase{"BigInteger", "123456789012345678901234567890", "123456789012345678901234567890"},
        VersionCase{"True", "true", "True"}, VersionCase{"False", "false", "False"},
        VersionCase{"Null", "null", "None"}, VersionCase{"Missing", "", "None"},
        VersionCase{"List", R"([8, "x's", 1.0])", R"([8, "x's", 1.0])"},
        VersionCase{"NonAsciiText", "\"caf\xC3\xA9\"", "caf\xC3\xA9"},
        // Bytes that are not UTF-8 are dropped from the body before it is read.
        VersionCase{"InvalidBytesDropped",
                    "\"8.\xFF"
                    "2\xC3\"",
                    "8.2"}),
    [](const auto& u_Info) { return std::string(u_Info.param.s_Name); });

// ------------------------------------------------------------------------
// Command lines that never reach the network.

struct CommandLineCase {
    const char* s_Name;
    // Passed to the program as separate arguments; an empty list and a list holding one empty
    // string are different cases, with exit codes 2 and 3.
    std::vector<std::string> a_Args;
    int i_Exit;
    std::string s_Line;  // the only line printed
};

void PrintTo(const CommandLineCase& c, std::ostream* p_Os) {
    *p_Os << c.s_Name;
}

class CommandLine : public InitFixture, public ::testing::WithParamInterface<CommandLineCase> {};

// No server is started, as these lines must be refused before any probe. The whole output is
// compared instead of using expectLines, so a stray "DEBUG: probing" line would fail the test.
TEST_P(CommandLine, RejectedBeforeAnyRequest) {
    const InitRun u_Run = met_Run(GetParam().a_Args);
    EXPECT_EQ(u_Run.i_Exit, GetParam().i_Exit) << u_Run.met_Transcript();
    EXPECT_EQ(u_Run.met_Lines(), std::vector<std::string>{GetParam().s_Line}) << u_Run.met_Transcript();
    EXPECT_FALSE(met_StoredUrls());
}

const char* const C_s_Invalid = "ERROR: invalid URL";
// Kept apart from the general message: both exit with 3, but broken brackets in the host are
// reported as a parse error.
const char* const C_s_BadIpv6 = "ERROR: invalid URL parse: Invalid IPv6 URL";

INSTANTIATE_TEST_SUITE_P(
    Init, CommandLine,
    ::testing::Values(CommandLineCase{"NoArgument", {}, 2, "Usage: init.exe <url>"},
                      CommandLineCase{"ProbeOnlyAlone", {"--probe-only"}, 3, C_s_Invalid},
                      CommandLineCase{"InitDbAlone", {"--init-db"}, 3, C_s_Invalid},
                      CommandLineCase{"EmptyUrl", {""}, 3, C_s_Invalid},
                      CommandLineCase{"FtpScheme", {"ftp://127.0.0.1/"}, 3, C_s_Invalid},
                      CommandLineCase{"NoScheme", {"127.0.0.1/app"}, 3, C_s_Invalid},
                      CommandLineCase{"LeadingBlank", {" http://127.0.0.1/"}, 3, C_s_Invalid},
                      CommandLineCase{"NoHost", {"http://"}, 3, C_s_Invalid},
                      CommandLineCase{"EmptyHostWithPath", {"https:///app"}, 3, C_s_Invalid},
                      CommandLineCase{"ProbeOnlyFtp", {"--probe-only", "ftp://127.0.0.1/"}, 3, C_s_Invalid},
                      CommandLineCase{"UnclosedBracket", {"http://[::1/app"}, 3, C_s_BadIpv6},
                      CommandLineCase{"UnopenedBracket", {"http://::1]/"}, 3, C_s_BadIpv6},
                      CommandLineCase{"Ipv4InBrackets", {"http://[127.0.0.1]/"}, 3, C_s_BadIpv6},
                      CommandLineCase{"NotAnAddress", {"http://[zz::1]/"}, 3, C_s_BadIpv6},
                      CommandLineCase{"TextBeforeBracket", {"http://x[::1]/"}, 3, C_s_BadIpv6},
                      CommandLineCase{"TextAfterBracket", {"http://[::1]x/"}, 3, C_s_BadIpv6},
                      CommandLineCase{"ProbeOnlyBadIpv6", {"--probe-only", "HTTPS://[::1"}, 3, C_s_BadIpv6}),
    [](const auto& u_Info) { return std::string(u_Info.param.s_Name); });

}  // namespace
